#include "merge/vellum_merge_materialization_commands.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/text.h"
#include "ledger/vellum_store.h"
#include "merge/vellum_merge_commands.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "states/vellum_state_store.h"
#include "stores/project_run_mark.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::vellum_merge_materialization_commands {

namespace {

namespace rcmd = vellum_restore_commands;
namespace mres = vellum_merge_result;

std::unexpected<std::string> failure(std::string_view code) { return std::unexpected(std::string(code)); }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Store work of a command, run on the blocking pool and awaited.
template <class Job>
auto blocking(platform::Host& app, Job job) -> std::invoke_result_t<Job&> {
  return vellum_merge_commands::on_blocking_pool(app.runtime(), kTaskFailed, std::move(job));
}

// The draft at the page's revision with every conflict settled.
CommandOutcome<MergeDraftV0> checked_draft(std::string_view project_id, std::string_view merge_id,
                                           std::int64_t expected_revision) {
  auto connection = vellum_merge_conflict::open_connection();
  if (!connection) return failure(code(connection.error()));
  auto loaded = vellum_merge_conflict::load_draft_with_connection(**connection, project_id, merge_id);
  if (!loaded) return failure(code(loaded.error()));
  if (!*loaded) return failure(kDraftMissing);
  StoredMergeDraft& stored = **loaded;
  if (stored.revision != expected_revision || stored.draft.unresolved_required_conflicts != 0) {
    return failure(kDraftStale);
  }
  for (const auto& conflict : stored.draft.conflicts) {
    if (!conflict.resolution) return failure(kDraftStale);
  }
  return std::move(stored.draft);
}

// A stored result made from this very draft.
bool belongs_to(const MergePreparedResultV0& result, const MergeDraftV0& draft) {
  return !result.result_state_root.empty() && result.pre_merge_state_root == draft.ours_state_root &&
         result.provenance.base_state_root == draft.base_state_root &&
         result.provenance.ours_timeline_id == draft.ours_timeline_id &&
         result.provenance.theirs_timeline_id == draft.theirs_timeline_id &&
         result.provenance.theirs_state_root == draft.theirs_state_root;
}

// The FULL restore from the pre-merge state to the result state.
bool restores_result(const RestoreTransactionRecord& record, const MergePreparedResultV0& result) {
  return record.plan.scope == RestoreScope::FULL &&
         record.plan.before_restore_state_root == result.pre_merge_state_root &&
         record.plan.target_state_root == result.result_state_root;
}

// The active timeline is `timeline_id`, unarchived, with its head at
// `state_root`.
CommandOutcome<void> target_timeline_stands(std::string_view project_id, std::string_view timeline_id,
                                            std::string_view state_root) {
  auto active = vellum_timeline::active_timeline(project_id);
  if (!active) return failure(code(active.error()));
  if (!*active || (*active)->timeline_id != timeline_id || (*active)->state_root != state_root) {
    return failure(kTargetTimelineInactive);
  }
  // An archived timeline may stay the active one, but its head no longer
  // moves: the merge would rewrite the folder and record itself completed
  // with no head to show for it.
  auto target = vellum_timeline::get_timeline(project_id, timeline_id);
  if (!target) return failure(code(target.error()));
  if (!*target || (*target)->status != TimelineStatus::active) return failure(kTargetTimelineInactive);
  return {};
}

// What the project's journal record is to this merge.
enum class Standing : std::uint8_t {
  unrelated,   // none, or a restore this merge did not start
  previewed,   // the preview from the pre-merge state that prepare journals
  continuing,  // a preview from the folder that stopped restores of the merge left
  stopped,     // a restore of the merge that stopped short, or never got going
  finishing,   // a restore of the merge that rewrote the folder and is being finished
  restored,    // a restore of the merge that completed
};

constexpr bool stopped_outcome(std::string_view action) {
  return action == "restore.unknown" || action == "restore.partial" || action == "restore.failed";
}

// Whether every restore that the ledger closed since the folder last stood
// at the pre-merge state was a restore of this result that stopped short: a
// restore planned from the folder such restores left carries the merge on.
// One from a folder that changed any other way is not the merge's.
CommandOutcome<bool> continues_stopped_restores(const std::string& project_id, const std::string& own_restore_id,
                                                const MergePreparedResultV0& result) {
  auto events = vellum_restore_history::recent_closing_events(project_id);
  if (!events) return std::unexpected(events.error());
  for (const auto& event : *events) {
    if (event.restore_id == own_restore_id) continue;
    if (!stopped_outcome(event.action) || event.scope != "FULL" ||
        event.target_state_root != result.result_state_root) {
      return false;
    }
    if (event.before_restore_state_root == result.pre_merge_state_root) return true;
  }
  return false;
}

CommandOutcome<Standing> standing_of(const std::string& project_id,
                                     const std::optional<RestoreTransactionRecord>& record,
                                     const MergePreparedResultV0& result) {
  if (!record || record->plan.scope != RestoreScope::FULL ||
      record->plan.target_state_root != result.result_state_root) {
    return Standing::unrelated;
  }
  const bool from_pre_merge = record->plan.before_restore_state_root == result.pre_merge_state_root;
  if (!from_pre_merge) {
    auto continues = continues_stopped_restores(project_id, record->restore_id, result);
    if (!continues) return std::unexpected(continues.error());
    if (!*continues) return Standing::unrelated;
  }
  using Status = RestoreTransactionStatus;
  switch (record->status) {
    case Status::PREVIEWED: return from_pre_merge ? Standing::previewed : Standing::continuing;
    case Status::RECONCILING:
    case Status::VERIFIED: return Standing::finishing;
    case Status::COMPLETED: return Standing::restored;
    case Status::AUTHORIZED:
    case Status::BEFORE_STATE_CAPTURED:
    case Status::MUTATING:
    case Status::PARTIAL:
    case Status::FAILED:
    case Status::UNKNOWN: break;
  }
  return Standing::stopped;
}

// A stopped restore of the merge settled as a status read settles it, so
// that a fresh preview may take its place: a MUTATING record whose run is
// gone ends UNKNOWN with its event. A record that a live run still holds is
// refused ("vellum_restore_conflict").
CommandOutcome<void> settle_stopped(platform::Host& app, WorkspaceWatcherState& watchers,
                                    const std::string& project_id, const RestoreTransactionRecord& record) {
  using Status = RestoreTransactionStatus;
  if (record.status == Status::MUTATING) {
    auto read = rcmd::pavo_vellum_restore_status(app, watchers, project_id);
    if (!read) return std::unexpected(read.error());
    if (*read && (*read)->status == Status::MUTATING) return failure(rcmd::kConflict);
    return {};
  }
  if (record.status == Status::AUTHORIZED || record.status == Status::BEFORE_STATE_CAPTURED) {
    auto held = project_run_mark::is_held(project_id);
    if (!held) return failure(rcmd::kStoreFailed);
    if (*held) return failure(rcmd::kConflict);
  }
  return {};
}

// A FULL restore preview from the folder as it is to the result state.
CommandOutcome<RestoreTransactionRecord> preview_result(platform::Host& app, WorkspaceWatcherState& watchers,
                                                        const std::string& project_id,
                                                        const MergePreparedResultV0& result,
                                                        bool from_pre_merge) {
  auto record = rcmd::pavo_vellum_restore_preview(
      app, watchers, RestorePreviewInput{project_id, result.result_state_root, RestoreScope::FULL, {}});
  if (!record) return std::unexpected(record.error());
  const bool expected = record->status == RestoreTransactionStatus::PREVIEWED &&
                        record->plan.scope == RestoreScope::FULL &&
                        record->plan.target_state_root == result.result_state_root &&
                        (!from_pre_merge || record->plan.before_restore_state_root == result.pre_merge_state_root);
  if (!expected) {
    (void)blocking(app, [&]() -> CommandOutcome<bool> {
      auto discarded = vellum_restore::discard_restore_preview(project_id);
      if (!discarded) return failure(code(discarded.error()));
      return *discarded;
    });
    return failure(kPreviewMismatch);
  }
  return std::move(*record);
}

// Before a stopped restore of the merge is planned afresh: the target
// timeline still stands at the pre-merge state, and the record is settled.
CommandOutcome<void> resumable(platform::Host& app, WorkspaceWatcherState& watchers, const std::string& project_id,
                               const MergeDraftV0& draft, const MergePreparedResultV0& result,
                               const RestoreTransactionRecord& record) {
  auto stands = blocking(app, [&] {
    return target_timeline_stands(project_id, draft.ours_timeline_id, result.pre_merge_state_root);
  });
  if (!stands) return std::unexpected(stands.error());
  return settle_stopped(app, watchers, project_id, record);
}

// The plan of the restore that brings the folder to the result, from where
// the journal stands: the preview that prepare answered, proven against the
// live folder; or, after a restore of the merge stopped short, a plan made
// afresh from the folder as that restore left it.
CommandOutcome<std::string> plan_to_run(platform::Host& app, WorkspaceWatcherState& watchers,
                                        const std::string& project_id, const std::string& page_hash,
                                        const MergeDraftV0& draft, const MergePreparedResultV0& result,
                                        const std::optional<RestoreTransactionRecord>& journaled,
                                        Standing standing) {
  switch (standing) {
    case Standing::finishing:
      // Still being finished after the status read: a live run holds it.
      return failure(rcmd::kConflict);
    case Standing::continuing:
    case Standing::stopped: {
      auto ready = resumable(app, watchers, project_id, draft, result, *journaled);
      if (!ready) return std::unexpected(ready.error());
      // The fresh plan that a prepare answered; its restore proves the
      // folder against it.
      if (standing == Standing::continuing && journaled->plan.plan_hash == page_hash) return page_hash;
      auto preview = preview_result(app, watchers, project_id, result, false);
      if (!preview) return std::unexpected(preview.error());
      return std::move(preview->plan.plan_hash);
    }
    case Standing::unrelated:
    case Standing::previewed:
    case Standing::restored: break;
  }
  auto live = validate_live_target(app, watchers, project_id, draft.ours_timeline_id, result.pre_merge_state_root);
  if (!live) return std::unexpected(live.error());
  // The journal again, after the live check: the record must still be the
  // preview that prepare answered.
  auto current = blocking(app, [&]() -> CommandOutcome<std::optional<RestoreTransactionRecord>> {
    auto loaded = vellum_restore::load_restore_transaction(project_id);
    if (!loaded) return failure(code(loaded.error()));
    return std::move(*loaded);
  });
  if (!current) return std::unexpected(current.error());
  if (!*current) return failure(rcmd::kTransactionMissing);
  const RestoreTransactionRecord& previewed = **current;
  if (previewed.status != RestoreTransactionStatus::PREVIEWED || previewed.plan.plan_hash != page_hash ||
      !restores_result(previewed, result)) {
    return failure(kMaterializationPreviewStale);
  }
  return previewed.plan.plan_hash;
}

// The folder after the restore is the result state.
CommandOutcome<void> verify_folder_is_result(platform::Host& app, WorkspaceWatcherState& watchers,
                                             const std::string& project_id, const std::string& result_root) {
  auto watched = rcmd::ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  if (!*watched) return failure(rcmd::kWorkspaceUnavailable);
  return blocking(app, [&]() -> CommandOutcome<void> {
    const vellum_workspace::WorkspaceCompleteness outcome = rcmd::reconcile_folder(project_id, true);
    if (outcome.state_completeness != "VERIFIED") return failure(kUnverified);
    auto root = rcmd::persist_verified_result_state(project_id);
    if (!root) return std::unexpected(root.error());
    if (*root != result_root) return failure(kPostVerifyFailed);
    return {};
  });
}

// Moves the head from the pre-merge root to the result, or finds it there
// already from an earlier run of the same merge. A result equal to the
// pre-merge state is moved all the same, so the merge's move is recorded;
// the timeline store answers a repeat of that operation as it stands.
CommandOutcome<TimelineV0> move_head(const std::string& project_id, const std::string& merge_id,
                                     const MergeDraftV0& draft, const MergePreparedResultV0& result,
                                     std::int64_t at) {
  auto current = vellum_timeline::get_timeline(project_id, draft.ours_timeline_id);
  if (!current) return failure(code(current.error()));
  TimelineV0 timeline;
  if (*current && (*current)->current_state_root == result.result_state_root &&
      result.result_state_root != result.pre_merge_state_root) {
    timeline = std::move(**current);
  } else {
    auto moved = vellum_timeline::compare_and_set_timeline_head({.operation_id = "merge-head:" + merge_id,
                                                                .project_id = project_id,
                                                                .timeline_id = draft.ours_timeline_id,
                                                                .expected_state_root = result.pre_merge_state_root,
                                                                .new_state_root = result.result_state_root,
                                                                .occurred_at_unix_ms = at});
    if (!moved) return failure(code(moved.error()));
    timeline = std::move(*moved);
  }
  if (timeline.current_state_root != result.result_state_root) return failure(kTimelinePostVerifyFailed);
  return timeline;
}

// Whether the ledger already holds the completion or the head move of this
// merge though the result was never completed here. A merge's ids follow
// from its project, timelines and states alone, so history imported from a
// home that made the same merge can hold them, recorded at another time;
// this merge could then never be recorded once its folder was rewritten.
CommandOutcome<bool> recorded_elsewhere(const std::string& project_id, const std::string& merge_id) {
  for (const auto& [producer, event] : {std::pair<std::string, std::string>{"PAVO_MERGE", "complete:" + merge_id},
                                        {"PAVO_TIMELINE", "head:merge-head:" + merge_id}}) {
    auto stored = vellum_store::event_truth_for_producer_identity(producer, project_id, event);
    if (!stored) return failure(code(MergeResultError::store_failed));
    if (*stored) return true;
  }
  return false;
}

json::OrderedJson record_json(const RestoreTransactionRecord& record) {
  auto text = vellum_restore::write_record(record);
  if (!text) return nullptr;
  auto value = json::read_strict_ordered(*text);
  if (!value) return nullptr;
  return std::move(*value);
}

}  // namespace

