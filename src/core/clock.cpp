/*
 * Reads the wall clock as checked milliseconds, preferring the Env's clock when one is set.
 */
#include "core/clock.h"

#include <time.h>

#include "core/env.h"

namespace pavo::clock {
namespace {

std::optional<std::int64_t> real_now() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  if (ts.tv_sec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000}, &ms)) return std::nullopt;
  // 1 s and 999999999 ns give 1000 + 999 = 1999; the division drops the rest.
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(ts.tv_nsec / 1000000), &ms)) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> now_unix_ms() {
  if (auto env = env::current(); env->clock) return env->clock();
  return real_now();
}

}  // namespace pavo::clock
