// Timeline operations and head moves: the ledger event of a change, the
// first phase of every operation (its "PENDING" row), the recorded times that
// let a stopped move be repeated, the proof that a state may become a head,
// and the compare-and-set of a timeline's head.
#include "timelines/vellum_timeline.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline_internal.h"

namespace pavo::vellum_timeline {

// ==== operations and head publication =========================================================

CanonicalEventInput event_input(std::string_view event_id, std::string_view project_id, std::string_view action,
                                std::string_view timeline_id, std::string_view state_root,
                                std::optional<std::string_view> parent_timeline_id, std::int64_t occurred_at_unix_ms,
                                std::string_view producer_event_id) {
  CanonicalEventInput in;
  in.event_id = std::string(event_id);
  in.project_id = std::string(project_id);
  // Both times come from the operation's own time and no clock is read here, so an operation
  // repeated with its recorded time gives the event the same times.
  in.occurred_at = time_text(occurred_at_unix_ms);
  in.recorded_at = in.occurred_at;
  in.action = std::string(action);
  in.result = "success";
  in.target_refs = {Json{{"kind", "timeline"}, {"ref", std::string(timeline_id)}}};
  in.state_refs = {Json{{"kind", "state_root"}, {"ref", std::string(state_root)}}};
  in.evidence_refs = {};
  in.artifact_refs = {};
  // Without a parent the relations keep their default value. Head moves take this path, as they
  // pass no parent.
  if (parent_timeline_id) {
    in.relations = {Json{{"kind", "parent_timeline"}, {"ref", std::string(*parent_timeline_id)}}};
  }
  in.sensitivity = "internal";
  in.identity.producer_type = "PAVO_TIMELINE";
  // The producer identity pairs the project with an id built from the operation. A head move for
  // operation "op-7" passes "head:op-7", so a repeat carries the same identity.
  in.identity.producer_instance_id = std::string(project_id);
  in.identity.producer_event_id = std::string(producer_event_id);
  in.producer = Json{{"component", "vellum_timeline_v0"}, {"kind", "PAVO_TIMELINE"}};
  in.actor = Json{{"kind", "system"}, {"ref", "pavo-vellum-timeline"}};
  return in;
}

// Proves in two steps that a state may become a head: its stored record must match the request,
// then a fresh verification must find it restorable. The set of proven blobs is handed to the
// verifier as it is. Success carries no value.
TimelineOutcome<void> check_restorable(std::string_view project_id, std::string_view state_root,
                                       const std::set<std::string>& proven_blobs) {
  return guarded([&]() -> TimelineOutcome<void> {
    require(text::valid_project_id(project_id));
    require(hash::valid_hash_text(state_root));
    auto stored = vellum_state_store::get_stored_state(project_id, state_root);
    // A failed lookup and a missing record give the same error, so a caller can't tell them apart.
    if (!stored || !stored->has_value()) fail(Error::state_unavailable);
    const StoredState& state = **stored;
    // The record must name the project and root that were asked for. A mismatch means the store
    // answered with something else, which is reported as an integrity failure and not as a missing
    // state.
    if (state.project_id != project_id || state.state_root.size() != 64 || state.state_root != state_root) {
      fail(Error::integrity_failed);
    }
    // A stored record alone is not enough: a verification that fails, or that ends in any
    // availability but restorable, rejects the state.
    auto verified = vellum_state_store::verify_state_fresh(project_id, state_root, proven_blobs);
    if (!verified || verified->availability != StateAvailability::restorable) fail(Error::state_unavailable);
    return {};
  });
}

namespace {

// Declared ahead because the public entry below calls it before its definition.
TimelineOutcome<TimelineV0> compare_and_set_head(const CompareAndSetTimelineHeadInput& in, Proof proof);

// Looks up the time an operation was first recorded with, whatever its publication status.
// Malformed operation or project ids are errors, while the timeline and root are merely compared
// with the row.
TimelineOutcome<std::optional<std::int64_t>> recorded_time(std::string_view kind, std::string_view operation_id,
                                                           std::string_view project_id, std::string_view timeline_id,
                                                           std::string_view state_root) {
  return guarded([&]() -> TimelineOutcome<std::optional<std::int64_t>> {
    require(valid_identifier(operation_id));
    require(text::valid_project_id(project_id));
    auto db = open_or_fail();
    auto row = operation_row(*db, operation_id);
    // A row that differs in any of these fields counts as not found, not as a conflict. If an id
    // was recorded for a switch, asking for its head move time gives an empty optional; the
    // conflict shows up later, when the operation is prepared.
    if (!row || row->project_id != project_id || row->timeline_id != timeline_id || row->kind != kind ||
        row->target_state_root != std::optional<std::string>(std::string(state_root))) {
      return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(row->occurred_at_unix_ms);
  });
}
}  // namespace

// A repeat has to carry the first attempt's time, because `prepare_operation` compares it. An
// operation recorded at 1000 and repeated at 2000 is a conflict; repeated with the 1000 returned
// here, it is accepted.
TimelineOutcome<std::optional<std::int64_t>> recorded_head_move_time(std::string_view operation_id,
                                                                    std::string_view project_id,
                                                                    std::string_view timeline_id,
                                                                    std::string_view new_state_root) {
  return recorded_time(kActionHeadUpdated, operation_id, project_id, timeline_id, new_state_root);
}

TimelineOutcome<std::optional<std::int64_t>> recorded_switch_time(std::string_view operation_id,
                                                                 std::string_view project_id,
                                                                 std::string_view timeline_id,
                                                                 std::string_view state_root) {
  return recorded_time(kActionSwitched, operation_id, project_id, timeline_id, state_root);
}

// Runs the full check without passing any proven blobs of its own.
TimelineOutcome<void> ensure_restorable_state(std::string_view project_id, std::string_view state_root) {
  return check_restorable(project_id, state_root);
}

// Records the intent of an operation before its effect, and can be repeated: the same id with the
// same values writes nothing and returns the event id again. The answer doesn't tell whether the
// row is still pending or already published, so the caller must look that up before it applies the
// effect.
TimelineOutcome<std::string> prepare_operation(std::string_view operation_id, std::string_view project_id,
                                              std::string_view timeline_id, std::string_view kind,
                                              std::string_view target_state_root, std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<std::string> {
    require(valid_identifier(operation_id));
    require(text::valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    require(occurred_at_unix_ms > 0);
    require(hash::valid_hash_text(target_state_root));
    // The event id is computed from the kind and the operation id, so a new row and a repeat both
    // answer with it.
    std::string event_id = operation_event_id(kind, operation_id);

    auto db = open_or_fail();
    auto timeline = must(get_any_timeline(*db, project_id, timeline_id));
    if (!timeline) fail(Error::invalid);
    // A repeat is recognised before the archived check below, so an operation recorded while the
    // timeline was active can still be resumed after it was archived. Reusing the id with any
    // other value, even just another time, is a conflict.
    if (auto row = operation_row(*db, operation_id)) {
      const bool same = row->project_id == project_id && row->timeline_id == timeline_id &&
                        row->target_state_root == std::optional<std::string>(std::string(target_state_root)) &&
                        row->occurred_at_unix_ms == occurred_at_unix_ms && row->kind == kind;
      if (!same) fail(Error::conflict);
      return event_id;
    }
    if (timeline->status == TimelineStatus::archived) fail(Error::conflict);
    // The event hash starts as NULL because no ledger event exists yet; `publish_operation` is
    // given the hash later.
    SQLite::Statement insert(*db,
                             "INSERT INTO vellum_timeline_operations (operation_id, project_id, timeline_id, kind, "
                             "target_state_root, occurred_at_unix_ms, publication_status, event_id, event_hash) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)");
    bind_at(insert, 1, operation_id);
    bind_at(insert, 2, project_id);
    bind_at(insert, 3, timeline_id);
    bind_at(insert, 4, kind);
    bind_at(insert, 5, target_state_root);
    bind_at(insert, 6, occurred_at_unix_ms);
    bind_at(insert, 7, kPending);
    bind_at(insert, 8, event_id);
    // This write is finished before the head move opens its transaction, so the pending row
    // remains if that transaction is not committed, and a later repeat finds it.
    insert.exec();
    return event_id;
  });
}

TimelineOutcome<TimelineV0> compare_and_set_timeline_head(const CompareAndSetTimelineHeadInput& in) {
  return compare_and_set_head(in, Proof::fresh);
}

namespace {
// Moves a head in two phases: the pending row first, then one transaction that checks the head,
// writes the ledger event, moves the head and publishes the operation. A stop between the phases
// leaves the head as it was, and repeating the call with the same values continues from the
// pending row.
TimelineOutcome<TimelineV0> compare_and_set_head(const CompareAndSetTimelineHeadInput& in, Proof proof) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    require(hash::valid_hash_text(in.expected_state_root));
    // The proof comes before the pending row, so a state that can't be restored leaves no trace of
    // the operation. Any value but fresh moves the head without a proof taken here.
    if (proof == Proof::fresh) must(check_restorable(in.project_id, in.new_state_root));
    const std::string event_id = must(prepare_operation(in.operation_id, in.project_id, in.timeline_id,
                                                        kActionHeadUpdated, in.new_state_root,
                                                        in.occurred_at_unix_ms));
    fault_point("head:after_pending");

