// The undo preview, the timeline switch and the current-timeline recovery.
// Their own steps (journal reads, history, timeline store, reconciliation,
// state capture) run on the caller's thread one after the other; only the
// restore preview, execute and status go to the blocking pool.
#include <utility>

#include "restore/restore_command_tasks.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "stores/project_run_mark.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::vellum_restore_commands {
namespace {

namespace tl = vellum_timeline;
namespace vr = vellum_restore;
namespace ws = vellum_workspace;
using Status = RestoreTransactionStatus;
using tasks::failure;
using tasks::failure_text;
using tasks::on_blocking_pool;
using tasks::trimmed;

constexpr std::string_view kUndoBlockedAction = "restore.undo.blocked";
constexpr std::string_view kSnapshotPrefix = "Snapshot ";

// ---- undo ----

CanonicalEventInput undo_blocked_event(std::string_view project_id, const RestoreHistoryEntry& entry,
                                       std::string_view reason, std::int64_t now_ms) {
  using json::Json;
  const std::string producer_event_id = entry.restore_id + ":" + std::string(kUndoBlockedAction);
  const std::string project(project_id);
  CanonicalEventInput in;
  in.event_id = std::string(vellum_restore_history::kEventIdPrefix) + producer_event_id;
  in.project_id = project;
  in.occurred_at = std::to_string(now_ms);
  in.recorded_at = in.occurred_at;
  in.action = std::string(kUndoBlockedAction);
  in.result = "blocked";
  in.state_refs.push_back(Json{{"kind", "before_restore_state"}, {"ref", entry.before_restore_state_root}});
  in.evidence_refs.push_back(
      Json{{"kind", "restore_undo_blocked"}, {"restore_id", entry.restore_id}, {"reason", std::string(reason)}});
  in.relations.push_back(Json{{"kind", "undoes_restore"}, {"ref", entry.restore_id}});
  in.sensitivity = "internal";
  in.identity.producer_type = std::string(vellum_restore_history::kProducerType);
  in.identity.producer_instance_id = project;
  in.identity.producer_event_id = producer_event_id;
  in.producer = Json{{"id", project}, {"kind", std::string(vellum_restore_history::kProducerType)}, {"version", "1"}};
  in.actor = Json{{"kind", "local_user"}};
  return in;
}

// ---- the switch ----

void after(const SwitchHooks& hooks, std::string_view step) {
  if (hooks.after_step) hooks.after_step(step);
}

CommandOutcome<std::int64_t> now() { return timeline_switch_now_ms(); }

// The folder watched, reconciled to VERIFIED and stored as a state; its root.
CommandOutcome<std::string> observed_root(platform::Host& app, WorkspaceWatcherState& watchers,
                                          std::string_view project_id) {
  auto watched = ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  if (!*watched) return failure_text(kWorkspaceUnavailable);
  const ws::WorkspaceCompleteness reconciled = ws::reconcile_project(project_id, true);
  if (reconciled.state_completeness != "VERIFIED") return failure_text(kWorkspaceUnverified);
  return persist_verified_result_state(project_id);
}

CommandOutcome<RestoreTransactionRecord> execute(platform::Host& app, WorkspaceWatcherState& watchers,
                                                 std::string_view project_id, std::string_view plan_hash,
                                                 const SwitchHooks& hooks) {
  auto watched = ensure_workspace_watcher(app, watchers, project_id);
  if (!watched) return std::unexpected(watched.error());
  return on_blocking_pool(app.runtime(), [project_id = std::string(project_id), plan_hash = std::string(plan_hash),
                                          active = *watched, execute_hooks = hooks.execute] {
    return execute_restore_body(project_id, plan_hash, active, execute_hooks);
  });
}

// The answer after an execute that failed: its own code once a restore that
// never began is cleaned up, the clean-up's code when that fails.
std::unexpected<std::string> execute_failed(std::string_view project_id, std::string_view operation_id,
                                            std::string_view restore_id, std::string_view plan_hash,
                                            std::string execute_code) {
  auto cleaned = cleanup_pre_mutation_timeline_switch_failure(project_id, operation_id, restore_id, plan_hash);
  if (!cleaned) return std::unexpected(cleaned.error());
  return std::unexpected(std::move(execute_code));
}

// Finishes the marked intent now (or at the time an earlier, stopped finish
// of it recorded its switch with: the store keeps that one).
CommandOutcome<ActiveTimelineRef> finish(std::string_view project_id, std::string_view operation_id,
                                         const SwitchHooks& hooks) {
  auto at = now();
  if (!at) return std::unexpected(at.error());
  auto finished = tl::finish_switch_intent(project_id, operation_id, *at);
  if (!finished) return failure(finished.error());
  after(hooks, "finished");
  return std::move(*finished);
}

// Marks the intent with its completed restore and finishes it.
CommandOutcome<ActiveTimelineRef> mark_and_finish(std::string_view project_id, std::string_view operation_id,
                                                  const RestoreTransactionRecord& record, const SwitchHooks& hooks) {
  auto marked = tl::mark_switch_restore_completed(project_id, record.restore_id, record.plan.plan_hash);
  if (!marked) return failure(marked.error());
  after(hooks, "marked");
  return finish(project_id, operation_id, hooks);
}

// Whether a marked intent's switch is recorded already: a finish stopped
// once it had written its switch (and perhaps its event, or made the target
// active), before it removed the intent. The folder has nothing left to do
// then, whatever it shows now; the switch is completed at the time it
// recorded, or the ledger would name a switch that never took effect and
// every capture, switch and recovery would refuse.
CommandOutcome<bool> switch_recorded(std::string_view project_id, const SwitchIntentV0& intent) {
  if (intent.status != SwitchIntentStatus::restore_completed) return false;
  auto recorded = tl::recorded_switch_time(intent.operation_id, project_id, intent.target_timeline_id,
                                           intent.target_state_root);
  if (!recorded) return failure(recorded.error());
  return recorded->has_value();
}

struct Request {
  platform::Host& app;
  WorkspaceWatcherState& watchers;
  const ProjectRunMark& claim;
  std::string_view project_id;
  std::string_view target_timeline_id;
  std::string_view operation_id;
  const SwitchHooks& hooks;
};

CommandOutcome<ActiveTimelineRef> fresh_switch(const Request& r);
CommandOutcome<ActiveTimelineRef> same_switch(const Request& r, const SwitchIntentV0& intent);
CommandOutcome<ActiveTimelineRef> other_switch(const Request& r, const SwitchIntentV0& intent);

bool matches(const Request& r, const SwitchIntentV0& intent) {
  return intent.operation_id == r.operation_id && intent.target_timeline_id == r.target_timeline_id;
}

CommandOutcome<ActiveTimelineRef> fresh_switch(const Request& r) {
  auto observed = observed_root(r.app, r.watchers, r.project_id);
  if (!observed) return std::unexpected(observed.error());
  auto at = now();
  if (!at) return std::unexpected(at.error());
  auto source =
      tl::reconcile_active_timeline(tl::switch_reconcile_operation_id(r.project_id, r.operation_id), r.project_id,
                                    *observed, *at);
  if (!source) return failure(source.error());
  if (source->timeline_id == r.target_timeline_id) return std::move(*source);

  auto target = tl::get_timeline(r.project_id, r.target_timeline_id);
  if (!target) return failure(target.error());
  if (!*target) return failure(TimelineError::invalid);
  const std::string head = (*target)->current_state_root;
  if (head == source->state_root) {
    // Nothing in the folder has to change. A switch of this request stopped
    // while it recorded itself is replayed only at the time it recorded.
    auto recorded = tl::recorded_switch_time(r.operation_id, r.project_id, r.target_timeline_id, head);
    if (!recorded) return failure(recorded.error());
    if (*recorded) {
      at = **recorded;
    } else {
      at = now();
      if (!at) return std::unexpected(at.error());
    }
    auto switched = tl::commit_verified_switch(r.operation_id, r.project_id, r.target_timeline_id, head, *at);
    if (!switched) return failure(switched.error());
    return std::move(*switched);
  }

  auto preview =
      pavo_vellum_restore_preview(r.app, r.watchers, {std::string(r.project_id), head, RestoreScope::FULL, {}});
  if (!preview) return std::unexpected(preview.error());
  const RestorePlanV0& plan = preview->plan;
  if (preview->status != Status::PREVIEWED || plan.scope != RestoreScope::FULL ||
      plan.before_restore_state_root != source->state_root || plan.target_state_root != head) {
    (void)vr::discard_restore_preview(r.project_id);
    return failure_text(kSwitchPreviewMismatch);
  }
  after(r.hooks, "previewed");

  at = now();
  if (!at) return std::unexpected(at.error());
  auto prepared = tl::prepare_switch_intent({std::string(r.operation_id), std::string(r.project_id),
                                             source->timeline_id, source->state_root,
                                             std::string(r.target_timeline_id), head, preview->restore_id,
                                             plan.plan_hash, *at});
  if (!prepared) return failure(prepared.error());
  after(r.hooks, "prepared");

  auto executed = execute(r.app, r.watchers, r.project_id, plan.plan_hash, r.hooks);
  if (!executed) {
    return execute_failed(r.project_id, r.operation_id, preview->restore_id, plan.plan_hash, executed.error());
  }
  if (executed->status != Status::COMPLETED || executed->restore_id != preview->restore_id ||
      executed->plan.plan_hash != plan.plan_hash || executed->plan.target_state_root != head) {
    return failure_text(kSwitchPostVerifyFailed);
  }
  after(r.hooks, "restored");
  return mark_and_finish(r.project_id, r.operation_id, *executed, r.hooks);
}

// The record after the status operation, which must be the intent's restore.
CommandOutcome<RestoreTransactionRecord> intent_record_status(const Request& r, const SwitchIntentV0& intent,
                                                              bool compare_target) {
  auto read = pavo_vellum_restore_status(r.app, r.watchers, r.project_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return failure_text(kSwitchRestoreMissing);
  RestoreTransactionRecord record = std::move(**read);
  if (record.restore_id != intent.restore_id || record.plan.plan_hash != intent.restore_plan_hash ||
      (compare_target && record.plan.target_state_root != intent.target_state_root)) {
    return failure_text(kSwitchRestoreMismatch);
  }
  return record;
}

CommandOutcome<ActiveTimelineRef> same_switch(const Request& r, const SwitchIntentV0& intent) {
  auto recorded = switch_recorded(r.project_id, intent);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) return finish(r.project_id, r.operation_id, r.hooks);

  auto loaded = vr::load_restore_transaction(r.project_id);
  if (!loaded) return failure(loaded.error());
  if (!*loaded) return failure_text(kSwitchRestoreMissing);
  const RestoreTransactionRecord& journaled = **loaded;
  if (journaled.restore_id != intent.restore_id || journaled.plan.plan_hash != intent.restore_plan_hash ||
      journaled.plan.target_state_root != intent.target_state_root || journaled.plan.scope != RestoreScope::FULL) {
    return failure_text(kSwitchRestoreMismatch);
  }

  if (intent.status == SwitchIntentStatus::prepared) {
    auto record = intent_record_status(r, intent, false);
    if (!record) return std::unexpected(record.error());
    if (record->status == Status::PREVIEWED) {
      auto executed = execute(r.app, r.watchers, r.project_id, record->plan.plan_hash, r.hooks);
      if (!executed) {
        return execute_failed(r.project_id, intent.operation_id, record->restore_id, record->plan.plan_hash,
                              executed.error());
      }
      record = std::move(*executed);
    } else if (record->status != Status::COMPLETED) {
      // A restore stopped after its last file step but before the journal
      // recorded it ends without completion, with the folder at the target.
      // The recovery refuses such a folder as a switch that happened, so the
      // switch itself must finish it; any other folder needs the recovery.
      const bool ended = record->status == Status::PARTIAL || record->status == Status::FAILED ||
                         record->status == Status::UNKNOWN;
      if (!ended) return failure_text(kSwitchRecoveryRequired);
      auto observed = observed_root(r.app, r.watchers, r.project_id);
      if (!observed && observed.error() != kWorkspaceChanged) return std::unexpected(observed.error());
      if (!observed || *observed != intent.target_state_root) return failure_text(kSwitchRecoveryRequired);
      auto marked = tl::mark_switch_restore_completed(r.project_id, intent.restore_id, intent.restore_plan_hash);
      if (!marked) return failure(marked.error());
      after(r.hooks, "marked");
      return finish(r.project_id, r.operation_id, r.hooks);
    }
    if (record->status != Status::COMPLETED || record->plan.target_state_root != intent.target_state_root) {
      return failure_text(kSwitchPostVerifyFailed);
    }
    after(r.hooks, "restored");
    return mark_and_finish(r.project_id, r.operation_id, *record, r.hooks);
  }

  // RESTORE_COMPLETED: the folder was restored; it must still show the target.
  auto watched = ensure_workspace_watcher(r.app, r.watchers, r.project_id);
  if (!watched) return std::unexpected(watched.error());
  auto observed = persist_verified_result_state(r.project_id);
  // A folder that changed since its last checkpoint no longer stands at the
  // target either.
  if (!observed && observed.error() != kWorkspaceChanged) return std::unexpected(observed.error());
  if (!*watched || !observed || *observed != intent.target_state_root) return failure_text(kSwitchRecoveryRequired);
  return finish(r.project_id, r.operation_id, r.hooks);
}

CommandOutcome<ActiveTimelineRef> other_switch(const Request& r, const SwitchIntentV0& intent) {
  auto recorded = switch_recorded(r.project_id, intent);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) {
    auto finished = finish(r.project_id, intent.operation_id, r.hooks);
    if (!finished) return std::unexpected(finished.error());
    if (finished->timeline_id == r.target_timeline_id) return std::move(*finished);
    return fresh_switch(r);
  }

