// What the restore command files share inside the restore library: failure
// values as code texts, trimmed ids and the hand-over to the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/text.h"
#include "platform/runtime.h"
#include "restore/vellum_restore_commands.h"

namespace pavo::vellum_restore_commands::tasks {

inline std::unexpected<std::string> failure_text(std::string_view text) {
  return std::unexpected(std::string(text));
}

template <class E>
std::unexpected<std::string> failure(E error) {
  return std::unexpected(std::string(code(error)));
}

inline std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Runs `body` on the blocking pool and waits for it; a body that ends
// without a value (it threw, or the runtime is shutting down) answers
// "vellum_restore_task_failed".
template <class Body>
auto on_blocking_pool(platform::Runtime& runtime, Body body) -> std::invoke_result_t<Body&> {
  auto outcome = runtime.run_blocking(std::move(body));
  if (!outcome) return failure_text(kTaskFailed);
  return std::move(*outcome);
}

}  // namespace pavo::vellum_restore_commands::tasks
