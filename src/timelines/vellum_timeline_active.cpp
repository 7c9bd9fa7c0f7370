// The active timeline of a project and the head history: verified switches,
// the reconciliation of the active timeline with the project folder, the
// head advance of a capture (and the operation ids that name it), and the
// published head moves of a timeline.
#include "timelines/vellum_timeline.h"

#include <initializer_list>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "timelines/vellum_timeline_internal.h"

namespace pavo::vellum_timeline {
namespace {

constexpr std::string_view kBootstrapPrefix = "bootstrap-head:";
constexpr std::string_view kCaptureHeadPrefix = "capture-head";
constexpr std::string_view kCaptureReconcilePrefix = "capture-reconcile";

// The operation of a capture's head advance names that one move: the
// project, and the head it leaves (timeline, root and the event that put the
// head there), the root it reaches and the capture's time. Operation ids are
// keys over all projects, and a folder may come back to an earlier content;
// an id of the root alone would meet the older operation and fail for ever.
// A repetition at the same instant from the same head is still a replay.
std::string capture_operation_id(std::string_view prefix, std::string_view project_id,
                                 std::initializer_list<std::string_view> parts) {
  std::string local;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) local.push_back('\0');
    local.append(part);
    first = false;
  }
  return std::string(prefix) + "-" + scoped_digest(prefix, project_id, local);
}

std::string bootstrap_operation_id(std::string_view operation_id) {
  return std::string(kBootstrapPrefix) +
         std::string(operation_id.substr(0, kMaxIdentifierBytes - kBootstrapPrefix.size()));
}

// The time of an earlier attempt of a capture's move that stopped between its
// two phases (its row still pending, its event perhaps already in the ledger),
// or `otherwise`. A capture's operation id holds its time, so a repetition at
// its own later time would record the same move a second time beside the
// first; `names` tells whether an id is the move's id at a given time.
template <class Names>
std::int64_t stopped_capture_time(std::string_view project_id, std::string_view target_state_root,
                                  std::int64_t otherwise, Names&& names) {
  auto db = open_or_fail();
  SQLite::Statement st(*db,
                       "SELECT operation_id, occurred_at_unix_ms FROM vellum_timeline_operations WHERE project_id = ?1 "
                       "AND target_state_root = ?2 AND publication_status = ?3 ORDER BY occurred_at_unix_ms");
  bind_at(st, 1, project_id);
  bind_at(st, 2, target_state_root);
  bind_at(st, 3, kPending);
  while (st.executeStep()) {
    const std::int64_t at = int_column(st, 1);
    if (at > 0 && names(text_column(st, 0), at)) return at;
  }
  return otherwise;
}

}  // namespace

// ==== active timeline and head history ============================================================

TimelineOutcome<std::optional<ActiveTimelineRef>> active_timeline(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<ActiveTimelineRef>> {
    require(text::valid_project_id(project_id));
    auto db = open_or_fail();
    return read_active(*db, project_id);
  });
}

