/*
 * The first process to take the file lock serves a Unix socket; a later one hands its launch to
 * that socket and exits. SingleInstancePlugin::initialize drives both sides: acquire() yields
 * either a lock, which goes on to listen(), or a null pointer, which leads to
 * notify_running_instance(). On the serving side a thread reads one JSON line from a client,
 * answers it and posts the request to the default GLib main context. listen() removes whatever
 * socket file it finds, so it may only follow a successful acquire().
 */
#include "framework/single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "utils/folder_stand_ins.h"
#include "utils/json_input.h"

namespace murmex::fw {

namespace fs = std::filesystem;

namespace {

// Reads errno at the time of the call, so build the message before close() or anything else that
// may change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // sun_path is 108 bytes on Linux and must also hold the closing zero, so 107 bytes is the
  // longest path that passes.
  if (p.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The folder must be this user's own: in /tmp another user could have made
// it first, or left a link there.
Outcome ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
  // Only the parents come from create_directories; mkdir makes the last level, so that it has mode
  // 0700 from the start. EEXIST is normal after an earlier run and goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text(("cannot create " + dir.string()).c_str()));
  struct stat st{};
  // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test even when
  // it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect the instance folder"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the instance folder is not a folder: " + dir.string());
  if (st.st_uid != getuid()) return std::unexpected("the instance folder belongs to another user: " + dir.string());
  // 077 picks the group and other bits: a folder with 0755 gives 055 and is narrowed to 0700.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return {};
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error; otherwise SIGPIPE would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one line (without "\n"), at most limit bytes, waiting at most timeout.
std::optional<std::string> read_line(int fd, size_t limit, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[1024];
  while (out.size() <= limit) {
    // The time left is worked out anew on each pass, so a peer that sends single bytes cannot
    // stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // When the peer closes without a newline, what came so far counts as the line; with no bytes
    // at all there is no line.
    if (n <= 0) return out.empty() ? std::nullopt : std::optional<std::string>(out);
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// The thread is stopped and joined first because serve() still polls these descriptors. The socket
// file goes while the lock is held; after the lock is released, the same path could already belong
// to the next copy.
InstanceLock::~InstanceLock() {
  if (server_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<InstanceLock>, std::string> InstanceLock::acquire(const fs::path& dir,
                                                                               const std::string& id) {
  if (auto r = ensure_private_dir(dir); !r) return std::unexpected(r.error());
  fs::path lock_path = dir / (id + ".lock");
  // An flock lives as long as any descriptor of this open file, so without O_CLOEXEC a program
  // started from here could keep the lock after we end. The kernel drops the lock when the process
  // dies, so the leftover file does no harm.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(("cannot open " + lock_path.string()).c_str()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // A null pointer as a successful result means another copy holds the lock; callers must test
    // it apart from the error.
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    errno = err;
    return std::unexpected(errno_text("cannot lock the instance file"));
  }
  auto lock = std::unique_ptr<InstanceLock>(new InstanceLock());
  lock->lock_fd_ = fd;
  lock->socket_path_ = dir / (id + ".sock");
  return lock;
}

Outcome InstanceLock::listen(std::function<void(LaunchRequest)> callback) {
  auto addr = socket_address(socket_path_);
  if (!addr) return std::unexpected(addr.error());
  // Non-blocking, so that accept4 in serve() returns at once if a client has gone away since poll
  // reported it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text("cannot create the instance socket"));
  // A socket left by a copy that crashed: we hold the lock, so it is stale.
  ::unlink(socket_path_.c_str());
  // Leaves the socket file with mode 0600 from the moment bind creates it. The mask belongs to the
  // whole process, so it is put back right after.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    auto err = errno_text("cannot listen on the instance socket");
    ::close(fd);
    return std::unexpected(err);
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    auto err = errno_text("cannot create the instance socket's stop event");
    ::close(fd);
    return std::unexpected(err);
  }
  // serve() reads these members without a mutex, so they must be set before the thread starts.
  listen_fd_ = fd;
  callback_ = std::move(callback);
  server_ = std::thread([this] { serve(); });
  return {};
}

namespace {
// Lives on the heap, because the main loop may run the callback after serve() has moved on to
// another client.
struct PostedLaunch {
  std::function<void(LaunchRequest)> callback;
  LaunchRequest request;
};
}  // namespace

void InstanceLock::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel fills in the peer's user id, so it does not depend on anything the client sends.
    bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
    if (!same_user) {
      diag(2, "single_instance_peer_refused", {{"uid", std::to_string(cred.uid)}});
      ::close(client);
      continue;
    }
    // A real launch sends its line at once; a silent client is dropped soon.
    auto line = read_line(client, 64 * 1024, std::chrono::milliseconds(500));
    LaunchRequest req;
    bool ok = false;
    if (line) {
      // With exceptions off, bad JSON gives a discarded value, which fails is_object() just as the
      // null value does. Wrong types inside an object are skipped: {"args":["a",3]} still counts
      // as ok, with args "a" and an empty cwd.
      Json msg = json_input::nesting_within(*line) ? Json::parse(*line, nullptr, false) : Json();
      if (msg.is_object()) {
        if (msg.contains("args") && msg["args"].is_array())
          for (const auto& a : msg["args"])
            if (a.is_string()) req.args.push_back(a.get<std::string>());
        if (msg.contains("cwd") && msg["cwd"].is_string()) req.cwd = msg["cwd"].get<std::string>();
        ok = true;
      }
    }
    // Answered before the callback is run, so "ok" means the launch was taken, not that it has
    // been handled.
    write_all(client, ok ? "ok\n" : "error\n");
    ::close(client);
    if (!ok || !callback_) continue;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* launch = static_cast<PostedLaunch*>(data);
          launch->callback(std::move(launch->request));
          return G_SOURCE_REMOVE;
        },
        new PostedLaunch{callback_, std::move(req)}, +[](gpointer data) { delete static_cast<PostedLaunch*>(data); });
  }
}

Outcome notify_running_instance(const fs::path& dir, const std::string& id, const LaunchRequest& request,
                               std::chrono::milliseconds patience) {
  auto addr = socket_address(dir / (id + ".sock"));
  if (!addr) return std::unexpected(addr.error());
  Json msg = {{"args", request.args}, {"cwd", request.cwd}};
  // Without indentation, and with line breaks inside strings escaped, the only raw newline is the
  // one that ends the message. Invalid UTF-8 in an argument is replaced; the default handler would
  // throw.
  std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last_error = "the running copy does not answer";
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("cannot create a socket"));
    // Only a failed connect is retried, since the first copy holds the lock for a moment before
    // its socket exists. Once connected there is a single try, so one launch is not delivered
    // twice.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool sent = write_all(fd, line);
      auto reply = sent ? read_line(fd, 64, std::chrono::milliseconds(2000)) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return {};
      return std::unexpected(std::string("the running copy did not accept the launch"));
    }
    last_error = errno_text("cannot reach the running copy");
    ::close(fd);
    // Tested after the attempt, so even a patience of zero gives one try.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Outcome SingleInstancePlugin::initialize(Application& app) {
  std::string id = app.context().identifier.empty() ? "murmex" : app.context().identifier;
  fs::path dir = app.runtime_dir();
  auto lock = InstanceLock::acquire(dir, id);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    LaunchRequest req{args_, {}};
    std::error_code ec;
    // If the working directory cannot be read, the path is empty and the launch is sent with an
    // empty cwd.
    req.cwd = fs::current_path(ec).string();
    auto sent = notify_running_instance(dir, id, req);
    if (!sent) std::fprintf(stderr, "murmex is already running but did not answer: %s\n", sent.error().c_str());
    stand_ins::remove_ours();
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends without destructors or exit handlers and without flushing stdio, so whatever must still
    // happen has to be called explicitly above.
    std::_Exit(0);
  }
  lock_ = std::move(*lock);
  auto* self = this;
  Application* a = &app;
  return lock_->listen([self, a](LaunchRequest req) {
    if (self->callback_) self->callback_(*a, std::move(req.args), std::move(req.cwd));
  });
}

}  // namespace murmex::fw
