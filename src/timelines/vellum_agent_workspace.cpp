#include "timelines/vellum_agent_workspace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/random.h"
#include "core/text.h"
#include "states/state_folder_writer.h"
#include "stores/profile_layout.h"

namespace pavo {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using Error = RoomAuthorityError;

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
  return "room_authority_invalid";
}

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

constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxIdBytes = 256;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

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

RoomResult<ProfileStore> open_store() {
  auto store = ProfileStore::for_current_user();
  if (!store) return fail(Error::store_unavailable);
  return std::move(*store);
}

// One room transaction: the store lock taken without waiting, the body run
// with the locked store, the lock released on every path (also unwinding).
template <class Body>
auto in_room(const ProfileStore& store, Body&& body) -> std::invoke_result_t<Body&, const LockedProfiles&> {
  auto held = store.lock();
  if (!held) return fail(Error::store_unavailable);
  const LockedProfiles locked(store);
  return body(locked);
}

bool live(const RoomLease& lease) { return lease.status != RoomLeaseStatus::released_final; }

template <class Registry>
auto find_lease(Registry& registry, std::string_view project_id, std::string_view session)
    -> decltype(&registry.leases.front()) {
  for (auto& lease : registry.leases) {
    if (lease.project_id == project_id && lease.session_principal_id == session) return &lease;
  }
  return nullptr;
}

bool holds_live_lease(const RoomRegistry& registry, std::string_view session) {
  return std::any_of(registry.leases.begin(), registry.leases.end(), [&](const RoomLease& lease) {
    return live(lease) && lease.session_principal_id == session;
  });
}

// Gives `lease` the next registry revision; false when none is left.
bool raise_revision(RoomRegistry& registry, RoomLease& lease) {
  if (registry.revision == kMaxRevision) return false;
  ++registry.revision;
  lease.revision = registry.revision;
  return true;
}

// By project, then session, bytewise (char_traits compares as unsigned
// bytes); stable, so the file order of equal keys never changes.
void sort_leases(RoomRegistry& registry) {
  std::stable_sort(registry.leases.begin(), registry.leases.end(), [](const RoomLease& a, const RoomLease& b) {
    if (a.project_id != b.project_id) return a.project_id < b.project_id;
    return a.session_principal_id < b.session_principal_id;
  });
}

// The digest under which a dropped released lease stays known.
std::string released_pair_digest(std::string_view project_id, std::string_view session) {
  std::string pair(project_id);
  pair.push_back('\0');
  pair.append(session);
  return hash::sha256_hex(pair);
}

// A released lease of this pair was dropped from the list: the pair is
// released for good, like one still listed as released_final.
bool released_and_dropped(const RoomRegistry& registry, std::string_view project_id, std::string_view session) {
  return !registry.released_pairs.empty() &&
         registry.released_pairs.contains(released_pair_digest(project_id, session));
}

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

OrderedJson optional_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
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

// ---- folders ------------------------------------------------------------------------------------

