/*
 * Serves scripted HTTP responses to tests, one request per connection. The listener hands each
 * accepted socket to handle(), which reads and records the request, picks a handler by path and
 * lets it write through a Conn. Handlers can send whole bodies, chunks, files or generated data,
 * or misbehave by stalling or cutting the connection. A pipe wakes waiting connections when the
 * server stops.
 */
#include "support/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace murmex::test {

// A byte that depends only on its offset, so a receiver can check any range without the whole
// body. The first term repeats every 256 bytes; the shift makes 4 KiB blocks differ: offset 0
// gives 0, offset 4096 gives 1.
char generated_byte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

bool Conn::send(std::string_view bytes) { return send_all(fd_, bytes); }

bool Conn::send_head(int status, std::string_view reason, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send(head);
}

// The size line is hexadecimal, so "hello" goes out as 5, CRLF, hello, CRLF. An empty chunk is the
// one that ends a chunked body; the caller sends it and the matching header itself.
bool Conn::send_chunk(std::string_view bytes) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return send(size) && send(bytes) && send("\r\n");
}

bool Conn::respond(int status, std::string_view reason, std::string_view body, const Headers& headers) {
  Headers all = headers;
  // Added to whatever the caller passes, so callers must not supply a length of their own.
  all.emplace_back("Content-Length", std::to_string(body.size()));
  return send_head(status, reason, all) && send(body);
}

bool Conn::send_generated(uint64_t length) {
  std::string buf(256 * 1024, '\0');
  uint64_t i = 0;
  while (i < length) {
    // The last block may be shorter: 300000 bytes go out as 262144 and then 37856.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - i));
    for (size_t k = 0; k < n; ++k) buf[k] = generated_byte(i + k);
    if (!send(std::string_view(buf.data(), n))) return false;
    i += n;
  }
  return true;
}

bool Conn::send_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The result tells whether the bytes were sent, so a delivered 404 also returns true.
  if (fd < 0) return respond(404, "Not Found", "no such file");
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  bool ok = send_head(200, "OK", {{"Content-Length", std::to_string(size)}});
  std::string buf(1 << 20, '\0');
  while (ok) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    ok = send(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return ok;
}

// Holds the connection open without answering. True means that the client went away; false means
// that time ran out, the server is stopping or poll failed. Bytes that still arrive are thrown
// away, and the remaining time is worked out again on each round.
bool Conn::stall(int max_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0) return false;
    // The wake byte is left unread, so one write releases every stalled connection.
    if (fds[1].revents) return false;
    if (fds[0].revents) {
      char b[512];
      auto n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
}

// A zero linger time makes the later close send a reset instead of an orderly end. The flag keeps
// handle() from shutting the socket down normally first.
void Conn::cut() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  cut_ = true;
}

bool Conn::stopping() const { return server_->stopping_; }

HttpServer::HttpServer() {
  (void)!pipe2(wake_, O_CLOEXEC);
  // Set before the listener starts, because a request can arrive at once.
  fallback_ = [](const HttpRequest&, Conn& c) { c.respond(404, "Not Found", "not found"); };
  listener_.start([this](int fd) { handle(fd); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop().
  if (stopping_.exchange(true)) return;
  (void)!write(wake_[1], "x", 1);
  listener_.stop();
  // The pipe is closed only after the listener has stopped, since connections poll its read end.
  close(wake_[0]);
  close(wake_[1]);
}

void HttpServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void HttpServer::otherwise(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

void HttpServer::serve_file(const std::string& path, std::string file) {
  on(path, [file = std::move(file)](const HttpRequest&, Conn& c) { c.send_file(file); });
}

void HttpServer::serve(const std::string& path, std::string body, int status, std::string reason) {
  on(path, [body = std::move(body), status, reason = std::move(reason)](const HttpRequest&, Conn& c) {
    c.respond(status, reason, body);
  });
}

std::vector<HttpRequest> HttpServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpServer::hits(const std::string& path) {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) {
    // The query is left out, so "/a?x=1" counts as a hit on "/a".
    return r.target.substr(0, r.target.find('?')) == path;
  }));
}

void HttpServer::handle(int fd) {
  if (auto got = read_request(fd, wake_[0])) {
    const HttpRequest& req = *got;
    Handler h;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = handlers_.find(req.target.substr(0, req.target.find('?')));
      // The handler is copied under the lock but run outside it, so it can take its time or call
      // on() and requests() without blocking itself.
      h = it != handlers_.end() ? it->second : fallback_;
    }
    Conn conn(fd, this);
    h(req, conn);
    if (!conn.cut_) shutdown(fd, SHUT_WR);
  }
}

uint16_t refused_port() {
  uint16_t port = 0;
  // Closed at process exit.
  (void)bind_loopback(port);
  return port;
}

// Each call asks for a port anew, so keep the URL if several requests must go to the same place.
std::string refused_url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(refused_port()) + path;
}

}  // namespace murmex::test
