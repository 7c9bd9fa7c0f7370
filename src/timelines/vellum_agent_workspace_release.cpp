// Release of a session's room, with the capture still pending on it settled
// first and its isolated workspace removed after, and the timelines that a
// session without an isolated room creates.
#include "timelines/vellum_agent_workspace.h"

#include <mutex>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "core/clock.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_agent_workspace_internal.h"

namespace pavo::vellum_agent_workspace {
namespace {

// The timeline row whatever its publication: a creation stopped after its
// first phase is visible only here.
RoomResult<std::optional<TimelineV0>> unpublished_timeline(std::string_view project_id,
                                                           std::string_view timeline_id) {
  // The lookup opens its own connection, so it sees what is committed at this moment. A failed
  // open and a failed read, such as a row with an unknown status word, both end as
  // store_unavailable; an empty optional means there is no such row at all.
  auto db = vellum_timeline::open_connection();
  if (!db) return fail(Error::store_unavailable);
  auto row = vellum_timeline::get_any_timeline(**db, project_id, timeline_id);
  if (!row) return fail(Error::store_unavailable);
  return std::move(*row);
}

}  // namespace

// ==== release and session timelines ===========================================================

RoomResult<std::optional<PendingCaptureForRelease>> pending_capture_for_release_locked(
    const LockedProfiles& locked, std::string_view project_id, std::string_view session_principal_id) {
  // Runs inside the caller's room transaction and copies the four texts out of the registry, so
  // the answer stays usable after the lock is released. An empty optional, for no lease or a lease
  // in another status, means nothing has to be settled and is not an error.
  return guarded([&]() -> RoomResult<std::optional<PendingCaptureForRelease>> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
    if (lease == nullptr || lease->status != RoomLeaseStatus::captured_head_pending) {
      return std::optional<PendingCaptureForRelease>();
    }
    // validate_registry already refuses a pending lease that is canonical or lacks one of these
    // fields; the check here guards the dereferences that follow.
    if (lease->room_kind == RoomKind::canonical || !lease->timeline_id || !lease->pending_state_root ||
        !lease->pending_expected_state_root || !lease->pending_operation_id) {
      return fail(Error::invalid);
    }
    return std::optional<PendingCaptureForRelease>(PendingCaptureForRelease{
        *lease->timeline_id, *lease->pending_state_root, *lease->pending_expected_state_root,
        *lease->pending_operation_id});
  });
}

// Must be called without the store lock, since clear takes it in a transaction of its own. Success
// does not mean that the pending mark is gone: an archived timeline, a head that is at neither
// root, or a move that did not succeed leaves the lease as it is, and release goes on from there.
RoomResult<void> reconcile_pending_capture_for_release(const ProfileStore& store, std::string_view project_id,
                                                       std::string_view session_principal_id,
                                                       const PendingCaptureForRelease& pending) {
  return guarded([&]() -> RoomResult<void> {
    auto summary = vellum_state_store::get_stored_state(project_id, pending.pending_state_root);
    if (!summary) return fail(Error::store_unavailable);
    // A state that is not stored is a conflict, while a store that cannot be read is unavailable.
    // Both are settled before the head is touched, so the head never moves here to a state that
    // failed verification.
    if (!*summary) return fail(Error::conflict);
    if (auto verified = verify_restorable(project_id, pending.pending_state_root); !verified) {
      return fail(verified.error());
    }
    auto timeline = vellum_timeline::get_timeline(project_id, pending.timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline) return fail(Error::conflict);
    if ((*timeline)->status != TimelineStatus::active) return {};
    // Passes the pending root along, so the clearing names the capture that was settled and not
    // just the session.
    const auto clear = [&]() {
      return in_room(store, [&](const LockedProfiles& locked) {
        return clear_capture_pending_locked(locked, project_id, session_principal_id, pending.pending_state_root);
      });
    };
    const std::string& head = (*timeline)->current_state_root;
    // With expected root A and pending root B, a head at B means the move was already made and
    // only the mark is left to clear. A head at A is moved to B first and then cleared. A head at
    // some C belongs to neither case, so nothing is changed.
    if (head == pending.pending_state_root) return clear();
    if (head == pending.pending_expected_state_root) {
      CompareAndSetTimelineHeadInput move;
      move.operation_id = pending.pending_operation_id;
      move.project_id = std::string(project_id);
      move.timeline_id = pending.timeline_id;
      move.expected_state_root = pending.pending_expected_state_root;
      move.new_state_root = pending.pending_state_root;
      // The ids and roots of the move are filled in before this call because head_move_time looks
      // for an earlier attempt of this same move. The state's creation time is the fallback.
      move.occurred_at_unix_ms = head_move_time(move, (*summary)->created_at_unix_ms);
      if (vellum_timeline::compare_and_set_timeline_head(move)) return clear();
    }
    return {};
  });
}