// Removes `name` in `parent_fd` with everything below it. Every step works
// on descriptors and never follows a link: a link met anywhere is removed
// itself, never what it points at.
bool remove_tree_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT;
  auto dir = files::open_at(parent_fd, name, O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  const auto unlink = [](int at, const std::string& entry, int flags) {
    return ::unlinkat(at, entry.c_str(), flags) == 0 || errno == ENOENT ? 0 : errno;
  };
  folder_walk::Hooks hooks;
  // A folder is left once everything in it is gone.
  hooks.left = [&](const folder_walk::Entry& entry) { return unlink(entry.dir_fd, entry.name, AT_REMOVEDIR); };
  const int walked = folder_walk::walk(
      dir->get(), "",
      [&](const folder_walk::Entry& entry) {
        return entry.kind == folder_walk::Kind::folder ? 0 : unlink(entry.dir_fd, entry.name, 0);
      },
      hooks);
  dir->reset();
  if (walked != 0) return false;
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes the folder at `path`; false when it cannot be.
bool remove_tree(const fs::path& path) {
  auto parent = files::open_dir(path.parent_path());
  if (!parent) return false;
  return remove_tree_at(parent->get(), path.filename().string());
}

// The private-folder check, answering the folder opened without following
// a link so that later steps work on exactly the folder that was checked.
RoomResult<files::UniqueFd> private_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Another materialisation may create it at the same moment.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::store_unavailable);
  }
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::store_unavailable);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
  auto dir = files::open_dir(path);
  if (!dir) {
    return fail(dir.error() == ELOOP || dir.error() == ENOTDIR ? Error::write_denied : Error::store_unavailable);
  }
  struct stat opened {};
  if (::fstat(dir->get(), &opened) != 0) return fail(Error::store_unavailable);
  // Replaced between the lookup and the opening.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != ::geteuid()) {
    return fail(Error::write_denied);
  }
  if (::fchmod(dir->get(), 0700) != 0) return fail(Error::store_unavailable);
  return std::move(*dir);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = path.find('/', begin);
    parts.emplace_back(path.substr(begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return parts;
}

// Writes the state below the staging folder: a file that cannot be written
// is a failed store, bytes that contradict their hash a conflict.
RoomResult<void> write_state_files(std::string_view project_id, std::string_view state_root, int staging_fd) {
  auto written = state_folder_writer::write_state(project_id, state_root, staging_fd);
  if (!written) {
    return fail(written.error() == state_folder_writer::WriteError::content_mismatch ? Error::conflict
                                                                                      : Error::store_unavailable);
  }
  return {};
}

// ---- scanning ----------------------------------------------------------------------------------

// The relative path of a file from its on-disk path below the workspace.
RoomResult<std::string> scanned_relative_path(const std::string& on_disk) {
  if (on_disk.empty() || !text::valid_utf8(on_disk)) return fail(Error::invalid);
  std::string path = on_disk;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/') return fail(Error::invalid);
  for (const auto& part : split_path(path)) {
    if (part.empty() || part == "." || part == "..") return fail(Error::invalid);
  }
  return path;
}

// The workspace's regular files into `out`. Folders excluded from captures
// are not entered; a link or special file anywhere, or a file of another
// user, refuses the whole scan.
RoomResult<void> scan_files(int dir_fd, const fs::path& root, std::vector<StateFileInput>& out) {
  std::optional<Error> refused;
  const auto refuse = [&](Error error) {
    refused = error;
    return ECANCELED;
  };
  const int walked = folder_walk::walk(dir_fd, "", [&](const folder_walk::Entry& entry) -> int {
    if (entry.kind == folder_walk::Kind::other) return refuse(Error::write_denied);
    if (entry.kind == folder_walk::Kind::folder) {
      const bool excluded = text::valid_utf8(entry.name) && profile_layout::excluded_folder_name(entry.name);
      return excluded ? folder_walk::kLeaveOut : 0;
    }
    struct stat st {};
    if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(Error::store_unavailable);
    }
    // Replaced since the listing, or not the user's own.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return refuse(Error::write_denied);
    auto relative = scanned_relative_path(entry.relative);
    if (!relative) return refuse(relative.error());
    StateFileInput input;
    input.executable = (st.st_mode & 0111) != 0;
    if (*relative == entry.relative) {
      input.content = StateFileSource{root, *relative};
    } else {
      auto file = files::open_at(entry.dir_fd, entry.name, O_RDONLY);
      if (!file) return refuse(Error::store_unavailable);
      auto bytes = files::read_up_to(file->get(), SIZE_MAX);
      if (!bytes) return refuse(Error::store_unavailable);
      input.content = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
    input.relative_path = std::move(*relative);
    out.push_back(std::move(input));
    return 0;
  });
  if (refused) return fail(*refused);
  if (walked != 0) return fail(Error::store_unavailable);
  return {};
}

// Removes a released workspace's folder: gone already (or a dangling link)
// counts as removed; anything but a real folder of the user is refused.
RoomResult<void> remove_workspace_folder(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::store_unavailable);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
  if (!remove_tree(path)) return fail(Error::store_unavailable);
  return {};
}

