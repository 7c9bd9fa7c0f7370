/*
 * Keeps the grants that say which profile may change which project, answers whether one covers a
 * given write, and manages a write password per profile in the keychain. Activation and revocation
 * load, change, validate and save the registry under one store lock, with a process-wide gate held
 * exclusively around it. A check loads the same registry and looks for an active grant with the
 * right owner and right; the owner is either a verified caller's profile or the active profile.
 * The latter check can reuse a snapshot while both files stay unchanged. The password functions
 * stand apart: neither activation nor a check calls them.
 */
#include "writes/write_authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

#include "core/guard.h"
#include "core/hash.h"
#include "core/input_record.h"
#include "core/random.h"
#include "core/text.h"

namespace pavo {

// The texts repeat the enumerators' names. The return after the switch answers for a value outside
// the enumeration, so the function ends with a text whatever it is given.
std::string_view code(WriteAuthError error) {
  switch (error) {
    case WriteAuthError::write_profile_invalid: return "write_profile_invalid";
    case WriteAuthError::write_profile_missing: return "write_profile_missing";
    case WriteAuthError::write_password_required: return "write_password_required";
    case WriteAuthError::write_password_invalid: return "write_password_invalid";
    case WriteAuthError::write_password_confirmation_mismatch: return "write_password_confirmation_mismatch";
    case WriteAuthError::write_password_store_unavailable: return "write_password_store_unavailable";
    case WriteAuthError::write_registry_invalid: return "write_registry_invalid";
    case WriteAuthError::write_registry_conflict: return "write_registry_conflict";
    case WriteAuthError::write_project_invalid: return "write_project_invalid";
    case WriteAuthError::write_rights_invalid: return "write_rights_invalid";
    case WriteAuthError::write_root_invalid: return "write_root_invalid";
    case WriteAuthError::write_caller_invalid: return "write_caller_invalid";
    case WriteAuthError::write_denied: return "write_denied";
  }
  return "write_profile_invalid";
}

std::expected<VerifiedCaller, WriteAuthError> VerifiedCaller::from_native_connection(std::string profile_id,
                                                                                     std::string connection_id) {
  // Both values are checked for form alone; nothing here looks up whether the profile exists. The
  // profile id is matched against a grant's owner later, in authorize_registered_project.
  if (!connect_profile::is_lowercase_uuid(profile_id) || !hash::valid_hash_text(connection_id))
    return std::unexpected(WriteAuthError::write_caller_invalid);
  return VerifiedCaller(std::move(profile_id), std::move(connection_id));
}

namespace write_authorization {
namespace {

using E = WriteAuthError;
using json::Json;
using json::OrderedJson;

std::unexpected<E> fail(E error) { return std::unexpected(error); }

// ---- password ------------------------------------------------------------------

KeychainReference password_reference(std::string_view profile_id) {
  // The profile id is part of the account name, so each profile has its own password entry.
  // Setting, verifying and asking whether one is configured all build the reference here and so
  // reach the same entry.
  return KeychainReference{KeychainReference::service_name(),
                           std::string(kPasswordAccountPrefix) + std::string(profile_id)};
}

// How set and verify see the keyring's failures.
E from_keychain_error(KeychainError error) {
  // A missing entry means that no password has been set yet and gets its own answer. Failures of
  // access or platform say nothing about the password and are reported as an unavailable store,
  // not as a wrong password.
  switch (error) {
    case KeychainError::keychain_reference_invalid:
    case KeychainError::keychain_credential_invalid: return E::write_password_invalid;
    case KeychainError::keychain_credential_missing: return E::write_password_required;
    case KeychainError::keychain_access_denied:
    case KeychainError::keychain_authentication_required:
    case KeychainError::keychain_entitlement_missing:
    case KeychainError::keychain_unavailable:
    case KeychainError::keychain_platform_unsupported: return E::write_password_store_unavailable;
  }
  return E::write_password_store_unavailable;
}

// No early exit: the time depends only on the longer length. The lengths
// enter the accumulator too, so a prefix never matches (Secret::same_bytes
// stops at a length difference, which is why it is not used here).
bool same_in_constant_time(std::string_view stored, std::string_view candidate) {
  // Missing bytes count as 0 in the loop, so the length term is what tells "ab" from "ab" followed
  // by a NUL: each byte pair gives 0, but 2 ^ 3 = 1 stays in the accumulator.
  std::size_t acc = stored.size() ^ candidate.size();
  const std::size_t n = std::max(stored.size(), candidate.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
    const auto c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0u;
    // Differences are ORed in, so a bit once set stays set and a later equal byte cannot clear it.
    acc |= static_cast<std::size_t>(s ^ c);
  }
  // Read through a volatile so the loop is not turned into an early-exit compare.
  volatile std::size_t result = acc;
  return result == 0;
}

// ---- registry text -------------------------------------------------------------

std::optional<WriteGrant> read_grant(const Json& value) {
  // The fields are judged together at finish(), so g must not be used before that check has
  // passed. The rights pointer refers into `value` and is null when the array could not be read.
  json::ObjectReader r(value);
  WriteGrant g;
  g.project_id = r.string("project_id");
  g.root = r.string("root");
  g.owner_profile_id = r.string("owner_profile_id");
  const Json* rights = r.array("rights");
  g.active = r.boolean("active");
  g.activation_revision = r.u64("activation_revision");
  g.transaction_hash = r.string("transaction_hash");
  if (!r.finish() || rights == nullptr) return std::nullopt;
  auto read = rights_from_json(*rights);
  if (!read) return std::nullopt;
  g.rights = std::move(*read);
  return g;
}

// The keys have to match those read_grant asks for, since the text saved from here is loaded back
// through it. A field added to one belongs in the other as well.
OrderedJson grant_json(const WriteGrant& g) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = g.project_id;
  out["root"] = g.root;
  out["owner_profile_id"] = g.owner_profile_id;
  out["rights"] = rights_json(g.rights);
  out["active"] = g.active;
  out["activation_revision"] = g.activation_revision;
  out["transaction_hash"] = g.transaction_hash;
  return out;
}

// ---- store plumbing ------------------------------------------------------------

std::expected<ProfileStore, E> open_store() {
  auto store = ProfileStore::for_current_user();
  if (!store) return fail(from_profile_error(store.error()));
  return std::move(*store);
}

// The active profile while the lock is held: none is `write_profile_missing`.
std::expected<std::string, E> locked_profile_id(const LockedProfiles& locked) {
  // Read inside the transaction, so the profile compared with the expected one is the one that
  // holds while the registry is changed and saved.
  auto stored = locked.read();
  if (!stored) return fail(from_profile_error(stored.error()));
  if (!stored->has_value()) return fail(E::write_profile_missing);
  return (*stored)->profile.profile_id;
}

// The pointer goes into registry.grants and is invalid once that vector grows or is reordered.
// validate_registry refuses a project listed twice, so in a loaded registry the first match is the
// sole one.
WriteGrant* find_grant(WriteRegistry& registry, std::string_view project_id) {
  for (WriteGrant& g : registry.grants) {
    if (g.project_id == project_id) return &g;
  }
  return nullptr;
}

// The registry's length once every grant is revoked: a revocation only ever
// lengthens it ("true" becomes "false", the revision may gain digits).
std::size_t revoked_length(WriteRegistry registry) {
  // Works on its own copy, so the caller's grants stay active. Each active grant adds one byte
  // ("false" for "true"), and the largest revision takes 20 digits. A revocation leaves
  // activation_revision alone and swaps one hash for another of the same length, so nothing else
  // grows.
  for (WriteGrant& grant : registry.grants) grant.active = false;
  registry.revision = std::numeric_limits<std::uint64_t>::max();
  return to_text(registry).size();
}

std::expected<std::uint64_t, E> next_revision(const WriteRegistry& registry) {
  // Adding 1 to the largest value would wrap to 0, a revision validate_registry refuses, so the
  // registry stops accepting changes there instead.
  if (registry.revision == std::numeric_limits<std::uint64_t>::max()) return fail(E::write_registry_conflict);
  return registry.revision + 1;
}

// The first grant of the project, active, of `owner` and holding `right`.
std::expected<const WriteGrant*, E> granted(WriteRegistry& registry, std::string_view project_id,
                                            std::string_view owner, WriteRight right) {
  // No grant, a revoked one, another owner and a right not held all give the same write_denied, so
  // the answer does not tell which of them it was.
  const WriteGrant* grant = find_grant(registry, project_id);
  if (grant == nullptr || !grant->active || grant->owner_profile_id != owner ||
      std::find(grant->rights.begin(), grant->rights.end(), right) == grant->rights.end())
    return fail(E::write_denied);
  return grant;
}

// The registry the file's bytes hold; no file is revision 1 without grants.
std::expected<WriteRegistry, E> registry_from(const std::optional<std::string>& bytes) {
  // Without a file there is nothing to parse, and a project looked up in the empty registry is
  // simply denied. A file that exists but is empty goes to the parser instead.
  if (!bytes) return WriteRegistry{};
  return parse_registry(*bytes);
}

// What restore is told about the grant of the project for the active profile.
std::expected<ProjectGrantAuthorization, E> current_profile_grant(WriteRegistry& registry, std::string_view project_id,
                                                                  std::string_view active_id, WriteRight right) {
  // The answer carries the revision of the whole registry, not the one at which the grant was
  // activated. That revision also moves when a different project's grant changes.
  auto grant = granted(registry, project_id, active_id, right);
  if (!grant) return fail(grant.error());
  return ProjectGrantAuthorization{std::string(project_id), (*grant)->root, (*grant)->transaction_hash,
                                   registry.revision, right};
}

// Whether `name` still holds the file read with `identity` (nothing: it was
// missing) and would still pass the read's checks of a private file: owner,
// mode and link count can change without touching the times' coarse tick.
bool still_as_read(int dir_fd, std::string_view name, const std::optional<files::FileIdentity>& identity) {
  // fstatat needs a NUL-terminated name, which a string_view does not promise.
  const std::string path(name);
  struct stat st {};
  // The name itself is examined, so a symlink put in its place is not followed to its target. An
  // absent file counts as unchanged if it was absent before; any other failure of the call answers
  // false, which leads to a fresh read.
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT && !identity;
  return identity && files::identity_of(st) == *identity && files::is_private_file(st);
}

// The steady clock keeps the wait at its set length even when the wall clock is adjusted
// meanwhile.
std::chrono::steady_clock::time_point busy_deadline() {
  return std::chrono::steady_clock::now() + profile_store::kBusyLockWait;
}

// A transaction's error: a lock that could not be taken maps by the store table.
struct LockedError {
  // Both constructors are implicit so that one result type takes the two kinds of failure: a
  // transaction body returns fail(E), while the store reports a ProfileError of its own. Either
  // way, kind holds a WriteAuthError.
  E kind;
  LockedError(E k) : kind(k) {}                                 // NOLINT(google-explicit-constructor)
  LockedError(ProfileError e) : kind(from_profile_error(e)) {}  // NOLINT(google-explicit-constructor)
};
// The result type of a transaction body; unlocked() turns it back into the plain error type that
// the public functions return.
template <class T>
using Locked = std::expected<T, LockedError>;

template <class T>
std::expected<T, E> unlocked(Locked<T>&& result) {
  if (!result) return std::unexpected(result.error().kind);
  return std::move(*result);
}

// Anything thrown below (memory, a library) counts as a failed store.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  // The caught exception comes back as write_profile_invalid, so the body has to return an
  // expected whose error is E. Locks taken inside the body are released while the exception
  // unwinds.
  return guard::guarded(E::write_profile_invalid, std::forward<Body>(body));
}

}  // namespace

