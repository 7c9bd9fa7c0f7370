// Write authorization: the write password and the project write grants.
//
// The write password guards only the granting step. It lives in the system
// keyring, one item per connector profile (account "write-password:" + the
// profile id), stored as "v1:" and two lowercase hex digits per byte, and is
// compared in constant time. Executed writes never see it: they are checked
// against the grants.
//
// The grants live in `write-authorizations.v1.json` of the profile store:
// one compact JSON object {schema_version, revision, grants}, read and
// replaced whole under the store's lock, at most 262,144 bytes. A missing
// file is revision 1 without grants; every activation and revocation raises
// the revision by one and gives its grant a fresh, random transaction hash
// that later write records quote. A failure leaves the file as it was,
// because the atomic replacement is the last step.
//
// Every operation is a plain blocking function for worker threads. The
// registry operations never wait for a busy store lock, except the two
// authorizations, which wait out a short hold (a page poll, a ledger write)
// rather than refusing a write for it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"
#include "writes/write_right.h"

namespace pavo {

// The codes of write authorization, in their fixed order.
enum class WriteAuthError : std::uint8_t {
  write_profile_invalid = 0,
  write_profile_missing = 1,
  write_password_required = 2,
  write_password_invalid = 3,
  write_password_confirmation_mismatch = 4,
  write_password_store_unavailable = 5,
  write_registry_invalid = 6,
  write_registry_conflict = 7,
  write_project_invalid = 8,
  write_rights_invalid = 9,
  write_root_invalid = 10,
  write_caller_invalid = 11,
  write_denied = 12,
};

std::string_view code(WriteAuthError error);

// The identity of the connector connection behind a write-socket request.
// Only `from_native_connection` builds one, so a caller is always well-formed.
class VerifiedCaller {
 public:
  // A lowercase UUID profile id and a 64-character lowercase hex connection
  // id; otherwise `write_caller_invalid`.
  static std::expected<VerifiedCaller, WriteAuthError> from_native_connection(std::string profile_id,
                                                                              std::string connection_id);
  const std::string& profile_id() const { return profile_id_; }
  const std::string& connection_id() const { return connection_id_; }

 private:
  VerifiedCaller(std::string profile_id, std::string connection_id)
      : profile_id_(std::move(profile_id)), connection_id_(std::move(connection_id)) {}
  std::string profile_id_;
  std::string connection_id_;
};

// One project grant; field order is the key order of the file.
struct WriteGrant {
  std::string project_id;
  std::string root;
  std::string owner_profile_id;
  std::vector<WriteRight> rights;  // normalized: sorted, no duplicates, not empty
  bool active = false;
  std::uint64_t activation_revision = 0;
  std::string transaction_hash;

  bool operator==(const WriteGrant&) const = default;
};

struct WriteRegistry {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  std::vector<WriteGrant> grants;

  bool operator==(const WriteRegistry&) const = default;
};

// What `status` answers about one project.
struct WriteStatus {
  bool password_configured = false;
  std::uint64_t registry_version = 0;
  bool active = false;
  std::vector<WriteRight> rights;
  std::optional<std::string> transaction_hash;  // none when the project has no grant
};

// What `activate` answers.
struct GrantReceipt {
  std::string project_id;
  std::string root;
  std::vector<WriteRight> rights;
  std::uint64_t registry_version = 0;
  std::string transaction_hash;
};

// The proof handed to the write pipeline.
struct Authorization {
  std::string project_id;
  std::string root;
  std::string connection_id;
  std::string transaction_hash;
  std::uint64_t registry_version = 0;
  WriteRight right = WriteRight::code_edit;
};

// The proof handed to restore.
struct ProjectGrantAuthorization {
  std::string project_id;
  std::string root;
  std::string transaction_hash;
  std::uint64_t registry_version = 0;
  WriteRight right = WriteRight::code_edit;
};

// The grant check of one restore run, asked again before every operation.
// It reads the active profile and the registry under the store's lock, as
// `authorize_current_profile_project` does, and keeps what it read with the
// identity of each file (a missing file is an identity too). A later check
// whose files still have those identities answers from memory, without the
// lock; any change (a revocation, an activation, a profile switch, a file
// edited, replaced, removed or made unreadable) makes it read both again,
// so a revoked grant still stops the run at the next operation.
//
// The files read stay open while they are remembered: their inodes cannot
// be reused, so a name that still shows the remembered inode has not been
// replaced since it was read.
//
// Held by the caller for one run, on one thread; nothing is shared between
// objects.
class GrantCheckCache {
 public:
  // `on_read` runs each time the check reads the files (tests count reads).
  explicit GrantCheckCache(std::function<void()> on_read = {}) : on_read_(std::move(on_read)) {}

  // What `write_authorization::authorize_current_profile_project` answers,
  // with the same codes; the store is read only when a file has changed.
  std::expected<ProjectGrantAuthorization, WriteAuthError> authorize(std::string_view project_id, WriteRight right);

 private:
  struct ReadFile {
    std::optional<files::FileIdentity> identity;  // nothing: the file was missing
    files::UniqueFd file;                         // keeps the inode from being reused
  };
  struct Snapshot {
    ReadFile profile_file;
    ReadFile registry_file;
    std::string profile_id;
    WriteRegistry registry;
  };

