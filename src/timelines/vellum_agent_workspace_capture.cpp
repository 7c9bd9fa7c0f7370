// Captures of isolated workspaces: the capture context of a lease, the
// pending capture recorded on it, the capture itself (scan, store, verify,
// then the timeline's head moved by compare-and-set) and its
// acknowledgement, and the steps that releases share with them.
#include "timelines/vellum_agent_workspace.h"

#include <utility>

#include "states/vellum_state_store.h"
#include "timelines/vellum_agent_workspace_internal.h"

namespace pavo::vellum_agent_workspace {
namespace {

// An empty optional matches nothing, not even an empty string, so a lease with no recorded value
// fails the comparison instead of passing it.
bool equals(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

}  // namespace

// The two failures tell a caller different things: store_unavailable means the check itself could
// not be made, conflict means it was made and the state is not restorable.
RoomResult<void> verify_restorable(std::string_view project_id, std::string_view state_root) {
  auto verified = vellum_state_store::verify_state_fresh(project_id, state_root);
  if (!verified) return fail(Error::store_unavailable);
  if (verified->availability != StateAvailability::restorable) return fail(Error::conflict);
  return {};
}

// Asks the timeline for a time already recorded under the same operation, project, timeline and
// new root, so that a repeated move carries the time of the first one.
std::int64_t head_move_time(const CompareAndSetTimelineHeadInput& move, std::int64_t otherwise) {
  auto recorded = vellum_timeline::recorded_head_move_time(move.operation_id, move.project_id, move.timeline_id,
                                                           move.new_state_root);
  // There are two layers here, the result of the lookup and the optional inside it. A failed
  // lookup and an absent record both fall back to `otherwise`, so a failure is not reported to the
  // caller.
  return recorded && *recorded ? **recorded : otherwise;
}

// ==== capture and acknowledgement =============================================================

RoomResult<CaptureContext> capture_context_locked(const LockedProfiles& locked, std::string_view project_id,
                                                  std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<CaptureContext> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
    if (lease == nullptr || lease->room_kind == RoomKind::canonical) return fail(Error::write_denied);
    if (!lease->timeline_id || !lease->workspace_id) return fail(Error::invalid);
    CaptureContext context;
    // The status is passed on without being judged, so a context is also given for a lease that is
    // pending or finally released. Callers must check it before they act on the room.
    context.status = lease->status;
    context.timeline_id = *lease->timeline_id;
    context.workspace_id = *lease->workspace_id;
    context.pending_state_root = lease->pending_state_root;
    context.pending_expected_state_root = lease->pending_expected_state_root;
    context.pending_operation_id = lease->pending_operation_id;
    return context;
  });
}

// Accepts a lease that is already pending as well as an active one, because capture_isolated marks
// it a second time when the head did not move. Earlier pending values are overwritten without a
// comparison, so the caller must have matched them first.
RoomResult<void> set_capture_pending_locked(const LockedProfiles& locked, std::string_view project_id,
                                            std::string_view session_principal_id, std::string_view state_root,
                                            std::string_view expected_state_root, std::string_view operation_id) {
  return guarded([&]() -> RoomResult<void> {
    if (!valid_hex64(state_root) || !valid_hex64(expected_state_root) || !valid_room_id(operation_id)) {
      return fail(Error::invalid);
    }
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    RoomLease* lease = find_lease(registry, project_id, session_principal_id);
    if (lease == nullptr) return fail(Error::write_denied);
    // raise_revision stands last so that it runs only once the kind and status have passed; a
    // refused lease keeps its revision.
    if (lease->room_kind != RoomKind::isolated ||
        (lease->status != RoomLeaseStatus::active && lease->status != RoomLeaseStatus::captured_head_pending) ||
        !raise_revision(registry, *lease)) {
      return fail(Error::conflict);
    }
    // The three values and the status change together and are saved in one step. A pending lease
    // without its root could not be resumed: capture_isolated answers invalid for it.
    lease->pending_state_root = std::string(state_root);
    lease->pending_expected_state_root = std::string(expected_state_root);
    lease->pending_operation_id = std::string(operation_id);
    lease->status = RoomLeaseStatus::captured_head_pending;
    return save_registry(locked, registry);
  });
}

