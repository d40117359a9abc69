#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace murmex::test {

char generated_byte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

bool Conn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::send_head(int status, std::string_view reason, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send(head);
}

bool Conn::send_chunk(std::string_view bytes) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return send(size) && send(bytes) && send("\r\n");
}

bool Conn::respond(int status, std::string_view reason, std::string_view body, const Headers& headers) {
  Headers all = headers;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  return send_head(status, reason, all) && send(body);
}

bool Conn::send_generated(uint64_t length) {
  std::string buf(256 * 1024, '\0');
  uint64_t i = 0;
  while (i < length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - i));
    for (size_t k = 0; k < n; ++k) buf[k] = generated_byte(i + k);
    if (!send(std::string_view(buf.data(), n))) return false;
    i += n;
  }
  return true;
}

bool Conn::send_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

bool Conn::stall(int max_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents) {
      char b[512];
      auto n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
}

void Conn::cut() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  cut_ = true;
}

bool Conn::stopping() const { return server_->stopping_; }

HttpServer::HttpServer() {
  (void)!pipe2(wake_, O_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fallback_ = [](const HttpRequest&, Conn& c) { c.respond(404, "Not Found", "not found"); };
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  (void)!write(wake_[1], "x", 1);
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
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
    return r.target.substr(0, r.target.find('?')) == path;
  }));
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(c);
      return;
    }
    workers_.emplace_back([this, c] { handle(c); });
  }
}

namespace {
bool read_request(int fd, int wake, HttpRequest& req) {
  std::string data;
  size_t need = std::string::npos;
  char buf[8192];
  while (need == std::string::npos || data.size() < need) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, 10'000) <= 0 || fds[1].revents) return false;
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (need != std::string::npos) continue;
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::string head = data.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    need = end + 4;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) need += std::stoul(it->second);
  }
  req.raw = data;
  req.body = data.substr(data.find("\r\n\r\n") + 4);
  return true;
}
}  // namespace

void HttpServer::handle(int fd) {
  HttpRequest req;
  if (read_request(fd, wake_[0], req)) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = handlers_.find(req.target.substr(0, req.target.find('?')));
      h = it != handlers_.end() ? it->second : fallback_;
    }
    Conn conn(fd, this);
    h(req, conn);
    if (!conn.cut_) shutdown(fd, SHUT_WR);
  }
  close(fd);
}

std::string refused_url(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Kept bound but never listening: connections are refused, and no other
  // server can take the port meanwhile. Closed at process exit.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + path;
}

}  // namespace murmex::test
