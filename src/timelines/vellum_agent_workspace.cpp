// Session rooms (vellum_agent_workspace.h): the error codes, the text rules,
// room transactions, binding, status and release of leases, write authority
// and the JSON forms. Beside it: the registry file in
// vellum_agent_workspace_registry.cpp, isolated workspace folders in
// vellum_agent_workspace_folders.cpp, captures in
// vellum_agent_workspace_capture.cpp, releases with their pending captures and
// session timelines in vellum_agent_workspace_release.cpp; their shared steps
// in vellum_agent_workspace_internal.h.
#include "timelines/vellum_agent_workspace.h"

#include <algorithm>
#include <utility>

#include "core/hash.h"
#include "core/text.h"
#include "timelines/vellum_agent_workspace_internal.h"

namespace pavo {

// Turns an error into its text by a switch that names every enumerator and has no default, so a
// compiler can warn when a new error is added without a text here. The views point at string
// literals, so they stay valid for the whole run of the program.
std::string_view code(RoomAuthorityError error) {
  switch (error) {
    case Error::store_unavailable: return "room_authority_store_unavailable";
    case Error::invalid: return "room_authority_invalid";
    case Error::conflict: return "room_authority_conflict";
    case Error::write_denied: return "room_write_denied";
    case Error::vellum_invalid: return "vellum_invalid";
    case Error::vellum_version_unsupported: return "vellum_version_unsupported";
    case Error::vellum_integrity_conflict: return "vellum_integrity_conflict";
    case Error::vellum_store_failed: return "vellum_store_failed";
    case Error::vellum_integrity_failed: return "vellum_integrity_failed";
    case Error::profile_home_unavailable: return "profile_home_unavailable";
    case Error::profile_directory_invalid: return "profile_directory_invalid";
    case Error::profile_permissions_invalid: return "profile_permissions_invalid";
    case Error::profile_read_failed: return "profile_read_failed";
    case Error::profile_invalid: return "profile_invalid";
    case Error::profile_version_unsupported: return "profile_version_unsupported";
    case Error::profile_revision_conflict: return "profile_revision_conflict";
    case Error::profile_store_busy: return "profile_store_busy";
    case Error::profile_write_failed: return "profile_write_failed";
    case Error::profile_commit_durability_unknown: return "profile_commit_durability_unknown";
    case Error::profile_setup_recovery_required: return "profile_setup_recovery_required";
  }
  // Reached only when the value is none of the named errors, for example 20 cast to the enum; it
  // then reads as "room_authority_invalid" instead of running off the end.
  return "room_authority_invalid";
}

namespace vellum_agent_workspace {

namespace {

// Inclusive limit, in bytes and not characters: an id of 256 bytes passes, one of 257 is refused.
constexpr std::size_t kMaxIdBytes = 256;

// By project, then session, bytewise (char_traits compares as unsigned
// bytes); stable, so the file order of equal keys never changes.
void sort_leases(RoomRegistry& registry) {
  // The sort moves leases within the vector, so a pointer or reference to a lease taken earlier
  // may name a different one afterwards. The bind functions look their lease up again for this
  // reason.
  std::stable_sort(registry.leases.begin(), registry.leases.end(), [](const RoomLease& a, const RoomLease& b) {
    if (a.project_id != b.project_id) return a.project_id < b.project_id;
    return a.session_principal_id < b.session_principal_id;
  });
}

}  // namespace

// The std::unexpected converts into a RoomResult of whatever value type the caller returns, so one
// helper serves all the functions here.
std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// Opens the current user's profile store and folds every reason for a failure into
// store_unavailable; the store's own error is not passed on.
RoomResult<ProfileStore> open_store() {
  auto store = ProfileStore::for_current_user();
  if (!store) return fail(Error::store_unavailable);
  return std::move(*store);
}

// ==== texts ===================================================================================

bool valid_room_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  // The ranges are spelled out so the answer does not depend on the locale. Bytes of non-ASCII
  // UTF-8 characters match none of them, so "room-1:a" passes while "a/b" and "é" fail.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// ==== binding, status and write authority ======================================================

RoomAssignment assignment_for(std::string_view project_id, std::uint64_t registry_revision, const RoomLease* lease) {
  // Builds the answer from a lease looked up by the caller. A null lease means unassigned: the ids
  // and the room kind stay empty. A pair whose released lease was dropped also has no lease, so
  // callers must test for that first or it would wrongly read as unassigned.
  RoomAssignment out;
  out.project_id = std::string(project_id);
  out.registry_revision = registry_revision;
  if (lease == nullptr) {
    out.state = std::string(kRoomStateUnassigned);
    return out;
  }
  // Every status sets the state text here. There is no default, so a status added to the enum
  // without a case would leave `state` empty.
  switch (lease->status) {
    case RoomLeaseStatus::active:
      // Only an active lease tells the two room kinds apart in its state text; for the other
      // statuses the caller reads `room_kind`.
      out.state = std::string(lease->room_kind == RoomKind::canonical ? kRoomStateCanonicalActive
                                                                      : kRoomStateIsolatedActive);
      break;
    case RoomLeaseStatus::captured_head_pending: out.state = std::string(kRoomStateCapturedHeadPending); break;
    case RoomLeaseStatus::recovery_required: out.state = std::string(kRoomStateRecoveryRequired); break;
    case RoomLeaseStatus::released_final: out.state = std::string(kRoomStateReleasedFinal); break;
  }
  // Copied whatever the status, so a lease that is released but still recorded goes on naming its
  // room, timeline and workspace.
  out.room_kind = lease->room_kind;
  out.lease_id = lease->lease_id;
  out.timeline_id = lease->timeline_id;
  out.workspace_id = lease->workspace_id;
  return out;
}

namespace {

// The answer for a pair whose released lease was dropped: released, with
// the lease's own values no longer known.
RoomAssignment dropped_assignment(std::string_view project_id, std::uint64_t registry_revision) {
  // The state text equals that of a released lease still on record, so a reader of RELEASED_FINAL
  // must not count on a lease id or a room kind being there.
  RoomAssignment out;
  out.project_id = std::string(project_id);
  out.state = std::string(kRoomStateReleasedFinal);
  out.registry_revision = registry_revision;
  return out;
}

}  // namespace

namespace {

// A session's room operation that needs nothing but the two ids: both
// checked, then `locked_step` in one room transaction.
template <class LockedStep>
RoomResult<RoomAssignment> session_room_step(std::string_view project_id, std::string_view session_principal_id,
                                             LockedStep locked_step) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    // Both ids are checked before the store is opened, so malformed input is answered as invalid
    // even when the store is unavailable. The locked steps do not repeat this check.
    if (!text::valid_project_id(project_id) || !hash::valid_hash_text(session_principal_id)) return fail(Error::invalid);
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) {
      return locked_step(locked, project_id, session_principal_id);
    });
  });
}

}  // namespace

