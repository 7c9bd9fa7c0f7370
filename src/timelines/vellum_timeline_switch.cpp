// Switch intents: the switch in progress of a project, from its preparation
// through the restore to its finish, its cancellation or the discarding of
// a stale one (with the recovery head move that brings the source timeline
// to the folder), and the operation ids a switch derives.
#include "timelines/vellum_timeline.h"

#include <limits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/sqlite.h"
#include "ledger/vellum_store.h"
#include "stores/project_run_mark.h"
#include "timelines/vellum_timeline_internal.h"

namespace pavo::vellum_timeline {
namespace {

constexpr std::string_view kRecoverPrefix = "recover-";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::optional<SwitchIntentV0> read_intent(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement st(db,
                       "SELECT operation_id, project_id, source_timeline_id, source_state_root, target_timeline_id, "
                       "target_state_root, restore_id, restore_plan_hash, status, created_at_unix_ms "
                       "FROM vellum_switch_intent WHERE project_id = ?1");
  bind_at(st, 1, project_id);
  if (!st.executeStep()) return std::nullopt;
  SwitchIntentV0 intent;
  const std::string status = text_column(st, 8);
  if (status == status_text(SwitchIntentStatus::prepared)) {
    intent.status = SwitchIntentStatus::prepared;
  } else if (status == status_text(SwitchIntentStatus::restore_completed)) {
    intent.status = SwitchIntentStatus::restore_completed;
  } else {
    fail(Error::store_failed);
  }
  intent.operation_id = text_column(st, 0);
  intent.project_id = text_column(st, 1);
  intent.source_timeline_id = text_column(st, 2);
  intent.source_state_root = text_column(st, 3);
  intent.target_timeline_id = text_column(st, 4);
  intent.target_state_root = text_column(st, 5);
  intent.restore_id = text_column(st, 6);
  intent.restore_plan_hash = text_column(st, 7);
  intent.created_at_unix_ms = int_column(st, 9);
  return intent;
}

}  // namespace

// ==== switch intent ================================================================================

TimelineOutcome<std::optional<SwitchIntentV0>> switch_intent(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<SwitchIntentV0>> {
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    return read_intent(*db, project_id);
  });
}

namespace {
std::optional<SwitchIntentV0> intent_or_fail(std::string_view project_id) { return must(switch_intent(project_id)); }

// Deletes the project's intent by the given condition; exactly one row must go.
void delete_intent(const std::string& sql, const std::vector<std::string>& params) {
  auto db = open_or_fail();
  SQLite::Statement del(*db, sql);
  for (std::size_t i = 0; i < params.size(); ++i) bind_at(del, static_cast<int>(i + 1), params[i]);
  if (del.exec() != 1) fail(Error::integrity_failed);
}
}  // namespace

