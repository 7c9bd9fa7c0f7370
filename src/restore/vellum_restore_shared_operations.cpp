// The operations that the restore commands, the timeline switch, the
// current-timeline recovery and merge materialisation share (see
// vellum_restore_commands.h), and the argument records of the restore and
// switch commands. The restore commands themselves are in
// vellum_restore_commands.cpp.
#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "restore/restore_command_tasks.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "states/commands/vellum_state_commands.h"
#include "stores/pavo_project_runtime_projection.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::vellum_restore_commands {
namespace {

namespace ws = vellum_workspace;
namespace store = vellum_state_store;
using Status = RestoreTransactionStatus;

using tasks::CheckpointStateTimes;
using tasks::current_files_of;
using tasks::failure;
using tasks::failure_text;
using tasks::file_input;
using tasks::PhaseFailure;
using tasks::Stopwatch;
using tasks::store_checkpoint_state;
using tasks::subset_before_files;
// A failure met while storing the checkpoint's identities: a file changed
// since the last reconciliation is a changed folder, not a damaged store.
using vellum_state_commands::integrity_failure_code;

// Returning a bare std::unexpected<std::string> lets one helper serve functions with different
// result types, since it converts to a failed outcome of each.
std::unexpected<std::string> state_failure(StateStoreError error) {
  return failure_text(state_store_error_code(error));
}

template <class File>
void sort_by_path(std::vector<File>& files) {
  // Paths compare by plain operator<, so the result no longer depends on the order of the index or
  // of the selection. Files with equal paths may end up in either order.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.relative_path < b.relative_path; });
}

// "FULL" or "SUBSET" exactly, as the page must send them.
std::expected<RestoreScope, std::string> read_scope(const json::Json& value) {
  // The type check has to come first, because get_ref below asks for the value as a string and
  // must not meet a number, null or object.
  if (!value.is_string())
    return std::unexpected("invalid type: " + input_field::describe(value) + ", expected a string");
  auto scope = parse_restore_scope(value.get_ref<const std::string&>());
  if (!scope) {
    return std::unexpected("unknown variant `" + value.get<std::string>() + "`, expected `FULL` or `SUBSET`");
  }
  return *scope;
}

}  // namespace

namespace tasks {

// Consumes its argument: the path is moved out, while the bytes are copied one by one, because the
// workspace holds them as a string and the state input as a vector of unsigned bytes.
StateFileInput file_input(ws::VerifiedWorkspaceFile&& file) {
  return StateFileInput{std::move(file.relative_path), std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end()),
                        file.executable};
}

}  // namespace tasks

// ==== argument records =======================================================================

InputRecord<RestorePreviewInput> restore_preview_input() {
  using T = RestorePreviewInput;
  InputRecord<T> r("RestorePreviewInput");
  // The scope field goes through read_scope, so a wrong type or an unknown variant is refused
  // while the record is being read, before a command sees it.
  r.field("projectId", &T::project_id)
      .field("targetStateRoot", &T::target_state_root)
      .field("scope", &T::scope, read_scope)
      .field("selectedPaths", &T::selected_paths);
  return r;
}

InputRecord<RestoreExecuteInput> restore_execute_input() {
  using T = RestoreExecuteInput;
  InputRecord<T> r("RestoreExecuteInput");
  r.field("projectId", &T::project_id).field("planHash", &T::plan_hash).field("confirmed", &T::confirmed);
  return r;
}

InputRecord<RestoreUndoPreviewInput> restore_undo_preview_input() {
  using T = RestoreUndoPreviewInput;
  InputRecord<T> r("RestoreUndoPreviewInput");
  // Both ids are taken as sent; the undo preview trims them before it looks the restore up in the
  // history.
  r.field("projectId", &T::project_id).field("restoreId", &T::restore_id);
  return r;
}

InputRecord<TimelineSwitchInput> timeline_switch_input() {
  using T = TimelineSwitchInput;
  InputRecord<T> r("TimelineSwitchInput");
  // A false confirmed is still a readable record here. pavo_vellum_switch_timeline is what refuses
  // it, before it takes the switch claim, and it also trims the three ids.
  r.field("operationId", &T::operation_id)
      .field("projectId", &T::project_id)
      .field("targetTimelineId", &T::target_timeline_id)
      .field("confirmed", &T::confirmed);
  return r;
}

