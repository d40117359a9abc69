#pragma once
// Starts tests/support/programs/x_clipboard_peer.cpp (a clipboard manager or
// a slow clipboard owner, another X client) and reads what it prints. The
// caller waits on said() with its own loop turning, since the peer may be
// talking to this process's clipboard meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace murmex::test {

class ClipboardPeer {
 public:
  explicit ClipboardPeer(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(MURMEX_BIN_DIR) + "/x-clipboard-peer");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ClipboardPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ClipboardPeer(const ClipboardPeer&) = delete;
  ClipboardPeer& operator=(const ClipboardPeer&) = delete;

  // Whether a line it printed so far starts with `prefix`.
  bool said(std::string_view prefix) {
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    for (size_t at = 0; at < text_.size();) {
      size_t end = text_.find('\n', at);
      if (end == std::string::npos) break;
      if (std::string_view(text_).substr(at, end - at).starts_with(prefix)) return true;
      at = end + 1;
    }
    return false;
  }
  const std::string& output() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

}  // namespace murmex::test
