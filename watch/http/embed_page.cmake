# Writes the status page as a C++ byte array: IN (the page) -> OUT (a .cpp
# that defines tillwire::http::StatusPageHtml()).
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from status_page.html; do not edit.\n#include <string>\nnamespace tillwire::http {\nnamespace { const char kPage[] = {${bytes} 0}; }\nconst std::string& StatusPageHtml() { static const std::string page(kPage, sizeof kPage - 1); return page; }\n}\n")
