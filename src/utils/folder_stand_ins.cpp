#include "utils/folder_stand_ins.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/log.h"
#include "utils/confined_files.h"
#include "utils/paths.h"
#include "utils/startup_notices.h"

namespace murmex::stand_ins {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "murmex-";
constexpr const char* kKinds[] = {"home", "data", "config", "cache"};
// Written by the stand-in's maker and locked by it for its whole life: a
// folder that merely looks like ours (any name, any pid) has no such file,
// and a live stand-in's lock is taken.
constexpr const char* kMarker = ".murmex-stand-in";

struct Ours {
  fs::path path;
  int lock_fd;  // the marker, locked while this process uses the folder
};

std::mutex g_mutex;
std::vector<Ours> g_ours;                      // guarded by g_mutex
std::map<std::string, std::string, std::less<>> g_replaced;  // guarded by g_mutex

std::string env(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// Why a folder that is not ours cannot be used; nothing when it is a folder
// or does not exist yet (it is made when needed).
std::optional<std::string> unusable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional<std::string>(std::strerror(ENOTDIR));
  if (errno == ENOENT) return std::nullopt;
  return std::string(std::strerror(errno));
}

// Why our own folder inside root cannot be made; nothing when it can.
std::optional<std::string> unusable_ours(const fs::path& dir) {
  std::string error;
  if (make_private_dir(dir, error)) return std::nullopt;
  return error;
}

fs::path stand_in_base() {
  const std::string runtime = env("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!runtime.empty() && fs::path(runtime).is_absolute() && fs::is_directory(runtime, ec)) return runtime;
  return "/tmp";
}

// Marks the new folder dir as ours and in use: the marker is locked before
// it gets its name, so a start that sweeps never finds it free while we live.
// The locked marker's descriptor, or -1.
int mark(const fs::path& dir) {
  const fs::path temp = dir / (std::string(kMarker) + ".new");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string text = "murmex " + std::to_string(::getpid()) + "\n";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::rename(temp.c_str(), (dir / kMarker).c_str()) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return -1;
  }
  return fd;
}

// A new private folder named after this process, or nothing.
std::optional<fs::path> make_stand_in(std::string_view kind) {
  const std::string name = std::string(kPrefix) + std::string(kind) + "-" + std::to_string(::getpid()) + "-XXXXXX";
  for (const fs::path& base : {stand_in_base(), fs::path("/tmp")}) {
    std::string path = (base / name).string();
    if (!::mkdtemp(path.data())) continue;
    const int fd = mark(path);
    if (fd < 0) {
      ::rmdir(path.c_str());
      continue;
    }
    std::lock_guard lock(g_mutex);
    g_ours.push_back({path, fd});
    return fs::path(path);
  }
  return std::nullopt;
}

void tell(const fs::path& folder, const std::string& why, const std::string& instead, const fs::path& stand_in = {}) {
  std::fprintf(stderr, "murmex: cannot use the folder %s: %s; %s\n", log::dbg(folder).text.c_str(), why.c_str(),
               instead.c_str());
  startup_notices::add({"folder_unusable", folder.string(), why, stand_in.string()});
}

// Points var at a stand-in of this kind; told as the folder `shown`.
void stand_in_for(const char* var, std::string_view kind, const fs::path& shown, const std::string& why) {
  auto stand_in = make_stand_in(kind);
  if (!stand_in) {
    // Nothing better: the folder's trouble is told and start-up goes on.
    tell(shown, why, "no private folder could stand in for it");
    return;
  }
  {
    std::lock_guard lock(g_mutex);
    g_replaced.emplace(var, env(var));
  }
  ::setenv(var, stand_in->c_str(), 1);
  tell(shown, why, log::dbg(*stand_in).text + " stands in for it until murmex quits", *stand_in);
}

// Whether name is "murmex-<kind>-<pid>-XXXXXX".
bool our_naming(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  bool known = false;
  for (std::string_view kind : kKinds) {
    if (name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == '-') {
      name.remove_prefix(kind.size() + 1);
      known = true;
      break;
    }
  }
  if (!known) return false;
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) return false;
  for (char c : name.substr(dash + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return false;
  return pid;
}

// Whether the folder p (in base) is a stand-in we made that no process uses
// any more: a private folder of this user's holding our marker, a file of
// this user's that is not a link, whose lock is free. The lock is then held
// in lock_fd until the caller closes it.
bool stale(const fs::path& p, int& lock_fd) {
  lock_fd = -1;
  const int dir = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  const bool private_dir = ::fstat(dir, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  const int fd = private_dir ? ::openat(dir, kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  ::close(dir);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1 ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock_fd = fd;
  return true;
}

}  // namespace

size_t remove_stale(const fs::path& base) {
  size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    int lock_fd = -1;
    if (!our_naming(p.filename().string()) || !stale(p, lock_fd)) continue;
    // Removed while its lock is held: no other start takes it meanwhile.
    if (confined::remove_inside(p, base, confined::Allow::Tree).removed()) ++removed;
    ::close(lock_fd);
  }
  return removed;
}

void replace_unusable_folders() {
  const fs::path base = stand_in_base();
  (void)remove_stale(base);
  std::error_code ec;
  if (!fs::equivalent(base, "/tmp", ec)) (void)remove_stale("/tmp");

  // The home folder first: the roots that are not set derive from it.
  if (const std::string home = env("HOME"); !home.empty() && fs::path(home).is_absolute()) {
    if (auto why = unusable(home)) stand_in_for("HOME", "home", home, *why);
  }
  // The single-instance lock and socket: without a run-time folder they go
  // to a per-user folder in the temp folder, so a second launch still finds
  // the first (a stand-in is each copy's own).
  if (const std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty() && fs::path(runtime).is_absolute()) {
    const fs::path ours = fs::path(runtime) / "murmex";
    if (auto why = unusable_ours(ours)) {
      {
        std::lock_guard lock(g_mutex);
        g_replaced.emplace("XDG_RUNTIME_DIR", runtime);
      }
      ::unsetenv("XDG_RUNTIME_DIR");
      tell(ours, *why, "murmex goes on without it (its single-instance lock goes to the temp folder)");
    }
  }
  if (const fs::path ours = AppPaths::user_data_root() / "murmex"; auto why = unusable_ours(ours))
    stand_in_for("XDG_DATA_HOME", "data", ours, *why);
  if (const fs::path root = AppPaths::user_config_root(); auto why = unusable(root))
    stand_in_for("XDG_CONFIG_HOME", "config", root, *why);
  if (const fs::path ours = AppPaths::user_cache_root() / "murmex"; auto why = unusable_ours(ours))
    stand_in_for("XDG_CACHE_HOME", "cache", ours, *why);
}

std::optional<std::string_view> user_value(std::string_view var) {
  std::lock_guard lock(g_mutex);
  auto it = g_replaced.find(var);
  if (it == g_replaced.end()) return std::nullopt;
  return std::string_view(it->second);
}

void remove_ours() {
  std::vector<Ours> ours;
  {
    std::lock_guard lock(g_mutex);
    ours.swap(g_ours);
  }
  for (const auto& o : ours) {
    (void)confined::remove_inside(o.path, o.path.parent_path(), confined::Allow::Tree);
    ::close(o.lock_fd);
  }
}

bool within_ours(const fs::path& p) {
  std::lock_guard lock(g_mutex);
  for (const auto& o : g_ours)
    if (confined::within(o.path, p)) return true;
  return false;
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  for (const auto& o : g_ours) ::close(o.lock_fd);
  g_ours.clear();
  g_replaced.clear();
}

}  // namespace murmex::stand_ins