WriteAuthError from_profile_error(ProfileError error) {
  // Content that cannot be used becomes write_registry_invalid and contention becomes
  // write_registry_conflict. The profile file's errors pass through here too, so a malformed
  // profile is also reported as write_registry_invalid.
  switch (error) {
    case ProfileError::profile_invalid:
    case ProfileError::profile_version_unsupported: return E::write_registry_invalid;
    case ProfileError::profile_revision_conflict:
    case ProfileError::profile_store_busy: return E::write_registry_conflict;
    default: return E::write_profile_invalid;
  }
}

// ---- the write password ------------------------------------------------------------

std::expected<Secret, WriteAuthError> encode_password(std::string_view password) {
  // The limits count bytes, not characters, so a letter that takes two bytes in UTF-8 counts
  // twice. A NUL is refused anywhere in the password.
  if (password.size() < kPasswordMinBytes || password.size() > kPasswordMaxBytes ||
      password.find('\0') != std::string_view::npos)
    return fail(E::write_password_invalid);
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  // Reserved up front so that no reallocation leaves an unwiped copy behind.
  std::string text;
  // Three bytes for "v1:" and two hex digits for each password byte: "ab" becomes "v1:6162", which
  // is 2 * 2 + 3 = 7 bytes.
  text.reserve(2 * password.size() + 3);
  text.append("v1:");
  for (const char ch : password) {
    // Where char is signed, a byte above 0x7F would be negative and index outside the table. As
    // unsigned, 0xE9 gives "e" and then "9".
    const auto b = static_cast<unsigned char>(ch);
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  // from_text wipes the text's whole allocation on either path.
  auto secret = Secret::from_text(std::move(text));
  if (!secret) return fail(E::write_password_invalid);
  return std::move(*secret);
}

std::expected<void, WriteAuthError> set_password(const NativeKeychain& keychain, std::string_view profile_id,
                                                 std::string_view password) {
  // The password is checked and encoded before the keychain is touched, so a refused one leaves
  // the stored password as it was.
  auto encoded = encode_password(password);
  if (!encoded) return fail(encoded.error());
  // The keychain checks the reference's scope before it writes.
  if (auto written = keychain.write(password_reference(profile_id), *encoded); !written)
    return fail(from_keychain_error(written.error()));
  return {};
}

std::expected<void, WriteAuthError> verify_password(const NativeKeychain& keychain, std::string_view profile_id,
                                                    std::string_view candidate) {
  // The candidate takes the same encoding as the stored value, and the two encoded texts are
  // compared. A candidate of unacceptable length or with a NUL fails here, before the keychain is
  // read, with the same error as a wrong password.
  auto encoded = encode_password(candidate);
  if (!encoded) return fail(encoded.error());
  auto stored = keychain.read(password_reference(profile_id));
  // A profile without a stored password ends here as write_password_required, which keeps "none
  // set" apart from "wrong".
  if (!stored) return fail(from_keychain_error(stored.error()));
  if (!same_in_constant_time(stored->view(), encoded->view())) return fail(E::write_password_invalid);
  return {};
}

std::expected<bool, WriteAuthError> password_configured(const NativeKeychain& keychain, std::string_view profile_id) {
  auto stored = keychain.read(password_reference(profile_id));
  if (stored) return true;  // the value is wiped as it goes away
  // A missing entry is a normal answer here, not an error as it is in verify_password. Other
  // failures stay errors, because they leave open whether a password exists.
  if (stored.error() == KeychainError::keychain_credential_missing) return false;
  return fail(from_keychain_error(stored.error()));
}

// ---- the registry ---------------------------------------------------------------

bool valid_project_id(std::string_view project_id) { return text::valid_text(project_id, kProjectIdMaxBytes); }

// Looks at the text alone: no link is resolved, the disk is not consulted, and an accepted root
// comes back byte for byte as it was given.
std::expected<std::string, WriteAuthError> canonical_root(std::string_view root) {
  // A NUL byte would cut the path short where it reaches the system.
  if (root.empty() || root.size() > kRootMaxBytes || !text::valid_utf8(root) || root.front() != '/' ||
      root.find('\0') != std::string_view::npos)
    return fail(E::write_root_invalid);
  // Whole components between slashes are compared, so "/a/../b" is refused while "/a/..b" passes.
  // With a trailing slash, as in "/a/", start reaches the text's size and the loop ends.
  std::size_t start = 0;
  while (start < root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    if (root.substr(start, end - start) == "..") return fail(E::write_root_invalid);
    start = end + 1;
  }
  return std::string(root);
}

std::expected<std::vector<WriteRight>, WriteAuthError> normalized_rights(std::vector<WriteRight> rights) {
  if (rights.empty()) return fail(E::write_rights_invalid);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Equal sets of
  // rights end up as equal vectors, which validate_registry relies on when it compares them.
  std::stable_sort(rights.begin(), rights.end());
  rights.erase(std::unique(rights.begin(), rights.end()), rights.end());
  return rights;
}

// The rules of a whole registry, applied both after parsing and before saving, so that neither a
// damaged file nor a faulty change gets past them. An empty grant list is valid.
std::expected<void, WriteAuthError> validate_registry(const WriteRegistry& registry) {
  if (registry.schema_version != kSchemaVersion || registry.revision < 1) return fail(E::write_registry_invalid);
  for (std::size_t i = 0; i < registry.grants.size(); ++i) {
    const WriteGrant& g = registry.grants[i];
    // A grant cannot have been activated at a revision the registry has not reached: with the
    // registry at 5, an activation revision of 6 is refused and 5 is accepted.
    if (!valid_project_id(g.project_id) || !connect_profile::is_lowercase_uuid(g.owner_profile_id) ||
        g.rights.empty() || g.activation_revision < 1 || g.activation_revision > registry.revision ||
        !hash::valid_hash_text(g.transaction_hash))
      return fail(E::write_registry_invalid);
    // Each project may appear once, whether its grant is active or not. find_grant stops at the
    // first match, so a second entry would never be consulted.
    for (std::size_t j = 0; j < i; ++j) {
      if (registry.grants[j].project_id == g.project_id) return fail(E::write_registry_invalid);
    }
    // A bad root keeps its own error, while the other broken rules give write_registry_invalid.
    if (!canonical_root(g.root)) return fail(E::write_root_invalid);
    // Stored rights must already be sorted and free of duplicates. They are refused rather than
    // repaired, so loading never alters what the file says.
    auto normalized = normalized_rights(g.rights);
    if (!normalized || *normalized != g.rights) return fail(E::write_registry_invalid);
  }
  return {};
}

// save_registry writes exactly this text and revoked_length measures it, so a change of format
// here carries over to the size check in activate.
std::string to_text(const WriteRegistry& registry) {
  OrderedJson grants = OrderedJson::array();
  for (const WriteGrant& g : registry.grants) grants.push_back(grant_json(g));
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = registry.schema_version;
  out["revision"] = registry.revision;
  out["grants"] = std::move(grants);
  return json::compact(out);
}

std::expected<WriteRegistry, WriteAuthError> parse_registry(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return fail(E::write_registry_invalid);
  json::ObjectReader r(*value);
  WriteRegistry registry;
  registry.schema_version = r.u32("schema_version");
  registry.revision = r.u64("revision");
  const Json* grants = r.array("grants");
  // The grants pointer refers into the parsed value and may be followed only once the reader has
  // accepted the whole object.
  if (!r.finish() || grants == nullptr) return fail(E::write_registry_invalid);
  for (const Json& element : *grants) {
    auto grant = read_grant(element);
    if (!grant) return fail(E::write_registry_invalid);
    registry.grants.push_back(std::move(*grant));
  }
  // Well-formed JSON is not enough: a duplicate project or unsorted rights, for example, are found
  // only here, once all grants are known.
  if (auto valid = validate_registry(registry); !valid) return fail(valid.error());
  return registry;
}

std::expected<WriteRegistry, WriteAuthError> load_registry(const LockedProfiles& locked) {
  // Taking LockedProfiles ties the read to a held lock. A caller that goes on to save has to do so
  // in the same transaction, or a change made in between would be overwritten.
  auto bytes = locked.read_fixed(kWriteAuthorizationsFile, kWriteAuthorizationsLimit);
  if (!bytes) return fail(from_profile_error(bytes.error()));
  return registry_from(*bytes);
}

std::expected<void, WriteAuthError> save_registry(const LockedProfiles& locked, const WriteRegistry& registry) {
  if (auto valid = validate_registry(registry); !valid) return fail(valid.error());
  const std::string text = to_text(registry);
  // A text above the limit used for reading could not be loaded again, so it is refused before the
  // file is touched.
  if (text.size() > kWriteAuthorizationsLimit) return fail(E::write_registry_invalid);
  if (auto written = locked.write_bytes_with_limit(kWriteAuthorizationsFile, text, kWriteAuthorizationsLimit); !written)
    return fail(from_profile_error(written.error()));
  return {};
}

std::expected<std::string, WriteAuthError> transaction_hash_with(const TransactionInput& input,
                                                                 std::string_view nonce_hex,
                                                                 std::uint64_t timestamp_ns) {
  // With the nonce and time passed in, the result depends on the arguments alone. The body goes
  // through the canonical JSON form before hashing, and a changed key or value type here would
  // give a different hash for the same input.
  Json body = Json::object();
  body["active"] = input.active;
  body["nonce"] = std::string(nonce_hex);
  body["owner_profile_id"] = std::string(input.owner_profile_id);
  body["project_id"] = std::string(input.project_id);
  body["registry_revision"] = input.registry_revision;
  Json rights = Json::array();
  // Rights are hashed in the order given. Activation passes them normalized and revocation passes
  // those of a validated grant, so the order in which they were requested does not affect the
  // hash.
  for (WriteRight right : input.rights) rights.push_back(std::string(write_right_text(right)));
  body["rights"] = std::move(rights);
  body["root"] = std::string(input.root);
  body["timestamp_ns"] = timestamp_ns;
  body["version"] = 1;
  auto text = json::canonical_json(body);
  if (!text) return fail(E::write_registry_invalid);
  return hash::sha256_hex(*text);
}

std::expected<std::string, WriteAuthError> transaction_hash(const TransactionInput& input) {
  std::array<std::uint8_t, 32> nonce{};
  // The fresh 32-byte nonce makes the hash differ even when the same grant is given again. Without
  // random bytes there is no hash, and the change is abandoned before anything is saved.
  if (!random::fill(nonce.data(), nonce.size())) return fail(E::write_registry_conflict);
  struct timespec now {};
  // A time before the epoch has negative seconds, which would turn into a huge unsigned number
  // below.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return fail(E::write_registry_conflict);
  const std::uint64_t ns =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
  return transaction_hash_with(input, hash::lower_hex(nonce), ns);
}

// ---- the operations -------------------------------------------------------------

std::expected<Profile, WriteAuthError> current_profile() {
  // Loads the profile outside any transaction, so it may have changed by the time the caller acts.
  // activate and revoke therefore take the expected id and compare it again under the lock.
  return guarded([]() -> std::expected<Profile, E> {
    auto store = open_store();
    if (!store) return fail(store.error());
    auto stored = store->load();
    if (!stored) return fail(from_profile_error(stored.error()));
    if (!stored->has_value()) return fail(E::write_profile_missing);
    return std::move((*stored)->profile);
  });
}

namespace {

std::shared_mutex& grants_in_use() {
  // Created on first use, which the language makes safe between threads. As an ordinary mutex it
  // orders threads of this process; between processes the store's own lock does that for the
  // registry.
  static std::shared_mutex gate;
  return gate;
}

}  // namespace

// Shared holders do not block each other, while activate and revoke wait until every one has let
// go. The returned lock must live as long as the write relies on its grant, and a thread holding
// it must not call activate or revoke, which would wait for itself.
std::shared_lock<std::shared_mutex> hold_grants_for_write() { return std::shared_lock(grants_in_use()); }

std::expected<GrantReceipt, WriteAuthError> activate(std::string_view expected_profile_id, std::string_view project_id,
                                                     std::string_view root, std::vector<WriteRight> rights) {
  // The arguments are checked before any lock is taken, so a malformed request neither waits for
  // writes in flight nor touches the store.
  if (!valid_project_id(project_id)) return fail(E::write_project_invalid);
  auto checked_root = canonical_root(root);
  if (!checked_root) return fail(checked_root.error());
  auto normalized = normalized_rights(std::move(rights));
  if (!normalized) return fail(normalized.error());
  return guarded([&]() -> std::expected<GrantReceipt, E> {
    // A grant replaced may narrow what a write in flight was allowed.
    const std::unique_lock no_write_in_flight(grants_in_use());
    // The gate is taken before the store's lock, and revoke keeps the same order. Reversing it in
    // one place could leave two threads waiting for each other.
    auto store = open_store();
    if (!store) return fail(store.error());
    return unlocked(store->transaction([&](LockedProfiles& locked) -> Locked<GrantReceipt> {
      auto active_id = locked_profile_id(locked);
      if (!active_id) return fail(active_id.error());
      // The active profile may have been switched since the caller looked. The conflict stops a
      // grant from being made for a profile that is no longer active.
      if (*active_id != expected_profile_id) return fail(E::write_registry_conflict);
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      // One new number serves three places: the registry's revision, the grant's activation
      // revision and the hash input. Going from 7 to 8, all three say 8.
      auto revision = next_revision(*registry);
      if (!revision) return fail(revision.error());
      auto hash = transaction_hash({*active_id, project_id, *checked_root, *normalized, *revision, true});
      if (!hash) return fail(hash.error());

      WriteGrant grant{std::string(project_id),
                       *checked_root,
                       std::string(expected_profile_id),
                       *normalized,
                       true,
                       *revision,
                       *hash};
      // A project has one grant, so a new activation replaces the old one whole: owner, root and
      // rights included, and a revoked grant becomes active again. Nothing is merged from the
      // earlier rights.
      if (WriteGrant* existing = find_grant(*registry, project_id)) {
        *existing = std::move(grant);
      } else {
        registry->grants.push_back(std::move(grant));
        // The list is kept in byte order of the project ids, so "Z" comes before "a". The
        // replacing branch needs no sort because the id stays the same.
        std::stable_sort(registry->grants.begin(), registry->grants.end(),
                         [](const WriteGrant& a, const WriteGrant& b) {
                           return std::string_view(a.project_id) < std::string_view(b.project_id);
                         });
      }
      registry->revision = *revision;
      // A grant that fits but could not be revoked later would stay for good.
      if (revoked_length(*registry) > kWriteAuthorizationsLimit) return fail(E::write_registry_invalid);
      // Until this succeeds, all changes were made to a copy in memory, so any earlier return
      // leaves the stored registry as it was.
      if (auto saved = save_registry(locked, *registry); !saved) return fail(saved.error());
      return GrantReceipt{std::string(project_id), *checked_root, *normalized, *revision, *hash};
    }));
  });
}

// Marks the grant inactive instead of removing it, so status can still show its rights and hash.
// Answers the new registry revision. Revoking an inactive grant succeeds as well, with a further
// revision and hash.
std::expected<std::uint64_t, WriteAuthError> revoke(std::string_view expected_profile_id, std::string_view project_id) {
  if (!valid_project_id(project_id)) return fail(E::write_project_invalid);
  return guarded([&]() -> std::expected<std::uint64_t, E> {
    // Waits for the writes holding the gate to finish, so once this returns, none of them is still
    // acting on the revoked grant.
    const std::unique_lock no_write_in_flight(grants_in_use());
    auto store = open_store();
    if (!store) return fail(store.error());
    return unlocked(store->transaction([&](LockedProfiles& locked) -> Locked<std::uint64_t> {
      auto active_id = locked_profile_id(locked);
      if (!active_id) return fail(active_id.error());
      if (*active_id != expected_profile_id) return fail(E::write_registry_conflict);
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      WriteGrant* grant = find_grant(*registry, project_id);
      if (grant == nullptr) return fail(E::write_denied);
      auto revision = next_revision(*registry);
      if (!revision) return fail(revision.error());
      // The hash covers the grant as stored, its own owner included, with the new revision and
      // active set to false. It is computed before the grant is altered, and activation_revision
      // keeps the value from the activation.
      auto hash =
          transaction_hash({grant->owner_profile_id, grant->project_id, grant->root, grant->rights, *revision, false});
      if (!hash) return fail(hash.error());
      grant->active = false;
      grant->transaction_hash = std::move(*hash);
      registry->revision = *revision;
      if (auto saved = save_registry(locked, *registry); !saved) return fail(saved.error());
      return *revision;
    }));
  });
}

std::expected<WriteStatus, WriteAuthError> status(const NativeKeychain& keychain, std::string_view project_id) {
  if (!valid_project_id(project_id)) return fail(E::write_project_invalid);
  return guarded([&]() -> std::expected<WriteStatus, E> {
    auto store = open_store();
    if (!store) return fail(store.error());
    // The profile and the keyring are read before the registry's lock is taken.
    auto stored = store->load();
    if (!stored) return fail(from_profile_error(stored.error()));
    if (!stored->has_value()) return fail(E::write_profile_missing);
    // Reading the keyring can take time, so it is kept out of the transaction. The answer
    // therefore joins two moments: the password state from before the lock and the registry from
    // under it.
    auto configured = password_configured(keychain, (*stored)->profile.profile_id);
    if (!configured) return fail(configured.error());
    return unlocked(store->transaction([&](LockedProfiles& locked) -> Locked<WriteStatus> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      WriteStatus out;
      out.password_configured = *configured;
      out.registry_version = registry->revision;
      // A project without a grant is not an error: the grant fields keep their defaults and the
      // registry's revision is still reported. The owner is not compared, so the grant shown may
      // belong to a profile other than the active one.
      if (const WriteGrant* grant = find_grant(*registry, project_id)) {
        out.active = grant->active;
        out.rights = grant->rights;
        out.transaction_hash = grant->transaction_hash;
      }
      return out;
    }));
  });
}

