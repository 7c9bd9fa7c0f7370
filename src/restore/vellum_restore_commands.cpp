// The restore commands: preview, execute with its finalisation, status
// with recovery, history and discard, each a blocking body and its async
// front. What they share with the timeline switch and merge
// materialisation is in vellum_restore_shared_operations.cpp.
#include "restore/vellum_restore_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "core/diag.h"
#include "core/text.h"
#include "restore/restore_command_tasks.h"
#include "restore/vellum_restore_history.h"
#include "stores/pavo_ignore.h"
#include "stores/pavo_project_runtime_projection.h"
#include "stores/project_run_mark.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::vellum_restore_commands {
namespace {

namespace vr = vellum_restore;
namespace ws = vellum_workspace;
namespace store = vellum_state_store;
using Status = RestoreTransactionStatus;

using tasks::BeforeFile;
using tasks::CheckpointStateTimes;
using tasks::current_files_of;
using tasks::failure;
using tasks::failure_text;
using tasks::file_input;
using tasks::on_blocking_pool;
using tasks::PhaseFailure;
using tasks::Stopwatch;
using tasks::store_checkpoint_state;
using tasks::subset_before_files;
using tasks::trimmed;

// The guard's refusal as a restore answers it: the guard reports a path it
// blocks as its "invalid path" kind.
std::string_view guard_error_code(PavoIgnoreError error) {
  switch (error) {
    case PavoIgnoreError::policy_unavailable:
      return kProtectionPolicyUnavailable;
    case PavoIgnoreError::invalid_path:
      return "pavo_protected_path_blocked";
    case PavoIgnoreError::revision_conflict:
    case PavoIgnoreError::entry_missing:
    case PavoIgnoreError::too_many_entries:
      break;
  }
  return code(error);
}

// The SHA-256 of a file that the verified reads handed over with its bytes.
std::string held_hash(const StateFileInput& file) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&file.content);
  if (!bytes) return {};
  return vr::sha256(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void notify(const std::function<void(Status)>& hook, Status status) {
  if (hook) hook(status);
}

// ---- preview ----

// The preview's step after a failure: one line with the phase when the
// phase names itself, then the general failure line.
struct PreviewFailure {
  std::string_view project_id;
  RestoreScope scope;
  const Stopwatch& total;

  std::unexpected<std::string> operator()(std::string code, std::string_view phase = {}) const {
    if (!phase.empty()) diag::line(fmt::format("S8_RESTORE_PREVIEW_PHASE_FAILED phase={} error={}", phase, code));
    diag::line(fmt::format("S8_RESTORE_PREVIEW_FAILED project={} scope={} elapsed_ms={} error={}",
                           diag::escape(project_id), restore_scope_text(scope), total.ms(), code));
    return std::unexpected(std::move(code));
  }
};

// A finished record that a new preview would replace must first have its
// terminal event, or the restore would vanish from the history.
CommandOutcome<void> close_replaced_record(std::string_view project_id, bool watcher_active);

// ---- finalisation ----

// Until every watcher of the project has journalled what the kernel told it
// so far. A run's own writes reach the observation journal after the run,
// one flushed line at a time: a reconciliation that starts before they are
// all there meets them arriving and must scan again, or gives up on a
// folder that only seems to change. The wait goes on while the journal
// grows, and ends after a second without growth or a minute in all.
void await_own_echoes(std::string_view project_id) {
  using Clock = std::chrono::steady_clock;
  const auto cap = Clock::now() + std::chrono::minutes(1);
  auto quiet_until = Clock::now() + std::chrono::seconds(1);
  std::size_t journal = 0;
  for (;;) {
    bool drained = true;
    for (const auto& writer : ws::journal_writers(project_id)) drained = drained && writer->drained();
    const auto now = Clock::now();
    if (drained || now >= cap || now >= quiet_until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (auto bytes = ws::read_observation_bytes(project_id); bytes && bytes->size() != journal) {
      journal = bytes->size();
      quiet_until = Clock::now() + std::chrono::seconds(1);
    }
  }
}

// A PARTIAL end after a result that does not match the target.
CommandOutcome<RestoreTransactionRecord> end_partial(std::string_view project_id,
                                                     const RestoreTransactionRecord& record,
                                                     std::optional<std::string_view> resulting_state_root) {
  auto partial = vr::transition_restore_transaction(project_id, record.plan.plan_hash, Status::PARTIAL);
  if (!partial) return failure(partial.error());
  auto closed = vellum_restore_history::ensure_terminal_event(*partial, resulting_state_root);
  if (!closed) return std::unexpected(closed.error());
  return failure_text(kPostVerifyFailed);
}

// The result check of a SUBSET restore, operation by operation in plan
// order: true when every operation holds; an error code when a read fails.
CommandOutcome<bool> subset_result_matches(std::string_view project_id, const RestorePlanV0& plan) {
  for (const RestoreOperation& op : plan.operations) {
    switch (op.kind) {
      case RestoreOperationKind::DELETE: {
        auto file = ws::verified_file(project_id, op.relative_path, std::nullopt);
        if (!file) return failure(file.error());
        if (*file) return false;
        break;
      }
      case RestoreOperationKind::CREATE:
      case RestoreOperationKind::REPLACE:
      case RestoreOperationKind::MODE_UPDATE: {
        if (!op.target_blob_hash) return failure_text(kPostVerifyFailed);
        auto file = ws::verified_file(project_id, op.relative_path, std::string_view(*op.target_blob_hash));
        if (!file) return failure(file.error());
        if (!*file) return false;
        if (op.target_executable && *op.target_executable != (*file)->executable) return false;
        break;
      }
      case RestoreOperationKind::REMOVE_DIRECTORY:
      case RestoreOperationKind::ENSURE_DIRECTORY:
        break;
    }
  }
  return true;
}

// The checkpoint after a SUBSET restore. Only the selected entries are
// rewritten, unless the watcher's record cannot be trusted for that (it was
// started after the preview, by another window or after a restart, and asks
// for a full pass): then the whole folder is reconciled, with events for
// whatever changed, since otherwise the record could never be finalised.
// Files outside the selection that changed since the last reconciliation
// leave observations that the selected rewrite refuses; those are taken into
// the ledger by reconciling the whole folder, and the selected paths are then
// verified again, or the record could not be finalised until something else
// reconciled the folder.
CommandOutcome<std::string> subset_checkpoint(std::string_view project_id, bool watcher_active,
                                              const std::vector<std::string>& selected_paths) {
  auto checkpoint = ws::reconcile_subset_paths(project_id, watcher_active, selected_paths);
  if (checkpoint) return std::move(*checkpoint);
  const ws::VerifiedReadError first = checkpoint.error();
  if (first != ws::VerifiedReadError::workspace_unverified && first != ws::VerifiedReadError::workspace_changed) {
    return failure(first);
  }
  const ws::WorkspaceCompleteness reconciled = ws::reconcile_project(project_id, watcher_active);
  if (reconciled.state_completeness != "VERIFIED" || !reconciled.last_checkpoint_id) return failure(first);
  if (first == ws::VerifiedReadError::workspace_unverified) return *reconciled.last_checkpoint_id;
  auto again = ws::reconcile_subset_paths(project_id, watcher_active, selected_paths);
  if (!again) return failure(again.error());
  return std::move(*again);
}

// The VERIFIED record's terminal event "completed" with the result state,
// then COMPLETED.
CommandOutcome<RestoreTransactionRecord> complete_verified(std::string_view project_id,
                                                           const RestoreTransactionRecord& verified,
                                                           std::string_view resulting_state_root,
                                                           std::optional<std::uint64_t> verify_ms) {
  RestoreTransactionRecord completed = verified;
  completed.status = Status::COMPLETED;
  const Stopwatch history_start;
  auto closed = vellum_restore_history::ensure_terminal_event(completed, resulting_state_root);
  if (!closed) return std::unexpected(closed.error());
  if (verify_ms) {
    diag::line(fmt::format(
        "S8_RESTORE_FINALIZE_TIMING project={} scope={} post_restore_verify_ms={} history_event_ms={}",
        diag::escape(project_id), restore_scope_text(verified.plan.scope), *verify_ms, history_start.ms()));
  }
  auto done = vr::transition_restore_transaction(project_id, verified.plan.plan_hash, Status::COMPLETED);
  if (!done) return failure(done.error());
  return std::move(*done);
}

// ---- status ----

// A COMPLETED record without its event: the folder must still hold the
// restore's result, which then becomes the resulting state. Nothing when the
// check cannot be made or does not pass.
std::optional<std::string> completed_result_state(std::string_view project_id, bool watcher_active,
                                                  const RestorePlanV0& plan) {
  if (plan.scope == RestoreScope::SUBSET) {
    auto files = subset_current_files(project_id, plan.selected_paths);
    if (!files) return std::nullopt;
    std::map<std::string_view, const StateFileInput*> by_path;
    for (const auto& file : *files) by_path.emplace(file.relative_path, &file);
    for (const RestoreOperation& op : plan.operations) {
      auto found = by_path.find(op.relative_path);
      switch (op.kind) {
        case RestoreOperationKind::DELETE:
          if (found != by_path.end()) return std::nullopt;
          break;
        case RestoreOperationKind::CREATE:
        case RestoreOperationKind::REPLACE:
        case RestoreOperationKind::MODE_UPDATE: {
          if (found == by_path.end() || !op.target_blob_hash) return std::nullopt;
          const StateFileInput& file = *found->second;
          if (held_hash(file) != *op.target_blob_hash) return std::nullopt;
          if (op.target_executable && *op.target_executable != file.executable) return std::nullopt;
          break;
        }
        case RestoreOperationKind::REMOVE_DIRECTORY:
        case RestoreOperationKind::ENSURE_DIRECTORY:
          break;
      }
    }
    auto root = persist_verified_result_state(project_id);
    if (!root) return std::nullopt;
    return std::move(*root);
  }
  auto snapshot = verified_workspace(project_id, watcher_active);
  if (!snapshot) return std::nullopt;
  std::vector<StateFileInput> inputs;
  inputs.reserve(snapshot->files.size());
  for (auto& file : snapshot->files) inputs.push_back(file_input(std::move(file)));
  auto stored = store::store_state(project_id, snapshot->coverage_policy_version, inputs);
  if (!stored || stored->state_root != plan.target_state_root) return std::nullopt;
  return std::move(stored->state_root);
}

// One step of recovery for the record as it stands. MUTATING, RECONCILING
// and VERIFIED records reach here only while the caller holds the run mark.
CommandOutcome<std::optional<RestoreTransactionRecord>> recover(std::string_view project_id, bool watcher_active,
                                                                RestoreTransactionRecord record) {
  const bool has_event = record.terminal_event_hash.has_value();
  switch (record.status) {
    case Status::MUTATING: {
      // Nobody holds the run mark: the process that was changing the folder
      // is gone, and what it changed is not known.
      auto unknown = vr::transition_restore_transaction(project_id, record.plan.plan_hash, Status::UNKNOWN);
      if (!unknown) return failure(unknown.error());
      auto closed = vellum_restore_history::ensure_terminal_event(*unknown, std::nullopt);
      if (!closed) return std::unexpected(closed.error());
      return std::move(*closed);
    }
    case Status::RECONCILING: {
      auto finished = finalize_reconciling_restore(project_id, watcher_active, record);
      if (!finished) return std::unexpected(finished.error());
      return std::move(*finished);
    }
    case Status::VERIFIED: {
      if (!has_event) {
        auto root = persist_verified_result_state(project_id);
        if (!root) return std::unexpected(root.error());
        auto done = complete_verified(project_id, record, *root, std::nullopt);
        if (!done) return std::unexpected(done.error());
        return std::move(*done);
      }
      auto done = vr::transition_restore_transaction(project_id, record.plan.plan_hash, Status::COMPLETED);
      if (!done) return failure(done.error());
      return std::move(*done);
    }
    case Status::COMPLETED: {
      if (has_event) return record;
      auto root = completed_result_state(project_id, watcher_active, record.plan);
      if (!root) return record;
      auto closed = vellum_restore_history::ensure_terminal_event(record, *root);
      if (!closed) return std::unexpected(closed.error());
      return std::move(*closed);
    }
    case Status::PARTIAL:
    case Status::FAILED:
    case Status::UNKNOWN: {
      if (has_event) return record;
      auto closed = vellum_restore_history::ensure_terminal_event(record, std::nullopt);
      if (!closed) return std::unexpected(closed.error());
      return std::move(*closed);
    }
    case Status::PREVIEWED:
    case Status::AUTHORIZED:
    case Status::BEFORE_STATE_CAPTURED:
      break;
  }
  return record;
}

bool runs_under_mark(Status status) {
  return status == Status::MUTATING || status == Status::RECONCILING || status == Status::VERIFIED;
}

CommandOutcome<void> close_replaced_record(std::string_view project_id, bool watcher_active) {
  auto loaded = vr::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  if (!*loaded) return {};
  const RestoreTransactionRecord& record = **loaded;
  if (!is_terminal(record.status) || record.terminal_event_hash) return {};
  auto recovered = recover(project_id, watcher_active, record);
  if (!recovered) return std::unexpected(recovered.error());
  // A completed restore whose result the folder no longer shows keeps its
  // record: replacing it would drop the restore from the history.
  if (!*recovered || !(*recovered)->terminal_event_hash) return failure_text(kConflict);
  return {};
}

}  // namespace

// ---- blocking bodies -------------------------------------------------------------------------------------

namespace {

// ---- the preview's steps ----

// The checkpoint the reconciliation just left, read back and proven; the
// target must share its coverage policy.
CommandOutcome<ws::VerifiedWorkspaceIndex> reconciled_checkpoint(std::string_view project_id,
                                                                 const ws::WorkspaceCompleteness& reconciled,
                                                                 const StoredState& target) {
  auto index = ws::verified_checkpoint_index(project_id);
  if (!index) return failure(index.error());
  if (index->coverage_policy_version != reconciled.coverage_policy_version || !reconciled.last_checkpoint_id ||
      *reconciled.last_checkpoint_id != index->checkpoint_id) {
    return failure_text(kWorkspaceChanged);
  }
  if (target.coverage_policy_version != index->coverage_policy_version) return failure_text(kCoverageConflict);
  return std::move(*index);
}

// The identities a plan is made from: the checkpoint's for the folder, the
// manifest's for the target, each limited to the scope.
struct ScopedEntries {
  std::vector<StateManifestEntry> current;
  std::vector<StateManifestEntry> target;
};

std::expected<ScopedEntries, PhaseFailure> scoped_entries(std::string_view project_id,
                                                          std::string_view target_state_root, RestoreScope scope,
                                                          const std::vector<std::string>& selected_paths,
                                                          const ws::VerifiedWorkspaceIndex& index) {
  if (scope == RestoreScope::FULL) {
    auto verified = store::verify_state(project_id, target_state_root);
    if (!verified) return std::unexpected(PhaseFailure{std::string(state_store_error_code(verified.error())), {}});
    if (verified->availability != StateAvailability::restorable) {
      return std::unexpected(PhaseFailure{std::string(kTargetNotRestorable), {}});
    }
  }
  auto manifest = store::state_manifest(project_id, target_state_root);
  if (!manifest) {
    return std::unexpected(PhaseFailure{std::string(state_store_error_code(manifest.error())),
                                        scope == RestoreScope::SUBSET ? "subset_target_files" : std::string_view()});
  }
  const std::set<std::string> selected(selected_paths.begin(), selected_paths.end());
  auto in_scope = [&](const std::string& path) { return scope == RestoreScope::FULL || selected.contains(path); };
  ScopedEntries entries;
  entries.current.reserve(scope == RestoreScope::FULL ? index.files.size() : selected.size());
  for (const auto& file : index.files) {
    if (in_scope(file.relative_path)) {
      entries.current.push_back({file.relative_path, file.sha256, file.size, file.executable});
    }
  }
  if (scope == RestoreScope::FULL) {
    entries.target = std::move(manifest->entries);
  } else {
    for (auto& entry : manifest->entries) {
      if (selected.contains(entry.relative_path)) entries.target.push_back(std::move(entry));
    }
  }
  return entries;
}

// The folder is still at the checkpoint that the preview read.
CommandOutcome<void> still_at_checkpoint(std::string_view project_id, bool watcher_active,
                                         std::string_view checkpoint_id) {
  const ws::WorkspaceCompleteness again = reconcile_folder(project_id, watcher_active);
  if (again.state_completeness != "VERIFIED" || !again.last_checkpoint_id ||
      *again.last_checkpoint_id != checkpoint_id) {
    return failure_text(kWorkspaceChanged);
  }
  auto current = ws::checkpoint_is_current(project_id, checkpoint_id);
  if (!current) return failure(current.error());
  if (!*current) return failure_text(kWorkspaceChanged);
  return {};
}

// The plan from the identities in scope; refused now, before anything
// changes, rather than after the folder was restored and the closing event
// found too large for the ledger.
CommandOutcome<RestorePlanV0> preview_plan(std::string_view project_id, const StoredState& target,
                                           const ws::VerifiedWorkspaceIndex& index, std::string_view before_root,
                                           const ScopedEntries& entries, RestoreScope scope,
                                           const std::vector<std::string>& selected_paths) {
  std::vector<std::string> workspace_paths;
  workspace_paths.reserve(index.files.size());
  for (const auto& file : index.files) workspace_paths.push_back(file.relative_path);
  auto plan = vr::build_restore_plan_from_manifests(
      project_id, target.state_root, target.coverage_policy_version, index.coverage_policy_version,
      index.checkpoint_id, before_root, entries.current, entries.target, scope, selected_paths, workspace_paths);
  if (!plan) return failure(plan.error());
  if (!vellum_restore_history::terminal_events_fit(*plan)) return failure_text(kInvalid);
  return std::move(*plan);
}

}  // namespace

CommandOutcome<RestoreTransactionRecord> preview_restore_body(std::string_view project_id,
                                                              std::string_view target_state_root,
                                                              RestoreScope scope,
                                                              const std::vector<std::string>& selected_paths,
                                                              bool watcher_active) {
  const Stopwatch total;
  const PreviewFailure fail{project_id, scope, total};

  Stopwatch phase;
  auto target = store::get_stored_state(project_id, target_state_root);
  if (!target) return fail(std::string(state_store_error_code(target.error())), "target_state");
  if (!*target) return fail(std::string(kTargetMissing), "target_state");
  const std::uint64_t target_lookup_ms = phase.ms();

  phase = Stopwatch();
  const ws::WorkspaceCompleteness reconciled = reconcile_folder(project_id, watcher_active);
  if (reconciled.state_completeness != "VERIFIED") return fail(std::string(kWorkspaceUnverified));
  const std::uint64_t reconcile_ms = phase.ms();

  phase = Stopwatch();
  auto index = reconciled_checkpoint(project_id, reconciled, **target);
  if (!index) return fail(index.error());
  const std::uint64_t checkpoint_load_ms = phase.ms();

  CheckpointStateTimes before_times;
  auto before = store_checkpoint_state(project_id, *index, before_times);
  if (!before) return fail(before.error().code, before.error().phase);

  // The plan is made from identities: the checkpoint's for the folder, the
  // manifest's for the target. No content is read here; execution reads
  // and proves the contents it writes.
  phase = Stopwatch();
  auto entries = scoped_entries(project_id, target_state_root, scope, selected_paths, *index);
  if (!entries) return fail(entries.error().code, entries.error().phase);
  const std::uint64_t materialize_ms = phase.ms();

  phase = Stopwatch();
  if (auto still = still_at_checkpoint(project_id, watcher_active, index->checkpoint_id); !still) {
    return fail(still.error());
  }
  const std::uint64_t verify_ms = phase.ms();

  phase = Stopwatch();
  auto plan = preview_plan(project_id, **target, *index, before->state_root, *entries, scope, selected_paths);
  if (!plan) return fail(plan.error());
  const std::uint64_t plan_build_ms = phase.ms();

  phase = Stopwatch();
  auto closed = close_replaced_record(project_id, watcher_active);
  if (!closed) return fail(closed.error());
  auto record = vr::begin_restore_transaction(*plan);
  if (!record) return fail(std::string(code(record.error())));
  const std::uint64_t journal_write_ms = phase.ms();

  diag::line(fmt::format(
      "S8_RESTORE_PREVIEW_TIMING project={} scope={} target_lookup_ms={} reconcile_ms={} checkpoint_load_ms={} "
      "before_state_metadata_ms={} before_state_missing_blob_read_ms={} before_state_commit_ms={} "
      "before_state_verify_ms={} target_materialize_ms={} plan_build_ms={} journal_write_ms={} preview_total_ms={} "
      "missing_blobs={}",
      diag::escape(project_id), restore_scope_text(scope), target_lookup_ms, reconcile_ms, checkpoint_load_ms,
      before_times.metadata_ms, before_times.missing_read_ms, before_times.commit_ms, verify_ms, materialize_ms,
      plan_build_ms, journal_write_ms, total.ms(), before_times.missing_blobs));
  return std::move(*record);
}

namespace {

// ---- the execute's checks ----

// A SUBSET execute: every selected path is as the preview found it, and the
// target state still gives the selected files.
CommandOutcome<void> subset_unchanged_since_preview(std::string_view project_id, const RestorePlanV0& plan) {
  auto before = subset_before_files(project_id, plan.before_restore_state_root, plan.selected_paths);
  if (!before) return std::unexpected(before.error());
  // A path that the before state lacks was no file to the preview's scan
  // either: whatever stands there now that the scan cannot see as a file (a
  // link to a folder elsewhere on the way, a folder) is left to the file
  // steps, which refuse it without following a link, as in a FULL restore.
  // Refused as changed instead, the preview would be answered so at every
  // execute, and a new preview would plan the same again.
  std::set<std::string_view> unseen;
  for (std::size_t i = 0; i < plan.selected_paths.size(); ++i) {
    if (!(*before)[i]) unseen.insert(plan.selected_paths[i]);
  }
  auto files = current_files_of(project_id, plan.selected_paths, unseen);
  if (!files) return std::unexpected(files.error());
  std::map<std::string_view, const StateFileInput*> by_path;
  for (const auto& file : *files) by_path.emplace(file.relative_path, &file);
  for (const RestoreOperation& op : plan.operations) {
    auto found = by_path.find(op.relative_path);
    if (found == by_path.end()) {
      if (op.expected_current_hash) return failure_text(kPlanStale);
      continue;
    }
    if (!op.expected_current_hash || *op.expected_current_hash != held_hash(*found->second)) {
      return failure_text(kPlanStale);
    }
  }
  // A selected path without an operation already held its target at the
  // preview. It must still be as the preview found it, or the restore
  // would report as restored a path that was changed since.
  for (std::size_t i = 0; i < plan.selected_paths.size(); ++i) {
    const std::optional<BeforeFile>& held = (*before)[i];
    auto found = by_path.find(plan.selected_paths[i]);
    if (!held) {
      if (found != by_path.end()) return failure_text(kPlanStale);
      continue;
    }
    if (found == by_path.end() || held->blob_hash != held_hash(*found->second) ||
        held->executable != found->second->executable) {
      return failure_text(kPlanStale);
    }
  }
  auto targets = subset_target_files(project_id, plan.target_state_root, plan.selected_paths);
  if (!targets) return std::unexpected(targets.error());
  return {};
}

// A FULL execute: the folder is proven by a reconciliation, whose checkpoint
// must be the one the plan was built from, and both states are restorable.
// The file steps prove each file they touch again right before they change
// it.
CommandOutcome<void> folder_unchanged_since_preview(std::string_view project_id, bool watcher_active,
                                                    const RestorePlanV0& plan) {
  const ws::WorkspaceCompleteness reconciled = reconcile_folder(project_id, watcher_active);
  if (reconciled.state_completeness != "VERIFIED") return failure_text(kWorkspaceUnverified);
  if (!reconciled.last_checkpoint_id || *reconciled.last_checkpoint_id != plan.current_checkpoint_id ||
      reconciled.coverage_policy_version != plan.target_coverage_policy_version) {
    return failure_text(kPlanStale);
  }
  auto before = store::verify_state(project_id, plan.before_restore_state_root);
  if (!before) return failure(before.error());
  if (before->availability != StateAvailability::restorable) return failure_text(kBeforeStateUnverified);
  auto target = store::verify_state(project_id, plan.target_state_root);
  if (!target) return failure(target.error());
  if (target->availability != StateAvailability::restorable) return failure_text(kTargetNotRestorable);
  return {};
}

}  // namespace

CommandOutcome<RestoreTransactionRecord> execute_restore_body(std::string_view project_id,
                                                              std::string_view plan_hash, bool watcher_active,
                                                              const ExecuteHooks& hooks) {
  const Stopwatch total;
  auto loaded = vr::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  if (!*loaded) return failure_text(kTransactionMissing);
  const RestoreTransactionRecord record = std::move(**loaded);
  const RestorePlanV0& plan = record.plan;
  if (plan.plan_hash != plan_hash || record.status != Status::PREVIEWED) return failure_text(kPlanStale);

  auto unchanged = plan.scope == RestoreScope::SUBSET
                       ? subset_unchanged_since_preview(project_id, plan)
                       : folder_unchanged_since_preview(project_id, watcher_active, plan);
  if (!unchanged) return std::unexpected(unchanged.error());

  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return failure_text(kProtectionPolicyUnavailable);
  auto guarded = pavo_ignore::guard_restore_operations(*root, plan.operations);
  if (!guarded) return failure_text(guard_error_code(guarded.error()));

  // From the first journal move on, the run is marked as live.
  auto mark = project_run_mark::take(project_id);
  if (!mark) return failure_text(mark.error() == RunMarkError::busy ? kConflict : kStoreFailed);

  for (Status next : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED}) {
    auto moved = vr::transition_restore_transaction(project_id, plan_hash, next);
    if (!moved) return failure(moved.error());
    notify(hooks.after_journal_state, next);
  }

  const Stopwatch mutation;
  auto executed = vr::execute_restore(project_id, plan_hash, hooks.steps, hooks.options);
  if (!executed) {
    persist_terminal_failure(project_id);
    return failure(executed.error());
  }
  const std::uint64_t mutation_ms = mutation.ms();
  notify(hooks.after_journal_state, Status::RECONCILING);

  const Stopwatch finalize;
  auto finished = finalize_reconciling_restore(project_id, watcher_active, *executed, hooks.after_journal_state);
  if (!finished) {
    persist_terminal_failure(project_id);
    return std::unexpected(finished.error());
  }
  diag::line(fmt::format(
      "S8_RESTORE_EXECUTE_TIMING project={} scope={} operations={} mutation_ms={} finalize_ms={} execute_total_ms={}",
      diag::escape(project_id), restore_scope_text(plan.scope), plan.operations.size(), mutation_ms, finalize.ms(),
      total.ms()));
  return std::move(*finished);
}

