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
// kinds through their own tables. Nothing here keeps state in memory; the
// only locks are the per-project marks of stores/project_run_mark.h (an
// execution's run mark, a switch's claim). Every operation runs on the
// caller's thread (a blocking-pool thread, a broker thread or a merge task)
// and may block it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/input_record.h"
#include "platform/host.h"
#include "platform/runtime.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_history.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline.h"
#include "workspace/vellum_workspace_reconcile.h"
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

// The folder reconciled for a restore, a switch or a merge: without a scan
// when the watchers' record proves that nothing changed since the stored
// checkpoint, through the reported paths alone when the record names every
// change, else by a full pass. Each answers the checkpoint of the folder as
// it is now.
vellum_workspace::WorkspaceCompleteness reconcile_folder(std::string_view project_id, bool watcher_active);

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

// ---- the restore commands ------------------------------------------------------------------
//
// Each command is an async front, run on the caller's task, and a blocking
// body. The front refuses what it can refuse at once, makes sure the folder
// is watched and hands the body to the runtime's blocking pool; a body that
// ends without a value (it threw, or the runtime is shutting down) answers
// "vellum_restore_task_failed". Once handed over, a body runs to its end.
//
// An execution holds the project's run mark (stores/project_run_mark.h) from
// before its first journal move until it has finished, failed or recorded
// its terminal failure. A status read takes the same mark before it carries
// on a MUTATING, RECONCILING or VERIFIED record, so it never races a live
// execution, and a MUTATING record whose mark nobody holds belongs to a run
// that died: it becomes UNKNOWN with its terminal event, and the project can
// be restored, undone, switched and merged again.

inline constexpr std::string_view kConfirmationRequired = "vellum_restore_confirmation_required";
inline constexpr std::string_view kInvalid = "vellum_restore_invalid";
inline constexpr std::string_view kTargetMissing = "vellum_restore_target_missing";
inline constexpr std::string_view kTargetNotRestorable = "vellum_restore_target_not_restorable";
inline constexpr std::string_view kBeforeStateUnverified = "vellum_restore_before_state_unverified";
inline constexpr std::string_view kTransactionMissing = "vellum_restore_transaction_missing";
inline constexpr std::string_view kPlanStale = "vellum_restore_plan_stale";
inline constexpr std::string_view kPostVerifyFailed = "vellum_restore_post_verify_failed";
inline constexpr std::string_view kConflict = "vellum_restore_conflict";
inline constexpr std::string_view kStoreFailed = "vellum_restore_store_failed";
inline constexpr std::string_view kProtectionPolicyUnavailable = "pavo_protection_policy_unavailable";

// What an execution may be made to do differently. Production passes the
// defaults; a test replaces the grant check or a file step, or stops the run
// right after it wrote a journal state of its own (AUTHORIZED,
// BEFORE_STATE_CAPTURED, RECONCILING, VERIFIED), to see what a crash there
// leaves.
struct ExecuteHooks {
  vellum_restore::ExecutionSteps steps = vellum_restore::real_execution_steps();
  std::function<void(RestoreTransactionStatus)> after_journal_state;
  // The run's content budget and progress batches (a test sets a small
  // budget to have every content read at its step).
  vellum_restore::ExecutionOptions options;
};

// -- blocking bodies (they block the calling thread) --

// Proves the folder against its checkpoint, stores it as the before-restore
// state, plans from the checkpoint's and the target manifest's identities
// (no content is read) and records the plan as the project's PREVIEWED
// record. A finished record without its terminal event gets that event
// before the new record replaces it; when the event cannot be recorded the
// preview answers the code and the old record stays.
CommandOutcome<RestoreTransactionRecord> preview_restore_body(std::string_view project_id,
                                                              std::string_view target_state_root,
                                                              RestoreScope scope,
                                                              const std::vector<std::string>& selected_paths,
                                                              bool watcher_active);

// Re-proves the PREVIEWED plan of this exact hash against the folder and the
// stores, runs it under the project's run mark and finalises it.
CommandOutcome<RestoreTransactionRecord> execute_restore_body(std::string_view project_id,
                                                              std::string_view plan_hash, bool watcher_active,
                                                              const ExecuteHooks& hooks = {});

// Takes a RECONCILING record to COMPLETED (result verified, result state
// stored, terminal event recorded) or to PARTIAL with
// "vellum_restore_post_verify_failed". Any other record is answered as it is.
CommandOutcome<RestoreTransactionRecord> finalize_reconciling_restore(
    std::string_view project_id, bool watcher_active, const RestoreTransactionRecord& record,
    const std::function<void(RestoreTransactionStatus)>& after_journal_state = {});

// The project's record after carrying an interrupted restore to its end;
// none when the project has no record.
CommandOutcome<std::optional<RestoreTransactionRecord>> restore_status_body(std::string_view project_id,
                                                                            bool watcher_active);

// The project's finished restores; reads neither the folder nor its watcher.
CommandOutcome<std::vector<RestoreHistoryEntry>> restore_history_body(std::string_view project_id);

// Removes the project's unstarted record (the id is trimmed here); false
// when it has none, "vellum_restore_conflict" once the record has started.
CommandOutcome<bool> discard_preview_body(std::string_view project_id);

// -- async fronts: the command functions, also run by the undo preview, the
// timeline switch, merge materialisation and the ledger broker --

CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_preview(platform::Host& app,
                                                                     WorkspaceWatcherState& watchers,
                                                                     const RestorePreviewInput& input);