// Reads the registry afresh within the caller's transaction and changes nothing. It expects ids
// that were already checked.
RoomResult<RoomAssignment> status_locked(const LockedProfiles& locked, std::string_view project_id,
                                         std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
    // The lease is looked for first, as it still holds its own values; the record of dropped pairs
    // matters only when there is none. Without this step a released session would look as if it
    // could still bind the project.
    if (lease == nullptr && released_and_dropped(*registry, project_id, session_principal_id)) {
      return dropped_assignment(project_id, registry->revision);
    }
    return assignment_for(project_id, registry->revision, lease);
  });
}

// Opens a room transaction of its own. Code already inside one calls status_locked, because an
// overlapping room operation fails instead of waiting.
RoomResult<RoomAssignment> status(std::string_view project_id, std::string_view session_principal_id) {
  return session_room_step(project_id, session_principal_id, status_locked);
}

// Gives the session the project's canonical room, taking it from the present holder if there is
// one. All changes are made to a local copy of the registry, so any failure before the save leaves
// the file as it was, the former holder's lease included.
RoomResult<RoomAssignment> bind_canonical_locked(const LockedProfiles& locked, std::string_view project_id,
                                                 std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    // Binding again is harmless: an existing lease is answered as it stands, with no new lease id
    // and no save. That covers released, pending and recovery states too, so success does not by
    // itself mean that the session may write; the caller must read the state.
    if (const RoomLease* own = find_lease(registry, project_id, session_principal_id)) {
      // An active isolated room is not turned back into a canonical one, as that would silently
      // move the session's writes into the project folder.
      if (own->status == RoomLeaseStatus::active && own->room_kind == RoomKind::isolated) {
        return fail(Error::conflict);
      }
      return assignment_for(project_id, registry.revision, own);
    }
    // Released is final, also once the released lease was dropped.
    if (released_and_dropped(registry, project_id, session_principal_id)) {
      return dropped_assignment(project_id, registry.revision);
    }
    // The session has no lease in this project at this point, so a live lease found here belongs
    // to another project. This comes before the takeover, so a session that may not bind does not
    // push anyone out.
    if (holds_live_lease(registry, session_principal_id)) return fail(Error::conflict);
    // The project's canonical room goes to the newest session.
    for (auto& lease : registry.leases) {
      // The loop stops at the first match, so it relies on a project having at most one live
      // canonical lease.
      if (lease.project_id == project_id && lease.room_kind == RoomKind::canonical && live(lease)) {
        if (!raise_revision(registry, lease)) return fail(Error::conflict);
        lease.status = RoomLeaseStatus::released_final;
        lease.last_renewed_at_unix_ms.reset();
        break;
      }
    }
    // Checked after the takeover, which raises the revision as well, so that the addition below
    // cannot pass the limit.
    if (registry.revision == kMaxRevision) return fail(Error::conflict);
    auto lease_id = new_lease_id();
    if (!lease_id) return fail(lease_id.error());
    RoomLease lease;
    lease.project_id = std::string(project_id);
    lease.session_principal_id = std::string(session_principal_id);
    lease.room_kind = RoomKind::canonical;
    lease.lease_id = std::move(*lease_id);
    lease.status = RoomLeaseStatus::active;
    // The new lease carries the revision the registry is about to get: with the registry at 7, the
    // lease is stamped 8 and the registry then moves to 8.
    lease.revision = registry.revision + 1;
    registry.leases.push_back(std::move(lease));
    registry.revision += 1;
    sort_leases(registry);
    if (auto saved = save_bound_registry(locked, registry); !saved) return fail(saved.error());
    // Looked up again because the lease was moved into the vector, which was then sorted and may
    // have been trimmed by the save.
    const RoomLease* saved_lease = find_lease(registry, project_id, session_principal_id);
    if (saved_lease == nullptr) return fail(Error::store_unavailable);
    return assignment_for(project_id, registry.revision, saved_lease);
  });
}

