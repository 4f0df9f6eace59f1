// Fixed-capacity ring for exactly one producer thread and one consumer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace Tornvale {

// One slot always stays empty, so at most capacity - 1 items wait. push and pop never
// block: push reports a full ring, pop an empty one. Capacity is 2 .. 65535.
template <typename T> class LocklessQueue_SPSC {
  public:
    explicit LocklessQueue_SPSC(uint16_t capacity) : slots_(capacity), capacity_(capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side: copies the item in; false when the ring is full.
    bool push(const T& item) {
        uint16_t tail = tail_.load(std::memory_order_relaxed);
        uint16_t next = static_cast<uint16_t>(tail + 1 == capacity_ ? 0 : tail + 1);
        if (next == head_.load(std::memory_order_acquire)) {
            return false;
        }
        slots_[next] = item;
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side: copies the oldest item out; false when the ring is empty.
    bool pop(T& item) {
        uint16_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        uint16_t next = static_cast<uint16_t>(head + 1 == capacity_ ? 0 : head + 1);
        item = slots_[next];
        slots_[next] = T();
        head_.store(next, std::memory_order_release);
        return true;
    }

  private:
    std::vector<T> slots_;
    uint16_t capacity_;
    std::atomic<uint16_t> head_{0};
    std::atomic<uint16_t> tail_{0};
};

} // namespace Tornvale
