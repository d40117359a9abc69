#pragma once
// Keeping API keys out of logs and stored errors. A provider may echo the key
// it was sent ("Invalid API key: sk-..."): every such text goes through
// mask_secrets before it is logged or stored.
#include <string>
#include <string_view>
#include <vector>

namespace murmex::secrets {

inline constexpr std::string_view kMask = "[redacted]";

// The keys the user configured; replaces the previous set. Short values
// (under 6 bytes) are not treated as keys: they would mask ordinary words.
void set_configured(std::vector<std::string> keys);

// Whether the text holds one of the configured keys (a model's answer that
// echoes one is never typed or stored).
bool contains_configured(std::string_view text);
// Bytes of the longest configured key; 0 when none is configured.
size_t longest_configured();

// The text with every configured key and every key-like token replaced by kMask.
// Key-like: a token (letters, digits, '-', '_') with a known key prefix
// ("sk-", "xi-", ...) or after "Bearer ", or holding a run of 20+ letters and
// digits that mixes upper case, lower case and digits, or of 32+ hex digits.
std::string mask_secrets(std::string_view text);

}  // namespace murmex::secrets
