/*
 * Carries the socket work under the test peers. The listener's accept thread hands each connection
 * to a worker thread, which runs the serve callback and then closes the descriptor; callbacks can
 * use read_request and send_all on it. One mutex guards the stop flag, the open descriptors and
 * the worker list, shared by the accept loop, the workers and stop.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace murmex::test {

int bind_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left at zero for the system to choose, so the bound address is read back to learn
  // it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into a false return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void parse_head(const std::string& head, RawRequest& req) {
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /v1 HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from 4,
  // "/v1".
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // When a header is repeated, the last value wins.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
}
}  // namespace

std::optional<RawRequest> read_request(int fd, int wake_fd, int idle_ms, size_t max_bytes) {
  RawRequest req;
  std::string data;
  size_t head_end = std::string::npos, need = std::string::npos;
  char buf[8192];
  // The total size stays npos until the head is complete, then becomes the byte count to wait for.
  while (need == std::string::npos || data.size() < need) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The timeout covers each wait, not the whole request, and a wake-up wins over data that is
    // ready.
    if (poll(fds, wake_fd >= 0 ? 2 : 1, idle_ms) <= 0 || (wake_fd >= 0 && fds[1].revents)) return std::nullopt;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_bytes) return std::nullopt;
    if (need != std::string::npos) continue;
    head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    parse_head(data.substr(0, head_end), req);
    // With the blank line at 50 and a Content-Length of 12, 66 bytes are needed. Without that
    // header the body is empty.
    need = head_end + 4;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      try {
        need += std::stoul(it->second);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  // Bytes received past the announced length stay out of the body but remain in raw.
  req.body = data.substr(head_end + 4, need - head_end - 4);
  req.raw = std::move(data);
  return req;
}

LoopbackListener::LoopbackListener(int backlog, int receive_buffer) {
  fd_ = bind_loopback(port_);
  // Set before listening so that accepted sockets inherit it.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  ::listen(fd_, backlog);
}

LoopbackListener::~LoopbackListener() {
  // The accept thread must be gone before its descriptor is closed, or the number could be reused
  // under it.
  stop();
  ::close(fd_);
}

void LoopbackListener::start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackListener::stop(bool shutdown_open) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (shutdown_open)
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept fail, so this join can finish.
  // After it no worker can be added, and the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs it to remove its descriptor. A repeated
  // stop finds nothing left to join.
  for (auto& t : workers) t.join();
}

void LoopbackListener::accept_loop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted just as stop begins is closed unserved.
    if (stopping_) {
      ::close(c);
      return;
    }
    open_.insert(c);
    workers_.emplace_back([this, c] {
      serve_(c);
      {
        // Forgotten before it is closed, so stop never touches a reused number.
        std::lock_guard lock(mutex_);
        open_.erase(c);
      }
      ::close(c);
    });
  }
}

}  // namespace murmex::test
