file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}"
"#include <string_view>\nnamespace ${NS} {\nnamespace { constexpr char data[${size} + 1] = {${body} 0}; }\nextern const std::string_view ${IDENT};\nconst std::string_view ${IDENT}{data, ${size}};\n}\n")