RoomResult<RoomAssignment> bind_canonical(std::string_view project_id, std::string_view session_principal_id) {
  return session_room_step(project_id, session_principal_id, bind_canonical_locked);
}

// Grants an isolated room either by converting the session's active canonical lease in place or by
// adding a new lease. Unlike the canonical bind it is not repeatable: a session that already has
// an isolated lease gets a conflict, even for the same timeline.
RoomResult<RoomAssignment> bind_isolated_locked(const LockedProfiles& locked, std::string_view project_id,
                                                std::string_view session_principal_id,
                                                std::string_view timeline_id, std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    // One timeline of a project has at most one isolated room.
    for (const auto& lease : registry.leases) {
      // The session's own lease is left out here and judged below. The project is compared too, so
      // equal timeline ids in two projects do not clash.
      if (live(lease) && lease.room_kind == RoomKind::isolated && lease.project_id == project_id &&
          lease.session_principal_id != session_principal_id && lease.timeline_id == timeline_id) {
        return fail(Error::conflict);
      }
    }
    // A released pair is a conflict here, whereas the canonical bind answers with the released
    // state.
    if (released_and_dropped(registry, project_id, session_principal_id)) return fail(Error::conflict);
    if (RoomLease* own = find_lease(registry, project_id, session_principal_id)) {
      // Everything that could refuse the conversion, the revision limit included, is tested before
      // the lease is touched.
      if (own->status != RoomLeaseStatus::active || own->room_kind != RoomKind::canonical ||
          registry.revision == kMaxRevision) {
        return fail(Error::conflict);
      }
      auto lease_id = new_lease_id();
      if (!lease_id) return fail(lease_id.error());
      own->room_kind = RoomKind::isolated;
      own->timeline_id = std::string(timeline_id);
      own->workspace_id = std::string(workspace_id);
      // The fresh id ends the canonical grant: a writer still holding the old id is refused by
      // validate_write_lease, although the session keeps an active lease.
      own->lease_id = std::move(*lease_id);
      own->last_renewed_at_unix_ms.reset();
      // The pending fields may be present only while a capture is pending, so an active lease must
      // be saved without them.
      own->pending_state_root.reset();
      own->pending_expected_state_root.reset();
      own->pending_operation_id.reset();
      own->status = RoomLeaseStatus::active;
      // The limit was ruled out above, so the result is not tested. Project and session are
      // unchanged, so this branch needs no new sort.
      raise_revision(registry, *own);
    } else {
      if (holds_live_lease(registry, session_principal_id)) return fail(Error::conflict);
      if (registry.revision == kMaxRevision) return fail(Error::conflict);
      auto lease_id = new_lease_id();
      if (!lease_id) return fail(lease_id.error());
      RoomLease lease;
      lease.project_id = std::string(project_id);
      lease.session_principal_id = std::string(session_principal_id);
      lease.room_kind = RoomKind::isolated;
      lease.timeline_id = std::string(timeline_id);
      lease.workspace_id = std::string(workspace_id);
      lease.lease_id = std::move(*lease_id);
      lease.status = RoomLeaseStatus::active;
      lease.revision = registry.revision + 1;
      registry.leases.push_back(std::move(lease));
      registry.revision += 1;
      sort_leases(registry);
    }
    if (auto saved = save_bound_registry(locked, registry); !saved) return fail(saved.error());
    const RoomLease* saved_lease = find_lease(registry, project_id, session_principal_id);
    if (saved_lease == nullptr) return fail(Error::store_unavailable);
    return assignment_for(project_id, registry.revision, saved_lease);
  });
}

