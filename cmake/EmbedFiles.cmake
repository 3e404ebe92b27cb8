# Writes a C++ source that holds files as data, for a program that must serve
# them without reading anything at run time:
#   cmake -DOUTPUT=FILE.cpp -DHEADER=NAME.h -DFUNCTION=NAME -DFILES="NAME=PATH;..." -P EmbedFiles.cmake
# The source defines `const std::vector<TEmbeddedFile>& FUNCTION()` in
# namespace tezora, declared in HEADER, each file with its NAME, its bytes and
# an entity tag made from their SHA-256.

set(source "// Written by cmake/EmbedFiles.cmake from the files it names; do not edit.\n\n")
string(APPEND source "#include \"${HEADER}\"\n\nnamespace tezora {\n\nnamespace {\n\n")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  string(FIND "${file}" "=" equals)
  string(SUBSTRING "${file}" 0 ${equals} name)
  math(EXPR start "${equals} + 1")
  string(SUBSTRING "${file}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  file(SHA256 "${path}" hash)
  string(SUBSTRING "${hash}" 0 20 tag)
  # Every byte as an escape, in lines of 32 bytes.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x.." 32 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  string(APPEND source "// ${name}\nconstexpr char File${index}[] =\n    \"${escaped}\";\n\n")
  string(APPEND entries "      {\"${name}\", {File${index}, sizeof File${index} - 1}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "}  // namespace\n\nconst std::vector<TEmbeddedFile>& ${FUNCTION}() {\n")
string(APPEND source "  static const std::vector<TEmbeddedFile> files{\n${entries}  };\n  return files;\n}\n\n")
string(APPEND source "}  // namespace tezora\n")
# Left alone when unchanged, so that nothing is built again for nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${source}" @ONLY)
