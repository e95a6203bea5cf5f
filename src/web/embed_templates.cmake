# Writes a C++ source that holds the page templates as byte arrays, so the
# executable needs no template file at run time. Byte arrays rather than raw
# string literals: no template text can ever end a literal early.
#
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<a.html;b.html;...> -P embed_templates.cmake

if(NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "embed_templates: OUTPUT and INPUTS are required")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the page templates by embed_templates.cmake; do not edit.

#include \"web/pages.h\"

namespace brenlow::web {
namespace {

${arrays}
const TemplateFile kFiles[] = {
${entries}};

}  // namespace

std::span<const TemplateFile> EmbeddedTemplates() { return kFiles; }

}  // namespace brenlow::web
")

# Rewriting an unchanged file would rebuild everything that depends on it.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
