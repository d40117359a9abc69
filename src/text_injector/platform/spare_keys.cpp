#include "text_injector/platform/spare_keys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace murmex::text_injector::platform::spare_keys {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "murmex-spare-keys 1";
// A record names at most every keycode with a few levels.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// Our private runtime folder, made when missing; empty when it cannot be
// one of ours (another owner, a link, open to others).
fs::path folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const fs::path dir = runtime && *runtime && fs::path(runtime).is_absolute()
                           ? fs::path(runtime) / "murmex"
                           : fs::path("/tmp") / ("murmex-" + std::to_string(geteuid()));
  (void)mkdir(dir.c_str(), 0700);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
    return {};
  return dir;
}

// "spare-keys-<display>-", the display's name kept to letters and digits.
std::string prefix() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {};
  std::string name = "spare-keys-";
  for (const char* c = display; *c && name.size() < 80; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' ? *c : '_';
  return name + "-";
}

}  // namespace

fs::path record_path(pid_t pid) {
  const std::string name = prefix();
  if (name.empty()) return {};
  const fs::path dir = folder();
  if (dir.empty()) return {};
  return dir / (name + std::to_string(pid));
}

void write_record(const KeyMap& keys) {
  const fs::path path = record_path(getpid());
  if (path.empty()) return;
  std::error_code ec;
  if (keys.empty()) {
    fs::remove(path, ec);
    return;
  }
  std::ostringstream text;
  text << kHeader << '\n';
  for (const auto& [code, levels] : keys) {
    text << static_cast<unsigned>(code);
    for (KeySym sym : levels) text << ' ' << sym;
    text << '\n';
  }
  const std::string body = text.str();
  const fs::path temp = path.string() + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) fs::remove(temp, ec);
}

namespace {

// A decimal number of at most 10 digits at `at`, which moves past it.
std::optional<unsigned long> number(std::string_view text, size_t& at) {
  size_t end = at;
  while (end < text.size() && end - at < 11 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at || end - at > 10) return std::nullopt;
  unsigned long value = 0;
  for (; at < end; ++at) value = value * 10 + static_cast<unsigned long>(text[at] - '0');
  return value;
}

// Exactly what write_record writes: the header, then one line per key of
// its code and its two or four levels, each line ended, no key twice.
std::optional<KeyMap> parse_record(std::string_view text) {
  const std::string header = std::string(kHeader) + '\n';
  if (!text.starts_with(header)) return std::nullopt;
  KeyMap keys;
  for (size_t at = header.size(); at < text.size();) {
    const auto code = number(text, at);
    if (!code || *code < 8 || *code > 255 || keys.contains(static_cast<KeyCode>(*code))) return std::nullopt;
    Levels levels;
    while (at < text.size() && text[at] == ' ' && levels.size() < 4) {
      const auto sym = number(text, ++at);
      if (!sym || *sym > 0x1fffffff) return std::nullopt;  // keysyms have 29 bits
      levels.push_back(*sym);
    }
    if (at >= text.size() || text[at++] != '\n') return std::nullopt;
    if ((levels.size() != 2 && levels.size() != 4) ||
        std::all_of(levels.begin(), levels.end(), [](KeySym s) { return s == NoSymbol; }))
      return std::nullopt;
    keys[static_cast<KeyCode>(*code)] = std::move(levels);
  }
  return keys;
}

}  // namespace

std::optional<KeyMap> read_record(const fs::path& path) {
  // Never waits: a FIFO or a device named like a record is no record, and
  // neither is a link, a file of another user or one others may write.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string body;
  bool whole = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022) &&
      st.st_size > 0 && st.st_size <= static_cast<off_t>(kMaxRecordBytes)) {
    body.resize(kMaxRecordBytes + 1);
    size_t have = 0;
    for (;;) {
      const ssize_t n = read(fd, body.data() + have, body.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<size_t>(n);
      if (n == 0 || have == body.size()) {
        whole = n == 0 && have <= kMaxRecordBytes;
        break;
      }
    }
    body.resize(have);
  }
  close(fd);
  if (!whole) return std::nullopt;
  return parse_record(body);
}

Levels levels_on(XkbDescPtr xkb, KeyCode code) {
  Levels out;
  if (!xkb || !xkb->map || code < xkb->min_key_code || code > xkb->max_key_code || XkbKeyNumGroups(xkb, code) != 1)
    return out;
  for (int level = 0; level < XkbKeyGroupWidth(xkb, code, 0); ++level) out.push_back(XkbKeySymEntry(xkb, code, level, 0));
  return out;
}

