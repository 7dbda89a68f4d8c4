# Run at build time: writes a C++ source that holds files as byte arrays,
# each behind a function returning a std::string_view of it.
#   -DOUTPUT=<.cpp to write> -DHEADER=<header declaring the functions>
#   -DNAMESPACE=<C++ namespace> -DFILES="Name=<path>|Name=<path>..."
# Hex bytes rather than string literals: no delimiter can clash with the
# content, and no compiler limit on literal length applies.
string(REPLACE "|" ";" entries "${FILES}")
# CMake's expressions know no {n}: the pattern of a line of sixteen bytes
# is written out.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_of_bytes)
set(content "// Generated at build time from the files named below; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

namespace {
")
set(functions "")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the file readable in a diff or an editor.
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n  " bytes "${bytes}")
  get_filename_component(file_name "${path}" NAME)
  # A trailing zero keeps the array non-empty for an empty file.
  string(APPEND content "
// ${file_name}
const unsigned char k${name}[${size} + 1] = {
  ${bytes}0x00};
")
  string(APPEND functions "
std::string_view ${name}() { return {reinterpret_cast<const char*>(k${name}), ${size}}; }
")
endforeach()
string(APPEND content "
}  // namespace
${functions}
}  // namespace ${NAMESPACE}
")

# Rewritten only when the content changed, so nothing recompiles needlessly.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
