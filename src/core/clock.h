// Wall clock in milliseconds since the epoch; the Env's `clock` stands in
// for it when set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace pavo::clock {

// Milliseconds since 1970-01-01T00:00:00Z (whole seconds * 1000 + nanoseconds
// / 1e6, rounded down), or nothing when the clock stands before the epoch or
// the value does not fit a signed 64-bit integer.
std::optional<std::int64_t> now_unix_ms();

// Whole milliseconds of the steady clock since `start`, for timing lines.
inline std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace pavo::clock
