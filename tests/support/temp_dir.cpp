/*
 * Gives tests throwaway directories, whole-file reading and writing, and control over the home and
 * XDG variables. set_child_home changes the environment of the calling process for good, while
 * ScopedHome saves the old values and puts them back. The environment belongs to the whole
 * process, so nested ScopedHome objects must end in reverse order.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murmex::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "murmex-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away write permission on the directory, which would block removing its
  // entries. The error codes keep this destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as empty text, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void set_child_home(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
}

namespace {
const char* kVars[5] = {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"};
}

ScopedHome::ScopedHome(const fs::path& dir) {
  for (int i = 0; i < 5; ++i) {
    const char* v = std::getenv(kVars[i]);
    // Tells an unset variable from an empty one, so the destructor unsets the former instead of
    // leaving it empty.
    had_[i] = v != nullptr;
    saved_[i] = v ? v : "";
  }
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir / ".local/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
}

ScopedHome::~ScopedHome() {
  for (int i = 0; i < 5; ++i) {
    if (had_[i])
      setenv(kVars[i], saved_[i].c_str(), 1);
    else
      unsetenv(kVars[i]);
  }
}

}  // namespace murmex::test