RoomResult<void> verify_restorable(std::string_view project_id, std::string_view state_root) {
  auto verified = vellum_state_store::verify_state_fresh(project_id, state_root);
  if (!verified) return fail(Error::store_unavailable);
  if (verified->availability != StateAvailability::restorable) return fail(Error::conflict);
  return {};
}

bool equals(const std::optional<std::string>& value, std::string_view expected) {
  return value && *value == expected;
}

// The time of a capture's head move: the time an earlier attempt of the
// same move recorded, when one stopped between its two phases (a new capture
// takes the present time, its repetitions the state's first storing, and
// the two differ for a state stored before); else `otherwise`.
std::int64_t head_move_time(const CompareAndSetTimelineHeadInput& move, std::int64_t otherwise) {
  auto recorded = vellum_timeline::recorded_head_move_time(move.operation_id, move.project_id, move.timeline_id,
                                                           move.new_state_root);
  return recorded && *recorded ? **recorded : otherwise;
}

// The timeline row whatever its publication: a creation stopped after its
// first phase is visible only here.
RoomResult<std::optional<TimelineV0>> unpublished_timeline(std::string_view project_id,
                                                           std::string_view timeline_id) {
  auto db = vellum_timeline::open_connection();
  if (!db) return fail(Error::store_unavailable);
  auto row = vellum_timeline::get_any_timeline(**db, project_id, timeline_id);
  if (!row) return fail(Error::store_unavailable);
  return std::move(*row);
}

}  // namespace

// ==== texts ===================================================================================

bool valid_project_id(std::string_view id) { return text::valid_text(id, kMaxIdBytes); }

bool valid_hex64(std::string_view text) { return hash::valid_hash_text(text); }

bool valid_room_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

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

// A bind saves only when every live lease, the new one too, can still run
// to its end: a lease that could not be released for want of room would
// keep its write authority for good.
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

// ==== binding, status and write authority ======================================================

RoomAssignment assignment_for(std::string_view project_id, std::uint64_t registry_revision, const RoomLease* lease) {
  RoomAssignment out;
  out.project_id = std::string(project_id);
  out.registry_revision = registry_revision;
  if (lease == nullptr) {
    out.state = std::string(kRoomStateUnassigned);
    return out;
  }
  switch (lease->status) {
    case RoomLeaseStatus::active:
      out.state = std::string(lease->room_kind == RoomKind::canonical ? kRoomStateCanonicalActive
                                                                      : kRoomStateIsolatedActive);
      break;
    case RoomLeaseStatus::captured_head_pending: out.state = std::string(kRoomStateCapturedHeadPending); break;
    case RoomLeaseStatus::recovery_required: out.state = std::string(kRoomStateRecoveryRequired); break;
    case RoomLeaseStatus::released_final: out.state = std::string(kRoomStateReleasedFinal); break;
  }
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
  RoomAssignment out;
  out.project_id = std::string(project_id);
  out.state = std::string(kRoomStateReleasedFinal);
  out.registry_revision = registry_revision;
  return out;
}

}  // namespace

RoomResult<RoomAssignment> status_locked(const LockedProfiles& locked, std::string_view project_id,
                                         std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
    if (lease == nullptr && released_and_dropped(*registry, project_id, session_principal_id)) {
      return dropped_assignment(project_id, registry->revision);
    }
    return assignment_for(project_id, registry->revision, lease);
  });
}

RoomResult<RoomAssignment> status(std::string_view project_id, std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id)) return fail(Error::invalid);
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) {
      return status_locked(locked, project_id, session_principal_id);
    });
  });
}