CommandOutcome<RestoreTransactionRecord> finalize_reconciling_restore(
    std::string_view project_id, bool watcher_active, const RestoreTransactionRecord& record,
    const std::function<void(RestoreTransactionStatus)>& after_journal_state) {
  if (record.status != Status::RECONCILING) return record;
  const RestorePlanV0& plan = record.plan;
  const Stopwatch verify;
  await_own_echoes(project_id);
  std::string resulting_root;
  if (plan.scope == RestoreScope::FULL) {
    auto reconciled = ws::reconcile_full_restore(project_id, watcher_active);
    if (!reconciled) return failure(reconciled.error());
    auto root = persist_verified_result_state(project_id);
    if (!root) return std::unexpected(root.error());
    if (*root != plan.target_state_root) return end_partial(project_id, record, std::string_view(*root));
    resulting_root = std::move(*root);
  } else {
    auto checkpoint = subset_checkpoint(project_id, watcher_active, plan.selected_paths);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    auto matches = subset_result_matches(project_id, plan);
    if (!matches) return std::unexpected(matches.error());
    diag::line(fmt::format(
        "S8_RESTORE_FINALIZE_TIMING project={} scope=SUBSET checkpoint_id={} post_restore_verify_ms={}",
        diag::escape(project_id), *checkpoint, verify.ms()));
    if (!*matches) return end_partial(project_id, record, std::nullopt);
    auto root = persist_verified_result_state(project_id);
    if (!root) return std::unexpected(root.error());
    resulting_root = std::move(*root);
  }
  auto verified = vr::transition_restore_transaction(project_id, plan.plan_hash, Status::VERIFIED);
  if (!verified) return failure(verified.error());
  const std::uint64_t verify_ms = verify.ms();
  notify(after_journal_state, Status::VERIFIED);
  return complete_verified(project_id, *verified, resulting_root, verify_ms);
}