InputRecord<MergeMaterializationPrepareInput> prepare_input() {
  using T = MergeMaterializationPrepareInput;
  InputRecord<T> r("MergeMaterializationPrepareInput");
  r.field("projectId", &T::project_id)
      .field("mergeId", &T::merge_id)
      .field("expectedDraftRevision", &T::expected_draft_revision);
  return r;
}

InputRecord<MergeMaterializationExecuteInput> execute_input() {
  using T = MergeMaterializationExecuteInput;
  InputRecord<T> r("MergeMaterializationExecuteInput");
  r.field("projectId", &T::project_id)
      .field("mergeId", &T::merge_id)
      .field("expectedDraftRevision", &T::expected_draft_revision)
      .field("expectedResultRevision", &T::expected_result_revision)
      .field("restorePlanHash", &T::restore_plan_hash)
      .field("confirmed", &T::confirmed);
  return r;
}

json::OrderedJson to_json(const MergeMaterializationPrepared& prepared) {
  json::OrderedJson out = json::OrderedJson::object();
  out["prepared"] = mres::to_json(prepared.prepared);
  out["result_revision"] = prepared.result_revision;
  out["restore"] = record_json(prepared.restore);
  return out;
}

json::OrderedJson to_json(const MergeMaterializationCompleted& completed) {
  json::OrderedJson out = json::OrderedJson::object();
  out["prepared"] = mres::to_json(completed.prepared);
  out["result_revision"] = completed.result_revision;
  out["restore"] = record_json(completed.restore);
  out["timeline"] = vellum_timeline::to_json(completed.timeline);
  return out;
}

