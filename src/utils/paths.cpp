/*
 * Works out the program's folders from the environment and one stored data directory, creates them
 * private to the owner and clears leftover temporary files. The getters compute their paths on
 * each call; g_mutex guards only the stored directory. Once that is set, data_dir and cache_dir
 * both return it, otherwise each uses its own XDG root. A custom directory must therefore be set
 * before ensure_dirs or remove_stale_temporaries runs, or they work on the default folders.
 */
#include "utils/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "logging/log.h"
#include "utils/confined_files.h"
#include "utils/startup_notices.h"

namespace murmex {
namespace fs = std::filesystem;

namespace {
constexpr const char* kProductDir = "murmex";

std::mutex g_mutex;
std::optional<fs::path> g_data_dir;

// Returns a copy, so callers build their paths without holding the lock.
std::optional<fs::path> data_dir_value() {
  std::lock_guard lock(g_mutex);
  return g_data_dir;
}

// An empty or relative value counts as unset. With HOME=/home/u and no variable, ".cache" gives
// /home/u/.cache; with no known home the result is a bare ".".
fs::path env_dir(const char* var, const char* home_relative) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  fs::path home = AppPaths::home_dir();
  if (home == ".") return ".";
  return home / home_relative;
}

bool create_all(const fs::path& p, std::string& error) { return make_private_dir(p, error); }
}  // namespace

bool make_private_dir(const fs::path& dir, std::string& error) {
  // Every folder made here is 0700 from its creation, parents included.
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects the missing folders from dir upwards. symlink_status looks at the link itself, so a
  // dangling link counts as present and is refused by the directory check below.
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent; without this stop the walk would not end.
    if (p == p.parent_path()) break;
  }
  // Outermost first, as mkdir makes one level at a time. EEXIST is no failure: another process may
  // have made the folder meanwhile, and a path ending in a slash lists its last folder twice.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::system_category().message(errno);
      return false;
    }
    ::chmod(it->c_str(), 0700);
  }
  // Also catches a plain file in the folder's place, for which the loop above had nothing to make.
  if (!fs::is_directory(dir, ec)) {
    error = ec ? ec.message() : std::string("not a directory");
    return false;
  }
  // A link in the folder's place leads to a folder that is not ours to tighten.
  if (fs::is_directory(fs::symlink_status(dir, ec))) ::chmod(dir.c_str(), 0700);
  return true;
}

void restrict_to_owner(const fs::path& file) { ::chmod(file.c_str(), 0600); }

void tighten_private_tree(const fs::path& root) {
  auto tighten = [](const fs::path& p) {
    struct stat st{};
    // chmod follows links, so a link is skipped here rather than changing its target.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
    // A file with another name elsewhere is that other file too: not ours to tighten.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return;
    // Owner bits stay as they are: 0755 becomes 0700 and 0644 becomes 0600.
    if ((st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 07700);
  };
  std::error_code ec;
  // A root that is itself a link is left alone, since the iterator would walk its target.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  tighten(root);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    tighten(it->path());
}

fs::path AppPaths::home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

fs::path AppPaths::user_data_root() { return env_dir("XDG_DATA_HOME", ".local/share"); }
fs::path AppPaths::user_cache_root() { return env_dir("XDG_CACHE_HOME", ".cache"); }
fs::path AppPaths::user_state_root() { return env_dir("XDG_STATE_HOME", ".local/state"); }
fs::path AppPaths::user_config_root() { return env_dir("XDG_CONFIG_HOME", ".config"); }

void AppPaths::init_from_app_dir(const path& dir) {
  std::lock_guard lock(g_mutex);
  if (!g_data_dir) g_data_dir = dir;
}

void AppPaths::reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_data_dir.reset();
}

fs::path AppPaths::data_dir() {
  if (auto d = data_dir_value()) return *d;
  return user_data_root() / kProductDir;
}

// Ignores the stored data directory, so the correction memory keeps one place whichever directory
// init_from_app_dir was given.
fs::path AppPaths::shared_data_dir() { return user_data_root() / kProductDir; }
fs::path AppPaths::models_dir() { return data_dir() / "models"; }
fs::path AppPaths::recordings_dir() { return data_dir() / "recordings"; }
fs::path AppPaths::correction_learning_dir() { return shared_data_dir() / "correction-learning"; }
fs::path AppPaths::correction_learning_file() { return correction_learning_dir() / "corrections.json"; }

fs::path AppPaths::cache_dir() {
  if (auto d = data_dir_value()) return *d;
  return user_cache_root() / kProductDir;
}