// Ends an active lease and keeps it on record as released. Calling it again changes nothing and
// answers the released state.
RoomResult<RoomAssignment> release_locked(const LockedProfiles& locked, std::string_view project_id,
                                          std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    RoomLease* lease = find_lease(registry, project_id, session_principal_id);
    if (lease == nullptr && released_and_dropped(registry, project_id, session_principal_id)) {
      return dropped_assignment(project_id, registry.revision);
    }
    // With no lease the answer is unassigned. A lease with a pending capture or in need of
    // recovery is reported unchanged, not released, so the caller must check the state; a pending
    // capture has to be settled first.
    if (lease == nullptr || lease->status != RoomLeaseStatus::active) {
      return assignment_for(project_id, registry.revision, lease);
    }
    // Raised before the status changes, so a failure here ends the call with the lease still
    // active.
    if (!raise_revision(registry, *lease)) return fail(Error::conflict);
    lease->status = RoomLeaseStatus::released_final;
    lease->last_renewed_at_unix_ms.reset();
    if (auto saved = save_registry(locked, registry); !saved) return fail(saved.error());
    // The save may drop older released leases and shift the rest, so the earlier pointer must not
    // be used after it.
    const RoomLease* saved_lease = find_lease(registry, project_id, session_principal_id);
    if (saved_lease == nullptr) return fail(Error::store_unavailable);
    return assignment_for(project_id, registry.revision, saved_lease);
  });
}

