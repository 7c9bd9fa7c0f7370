// Shared steps of the session rooms, for the files of this folder only: the
// failure value and the module boundary, room transactions, the lease rules
// that every transaction applies, and the steps that captures, releases and
// isolated rooms share (state verification, head-move times, folder removal,
// the write gate).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "stores/profile_store.h"
#include "timelines/vellum_agent_workspace.h"
#include "timelines/vellum_timeline.h"

namespace pavo {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using Error = RoomAuthorityError;

namespace vellum_agent_workspace {

inline constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Error> fail(Error error);

// The module boundary: nothing thrown below (allocation, a library) leaves
// a room operation; it is a failed store like any other.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return fail(Error::store_unavailable);
  }
}

RoomResult<ProfileStore> open_store();

// One room transaction: the store lock taken without waiting, the body run
// with the locked store, the lock released on every path (also unwinding).
template <class Body>
auto in_room(const ProfileStore& store, Body&& body) -> std::invoke_result_t<Body&, const LockedProfiles&> {
  auto held = store.lock();
  if (!held) return fail(Error::store_unavailable);
  const LockedProfiles locked(store);
  return body(locked);
}

bool live(const RoomLease& lease);

template <class Registry>
auto find_lease(Registry& registry, std::string_view project_id, std::string_view session)
    -> decltype(&registry.leases.front()) {
  for (auto& lease : registry.leases) {
    if (lease.project_id == project_id && lease.session_principal_id == session) return &lease;
  }
  return nullptr;
}

bool holds_live_lease(const RoomRegistry& registry, std::string_view session);

// Gives `lease` the next registry revision; false when none is left.
bool raise_revision(RoomRegistry& registry, RoomLease& lease);

// A released lease of this pair was dropped from the list: the pair is
// released for good, like one still listed as released_final.
bool released_and_dropped(const RoomRegistry& registry, std::string_view project_id, std::string_view session);

OrderedJson optional_json(const std::optional<std::string>& value);

// A bind saves only when every live lease, the new one too, can still run
// to its end: a lease that could not be released for want of room would
// keep its write authority for good.
RoomResult<void> save_bound_registry(const LockedProfiles& locked, RoomRegistry& registry);

// Removes the folder at `path`; false when it cannot be.
bool remove_tree(const fs::path& path);

// Removes a released workspace's folder: gone already (or a dangling link)
// counts as removed; anything but a real folder of the user is refused.
RoomResult<void> remove_workspace_folder(const fs::path& path);

// The gate that `hold_rooms_for_write` holds shared and that a release, or
// a canonical room's move into an isolated one, holds alone.
std::shared_mutex& rooms_in_use();

RoomResult<void> verify_restorable(std::string_view project_id, std::string_view state_root);

// The time of a capture's head move: the time an earlier attempt of the
// same move recorded, when one stopped between its two phases (a new capture
// takes the present time, its repetitions the state's first storing, and
// the two differ for a state stored before); else `otherwise`.
std::int64_t head_move_time(const CompareAndSetTimelineHeadInput& move, std::int64_t otherwise);

}  // namespace vellum_agent_workspace
}  // namespace pavo
