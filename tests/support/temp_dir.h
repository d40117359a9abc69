#pragma once
#include <filesystem>
#include <string>

namespace murmex::test {

// A fresh directory under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// For a forked child before exec: HOME is `home` and the XDG folders are its
// data, state, cache and config subfolders.
void set_child_home(const std::string& home);

// Points HOME and the XDG folders at dir for the life of the object, so
// AppPaths resolves inside it.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& dir);
  ~ScopedHome();

 private:
  std::string saved_[5];
  bool had_[5];
};

}  // namespace murmex::test
