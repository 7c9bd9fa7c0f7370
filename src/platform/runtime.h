// The async runtime of the application: a small pool on which task commands
// run as detached tasks, and a larger pool for the blocking work they hand
// off (file-system walks, databases, process supervision). Both pools start
// their threads on demand, up to a fixed number, and keep them for reuse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pavo::platform {

// A unit of work; move-only so that it can own a pending call and its responder.
using Job = std::move_only_function<void()>;

// A one-slot channel: one side sends at most one value, the other waits for
// it. When the sending side is destroyed without sending (its job was dropped
// or failed), the waiting side wakes up with nothing instead of hanging.
template <typename T>
class OneSlot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(std::nullopt); }

    void send(T value) { close(std::optional<T>(std::move(value))); }

   private:
    void close(std::optional<T> value) {
      if (!shared_) return;
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (!shared_->closed) {
          shared_->value = std::move(value);
          shared_->closed = true;
        }
      }
      shared_->ready.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  OneSlot() : shared_(std::make_shared<Shared>()) {}

  // Only one sender per slot.
  Sender sender() { return Sender(shared_); }

  // Blocks until the value arrives or the sender is gone.
  std::optional<T> wait() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return shared_->closed; });
    return std::move(shared_->value);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Names a thread, cut to the 15 bytes Linux keeps.
void name_thread(std::thread& thread, std::string_view name);
void name_current_thread(std::string_view name);

// Worker threads named "<prefix>-<n>" (cut to the 15 bytes Linux keeps),
// started when a job finds no idle worker, up to `max_threads`. An exception
// that leaves a job is written to the diagnostics and fails that job alone
// (it is destroyed, which releases its waiters); the worker lives on.
class ThreadPool {
 public:
  ThreadPool(std::string name_prefix, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the job; false once the pool is shut down (the job is destroyed).
  bool submit(Job job);

  // Drops the jobs that have not started, waits for the running ones and
  // joins every worker. Later submissions are refused. Called from one of
  // the pool's own jobs, that job's worker is joined by the destructor
  // instead (never detached); the pool must then not be destroyed by one of
  // its own jobs.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void work();

  const std::string prefix_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::thread self_stopped_;  // the worker whose job called shutdown
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Why a blocking job gave no value.
enum class BlockingFailure {
  rejected,  // the runtime is shutting down
  failed,    // the job ended with an exception
};

class Runtime {
 public:
  static constexpr std::size_t kTaskWorkers = 4;
  static constexpr std::size_t kBlockingWorkers = 16;

  Runtime(std::size_t task_workers = kTaskWorkers, std::size_t blocking_workers = kBlockingWorkers);
  ~Runtime();

  // A detached task: nothing waits for it and nothing cancels it.
  bool spawn(Job task) { return tasks_.submit(std::move(task)); }
  // Detached work on the blocking pool.
  bool spawn_blocking(Job job) { return blocking_.submit(std::move(job)); }

  // Runs `f` on the blocking pool and waits for its value. An exception that
  // leaves `f` is caught there and answered as `failed`, which callers map
  // to the task-failure code of their command family.
  template <typename F>
  auto run_blocking(F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>&>, BlockingFailure>;

  // Stops both pools (tasks first, so that no task waits on a dead pool).
  void shutdown();

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
};

template <typename F>
auto Runtime::run_blocking(F&& f) -> std::expected<std::invoke_result_t<std::decay_t<F>&>, BlockingFailure> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::expected<Value, BlockingFailure>;
  OneSlot<Outcome> slot;
  bool queued = blocking_.submit([fn = std::decay_t<F>(std::forward<F>(f)), out = slot.sender()]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.send(Outcome(std::monostate{}));
      } else {
        out.send(Outcome(fn()));
      }
    } catch (...) {
      out.send(Outcome(std::unexpected(BlockingFailure::failed)));
    }
  });
  if (!queued) return std::unexpected(BlockingFailure::rejected);
  std::optional<Outcome> got = slot.wait();
  if (!got) return std::unexpected(BlockingFailure::rejected);  // dropped at shutdown
  if (!got->has_value()) return std::unexpected(got->error());
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(**got);
  }
}

}  // namespace pavo::platform