RoomResult<RoomAssignment> bind_canonical_locked(const LockedProfiles& locked, std::string_view project_id,
                                                 std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    if (const RoomLease* own = find_lease(registry, project_id, session_principal_id)) {
      if (own->status == RoomLeaseStatus::active && own->room_kind == RoomKind::isolated) {
        return fail(Error::conflict);
      }
      return assignment_for(project_id, registry.revision, own);
    }
    // Released is final, also once the released lease was dropped.
    if (released_and_dropped(registry, project_id, session_principal_id)) {
      return dropped_assignment(project_id, registry.revision);
    }
    if (holds_live_lease(registry, session_principal_id)) return fail(Error::conflict);
    // The project's canonical room goes to the newest session.
    for (auto& lease : registry.leases) {
      if (lease.project_id == project_id && lease.room_kind == RoomKind::canonical && live(lease)) {
        if (!raise_revision(registry, lease)) return fail(Error::conflict);
        lease.status = RoomLeaseStatus::released_final;
        lease.last_renewed_at_unix_ms.reset();
        break;
      }
    }
    if (registry.revision == kMaxRevision) return fail(Error::conflict);
    auto lease_id = new_lease_id();
    if (!lease_id) return fail(lease_id.error());
    RoomLease lease;
    lease.project_id = std::string(project_id);
    lease.session_principal_id = std::string(session_principal_id);
    lease.room_kind = RoomKind::canonical;
    lease.lease_id = std::move(*lease_id);
    lease.status = RoomLeaseStatus::active;
    lease.revision = registry.revision + 1;
    registry.leases.push_back(std::move(lease));
    registry.revision += 1;
    sort_leases(registry);
    if (auto saved = save_bound_registry(locked, registry); !saved) return fail(saved.error());
    const RoomLease* saved_lease = find_lease(registry, project_id, session_principal_id);
    if (saved_lease == nullptr) return fail(Error::store_unavailable);
    return assignment_for(project_id, registry.revision, saved_lease);
  });
}

RoomResult<RoomAssignment> bind_canonical(std::string_view project_id, std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id)) return fail(Error::invalid);
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) {
      return bind_canonical_locked(locked, project_id, session_principal_id);
    });
  });
}

RoomResult<RoomAssignment> bind_isolated_locked(const LockedProfiles& locked, std::string_view project_id,
                                                std::string_view session_principal_id,
                                                std::string_view timeline_id, std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    auto loaded = load_registry(locked);
    if (!loaded) return fail(loaded.error());
    RoomRegistry& registry = *loaded;
    // One timeline of a project has at most one isolated room.
    for (const auto& lease : registry.leases) {
      if (live(lease) && lease.room_kind == RoomKind::isolated && lease.project_id == project_id &&
          lease.session_principal_id != session_principal_id && lease.timeline_id == timeline_id) {
        return fail(Error::conflict);
      }
    }
    if (released_and_dropped(registry, project_id, session_principal_id)) return fail(Error::conflict);
    if (RoomLease* own = find_lease(registry, project_id, session_principal_id)) {
      if (own->status != RoomLeaseStatus::active || own->room_kind != RoomKind::canonical ||
          registry.revision == kMaxRevision) {
        return fail(Error::conflict);
      }
      auto lease_id = new_lease_id();
      if (!lease_id) return fail(lease_id.error());
      own->room_kind = RoomKind::isolated;
      own->timeline_id = std::string(timeline_id);
      own->workspace_id = std::string(workspace_id);
      own->lease_id = std::move(*lease_id);
      own->last_renewed_at_unix_ms.reset();
      own->pending_state_root.reset();
      own->pending_expected_state_root.reset();
      own->pending_operation_id.reset();
      own->status = RoomLeaseStatus::active;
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
    if (lease == nullptr || lease->status != RoomLeaseStatus::active) {
      return assignment_for(project_id, registry.revision, lease);
    }
    if (!raise_revision(registry, *lease)) return fail(Error::conflict);
    lease->status = RoomLeaseStatus::released_final;
    lease->last_renewed_at_unix_ms.reset();
    if (auto saved = save_registry(locked, registry); !saved) return fail(saved.error());
    const RoomLease* saved_lease = find_lease(registry, project_id, session_principal_id);
    if (saved_lease == nullptr) return fail(Error::store_unavailable);
    return assignment_for(project_id, registry.revision, saved_lease);
  });
}

