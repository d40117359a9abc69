/*
 * Answers every request with the same fixed response and keeps the raw text of each request for
 * the test. The constructor binds a port and starts one thread, which accepts, reads, records and
 * answers one connection at a time. The destructor ends that thread.
 */
#pragma once
// A one-answer-fits-all HTTP/1.1 server on 127.0.0.1 that records requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murmex::test {

class HttpPeer {
 public:
  HttpPeer(int status, std::string reason, std::string body)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, which getsockname then reports for
    // url().
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    // Wakes a blocked accept, whose failure makes serve() return, so that the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Stays at npos until the blank line after the headers has arrived; from then on it is the
      // full request size.
      size_t need = std::string::npos;
      while (true) {
        auto n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (need == std::string::npos) {
          need = end + 4;
          auto cl = req.find("Content-Length: ");
          // The position check ignores a match inside the body, and 16 is the length of
          // "Content-Length: ". With 100 bytes up to the body and a length of 20, need becomes
          // 120.
          if (cl != std::string::npos && cl < end) need += std::stoul(req.substr(cl + 16));
        }
        if (req.size() >= need) break;
      }
      {
        // Recorded before the answer is sent, so a client that has its response can already find
        // its request here.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ + "\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }
  int status_;
  std::string reason_, body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace murmex::test