TimelineOutcome<SwitchIntentV0> prepare_switch_intent(const PrepareSwitchIntentInput& in) {
  return guarded([&]() -> TimelineOutcome<SwitchIntentV0> {
    require(valid_identifier(in.operation_id));
    require(valid_project_id(in.project_id));
    require(valid_identifier(in.source_timeline_id));
    require(valid_state_root(in.source_state_root));
    require(valid_identifier(in.target_timeline_id));
    require(valid_state_root(in.target_state_root));
    require(hash::valid_hash_text(in.restore_id));
    require(hash::valid_hash_text(in.restore_plan_hash));
    require(in.created_at_unix_ms > 0);
    require(in.source_timeline_id != in.target_timeline_id);

    auto active = active_or_fail(in.project_id);
    if (!active) fail(Error::conflict);
    if (active->timeline_id != in.source_timeline_id || active->state_root != in.source_state_root) {
      fail(Error::conflict);
    }
    const TimelineV0 target = get_timeline_or(in.project_id, in.target_timeline_id, Error::invalid);
    if (target.status != TimelineStatus::active || target.current_state_root != in.target_state_root) {
      fail(Error::conflict);
    }

    if (auto stored = intent_or_fail(in.project_id)) {
      const bool same = stored->operation_id == in.operation_id &&
                        stored->source_timeline_id == in.source_timeline_id &&
                        stored->source_state_root == in.source_state_root &&
                        stored->target_timeline_id == in.target_timeline_id &&
                        stored->target_state_root == in.target_state_root && stored->restore_id == in.restore_id &&
                        stored->restore_plan_hash == in.restore_plan_hash &&
                        stored->created_at_unix_ms == in.created_at_unix_ms;
      if (!same) fail(Error::conflict);
      return *stored;
    }
    {
      auto db = open_or_fail();
      // The ledger may hold a switch under this operation id that this home
      // never began (history imported from another home). Finishing this
      // switch could never record it, and its intent, left behind with the
      // folder restored, would hold every later switch: refuse it now,
      // before the folder is touched.
      if (auto row = operation_row(*db, in.operation_id)) {
        // Operation ids are keys over every project of the home. Only a
        // stopped finish of this very switch may have left a row under it;
        // any other operation (another project's, a head move, a switch
        // finished long ago) would refuse the finish just the same.
        if (row->project_id != in.project_id || row->kind != kActionSwitched ||
            row->timeline_id != in.target_timeline_id ||
            row->target_state_root != std::optional<std::string>(in.target_state_root) ||
            row->publication_status != kPending) {
          fail(Error::conflict);
        }
      } else {
        auto taken = vellum_store::event_truth_for_producer_identity("PAVO_TIMELINE", in.project_id,
                                                                     "switch:" + in.operation_id);
        if (!taken) fail(from_ledger(taken.error()));
        if (*taken) fail(Error::conflict);
        // The event id holds the operation id alone and is a key over the
        // whole ledger: history of another project can hold it as well.
        auto used = vellum_store::event_id_recorded(operation_event_id(kActionSwitched, in.operation_id));
        if (!used) fail(from_ledger(used.error()));
        if (*used) fail(Error::conflict);
      }
      SQLite::Statement insert(*db,
                               "INSERT INTO vellum_switch_intent (project_id, operation_id, source_timeline_id, "
                               "source_state_root, target_timeline_id, target_state_root, restore_id, "
                               "restore_plan_hash, status, created_at_unix_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      bind_at(insert, 1, in.project_id);
      bind_at(insert, 2, in.operation_id);
      bind_at(insert, 3, in.source_timeline_id);
      bind_at(insert, 4, in.source_state_root);
      bind_at(insert, 5, in.target_timeline_id);
      bind_at(insert, 6, in.target_state_root);
      bind_at(insert, 7, in.restore_id);
      bind_at(insert, 8, in.restore_plan_hash);
      bind_at(insert, 9, status_text(SwitchIntentStatus::prepared));
      bind_at(insert, 10, in.created_at_unix_ms);
      insert.exec();
    }
    auto stored = intent_or_fail(in.project_id);
    if (!stored) fail(Error::integrity_failed);
    return *stored;
  });
}

TimelineOutcome<SwitchIntentV0> mark_switch_restore_completed(std::string_view project_id,
                                                             std::string_view restore_id,
                                                             std::string_view restore_plan_hash) {
  return guarded([&]() -> TimelineOutcome<SwitchIntentV0> {
    require(valid_project_id(project_id));
    require(hash::valid_hash_text(restore_id));
    require(hash::valid_hash_text(restore_plan_hash));
    auto intent = intent_or_fail(project_id);
    if (!intent) fail(Error::invalid);
    if (intent->restore_id != restore_id || intent->restore_plan_hash != restore_plan_hash) fail(Error::conflict);
    if (intent->status == SwitchIntentStatus::restore_completed) return *intent;
    {
      auto db = open_or_fail();
      SQLite::Statement update(*db,
                               "UPDATE vellum_switch_intent SET status = ?2 WHERE project_id = ?1 AND status = ?3");
      bind_at(update, 1, project_id);
      bind_at(update, 2, status_text(SwitchIntentStatus::restore_completed));
      bind_at(update, 3, status_text(SwitchIntentStatus::prepared));
      if (update.exec() != 1) fail(Error::integrity_failed);
    }
    auto stored = intent_or_fail(project_id);
    if (!stored) fail(Error::integrity_failed);
    return *stored;
  });
}

TimelineOutcome<ActiveTimelineRef> finish_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                       std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    auto intent = intent_or_fail(project_id);
    if (!intent) fail(Error::invalid);
    if (intent->operation_id != operation_id || occurred_at_unix_ms <= 0 ||
        intent->status != SwitchIntentStatus::restore_completed) {
      fail(Error::conflict);
    }
    // A finish stopped while or after it recorded its switch left that
    // switch's operation (and perhaps its event) at the time it took then.
    // The switch is replayed only at that same time, so it is taken again
    // here, or the intent would block the project for good.
    std::int64_t at = occurred_at_unix_ms;
    {
      auto db = open_or_fail();
      if (auto row = operation_row(*db, intent->operation_id)) {
        if (row->project_id == intent->project_id && row->kind == kActionSwitched &&
            row->timeline_id == intent->target_timeline_id &&
            row->target_state_root == std::optional<std::string>(intent->target_state_root)) {
          at = row->occurred_at_unix_ms;
        }
      }
    }
    ActiveTimelineRef active = must(commit_verified_switch(intent->operation_id, intent->project_id,
                                                           intent->target_timeline_id, intent->target_state_root,
                                                           at));
    fault_point("finish:after_commit");
    delete_intent("DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2 AND status = ?3",
                  {std::string(project_id), std::string(operation_id),
                   std::string(status_text(SwitchIntentStatus::restore_completed))});
    return active;
  });
}