// The inverse of set_capture_pending_locked. The given root must equal the pending one, so
// acknowledging an older capture cannot clear a newer one, and a second clear ends in conflict
// because the lease is active again.
RoomResult<void> clear_capture_pending_locked(const LockedProfiles& locked, std::string_view project_id,
                                              std::string_view session_principal_id, std::string_view state_root) {
  return guarded([&]() -> RoomResult<void> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    RoomLease* lease = find_lease(registry, project_id, session_principal_id);
    if (lease == nullptr) return fail(Error::write_denied);
    if (lease->room_kind != RoomKind::isolated || lease->status != RoomLeaseStatus::captured_head_pending ||
        !equals(lease->pending_state_root, state_root) || !raise_revision(registry, *lease)) {
      return fail(Error::conflict);
    }
    lease->pending_state_root.reset();
    lease->pending_expected_state_root.reset();
    lease->pending_operation_id.reset();
    lease->status = RoomLeaseStatus::active;
    return save_registry(locked, registry);
  });
}

// The registry is visited in short in_room steps, with the scan, the store and the head move
// between them. The lease can therefore change in between, which is why set_capture_pending_locked
// checks its kind and status again.
RoomResult<IsolatedCaptureResult> capture_isolated(std::string_view project_id,
                                                   std::string_view session_principal_id,
                                                   std::string_view timeline_id, std::string_view operation_id,
                                                   std::string_view expected_current_state_root) {
  return guarded([&]() -> RoomResult<IsolatedCaptureResult> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(timeline_id) ||
        !valid_room_id(operation_id) || !valid_hex64(expected_current_state_root)) {
      return fail(Error::invalid);
    }
    // This scoped id, not the caller's raw one, is recorded on the lease and given to the
    // timeline. A repeated call must derive it in the same way to match the pending capture.
    auto head_operation = vellum_timeline::project_scoped_operation_id(project_id, operation_id);
    if (!head_operation) return fail(Error::invalid);
    auto store = open_store();
    if (!store) return fail(store.error());
    auto context = in_room(*store, [&](const LockedProfiles& locked) {
      return capture_context_locked(locked, project_id, session_principal_id);
    });
    if (!context) return fail(context.error());
    // The caller names the room it means to capture; another timeline's
    // room is not this one.
    if (context->timeline_id != timeline_id) return fail(Error::conflict);
    if (context->status == RoomLeaseStatus::recovery_required ||
        context->status == RoomLeaseStatus::released_final) {
      return fail(Error::write_denied);
    }
    auto timeline = vellum_timeline::get_timeline(project_id, context->timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline || (*timeline)->status != TimelineStatus::active) return fail(Error::conflict);
    // This head was read before the scan and may be out of date by the time of the move; the
    // compare-and-set below has the final say.
    const std::string head = (*timeline)->current_state_root;

    IsolatedCaptureResult result;
    result.project_id = std::string(project_id);
    result.timeline_id = context->timeline_id;
    result.workspace_id = context->workspace_id;
    StoredState in_hand;

    if (context->status == RoomLeaseStatus::active) {
      // Checked before the scan, so that a caller with an outdated root stores nothing and leaves
      // the lease as it was.
      if (head != expected_current_state_root) return fail(Error::conflict);
      auto root = isolated_workspace_root(project_id, context->workspace_id);
      if (!root) return fail(root.error());
      auto files = scan_isolated_workspace(*root);
      if (!files) return fail(files.error());
      auto stored = vellum_state_store::store_state(project_id, kCoveragePolicyVersion, *files);
      if (!stored) return fail(Error::store_unavailable);
      if (auto verified = verify_restorable(project_id, stored->state_root); !verified) {
        return fail(verified.error());
      }
      // The lease is marked before the head moves, so an interruption can be resumed. Say the
      // expected root is A and the stored one B: if the process stops before the move, a repeat
      // finds head A and moves it; if it stops after, the repeat finds head B and reports it
      // reconciled.
      auto marked = in_room(*store, [&](const LockedProfiles& locked) {
        return set_capture_pending_locked(locked, project_id, session_principal_id, stored->state_root,
                                          expected_current_state_root, *head_operation);
      });
      if (!marked) return fail(marked.error());
      in_hand = std::move(*stored);
    } else {
      // A repeated capture goes on with the pending one, and only with it.
      if (!context->pending_state_root) return fail(Error::invalid);
      if (!equals(context->pending_expected_state_root, expected_current_state_root) ||
          !equals(context->pending_operation_id, *head_operation)) {
        return fail(Error::conflict);
      }
      const std::string pending_root = *context->pending_state_root;
      // The workspace is not scanned again on this path. Files edited since the pending capture
      // are not part of it and wait for a capture made after the acknowledgement.
      auto summary = vellum_state_store::get_stored_state(project_id, pending_root);
      if (!summary) return fail(Error::store_unavailable);
      if (!*summary) return fail(Error::conflict);
      if (auto verified = verify_restorable(project_id, pending_root); !verified) return fail(verified.error());
      result.state_root = pending_root;
      result.file_count = (*summary)->file_count;
      // An earlier call moved the head but was not acknowledged. The lease stays pending until
      // acknowledge_capture clears it.
      if (head == pending_root) {
        result.status = std::string(kCaptureHeadReconciled);
        return result;
      }
      // The head is at neither the expected nor the pending root, so something else moved it and a
      // compare-and-set from the expected root is not tried. The lease keeps its pending capture.
      if (head != expected_current_state_root) {
        result.status = std::string(kCaptureHeadPending);
        return result;
      }
      in_hand = std::move(**summary);
    }

    result.state_root = in_hand.state_root;
    result.file_count = in_hand.file_count;
    CompareAndSetTimelineHeadInput move;
    move.operation_id = *head_operation;
    move.project_id = std::string(project_id);
    move.timeline_id = context->timeline_id;
    move.expected_state_root = std::string(expected_current_state_root);
    move.new_state_root = in_hand.state_root;
    // Must come after the other fields are set, since the lookup reads them from `move`. The
    // fallback is the stored state's creation time rather than the clock, so a resumed capture
    // offers the same time again.
    move.occurred_at_unix_ms = head_move_time(move, in_hand.created_at_unix_ms);
    // Success leaves the lease pending too; only the acknowledgement makes it active.
    if (vellum_timeline::compare_and_set_timeline_head(move)) {
      result.status = std::string(kCaptureHeadUpdated);
      return result;
    }
    // Whatever stopped the head, the capture stays pending on the lease.
    auto remarked = in_room(*store, [&](const LockedProfiles& locked) {
      return set_capture_pending_locked(locked, project_id, session_principal_id, in_hand.state_root,
                                        expected_current_state_root, *head_operation);
    });
    if (!remarked) return fail(remarked.error());
    // A head that did not move is a successful result with this status, not an error, so callers
    // must read the status.
    result.status = std::string(kCaptureHeadPending);
    return result;
  });
}