InputRecord<TimelineRecoveryInput> timeline_recovery_input() {
  using T = TimelineRecoveryInput;
  InputRecord<T> r("TimelineRecoveryInput");
  // The name rules are applied by the recovery, after trimming: an empty name is refused, and so
  // is one that starts with the snapshot prefix, such as "Snapshot 3", while "Snapshots" passes.
  r.field("projectId", &T::project_id).field("displayName", &T::display_name);
  return r;
}

// ==== codes =====================================================================================

std::string_view state_store_error_code(StateStoreError error) { return code(error); }

// ==== the folder and its watcher =================================================================

CommandOutcome<bool> ensure_workspace_watcher(platform::Host& app, WorkspaceWatcherState& watchers,
                                              std::string_view project_id) {
  // The resolver's own reason is not passed on: to the page the folder is
  // simply unavailable.
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return failure_text(kWorkspaceUnavailable);
  auto ensured = pavo_workspace_watcher::ensure_pavo_workspace_watcher(project_id, *root, app, watchers);
  if (!ensured) return failure(ensured.error());
  // Success does not mean the folder is being watched: the value can be false. observed_root turns
  // false into an unavailable folder, whereas execute passes it on to the restore body as a flag.
  return watchers.is_active(project_id);
}

// Takes the answer of the attempt without a scan when there is one, and otherwise runs the
// reconciliation for state capture. The completeness is returned as it is, so the caller has to
// check whether it is VERIFIED.
ws::WorkspaceCompleteness reconcile_folder(std::string_view project_id, bool watcher_active) {
  if (auto unchanged = ws::reconcile_without_scan(project_id, watcher_active)) return std::move(*unchanged);
  return ws::reconcile_project_for_state_capture(project_id, watcher_active);
}

// Reconciles first and reads the snapshot only after a VERIFIED result, so a folder that could not
// be verified yields an error and no file list.
CommandOutcome<ws::VerifiedWorkspaceSnapshot> verified_workspace(std::string_view project_id, bool watcher_active) {
  const ws::WorkspaceCompleteness reconciled = ws::reconcile_project(project_id, watcher_active);
  if (reconciled.state_completeness != "VERIFIED") return failure_text(kWorkspaceUnverified);
  auto snapshot = ws::verified_snapshot(project_id);
  if (!snapshot) return failure(snapshot.error());
  // The verdict and the snapshot come from two separate calls. Comparing their coverage policy
  // versions keeps a verdict reached under one policy from vouching for files gathered under
  // another.
  if (snapshot->coverage_policy_version != reconciled.coverage_policy_version) return failure_text(kCoverageConflict);
  return std::move(*snapshot);
}

// ==== verified reads for a SUBSET restore ===========================================================

CommandOutcome<std::vector<StateFileInput>> selected_current_files(
    std::string_view project_id, const std::vector<ws::VerifiedWorkspaceIndexFile>& index_files,
    const std::vector<std::string>& selected_paths) {
  // The set makes each lookup cheap and folds duplicate selections together. A selected path that
  // the index does not list adds nothing to the result and is not an error.
  const std::set<std::string> selected(selected_paths.begin(), selected_paths.end());
  std::vector<StateFileInput> files;
  for (const auto& file : index_files) {
    if (!selected.contains(file.relative_path)) continue;
    // Passing the hash from the index ties the read to the content the index recorded. An empty
    // result for a file the index lists therefore counts as a changed folder, unlike in
    // current_files_of, where it is skipped.
    auto read = ws::verified_file(project_id, file.relative_path, file.sha256);
    if (!read) return failure(read.error());
    if (!*read) return failure_text(kWorkspaceChanged);
    files.push_back(file_input(std::move(**read)));
  }
  sort_by_path(files);
  return files;
}

CommandOutcome<std::vector<MaterializedStateFile>> subset_target_files(std::string_view project_id,
                                                                       std::string_view state_root,
                                                                       const std::vector<std::string>& selected_paths) {
  std::vector<MaterializedStateFile> files;
  for (const auto& path : selected_paths) {
    auto file = store::materialize_state_file(project_id, state_root, path);
    if (!file) return state_failure(file.error());
    // A selected path that the state does not hold is left out without an error. With b, a and c
    // selected and b absent from the state, the result is a, c.
    if (*file) files.push_back(std::move(**file));
  }
  sort_by_path(files);
  return files;
}

