#pragma once
// A small disk for write-failure tests: a tmpfs mounted on a fresh folder
// (root only). fill() takes all its free space, so every later write fails
// with "No space left on device".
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

  // False when mounting is not permitted here; why() says why.
  bool available() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // Writes a filler file until the disk is full; free() removes it.
  void fill();
  void free();

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace murmex::test