RoomResult<RoomWriteAuthority> write_authority_from_registry(const RoomRegistry& registry,
                                                             std::string_view project_id,
                                                             std::string_view session_principal_id,
                                                             const fs::path& project_root) {
  return guarded([&]() -> RoomResult<RoomWriteAuthority> {
    const RoomLease* lease = find_lease(registry, project_id, session_principal_id);
    if (lease == nullptr || lease->status != RoomLeaseStatus::active) return fail(Error::write_denied);
    RoomWriteAuthority out;
    out.lease_id = lease->lease_id;
    out.room_kind = lease->room_kind;
    if (lease->room_kind == RoomKind::canonical) {
      out.write_root = project_root;
      return out;
    }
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
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !project_root.is_absolute()) {
      return fail(Error::invalid);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) -> RoomResult<RoomWriteAuthority> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      return write_authority_from_registry(*registry, project_id, session_principal_id, project_root);
    });
  });
}

RoomResult<void> validate_write_lease(std::string_view project_id, std::string_view session_principal_id,
                                      std::string_view lease_id) {
  return guarded([&]() -> RoomResult<void> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_hex64(lease_id)) {
      return fail(Error::invalid);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    return in_room(*store, [&](const LockedProfiles& locked) -> RoomResult<void> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
      if (lease == nullptr || lease->status != RoomLeaseStatus::active || lease->lease_id != lease_id) {
        return fail(Error::write_denied);
      }
      return {};
    });
  });
}

// ==== workspace identifiers and folders =======================================================

RoomResult<std::string> new_workspace_id() {
  auto digits = random::random_id_hex();
  if (!digits) return fail(Error::store_unavailable);
  return std::string(kWorkspaceIdPrefix) + *digits;
}

RoomResult<fs::path> isolated_workspace_root(std::string_view project_id, std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<fs::path> {
    // The id becomes one folder name below the project's folder: "." or
    // ".." (id characters both) would name the project folder or its parent,
    // and the write path and the release must never get those.
    if (!valid_room_id(workspace_id) || workspace_id == "." || workspace_id == "..") return fail(Error::invalid);
    auto home = home::native_home();
    if (!home) return fail(Error::store_unavailable);
    return profile_layout::agent_workspaces_dir(*home) / hash::sha256_hex(project_id) / std::string(workspace_id);
  });
}

RoomResult<void> ensure_private_directory(const fs::path& path) {
  return guarded([&]() -> RoomResult<void> {
    auto dir = private_directory(path);
    if (!dir) return fail(dir.error());
    return {};
  });
}

// ==== isolated workspaces =====================================================================

RoomResult<fs::path> materialize_isolated_workspace(std::string_view project_id, std::string_view state_root,
                                                    std::string_view workspace_id) {
  return guarded([&]() -> RoomResult<fs::path> {
    if (auto verified = verify_restorable(project_id, state_root); !verified) return fail(verified.error());
    auto root = isolated_workspace_root(project_id, workspace_id);
    if (!root) return fail(root.error());
    const fs::path project_dir = root->parent_path();
    if (auto workspaces = private_directory(project_dir.parent_path()); !workspaces) return fail(workspaces.error());
    auto project_fd = private_directory(project_dir);
    if (!project_fd) return fail(project_fd.error());
    const int parent = project_fd->get();
    const std::string name(workspace_id);
    const std::string staging = "." + name + ".staging";

    // A workspace folder is never reused or overwritten (a link at its name
    // included).
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(Error::conflict);
    if (errno != ENOENT) return fail(Error::store_unavailable);
    // A staging folder left by an interrupted materialisation of this id.
    if (!remove_tree_at(parent, staging)) return fail(Error::store_unavailable);
    if (::mkdirat(parent, staging.c_str(), 0777) != 0) return fail(Error::store_unavailable);
    auto staging_fd = files::open_at(parent, staging, O_RDONLY | O_DIRECTORY);
    if (!staging_fd || ::fchmod(staging_fd->get(), 0700) != 0) return fail(Error::store_unavailable);

    auto written = write_state_files(project_id, state_root, staging_fd->get());
    staging_fd->reset();
    if (written && ::renameat2(parent, staging.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
      written = fail(errno == EEXIST ? Error::conflict : Error::store_unavailable);
    }
    if (!written) {
      remove_tree_at(parent, staging);
      return fail(written.error());
    }
    return std::move(*root);
  });
}

RoomResult<std::optional<RoomAssignment>> isolated_open_precheck_locked(const LockedProfiles& locked,
                                                                        std::string_view project_id,
                                                                        std::string_view session_principal_id,
                                                                        std::string_view timeline_id) {
  return guarded([&]() -> RoomResult<std::optional<RoomAssignment>> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    if (released_and_dropped(*registry, project_id, session_principal_id)) return fail(Error::conflict);
    if (const RoomLease* own = find_lease(*registry, project_id, session_principal_id)) {
      if (own->status != RoomLeaseStatus::active) return fail(Error::conflict);
      if (own->room_kind == RoomKind::canonical) return std::optional<RoomAssignment>();
      if (own->timeline_id == timeline_id) {
        return std::optional<RoomAssignment>(assignment_for(project_id, registry->revision, own));
      }
      return fail(Error::conflict);
    }
    if (holds_live_lease(*registry, session_principal_id)) return fail(Error::conflict);
    for (const auto& lease : registry->leases) {
      if (live(lease) && lease.room_kind == RoomKind::isolated && lease.project_id == project_id &&
          lease.timeline_id == timeline_id) {
        return fail(Error::conflict);
      }
    }
    return std::optional<RoomAssignment>();
  });
}