  auto observed = observed_root(r.app, r.watchers, r.project_id);
  if (!observed) return std::unexpected(observed.error());

  if (*observed != intent.target_state_root) {
    // The other switch did not bring the folder to its target. This request
    // holds the switch claim, so that switch is not running any more.
    auto discarded = tl::discard_stale_switch_intent_at_source(r.project_id, *observed, r.claim);
    if (!discarded || !*discarded) return failure_text(kSwitchInProgress);
    auto again = tl::switch_intent(r.project_id);
    if (!again) return failure(again.error());
    if (!*again) return fresh_switch(r);
    if (matches(r, **again)) return same_switch(r, **again);
    return failure_text(kSwitchInProgress);
  }

  auto record = intent_record_status(r, intent, true);
  if (!record) return std::unexpected(record.error());
  if (record->status == Status::COMPLETED) {
    auto finished = mark_and_finish(r.project_id, intent.operation_id, *record, r.hooks);
    if (!finished) return std::unexpected(finished.error());
    if (finished->timeline_id == r.target_timeline_id) return std::move(*finished);
    return fresh_switch(r);
  }
  if (!is_terminal(record->status)) return failure_text(kSwitchRecoveryRequired);
  // Ended without completion: only a restore that did every operation and
  // closed with its event may be set aside for a fresh start.
  const std::uint64_t operations = record->plan.operations.size();
  if (!record->terminal_event_hash || record->completed_operations != operations ||
      record->next_operation_index != operations) {
    return failure_text(kSwitchRecoveryRequired);
  }
  auto cancelled =
      tl::cancel_prepared_switch_intent(r.project_id, intent.operation_id, record->restore_id, record->plan.plan_hash);
  if (!cancelled) return failure(cancelled.error());
  return fresh_switch(r);
}