std::expected<Authorization, WriteAuthError> authorize_registered_project(const VerifiedCaller& caller,
                                                                          std::string_view project_id,
                                                                          WriteRight right) {
  // An id that cannot name a project is write_denied here, not write_project_invalid as in
  // activate, so a caller gets the same answer as for a project without a grant.
  if (!valid_project_id(project_id)) return fail(E::write_denied);
  return guarded([&]() -> std::expected<Authorization, E> {
    auto store = open_store();
    if (!store) return fail(store.error());
    // Waits for a busy lock up to the deadline, where activate and revoke use the plain
    // transaction. The active profile is not read: the caller's own profile id has to be the
    // grant's owner.
    return unlocked(store->transaction_waiting(busy_deadline(), [&](LockedProfiles& locked) -> Locked<Authorization> {
      auto registry = load_registry(locked);
      if (!registry) return fail(registry.error());
      auto grant = granted(*registry, project_id, caller.profile_id(), right);
      if (!grant) return fail(grant.error());
      // Root, hash and revision come from one registry read under the lock, so they belong
      // together. They describe that moment; the gate from hold_grants_for_write is what keeps
      // this process from changing the grant afterwards.
      return Authorization{std::string(project_id),    (*grant)->root,     caller.connection_id(),
                           (*grant)->transaction_hash, registry->revision, right};
    }));
  });
}