namespace {

std::shared_mutex& rooms_in_use() {
  static std::shared_mutex gate;
  return gate;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_rooms_for_write() { return std::shared_lock(rooms_in_use()); }

RoomResult<RoomAssignment> open_isolated(std::string_view project_id, std::string_view session_principal_id,
                                         std::string_view timeline_id, std::string_view expected_state_root) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(timeline_id) ||
        !valid_hex64(expected_state_root)) {
      return fail(Error::invalid);
    }
    auto timeline = vellum_timeline::get_timeline(project_id, timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline || (*timeline)->status != TimelineStatus::active ||
        (*timeline)->current_state_root != expected_state_root) {
      return fail(Error::conflict);
    }
    auto store = open_store();
    if (!store) return fail(store.error());
    auto held = in_room(*store, [&](const LockedProfiles& locked) {
      return isolated_open_precheck_locked(locked, project_id, session_principal_id, timeline_id);
    });
    if (!held) return fail(held.error());
    if (*held) return std::move(**held);

    auto workspace_id = new_workspace_id();
    if (!workspace_id) return fail(workspace_id.error());
    auto folder = materialize_isolated_workspace(project_id, expected_state_root, *workspace_id);
    if (!folder) return fail(folder.error());
    // A canonical room given up for this one must not be written after.
    std::unique_lock no_write_in_flight(rooms_in_use());
    auto bound = in_room(*store, [&](const LockedProfiles& locked) {
      return bind_isolated_locked(locked, project_id, session_principal_id, timeline_id, *workspace_id);
    });
    no_write_in_flight.unlock();
    if (!bound) {
      remove_tree(*folder);
      return fail(bound.error());
    }
    return bound;
  });
}

RoomResult<std::vector<StateFileInput>> scan_isolated_workspace(const fs::path& workspace_root) {
  return guarded([&]() -> RoomResult<std::vector<StateFileInput>> {
    struct stat st {};
    if (::lstat(workspace_root.c_str(), &st) != 0) return fail(Error::store_unavailable);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::write_denied);
    auto root = files::open_dir(workspace_root);
    if (!root) return fail(root.error() == ELOOP ? Error::write_denied : Error::store_unavailable);
    std::vector<StateFileInput> files;
    if (auto scanned = scan_files(root->get(), workspace_root, files); !scanned) return fail(scanned.error());
    std::stable_sort(files.begin(), files.end(), [](const StateFileInput& a, const StateFileInput& b) {
      return a.relative_path < b.relative_path;
    });
    return files;
  });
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
    context.status = lease->status;
    context.timeline_id = *lease->timeline_id;
    context.workspace_id = *lease->workspace_id;
    context.pending_state_root = lease->pending_state_root;
    context.pending_expected_state_root = lease->pending_expected_state_root;
    context.pending_operation_id = lease->pending_operation_id;
    return context;
  });
}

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
    if (lease->room_kind != RoomKind::isolated ||
        (lease->status != RoomLeaseStatus::active && lease->status != RoomLeaseStatus::captured_head_pending) ||
        !raise_revision(registry, *lease)) {
      return fail(Error::conflict);
    }
    lease->pending_state_root = std::string(state_root);
    lease->pending_expected_state_root = std::string(expected_state_root);
    lease->pending_operation_id = std::string(operation_id);
    lease->status = RoomLeaseStatus::captured_head_pending;
    return save_registry(locked, registry);
  });
}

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