RoomResult<RoomAssignment> acknowledge_capture(std::string_view project_id, std::string_view session_principal_id,
                                               std::string_view state_root) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_hex64(state_root)) {
      return fail(Error::invalid);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    auto context = in_room(*store, [&](const LockedProfiles& locked) {
      return capture_context_locked(locked, project_id, session_principal_id);
    });
    if (!context) return fail(context.error());
    // A lease with nothing pending fails here as well, so repeating a finished acknowledgement
    // gives conflict.
    if (!equals(context->pending_state_root, state_root)) return fail(Error::conflict);
    if (auto verified = verify_restorable(project_id, state_root); !verified) return fail(verified.error());
    auto timeline = vellum_timeline::get_timeline(project_id, context->timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    // The pending mark is given up only once the head is at this state. With B pending and the
    // head still at A, this is a conflict and the lease stays pending, so capture_isolated can be
    // repeated.
    if (!*timeline || (*timeline)->status != TimelineStatus::active ||
        (*timeline)->current_state_root != state_root) {
      return fail(Error::conflict);
    }
    // The root is compared again inside this step, because the lease may have changed since the
    // context was read.
    auto cleared = in_room(*store, [&](const LockedProfiles& locked) {
      return clear_capture_pending_locked(locked, project_id, session_principal_id, state_root);
    });
    if (!cleared) return fail(cleared.error());
    return in_room(*store, [&](const LockedProfiles& locked) {
      return status_locked(locked, project_id, session_principal_id);
    });
  });
}

}  // namespace pavo::vellum_agent_workspace