    auto db = open_or_fail();
    // An immediate transaction takes SQLite's write lock at its start, so no other writer can
    // change the head between the read below and the update.
    sqlite::ImmediateTransaction tx(*db);
    {
      // The inner block ends the SELECT statement before the ledger work and the writes begin.
      SQLite::Statement head(*db,
                             "SELECT current_state_root, status FROM vellum_timelines "
                             "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?3");
      bind_at(head, 1, in.project_id);
      bind_at(head, 2, in.timeline_id);
      bind_at(head, 3, kPublished);
      if (!head.executeStep()) fail(Error::invalid);
      const std::string current = text_column(head, 0);
      // The status is read again under the lock, because the timeline may have been archived after
      // the operation was prepared.
      if (text_column(head, 1) != "ACTIVE") fail(Error::conflict);
      if (current != in.expected_state_root) fail(Error::conflict);
      // A published operation has had its effect and its event. Writing it
      // again would move a head that has moved on since back to an old root
      // with no new event in the ledger; it is answered only while its
      // effect still stands.
      auto op = operation_row(*db, in.operation_id);
      // Take a published move from A to B. Repeated through `update_head`, the expected root is
      // read as B, equals the target, and the timeline is returned with no new event. Once the
      // head has gone on to C, the same repeat is a conflict. A direct repeat that still expects A
      // already failed at the comparison above.
      if (op && op->publication_status == kPublished) {
        if (current != in.new_state_root) fail(Error::conflict);
        tx.commit();
        return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
      }
    }

