#include "utils/folder_stand_ins.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

std::mutex g_mutex;
std::vector<fs::path> g_ours;                  // guarded by g_mutex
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

// A new private folder named after this process, or nothing.
std::optional<fs::path> make_stand_in(std::string_view kind) {
  const std::string name = std::string(kPrefix) + std::string(kind) + "-" + std::to_string(::getpid()) + "-XXXXXX";
  for (const fs::path& base : {stand_in_base(), fs::path("/tmp")}) {
    std::string path = (base / name).string();
    if (::mkdtemp(path.data())) {
      std::lock_guard lock(g_mutex);
      g_ours.emplace_back(path);
      return fs::path(path);
    }
  }
  return std::nullopt;
}

void tell(const fs::path& folder, const std::string& why, const std::string& instead) {
  std::fprintf(stderr, "murmex: cannot use the folder %s: %s; %s\n", log::dbg(folder).text.c_str(), why.c_str(),
               instead.c_str());
  startup_notices::add({"folder_unusable", folder.string(), why});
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
  tell(shown, why, log::dbg(*stand_in).text + " stands in for it until murmex quits");
}

// "murmex-<kind>-<pid>-XXXXXX": the pid, or nothing for any other name.
std::optional<pid_t> stand_in_owner(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  bool known = false;
  for (std::string_view kind : kKinds) {
    if (name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == '-') {
      name.remove_prefix(kind.size() + 1);
      known = true;
      break;
    }
  }
  if (!known) return std::nullopt;
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) return std::nullopt;
  for (char c : name.substr(dash + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool owner_alive(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return comm && std::getline(comm, name) && name == "murmex";
}

size_t remove_stale(const fs::path& base) {
  size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    auto pid = stand_in_owner(p.filename().string());
    if (!pid || *pid == ::getpid()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (owner_alive(*pid)) continue;
    auto outcome = confined::remove_inside(p, base, confined::Allow::Tree);
    if (outcome.removed()) ++removed;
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
  // The single-instance lock and socket: the data folder is their stable
  // fallback, so a second launch still finds the first.
  if (const std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty() && fs::path(runtime).is_absolute()) {
    const fs::path ours = fs::path(runtime) / "murmex";
    if (auto why = unusable_ours(ours)) {
      {
        std::lock_guard lock(g_mutex);
        g_replaced.emplace("XDG_RUNTIME_DIR", runtime);
      }
      ::unsetenv("XDG_RUNTIME_DIR");
      tell(ours, *why, "murmex goes on without it (its data folder holds what it would keep there)");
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
  std::vector<fs::path> ours;
  {
    std::lock_guard lock(g_mutex);
    ours.swap(g_ours);
  }
  for (const auto& p : ours) (void)confined::remove_inside(p, p.parent_path(), confined::Allow::Tree);
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_ours.clear();
  g_replaced.clear();
}

}  // namespace murmex::stand_ins
