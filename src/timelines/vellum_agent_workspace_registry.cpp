// The session-room registry file: the kind and status words of its leases,
// its strict reader, its validation, its compact writer and its saving
// (dropping old released leases, each leaving the digest of its pair, and
// refusing a bind that could not run to its end), and the lease rules that
// every room transaction applies.
#include "timelines/vellum_agent_workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "core/hash.h"
#include "core/random.h"
#include "timelines/vellum_agent_workspace_internal.h"

namespace pavo {

namespace {

constexpr std::array<std::string_view, 2> kKindWords{"canonical", "isolated"};
constexpr std::array<std::string_view, 4> kStatusWords{"active", "captured_head_pending", "recovery_required",
                                                      "released_final"};

}  // namespace

std::string_view kind_text(RoomKind kind) { return kKindWords.at(static_cast<std::size_t>(kind)); }

std::string_view status_text(RoomLeaseStatus status) {
  return kStatusWords.at(static_cast<std::size_t>(status));
}

namespace vellum_agent_workspace {
namespace {

// The digest under which a dropped released lease stays known.
std::string released_pair_digest(std::string_view project_id, std::string_view session) {
  std::string pair(project_id);
  pair.push_back('\0');
  pair.append(session);
  return hash::sha256_hex(pair);
}

}  // namespace

// ---- lease rules --------------------------------------------------------------------------------

bool live(const RoomLease& lease) { return lease.status != RoomLeaseStatus::released_final; }

bool holds_live_lease(const RoomRegistry& registry, std::string_view session) {
  return std::any_of(registry.leases.begin(), registry.leases.end(), [&](const RoomLease& lease) {
    return live(lease) && lease.session_principal_id == session;
  });
}

bool raise_revision(RoomRegistry& registry, RoomLease& lease) {
  if (registry.revision == kMaxRevision) return false;
  ++registry.revision;
  lease.revision = registry.revision;
  return true;
}

bool released_and_dropped(const RoomRegistry& registry, std::string_view project_id, std::string_view session) {
  return !registry.released_pairs.empty() &&
         registry.released_pairs.contains(released_pair_digest(project_id, session));
}

OrderedJson optional_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

namespace {

// A released isolated lease is the only record of its workspace folder; it
// stays while anything is at the folder's name (or the name cannot be told).
bool workspace_folder_remains(const RoomLease& lease) {
  if (lease.room_kind != RoomKind::isolated || !lease.workspace_id) return false;
  auto root = isolated_workspace_root(lease.project_id, *lease.workspace_id);
  if (!root) return true;
  struct stat st {};
  return ::lstat(root->c_str(), &st) == 0 || errno != ENOENT;
}

// Keeps the newest released leases of each project (by the revision of
// their release) and drops the rest, each leaving the digest of its pair,
// so the file does not grow by a whole lease with every session that ever
// came and went.
void drop_old_released(RoomRegistry& registry) {
  std::map<std::string_view, std::vector<std::size_t>> released;
  for (std::size_t i = 0; i < registry.leases.size(); ++i) {
    const RoomLease& lease = registry.leases[i];
    if (!live(lease)) released[lease.project_id].push_back(i);
  }
  std::vector<bool> drop(registry.leases.size(), false);
  bool any = false;
  for (auto& [project, indexes] : released) {
    if (indexes.size() <= kKeptReleasedLeasesPerProject) continue;
    std::stable_sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
      return registry.leases[a].revision > registry.leases[b].revision;
    });
    for (std::size_t j = kKeptReleasedLeasesPerProject; j < indexes.size(); ++j) {
      if (workspace_folder_remains(registry.leases[indexes[j]])) continue;
      drop[indexes[j]] = true;
      any = true;
    }
  }
  if (!any) return;
  std::vector<RoomLease> kept;
  kept.reserve(registry.leases.size());
  for (std::size_t i = 0; i < registry.leases.size(); ++i) {
    if (drop[i]) {
      registry.released_pairs.insert(
          released_pair_digest(registry.leases[i].project_id, registry.leases[i].session_principal_id));
    } else {
      kept.push_back(std::move(registry.leases[i]));
    }
  }
  registry.leases = std::move(kept);
}

// ---- strict reading of the registry file --------------------------------------------------

// Every record of the file is read from an object (a key of an optional
// field may be missing) or from an array of all its values in key order.
constexpr auto kRecordForm = json::ObjectReader::Form::object_or_array;

// A kind or status word: the plain string, or a one-key object whose value
// is null.
template <class Enum, std::size_t N>
bool read_word(const Json* value, const std::array<std::string_view, N>& words, Enum& out) {
  if (value == nullptr) return false;
  std::string word;
  if (value->is_string()) {
    word = value->get<std::string>();
  } else if (value->is_object() && value->size() == 1 && value->begin()->is_null()) {
    word = value->begin().key();
  } else {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) {
      out = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}

std::optional<RoomLease> parse_lease(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  RoomLease lease;
  lease.project_id = r.string("project_id");
  lease.session_principal_id = r.string("session_principal_id");
  const bool kind_ok = read_word(r.member("room_kind"), kKindWords, lease.room_kind);
  lease.timeline_id = r.opt_string("timeline_id");
  lease.workspace_id = r.opt_string("workspace_id");
  lease.lease_id = r.string("lease_id");
  lease.last_renewed_at_unix_ms = r.opt_u64("last_renewed_at_unix_ms");
  lease.pending_state_root = r.opt_string("pending_state_root");
  lease.pending_expected_state_root = r.opt_string("pending_expected_state_root");
  lease.pending_operation_id = r.opt_string("pending_operation_id");
  const bool status_ok = read_word(r.member("status"), kStatusWords, lease.status);
  lease.revision = r.u64("revision");
  if (!r.finish() || !kind_ok || !status_ok) return std::nullopt;
  return lease;
}

OrderedJson lease_json(const RoomLease& lease) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = lease.project_id;
  out["session_principal_id"] = lease.session_principal_id;
  out["room_kind"] = std::string(kind_text(lease.room_kind));
  out["timeline_id"] = optional_json(lease.timeline_id);
  out["workspace_id"] = optional_json(lease.workspace_id);
  out["lease_id"] = lease.lease_id;
  out["last_renewed_at_unix_ms"] =
      lease.last_renewed_at_unix_ms ? OrderedJson(*lease.last_renewed_at_unix_ms) : OrderedJson(nullptr);
  out["pending_state_root"] = optional_json(lease.pending_state_root);
  out["pending_expected_state_root"] = optional_json(lease.pending_expected_state_root);
  out["pending_operation_id"] = optional_json(lease.pending_operation_id);
  out["status"] = std::string(status_text(lease.status));
  out["revision"] = lease.revision;
  return out;
}

bool optional_id(const std::optional<std::string>& id) { return id && valid_room_id(*id); }

}  // namespace

