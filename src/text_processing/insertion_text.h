#pragma once
// Text about to be typed or pasted into another application comes from
// recognizers, polish servers and the web page: none of it may press Enter,
// Escape or any other control key there. Line breaks stay, as plain "\n".
#include <string>
#include <string_view>

namespace murmex {

// "\r\n" and a lone "\r" become "\n"; every other control character (C0 but
// "\n" and "\t", DEL, C1) and NUL is dropped; invalid UTF-8 becomes U+FFFD.
std::string make_insertion_safe(std::string_view text);

}  // namespace murmex
