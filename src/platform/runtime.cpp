#include "platform/runtime.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>

#include "core/diag.h"

namespace pavo::platform {

namespace {

void set_name(pthread_t thread, std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(thread, cut.c_str());
}

}  // namespace

void name_thread(std::thread& thread, std::string_view name) { set_name(thread.native_handle(), name); }

void name_current_thread(std::string_view name) { set_name(::pthread_self(), name); }

ThreadPool::ThreadPool(std::string name_prefix, std::size_t max_threads)
    : prefix_(std::move(name_prefix)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() {
  shutdown();
  std::thread self_stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    self_stopped.swap(self_stopped_);
  }
  if (self_stopped.joinable()) {
    if (self_stopped.get_id() == std::this_thread::get_id()) {
      // The worker would return into a destroyed pool.
      diag::line("PAVO programming error: thread pool " + prefix_ + " destroyed by one of its own jobs");
      std::abort();
    }
    self_stopped.join();  // it needs the lock to see that the pool stops
  }
}

namespace {

std::string stray_text(const std::exception_ptr& stray) {
  try {
    std::rethrow_exception(stray);
  } catch (const std::exception& e) {
    return diag::escape(e.what());
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

bool ThreadPool::submit(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock: it may answer a pending call
    return false;
  }
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    const std::size_t number = threads_.size() + 1;
    try {
      threads_.emplace_back([this, number] {
        // Nothing that goes wrong on a worker may end the process: a stray
        // exception outside a job ends this worker only.
        try {
          name_current_thread(prefix_ + "-" + std::to_string(number));
          work();
        } catch (...) {
          diag::line("PAVO thread pool " + prefix_ + " worker ended: " + stray_text(std::current_exception()));
        }
      });
    } catch (const std::system_error&) {
      // No new thread: the queued job waits for a busy worker. With no worker
      // at all it can never run, so it is refused.
      if (threads_.empty()) {
        Job dropped = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void ThreadPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception that leaves a job fails that job alone: destroying it
    // releases whoever waits on it, and the worker takes the next one.
    try {
      job();
    } catch (...) {
      diag::line("PAVO thread pool " + prefix_ + " job failed: " + stray_text(std::current_exception()));
    }
    job = nullptr;
    lock.lock();
  }
}

void ThreadPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A job that shuts its own pool down cannot join itself; the worker
      // ends once the job returns, and the pool's destructor joins it.
      std::lock_guard<std::mutex> lock(mutex_);
      self_stopped_ = std::move(t);
    } else {
      t.join();
    }
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

Runtime::Runtime(std::size_t task_workers, std::size_t blocking_workers)
    : tasks_("pavo-task", task_workers), blocking_("pavo-block", blocking_workers) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  tasks_.shutdown();
  blocking_.shutdown();
}

}  // namespace pavo::platform