// ==== registry ================================================================================

RoomResult<RoomRegistry> parse_registry(std::string_view bytes) {
  return guarded([&]() -> RoomResult<RoomRegistry> {
    auto document = json::read_strict(bytes);
    if (!document) return fail(Error::invalid);
    // The array form of a registry without dropped pairs has three values.
    if (document->is_array() && document->size() == 3) document->push_back(nullptr);
    json::ObjectReader r(*document, kRecordForm);
    RoomRegistry registry;
    registry.schema_version = r.u32("schema_version");
    registry.revision = r.u64("revision");
    const Json* leases = r.array("leases");
    const Json* pairs = r.opt_member("released_pairs");
    if (!r.finish()) return fail(Error::invalid);
    registry.leases.reserve(leases->size());
    for (const auto& item : *leases) {
      auto lease = parse_lease(item);
      if (!lease) return fail(Error::invalid);
      registry.leases.push_back(std::move(*lease));
    }
    if (pairs != nullptr && !pairs->is_null()) {
      if (!pairs->is_array()) return fail(Error::invalid);
      for (const auto& item : *pairs) {
        if (!item.is_string() || !registry.released_pairs.insert(item.get<std::string>()).second) {
          return fail(Error::invalid);
        }
      }
    }
    return registry;
  });
}

std::string serialize_registry(const RoomRegistry& registry) {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = registry.schema_version;
  out["revision"] = registry.revision;
  OrderedJson leases = OrderedJson::array();
  for (const auto& lease : registry.leases) leases.push_back(lease_json(lease));
  out["leases"] = std::move(leases);
  if (!registry.released_pairs.empty()) {
    OrderedJson pairs = OrderedJson::array();
    for (const auto& digest : registry.released_pairs) pairs.push_back(digest);
    out["released_pairs"] = std::move(pairs);
  }
  return json::compact(out);
}