CommandOutcome<std::int64_t> now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return failure(kTimeFailed);
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (secs.count() > std::numeric_limits<std::int64_t>::max() / 1000 - 1) return failure(kTimeFailed);
  return static_cast<std::int64_t>(secs.count()) * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

CommandOutcome<void> validate_live_target(platform::Host& app, WorkspaceWatcherState& watchers,
                                          std::string_view project_id, std::string_view expected_timeline_id,
                                          std::string_view expected_state_root) {
  auto watched = rcmd::ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  if (!*watched) return failure(rcmd::kWorkspaceUnavailable);
  return blocking(app, [&]() -> CommandOutcome<void> {
    const vellum_workspace::WorkspaceCompleteness outcome = rcmd::reconcile_folder(project_id, true);
    if (outcome.state_completeness != "VERIFIED") return failure(rcmd::kWorkspaceUnverified);
    auto root = rcmd::persist_verified_result_state(project_id);
    if (!root) return std::unexpected(root.error());
    if (*root != expected_state_root) return failure(kPreviewStale);
    return target_timeline_stands(project_id, expected_timeline_id, expected_state_root);
  });
}

CommandOutcome<MergeMaterializationPrepared> pavo_vellum_merge_materialization_prepare(
    platform::Host& app, WorkspaceWatcherState& watchers, const MergeMaterializationPrepareInput& input) {
  const std::string project_id = trimmed(input.project_id);
  const std::string merge_id = trimmed(input.merge_id);
  if (input.expected_draft_revision <= 0) return failure(kInvalid);
  auto draft = blocking(app, [&] { return checked_draft(project_id, merge_id, input.expected_draft_revision); });
  if (!draft) return std::unexpected(draft.error());

  // A restore of this very result that stopped short left the folder as it
  // was then: the merge is planned afresh from there, not from the
  // pre-merge state, which the folder may no longer hold.
  struct Stopped {
    StoredMergeResult result;
    RestoreTransactionRecord record;
  };
  auto stopped = blocking(app, [&]() -> CommandOutcome<std::optional<Stopped>> {
    auto loaded = mres::load_prepared_merge_result(project_id, merge_id);
    if (!loaded) return failure(code(loaded.error()));
    if (!*loaded || (*loaded)->result.status != MergePreparedStatus::prepared ||
        !belongs_to((*loaded)->result, *draft)) {
      return std::nullopt;
    }
    auto current = mres::made_from((*loaded)->result, *draft);
    if (!current) return failure(code(current.error()));
    if (!*current) return std::nullopt;
    auto record = vellum_restore::load_restore_transaction(project_id);
    if (!record) return failure(code(record.error()));
    auto standing = standing_of(project_id, *record, (*loaded)->result);
    if (!standing) return std::unexpected(standing.error());
    if (*standing != Standing::stopped && *standing != Standing::continuing) return std::nullopt;
    return Stopped{std::move(**loaded), std::move(**record)};
  });
  if (!stopped) return std::unexpected(stopped.error());
  if (*stopped) {
    auto ready = resumable(app, watchers, project_id, *draft, (*stopped)->result.result, (*stopped)->record);
    if (!ready) return std::unexpected(ready.error());
  } else {
    auto live = validate_live_target(app, watchers, project_id, draft->ours_timeline_id, draft->ours_state_root);
    if (!live) return std::unexpected(live.error());
  }

  auto stored = blocking(app, [&]() -> CommandOutcome<StoredMergeResult> {
    StoredMergeResult result;
    if (*stopped) {
      result = (*stopped)->result;
    } else {
      auto loaded = mres::load_prepared_merge_result(project_id, merge_id);
      if (!loaded) return failure(code(loaded.error()));
      std::optional<std::int64_t> replacing;
      if (*loaded) {
        if ((*loaded)->result.status != MergePreparedStatus::prepared || !belongs_to((*loaded)->result, *draft)) {
          return failure(code(MergeResultError::conflict));
        }
        // A conflict resolved again since this result was prepared: the
        // result is prepared anew over it, else the folder would receive the
        // earlier resolution.
        auto current = mres::made_from((*loaded)->result, *draft);
        if (!current) return failure(code(current.error()));
        if (*current) {
          result = std::move(**loaded);
        } else {
          replacing = (*loaded)->revision;
        }
      }
      if (!*loaded || replacing) {
        auto prepared = mres::prepare_merge_result(*draft, replacing);
        if (!prepared) return failure(code(prepared.error()));
        result = std::move(*prepared);
      }
    }
    // Only what the restore writes is read before it changes the folder: the
    // recorded verifications stand for blobs proven before, and the restore
    // proves every content it writes.
    auto verified = vellum_state_store::verify_state(project_id, result.result.result_state_root);
    if (!verified) return failure(rcmd::state_store_error_code(verified.error()));
    if (verified->availability != StateAvailability::restorable) return failure(kResultStateUnavailable);
    return result;
  });
  if (!stored) return std::unexpected(stored.error());

  auto record = preview_result(app, watchers, project_id, stored->result, !*stopped);
  if (!record) return std::unexpected(record.error());
  return MergeMaterializationPrepared{std::move(stored->result), stored->revision, std::move(*record)};
}