CommandOutcome<std::optional<RestoreTransactionRecord>> restore_status_body(std::string_view project_id,
                                                                            bool watcher_active) {
  // A poll that meets the lock taken by a running restore's journal writes
  // waits for it rather than failing.
  auto loaded = vr::load_restore_transaction_waiting(project_id);
  if (!loaded) return failure(loaded.error());
  if (!*loaded) return std::optional<RestoreTransactionRecord>();
  if (!runs_under_mark((*loaded)->status)) return recover(project_id, watcher_active, std::move(**loaded));

  // A live execution holds the mark and will finish the record itself.
  auto mark = project_run_mark::take(project_id);
  if (!mark) {
    if (mark.error() == RunMarkError::busy) return std::move(*loaded);
    return failure_text(kStoreFailed);
  }
  // Read again under the mark: the run may have moved it before it let go.
  auto again = vr::load_restore_transaction_waiting(project_id);
  if (!again) return failure(again.error());
  if (!*again) return std::optional<RestoreTransactionRecord>();
  return recover(project_id, watcher_active, std::move(**again));
}

CommandOutcome<std::vector<RestoreHistoryEntry>> restore_history_body(std::string_view project_id) {
  auto loaded = vr::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  auto entries = vellum_restore_history::history(project_id, *loaded);
  if (!entries) return std::unexpected(entries.error());
  return std::move(*entries);
}