RoomResult<void> validate_registry(const RoomRegistry& registry) {
  if (registry.schema_version != kRegistrySchemaVersion || registry.revision == 0) return fail(Error::invalid);
  for (const auto& digest : registry.released_pairs) {
    if (!valid_hex64(digest)) return fail(Error::invalid);
  }
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::set<std::string_view> live_sessions;
  std::set<std::string_view> canonical_projects;
  std::set<std::pair<std::string_view, std::string_view>> isolated_timelines;
  for (const auto& lease : registry.leases) {
    if (!valid_project_id(lease.project_id) || !valid_hex64(lease.session_principal_id) ||
        !valid_hex64(lease.lease_id) || lease.revision == 0 || lease.revision > registry.revision) {
      return fail(Error::invalid);
    }
    if (!pairs.emplace(lease.project_id, lease.session_principal_id).second) return fail(Error::invalid);
    // A dropped pair never comes back as a lease.
    if (released_and_dropped(registry, lease.project_id, lease.session_principal_id)) return fail(Error::invalid);
    const bool pending = lease.status == RoomLeaseStatus::captured_head_pending;
    if (lease.room_kind == RoomKind::isolated) {
      if (!optional_id(lease.timeline_id) || !optional_id(lease.workspace_id)) return fail(Error::invalid);
    } else if (lease.timeline_id || lease.workspace_id || pending) {
      return fail(Error::invalid);
    }
    if (pending) {
      if (!lease.pending_state_root || !valid_hex64(*lease.pending_state_root) ||
          !lease.pending_expected_state_root || !valid_hex64(*lease.pending_expected_state_root) ||
          !optional_id(lease.pending_operation_id)) {
        return fail(Error::invalid);
      }
    } else if (lease.pending_state_root || lease.pending_expected_state_root || lease.pending_operation_id) {
      return fail(Error::invalid);
    }
    if (!live(lease)) continue;
    if (!live_sessions.insert(lease.session_principal_id).second) return fail(Error::invalid);
    if (lease.room_kind == RoomKind::canonical) {
      if (!canonical_projects.insert(lease.project_id).second) return fail(Error::invalid);
    } else if (!isolated_timelines.emplace(lease.project_id, *lease.timeline_id).second) {
      return fail(Error::invalid);
    }
  }
  return {};
}

RoomResult<RoomRegistry> load_registry(const LockedProfiles& locked) {
  return guarded([&]() -> RoomResult<RoomRegistry> {
    auto bytes = locked.read_fixed(kSessionRoomAuthorityFile, kSessionRoomAuthorityLimit);
    if (!bytes) return fail(Error::store_unavailable);
    if (!*bytes) return RoomRegistry{};
    auto registry = parse_registry(**bytes);
    if (!registry) return registry;
    if (auto valid = validate_registry(*registry); !valid) return fail(valid.error());
    return registry;
  });
}

RoomResult<void> save_registry(const LockedProfiles& locked, RoomRegistry& registry) {
  return guarded([&]() -> RoomResult<void> {
    drop_old_released(registry);
    if (auto valid = validate_registry(registry); !valid) return valid;
    std::string bytes;
    try {
      bytes = serialize_registry(registry);
    } catch (...) {
      return fail(Error::invalid);
    }
    if (bytes.size() > kSessionRoomAuthorityLimit) return fail(Error::store_unavailable);
    if (!locked.write_bytes_with_limit(kSessionRoomAuthorityFile, bytes, kSessionRoomAuthorityLimit)) {
      return fail(Error::store_unavailable);
    }
    return {};
  });
}

// The registry's length once every live lease has grown to its largest
// form: an isolated one holding a pending capture (its operation id at the
// longest), an active canonical one released, every revision at its widest.
std::size_t grown_length(RoomRegistry registry) {
  registry.revision = kMaxRevision;
  for (RoomLease& lease : registry.leases) {
    if (!live(lease)) continue;
    lease.revision = kMaxRevision;
    if (lease.room_kind == RoomKind::isolated) {
      lease.status = RoomLeaseStatus::captured_head_pending;
      lease.pending_state_root = std::string(64, '0');
      lease.pending_expected_state_root = std::string(64, '0');
      lease.pending_operation_id = std::string(256, '0');
    } else if (lease.status == RoomLeaseStatus::active) {
      lease.status = RoomLeaseStatus::released_final;
    }
  }
  return serialize_registry(registry).size();
}

RoomResult<void> save_bound_registry(const LockedProfiles& locked, RoomRegistry& registry) {
  drop_old_released(registry);
  if (grown_length(registry) > kSessionRoomAuthorityLimit) return fail(Error::store_unavailable);
  return save_registry(locked, registry);
}

RoomResult<std::string> new_lease_id() {
  auto id = random::random_id_hex();
  if (!id) return fail(Error::store_unavailable);
  return std::move(*id);
}

}  // namespace vellum_agent_workspace
}  // namespace pavo
