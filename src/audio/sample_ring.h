#pragma once
// Single-producer single-consumer ring of 16-bit samples. The device callback
// writes into it without locking or allocating; the processing thread reads.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace murmex::audio {

class SampleRing {
 public:
  explicit SampleRing(size_t min_capacity)
      : buf_(std::bit_ceil(min_capacity < 2 ? size_t{2} : min_capacity)), mask_(buf_.size() - 1) {}

  size_t capacity() const { return buf_.size(); }
  size_t available() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }

  // Producer: room for `n` more samples, written by `put(index, i)` for i in
  // [0, n). Returns false (writing nothing) when they do not fit.
  template <typename Put>
  bool write(size_t n, Put&& put) {
    size_t head = head_.load(std::memory_order_relaxed);
    size_t tail = tail_.load(std::memory_order_acquire);
    if (buf_.size() - (head - tail) < n) return false;
    for (size_t i = 0; i < n; ++i) buf_[(head + i) & mask_] = put(i);
    head_.store(head + n, std::memory_order_release);
    return true;
  }

  // Consumer: appends up to `max` samples to `out`; returns how many.
  size_t read(std::vector<int16_t>& out, size_t max) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t head = head_.load(std::memory_order_acquire);
    size_t n = std::min(max, head - tail);
    for (size_t i = 0; i < n; ++i) out.push_back(buf_[(tail + i) & mask_]);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Only while no producer runs.
  void clear() { tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::vector<int16_t> buf_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace murmex::audio