// A switch whose finish made its target active and then stopped before it
// removed its intent: the intent is not stale at its source any more, so the
// discard refuses it, and every capture after it asks for a recovery. The
// switch stands; the recovery finishes it (at the time it recorded) and then
// keeps the folder as it is, as the target's head. False when the intent is
// not such a switch's (or a live switch holds it), with nothing changed.
CommandOutcome<bool> settle_committed_switch(std::string_view project_id, std::string_view observed) {
  auto claim = project_run_mark::take(project_id, RunMarkKind::switch_claim);
  if (!claim) {
    if (claim.error() == RunMarkError::busy) return false;
    return failure(TimelineError::store_failed);
  }
  auto intent = tl::switch_intent(project_id);
  if (!intent) return failure(intent.error());
  if (!*intent) return false;
  auto active = tl::active_timeline(project_id);
  if (!active) return failure(active.error());
  if (!*active || (*active)->timeline_id != (*intent)->target_timeline_id) return false;
  auto recorded = switch_recorded(project_id, **intent);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return false;

  auto finished = finish(project_id, (*intent)->operation_id, SwitchHooks{});
  if (!finished) return std::unexpected(finished.error());
  if (finished->state_root == observed) return true;
  auto at = now();
  if (!at) return std::unexpected(at.error());
  auto kept = tl::advance_captured_state(project_id, observed, *at, {}, finished->timeline_id);
  if (!kept) return failure(kept.error());
  return true;
}

}  // namespace

