// Runs one job per item on a small pool of threads: at most `limit` items are in work at
// once, each item is taken by exactly one thread, and the call returns when every item is
// done. Jobs must not throw; they share nothing through this helper but the item counter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Calls job(i) for every i in [0, count), on min(limit, count) threads (the caller's thread
// runs jobs too when only one is needed). A limit of 0 counts as 1.
template <typename Job> void _run_bounded(size_t count, size_t limit, Job job) {
    size_t threads = std::min(std::max<size_t>(limit, 1), count);
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (size_t i = next++; i < count; i = next++) {
            job(i);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    for (std::thread& t : pool) {
        t.join();
    }
}
