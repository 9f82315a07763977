// Bytes of a protocol exchange made readable for failure messages.
#pragma once

#include <string>
#include <string_view>

// CR as \r, LF as \n, a backslash as \\, every other byte outside 32..126 as
// \xHH. One-to-one, so comparing two results compares the bytes themselves.
std::string Printable(std::string_view bytes);