namespace tasks {

CommandOutcome<std::vector<StateFileInput>> current_files_of(std::string_view project_id,
                                                             const std::vector<std::string>& selected_paths,
                                                             const std::set<std::string_view>& unseen) {
  std::vector<StateFileInput> files;
  for (const auto& path : selected_paths) {
    // No expected hash is given, so the file is taken with whatever content it has now.
    auto read = ws::verified_file(project_id, path, std::nullopt);
    if (!read) {
      // Only a workspace_changed error on a path listed in unseen is forgiven, and that path is
      // then treated like an absent file. Other errors, or the same error on another path, end the
      // whole read.
      if (read.error() == ws::VerifiedReadError::workspace_changed && unseen.contains(path)) continue;
      return failure(read.error());
    }
    if (*read) files.push_back(file_input(std::move(**read)));
  }
  sort_by_path(files);
  return files;
}

}  // namespace tasks

CommandOutcome<std::vector<StateFileInput>> subset_current_files(std::string_view project_id,
                                                                 const std::vector<std::string>& selected_paths) {
  // The empty unseen set means that no changed file is tolerated here.
  return current_files_of(project_id, selected_paths, {});
}

namespace tasks {

CommandOutcome<std::vector<std::optional<BeforeFile>>> subset_before_files(
    std::string_view project_id, std::string_view before_state_root, const std::vector<std::string>& selected_paths) {
  // One slot per selected path, in the order of the selection and not sorted, so held[i] belongs
  // to selected_paths[i].
  std::vector<std::optional<BeforeFile>> held;
  held.reserve(selected_paths.size());
  for (const auto& path : selected_paths) {
    auto file = store::materialize_state_file(project_id, before_state_root, path);
    if (!file) return state_failure(file.error());
    if (*file) {
      held.emplace_back(BeforeFile{std::move((*file)->blob_hash), (*file)->executable});
    } else {
      // The empty slot stands for a path the before state does not hold. Skipping it would shift
      // the later entries: for a, b, c with b absent the result is a, nothing, c.
      held.emplace_back();
    }
  }
  return held;
}

}  // namespace tasks

CommandOutcome<void> verify_subset_before_state(std::string_view project_id, std::string_view before_state_root,
                                                const std::vector<std::string>& selected_paths) {
  // The entries are thrown away, as only the success of materialising them counts. A path absent
  // from the before state passes; a store error does not.
  auto held = subset_before_files(project_id, before_state_root, selected_paths);
  if (!held) return std::unexpected(held.error());
  return {};
}

// ==== states from the checkpoint =======================================================================

