// Unpacks the Qwen3-ASR model archive. Each member is checked from its real
// type and link target as libarchive reads it, and written by us right
// after, below a folder opened without following links: nothing lands
// outside the destination, whatever the archive says.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stt_engine/unified_manager.h"

namespace murmex {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
constexpr size_t kMaxMembers = 100'000;
// Far beyond what the model archive holds; bounds what a hostile name costs.
constexpr size_t kMaxNameBytes = 4096;
constexpr size_t kMaxDepth = 64;

using Result = std::expected<void, std::string>;

Result refuse(const std::string& why) { return std::unexpected("Qwen3-ASR archive refused: " + why); }

Result failed(const std::string& what) { return std::unexpected("Qwen3-ASR archive extraction failed: " + what); }

Result failed_errno(const char* doing) { return failed(std::string(doing) + ": " + std::strerror(errno)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// A member name as its components below the destination ("." and empty ones
// dropped); nothing when it is absolute or has a ".." component.
std::optional<std::vector<std::string>> components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= name.size();) {
    size_t end = std::min(name.find('/', pos), name.size());
    std::string_view part = name.substr(pos, end - pos);
    pos = end + 1;
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// The destination's folder holding parts[0..count), each level made 0700 and
// writable by us (folders an archive marks read-only would else be left for
// good when unpacking stops halfway). A level that is a link or a file is
// never passed through. Sets refused when the archive is at fault.
Fd open_folder(int root, const std::vector<std::string>& parts, size_t count, bool create, bool& refused) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; at && i < count; ++i) {
    const char* part = parts[i].c_str();
    if (create && ::mkdirat(at.get(), part, 0700) != 0 && errno != EEXIST) return Fd();
    Fd next(::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      refused = errno == ELOOP || errno == ENOTDIR || errno == ENOENT;
      return Fd();
    }
    ::fchmod(next.get(), 0700);
    at = std::move(next);
  }
  return at;
}

// Makes room for a member's own name: a file or link left there by an
// earlier member goes (it is replaced, never written through).
bool clear_name(int at, const char* name) { return ::unlinkat(at, name, 0) == 0 || errno == ENOENT; }

Result write_data(struct archive* a, int fd, la_int64_t size, uint64_t& unpacked) {
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return failed(archive_error_string(a) ? archive_error_string(a) : "unreadable data");
    if (offset < 0 || static_cast<uint64_t>(offset) + len > static_cast<uint64_t>(size))
      return failed("a member holds more data than its size");
    unpacked += len;
    if (unpacked > kMaxUnpackedBytes)
      return refuse("it unpacks to more than " + std::to_string(kMaxUnpackedBytes) + " bytes");
    for (size_t done = 0; done < len;) {
      ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + done, len - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed_errno("cannot write a member");
      done += static_cast<size_t>(n);
    }
  }
  // A sparse member may end in a hole.
  if (::ftruncate(fd, size) != 0) return failed_errno("cannot write a member");
  return {};
}

Result unpack_member(struct archive* a, struct archive_entry* e, int root, uint64_t& declared, uint64_t& unpacked) {
  const char* raw = archive_entry_pathname(e);
  if (!raw) return refuse("a member name that cannot be read");
  if (std::strlen(raw) > kMaxNameBytes) return refuse("a member name is too long");
  auto parts = components(raw);
  if (!parts) return refuse("a member lies outside its folder");
  if (parts->size() > kMaxDepth) return refuse("a member is nested too deeply");

  const char* hardlink = archive_entry_hardlink(e);
  const mode_t type = archive_entry_filetype(e);
  if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
    return refuse("it holds a special file (device, pipe or socket)");
  if (parts->empty()) {
    if (!hardlink && type == AE_IFDIR) return {};  // the destination itself
    return refuse("a member lies outside its folder");
  }

  // A link may only point down: no chain of such links leads out.
  std::optional<std::vector<std::string>> target;
  if (hardlink || type == AE_IFLNK) {
    const char* to = hardlink ? hardlink : archive_entry_symlink(e);
    if (!to || !*to) return refuse("a link without a target");
    target = components(to);
    if (!target) return refuse("a link points outside its folder");
    if (target->empty()) return refuse("a link without a target");
  }

  bool refused = false;
  auto behind = [&](const char* doing) { return refused ? refuse("a member lies behind a link") : failed_errno(doing); };
  if (!hardlink && type == AE_IFDIR) {
    if (!open_folder(root, *parts, parts->size(), true, refused)) return behind("cannot make a folder");
    return {};
  }
  Fd parent = open_folder(root, *parts, parts->size() - 1, true, refused);
  if (!parent) return behind("cannot make a folder");
  const char* name = parts->back().c_str();
  if (!clear_name(parent.get(), name)) return failed_errno("cannot replace a member");

  if (hardlink) {
    // Only to a file unpacked before it, named as a member is.
    Fd from = open_folder(root, *target, target->size() - 1, false, refused);
    struct stat st {};
    if (!from || ::fstatat(from.get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return refuse("a link without a target");
    if (::linkat(from.get(), target->back().c_str(), parent.get(), name, 0) != 0)
      return failed_errno("cannot make a link");
    return {};
  }
  if (type == AE_IFLNK) {
    if (::symlinkat(archive_entry_symlink(e), parent.get(), name) != 0) return failed_errno("cannot make a link");
    return {};
  }
  const la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (size < 0) return refuse("a member of negative size");
  declared += static_cast<uint64_t>(size);
  if (declared > kMaxUnpackedBytes)
    return refuse("it unpacks to more than " + std::to_string(kMaxUnpackedBytes) + " bytes");
  // Owners and modes from the archive are not ours to keep.
  Fd file(::openat(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return failed_errno("cannot write a member");
  ::fchmod(file.get(), 0600);
  return write_data(a, file.get(), size, unpacked);
}

}  // namespace

Result extract_tar_bz2_archive(const fs::path& archive, const fs::path& destination) {
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return failed_errno("cannot open the destination folder");
  ::fchmod(root.get(), 0700);
  Fd in(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return failed_errno("cannot open the archive");

  struct archive* a = archive_read_new();
  if (!a) return failed("out of memory");
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_filter_bzip2(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, in.get(), 64 * 1024) != ARCHIVE_OK)
    return failed(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");

  uint64_t declared = 0, unpacked = 0;
  for (size_t members = 0;; ++members) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings (an unknown header keyword, say) leave the entry usable.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return failed(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
    if (members >= kMaxMembers) return refuse("too many members");
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_BZIP2) return failed("not a bzip2-compressed archive");
    if (auto done = unpack_member(a, entry, root.get(), declared, unpacked); !done) return done;
  }
  return {};
}

}  // namespace murmex
