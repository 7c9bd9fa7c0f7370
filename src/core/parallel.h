// Work spread over a few threads for the duration of one call: hashing and
// reading many files is bound by the CPU and by the kernel, not by locks, and
// a capture's files are independent of each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace pavo::parallel {

// Threads for work of this kind: the machine's cores, at most eight.
inline std::size_t worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, 8);
}

// Threads for `items` pieces of work when a thread is worth starting only
// for at least `items_per_worker` of them.
inline std::size_t worker_count_for(std::size_t items, std::size_t items_per_worker) {
  return std::clamp<std::size_t>(items / std::max<std::size_t>(items_per_worker, 1), 1, worker_count());
}

// Calls `body(worker, i)` for every i in [0, count), from the caller's thread
// (worker 0) and up to `workers - 1` more (workers 1, 2, ...), each index
// once; indices are taken in ascending order. A worker's calls run one after
// the other on one thread, so state kept per worker needs no lock. A body
// that answers false stops the handing out of further indices (those already
// taken still finish). The first exception that leaves a body stops the rest
// likewise and is rethrown here once all threads have ended. Answers whether
// every index ran and answered true.
template <class Body>
bool for_each_index(std::size_t count, std::size_t workers, Body&& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&](std::size_t worker) {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        if (!body(worker, i)) stop.store(true, std::memory_order_relaxed);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
      }
    }
  };
  const std::size_t helpers = std::min(workers, count) > 1 ? std::min(workers, count) - 1 : 0;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(run, t + 1);
  } catch (...) {
    // Fewer threads than asked for: the ones running and this one finish.
  }
  run(0);
  for (auto& thread : threads) thread.join();
  if (error) std::rethrow_exception(error);
  return !stop.load();
}

}  // namespace pavo::parallel
