#pragma once
// Unbounded (or bounded) multi-producer channel with blocking and timed receive.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace murmex {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False when closed, or full (bounded).
  bool try_send(T value) {
    std::shared_ptr<const std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ && queue_.size() >= capacity_)) return false;
      queue_.push_back(std::move(value));
      cv_.notify_one();
      ready = on_ready_;
    }
    if (ready) (*ready)();
    return true;
  }
  // Blocks while full (bounded); false when closed.
  bool send(T value) {
    std::shared_ptr<const std::function<void()>> ready;
    {
      std::unique_lock lock(mutex_);
      space_cv_.wait(lock, [&] { return closed_ || !capacity_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
      cv_.notify_one();
      ready = on_ready_;
    }
    if (ready) (*ready)();
    return true;
  }
  // Called (on the sender's thread, outside the channel's lock) after each
  // value sent and on close, for a receiver that must not block a thread to
  // wait. Empty to stop.
  void set_on_ready(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_ready_ = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
  }
  // Empty when closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }
  // Empty on time-out, or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  void close() {
    std::shared_ptr<const std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
      space_cv_.notify_all();
      ready = on_ready_;
    }
    if (ready) (*ready)();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    space_cv_.notify_one();
    return v;
  }
  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable space_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> on_ready_;
};

}  // namespace murmex