CommandOutcome<bool> discard_preview_body(std::string_view project_id) {
  auto discarded = vr::discard_restore_preview(text::trim_white_space(project_id));
  if (!discarded) return failure(discarded.error());
  return *discarded;
}

// ---- async fronts ------------------------------------------------------------------------------------------

CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_preview(platform::Host& app,
                                                                     WorkspaceWatcherState& watchers,
                                                                     const RestorePreviewInput& input) {
  std::string project_id = trimmed(input.project_id);
  if (input.scope == RestoreScope::SUBSET && input.selected_paths.empty()) return failure_text(kInvalid);
  auto watched = ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(), [project_id = std::move(project_id), root = input.target_state_root,
                                          scope = input.scope, selected = input.selected_paths,
                                          active = *watched] {
    return preview_restore_body(project_id, root, scope, selected, active);
  });
}

CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_execute(platform::Host& app,
                                                                     WorkspaceWatcherState& watchers,
                                                                     const RestoreExecuteInput& input) {
  if (!input.confirmed) return failure_text(kConfirmationRequired);
  std::string project_id = trimmed(input.project_id);
  auto watched = ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(),
                          [project_id = std::move(project_id), plan_hash = input.plan_hash, active = *watched] {
                            return execute_restore_body(project_id, plan_hash, active);
                          });
}

CommandOutcome<std::optional<RestoreTransactionRecord>> pavo_vellum_restore_status(platform::Host& app,
                                                                                   WorkspaceWatcherState& watchers,
                                                                                   std::string_view project_id) {
  std::string id = trimmed(project_id);
  auto watched = ensure_workspace_watcher(app, watchers, id);
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(),
                          [id = std::move(id), active = *watched] { return restore_status_body(id, active); });
}

CommandOutcome<std::vector<RestoreHistoryEntry>> pavo_vellum_restore_history(platform::Runtime& runtime,
                                                                             std::string_view project_id) {
  return on_blocking_pool(runtime, [id = trimmed(project_id)] { return restore_history_body(id); });
}

CommandOutcome<bool> pavo_vellum_restore_discard_preview(platform::Runtime& runtime, std::string_view project_id) {
  return on_blocking_pool(runtime, [id = std::string(project_id)] { return discard_preview_body(id); });
}

}  // namespace pavo::vellum_restore_commands
