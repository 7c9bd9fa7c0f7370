// The last step of a merge: writing a complete draft's result into the
// project folder and moving the target timeline's head to it.
//
// Prepare checks the draft and the live folder, makes sure a prepared result
// exists for the draft, verifies its state afresh and journals a FULL restore
// preview from the folder's state to the result state. Execute checks every
// revision, the journal record and the live folder again, runs that restore,
// verifies the folder as the result, completes the result (its
// "merge.completed" event) and moves the head by compare-and-set from the
// pre-merge root.
//
// The completion time is the finished restore record's last journal update
// (never earlier than the result's creation), not the clock: an execute that
// stopped after the restore finished, or after the completion, is carried on
// by calling execute again with the same arguments, and the completion then
// replays the very same ledger event. A result already COMPLETED whose head
// stands at the result answers the completed state.
//
// A restore of the merge that stopped short (killed before or while it
// changed the folder, or ended PARTIAL, FAILED or UNKNOWN) is taken up by a
// repeated execute of the same merge and result, or by a new prepare: the
// record is settled as a status read settles it (one that a live run holds
// is refused with "vellum_restore_conflict"), and a FULL restore is planned
// afresh from the folder as it was left to the result state. Execute runs
// that plan at once; prepare answers it for the page to confirm. Such a plan
// starts from another state than the pre-merge one, so it counts as the
// merge's only while the ledger shows that every restore closed since the
// folder last held the pre-merge state was one of this result that stopped
// short; a folder changed any other way is refused as before.
//
// The store work runs on the runtime's blocking pool; the restore preview
// and execute fronts are awaited from the calling task, as they hand their
// own bodies to the pool. Nothing here takes a lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/input_record.h"
#include "core/json.h"
#include "merge/vellum_merge_result.h"
#include "platform/host.h"
#include "restore/vellum_restore.h"
#include "timelines/vellum_timeline.h"

namespace pavo {

class WorkspaceWatcherState;

// The `input` argument of the prepare command.
struct MergeMaterializationPrepareInput {
  std::string project_id;
  std::string merge_id;
  std::int64_t expected_draft_revision = 0;
};

// The `input` argument of the execute command.
struct MergeMaterializationExecuteInput {
  std::string project_id;
  std::string merge_id;
  std::int64_t expected_draft_revision = 0;
  std::int64_t expected_result_revision = 0;
  std::string restore_plan_hash;  // compared exactly as sent
  bool confirmed = false;
};

// The answer of prepare.
struct MergeMaterializationPrepared {
  MergePreparedResultV0 prepared;
  std::int64_t result_revision = 0;
  RestoreTransactionRecord restore;
};

// The answer of execute.
struct MergeMaterializationCompleted {
  MergePreparedResultV0 prepared;
  std::int64_t result_revision = 0;
  RestoreTransactionRecord restore;
  TimelineV0 timeline;
};

namespace vellum_merge_materialization_commands {

inline constexpr std::string_view kConfirmationRequired = "vellum_merge_confirmation_required";
inline constexpr std::string_view kInvalid = "vellum_merge_materialization_invalid";
inline constexpr std::string_view kDraftMissing = "vellum_merge_draft_missing";
inline constexpr std::string_view kDraftStale = "vellum_merge_draft_stale";
inline constexpr std::string_view kPreviewStale = "vellum_merge_preview_stale";
inline constexpr std::string_view kTargetTimelineInactive = "vellum_merge_target_timeline_inactive";
inline constexpr std::string_view kResultStateUnavailable = "vellum_merge_result_state_unavailable";
inline constexpr std::string_view kPreviewMismatch = "vellum_merge_materialization_preview_mismatch";
inline constexpr std::string_view kMaterializationPreviewStale = "vellum_merge_materialization_preview_stale";
inline constexpr std::string_view kIncomplete = "vellum_merge_materialization_incomplete";
inline constexpr std::string_view kUnverified = "vellum_merge_materialization_unverified";
inline constexpr std::string_view kPostVerifyFailed = "vellum_merge_materialization_post_verify_failed";
inline constexpr std::string_view kTimeFailed = "vellum_merge_materialization_time_failed";
inline constexpr std::string_view kTimelinePostVerifyFailed = "vellum_merge_timeline_post_verify_failed";
// The store work of a command ran on the blocking pool and gave no value.
inline constexpr std::string_view kTaskFailed = "vellum_merge_materialization_task_failed";

template <class T>
using CommandOutcome = std::expected<T, std::string>;

InputRecord<MergeMaterializationPrepareInput> prepare_input();
InputRecord<MergeMaterializationExecuteInput> execute_input();

// Keys in field order; the nested records in their own typed order.
json::OrderedJson to_json(const MergeMaterializationPrepared& prepared);
json::OrderedJson to_json(const MergeMaterializationCompleted& completed);

// Milliseconds since the epoch; "vellum_merge_materialization_time_failed"
// before the epoch or out of range.
CommandOutcome<std::int64_t> now_ms();

// The folder is watched, reconciles to VERIFIED and stores as
// `expected_state_root`, and the active timeline is `expected_timeline_id`
// at that root.
CommandOutcome<void> validate_live_target(platform::Host& app, WorkspaceWatcherState& watchers,
                                          std::string_view project_id, std::string_view expected_timeline_id,
                                          std::string_view expected_state_root);

CommandOutcome<MergeMaterializationPrepared> pavo_vellum_merge_materialization_prepare(
    platform::Host& app, WorkspaceWatcherState& watchers, const MergeMaterializationPrepareInput& input);
CommandOutcome<MergeMaterializationCompleted> pavo_vellum_merge_materialization_execute(
    platform::Host& app, WorkspaceWatcherState& watchers, const MergeMaterializationExecuteInput& input);

}  // namespace vellum_merge_materialization_commands
}  // namespace pavo