CommandOutcome<MissingBlobs> fill_missing_before_blobs(std::string_view project_id,
                                                       const std::vector<ws::VerifiedWorkspaceIndexFile>& index_files,
                                                       const std::set<std::string>& missing) {
  MissingBlobs blobs;
  if (missing.empty()) return blobs;
  for (const auto& file : index_files) {
    // Files with the same content share one hash and are read once. With h1 and h2 missing and
    // files a (h1), b (h1) and c (h2), a and c are read and b is skipped.
    if (!missing.contains(file.sha256) || blobs.contains(file.sha256)) continue;
    auto read = ws::verified_file(project_id, file.relative_path, file.sha256);
    if (!read) return failure(read.error());
    if (!*read) return failure_text(kWorkspaceChanged);
    const std::string& bytes = (*read)->bytes;
    blobs.emplace(file.sha256, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // Every key in blobs was taken from missing, so equal sizes mean equal sets. A shortfall means
  // that some missing hash belongs to no file of the index, and storing the state would lack its
  // bytes.
  if (blobs.size() != missing.size()) return failure_text(kWorkspaceChanged);
  return blobs;
}

namespace tasks {

// Works in three timed steps: ask the store which blobs it lacks, read just those from the folder,
// then commit the state from identities and blobs. Each time is written once its step succeeds, so
// after a failure the later fields of times keep what the caller had in them.
std::expected<StoredState, PhaseFailure> store_checkpoint_state(std::string_view project_id,
                                                                const ws::VerifiedWorkspaceIndex& index,
                                                                CheckpointStateTimes& times) {
  Stopwatch phase;
  std::vector<StateIdentityInput> identities;
  identities.reserve(index.files.size());
  for (const auto& file : index.files) {
    // Identities are built from the index alone, so no file is opened for content the store
    // already holds.
    identities.push_back({file.relative_path, file.sha256, file.size, file.executable});
  }
  auto missing = store::missing_state_blob_hashes(identities);
  if (!missing) {
    return std::unexpected(
        PhaseFailure{integrity_failure_code(project_id, identities, missing.error()), "missing_state_blob_hashes"});
  }
  times.metadata_ms = phase.ms();
  times.missing_blobs = missing->size();

  phase = Stopwatch();
  auto blobs = fill_missing_before_blobs(project_id, index.files, *missing);
  // The step name stays empty here, unlike in the two store failures, and the code from the read
  // is passed on without going through integrity_failure_code.
  if (!blobs) return std::unexpected(PhaseFailure{std::move(blobs.error()), {}});
  times.missing_read_ms = phase.ms();

  phase = Stopwatch();
  // The policy version comes from the same index as the identities, so the stored state describes
  // one checkpoint.
  auto stored = store::store_state_from_identities(project_id, index.coverage_policy_version, identities, *blobs);
  if (!stored) {
    return std::unexpected(
        PhaseFailure{integrity_failure_code(project_id, identities, stored.error()), "store_before_state"});
  }
  times.commit_ms = phase.ms();
  return std::move(*stored);
}

}  // namespace tasks

// Does not reconcile by itself: it stores the last verified checkpoint. observed_root reconciles
// beforehand, while same_switch calls this directly for a completed restore and reads
// kWorkspaceChanged as a folder that has left its target.
CommandOutcome<std::string> persist_verified_result_state(std::string_view project_id) {
  auto index = ws::verified_checkpoint_index(project_id);
  if (!index) return failure(index.error());
  // Checked before anything is stored, so that a checkpoint the folder has already moved past is
  // not reported as its present state.
  auto current = ws::checkpoint_is_current(project_id, index->checkpoint_id);
  if (!current) return failure(current.error());
  if (!*current) return failure_text(kWorkspaceChanged);
  // Needed for the call only; the timings and the name of a failed step are dropped here.
  CheckpointStateTimes times;
  auto stored = store_checkpoint_state(project_id, *index, times);
  if (!stored) return failure_text(stored.error().code);
  return std::move(stored->state_root);
}

// ==== ending restores and switches ========================================================================

void persist_terminal_failure(std::string_view project_id) {
  // Best effort: the function returns nothing, so a journal that cannot be read and a project
  // without a restore both end it quietly.
  auto loaded = vellum_restore::load_restore_transaction(project_id);
  if (!loaded || !*loaded) return;
  const RestoreTransactionRecord& record = **loaded;
  const bool stopped =
      record.status == Status::PARTIAL || record.status == Status::FAILED || record.status == Status::UNKNOWN;
  // A record that already carries its terminal event hash is left alone, which makes repeated
  // calls harmless. COMPLETED is not among the stopped states and is passed over too.
  if (!stopped || record.terminal_event_hash) return;
  (void)vellum_restore_history::ensure_terminal_event(record, std::nullopt);
}

// Returns true after cancelling the intent and discarding the preview, and false with nothing
// changed when the journal holds no restore or one that does not fit. execute_failed looks only at
// the error, so both answers lead to the code of the failed execute.
CommandOutcome<bool> cleanup_pre_mutation_timeline_switch_failure(std::string_view project_id,
                                                                  std::string_view operation_id,
                                                                  std::string_view restore_id,
                                                                  std::string_view plan_hash) {
  auto loaded = vellum_restore::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  if (!*loaded) return false;
  const RestoreTransactionRecord& record = **loaded;
  // All conditions must hold: the same restore, the same plan, still PREVIEWED and both counters
  // at zero. A restore with even one completed operation may have altered the folder, so its
  // intent and journal have to stay for the recovery.
  if (record.restore_id != restore_id || record.plan.plan_hash != plan_hash || record.status != Status::PREVIEWED ||
      record.next_operation_index != 0 || record.completed_operations != 0) {
    return false;
  }
  // The intent goes first. If cancelling fails, the preview is still in the journal and a retry
  // finds both; the other way round, an intent could outlive its restore, and same_switch answers
  // such an intent with kSwitchRestoreMissing.
  auto cancelled = vellum_timeline::cancel_prepared_switch_intent(project_id, operation_id, restore_id, plan_hash);
  if (!cancelled) return failure(cancelled.error());
  auto discarded = vellum_restore::discard_restore_preview(project_id);
  if (!discarded) return failure(discarded.error());
  return true;
}

CommandOutcome<std::int64_t> timeline_switch_now_ms() {
  // A clock that cannot be read becomes an error code instead of a zero time, so callers stop
  // before they record a switch with a wrong time.
  auto now = clock::now_unix_ms();
  if (!now) return failure_text(kTimelineTimeFailed);
  return *now;
}

}  // namespace pavo::vellum_restore_commands

