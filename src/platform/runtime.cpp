#include "platform/runtime.h"

#include <pthread.h>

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

ThreadPool::~ThreadPool() { shutdown(); }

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
        name_current_thread(prefix_ + "-" + std::to_string(number));
        work();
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
    job();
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
      t.detach();  // a job that shuts its own pool down cannot join itself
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