TimelineOutcome<bool> cancel_prepared_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                   std::string_view restore_id,
                                                   std::string_view restore_plan_hash) {
  return guarded([&]() -> TimelineOutcome<bool> {
    require(valid_project_id(project_id));
    require(valid_identifier(operation_id));
    require(hash::valid_hash_text(restore_id));
    require(hash::valid_hash_text(restore_plan_hash));
    auto intent = intent_or_fail(project_id);
    if (!intent) return false;
    if (intent->operation_id != operation_id || intent->restore_id != restore_id ||
        intent->restore_plan_hash != restore_plan_hash || intent->status != SwitchIntentStatus::prepared) {
      fail(Error::conflict);
    }
    delete_intent(
        "DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2 AND restore_id = ?3 AND "
        "restore_plan_hash = ?4 AND status = ?5",
        {std::string(project_id), std::string(operation_id), std::string(restore_id), std::string(restore_plan_hash),
         std::string(status_text(SwitchIntentStatus::prepared))});
    return true;
  });
}

namespace {

std::string prefixed_operation_id(std::string_view prefix, std::string_view tag, std::string_view project_id,
                                  std::string_view operation_id) {
  std::string plain = std::string(prefix) + std::string(operation_id);
  if (plain.size() <= kMaxIdentifierBytes) return plain;
  // Cutting the id could make two operations share a derived id; a digest
  // keeps it unique and within the limit, and its form cannot be met by a
  // short id without a preimage of the digest.
  return std::string(prefix) + scoped_digest(tag, project_id, operation_id);
}

}  // namespace

std::string recovery_operation_id(std::string_view project_id, std::string_view intent_operation_id) {
  return prefixed_operation_id(kRecoverPrefix, "recover", project_id, intent_operation_id);
}

std::string switch_reconcile_operation_id(std::string_view project_id, std::string_view switch_operation_id) {
  return prefixed_operation_id("reconcile:", "reconcile", project_id, switch_operation_id);
}

namespace {

TimelineOutcome<bool> discard_stale_intent(std::string_view project_id, std::string_view observed_state_root,
                                           bool caller_holds_claim) {
  return guarded([&]() -> TimelineOutcome<bool> {
    require(valid_project_id(project_id));
    require(valid_state_root(observed_state_root));
    auto intent = intent_or_fail(project_id);
    if (!intent) return false;
    // Held until the intent is gone, so that no switch starts in between.
    ProjectRunMark claim;
    if (!caller_holds_claim) {
      auto taken = project_run_mark::take(project_id, RunMarkKind::switch_claim);
      if (!taken) fail(taken.error() == RunMarkError::busy ? Error::conflict : Error::store_failed);
      claim = std::move(*taken);
      // The intent may have changed while the claim was taken.
      intent = intent_or_fail(project_id);
      if (!intent) return false;
    }
    auto active = active_or_fail(project_id);
    if (!active) fail(Error::conflict);
    if (active->timeline_id != intent->source_timeline_id || observed_state_root == intent->target_state_root) {
      fail(Error::conflict);
    }
    if (active->state_root == intent->source_state_root) {
      if (observed_state_root != intent->source_state_root) {
        must(ensure_restorable_state(project_id, observed_state_root));
        const std::int64_t time =
            intent->created_at_unix_ms == kI64Max ? kI64Max : intent->created_at_unix_ms + 1;
        const TimelineV0 moved =
            must(update_timeline_head(recovery_operation_id(project_id, intent->operation_id), project_id,
                                      intent->source_timeline_id, observed_state_root, time));
        if (moved.current_state_root != observed_state_root) fail(Error::integrity_failed);
        fault_point("discard:after_recover");
      }
    } else if (active->state_root == observed_state_root) {
      must(ensure_restorable_state(project_id, observed_state_root));
    } else {
      fail(Error::conflict);
    }
    delete_intent("DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2",
                  {std::string(project_id), intent->operation_id});
    return true;
  });
}

}  // namespace

TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root) {
  return discard_stale_intent(project_id, observed_state_root, false);
}

TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root,
                                                           const ProjectRunMark&) {
  return discard_stale_intent(project_id, observed_state_root, true);
}

}  // namespace pavo::vellum_timeline
