# Turns text files into a C++ source holding them as one char array with its exact length.
# -DOUTPUT=file.cpp -DSYMBOL=name -DINPUTS=a|b [-DLINE_MARKERS=ON] [-DROOT=dir]
# With LINE_MARKERS each input is preceded by a #line marker, so a compiler's messages about the
# generated text point back at the real files. The array is NUL-terminated; the length is not.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(text "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" content)
  if(LINE_MARKERS)
    file(RELATIVE_PATH shown "${ROOT}" "${input}")
    string(APPEND text "#line 1 \"${shown}\"\n")
  endif()
  string(APPEND text "${content}")
endforeach()

file(WRITE "${OUTPUT}.txt" "${text}")
file(READ "${OUTPUT}.txt" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
  "// Generated from the kernel sources by the build; do not edit.\n"
  "#include <cstddef>\n"
  "namespace mz {\n"
  "extern const char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "extern const size_t ${SYMBOL}Size = ${size};\n"
  "}  // namespace mz\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp" "${OUTPUT}.txt")
