#include "utils/secrets.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace murmex::secrets {

namespace {
constexpr size_t kMinConfiguredBytes = 6;

std::mutex g_mutex;
std::vector<std::string>& configured() {
  static auto* keys = new std::vector<std::string>();
  return *keys;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One run of letters and digits between separators.
bool random_looking(std::string_view seg) {
  size_t upper = 0, lower = 0, digit = 0, hex = 0;
  for (char c : seg) {
    if (c >= 'A' && c <= 'Z') ++upper;
    if (c >= 'a' && c <= 'z') ++lower;
    if (c >= '0' && c <= '9') ++digit;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) ++hex;
  }
  if (seg.size() >= 20 && upper && lower && digit) return true;
  return hex == seg.size() && hex >= 32;
}

bool looks_like_key(std::string_view t) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {"sk-", "sk_", "xi-", "xi_", "pk-", "key-", "AKIA",
                                                                "AIza"};
  for (auto p : kPrefixes)
    if (t.size() >= p.size() + 8 && t.starts_with(p)) return true;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '-' && t[i] != '_') continue;
    if (random_looking(t.substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

void mask_key_like(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  bool after_bearer = false;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < text.size() && token_char(text[i])) ++i;
    std::string_view token(text.data() + start, i - start);
    if (looks_like_key(token) || (after_bearer && token.size() >= 8))
      out += kMask;
    else
      out.append(token);
    after_bearer = token == "Bearer" || token == "bearer";
  }
  text = std::move(out);
}
}  // namespace

void set_configured(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& k) { return k.size() < kMinConfiguredBytes; });
  // Longest first, so a key that contains another is masked whole.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::lock_guard lock(g_mutex);
  configured() = std::move(keys);
}

bool contains_configured(std::string_view text) {
  std::lock_guard lock(g_mutex);
  return std::any_of(configured().begin(), configured().end(),
                     [&](const std::string& key) { return text.find(key) != std::string_view::npos; });
}

size_t longest_configured() {
  std::lock_guard lock(g_mutex);
  return configured().empty() ? 0 : configured().front().size();
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  {
    std::lock_guard lock(g_mutex);
    for (const auto& key : configured()) {
      for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + kMask.size()))
        out.replace(pos, key.size(), kMask);
    }
  }
  mask_key_like(out);
  return out;
}

}  // namespace murmex::secrets