    // The event comes before the head update because its hash is stored in the active timeline row
    // and in the operation. If ingesting or linking fails, no timeline row has been touched yet.
    const std::string event_hash = ingest_or_fail(event_input(event_id, in.project_id, kActionHeadUpdated,
                                                              in.timeline_id, in.new_state_root, std::nullopt,
                                                              in.occurred_at_unix_ms, "head:" + in.operation_id));
    fault_point("head:after_ingest");
    link_or_fail(in.project_id, event_hash, in.new_state_root);
    fault_point("head:after_link");

    {
      // The update states the conditions of the earlier read again and must change exactly one
      // row. Zero rows means the head, status or publication no longer matches, and the move ends
      // as a conflict before the commit.
      SQLite::Statement move(*db,
                             "UPDATE vellum_timelines SET current_state_root = ?4 WHERE project_id = ?1 AND "
                             "timeline_id = ?2 AND publication_status = ?3 AND status = 'ACTIVE' AND "
                             "current_state_root = ?5");
      bind_at(move, 1, in.project_id);
      bind_at(move, 2, in.timeline_id);
      bind_at(move, 3, kPublished);
      bind_at(move, 4, in.new_state_root);
      bind_at(move, 5, in.expected_state_root);
      if (move.exec() != 1) fail(Error::conflict);
    }
    {
      // The active timeline row holds its own copy of the state root, which has to follow the
      // head. It matches just when this timeline is the active one, so zero changed rows is normal
      // and the count is not checked.
      SQLite::Statement carry(*db,
                              "UPDATE vellum_active_timeline SET state_root = ?3, switched_at_unix_ms = ?4, "
                              "switch_event_hash = ?5 WHERE project_id = ?1 AND timeline_id = ?2");
      bind_at(carry, 1, in.project_id);
      bind_at(carry, 2, in.timeline_id);
      bind_at(carry, 3, in.new_state_root);
      bind_at(carry, 4, in.occurred_at_unix_ms);
      bind_at(carry, 5, event_hash);
      carry.exec();
    }
    // A count above one stops the move before the commit, so neither the new head nor the active
    // row is kept.
    if (publish_operation(*db, in.operation_id, event_hash, true) > 1) fail(Error::integrity_failed);
    fault_point("head:before_commit");
    // The head, the active row and the operation's publication become visible together here.
    tx.commit();
    // The answer is read back after the commit, so it shows the stored timeline. A timeline that
    // can't be found at this point is an integrity failure, not a wrong request.
    return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
  });
}

}  // namespace

// Moves a head for callers that don't name the root they expect: the current one is read and used
// as the expectation.
TimelineOutcome<TimelineV0> update_head(std::string_view operation_id, std::string_view project_id,
                                        std::string_view timeline_id, std::string_view new_state_root,
                                        std::int64_t occurred_at_unix_ms, Proof proof) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const TimelineV0 current = get_timeline_or(project_id, timeline_id, Error::invalid);
    CompareAndSetTimelineHeadInput in;
    in.operation_id = std::string(operation_id);
    in.project_id = std::string(project_id);
    in.timeline_id = std::string(timeline_id);
    // This read is outside the transaction. If it sees A and another call moves the head to B
    // first, the comparison with A fails and this call ends as a conflict, so the other move is
    // not overwritten.
    in.expected_state_root = current.current_state_root;
    in.new_state_root = std::string(new_state_root);
    in.occurred_at_unix_ms = occurred_at_unix_ms;
    return must(compare_and_set_head(in, proof));
  });
}

// The entry for callers with no proof of their own: it always asks for a fresh one.
TimelineOutcome<TimelineV0> update_timeline_head(std::string_view operation_id, std::string_view project_id,
                                                std::string_view timeline_id, std::string_view new_state_root,
                                                std::int64_t occurred_at_unix_ms) {
  return update_head(operation_id, project_id, timeline_id, new_state_root, occurred_at_unix_ms, Proof::fresh);
}

}  // namespace pavo::vellum_timeline
