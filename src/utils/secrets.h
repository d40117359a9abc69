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

// Whether the text echoes one of the configured keys (a model's answer that
// does is never typed or stored): the key itself, or, once case is folded,
// compatibility forms (full-width letters) are mapped and white space and
// invisible characters (zero-width space, soft hyphen, ...) are dropped,
// the whole key or any run of kEchoChars of its characters. A shorter run
// can occur in ordinary text; one that long of a key cannot.
inline constexpr size_t kEchoChars = 16;
bool contains_configured(std::string_view text);
// How many leading bytes of a growing text (a streamed answer) may be shown
// now: its last characters that could still grow into an echo are held back.
size_t echo_safe_prefix(std::string_view text);

// The text with every configured key and every key-like token replaced by kMask.
// Key-like: a token (letters, digits, '-', '_') with a known key prefix
// ("sk-", "xi-", ...) or after "Bearer ", or holding a run of 20+ letters and
// digits that mixes upper case, lower case and digits, or of 32+ hex digits.
std::string mask_secrets(std::string_view text);

}  // namespace murmex::secrets
