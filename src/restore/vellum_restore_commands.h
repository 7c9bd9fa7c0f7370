// The operations that the restore commands, the timeline switch, the
// current-timeline recovery and merge materialisation share, and the
// argument records of the restore and switch commands.
//
// A restore reads the project folder only through workspace observation's
// verified reads, which prove every file against the stored checkpoint, and
// stores states from the checkpoint's identities, reading from the folder
// only the contents that the state store lacks (each hash once). Whenever
// the folder no longer matches what a step relies on, the step answers
// "vellum_state_workspace_changed" and keeps nothing.
//
// Failures are code texts: workspace codes pass through unchanged,
// state-store kinds through `state_store_error_code`, restore and timeline
// kinds through their own tables. Nothing here keeps state or takes a lock
// of its own; every operation runs on the caller's thread (a blocking-pool
// thread, a broker thread or a merge task) and may block it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/input_record.h"
#include "platform/host.h"
#include "restore/vellum_restore.h"
#include "states/vellum_state_store.h"
#include "workspace/vellum_workspace_verified.h"

namespace pavo {

class WorkspaceWatcherState;

// The `input` argument of the restore preview.
struct RestorePreviewInput {
  std::string project_id;
  std::string target_state_root;
  RestoreScope scope = RestoreScope::FULL;
  std::vector<std::string> selected_paths;
};

// The `input` argument of the restore execute command.
struct RestoreExecuteInput {
  std::string project_id;
  std::string plan_hash;
  bool confirmed = false;
};

// The `input` argument of the undo preview.
struct RestoreUndoPreviewInput {
  std::string project_id;
  std::string restore_id;
};

// The `input` argument of the timeline switch.
struct TimelineSwitchInput {
  std::string operation_id;
  std::string project_id;
  std::string target_timeline_id;
  bool confirmed = false;
};

// The `input` argument of the current-timeline recovery.
struct TimelineRecoveryInput {
  std::string project_id;
  std::string display_name;
};

namespace vellum_restore_commands {

inline constexpr std::string_view kTaskFailed = "vellum_restore_task_failed";
inline constexpr std::string_view kWorkspaceUnavailable = "vellum_state_workspace_unavailable";
inline constexpr std::string_view kWorkspaceUnverified = "vellum_state_workspace_unverified";
inline constexpr std::string_view kWorkspaceChanged = "vellum_state_workspace_changed";
inline constexpr std::string_view kCoverageConflict = "vellum_state_coverage_conflict";
inline constexpr std::string_view kTimelineTimeFailed = "vellum_timeline_time_failed";

// A value, or the code that answers the call.
template <class T>
using CommandOutcome = std::expected<T, std::string>;

// ---- argument records ---------------------------------------------------------

// Each reads an object with exactly its camelCase keys or an array of the
// values in declaration order. `scope` is "FULL" or "SUBSET" exactly.
InputRecord<RestorePreviewInput> restore_preview_input();
InputRecord<RestoreExecuteInput> restore_execute_input();
InputRecord<RestoreUndoPreviewInput> restore_undo_preview_input();
InputRecord<TimelineSwitchInput> timeline_switch_input();
InputRecord<TimelineRecoveryInput> timeline_recovery_input();

// ---- codes -------------------------------------------------------------------------

std::string_view state_store_error_code(StateStoreError error);

// ---- the folder and its watcher -----------------------------------------------------

// Makes sure the folder that the runtime projection maps the project to is
// watched, and answers whether a watcher is registered for the project now.
// An unmapped project is "vellum_state_workspace_unavailable"; a watcher
// that cannot start answers its own code.
CommandOutcome<bool> ensure_workspace_watcher(platform::Host& app, WorkspaceWatcherState& watchers,
                                              std::string_view project_id);

// Reconciles the folder, which must end VERIFIED, and reads every file of
// its checkpoint; the snapshot's coverage policy must be the
// reconciliation's ("vellum_state_coverage_conflict" otherwise).
CommandOutcome<vellum_workspace::VerifiedWorkspaceSnapshot> verified_workspace(std::string_view project_id,
                                                                               bool watcher_active);

// ---- verified reads for a SUBSET restore ---------------------------------------------

// The selected files that the checkpoint lists, read and proven against the
// checkpoint's hashes, in path order. A selected path the checkpoint lacks
// contributes nothing.
CommandOutcome<std::vector<StateFileInput>> selected_current_files(
    std::string_view project_id, const std::vector<vellum_workspace::VerifiedWorkspaceIndexFile>& index_files,
    const std::vector<std::string>& selected_paths);

// The selected files that the state holds, proven against their blobs, in
// path order.
CommandOutcome<std::vector<MaterializedStateFile>> subset_target_files(std::string_view project_id,
                                                                       std::string_view state_root,
                                                                       const std::vector<std::string>& selected_paths);

// The selected files present in the folder now, in path order.
CommandOutcome<std::vector<StateFileInput>> subset_current_files(std::string_view project_id,
                                                                 const std::vector<std::string>& selected_paths);

// Reads every selected path of the before-restore state back, so that a
// blob that no longer matches its hash is found before the folder changes.
CommandOutcome<void> verify_subset_before_state(std::string_view project_id, std::string_view before_state_root,
                                                const std::vector<std::string>& selected_paths);

// ---- states from the checkpoint --------------------------------------------------------

// The contents of the missing blobs, read from the first index file of each
// hash and proven against it; every hash is read once, and an empty set
// reads nothing.
CommandOutcome<MissingBlobs> fill_missing_before_blobs(
    std::string_view project_id, const std::vector<vellum_workspace::VerifiedWorkspaceIndexFile>& index_files,
    const std::set<std::string>& missing);

// Stores the folder as its last reconciliation left the checkpoint (not
// scanned again; the checkpoint must still be current) and answers the
// state root. Stores nothing when any step before the final store fails.
CommandOutcome<std::string> persist_verified_result_state(std::string_view project_id);

// ---- ending restores and switches ---------------------------------------------------------

// Gives the project's stopped restore (PARTIAL, FAILED or UNKNOWN without
// its event) its terminal event. Every failure is dropped: the next status
// read tries again.
void persist_terminal_failure(std::string_view project_id);

// After a switch failed before it changed the folder: when the project's
// record is the switch's untouched preview (this restore id and plan hash,
// PREVIEWED, no progress), cancels the prepared switch intent and discards
// the preview, and answers true; otherwise changes nothing and answers false.
CommandOutcome<bool> cleanup_pre_mutation_timeline_switch_failure(std::string_view project_id,
                                                                  std::string_view operation_id,
                                                                  std::string_view restore_id,
                                                                  std::string_view plan_hash);

// Milliseconds since the epoch; "vellum_timeline_time_failed" before the
// epoch or out of range.
CommandOutcome<std::int64_t> timeline_switch_now_ms();

}  // namespace vellum_restore_commands
}  // namespace pavo