CommandOutcome<MergeMaterializationCompleted> pavo_vellum_merge_materialization_execute(
    platform::Host& app, WorkspaceWatcherState& watchers, const MergeMaterializationExecuteInput& input) {
  if (!input.confirmed) return failure(kConfirmationRequired);
  const std::string project_id = trimmed(input.project_id);
  const std::string merge_id = trimmed(input.merge_id);
  if (input.expected_draft_revision <= 0 || input.expected_result_revision <= 0 ||
      text::trim_white_space(input.restore_plan_hash).empty()) {
    return failure(kInvalid);
  }

  // The draft, the stored result and the journal record, read together.
  struct Stored {
    MergeDraftV0 draft;
    StoredMergeResult result;
    std::optional<RestoreTransactionRecord> record;
    Standing standing = Standing::unrelated;
  };
  auto stored = blocking(app, [&]() -> CommandOutcome<Stored> {
    auto draft = checked_draft(project_id, merge_id, input.expected_draft_revision);
    if (!draft) return std::unexpected(draft.error());
    auto loaded = mres::load_prepared_merge_result(project_id, merge_id);
    if (!loaded) return failure(code(loaded.error()));
    if (!*loaded) return failure(code(MergeResultError::invalid));
    const MergePreparedResultV0& result = (*loaded)->result;
    // PREPARED at the page's revision, or COMPLETED by an earlier run of
    // this execute (the completion raises the revision by one; stored
    // revisions start at 1, so the page's number is never raised).
    const bool prepared = result.status == MergePreparedStatus::prepared &&
                          (*loaded)->revision == input.expected_result_revision;
    const bool completed = result.status == MergePreparedStatus::completed &&
                           (*loaded)->revision - 1 == input.expected_result_revision;
    if ((!prepared && !completed) || result.pre_merge_state_root != draft->ours_state_root ||
        result.result_state_root != result.provenance.result_state_root) {
      return failure(code(MergeResultError::conflict));
    }
    auto record = vellum_restore::load_restore_transaction(project_id);
    if (!record) return failure(code(record.error()));
    auto standing = standing_of(project_id, *record, result);
    if (!standing) return std::unexpected(standing.error());
    return Stored{std::move(*draft), std::move(**loaded), std::move(*record), *standing};
  });
  if (!stored) return std::unexpected(stored.error());
  const MergePreparedResultV0& result = stored->result.result;

  // A restore of the merge stopped by a crash after it rewrote the folder,
  // before its record was completed: finished first, as a status read
  // finishes it, so that the merge can carry on from the result.
  if (stored->standing == Standing::finishing) {
    auto read = rcmd::pavo_vellum_restore_status(app, watchers, project_id);
    if (!read) return std::unexpected(read.error());
    stored->record = std::move(*read);
    auto standing = blocking(app, [&] { return standing_of(project_id, stored->record, result); });
    if (!standing) return std::unexpected(standing.error());
    stored->standing = *standing;
  }

  RestoreTransactionRecord record;
  if (stored->standing == Standing::restored) {
    // The restore of an earlier run, which stopped before it completed the merge.
    record = *stored->record;
  } else {
    if (result.status != MergePreparedStatus::prepared) return failure(code(MergeResultError::conflict));
    auto elsewhere = blocking(app, [&] { return recorded_elsewhere(project_id, merge_id); });
    if (!elsewhere) return std::unexpected(elsewhere.error());
    if (*elsewhere) return failure(code(MergeResultError::conflict));
    auto plan_hash = plan_to_run(app, watchers, project_id, input.restore_plan_hash, stored->draft, result,
                                 stored->record, stored->standing);
    if (!plan_hash) return std::unexpected(plan_hash.error());
    auto finished =
        rcmd::pavo_vellum_restore_execute(app, watchers, RestoreExecuteInput{project_id, *plan_hash, true});
    if (!finished) return std::unexpected(finished.error());
    if (finished->status != RestoreTransactionStatus::COMPLETED ||
        finished->plan.target_state_root != result.result_state_root) {
      return failure(kIncomplete);
    }
    record = std::move(*finished);
  }

  auto folder = verify_folder_is_result(app, watchers, project_id, result.result_state_root);
  if (!folder) return std::unexpected(folder.error());

  // The restore's last journal update: the same on every run, so a repeated
  // completion writes the same event.
  const std::int64_t at = std::max(record.updated_at_unix_ms, result.created_at_unix_ms);
  return blocking(app, [&]() -> CommandOutcome<MergeMaterializationCompleted> {
    auto completed =
        mres::complete_prepared_merge_result(project_id, merge_id, input.expected_result_revision, at);
    if (!completed) {
      if (completed.error() != MergeResultError::conflict || result.status != MergePreparedStatus::completed) {
        return failure(code(completed.error()));
      }
      // Completed by an earlier run: the stored record stands.
      completed = stored->result;
    }
    auto timeline = move_head(project_id, merge_id, stored->draft, completed->result, at);
    if (!timeline) return std::unexpected(timeline.error());
    return MergeMaterializationCompleted{std::move(completed->result), completed->revision, std::move(record),
                                         std::move(*timeline)};
  });
}

}  // namespace pavo::vellum_merge_materialization_commands