// ==== undo preview =====================================================================================

CommandOutcome<void> record_undo_blocked(std::string_view project_id, const RestoreHistoryEntry& entry,
                                         std::string_view reason) {
  const std::string_view project = text::trim_white_space(project_id);
  if (!text::valid_text(reason, 128) || project.empty()) return failure_text(vellum_restore_history::kInvalid);
  auto at = vellum_restore_history::now_ms();
  if (!at) return std::unexpected(at.error());
  auto stored = vellum_store::ingest(undo_blocked_event(project, entry, reason, *at));
  if (!stored) return failure(stored.error());
  auto linked = vellum_state_store::link_state_to_event_hash(project, stored->event_hash,
                                                             entry.before_restore_state_root);
  if (!linked) return failure_text(state_store_error_code(linked.error()));
  return {};
}

CommandOutcome<RestoreTransactionRecord> pavo_vellum_restore_undo_preview(platform::Host& app,
                                                                          WorkspaceWatcherState& watchers,
                                                                          const RestoreUndoPreviewInput& input) {
  const std::string project_id = trimmed(input.project_id);
  const std::string restore_id = trimmed(input.restore_id);
  auto loaded = vr::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  auto entry = vellum_restore_history::find_history_entry(project_id, restore_id, *loaded);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->undo_available) {
    // An undone restore is not refused: it simply has nothing left to undo.
    if (entry->status != "UNDONE") (void)record_undo_blocked(project_id, *entry, "undo_unavailable");
    return failure_text(kUndoUnavailable);
  }

  const RestoreScope scope = parse_restore_scope(entry->scope).value_or(RestoreScope::FULL);
  auto preview = pavo_vellum_restore_preview(
      app, watchers,
      {project_id, entry->before_restore_state_root, scope,
       scope == RestoreScope::SUBSET ? entry->selected_paths : std::vector<std::string>{}});
  if (!preview) {
    (void)record_undo_blocked(project_id, *entry, "preview_blocked");
    return std::unexpected(preview.error());
  }
  auto marked = vr::mark_restore_as_undo(project_id, preview->restore_id, entry->restore_id);
  if (!marked) {
    (void)vr::discard_restore_preview(project_id);
    return failure(marked.error());
  }
  return std::move(*marked);
}