// Decides from a registry the caller has already loaded, without locking or reading the file. The
// answer is only as fresh as that registry.
RoomResult<RoomWriteAuthority> write_authority_from_registry(const RoomRegistry& registry,
                                                             std::string_view project_id,
                                                             std::string_view session_principal_id,
                                                             const fs::path& project_root) {
  return guarded([&]() -> RoomResult<RoomWriteAuthority> {
    const RoomLease* lease = find_lease(registry, project_id, session_principal_id);
    // Any status but active denies writing, so a workspace whose capture is pending accepts no
    // further writes through this path.
    if (lease == nullptr || lease->status != RoomLeaseStatus::active) return fail(Error::write_denied);
    RoomWriteAuthority out;
    out.lease_id = lease->lease_id;
    out.room_kind = lease->room_kind;
    // The project root is handed back as given; this function does not test that it is absolute,
    // which write_authority does beforehand.
    if (lease->room_kind == RoomKind::canonical) {
      out.write_root = project_root;
      return out;
    }
    // An isolated lease without a workspace id is malformed stored data, so it is answered as
    // invalid and does not fall back to the project folder.
    if (!lease->workspace_id) return fail(Error::invalid);
    auto root = isolated_workspace_root(project_id, *lease->workspace_id);
    if (!root) return fail(root.error());
    out.write_root = std::move(*root);
    return out;
  });
}

RoomResult<RoomWriteAuthority> write_authority(std::string_view project_id, std::string_view session_principal_id,
                                               const fs::path& project_root) {
  return guarded([&]() -> RoomResult<RoomWriteAuthority> {
    // A relative root would change its meaning with the process's working directory, so it is
    // refused before the store is opened.
    if (!text::valid_project_id(project_id) || !hash::valid_hash_text(session_principal_id) || !project_root.is_absolute()) {
      return fail(Error::invalid);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    // The transaction ends before the caller writes, so the lease could be released in between. A
    // write therefore holds hold_rooms_for_write from this check until its change is recorded.
    return in_room(*store, [&](const LockedProfiles& locked) -> RoomResult<RoomWriteAuthority> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      return write_authority_from_registry(*registry, project_id, session_principal_id, project_root);
    });
  });
}

// Confirms that a lease id handed out earlier is still the session's current grant. A malformed id
// is invalid, while a well-formed one that no longer matches is write_denied.
RoomResult<void> validate_write_lease(std::string_view project_id, std::string_view session_principal_id,
                                      std::string_view lease_id) {
  return guarded([&]() -> RoomResult<void> {
    if (!text::valid_project_id(project_id) || !hash::valid_hash_text(session_principal_id) || !hash::valid_hash_text(lease_id)) {
      return fail(Error::invalid);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) -> RoomResult<void> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
      // Comparing the id catches a room that changed hands or kind: if a session was granted A as
      // canonical and then B as isolated, A is denied though the lease is active.
      if (lease == nullptr || lease->status != RoomLeaseStatus::active || lease->lease_id != lease_id) {
        return fail(Error::write_denied);
      }
      return {};
    });
  });
}

// ==== JSON forms =============================================================================

OrderedJson to_json(const RoomAssignment& assignment) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = assignment.project_id;
  out["state"] = assignment.state;
  // Both arms are built as OrderedJson so that the conditional has a single type; a missing kind
  // becomes null and the key stays present.
  out["room_kind"] =
      assignment.room_kind ? OrderedJson(std::string(kind_text(*assignment.room_kind))) : OrderedJson(nullptr);
  out["lease_id"] = optional_json(assignment.lease_id);
  out["timeline_id"] = optional_json(assignment.timeline_id);
  out["workspace_id"] = optional_json(assignment.workspace_id);
  out["registry_revision"] = assignment.registry_revision;
  return out;
}

// `status` here is one of the capture words, not a room state, and none of the fields is optional,
// so this form holds no nulls.
OrderedJson to_json(const IsolatedCaptureResult& result) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = result.project_id;
  out["timeline_id"] = result.timeline_id;
  out["workspace_id"] = result.workspace_id;
  out["state_root"] = result.state_root;
  out["status"] = result.status;
  out["file_count"] = result.file_count;
  return out;
}

}  // namespace vellum_agent_workspace
}  // namespace pavo