fs::path AppPaths::user_cache_dir() { return user_cache_root() / kProductDir; }

// A failure is only logged and the path returned all the same, so callers must expect their own
// writes to fail.
fs::path AppPaths::temp_dir() {
  fs::path p = cache_dir() / "temp";
  std::string error;
  if (!create_all(p, error))
    log::warn("temp_directory_creation_failed", {{"error", error}, {"path", log::dbg(p)}});
  return p;
}

// Logs live in the XDG state folder, under the data directory's last component.
fs::path AppPaths::log_dir() {
  fs::path base = user_state_root();
  fs::path name = data_dir().filename();
  // A path ending in a slash has an empty filename: "/srv/app/" takes "app" from its parent path.
  // The root folder yields no name either way, and its logs go straight under the state root.
  if (name.empty()) name = data_dir().parent_path().filename();
  if (name.empty()) return base / "logs";
  return base / name / "logs";
}

void AppPaths::ensure_dirs() {
  // Outer folders stand before the ones inside them, so a failed data_dir is already in `failed`
  // when models_dir is tried. The inner failure is then logged but not shown to the user again.
  const std::pair<fs::path, const char*> steps[] = {
      {data_dir(), "data_directory_creation_failed"},
      {models_dir(), "models_directory_creation_failed"},
      {recordings_dir(), "recordings_directory_creation_failed"},
      {correction_learning_dir(), "correction_learning_directory_creation_failed"},
      {cache_dir(), "cache_directory_creation_failed"},
      {cache_dir() / "temp", "temp_directory_creation_failed"},
      {user_cache_dir(), "cache_directory_creation_failed"},
      {log_dir(), "log_directory_creation_failed"},
  };
  std::vector<fs::path> failed;
  for (const auto& [dir, message] : steps) {
    std::string error;
    if (create_all(dir, error)) continue;
    log::warn(message, {{"error", error}});
    // One word per unusable folder, not one per folder inside it.
    if (std::any_of(failed.begin(), failed.end(), [&](const fs::path& f) { return confined::within(f, dir); }))
      continue;
    failed.push_back(dir);
    // Logging may not run yet (its own folder may be the one): say it here.
    std::fprintf(stderr, "murmex: cannot use the folder %s: %s\n", log::dbg(dir).text.c_str(), error.c_str());
    startup_notices::add({"folder_unusable", dir.string(), error});
  }
  // Installs from before private folders: tighten what is already there.
  tighten_private_tree(data_dir());
  tighten_private_tree(correction_learning_dir().parent_path());
  tighten_private_tree(cache_dir());
  // The web view writes its cache here with the default modes.
  tighten_private_tree(user_cache_dir());
  fs::path logs = log_dir();
  // Steps up from "logs" to the program's own folder, unless that would be the state root, which
  // other programs share.
  if (logs.parent_path() != user_state_root()) logs = logs.parent_path();
  tighten_private_tree(logs);
}

namespace {
// Names our own writers give their temporary files.
bool stale_temporary_name(const std::string& name) {
  static constexpr std::string_view kSettingsTmp = "settings.json.tmp-";
  // Exactly six characters must follow the prefix: "settings.json.tmp-a1B2c3" matches,
  // "settings.json.tmp-old" does not.
  if (name.starts_with(kSettingsTmp) && name.size() == kSettingsTmp.size() + 6) return true;
  return name.ends_with(".tmp");
}
}  // namespace

size_t AppPaths::remove_stale_temporaries() {
  size_t removed = 0;
  // `depth` is the deepest level searched, where 0 means the entries directly in dir; 1 adds those
  // of its immediate subfolders.
  auto sweep = [&](const fs::path& dir, int depth) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Has to come before the `continue` below, which skips folders and would otherwise let the
      // iterator descend into them.
      if (it.depth() >= depth) it.disable_recursion_pending();
      std::error_code sec;
      auto st = it->symlink_status(sec);
      if (sec || fs::is_directory(st) || !stale_temporary_name(it->path().filename().string())) continue;
      if (confined::remove_inside(it->path(), dir).removed()) ++removed;
    }
  };
  // Settings, the correction memory and the model checks write beside their
  // file; downloads beside the model file, one folder down at most.
  sweep(data_dir(), 0);
  sweep(correction_learning_dir(), 0);
  // This is data_dir again once a data directory is set; files already removed are not found or
  // counted twice.
  sweep(cache_dir(), 0);
  sweep(models_dir(), 1);
  if (removed) log::info("stale_temporaries_removed", {{"count", removed}});
  return removed;
}

}  // namespace murmex