std::expected<ProjectGrantAuthorization, WriteAuthError> authorize_current_profile_project(std::string_view project_id,
                                                                                           WriteRight right) {
  // A cache for one check reads the files once, as an uncached check would.
  return GrantCheckCache().authorize(project_id, right);
}

// ---- JSON forms -----------------------------------------------------------------

std::expected<std::vector<WriteRight>, std::string> rights_from_json(const json::Json& value) {
  // The failure is a readable text that names what was found; read_grant drops it and reports just
  // an unreadable grant.
  if (!value.is_array()) return std::unexpected("invalid type: " + input_field::describe(value) + ", expected a sequence");
  std::vector<WriteRight> rights;
  for (const Json& element : value) {
    if (!element.is_string())
      return std::unexpected("invalid type: " + input_field::describe(element) + ", expected a string");
    auto right = parse_write_right(element.get_ref<const std::string&>());
    if (!right) {
      return std::unexpected("unknown variant `" + element.get<std::string>() +
                             "`, expected one of `code_edit`, `create_file`, `delete_file`, `mkdir`");
    }
    // Order and duplicates are kept as given. activate normalizes them, while a registry file
    // holding them unsorted is refused by validate_registry.
    rights.push_back(*right);
  }
  return rights;
}

json::OrderedJson rights_json(const std::vector<WriteRight>& rights) {
  OrderedJson out = OrderedJson::array();
  for (WriteRight right : rights) out.push_back(std::string(write_right_text(right)));
  return out;
}

