# Fails when a file of one module of src/ includes a header of a module it
# may not use. Run by the build for each module (see brenlow_module in the
# top-level CMakeLists.txt), so a wrong-way include stops the build where it
# is written rather than waiting for a review.
#   -DMODULE=<folder> -DUSES=<folder;folder...> -DSOURCE_DIR=<src> -DSTAMP=<file>
cmake_minimum_required(VERSION 3.25)
file(GLOB files "${SOURCE_DIR}/${MODULE}/*.h" "${SOURCE_DIR}/${MODULE}/*.cpp")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
      set(used "${CMAKE_MATCH_1}")
      if(NOT used STREQUAL MODULE AND NOT used IN_LIST USES AND
         IS_DIRECTORY "${SOURCE_DIR}/${used}")
        file(RELATIVE_PATH rel "${SOURCE_DIR}/.." "${file}")
        string(STRIP "${line}" line)
        list(APPEND problems "  ${rel}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
if(problems)
  if(USES)
    string(REPLACE ";" ", " allowed "${USES}")
  else()
    set(allowed "no other module")
  endif()
  string(REPLACE ";" "\n" problems "${problems}")
  message(FATAL_ERROR "src/${MODULE} may use only ${allowed} (docs/architecture.md):\n${problems}")
endif()
file(WRITE "${STAMP}" "")
