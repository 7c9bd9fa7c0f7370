// The two-phase change of the connector association: the active profile in
// the profile store and its API key in the credential store, which cannot
// be changed together. A pending record naming the old and the new stored
// profile is made durable first, the credential item and the active profile
// are written next, and recovery reads the record and either completes the
// change or undoes it, so a crash at any point ends in exactly one of the
// two associations.
//
// Every operation runs inside one profile-store transaction; save and
// recover also run behind the connector's configure gate (ConnectState).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "connector/connect_state.h"
#include "core/json.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"
#include "stores/setup_error.h"

namespace pavo::setup {

// The record "pending-setup.v1.json".
struct Pending {
  std::uint32_t version = 1;
  std::optional<StoredProfile> old;
  StoredProfile next;

  bool operator==(const Pending&) const = default;
};

// The association as the setup commands report it.
struct SetupView {
  bool configured = false;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> organization_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> tunnel_id;
  std::optional<bool> credential_present;  // absent while a record exists
  bool recovery_required = false;

  // The seven keys in their fixed order; absent values are null and the
  // revision is decimal text.
  json::OrderedJson to_json() const;
  bool operator==(const SetupView&) const = default;
};

template <class T>
using Result = std::expected<T, SetupError>;

// Schema version 1, a revision other than 0, and a profile that
// `Profile::create` rebuilds field for field from its four ids.
bool valid(const StoredProfile& stored);

// The record as it is written: compact, keys in order.
std::string to_text(const Pending& pending);
// The record's reader: the object or the three-element array form; any
// fault, or a record that breaks the old/next rules, is
// `setup_recovery_identity_unconfirmed`.
Result<Pending> parse_pending(std::string_view text);

// No record, the record, or its failure (store failures as their code).
Result<std::optional<Pending>> read_pending(const LockedProfiles& store);
// Refuses a save that cannot succeed: a record exists, or the expected
// revision does not match the active profile.
Result<void> preflight(const LockedProfiles& store, std::optional<std::uint64_t> expected_revision);
// Installs `profile` (a fresh profile id) with `secret` as its API key.
Result<SetupView> save(const LockedProfiles& store, const NativeKeychain& credentials, const Profile& profile,
                       std::optional<std::uint64_t> expected_revision, const Secret& secret,
                       const ShutdownProbe& probe);
// Completes or undoes a pending change; nothing pending is success.
Result<void> recover(const LockedProfiles& store, const NativeKeychain& credentials);
Result<SetupView> view(const LockedProfiles& store, const NativeKeychain& credentials);

// The points of the two phases where a crash leaves a state recovery must
// handle. Tests set a hook that throws at one of them to stop the work
// there, as a crash would; the application never sets one.
enum class FaultPoint : std::uint8_t {
  record_written,     // the pending record is durable
  item_written,       // the new credential item exists
  profile_saved,      // the new active profile is written
  old_item_deleted,   // completion removed the old item
  new_item_deleted,   // undo removed the new item
  record_removed,     // the record is gone
};
using FaultHook = std::function<void(FaultPoint)>;
// Sets the process-wide hook (empty: none); answers the one it replaces.
FaultHook set_fault_hook(FaultHook hook);

}  // namespace pavo::setup