json::OrderedJson to_json(const WriteStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["password_configured"] = status.password_configured;
  out["registry_version"] = status.registry_version;
  out["active"] = status.active;
  out["rights"] = rights_json(status.rights);
  // Without a grant the key is still written, with null as its value, so the object has the same
  // keys in either case.
  out["transaction_hash"] = status.transaction_hash ? OrderedJson(*status.transaction_hash) : OrderedJson(nullptr);
  return out;
}

json::OrderedJson to_json(const GrantReceipt& receipt) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = receipt.project_id;
  out["root"] = receipt.root;
  out["rights"] = rights_json(receipt.rights);
  out["registry_version"] = receipt.registry_version;
  out["transaction_hash"] = receipt.transaction_hash;
  return out;
}

}  // namespace write_authorization

// Answers for the active profile from a snapshot of the profile and registry files, taken again
// when either has changed. No lock is taken around snapshot_ here, so calls on one cache from
// several threads need one outside.
std::expected<ProjectGrantAuthorization, WriteAuthError> GrantCheckCache::authorize(std::string_view project_id,
                                                                                  WriteRight right) {
  namespace wa = write_authorization;
  using E = WriteAuthError;
  if (!wa::valid_project_id(project_id)) return std::unexpected(E::write_denied);
  return wa::guarded([&]() -> std::expected<ProjectGrantAuthorization, E> {
    // The store is opened (and its folders checked) for every check, so the
    // names below are those of the current home's store.
    auto store = wa::open_store();
    if (!store) return std::unexpected(store.error());
    // Both files must be unchanged, since a switched profile alters the answer as much as a
    // changed grant does. This path does without the store's lock. The right and project are
    // looked up anew, so one snapshot serves different questions.
    if (snapshot_ && wa::still_as_read(store->fd(), kActiveProfileFile, snapshot_->profile_file.identity) &&
        wa::still_as_read(store->fd(), kWriteAuthorizationsFile, snapshot_->registry_file.identity)) {
      // Both files were read together under the lock, and neither has been
      // replaced or changed since: together they are still what they were.
      return wa::current_profile_grant(snapshot_->registry, project_id, snapshot_->profile_id, right);
    }
    // Dropped before the new read, so that a busy lock or an unreadable file leaves no old
    // snapshot behind and the next call reads again.
    snapshot_.reset();
    return wa::unlocked(store->transaction_waiting(
        wa::busy_deadline(), [&](LockedProfiles& locked) -> wa::Locked<ProjectGrantAuthorization> {
          // Runs once the lock is held and the files are about to be read, so it does not run when
          // the snapshot answers.
          if (on_read_) on_read_();
          auto profile = locked.store().read_fixed_held(kActiveProfileFile, kActiveProfileLimit);
          if (!profile) return std::unexpected(wa::from_profile_error(profile.error()));
          // Without a profile there is no owner to compare with, so the check ends before the
          // registry is read and nothing is cached.
          if (!profile->bytes) return std::unexpected(E::write_profile_missing);
          auto stored = connect_profile::parse(*profile->bytes);
          if (!stored) return std::unexpected(wa::from_profile_error(stored.error()));
          auto registry_file = locked.store().read_fixed_held(kWriteAuthorizationsFile, kWriteAuthorizationsLimit);
          if (!registry_file) return std::unexpected(wa::from_profile_error(registry_file.error()));
          auto registry = wa::registry_from(registry_file->bytes);
          if (!registry) return std::unexpected(registry.error());
          // Has to come before the snapshot is built, which moves the registry and the profile id
          // away.
          auto answer = wa::current_profile_grant(*registry, project_id, stored->profile.profile_id, right);
          // A file that changed while it was read is read again next time.
          const bool registry_steady = !registry_file->bytes || registry_file->identity;
          // A registry without bytes is a file that was missing, which is a steady state too. The
          // snapshot is kept even when the answer is write_denied, so repeating a refused check
          // needs no new read.
          if (profile->identity && registry_steady) {
            snapshot_ = Snapshot{ReadFile{profile->identity, std::move(profile->file)},
                                 ReadFile{registry_file->identity, std::move(registry_file->file)},
                                 std::move(stored->profile.profile_id), std::move(*registry)};
          }
          return answer;
        }));
  });
}

}  // namespace pavo