RoomResult<RoomAssignment> release(std::string_view project_id, std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id)) return fail(Error::invalid);
    // Taken before the store is opened and held until return, so it covers the folder removal too.
    // It waits for every shared holder to leave, and new ones wait until the release has ended.
    const std::unique_lock no_write_in_flight(rooms_in_use());
    auto store = open_store();
    if (!store) return fail(store.error());
    // Each step below is a transaction of its own. This one has to end before the settling starts,
    // because the settling takes the same store lock again.
    auto pending = in_room(*store, [&](const LockedProfiles& locked) {
      return pending_capture_for_release_locked(locked, project_id, session_principal_id);
    });
    if (!pending) return fail(pending.error());
    if (*pending) {
      auto settled = reconcile_pending_capture_for_release(*store, project_id, session_principal_id, **pending);
      if (!settled) return fail(settled.error());
    }
    // The room is read before it is released: its kind and workspace id, needed for the folder
    // removal, are taken from this answer.
    auto room = in_room(*store, [&](const LockedProfiles& locked) {
      return status_locked(locked, project_id, session_principal_id);
    });
    if (!room) return fail(room.error());
    auto released = in_room(*store, [&](const LockedProfiles& locked) {
      return release_locked(locked, project_id, session_principal_id);
    });
    if (!released) return fail(released.error());
    // The folder goes only after the release has answered with the final state. If the removal
    // fails, the caller gets an error although the lease is already released; drop_old_released
    // keeps that lease while the folder remains, so the workspace id is not lost.
    if (released->state == kRoomStateReleasedFinal && room->room_kind == RoomKind::isolated) {
      if (!room->workspace_id) return fail(Error::invalid);
      auto folder = isolated_workspace_root(project_id, *room->workspace_id);
      if (!folder) return fail(folder.error());
      if (auto removed = remove_workspace_folder(*folder); !removed) return fail(removed.error());
    }
    return released;
  });
}

RoomResult<TimelineV0> create_timeline_for_unassigned_session(std::string_view project_id,
                                                              std::string_view session_principal_id,
                                                              std::string_view operation_id,
                                                              std::optional<std::string_view> parent_timeline_id,
                                                              std::string_view fork_state_root,
                                                              std::string_view label) {
  return guarded([&]() -> RoomResult<TimelineV0> {
    // Trimmed before the checks and the comparison, so "  draft " and "draft" are the same request
    // and a label of white space alone is invalid.
    const std::string trimmed(vellum_timeline::trim_label(label));
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(operation_id) ||
        !valid_hex64(fork_state_root) || trimmed.empty()) {
      return fail(Error::invalid);
    }
    auto room = status(project_id, session_principal_id);
    if (!room) return fail(room.error());
    // A session in any other state, such as one with an isolated room, is refused before anything
    // is written.
    if (room->state != kRoomStateCanonicalActive && room->state != kRoomStateUnassigned) {
      return fail(Error::write_denied);
    }
    if (auto verified = verify_restorable(project_id, fork_state_root); !verified) return fail(verified.error());
    // The id is derived from the project and the operation id, so a repeated request arrives at
    // the same timeline and can be recognised below.
    auto timeline_id = vellum_timeline::project_scoped_timeline_id(project_id, operation_id);
    if (!timeline_id) return fail(Error::invalid);
    auto existing = vellum_timeline::get_timeline(project_id, *timeline_id);
    if (!existing) return fail(Error::store_unavailable);
    const std::optional<std::string> parent =
        parent_timeline_id ? std::optional<std::string>(std::string(*parent_timeline_id)) : std::nullopt;
    // The creation time is left out of the comparison, since a repetition comes later. An archived
    // timeline does not match, so repeating its request is a conflict.
    const auto same_request = [&](const TimelineV0& found) {
      return found.status == TimelineStatus::active && found.parent_timeline_id == parent &&
             found.fork_state_root == fork_state_root && found.label == trimmed;
    };
    if (*existing) {
      // The same request again answers the timeline it made.
      if (same_request(**existing)) return **existing;
      return fail(Error::conflict);
    }
    // A creation stopped after its first phase left its row unpublished at
    // the time it took then; the same request completes it at that time,
    // since a new time would meet the row as another request for good.
    auto unpublished = unpublished_timeline(project_id, *timeline_id);
    if (!unpublished) return fail(unpublished.error());
    std::int64_t created_at = 0;
    if (*unpublished) {
      if (!same_request(**unpublished)) return fail(Error::conflict);
      created_at = (*unpublished)->created_at_unix_ms;
    } else {
      // The clock is read only when no row exists yet.
      const auto now = clock::now_unix_ms();
      if (!now) return fail(Error::store_unavailable);
      created_at = *now;
    }
    CreateTimelineInput input;
    input.timeline_id = *timeline_id;
    input.project_id = std::string(project_id);
    input.fork_state_root = std::string(fork_state_root);
    input.label = trimmed;
    input.parent_timeline_id = parent;
    input.created_at_unix_ms = created_at;
    auto created = vellum_timeline::create_timeline(input);
    if (!created) {
      switch (created.error()) {
        case TimelineError::invalid: return fail(Error::invalid);
        case TimelineError::conflict: return fail(Error::conflict);
        default: return fail(Error::store_unavailable);
      }
    }
    return std::move(*created);
  });
}

}  // namespace pavo::vellum_agent_workspace
