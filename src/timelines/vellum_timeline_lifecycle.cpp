// Creation and archiving of timelines, each published in two phases: the
// row stored "PENDING", the ledger event ingested and the state linked, then
// the row published with the event's hash.
#include "timelines/vellum_timeline.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "timelines/vellum_timeline_internal.h"

namespace pavo::vellum_timeline {

// ==== creation and archiving ====================================================================

namespace {

// Every capture moves the project's active head, and an archived head moves
// no more: archiving the active timeline would leave the project unable to
// capture until a switch led it away.
void refuse_if_active(SQLite::Database& db, std::string_view project_id, std::string_view timeline_id) {
  auto active = read_active(db, project_id);
  if (active && active->timeline_id == timeline_id) fail(Error::active_archive_refused);
}

}  // namespace

TimelineOutcome<TimelineV0> create_timeline(const CreateTimelineInput& in) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const std::string label(trim_label(in.label));
    require(valid_identifier(in.timeline_id));
    require(text::valid_project_id(in.project_id));
    require(text::valid_text(label, kMaxLabelBytes));
    require(hash::valid_hash_text(in.fork_state_root));
    require(in.created_at_unix_ms > 0);
    if (in.parent_timeline_id) require(valid_identifier(*in.parent_timeline_id));

    must(ensure_restorable_state(in.project_id, in.fork_state_root));
    const std::string fork_event_id = std::string(kActionCreated) + ":" + in.timeline_id;

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      if (auto existing = must(get_any_timeline(*db, in.project_id, in.timeline_id))) {
        const bool same = existing->parent_timeline_id == in.parent_timeline_id &&
                          existing->fork_state_root == in.fork_state_root && existing->label == label &&
                          existing->created_at_unix_ms == in.created_at_unix_ms;
        if (!same) fail(Error::conflict);
      } else {
        if (!in.parent_timeline_id) {
          SQLite::Statement root(*db,
                                 "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND parent_timeline_id IS NULL "
                                 "LIMIT 1");
          bind_at(root, 1, in.project_id);
          if (root.executeStep()) fail(Error::conflict);
        } else {
          if (!must(get_any_timeline(*db, in.project_id, *in.parent_timeline_id))) fail(Error::invalid);
          SQLite::Statement parent(*db,
                                   "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                                   "publication_status = ?3 AND status = 'ACTIVE'");
          bind_at(parent, 1, in.project_id);
          bind_at(parent, 2, *in.parent_timeline_id);
          bind_at(parent, 3, kPublished);
          if (!parent.executeStep()) fail(Error::conflict);
        }
        SQLite::Statement insert(*db,
                                 "INSERT INTO vellum_timelines (timeline_id, project_id, parent_timeline_id, "
                                 "fork_state_root, fork_event_id, created_at_unix_ms, label, status, "
                                 "current_state_root, publication_status, created_event_hash) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ACTIVE', ?4, ?8, NULL)");
        bind_at(insert, 1, in.timeline_id);
        bind_at(insert, 2, in.project_id);
        bind_at(insert, 3, in.parent_timeline_id);
        bind_at(insert, 4, in.fork_state_root);
        bind_at(insert, 5, fork_event_id);
        bind_at(insert, 6, in.created_at_unix_ms);
        bind_at(insert, 7, label);
        bind_at(insert, 8, kPending);
        insert.exec();
      }
      tx.commit();
    }
    fault_point("create:after_pending");

