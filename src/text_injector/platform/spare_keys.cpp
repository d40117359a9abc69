#include "text_injector/platform/spare_keys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace murmex::text_injector::platform::spare_keys {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "murmex-spare-keys 1";
// A record names at most every keycode with a few levels.
constexpr std::streamsize kMaxRecordBytes = 64 * 1024;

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

std::optional<KeyMap> read_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body(static_cast<size_t>(kMaxRecordBytes), '\0');
  in.read(body.data(), kMaxRecordBytes);
  body.resize(static_cast<size_t>(in.gcount()));
  std::istringstream lines(body);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return std::nullopt;
  KeyMap keys;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned code = 0;
    if (!(fields >> code) || code < 8 || code > 255) return std::nullopt;
    Levels levels;
    for (KeySym sym; levels.size() < 8 && fields >> sym;) levels.push_back(sym);
    if (levels.empty()) return std::nullopt;
    keys[static_cast<KeyCode>(code)] = std::move(levels);
  }
  return keys;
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

int unbind_if_unchanged(Display* dpy, const KeyMap& keys) {
  if (keys.empty()) return 0;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return 0;
  KeyMap changes;
  for (const auto& [code, levels] : keys)
    if (levels_on(xkb, code) == levels) changes[code] = Levels(levels.size(), NoSymbol);
  XkbFreeKeyboard(xkb, 0, True);
  if (!rebind(dpy, changes, XkbOneLevelIndex)) return 0;
  return static_cast<int>(changes.size());
}

int give_back_record(Display* dpy, const fs::path& path) {
  const auto keys = read_record(path);
  const int given = keys ? unbind_if_unchanged(dpy, *keys) : 0;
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
