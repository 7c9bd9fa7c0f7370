#include "core/clock.h"

#include <time.h>

#include <mutex>

namespace pavo::clock {
namespace {

std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::optional<std::int64_t>()>& seam() {
  static std::function<std::optional<std::int64_t>()> f;
  return f;
}

std::optional<std::int64_t> real_now() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  if (ts.tv_sec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(ts.tv_nsec / 1000000), &ms)) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> now_unix_ms() {
  std::function<std::optional<std::int64_t>()> f;
  {
    std::lock_guard<std::mutex> lock(seam_mutex());
    f = seam();
  }
  if (f) return f();
  return real_now();
}

void set_clock_for_testing(std::function<std::optional<std::int64_t>()> clock) {
  std::lock_guard<std::mutex> lock(seam_mutex());
  seam() = std::move(clock);
}

}  // namespace pavo::clock