  std::function<void()> on_read_;
  std::optional<Snapshot> snapshot_;
};

namespace write_authorization {

inline constexpr std::size_t kPasswordMinBytes = 8;
inline constexpr std::size_t kPasswordMaxBytes = 512;
inline constexpr std::size_t kProjectIdMaxBytes = 256;
inline constexpr std::size_t kRootMaxBytes = 4096;
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::string_view kPasswordAccountPrefix = "write-password:";

// One store-failure table for every operation of this module.
WriteAuthError from_profile_error(ProfileError error);

// ---- the write password --------------------------------------------------

// "v1:" and each byte as two lowercase hex digits; a password of 8 to 512
// bytes without a NUL byte, else `write_password_invalid`.
std::expected<Secret, WriteAuthError> encode_password(std::string_view password);
// Stores the password for the profile, replacing any earlier one.
std::expected<void, WriteAuthError> set_password(const NativeKeychain& keychain, std::string_view profile_id,
                                                 std::string_view password);
// Succeeds when the candidate is the stored password (constant-time compare
// of the whole stored value with the candidate's encoding).
std::expected<void, WriteAuthError> verify_password(const NativeKeychain& keychain, std::string_view profile_id,
                                                    std::string_view candidate);
// Whether a password is stored for the profile; a missing item is false.
std::expected<bool, WriteAuthError> password_configured(const NativeKeychain& keychain, std::string_view profile_id);

// ---- the registry ---------------------------------------------------------------

// 1 to 256 bytes, no code point below U+0020 nor in U+007F..U+009F.
bool valid_project_id(std::string_view project_id);
// The root rule: valid UTF-8 of 1 to 4096 bytes, absolute, no ".." component
// and no NUL byte; answers the text unchanged or `write_root_invalid`.
std::expected<std::string, WriteAuthError> canonical_root(std::string_view root);
// Sorted in declaration order without duplicates; empty is `write_rights_invalid`.
std::expected<std::vector<WriteRight>, WriteAuthError> normalized_rights(std::vector<WriteRight> rights);

// Every rule of the file; the first failure answers (`write_root_invalid`
// for a bad root, `write_registry_invalid` otherwise).
std::expected<void, WriteAuthError> validate_registry(const WriteRegistry& registry);
// The file's text form (compact, keys in field order) and its strict reader
// (which validates).
std::string to_text(const WriteRegistry& registry);
std::expected<WriteRegistry, WriteAuthError> parse_registry(std::string_view text);
// The registry in a locked store: the empty registry when there is no file.
std::expected<WriteRegistry, WriteAuthError> load_registry(const LockedProfiles& locked);
std::expected<void, WriteAuthError> save_registry(const LockedProfiles& locked, const WriteRegistry& registry);

// What a transaction hash covers besides its nonce and time.
struct TransactionInput {
  std::string_view owner_profile_id;
  std::string_view project_id;
  std::string_view root;
  const std::vector<WriteRight>& rights;
  std::uint64_t registry_revision;
  bool active;
};
// The SHA-256 over the canonical JSON of the inputs with a given nonce (64
// lowercase hex) and wall-clock time in nanoseconds.
std::expected<std::string, WriteAuthError> transaction_hash_with(const TransactionInput& input,
                                                                 std::string_view nonce_hex,
                                                                 std::uint64_t timestamp_ns);
// The same with 32 fresh random bytes and the current time: unique and
// opaque, never recomputable. Randomness or a clock before the epoch fails
// with `write_registry_conflict`.
std::expected<std::string, WriteAuthError> transaction_hash(const TransactionInput& input);

// ---- the operations -------------------------------------------------------------

// The active profile of the current user (the store's lock is taken and
// released by the load); none configured is `write_profile_missing`.
std::expected<Profile, WriteAuthError> current_profile();

// Grants the project to `expected_profile_id`, which must still be the
// active profile, replacing any earlier grant of the project as a whole.
std::expected<GrantReceipt, WriteAuthError> activate(std::string_view expected_profile_id, std::string_view project_id,
                                                     std::string_view root, std::vector<WriteRight> rights);
// Marks the project's grant inactive with a fresh hash; answers the new revision.
std::expected<std::uint64_t, WriteAuthError> revoke(std::string_view expected_profile_id, std::string_view project_id);

// Held shared by a write from its grant check until its change is made and
// recorded; a revocation or an activation takes it alone, so it answers
// only once no write authorized before it can still change the folder.
std::shared_lock<std::shared_mutex> hold_grants_for_write();
// The project's grant, whatever its owner, and whether a password is stored
// for the active profile.
std::expected<WriteStatus, WriteAuthError> status(const NativeKeychain& keychain, std::string_view project_id);

// An active grant of the caller's profile holding `right`, else `write_denied`.
// A busy store lock is waited for up to profile_store::kBusyLockWait.
std::expected<Authorization, WriteAuthError> authorize_registered_project(const VerifiedCaller& caller,
                                                                          std::string_view project_id,
                                                                          WriteRight right);
// The same for the active profile (restore asks this way).
std::expected<ProjectGrantAuthorization, WriteAuthError> authorize_current_profile_project(std::string_view project_id,
                                                                                           WriteRight right);

// A JSON array of exact right texts, in its order; anything else is the
// reason it cannot be read, worded as the command arguments' readers word it.
std::expected<std::vector<WriteRight>, std::string> rights_from_json(const json::Json& value);
// JSON forms in field order.
json::OrderedJson rights_json(const std::vector<WriteRight>& rights);
json::OrderedJson to_json(const WriteStatus& status);
json::OrderedJson to_json(const GrantReceipt& receipt);

}  // namespace write_authorization
}  // namespace pavo
