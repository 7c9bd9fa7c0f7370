/*
 * Builds, checks, serializes and stores the connect profile: a set of ids and the keychain entry
 * that goes with them, kept as one JSON record with a schema version and a revision. Text read
 * from the store goes through the strict JSON reader, the field readers and then the same
 * validation that newly created profiles must pass. A save compares the caller's expected revision
 * with the stored one before it writes the next. A separate pending-setup file blocks ordinary
 * loads while it exists; the locked operations can still read, save, and remove it. Failures are
 * returned as ProfileError values.
 */
#include "stores/connect_profile.h"
#include "core/build_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "core/files.h"

#ifndef PAVO_APP_IDENTIFIER
#error "PAVO_APP_IDENTIFIER must name the application (set by the build)"
#endif

namespace pavo {

namespace {

// The returned std::unexpected converts to a std::expected of whatever success type the caller
// has, so functions with different results share this helper.
std::unexpected<ProfileError> profile_failure(ProfileError error) { return std::unexpected(error); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The id is checked before it is joined to the prefix, so an account name is the prefix plus
// exactly 36 characters and cannot carry stray separators or text.
std::expected<KeychainReference, ProfileError> credential_reference(std::string_view prefix,
                                                                    std::string_view id) {
  if (!connect_profile::is_lowercase_uuid(id)) return profile_failure(ProfileError::profile_invalid);
  return KeychainReference{KeychainReference::service_name(), std::string(prefix) + std::string(id)};
}

constexpr std::string_view kProfileAccountPrefix = "profile:";
constexpr std::string_view kTunnelPrefix = "tunnel_";

// Checks the shape only: the values are copied as found, and from_json runs validate() on the
// result afterwards.
std::expected<Profile, ProfileError> profile_from_json(const json::Json& value) {
  json::ObjectReader reader(value);
  Profile profile;
  profile.profile_id = reader.string("profile_id");
  profile.organization_id = reader.string("organization_id");
  profile.workspace_id = reader.string("workspace_id");
  profile.tunnel_id = reader.string("tunnel_id");
  const json::Json* keychain = reader.object("keychain");
  // The null test must come before the dereference below; a refused outer object and an absent
  // keychain object give the same error.
  if (!reader.finish() || keychain == nullptr) return profile_failure(ProfileError::profile_invalid);

  json::ObjectReader key_reader(*keychain);
  profile.keychain.service = key_reader.string("service");
  profile.keychain.account = key_reader.string("account");
  if (!key_reader.finish()) return profile_failure(ProfileError::profile_invalid);
  return profile;
}

}  // namespace

// ---- records ----------------------------------------------------------------

std::string KeychainReference::service_name() { return std::string(PAVO_APP_IDENTIFIER) + ".connect"; }

std::expected<KeychainReference, ProfileError> KeychainReference::sdk_api_key(
    std::string_view credential_id) {
  return credential_reference("sdk-api-key:", credential_id);
}

std::expected<KeychainReference, ProfileError> KeychainReference::sdk_private_key(
    std::string_view credential_id) {
  return credential_reference("sdk-private-key:", credential_id);
}

std::expected<Profile, ProfileError> Profile::create(std::string profile_id,
                                                     std::string organization_id,
                                                     std::string workspace_id,
                                                     std::string tunnel_id) {
  Profile profile;
  // Built while profile_id still holds its text: the move below leaves the parameter unspecified,
  // and an account made from it afterwards would fail validate().
  profile.keychain = KeychainReference{KeychainReference::service_name(),
                                       std::string(kProfileAccountPrefix) + profile_id};
  profile.profile_id = std::move(profile_id);
  profile.organization_id = std::move(organization_id);
  profile.workspace_id = std::move(workspace_id);
  profile.tunnel_id = std::move(tunnel_id);
  if (auto valid = profile.validate(); !valid) return profile_failure(valid.error());
  return profile;
}

// The keychain fields are derived data, so they are compared with what create() would build. A
// stored record that points at another service, or at another profile's account, is refused even
// when its ids are well formed.
std::expected<void, ProfileError> Profile::validate() const {
  const bool ok = connect_profile::is_lowercase_uuid(profile_id) &&
                  connect_profile::is_valid_association_id(organization_id) &&
                  connect_profile::is_valid_association_id(workspace_id) &&
                  connect_profile::is_valid_tunnel_id(tunnel_id) &&
                  keychain.service == KeychainReference::service_name() &&
                  keychain.account == std::string(kProfileAccountPrefix) + profile_id;
  if (!ok) return profile_failure(ProfileError::profile_invalid);
  return {};
}

namespace connect_profile {

bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Dashes split the 36 characters into groups of 8, 4, 4, 4 and 12. The version and variant
    // digits are not checked, and uppercase hex is refused, so one id has one spelling.
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

// Accepts 1 to 128 ASCII letters, digits, dashes or underscores.
bool is_valid_association_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

// The prefix has 7 characters, so a valid id has 7 + 32 = 39. The size test comes first and leaves
// exactly 32 characters for the hex loop.
bool is_valid_tunnel_id(std::string_view text) {
  if (text.size() != kTunnelPrefix.size() + 32 || !text.starts_with(kTunnelPrefix)) return false;
  for (char c : text.substr(kTunnelPrefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

json::OrderedJson to_json(const KeychainReference& reference) {
  json::OrderedJson out = json::OrderedJson::object();
  out["service"] = reference.service;
  out["account"] = reference.account;
  return out;
}

// The key names here must match those profile_from_json reads, or a saved profile could not be
// loaded again.
json::OrderedJson to_json(const Profile& profile) {
  json::OrderedJson out = json::OrderedJson::object();
  out["profile_id"] = profile.profile_id;
  out["organization_id"] = profile.organization_id;
  out["workspace_id"] = profile.workspace_id;
  out["tunnel_id"] = profile.tunnel_id;
  out["keychain"] = to_json(profile.keychain);
  return out;
}

json::OrderedJson to_json(const StoredProfile& stored) {
  json::OrderedJson out = json::OrderedJson::object();
  out["schema_version"] = stored.schema_version;
  out["revision"] = stored.revision;
  out["profile"] = to_json(stored.profile);
  return out;
}

std::string to_text(const StoredProfile& stored) { return json::compact(to_json(stored)); }

std::expected<StoredProfile, ProfileError> from_json(const json::Json& value) {
  try {
    json::ObjectReader reader(value);
    StoredProfile stored;
    stored.schema_version = reader.u32("schema_version");
    stored.revision = reader.u64("revision");
    const json::Json* profile = reader.object("profile");
    // Shape is judged before version, so a record the reader refuses is reported as invalid
    // whatever its schema_version says.
    if (!reader.finish() || profile == nullptr) return profile_failure(ProfileError::profile_invalid);
    auto parsed = profile_from_json(*profile);
    if (!parsed) return profile_failure(parsed.error());
    stored.profile = std::move(*parsed);

    if (stored.schema_version != kSchemaVersion) return profile_failure(ProfileError::profile_version_unsupported);
    // Saved revisions start at 1, so zero cannot come from a save.
    if (stored.revision == 0) return profile_failure(ProfileError::profile_invalid);
    if (auto valid = stored.profile.validate(); !valid) return profile_failure(valid.error());
    return stored;
  } catch (const std::exception&) {
    // Exceptions thrown while the fields are read become the same invalid-profile error and do not
    // reach the caller.
    return profile_failure(ProfileError::profile_invalid);
  }
}

std::expected<StoredProfile, ProfileError> parse(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return profile_failure(ProfileError::profile_invalid);
  return from_json(*value);
}

}  // namespace connect_profile

// ---- the active profile in the store -----------------------------------------

std::expected<std::optional<StoredProfile>, ProfileError> ProfileStore::read() const {
  auto bytes = read_fixed(kActiveProfileFile, kActiveProfileLimit);
  if (!bytes) return profile_failure(bytes.error());
  // No stored profile is a successful, empty answer; callers must tell it apart from an error.
  if (!bytes->has_value()) return std::optional<StoredProfile>();
  auto stored = connect_profile::parse(**bytes);
  if (!stored) return profile_failure(stored.error());
  return std::optional<StoredProfile>(std::move(*stored));
}

std::expected<std::optional<StoredProfile>, ProfileError> ProfileStore::load() const {
  // Held until return, so the pending check and the read happen under one lock.
  auto held = lock();
  if (!held) return profile_failure(held.error());
  // A pending setup means the active profile may be about to change or be
  // rolled back: nobody may act on it until setup settles it.
  auto pending = pending_bytes();
  if (!pending) return profile_failure(pending.error());
  if (pending->has_value()) return profile_failure(ProfileError::profile_setup_recovery_required);
  return read();
}

// Skips the pending-setup check that ProfileStore::load makes, so the profile stays readable while
// a setup is pending.
std::expected<std::optional<StoredProfile>, ProfileError> LockedProfiles::read() const {
  return store_.read();
}

// Saves only if the caller's view of the store is current: no expected revision for a first save,
// the exact stored one for a replacement. The compare and the write are separate steps, so they
// hold together only while other writers are kept out.
std::expected<StoredProfile, ProfileError> LockedProfiles::save(
    const Profile& profile, std::optional<std::uint64_t> expected_revision) const {
  if (auto valid = profile.validate(); !valid) return profile_failure(valid.error());

  auto current = read();
  if (!current) return profile_failure(current.error());

  std::uint64_t next = 1;
  if (!current->has_value()) {
    if (expected_revision.has_value()) return profile_failure(ProfileError::profile_revision_conflict);
  } else {
    const std::uint64_t revision = (*current)->revision;
    // With revision 7 stored, expecting 7 writes 8, while expecting 6 or nothing is a conflict.
    // The largest value is refused because adding one would wrap to 0, which from_json rejects.
    if (!expected_revision.has_value() || *expected_revision != revision ||
        revision == std::numeric_limits<std::uint64_t>::max()) {
      return profile_failure(ProfileError::profile_revision_conflict);
    }
    next = revision + 1;
  }

  StoredProfile stored{connect_profile::kSchemaVersion, next, profile};
  std::string text;
  try {
    text = connect_profile::to_text(stored);
  } catch (const std::exception&) {
    return profile_failure(ProfileError::profile_invalid);
  }
  // The same limit is applied by read(), so a larger record must not replace one that can be read.
  if (text.size() > kActiveProfileLimit) return profile_failure(ProfileError::profile_invalid);

  auto written = write_bytes_with_limit(kActiveProfileFile, text, kActiveProfileLimit);
  if (!written) return profile_failure(written.error());
  return stored;
}

// Succeeds when no pending file exists, so it can be called again after a completed clear.
std::expected<void, ProfileError> LockedProfiles::clear_pending() const {
  // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
  auto file = profile_store::open_at(fd(), kPendingSetupFile, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == ENOENT) return {};
    return profile_failure(ProfileError::profile_read_failed);
  }
  struct stat st {};
  // The opened file must pass the private-file test before its name is removed; otherwise it is
  // left in place.
  if (::fstat(file->get(), &st) != 0 || !files::is_private_file(st)) {
    return profile_failure(ProfileError::profile_permissions_invalid);
  }
  const std::string name(kPendingSetupFile);
  if (::unlinkat(fd(), name.c_str(), 0) != 0) return profile_failure(ProfileError::profile_write_failed);
  // Flushes the directory so that the removal itself lasts. On failure the name is already gone,
  // but whether that survives a crash is unknown, hence an error distinct from a failed write.
  if (files::full_flush(fd()) != 0) return profile_failure(ProfileError::profile_commit_durability_unknown);
  return {};
}

std::expected<void, ProfileError> LockedProfiles::sync() const {
  if (files::full_flush(fd()) != 0) return profile_failure(ProfileError::profile_commit_durability_unknown);
  return {};
}

}  // namespace pavo
