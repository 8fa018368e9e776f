// A fixed-capacity single-producer single-consumer queue: the audio render thread posts
// reports through it without allocating or locking.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace velqa::platform::audio {

template <typename T, size_t N>
class SpscRing {
 public:
  // False when full (the item is dropped).
  bool push(const T& item) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t next = (head + 1) % N;
    if (next == tail_.load(std::memory_order_acquire)) return false;
    items_[head] = item;
    head_.store(next, std::memory_order_release);
    return true;
  }
  bool pop(T* out) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    *out = items_[tail];
    tail_.store((tail + 1) % N, std::memory_order_release);
    return true;
  }

 private:
  std::array<T, N> items_{};
  std::atomic<size_t> head_{0}, tail_{0};
};

}  // namespace velqa::platform::audio