// The XKB request names a range of keys; those in it we do not change are
// sent back as they are.
bool rebind(Display* dpy, const KeyMap& changes, int type) {
  if (changes.empty()) return true;
  // With the keys' actions: changing a key's width looks at them (and reads
  // through a null pointer without them).
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  int lo = xkb->max_key_code, hi = xkb->min_key_code;
  for (const auto& [code, syms] : changes) {
    if (std::all_of(syms.begin(), syms.end(), [](KeySym s) { return s == NoSymbol; })) {
      XkbChangeTypesOfKey(xkb, code, 0, XkbGroup1Mask, nullptr, nullptr);
    } else {
      int t = type;
      XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, &t, nullptr);
      if (KeySym* out = XkbResizeKeySyms(xkb, code, static_cast<int>(syms.size())))
        std::copy(syms.begin(), syms.end(), out);
    }
    lo = std::min<int>(lo, code);
    hi = std::max<int>(hi, code);
  }
  XkbMapChangesRec range{};
  range.changed = XkbKeySymsMask;
  range.first_key_sym = static_cast<KeyCode>(lo);
  range.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
  const bool ok = XkbChangeMap(dpy, xkb, &range);
  XkbFreeKeyboard(xkb, 0, True);
  XSync(dpy, False);
  return ok;
}

namespace {

// Those of `keys` that still carry exactly what `keys` says.
KeyMap unchanged(Display* dpy, const KeyMap& keys) {
  KeyMap out;
  if (keys.empty()) return out;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return out;
  for (const auto& [code, levels] : keys)
    if (levels_on(xkb, code) == levels) out.emplace(code, levels);
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

int unbind(Display* dpy, const KeyMap& keys) {
  KeyMap changes;
  for (const auto& [code, levels] : keys) changes[code] = Levels(levels.size(), NoSymbol);
  if (!rebind(dpy, changes, XkbOneLevelIndex)) return 0;
  return static_cast<int>(changes.size());
}

}  // namespace

int unbind_if_unchanged(Display* dpy, const KeyMap& keys) { return unbind(dpy, unchanged(dpy, keys)); }

std::optional<std::bitset<256>> layout_empty_keys(Display* dpy) {
  XkbDescPtr current = XkbAllocKeyboard();
  if (!current) return std::nullopt;
  std::array<char*, 4> names{};
  if (XkbGetNames(dpy, XkbComponentNamesMask, current) == Success && current->names) {
    const Atom atoms[] = {current->names->keycodes, current->names->types, current->names->compat,
                          current->names->symbols};
    for (size_t i = 0; i < names.size(); ++i)
      if (atoms[i] != None) names[i] = XGetAtomName(dpy, atoms[i]);
  }
  XkbFreeKeyboard(current, 0, True);
  std::optional<std::bitset<256>> empty;
  if (names[0] && names[3]) {
    XkbComponentNamesRec components{};
    components.keycodes = names[0];
    components.types = names[1];
    components.compat = names[2];
    components.symbols = names[3];
    // Compiled for us alone (not loaded): the server's keymap stays as it is.
    XkbDescPtr fresh = XkbGetKeyboardByName(dpy, XkbUseCoreKbd, &components,
                                            XkbGBN_TypesMask | XkbGBN_KeyNamesMask | XkbGBN_ClientSymbolsMask,
                                            XkbGBN_TypesMask | XkbGBN_ClientSymbolsMask, False);
    if (fresh && fresh->map && fresh->min_key_code >= 8) {
      empty.emplace();
      for (int k = fresh->min_key_code; k <= fresh->max_key_code; ++k) {
        bool none = true;
        for (int i = 0; i < XkbKeyNumSyms(fresh, k) && none; ++i) none = XkbKeySymsPtr(fresh, k)[i] == NoSymbol;
        empty->set(static_cast<size_t>(k), none);
      }
    }
    if (fresh) XkbFreeKeyboard(fresh, 0, True);
  }
  for (char* name : names)
    if (name) XFree(name);
  return empty;
}

int unbind_recorded(Display* dpy, const KeyMap& keys) {
  KeyMap ours = unchanged(dpy, keys);
  if (ours.empty()) return 0;
  // A key the layout itself uses was never ours, whatever a record says.
  const auto empty = layout_empty_keys(dpy);
  if (!empty) return 0;
  std::erase_if(ours, [&](const auto& entry) { return !empty->test(entry.first); });
  return unbind(dpy, ours);
}

int give_back_record(Display* dpy, const fs::path& path) {
  const auto keys = read_record(path);
  const int given = keys ? unbind_recorded(dpy, *keys) : 0;
  std::error_code ec;
  fs::remove(path, ec);
  return given;
}

int reclaim_left_records(Display* dpy) {
  const std::string name = prefix();
  const fs::path mine = record_path(getpid());
  if (name.empty() || mine.empty()) return 0;
  int given = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mine.parent_path(), ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(name)) continue;
    const std::string digits = file.substr(name.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // A process that still runs keeps its keys.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    given += give_back_record(dpy, entry.path());
  }
  return given;
}

}  // namespace murmex::text_injector::platform::spare_keys
