// Runs one job per item on a small pool of threads: at most `limit` items are in work at
// once, each item is taken by exactly one thread, and the call returns when every item is
// done. Jobs must not throw; they share nothing through this helper but the item counter
// (or, for items that arrive while the work runs, the list that holds them).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Calls job(i) for every i in [0, count), on min(limit, count) threads (the caller's thread
// runs jobs too when only one is needed). A limit of 0 counts as 1.
template <typename Job> void BoundedWorkers_Run(size_t count, size_t limit, Job job) {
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

// Items that a producer reports one by one while `limit` threads already work on them:
// produce(add) runs on the caller's thread and calls add(item) for each item as it comes;
// job(item) runs on a pool thread as soon as one is free, each item once. Returns the items,
// each as its job left it, in the order they were added, after the producer returned and
// every job ended.
template <typename Item, typename Produce, typename Job>
std::vector<Item> BoundedWorkers_RunAsReported(size_t limit, Produce produce, Job job) {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Item> items; // a deque: an item in work keeps its place while others are added
    size_t next = 0;
    bool closed = false;
    auto worker = [&]() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return next < items.size() || closed; });
            if (next == items.size())
                return;
            Item& item = items[next++];
            hold.unlock();
            job(item);
            hold.lock();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(std::max<size_t>(limit, 1));
    for (size_t t = 0; t < std::max<size_t>(limit, 1); ++t) {
        pool.emplace_back(worker);
    }
    const std::function<void(const Item&)> add = [&](const Item& item) {
        std::lock_guard<std::mutex> hold(lock);
        items.push_back(item);
        changed.notify_one();
    };
    produce(add);
    {
        std::lock_guard<std::mutex> hold(lock);
        closed = true;
        changed.notify_all();
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return std::vector<Item>(items.begin(), items.end());
}
