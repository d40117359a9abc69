#include "correction_learning/accessibility_keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "logging/log.h"
#include "utils/paths.h"
#include "utils/runtime.h"

namespace murmex {

namespace fs = std::filesystem;
namespace asio = boost::asio;

AccessibilityKeeper::AccessibilityKeeper(std::shared_ptr<AccessibilitySwitch> sw, fs::path marker)
    : switch_(std::move(sw)), marker_(std::move(marker)) {}

bool AccessibilityKeeper::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

// Only a file of ours counts: a directory or a link there was not written by
// us, and must not make a quit switch off a user's own "on".
bool AccessibilityKeeper::marker_present() const {
  std::error_code ec;
  return fs::symlink_status(marker_, ec).type() == fs::file_type::regular && !ec;
}

void AccessibilityKeeper::write_marker() const {
  std::string error;
  if (!make_private_dir(marker_.parent_path(), error)) {
    log::warn("accessibility_marker_write_failed", {{"error", error}});
    return;
  }
  int fd = ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn("accessibility_marker_write_failed", {{"error", std::strerror(errno)}});
    return;
  }
  static constexpr char kText[] = "off\n";
  bool ok = ::write(fd, kText, sizeof kText - 1) == ssize_t(sizeof kText - 1) && ::fsync(fd) == 0;
  if (!ok) log::warn("accessibility_marker_write_failed", {{"error", std::strerror(errno)}});
  ::close(fd);
}

void AccessibilityKeeper::remove_marker() const {
  if (!marker_present()) return;
  std::error_code ec;
  fs::remove(marker_, ec);
  if (ec) log::warn("accessibility_marker_remove_failed", {{"error", ec.message()}});
}

void AccessibilityKeeper::hold() {
  std::lock_guard lock(mutex_);
  if (holding_) return;
  // A killed run turned it on: it is ours to give back.
  if (marker_present()) {
    holding_ = true;
    if (auto r = switch_->set_enabled(true); !r)
      log::warn("accessibility_enable_failed", {{"error", r.error()}});
    else
      log::info("accessibility_enabled_for_correction_learning", {{"previously", "off"}, {"recovered", true}});
    return;
  }
  auto was = switch_->is_enabled();
  if (!was) {
    log::warn("accessibility_status_unavailable", {{"error", was.error()}});
    return;
  }
  if (*was) {
    log::info("accessibility_already_enabled");
    return;
  }
  write_marker();
  if (auto r = switch_->set_enabled(true); !r) {
    log::warn("accessibility_enable_failed", {{"error", r.error()}});
    remove_marker();
    return;
  }
  holding_ = true;
  log::info("accessibility_enabled_for_correction_learning", {{"previously", "off"}, {"recovered", false}});
}

void AccessibilityKeeper::release() {
  std::lock_guard lock(mutex_);
  if (!holding_ && !marker_present()) return;
  holding_ = false;
  if (auto reader = switch_->screen_reader_enabled(); reader && *reader) {
    log::info("accessibility_left_enabled-screen_reader");
    remove_marker();
    return;
  }
  if (auto r = switch_->set_enabled(false); !r) {
    // The marker stays: the next start tries again.
    log::warn("accessibility_restore_failed", {{"error", r.error()}});
    return;
  }
  remove_marker();
  log::info("accessibility_restored", {{"enabled", false}});
}

fs::path accessibility_marker_file() { return AppPaths::correction_learning_dir() / "accessibility-enabled"; }

namespace {

struct ProcessKeeper {
  AccessibilityKeeper keeper{make_session_accessibility_switch(), accessibility_marker_file()};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(rt::blocking_pool());
};

// Only a process that has kept the switch gives it back: a second launch that
// only hands over to the running one must not touch it.
std::atomic<bool> g_kept{false};

ProcessKeeper& process_keeper() {
  // Never destroyed: the quit path may still be using it.
  static auto* k = new ProcessKeeper();
  return *k;
}

}  // namespace

void keep_accessibility_for_correction_learning(bool learning_on) {
  g_kept.store(true);
  auto& k = process_keeper();
  asio::post(k.strand, [&k, learning_on] {
    if (learning_on)
      k.keeper.hold();
    else
      k.keeper.release();
  });
}

void restore_accessibility_before_exit(std::chrono::milliseconds limit) {
  if (!g_kept.load()) return;
  auto& k = process_keeper();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(k.strand, [&k, done] {
    k.keeper.release();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) log::warn("accessibility_restore_timed_out");
}

}  // namespace murmex
