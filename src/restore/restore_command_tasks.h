// What the restore command files share inside the restore library: failure
// values as code texts, trimmed ids, the hand-over to the blocking pool, and
// the verified reads and state storing that both the restore commands and
// the shared operations use (defined in vellum_restore_shared_operations.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// Milliseconds since it was made, for the timing lines.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// A verified read's file as a state's input, its bytes held.
StateFileInput file_input(vellum_workspace::VerifiedWorkspaceFile&& file);

// The selected files present in the folder now. At a path of `unseen`, an
// entry that the folder scan cannot see as a file (a link on the way, or no
// regular file at the end) reads as absent rather than as a change.
CommandOutcome<std::vector<StateFileInput>> current_files_of(std::string_view project_id,
                                                             const std::vector<std::string>& selected_paths,
                                                             const std::set<std::string_view>& unseen);

// What the before state holds at a selected path, its content proven.
struct BeforeFile {
  std::string blob_hash;
  bool executable = false;
};

// The before state's file at each selected path, in their order; none where
// the state has no such path.
CommandOutcome<std::vector<std::optional<BeforeFile>>> subset_before_files(
    std::string_view project_id, std::string_view before_state_root, const std::vector<std::string>& selected_paths);

// A step that failed: its code, and the phase that the preview's failure
// line names (none: the step is not named there).
struct PhaseFailure {
  std::string code;
  std::string_view phase;
};

// How long storing the checkpoint's state took, step by step, and how many
// contents the store lacked: the preview's timing line reports them.
struct CheckpointStateTimes {
  std::uint64_t metadata_ms = 0;
  std::uint64_t missing_read_ms = 0;
  std::uint64_t commit_ms = 0;
  std::size_t missing_blobs = 0;
};

// Stores the state that the verified checkpoint lists, from its identities,
// reading from the folder only the contents that the store lacks (each hash
// once).
std::expected<StoredState, PhaseFailure> store_checkpoint_state(std::string_view project_id,
                                                                const vellum_workspace::VerifiedWorkspaceIndex& index,
                                                                CheckpointStateTimes& times);

}  // namespace pavo::vellum_restore_commands::tasks