TimelineOutcome<ActiveTimelineRef> commit_verified_switch(std::string_view operation_id, std::string_view project_id,
                                                         std::string_view timeline_id, std::string_view state_root,
                                                         std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(valid_identifier(operation_id));
    require(text::valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    require(hash::valid_hash_text(state_root));
    require(occurred_at_unix_ms > 0);

    const TimelineV0 timeline = get_timeline_or(project_id, timeline_id, Error::invalid);
    if (timeline.status != TimelineStatus::active || timeline.current_state_root != state_root) {
      fail(Error::conflict);
    }
    must(ensure_restorable_state(project_id, state_root));

    {
      auto db = open_or_fail();
      if (auto row = operation_row(*db, operation_id)) {
        const bool same = row->project_id == project_id && row->timeline_id == timeline_id &&
                          row->target_state_root && row->target_state_root->size() == 64 &&
                          *row->target_state_root == state_root &&
                          row->occurred_at_unix_ms == occurred_at_unix_ms && row->kind == kActionSwitched;
        if (!same) fail(Error::conflict);
        if (row->publication_status == kPublished) {
          if (!row->event_hash) fail(Error::integrity_failed);
          auto active = active_or_fail(project_id);
          if (!active) fail(Error::integrity_failed);
          if (active->timeline_id != timeline_id || active->state_root != state_root ||
              active->switch_event_hash != *row->event_hash) {
            fail(Error::integrity_failed);
          }
          return *active;
        }
        if (row->publication_status != kPending) fail(Error::integrity_failed);
      }
    }

    const std::optional<ActiveTimelineRef> predecessor = active_or_fail(project_id);
    const std::string event_id = must(
        prepare_operation(operation_id, project_id, timeline_id, kActionSwitched, state_root, occurred_at_unix_ms));
    fault_point("switch:after_pending");

    CanonicalEventInput event = event_input(event_id, project_id, kActionSwitched, timeline_id, state_root,
                                            std::nullopt, occurred_at_unix_ms, "switch:" + std::string(operation_id));
    if (predecessor) {
      event.relations.push_back(Json{{"kind", "previous_timeline"}, {"ref", predecessor->timeline_id}});
      event.relations.push_back(Json{{"kind", "previous_state_root"}, {"ref", predecessor->state_root}});
    }
    const std::string event_hash = ingest_or_fail(event);
    fault_point("switch:after_ingest");
    link_or_fail(project_id, event_hash, state_root);
    fault_point("switch:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      // What the event says must still hold when it is applied: the active
      // row it names as predecessor and the head it switches to. Otherwise a
      // concurrent change came in between, and two switches could both
      // replace the active timeline with events that contradict each other.
      if (read_active(*db, project_id) != predecessor) fail(Error::conflict);
      {
        SQLite::Statement head(*db,
                               "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                               "publication_status = ?3 AND status = 'ACTIVE' AND current_state_root = ?4");
        bind_at(head, 1, project_id);
        bind_at(head, 2, timeline_id);
        bind_at(head, 3, kPublished);
        bind_at(head, 4, state_root);
        if (!head.executeStep()) fail(Error::conflict);
      }
      SQLite::Statement upsert(*db,
                               "INSERT INTO vellum_active_timeline (project_id, timeline_id, state_root, "
                               "switched_at_unix_ms, switch_event_hash) VALUES (?1, ?2, ?3, ?4, ?5) "
                               "ON CONFLICT(project_id) DO UPDATE SET timeline_id=excluded.timeline_id, "
                               "state_root=excluded.state_root, switched_at_unix_ms=excluded.switched_at_unix_ms, "
                               "switch_event_hash=excluded.switch_event_hash");
      bind_at(upsert, 1, project_id);
      bind_at(upsert, 2, timeline_id);
      bind_at(upsert, 3, state_root);
      bind_at(upsert, 4, occurred_at_unix_ms);
      bind_at(upsert, 5, event_hash);
      upsert.exec();
      publish_operation(*db, operation_id, event_hash, false);
      fault_point("switch:before_commit");
      tx.commit();
    }
    auto active = active_or_fail(project_id);
    if (!active) fail(Error::integrity_failed);
    return *active;
  });
}

TimelineOutcome<ActiveTimelineRef> reconcile_active_timeline(std::string_view operation_id,
                                                            std::string_view project_id,
                                                            std::string_view observed_state_root,
                                                            std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(valid_identifier(operation_id));
    require(text::valid_project_id(project_id));
    require(hash::valid_hash_text(observed_state_root));
    require(occurred_at_unix_ms > 0);
    must(ensure_restorable_state(project_id, observed_state_root));

    if (auto active = active_or_fail(project_id)) {
      // An archived timeline may stay the active one and its head no longer
      // moves; the folder at that head still agrees with it, or no switch
      // could ever lead the project away from it.
      const TimelineV0 timeline = get_timeline_or(project_id, active->timeline_id, Error::integrity_failed);
      if (timeline.current_state_root == active->state_root && active->state_root == observed_state_root) {
        return *active;
      }
      fail(Error::conflict);
    }

    const std::vector<TimelineV0> timelines = must(list_timelines(project_id));
    std::vector<const TimelineV0*> at_root;
    for (const auto& t : timelines) {
      if (t.status == TimelineStatus::active && t.current_state_root == observed_state_root) at_root.push_back(&t);
    }
    if (at_root.size() == 1) {
      return must(commit_verified_switch(operation_id, project_id, at_root.front()->timeline_id,
                                         observed_state_root, occurred_at_unix_ms));
    }
    if (at_root.size() > 1) fail(Error::conflict);

    std::vector<const TimelineV0*> roots;
    for (const auto& t : timelines) {
      if (t.status == TimelineStatus::active && !t.parent_timeline_id) roots.push_back(&t);
    }
    if (roots.size() != 1) fail(Error::conflict);
    const std::string root_id = roots.front()->timeline_id;
    const std::string bootstrap_id = bootstrap_operation_id(operation_id);
    const TimelineV0 moved =
        must(update_timeline_head(bootstrap_id, project_id, root_id, observed_state_root, occurred_at_unix_ms));
    if (moved.current_state_root != observed_state_root) fail(Error::integrity_failed);
    return must(commit_verified_switch(operation_id, project_id, root_id, observed_state_root, occurred_at_unix_ms));
  });
}

