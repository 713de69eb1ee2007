# Writes a C++ file that holds the page as one array: cmake -DIN=page.html -DOUT=page.cc -P embed.cmake
file(READ "${IN}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from view/page.html at build time.\n#include \"collector/view/page.h\"\nnamespace qtelrec::collector {\nconst char kOperatorPage[] = {${bytes} 0};\n}  // namespace qtelrec::collector\n")
