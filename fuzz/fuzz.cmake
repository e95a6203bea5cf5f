# libFuzzer targets (fuzz/*_fuzz.cpp), built with clang only. The parsers
# they reach are compiled once more into a library of their own, with the
# coverage instrumentation and sanitizers of the fuzz build. The HTTP server
# (the Asio translation units) and the ACME client, all but its readers of
# the CA's replies, stay out of it: the build stays small and needs no
# coroutine support from the compiler.
# Included from the top-level CMakeLists.txt so that the embedded page
# templates, generated there, can be compiled here too.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BRENLOW_FUZZ needs clang (libFuzzer), e.g. CXX=clang++-14")
endif()

set(BRENLOW_FUZZ_SANITIZERS address,undefined)
# -O1 keeps the sanitizers' reports exact while running many times faster
# than -O0; every UBSan finding aborts, so the fuzzer counts it as a crash.
set(BRENLOW_FUZZ_FLAGS -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=all)

add_library(brenlow_fuzz_core STATIC ${BRENLOW_PARSER_SOURCES})
target_include_directories(brenlow_fuzz_core PUBLIC src)
target_compile_options(brenlow_fuzz_core PUBLIC ${BRENLOW_FUZZ_FLAGS}
                       PRIVATE -fsanitize=fuzzer-no-link,${BRENLOW_FUZZ_SANITIZERS})
target_link_libraries(brenlow_fuzz_core PUBLIC PkgConfig::LIBYAML ICU::uc tl::expected
                                               Boost::headers OpenSSL::Crypto CURL::libcurl
                                               PkgConfig::CTEMPLATE ZLIB::ZLIB Threads::Threads)

set(BRENLOW_FUZZERS
  nodes_yaml_read
  config
  nodes_yaml_roundtrip
  enroll_json
  router
  form_cookie
  clienthello
  acme_messages
)

# Every module compiled once more with clang's thread-safety analysis as
# errors: each access to state marked GUARDED_BY, and each REQUIRES or
# EXCLUDES contract, is checked (util/mutex.h). GCC, which builds the
# program, knows no such analysis. Compiled only, never linked.
add_library(brenlow_thread_safety OBJECT
  ${BRENLOW_PARSER_SOURCES} ${BRENLOW_HTTP_SERVER_SOURCES} ${BRENLOW_ACME_CLIENT_SOURCES}
  ${BRENLOW_JOIN_SOURCES} ${BRENLOW_NOTIFY_SOURCES} ${BRENLOW_CLI_SOURCES})
target_include_directories(brenlow_thread_safety PRIVATE src)
target_compile_options(brenlow_thread_safety PRIVATE -O0 -Wthread-safety -Werror)
target_link_libraries(brenlow_thread_safety PRIVATE PkgConfig::LIBYAML ICU::uc tl::expected
                      Boost::headers OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
                      PkgConfig::CTEMPLATE ZLIB::ZLIB Threads::Threads)

# Each target's seeds are fuzz/corpus/<name>; inputs that once crashed it
# are fuzz/regressions/<name>. A run never writes to either (fuzz/run.sh).
set(BRENLOW_FUZZ_SMOKE_SECONDS 10 CACHE STRING
    "seconds each fuzzer runs as a CTest test of the fuzz build")
enable_testing()
add_custom_target(brenlow_fuzzers)
add_dependencies(brenlow_fuzzers brenlow_thread_safety)
foreach(name IN LISTS BRENLOW_FUZZERS)
  add_executable(${name}_fuzz fuzz/${name}_fuzz.cpp)
  target_compile_options(${name}_fuzz PRIVATE -Wall -Wextra -Werror
                         -fsanitize=fuzzer,${BRENLOW_FUZZ_SANITIZERS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,${BRENLOW_FUZZ_SANITIZERS})
  target_link_libraries(${name}_fuzz PRIVATE brenlow_fuzz_core)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(brenlow_fuzzers ${name}_fuzz)
  add_test(NAME fuzz_${name}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run.sh --fresh
                   $<TARGET_FILE:${name}_fuzz> ${name} ${BRENLOW_FUZZ_SMOKE_SECONDS}
                   ${CMAKE_BINARY_DIR}/fuzz/smoke)
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
endforeach()