TimelineOutcome<ActiveTimelineRef> advance_captured_state(std::string_view project_id,
                                                         std::string_view captured_state_root,
                                                         std::int64_t occurred_at_unix_ms,
                                                         const std::set<std::string>& proven_blobs,
                                                         std::optional<std::string_view> read_under_timeline) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(text::valid_project_id(project_id));
    require(hash::valid_hash_text(captured_state_root));
    require(occurred_at_unix_ms > 0);
    must(check_restorable(project_id, captured_state_root, proven_blobs));

    auto active = active_or_fail(project_id);
    if (read_under_timeline && (!active || active->timeline_id != *read_under_timeline)) fail(Error::conflict);
    if (!active) {
      auto reconcile_id = [&](std::int64_t at) {
        return capture_operation_id(kCaptureReconcilePrefix, project_id, {captured_state_root, time_text(at)});
      };
      const std::int64_t at =
          stopped_capture_time(project_id, captured_state_root, occurred_at_unix_ms,
                               [&](const std::string& id, std::int64_t time) {
                                 const std::string named = reconcile_id(time);
                                 return id == named || id == bootstrap_operation_id(named);
                               });
      return must(reconcile_active_timeline(reconcile_id(at), project_id, captured_state_root, at));
    }
    if (active->state_root == captured_state_root) return *active;

    auto head_id = [&](std::int64_t at) {
      return capture_operation_id(
          kCaptureHeadPrefix, project_id,
          {active->timeline_id, active->state_root, active->switch_event_hash, captured_state_root, time_text(at)});
    };
    const std::int64_t at = stopped_capture_time(
        project_id, captured_state_root, occurred_at_unix_ms,
        [&](const std::string& id, std::int64_t time) { return id == head_id(time); });
    const TimelineV0 moved = must(update_head(head_id(at), project_id, active->timeline_id, captured_state_root, at,
                                              Proof::checked));
    if (moved.current_state_root != captured_state_root) fail(Error::integrity_failed);
    auto after = active_or_fail(project_id);
    if (!after || after->timeline_id != moved.timeline_id || after->state_root != captured_state_root) {
      fail(Error::integrity_failed);
    }
    return *after;
  });
}

TimelineOutcome<std::vector<TimelineHeadHistoryPoint>> list_timeline_head_history(std::string_view project_id,
                                                                                 std::string_view timeline_id) {
  return guarded([&]() -> TimelineOutcome<std::vector<TimelineHeadHistoryPoint>> {
    require(text::valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    auto db = open_or_fail();
    SQLite::Statement st(*db,
                         "SELECT operation_id, target_state_root, occurred_at_unix_ms FROM vellum_timeline_operations "
                         "WHERE project_id = ?1 AND timeline_id = ?2 AND kind = 'timeline.head.updated' AND "
                         "publication_status = ?3 AND target_state_root IS NOT NULL "
                         "ORDER BY occurred_at_unix_ms ASC, operation_id ASC");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    bind_at(st, 3, kPublished);
    std::vector<TimelineHeadHistoryPoint> points;
    while (st.executeStep()) {
      TimelineHeadHistoryPoint point;
      point.operation_id = text_column(st, 0);
      point.state_root = text_column(st, 1);
      point.occurred_at_unix_ms = int_column(st, 2);
      points.push_back(std::move(point));
    }
    for (const auto& point : points) {
      if (!valid_identifier(point.operation_id) || !hash::valid_hash_text(point.state_root) ||
          point.occurred_at_unix_ms <= 0) {
        fail(Error::integrity_failed);
      }
    }
    return points;
  });
}

}  // namespace pavo::vellum_timeline
