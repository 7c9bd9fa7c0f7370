// Session rooms of agent sessions: which session works on which project, and
// where. A session works either in the project folder itself (the canonical
// room) or in an isolated room, a private copy of one timeline's head state
// in a folder below `agent-workspaces` that it later captures as a new state
// of that timeline.
//
// Who holds which room is recorded in one small JSON file of the profile
// store, the session-room registry, with one lease per project and session.
// Every read and change of it is one room transaction: the profile store's
// lock taken without waiting, the file read afresh, the decision taken and
// the changed registry written before the lock is released. Nothing is
// cached in memory, so any thread or process of the user may call anything;
// an overlapping room operation fails at once instead of queueing.
//
// The lock is never held while a state is stored or verified, a workspace is
// written or scanned, or a timeline head moves: those run between room
// transactions, and every locked step checks the lease again before it
// changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "states/vellum_state_store.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"
#include "timelines/vellum_timeline.h"

namespace pavo {

// The single error of every room operation, one byte; `code` gives its text.
// The room operations raise the first four kinds; the ledger's five store
// errors and the profile store's eleven errors follow in their own order so
// that one table serves every caller that forwards them.
enum class RoomAuthorityError : std::uint8_t {
  store_unavailable = 0,  // a store, file or system service failed (a busy lock included)
  invalid = 1,            // malformed input or stored data
  conflict = 2,           // the request clashes with the leases, timelines or states
  write_denied = 3,       // no lease allows it, or a folder or file is not the user's own
  vellum_invalid = 4,
  vellum_version_unsupported = 5,
  vellum_integrity_conflict = 6,
  vellum_store_failed = 7,
  vellum_integrity_failed = 8,
  profile_home_unavailable = 9,
  profile_directory_invalid = 10,
  profile_permissions_invalid = 11,
  profile_read_failed = 12,
  profile_invalid = 13,
  profile_version_unsupported = 14,
  profile_revision_conflict = 15,
  profile_store_busy = 16,
  profile_write_failed = 17,
  profile_commit_durability_unknown = 18,
  profile_setup_recovery_required = 19,
};

// "room_authority_store_unavailable", "room_authority_invalid",
// "room_authority_conflict", "room_write_denied", then the ledger's and the
// profile store's own codes.
std::string_view code(RoomAuthorityError error);

template <class T>
using RoomResult = std::expected<T, RoomAuthorityError>;

enum class RoomKind : std::uint8_t { canonical, isolated };
// "canonical", "isolated".
std::string_view kind_text(RoomKind kind);

enum class RoomLeaseStatus : std::uint8_t { active, captured_head_pending, recovery_required, released_final };
// "active", "captured_head_pending", "recovery_required", "released_final".
std::string_view status_text(RoomLeaseStatus status);

// One lease: a session's room in a project.
struct RoomLease {
  std::string project_id;
  std::string session_principal_id;  // 64 lowercase hex digits
  RoomKind room_kind = RoomKind::canonical;
  std::optional<std::string> timeline_id;   // isolated only
  std::optional<std::string> workspace_id;  // isolated only
  std::string lease_id;                     // 64 lowercase hex digits, fresh at each grant
  // Carried through saves, never set to a value by this system.
  std::optional<std::uint64_t> last_renewed_at_unix_ms;
  // The three are present exactly while the status is captured_head_pending.
  std::optional<std::string> pending_state_root;
  std::optional<std::string> pending_expected_state_root;
  std::optional<std::string> pending_operation_id;
  RoomLeaseStatus status = RoomLeaseStatus::active;
  std::uint64_t revision = 1;  // the registry revision at the lease's last change

  bool operator==(const RoomLease&) const = default;
};

struct RoomRegistry {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  std::vector<RoomLease> leases;
  // Released leases dropped to keep the file small leave the SHA-256 of
  // their project id, a NUL and their session principal id here, so a
  // released session stays released: it never binds that project again.
  // Written as `released_pairs` after `leases`, only when not empty.
  std::set<std::string> released_pairs;

  bool operator==(const RoomRegistry&) const = default;
};

// The six room states of an assignment.
inline constexpr std::string_view kRoomStateUnassigned = "PROJECT_BOUND_UNASSIGNED";
inline constexpr std::string_view kRoomStateCanonicalActive = "CANONICAL_ACTIVE";
inline constexpr std::string_view kRoomStateIsolatedActive = "ISOLATED_ACTIVE";
inline constexpr std::string_view kRoomStateCapturedHeadPending = "CAPTURED_HEAD_PENDING";
inline constexpr std::string_view kRoomStateRecoveryRequired = "RECOVERY_REQUIRED";
inline constexpr std::string_view kRoomStateReleasedFinal = "RELEASED_FINAL";

// The answer of every bind, release and status query. A lease in any status
// fills the optional fields from its record; without a lease they are absent.
struct RoomAssignment {
  std::string project_id;
  std::string state;
  std::optional<RoomKind> room_kind;
  std::optional<std::string> lease_id;
  std::optional<std::string> timeline_id;
  std::optional<std::string> workspace_id;
  std::uint64_t registry_revision = 1;

