#include "framework/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/folder_stand_ins.h"

namespace murmex::fw {
namespace fs = std::filesystem;

namespace {

// The user's own value, not a stand-in's: an entry written into a folder
// removed at quit would start nothing.
std::string user_env(const char* var) {
  if (auto v = stand_ins::user_value(var)) return std::string(*v);
  const char* v = std::getenv(var);
  return v ? v : "";
}

fs::path config_root() {
  if (const auto v = user_env("XDG_CONFIG_HOME"); !v.empty() && fs::path(v).is_absolute()) return v;
  if (const auto h = user_env("HOME"); !h.empty()) return fs::path(h) / ".config";
  return {};
}

// Exec= quoting of the desktop entry format: the path in double quotes with
// the reserved characters escaped, "%" doubled so no field code is read, then
// every backslash doubled again because the value itself is an escaped string.
std::string quote_exec(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

fs::path autostart_entry_path(const std::string& name) {
  fs::path root = config_root();
  if (root.empty()) return {};
  return root / "autostart" / (name + ".desktop");
}

std::expected<void, std::string> set_autostart(const std::string& name, const fs::path& executable, bool enabled) {
  fs::path entry = autostart_entry_path(name);
  if (entry.empty()) return std::unexpected(std::string("no configuration folder (HOME is not set)"));
  std::error_code ec;
  if (!enabled) {
    // Only our own entry's name is ever removed, and only a regular file.
    if (fs::is_symlink(entry, ec) || (fs::exists(entry, ec) && !fs::is_regular_file(entry, ec)))
      return std::unexpected("not a regular file: " + entry.string());
    if (!fs::remove(entry, ec) && ec) return std::unexpected("failed to remove " + entry.string() + ": " + ec.message());
    return {};
  }
  if (executable.empty() || !executable.is_absolute() ||
      executable.string().find_first_of("\n\r") != std::string::npos)
    return std::unexpected(std::string("the program's path cannot be written into an autostart entry"));
  fs::path dir = entry.parent_path();
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("failed to create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" + name + "\n"
      "Exec=" + quote_exec(executable.string()) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  fs::path tmp = entry;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("failed to write " + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), entry.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected("failed to write " + entry.string() + ": " + error);
  }
  return {};
}

}  // namespace murmex::fw