RoomResult<IsolatedCaptureResult> capture_isolated(std::string_view project_id,
                                                   std::string_view session_principal_id,
                                                   std::string_view timeline_id, std::string_view operation_id,
                                                   std::string_view expected_current_state_root) {
  return guarded([&]() -> RoomResult<IsolatedCaptureResult> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(timeline_id) ||
        !valid_room_id(operation_id) || !valid_hex64(expected_current_state_root)) {
      return fail(Error::invalid);
    }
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
    const std::string head = (*timeline)->current_state_root;

    IsolatedCaptureResult result;
    result.project_id = std::string(project_id);
    result.timeline_id = context->timeline_id;
    result.workspace_id = context->workspace_id;
    StoredState in_hand;

    if (context->status == RoomLeaseStatus::active) {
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
      auto summary = vellum_state_store::get_stored_state(project_id, pending_root);
      if (!summary) return fail(Error::store_unavailable);
      if (!*summary) return fail(Error::conflict);
      if (auto verified = verify_restorable(project_id, pending_root); !verified) return fail(verified.error());
      result.state_root = pending_root;
      result.file_count = (*summary)->file_count;
      if (head == pending_root) {
        result.status = std::string(kCaptureHeadReconciled);
        return result;
      }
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
    move.occurred_at_unix_ms = head_move_time(move, in_hand.created_at_unix_ms);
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
    if (!equals(context->pending_state_root, state_root)) return fail(Error::conflict);
    if (auto verified = verify_restorable(project_id, state_root); !verified) return fail(verified.error());
    auto timeline = vellum_timeline::get_timeline(project_id, context->timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline || (*timeline)->status != TimelineStatus::active ||
        (*timeline)->current_state_root != state_root) {
      return fail(Error::conflict);
    }
    auto cleared = in_room(*store, [&](const LockedProfiles& locked) {
      return clear_capture_pending_locked(locked, project_id, session_principal_id, state_root);
    });
    if (!cleared) return fail(cleared.error());
    return in_room(*store, [&](const LockedProfiles& locked) {
      return status_locked(locked, project_id, session_principal_id);
    });
  });
}

// ==== release and session timelines ===========================================================

RoomResult<std::optional<PendingCaptureForRelease>> pending_capture_for_release_locked(
    const LockedProfiles& locked, std::string_view project_id, std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<std::optional<PendingCaptureForRelease>> {
    auto registry = load_registry(locked);
    if (!registry) return fail(registry.error());
    const RoomLease* lease = find_lease(*registry, project_id, session_principal_id);
    if (lease == nullptr || lease->status != RoomLeaseStatus::captured_head_pending) {
      return std::optional<PendingCaptureForRelease>();
    }
    if (lease->room_kind == RoomKind::canonical || !lease->timeline_id || !lease->pending_state_root ||
        !lease->pending_expected_state_root || !lease->pending_operation_id) {
      return fail(Error::invalid);
    }
    return std::optional<PendingCaptureForRelease>(PendingCaptureForRelease{
        *lease->timeline_id, *lease->pending_state_root, *lease->pending_expected_state_root,
        *lease->pending_operation_id});
  });
}

