# Writes a C++ source that holds the text of a file as a string view.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<qualified::name> -P EmbedText.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "::[^:]+$" "" namespace "${NAME}")
string(REGEX REPLACE "^.*::" "" variable "${NAME}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace ${namespace} {\n"
  "namespace { constexpr char kBytes[] = {${bytes}}; }\n"
  "extern const std::string_view ${variable}(kBytes, ${size});\n"
  "}\n")
