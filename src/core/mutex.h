// A mutex that remembers that an exception left its guarded section, the
// way the rest of the program expects a "poisoned" lock to behave: later
// holders can see the flag and answer with their own failure code.
#pragma once

#include <mutex>
#include <utility>

namespace pavo {

template <typename T>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // Runs `f(T&)` under the lock. An exception escaping `f` poisons the mutex
  // and is rethrown.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Like `with`, but answers `on_poisoned()` without running `f` once poisoned.
  template <typename F, typename P>
  decltype(auto) with_unpoisoned(F&& f, P&& on_poisoned) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) return std::forward<P>(on_poisoned)();
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Never waits: when another holder has the lock, answers `on_busy()`.
  // Otherwise runs `f(T&)`, or `on_poisoned(T&)` once the mutex is poisoned
  // (still under the lock, so that the holder can record the failure). An
  // exception escaping either poisons the mutex and is rethrown. The calling
  // thread must not hold the lock already.
  template <typename F, typename P, typename B>
  decltype(auto) try_with(F&& f, P&& on_poisoned, B&& on_busy) {
    std::unique_lock<std::mutex> guard(mutex_, std::try_to_lock);
    if (!guard.owns_lock()) return std::forward<B>(on_busy)();
    try {
      if (poisoned_) return std::forward<P>(on_poisoned)(value_);
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace pavo