// ==== timeline switch ====================================================================================

CommandOutcome<ActiveTimelineRef> pavo_vellum_switch_timeline(platform::Host& app, WorkspaceWatcherState& watchers,
                                                              const TimelineSwitchInput& input) {
  if (!input.confirmed) return failure_text(kSwitchConfirmationRequired);
  return execute_bound_timeline_switch(app, watchers, trimmed(input.project_id), trimmed(input.target_timeline_id),
                                       trimmed(input.operation_id));
}

CommandOutcome<ActiveTimelineRef> execute_bound_timeline_switch(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                std::string_view project_id,
                                                                std::string_view target_timeline_id,
                                                                std::string_view operation_id) {
  return execute_bound_timeline_switch(app, watchers, project_id, target_timeline_id, operation_id, SwitchHooks{});
}

CommandOutcome<ActiveTimelineRef> execute_bound_timeline_switch(platform::Host& app, WorkspaceWatcherState& watchers,
                                                                std::string_view project_id,
                                                                std::string_view target_timeline_id,
                                                                std::string_view operation_id,
                                                                const SwitchHooks& hooks) {
  // Held until the answer: while it is held, the intent is this switch's.
  auto claim = project_run_mark::take(project_id, RunMarkKind::switch_claim);
  if (!claim) {
    return failure_text(claim.error() == RunMarkError::busy ? kSwitchInProgress
                                                            : code(TimelineError::store_failed));
  }
  const Request request{app, watchers, *claim, project_id, target_timeline_id, operation_id, hooks};

  auto intent = tl::switch_intent(project_id);
  if (!intent) return failure(intent.error());
  if (*intent) {
    if (matches(request, **intent)) return same_switch(request, **intent);
    return other_switch(request, **intent);
  }

  auto loaded = vr::load_restore_transaction(project_id);
  if (!loaded) return failure(loaded.error());
  if (*loaded && (*loaded)->status == Status::RECONCILING) {
    // A restore whose folder is being verified: see it through first.
    auto read = pavo_vellum_restore_status(app, watchers, project_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return failure_text(kSwitchRestoreMissing);
    if ((*read)->status != Status::COMPLETED) return failure_text(kSwitchRecoveryRequired);
  }
  return fresh_switch(request);
}

// ==== current-timeline recovery =============================================================================

CommandOutcome<ActiveTimelineRef> pavo_vellum_recover_current_timeline(platform::Host& app,
                                                                       WorkspaceWatcherState& watchers,
                                                                       const TimelineRecoveryInput& input) {
  const std::string project_id = trimmed(input.project_id);
  const std::string display_name = trimmed(input.display_name);
  if (display_name.empty() || display_name.starts_with(kSnapshotPrefix)) return failure_text(kRecoveryNameInvalid);

  auto observed = observed_root(app, watchers, project_id);
  if (!observed) return std::unexpected(observed.error());
  auto named = vellum_state_store::rename_named_state(project_id, *observed, display_name);
  if (!named) return failure_text(state_store_error_code(named.error()));
  auto discarded = tl::discard_stale_switch_intent_at_source(project_id, *observed);
  if (!discarded && discarded.error() == TimelineError::conflict) {
    auto settled = settle_committed_switch(project_id, *observed);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) discarded = true;
  }
  if (!discarded) return failure(discarded.error());
  if (!*discarded) return failure_text(kRecoveryIntentMissing);
  auto active = tl::active_timeline(project_id);
  if (!active) return failure(active.error());
  if (!*active) return failure_text(kRecoveryActiveMissing);
  if ((*active)->state_root != *observed) return failure_text(kRecoveryPostVerifyFailed);
  return std::move(**active);
}

}  // namespace pavo::vellum_restore_commands