    std::optional<std::string_view> parent;
    if (in.parent_timeline_id) parent = *in.parent_timeline_id;
    auto stored = vellum_store::ingest(event_input(fork_event_id, in.project_id, kActionCreated, in.timeline_id,
                                                   in.fork_state_root, parent, in.created_at_unix_ms,
                                                   "create:" + in.timeline_id));
    if (!stored) {
      const Error refused = from_ledger(stored.error());
      // The ledger holds another event under this creation's identity (such
      // as one carried in with history from another home), so the row can
      // never be published: leave none that would hold the id, the label
      // and, for a root, the project's one root for good.
      if (refused == Error::conflict) {
        auto db = open_or_fail();
        sqlite::ImmediateTransaction tx(*db);
        SQLite::Statement drop(*db,
                               "DELETE FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                               "publication_status = ?3 AND parent_timeline_id IS ?4 AND fork_state_root = ?5 AND "
                               "label = ?6 AND created_at_unix_ms = ?7");
        bind_at(drop, 1, in.project_id);
        bind_at(drop, 2, in.timeline_id);
        bind_at(drop, 3, kPending);
        bind_at(drop, 4, in.parent_timeline_id);
        bind_at(drop, 5, in.fork_state_root);
        bind_at(drop, 6, label);
        bind_at(drop, 7, in.created_at_unix_ms);
        drop.exec();
        tx.commit();
      }
      fail(refused);
    }
    const std::string event_hash = stored->event_hash;
    fault_point("create:after_ingest");
    link_or_fail(in.project_id, event_hash, in.fork_state_root);
    fault_point("create:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      SQLite::Statement publish(*db,
                                "UPDATE vellum_timelines SET publication_status = ?3, created_event_hash = ?4 "
                                "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?5");
      bind_at(publish, 1, in.project_id);
      bind_at(publish, 2, in.timeline_id);
      bind_at(publish, 3, kPublished);
      bind_at(publish, 4, event_hash);
      bind_at(publish, 5, kPending);
      if (publish.exec() > 1) fail(Error::integrity_failed);
      if (!in.parent_timeline_id) {
        SQLite::Statement activate(*db,
                                   "INSERT OR IGNORE INTO vellum_active_timeline (project_id, timeline_id, state_root, "
                                   "switched_at_unix_ms, switch_event_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
        bind_at(activate, 1, in.project_id);
        bind_at(activate, 2, in.timeline_id);
        bind_at(activate, 3, in.fork_state_root);
        bind_at(activate, 4, in.created_at_unix_ms);
        bind_at(activate, 5, event_hash);
        activate.exec();
      }
      fault_point("create:before_commit");
      tx.commit();
    }
    return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
  });
}

TimelineOutcome<TimelineV0> archive_timeline(std::string_view operation_id, std::string_view project_id,
                                            std::string_view timeline_id, std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const TimelineV0 timeline = get_timeline_or(project_id, timeline_id, Error::invalid);
    // Before anything is recorded: a refused archive leaves no trace.
    if (timeline.status == TimelineStatus::active) {
      auto db = open_or_fail();
      refuse_if_active(*db, project_id, timeline_id);
    }
    std::string head = timeline.current_state_root;
    // An archive stopped after its first phase is completed with the head it
    // recorded, though the head moved since: its event may already be in
    // the ledger with that head, and a new head would refuse it for good.
    if (valid_identifier(operation_id)) {
      auto db = open_or_fail();
      auto row = operation_row(*db, operation_id);
      if (row && row->kind == kActionArchived && row->project_id == project_id && row->timeline_id == timeline_id &&
          row->publication_status == kPending && row->target_state_root) {
        head = *row->target_state_root;
      }
    }
    const std::string event_id = must(
        prepare_operation(operation_id, project_id, timeline_id, kActionArchived, head, occurred_at_unix_ms));
    fault_point("archive:after_pending");

    const std::string event_hash =
        ingest_or_fail(event_input(event_id, project_id, kActionArchived, timeline_id, head, std::nullopt,
                                   occurred_at_unix_ms, "archive:" + std::string(operation_id)));
    fault_point("archive:after_ingest");
    link_or_fail(project_id, event_hash, head);
    fault_point("archive:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      SQLite::Statement archive(*db,
                                "UPDATE vellum_timelines SET status = 'ARCHIVED' WHERE project_id = ?1 AND "
                                "timeline_id = ?2 AND publication_status = ?3 AND status = 'ACTIVE'");
      bind_at(archive, 1, project_id);
      bind_at(archive, 2, timeline_id);
      bind_at(archive, 3, kPublished);
      if (archive.exec() != 1) fail(Error::conflict);
      // A switch to it may have been committed since the first look.
      refuse_if_active(*db, project_id, timeline_id);
      publish_operation(*db, operation_id, event_hash, false);
      fault_point("archive:before_commit");
      tx.commit();
    }
    return get_timeline_or(project_id, timeline_id, Error::integrity_failed);
  });
}

}  // namespace pavo::vellum_timeline
