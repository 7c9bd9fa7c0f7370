/*
 * Replaces a connection profile and its key, which lie in two stores that cannot change in one
 * step, by keeping a pending record as a journal. `save` checks the starting state, writes the
 * record, then stores the key and the profile, and leaves the finish to `recover`. `recover`
 * compares the active profile with both sides of the record, deletes the key of the side that lost
 * and clears the record last, so an interrupted run can be repeated. While a record exists,
 * `preflight` refuses another save and `view` reports that recovery is required.
 */
#include "connector/setup.h"

#include <limits>
#include <mutex>
#include <utility>

namespace pavo::setup {
namespace {

// A profile at this revision cannot be replaced: adding one would wrap to 0, which `valid`
// rejects.
constexpr std::uint64_t kMaxRevision = std::numeric_limits<std::uint64_t>::max();

std::unexpected<SetupError> fail(SetupError error) { return std::unexpected(std::move(error)); }
std::unexpected<SetupError> fail(ProfileError error) { return std::unexpected(SetupError::profile(error)); }
std::unexpected<SetupError> fail(KeychainError error) { return std::unexpected(SetupError::keychain(error)); }

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
FaultHook& hook_slot() {
  static FaultHook hook;
  return hook;
}

// The hook is copied under the lock and called after its release, so a hook may call
// `set_fault_hook` without deadlocking on the mutex.
void reached(FaultPoint point) {
  FaultHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(point);
}

// Schema version, revision and profile (ids, then the reference) equal.
bool matches(const StoredProfile& a, const StoredProfile& b) {
  return a.schema_version == b.schema_version && a.revision == b.revision && a.profile == b.profile;
}

std::optional<StoredProfile> stored_from(const json::Json& value) {
  auto stored = connect_profile::from_json(value);
  if (!stored || !valid(*stored)) return std::nullopt;
  return std::move(*stored);
}

// The key was never stored, or it was removed: the delete is done.
Result<void> remove_item(const NativeKeychain& credentials, const KeychainReference& reference) {
  if (auto removed = credentials.remove(reference); !removed) return fail(removed.error());
  return {};
}

}  // namespace

// Returns the previous hook so that the caller can put it back. A thread that has already copied
// the old hook in `reached` may still run it after this returns.
FaultHook set_fault_hook(FaultHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

json::OrderedJson SetupView::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  auto text_or_null = [](const std::optional<std::string>& value) -> json::OrderedJson {
    if (value) return *value;
    return nullptr;
  };
  out["configured"] = configured;
  // A decimal string keeps all 64 bits even for readers that hold numbers as doubles, which are
  // exact only up to 2^53.
  out["revision"] = revision ? json::OrderedJson(std::to_string(*revision)) : json::OrderedJson(nullptr);
  out["organization_id"] = text_or_null(organization_id);
  out["workspace_id"] = text_or_null(workspace_id);
  out["tunnel_id"] = text_or_null(tunnel_id);
  out["credential_present"] =
      credential_present ? json::OrderedJson(*credential_present) : json::OrderedJson(nullptr);
  out["recovery_required"] = recovery_required;
  return out;
}

// Rebuilds the profile from its four ids and compares. The keychain reference is not passed to
// `create`, so a stored reference that differs from the one `create` sets fails here.
bool valid(const StoredProfile& stored) {
  if (stored.schema_version != connect_profile::kSchemaVersion || stored.revision == 0) return false;
  const Profile& p = stored.profile;
  auto rebuilt = Profile::create(p.profile_id, p.organization_id, p.workspace_id, p.tunnel_id);
  return rebuilt && *rebuilt == p;
}

std::string to_text(const Pending& pending) {
  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = pending.version;
  out["old"] = pending.old ? connect_profile::to_json(*pending.old) : json::OrderedJson(nullptr);
  out["next"] = connect_profile::to_json(pending.next);
  return json::compact(out);
}

Result<Pending> parse_pending(std::string_view text) {
  const auto unconfirmed = fail(SetupError::identity_unconfirmed());
  auto value = json::read_strict(text);
  if (!value) return unconfirmed;

  // An object with `version`, `next` and, when a profile is replaced, `old`;
  // or an array of the three values.
  json::ObjectReader r(*value, json::ObjectReader::Form::object_or_array);
  const std::uint64_t version = r.u64("version");
  const json::Json* old = r.opt_member("old");
  const json::Json* next = r.member("next");
  // `next` is dereferenced only after `finish` has succeeded.
  if (!r.finish() || version != 1) return unconfirmed;

  Pending pending;
  auto next_stored = stored_from(*next);
  if (!next_stored) return unconfirmed;
  pending.next = std::move(*next_stored);
  // A null `old` and an absent one both mean a first setup, whose next revision must be 1.
  if (old != nullptr && !old->is_null()) {
    auto old_stored = stored_from(*old);
    if (!old_stored) return unconfirmed;
    // `recover` deletes the key of one side and keeps the other, so the sides must not be the same
    // profile; `save` refuses the same case.
    if (old_stored->profile.profile_id == pending.next.profile.profile_id) return unconfirmed;
    // The maximum is tested first so that the addition cannot wrap. An old revision of 4 demands a
    // next revision of 5.
    if (old_stored->revision == kMaxRevision || pending.next.revision != old_stored->revision + 1) return unconfirmed;
    pending.old = std::move(*old_stored);
  } else if (pending.next.revision != 1) {
    return unconfirmed;
  }
  return pending;
}

// An unreadable record is an error, not an absent one; otherwise `preflight` would let a new save
// overwrite it.
Result<std::optional<Pending>> read_pending(const LockedProfiles& store) {
  auto bytes = store.pending_bytes();
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<Pending>();
  auto pending = parse_pending(**bytes);
  if (!pending) return std::unexpected(pending.error());
  return std::optional<Pending>(std::move(*pending));
}

// The caller must name the revision it means to replace. With revision 3 active, only 3 passes;
// with no active profile, only an absent expectation passes.
Result<void> preflight(const LockedProfiles& store, std::optional<std::uint64_t> expected_revision) {
  auto pending = read_pending(store);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return fail(SetupError::recovery_required());
  auto active = store.read();
  if (!active) return fail(active.error());
  if (*active) {
    if (!expected_revision || *expected_revision != (*active)->revision || *expected_revision == kMaxRevision)
      return fail(ProfileError::profile_revision_conflict);
  } else if (expected_revision) {
    return fail(ProfileError::profile_revision_conflict);
  }
  return {};
}

// The new profile takes its own id and an unused key item, so the old key stays usable until the
// new profile is active.
Result<SetupView> save(const LockedProfiles& store, const NativeKeychain& credentials, const Profile& profile,
                       std::optional<std::uint64_t> expected_revision, const Secret& secret,
                       const ShutdownProbe& probe) {
  if (auto checked = preflight(store, expected_revision); !checked) return std::unexpected(checked.error());
  auto active = store.read();
  if (!active) return fail(active.error());
  const std::optional<StoredProfile> old = std::move(*active);

  if (old && old->profile.profile_id == profile.profile_id) return fail(SetupError::reference_collision());
  // A rollback deletes whatever lies under the new reference, so the item must be known to be
  // missing before a record names it. Any other read error leaves that open and ends the save.
  if (auto found = credentials.read(profile.keychain); found) {
    return fail(SetupError::reference_collision());  // the found secret is wiped as it goes
  } else if (found.error() != KeychainError::keychain_credential_missing) {
    return fail(found.error());
  }

  Pending pending;
  pending.old = old;
  // `preflight` has refused the maximum, so this cannot wrap, and the result meets the revision
  // rule of `parse_pending`.
  const std::uint64_t next_revision = expected_revision ? *expected_revision + 1 : 1;
  pending.next = StoredProfile{connect_profile::kSchemaVersion, next_revision, profile};
  if (!valid(pending.next)) return fail(ProfileError::profile_invalid);
  if (probe.shutting_down()) return fail(SetupError::shutting_down());

  // The record must exist before the key is written: if the process stops in between, it still
  // names the item that `recover` has to delete.
  if (auto written = store.write_bytes_with_limit(kPendingSetupFile, to_text(pending), kPendingSetupLimit); !written)
    return fail(written.error());
  reached(FaultPoint::record_written);

  // Gathers the early returns into one outcome, so that `recover` runs whichever step failed.
  auto phase_two = [&]() -> Result<void> {
    if (auto stored = credentials.write(profile.keychain, secret); !stored) return fail(stored.error());
    reached(FaultPoint::item_written);
    // The key is read back and compared before the profile is saved, so no profile becomes active
    // with a key that was not stored intact.
    auto back = credentials.read(profile.keychain);
    if (!back) return fail(back.error());
    if (!secret.same_bytes(back->view())) return fail(KeychainError::keychain_unavailable);
    // Last point at which a shutdown stops the change; once the profile is saved, the save runs on
    // to its end.
    if (probe.shutting_down()) return fail(SetupError::shutting_down());
    if (auto saved = store.save(profile, expected_revision); !saved) return fail(saved.error());
    reached(FaultPoint::profile_saved);
    return {};
  };
  const Result<void> outcome = phase_two();

  // Runs after success and failure alike: it deletes the old key in the first case and the new one
  // in the second. It decides by the active profile, not by `outcome`, and its own error takes
  // precedence.
  if (auto recovered = recover(store, credentials); !recovered) return std::unexpected(recovered.error());
  if (!outcome) return std::unexpected(outcome.error());
  return view(store, credentials);
}

// Safe to repeat: without a record it does nothing, and after a stop midway the record is still
// there to decide by.
Result<void> recover(const LockedProfiles& store, const NativeKeychain& credentials) {
  auto read = read_pending(store);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const Pending& pending = **read;
  auto active = store.read();
  if (!active) return fail(active.error());

  bool complete = false;
  // For a record from revision 4 to 5, an active profile matching 5 completes the change and one
  // matching 4 rolls it back. A first setup with no active profile also rolls back. Anything else,
  // such as revision 6, is refused before a key is touched.
  if (*active && matches(**active, pending.next)) {
    complete = true;
  } else if (*active && pending.old && matches(**active, *pending.old)) {
    complete = false;
  } else if (!*active && !pending.old) {
    complete = false;
  } else {
    return fail(SetupError::identity_unconfirmed());
  }

  if (complete) {
    // Deleting the old key cannot be undone, so the sync and a successful read of the new key come
    // first. If either fails, the old key and the record both remain.
    if (auto synced = store.sync(); !synced) return fail(synced.error());
    if (auto key = credentials.read(pending.next.profile.keychain); !key) return fail(key.error());
    if (pending.old) {
      if (auto removed = remove_item(credentials, pending.old->profile.keychain); !removed) return removed;
      reached(FaultPoint::old_item_deleted);
    }
  } else {
    // A reference that `scope` refuses ends the rollback before the delete, with the record kept.
    if (auto scoped = keychain_store::scope(pending.next.profile.keychain); !scoped) return fail(scoped.error());
    if (auto removed = remove_item(credentials, pending.next.profile.keychain); !removed) return removed;
    reached(FaultPoint::new_item_deleted);
  }
  // Must come last: without the record, a key still waiting for deletion would no longer be named
  // anywhere.
  if (auto cleared = store.clear_pending(); !cleared) return fail(cleared.error());
  reached(FaultPoint::record_removed);
  return {};
}

// Changes nothing, so a pending record is reported and not resolved.
Result<SetupView> view(const LockedProfiles& store, const NativeKeychain& credentials) {
  auto active = store.read();
  if (!active) return fail(active.error());
  auto pending = read_pending(store);
  if (!pending) return std::unexpected(pending.error());

  SetupView out;
  if (*active) {
    const StoredProfile& stored = **active;
    out.configured = true;
    out.revision = stored.revision;
    out.organization_id = stored.profile.organization_id;
    out.workspace_id = stored.profile.workspace_id;
    out.tunnel_id = stored.profile.tunnel_id;
  }
  // The key is not read while a change is pending; the ids and revision above are those of
  // whichever profile is active now.
  if (*pending) {
    out.recovery_required = true;
    return out;
  }
  if (!*active) {
    out.credential_present = false;
    return out;
  }
  auto key = credentials.read((*active)->profile.keychain);
  if (key) {
    out.credential_present = true;  // the copy is wiped as it goes
  } else if (key.error() == KeychainError::keychain_credential_missing) {
    // A missing key is a normal answer. Other read errors fail the whole view, because they do not
    // tell whether the key exists.
    out.credential_present = false;
  } else {
    return fail(key.error());
  }
  return out;
}

}  // namespace pavo::setup
