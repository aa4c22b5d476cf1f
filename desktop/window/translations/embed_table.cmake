# Writes INPUT as a byte array into the C++ source OUTPUT (cmake -DINPUT=... -DOUTPUT=... -P).
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
# 32 bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _array "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _array "${_array}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from translations.json; do not edit.\n"
"#include <cstddef>\n"
"namespace marvolane::translations_data {\n"
"extern const unsigned char bytes[];\n"
"extern const std::size_t size;\n"
"const unsigned char bytes[] = {\n${_array}0x00};\n"
"const std::size_t size = ${_bytes};\n"
"}  // namespace marvolane::translations_data\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
