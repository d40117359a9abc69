#pragma once
// Telling an HTTP status named in an error text from the same digits inside a
// port, an address or a longer number: curl's "Failed to connect to
// 127.0.0.1 port 8401" names no status 401.
#include <string_view>

namespace murmex {

// Whether `text` holds the three digits `code` standing as a status: not
// inside a longer number or word ("8401", "v401"), not a port ("port 401",
// "host:401") and not part of an address or a decimal ("fe80::401", "401.5").
bool mentions_http_status(std::string_view text, std::string_view code);

}  // namespace murmex