// Demands `confirmed` true before anything else.
CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_execute(platform::Host& app,
                                                                     WorkspaceWatcherState& watchers,
                                                                     const RestoreExecuteInput& input);
CommandOutcome<std::optional<RestoreTransactionRecord>> pavo_vellum_restore_status(platform::Host& app,
                                                                                   WorkspaceWatcherState& watchers,
                                                                                   std::string_view project_id);
CommandOutcome<std::vector<RestoreHistoryEntry>> pavo_vellum_restore_history(platform::Runtime& runtime,
                                                                             std::string_view project_id);
CommandOutcome<bool> pavo_vellum_restore_discard_preview(platform::Runtime& runtime, std::string_view project_id);

// ---- undo, timeline switch and current-timeline recovery ------------------------------------
//
// These run their own steps on the caller's thread and hand only the restore
// preview, execute and status to the blocking pool, so any thread may call
// them, a plain one included (the ledger broker runs the switch on its own).

inline constexpr std::string_view kUndoUnavailable = "vellum_restore_undo_unavailable";
inline constexpr std::string_view kSwitchConfirmationRequired = "vellum_timeline_switch_confirmation_required";
inline constexpr std::string_view kSwitchRestoreMissing = "vellum_timeline_switch_restore_missing";
inline constexpr std::string_view kSwitchRecoveryRequired = "vellum_timeline_switch_recovery_required";
inline constexpr std::string_view kSwitchInProgress = "vellum_timeline_switch_in_progress";
inline constexpr std::string_view kSwitchRestoreMismatch = "vellum_timeline_switch_restore_mismatch";
inline constexpr std::string_view kSwitchPreviewMismatch = "vellum_timeline_switch_preview_mismatch";
inline constexpr std::string_view kSwitchPostVerifyFailed = "vellum_timeline_switch_post_verify_failed";
inline constexpr std::string_view kRecoveryNameInvalid = "vellum_timeline_recovery_name_invalid";
inline constexpr std::string_view kRecoveryIntentMissing = "vellum_timeline_recovery_intent_missing";
inline constexpr std::string_view kRecoveryActiveMissing = "vellum_timeline_recovery_active_missing";
inline constexpr std::string_view kRecoveryPostVerifyFailed = "vellum_timeline_recovery_post_verify_failed";

// Previews the undo of a listed restore: a restore towards its
// before-restore state, with its scope and paths, marked as its undo. A
// refusal ("undo_unavailable", "preview_blocked") is recorded in the ledger
// as "restore.undo.blocked" before the code is answered.
CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_undo_preview(platform::Host& app,
                                                                          WorkspaceWatcherState& watchers,
                                                                          const RestoreUndoPreviewInput& input);

// Records that the undo of `entry` was refused for `reason` (1 to 128 bytes
// without control characters), linked to the entry's before-restore state.
// All refusals of one restore share one event id: the ledger keeps the first.
CommandOutcome<void> record_undo_blocked(std::string_view project_id, const RestoreHistoryEntry& entry,
                                         std::string_view reason);

// The switch makes another timeline of the project active and brings the
// folder to its head through a FULL restore, leaving a trace at each step:
// the preview in the journal, then the switch intent (PREPARED), the
// restore's journal states, the intent marked RESTORE_COMPLETED, and at last
// the "timeline.switched" event with the intent removed. The same request
// (operation id and target) resumes a switch interrupted anywhere; another
// request first settles it, and what cannot be settled answers
// "vellum_timeline_switch_recovery_required" (see the recovery below).
//
// A running switch holds the project's switch claim (stores/project_run_mark.h)
// from its first read of the intent until it answers. A second switch of the
// project meanwhile answers "vellum_timeline_switch_in_progress", and no
// capture or recovery takes the live intent for stale. The restore it runs
// takes the project's run mark, a separate file, as every execution does.

// What a switch may be made to do differently: a test stops it after a
// step of its own ("previewed", "prepared", "restored", "marked",
// "finished") or hands its restore execution other hooks, to see what a
// crash there leaves. Production passes the defaults.
struct SwitchHooks {
  std::function<void(std::string_view step)> after_step;
  ExecuteHooks execute;
};

// Demands `confirmed` true before anything else, trims the ids and runs the
// switch; answers the project's active timeline afterwards.
CommandOutcome<ActiveTimelineRef> pavo_vellum_switch_timeline(platform::Host& app, WorkspaceWatcherState& watchers,
                                                              const TimelineSwitchInput& input);

// The switch itself, with ids already trimmed; asks for no confirmation.
CommandOutcome<ActiveTimelineRef> execute_bound_timeline_switch(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                std::string_view project_id,
                                                                std::string_view target_timeline_id,
                                                                std::string_view operation_id);
CommandOutcome<ActiveTimelineRef> execute_bound_timeline_switch(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                std::string_view project_id,
                                                                std::string_view target_timeline_id,
                                                                std::string_view operation_id,
                                                                const SwitchHooks& hooks);

// Gives up an interrupted switch: verifies and captures the folder as it is,
// names the state `display_name` (trimmed; neither empty nor beginning
// "Snapshot "), removes the stale intent and keeps the folder as the head of
// the switch's source timeline, which stays active. A switch whose finish
// already made its target active, and stopped before it removed its intent,
// is finished instead, and the folder kept as the target's head. The journal
// is not touched.
CommandOutcome<ActiveTimelineRef> pavo_vellum_recover_current_timeline(platform::Host& app,
                                                                       WorkspaceWatcherState& watchers,
                                                                       const TimelineRecoveryInput& input);

}  // namespace vellum_restore_commands
}  // namespace pavo
