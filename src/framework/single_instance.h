#pragma once
// One running copy per user. The first copy holds an exclusive lock on
// "<id>.lock" and listens on the Unix socket "<id>.sock", both in a private
// folder ($XDG_RUNTIME_DIR/<id>, else <temp folder>/<id>-<uid>). A later copy finds
// the lock taken, sends its arguments and working directory over the socket
// and ends. Only peers of the same user are listened to.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/application.h"

namespace murmex::fw {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock in dir. Nothing (no error) when another process holds it.
  static std::expected<std::unique_ptr<InstanceLock>, std::string> acquire(const std::filesystem::path& dir,
                                                                          const std::string& id);
  // Starts answering later launches on a thread of its own (a client that
  // sends nothing costs that thread a short wait, never the main loop);
  // callback runs on the thread that iterates the default main context.
  Outcome listen(std::function<void(LaunchRequest)> callback);

 private:
  InstanceLock() = default;
  void serve();
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends serve()
  std::thread server_;
  std::function<void(LaunchRequest)> callback_;
};

// Sends a launch to the running copy, retrying while it starts up.
Outcome notify_running_instance(const std::filesystem::path& dir, const std::string& id, const LaunchRequest& request,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(Application&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback callback, std::vector<std::string> args = {})
      : callback_(std::move(callback)), args_(std::move(args)) {}
  std::string_view name() const override { return "single-instance"; }
  // In a second copy: hands over and ends the process (status 0).
  Outcome initialize(Application& app) override;

 private:
  Callback callback_;
  std::vector<std::string> args_;
  std::unique_ptr<InstanceLock> lock_;
};

}  // namespace murmex::fw
