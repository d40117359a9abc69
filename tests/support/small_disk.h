#pragma once
// A small disk for write-failure tests: a tmpfs mounted on a fresh folder.
// fill() takes all its free space, so every later write fails with "No space
// left on device". Mounting needs root; for a normal user the test runs again
// in a child inside a user and mount namespace of its own, where it may
// (rerun_in_own_namespace).
#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace murmex::test {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = 4 << 20);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // False when the tmpfs could not be mounted here; why() says why.
  bool available() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // Writes a filler file until the disk is full; free() removes it. Only on
  // a mounted disk: otherwise a test failure and nothing written.
  void fill();
  void free();

  // Whether mounting failed for want of privilege, outside such a child:
  // then the caller runs the test in one instead.
  bool can_rerun_in_own_namespace() const { return needs_namespace_; }

  // Runs the current test again in a child process inside a user and mount
  // namespace of its own (the user is root there; its files elsewhere keep
  // their owner), within `bound`. Empty when it passed; otherwise why not,
  // with the child's output.
  static std::string rerun_in_own_namespace(std::chrono::seconds bound = std::chrono::seconds(120));

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool needs_namespace_ = false;
  std::string why_;
};

}  // namespace murmex::test