  bool operator==(const RoomAssignment&) const = default;
};

// Where a session may write, for the write path only.
struct RoomWriteAuthority {
  std::filesystem::path write_root;
  std::string lease_id;
  RoomKind room_kind = RoomKind::canonical;
};

// The status words of a capture.
inline constexpr std::string_view kCaptureHeadUpdated = "CAPTURED_HEAD_UPDATED";
inline constexpr std::string_view kCaptureHeadReconciled = "CAPTURED_HEAD_RECONCILED";
inline constexpr std::string_view kCaptureHeadPending = "CAPTURED_HEAD_PENDING";

struct IsolatedCaptureResult {
  std::string project_id;
  std::string timeline_id;
  std::string workspace_id;
  std::string state_root;
  std::string status;
  std::uint64_t file_count = 0;

  bool operator==(const IsolatedCaptureResult&) const = default;
};

// What a capture reads from the session's isolated lease.
struct CaptureContext {
  RoomLeaseStatus status = RoomLeaseStatus::active;
  std::string timeline_id;
  std::string workspace_id;
  std::optional<std::string> pending_state_root;
  std::optional<std::string> pending_expected_state_root;
  std::optional<std::string> pending_operation_id;
};

// The capture still pending on a lease that is being released.
struct PendingCaptureForRelease {
  std::string timeline_id;
  std::string pending_state_root;
  std::string pending_expected_state_root;
  std::string pending_operation_id;
};

namespace vellum_agent_workspace {

inline constexpr std::uint32_t kRegistrySchemaVersion = 1;
// Released leases kept per project when the registry is saved; older ones
// are dropped (leaving only a digest of their pair, see `released_pairs`) so
// the file grows slowly however many sessions come and go. A released
// isolated lease whose workspace folder is still on disk is never dropped:
// the next release of its session removes the folder.
inline constexpr std::size_t kKeptReleasedLeasesPerProject = 64;
inline constexpr std::string_view kWorkspaceIdPrefix = "ws-";
// Captures of isolated workspaces are stored under the policy of project
// folder captures, so states of both kinds compare with each other.
inline constexpr std::string_view kCoveragePolicyVersion = profile_layout::kCoveragePolicyVersion;

// ---- texts ------------------------------------------------------------------------

// 1 to 256 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool valid_room_id(std::string_view id);

// ---- registry (inside a room transaction) ----------------------------------------------

// The registry file strictly read and validated; the empty registry when
// there is no file. Never writes.
RoomResult<RoomRegistry> load_registry(const LockedProfiles& locked);
// Drops the released leases beyond the newest per project, validates and
// writes the registry atomically; `registry` is left as saved.
RoomResult<void> save_registry(const LockedProfiles& locked, RoomRegistry& registry);
RoomResult<void> validate_registry(const RoomRegistry& registry);
// The strict reader and the compact writer of the file's bytes.
RoomResult<RoomRegistry> parse_registry(std::string_view bytes);
std::string serialize_registry(const RoomRegistry& registry);
RoomResult<std::string> new_lease_id();

// ---- binding, status and write authority -------------------------------------------------

RoomAssignment assignment_for(std::string_view project_id, std::uint64_t registry_revision,
                              const RoomLease* lease);

RoomResult<RoomAssignment> status(std::string_view project_id, std::string_view session_principal_id);
RoomResult<RoomAssignment> status_locked(const LockedProfiles& locked, std::string_view project_id,
                                         std::string_view session_principal_id);
RoomResult<RoomAssignment> bind_canonical(std::string_view project_id, std::string_view session_principal_id);
RoomResult<RoomAssignment> bind_canonical_locked(const LockedProfiles& locked, std::string_view project_id,
                                                 std::string_view session_principal_id);
RoomResult<RoomAssignment> bind_isolated_locked(const LockedProfiles& locked, std::string_view project_id,
                                                std::string_view session_principal_id,
                                                std::string_view timeline_id, std::string_view workspace_id);
RoomResult<RoomAssignment> release_locked(const LockedProfiles& locked, std::string_view project_id,
                                          std::string_view session_principal_id);

RoomResult<RoomWriteAuthority> write_authority(std::string_view project_id, std::string_view session_principal_id,
                                               const std::filesystem::path& project_root);
RoomResult<RoomWriteAuthority> write_authority_from_registry(const RoomRegistry& registry,
                                                             std::string_view project_id,
                                                             std::string_view session_principal_id,
                                                             const std::filesystem::path& project_root);
RoomResult<void> validate_write_lease(std::string_view project_id, std::string_view session_principal_id,
                                      std::string_view lease_id);

// ---- workspace identifiers and folders -----------------------------------------------------

// "ws-" and 64 lowercase hex digits of fresh random bytes.
RoomResult<std::string> new_workspace_id();
// home/.corvana/pavo-connect/agent-workspaces/<sha256 of project id>/<workspace id>;
// touches nothing on disk.
RoomResult<std::filesystem::path> isolated_workspace_root(std::string_view project_id,
                                                          std::string_view workspace_id);
// Afterwards `path` is a real folder of the effective user with mode 0700
// (created, without parents, when missing).
RoomResult<void> ensure_private_directory(const std::filesystem::path& path);

// ---- isolated workspaces ---------------------------------------------------------------------

// Writes the verified state into a new workspace folder through its staging
// folder and answers the folder's path.
RoomResult<std::filesystem::path> materialize_isolated_workspace(std::string_view project_id,
                                                                 std::string_view state_root,
                                                                 std::string_view workspace_id);
// The session's assignment when it already holds this timeline's room.
RoomResult<std::optional<RoomAssignment>> isolated_open_precheck_locked(const LockedProfiles& locked,
                                                                        std::string_view project_id,
                                                                        std::string_view session_principal_id,
                                                                        std::string_view timeline_id);
RoomResult<RoomAssignment> open_isolated(std::string_view project_id, std::string_view session_principal_id,
                                         std::string_view timeline_id, std::string_view expected_state_root);
// The regular files of a workspace, ascending by relative path. Links and
// special files are refused; ".git", ".next", "target" and "node_modules"
// folders are skipped at any depth. A file is handed over as a file source
// (read by the state store itself, so memory stays bounded) unless its
// on-disk name holds a backslash, whose content is read here since its
// relative path no longer names it.
RoomResult<std::vector<StateFileInput>> scan_isolated_workspace(const std::filesystem::path& workspace_root);

// ---- capture and acknowledgement ----------------------------------------------------------------

// Captures the session's isolated workspace on `timeline_id` (which must be
// the lease's timeline) and moves that timeline's head from the expected
// root by compare-and-set; `operation_id` keys the head move.
RoomResult<IsolatedCaptureResult> capture_isolated(std::string_view project_id,
                                                   std::string_view session_principal_id,
                                                   std::string_view timeline_id, std::string_view operation_id,
                                                   std::string_view expected_current_state_root);
RoomResult<CaptureContext> capture_context_locked(const LockedProfiles& locked, std::string_view project_id,
                                                  std::string_view session_principal_id);
RoomResult<void> set_capture_pending_locked(const LockedProfiles& locked, std::string_view project_id,
                                            std::string_view session_principal_id, std::string_view state_root,
                                            std::string_view expected_state_root, std::string_view operation_id);
RoomResult<RoomAssignment> acknowledge_capture(std::string_view project_id, std::string_view session_principal_id,
                                               std::string_view state_root);
RoomResult<void> clear_capture_pending_locked(const LockedProfiles& locked, std::string_view project_id,
                                              std::string_view session_principal_id, std::string_view state_root);

// ---- release and session timelines -------------------------------------------------------------------

RoomResult<std::optional<PendingCaptureForRelease>> pending_capture_for_release_locked(
    const LockedProfiles& locked, std::string_view project_id, std::string_view session_principal_id);
// Settles a pending capture before a release: clears it when the head is at
// its root (moving the head there first when it is still at the expected
// root); leaves it pending otherwise.
RoomResult<void> reconcile_pending_capture_for_release(const ProfileStore& store, std::string_view project_id,
                                                       std::string_view session_principal_id,
                                                       const PendingCaptureForRelease& pending);
RoomResult<RoomAssignment> release(std::string_view project_id, std::string_view session_principal_id);

// Held shared by a write from its room check until its change is made and
// recorded; a release, or a move of a canonical room into an isolated one,
// takes it alone, so it answers only once no write in the room can still
// change the folder.
std::shared_lock<std::shared_mutex> hold_rooms_for_write();

RoomResult<TimelineV0> create_timeline_for_unassigned_session(std::string_view project_id,
                                                              std::string_view session_principal_id,
                                                              std::string_view operation_id,
                                                              std::optional<std::string_view> parent_timeline_id,
                                                              std::string_view fork_state_root,
                                                              std::string_view label);

// ---- JSON forms (keys in field order, absent values null) --------------------------------------------

json::OrderedJson to_json(const RoomAssignment& assignment);
json::OrderedJson to_json(const IsolatedCaptureResult& result);

}  // namespace vellum_agent_workspace
}  // namespace pavo
