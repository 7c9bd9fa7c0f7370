#include "platform/runtime.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using pavo::testing::error_of;

namespace pavo::platform {
namespace {

// A gate the test opens; waiting is bounded so that a fault fails instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Runtime, OneSlotDeliversOnceOrNothing) {
  OneSlot<int> sent;
  {
    auto sender = sent.sender();
    sender.send(7);
    sender.send(8);  // a slot holds one value
  }
  EXPECT_EQ(sent.wait(), 7);

  OneSlot<int> abandoned;
  std::thread([s = abandoned.sender()]() mutable { (void)s; }).join();
  EXPECT_EQ(abandoned.wait(), std::nullopt);
}

TEST(Runtime, PoolRunsJobsConcurrentlyUpToItsSize) {
  ThreadPool pool("pavo-test", 3);
  Gate release;
  std::atomic<int> started{0};
  OneSlot<bool> done[3];
  for (auto& slot : done) {
    ASSERT_TRUE(pool.submit([&, out = slot.sender()]() mutable {
      ++started;
      out.send(release.wait());
    }));
  }
  // All three hold a worker at once; the gate only opens once they all started.
  while (started.load() < 3) std::this_thread::yield();
  release.open();
  for (auto& slot : done) EXPECT_EQ(slot.wait(), true);
  EXPECT_EQ(pool.thread_count(), 3u);

  // Workers are reused rather than added.
  OneSlot<std::thread::id> again;
  ASSERT_TRUE(pool.submit([out = again.sender()]() mutable { out.send(std::this_thread::get_id()); }));
  EXPECT_TRUE(again.wait().has_value());
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(Runtime, ShutdownDropsQueuedJobsAndReleasesTheirWaiters) {
  ThreadPool pool("pavo-test", 1);
  Gate release;
  std::atomic<bool> started{false};
  OneSlot<bool> running, queued;
  ASSERT_TRUE(pool.submit([&, out = running.sender()]() mutable {
    started = true;
    out.send(release.wait());
  }));
  ASSERT_TRUE(pool.submit([out = queued.sender()]() mutable { out.send(true); }));
  while (!started) std::this_thread::yield();
  std::thread stopper([&] { pool.shutdown(); });
  while (pool.submit([] {})) std::this_thread::yield();  // refused once the shutdown began
  release.open();
  stopper.join();
  EXPECT_EQ(running.wait(), true);        // a running job finishes
  EXPECT_EQ(queued.wait(), std::nullopt);  // a queued one is dropped, its waiter released
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(Runtime, BlockingWorkAnswersAValueOrAFailure) {
  Runtime runtime;
  EXPECT_EQ(runtime.run_blocking([] { return 6 * 7; }), 42);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(runtime.run_blocking([&] { ran = true; }).has_value());
  EXPECT_TRUE(ran);
  auto failed = runtime.run_blocking([]() -> int { throw std::runtime_error("lost"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_of(failed), BlockingFailure::failed);
  // A move-only value comes back whole.
  auto moved = runtime.run_blocking([] { return std::make_unique<int>(5); });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 5);

  // A task that waits on blocking work runs on the task pool, the work on the blocking pool.
  OneSlot<std::pair<std::thread::id, std::thread::id>> threads;
  ASSERT_TRUE(runtime.spawn([&, out = threads.sender()]() mutable {
    auto inner = runtime.run_blocking([] { return std::this_thread::get_id(); });
    out.send({std::this_thread::get_id(), inner.value_or(std::thread::id())});
  }));
  auto ids = threads.wait();
  ASSERT_TRUE(ids.has_value());
  EXPECT_NE(ids->first, ids->second);
  EXPECT_NE(ids->second, std::thread::id());

  runtime.shutdown();
  auto refused = runtime.run_blocking([] { return 1; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), BlockingFailure::rejected);
}

TEST(Runtime, AJobThatThrowsFailsAloneAndItsWorkerLivesOn) {
  ThreadPool pool("pavo-test", 1);
  OneSlot<bool> thrown, thrown_unknown, after;
  ASSERT_TRUE(pool.submit([out = thrown.sender()]() mutable {
    throw std::runtime_error("stray");
    out.send(true);
  }));
  ASSERT_TRUE(pool.submit([out = thrown_unknown.sender()]() mutable {
    throw 7;
    out.send(true);
  }));
  ASSERT_TRUE(pool.submit([out = after.sender()]() mutable { out.send(true); }));
  EXPECT_EQ(thrown.wait(), std::nullopt);  // the failed job's waiter is released
  EXPECT_EQ(thrown_unknown.wait(), std::nullopt);
  EXPECT_EQ(after.wait(), true);  // and the same worker runs the next job
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Set when a worker thread has ended: its thread-local objects are destroyed
// before a join returns, but not before a detached thread gets round to it.
std::atomic<bool> g_worker_ended{false};
struct EndsWithThread {
  ~EndsWithThread() { g_worker_ended = true; }
};

TEST(Runtime, AJobThatStopsItsOwnPoolHasItsWorkerJoined) {
  g_worker_ended = false;
  {
    auto pool = std::make_unique<ThreadPool>("pavo-test", 2);
    OneSlot<bool> stopped;
    ASSERT_TRUE(pool->submit([&, out = stopped.sender()]() mutable {
      thread_local EndsWithThread marker;
      (void)marker;
      pool->shutdown();
      out.send(true);
      // Still running after the shutdown returned: the worker outlives it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }));
    EXPECT_EQ(stopped.wait(), true);
    EXPECT_FALSE(pool->submit([] {}));
    pool.reset();
    EXPECT_TRUE(g_worker_ended.load());
  }
}

}  // namespace
}  // namespace pavo::platform
