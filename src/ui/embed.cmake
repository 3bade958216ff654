# Writes a C++ file that holds the bytes of a file: cmake -DIN=… -DOUT=…
# -DFUNC=… -P embed.cmake. FUNC names the function (in vq::ui) that returns
# them as a std::string_view.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n\n"
  "namespace vq::ui {\n\n"
  "namespace {\n"
  "const unsigned char bytes[] = {\n${bytes}\n};\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNC}() { return {reinterpret_cast<const char*>(bytes), sizeof bytes}; }\n\n"
  "}  // namespace vq::ui\n")
file(RENAME "${OUT}.tmp" "${OUT}")