RoomResult<void> reconcile_pending_capture_for_release(const ProfileStore& store, std::string_view project_id,
                                                       std::string_view session_principal_id,
                                                       const PendingCaptureForRelease& pending) {
  return guarded([&]() -> RoomResult<void> {
    auto summary = vellum_state_store::get_stored_state(project_id, pending.pending_state_root);
    if (!summary) return fail(Error::store_unavailable);
    if (!*summary) return fail(Error::conflict);
    if (auto verified = verify_restorable(project_id, pending.pending_state_root); !verified) {
      return fail(verified.error());
    }
    auto timeline = vellum_timeline::get_timeline(project_id, pending.timeline_id);
    if (!timeline) return fail(Error::store_unavailable);
    if (!*timeline) return fail(Error::conflict);
    if ((*timeline)->status != TimelineStatus::active) return {};
    const auto clear = [&]() {
      return in_room(store, [&](const LockedProfiles& locked) {
        return clear_capture_pending_locked(locked, project_id, session_principal_id, pending.pending_state_root);
      });
    };
    const std::string& head = (*timeline)->current_state_root;
    if (head == pending.pending_state_root) return clear();
    if (head == pending.pending_expected_state_root) {
      CompareAndSetTimelineHeadInput move;
      move.operation_id = pending.pending_operation_id;
      move.project_id = std::string(project_id);
      move.timeline_id = pending.timeline_id;
      move.expected_state_root = pending.pending_expected_state_root;
      move.new_state_root = pending.pending_state_root;
      move.occurred_at_unix_ms = head_move_time(move, (*summary)->created_at_unix_ms);
      if (vellum_timeline::compare_and_set_timeline_head(move)) return clear();
    }
    return {};
  });
}

RoomResult<RoomAssignment> release(std::string_view project_id, std::string_view session_principal_id) {
  return guarded([&]() -> RoomResult<RoomAssignment> {
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id)) return fail(Error::invalid);
    const std::unique_lock no_write_in_flight(rooms_in_use());
    auto store = open_store();
    if (!store) return fail(store.error());
    auto pending = in_room(*store, [&](const LockedProfiles& locked) {
      return pending_capture_for_release_locked(locked, project_id, session_principal_id);
    });
    if (!pending) return fail(pending.error());
    if (*pending) {
      auto settled = reconcile_pending_capture_for_release(*store, project_id, session_principal_id, **pending);
      if (!settled) return fail(settled.error());
    }
    auto room = in_room(*store, [&](const LockedProfiles& locked) {
      return status_locked(locked, project_id, session_principal_id);
    });
    if (!room) return fail(room.error());
    auto released = in_room(*store, [&](const LockedProfiles& locked) {
      return release_locked(locked, project_id, session_principal_id);
    });
    if (!released) return fail(released.error());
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
    const std::string trimmed(vellum_timeline::trim_label(label));
    if (!valid_project_id(project_id) || !valid_hex64(session_principal_id) || !valid_room_id(operation_id) ||
        !valid_hex64(fork_state_root) || trimmed.empty()) {
      return fail(Error::invalid);
    }
    auto room = status(project_id, session_principal_id);
    if (!room) return fail(room.error());
    if (room->state != kRoomStateCanonicalActive && room->state != kRoomStateUnassigned) {
      return fail(Error::write_denied);
    }
    if (auto verified = verify_restorable(project_id, fork_state_root); !verified) return fail(verified.error());
    auto timeline_id = vellum_timeline::project_scoped_timeline_id(project_id, operation_id);
    if (!timeline_id) return fail(Error::invalid);
    auto existing = vellum_timeline::get_timeline(project_id, *timeline_id);
    if (!existing) return fail(Error::store_unavailable);
    const std::optional<std::string> parent =
        parent_timeline_id ? std::optional<std::string>(std::string(*parent_timeline_id)) : std::nullopt;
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

// ==== JSON forms =============================================================================

OrderedJson to_json(const RoomAssignment& assignment) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = assignment.project_id;
  out["state"] = assignment.state;
  out["room_kind"] =
      assignment.room_kind ? OrderedJson(std::string(kind_text(*assignment.room_kind))) : OrderedJson(nullptr);
  out["lease_id"] = optional_json(assignment.lease_id);
  out["timeline_id"] = optional_json(assignment.timeline_id);
  out["workspace_id"] = optional_json(assignment.workspace_id);
  out["registry_revision"] = assignment.registry_revision;
  return out;
}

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
