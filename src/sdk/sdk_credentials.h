// The developer kit's credentials for the current user: one credential id,
// the API key of the developer platform under it, and an RSA key pair.
//
// Files. `sdk-access.v1.json` in the profile store (at most 16,384 bytes)
// holds the credential id and the key's public metadata as one compact JSON
// object: schema_version, credential_id, api_key_id, api_key_prefix,
// public_key_ref, in this order, null for what is absent. It is read only
// under the store's lock and replaced whole by the store's atomic write, so a
// crash leaves the old or the new file. The id is made once and never
// changes; nothing here deletes the file or repairs a damaged one.
//
// Secrets. The raw API key (item "sdk-api-key:" + id) and the private key's
// one-line PKCS #8 body (item "sdk-private-key:" + id) live only in the
// system keyring; the file holds the key's 24-character prefix at most.
// Every buffer holding either is wiped when it goes away.
//
// Order. Store and clear change the keyring and the file one after the
// other, never under one lock: the lock is tried (never waited for) around
// each file access only, and the second step re-reads the file and refuses
// to write when its credential id changed in between. The key pair runs
// openssl twice through the platform's child runner (no shell, fixed path
// from `SdkSettings`). Every operation blocks; callers use the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/secret.h"
#include "sdk/sdk_runtime.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"

namespace pavo {

// The module's codes, in their fixed order.
enum class SdkCredentialError : std::uint8_t {
  sdk_credential_state_unavailable = 0,
  sdk_credential_keychain_unavailable = 1,
  sdk_credential_invalid = 2,
  sdk_keypair_generation_failed = 3,
  sdk_credential_operation_unavailable = 4,
};

std::string_view code(SdkCredentialError error);

// The content of `sdk-access.v1.json`.
struct SdkAccessState {
  std::uint32_t schema_version = 1;
  std::string credential_id;
  std::optional<std::uint64_t> api_key_id;
  std::optional<std::string> api_key_prefix;  // present exactly when api_key_id is
  std::optional<std::string> public_key_ref;

  bool operator==(const SdkAccessState&) const = default;
};

// The argument of the store command. `raw` is the full API key.
struct StoreApiKeyInput {
  std::uint64_t api_key_id = 0;
  std::string api_key_prefix;
  std::string public_key_ref;
  SecretBuffer raw;
};

// What the status, store and clear commands answer. Never the credential id
// or any key material.
struct SdkCredentialStatus {
  std::uint32_t version = 1;
  bool keypair_present = false;
  bool api_key_present = false;
  std::optional<std::uint64_t> api_key_id;
  std::optional<std::string> api_key_prefix;
  std::optional<std::string> public_key_ref;

  bool operator==(const SdkCredentialStatus&) const = default;
};

// The key-pair command's answer: the public key's PEM text as openssl
// printed it.
struct SdkKeypairView {
  std::string public_key;
};

namespace sdk_credentials {

inline constexpr std::size_t kApiKeyLength = 76;
inline constexpr std::size_t kKeyPrefixLength = 24;
inline constexpr std::size_t kPublicKeyRefLimit = 256;
// A stored private-key body is accepted up to this length; a generated one
// must have at least kMinGeneratedBodyLength characters.
inline constexpr std::size_t kMaxBodyLength = 3900;
inline constexpr std::size_t kMinGeneratedBodyLength = 256;
inline constexpr std::size_t kPublicKeyLimit = 4096;

// The 12 characters every API key of the developer platform begins with.
std::string_view maker_key_prefix();

// 24 ASCII letters, digits or "_" beginning with the maker's prefix.
bool valid_prefix(std::string_view text);
// 1 to 256 ASCII letters, digits, "-", ".", ":" or "_" (the access file's
// rule; the smoke environment's own rule is wider).
bool valid_public_key_ref(std::string_view text);
// The maker's prefix and 64 lowercase hex digits.
bool valid_api_key(std::string_view text);

// A new credential id (lowercase version-4 UUID), or
// sdk_credential_operation_unavailable when no random bytes can be had.
std::expected<std::string, SdkCredentialError> uuid();

// The access file's text: parsed strictly (an object with the five keys, or
// an array of the five values in order) and checked; sdk_credential_invalid
// on any fault.
std::expected<SdkAccessState, SdkCredentialError> parse_state(std::string_view text);
// Compact JSON in field order, null for absent values; sdk_credential_invalid
// for a state that breaks a rule.
std::expected<std::string, SdkCredentialError> encode_state(const SdkAccessState& state);

// Reads and checks the access file; the caller holds the store's lock.
// Nothing when the file does not exist.
std::expected<std::optional<SdkAccessState>, SdkCredentialError> state(const LockedProfiles& store);
// Encodes the state and replaces the file atomically; the caller holds the lock.
std::expected<void, SdkCredentialError> save_state(const LockedProfiles& store, const SdkAccessState& state);
// One transaction: the existing state, or a new one with a fresh credential
// id and no metadata, saved before it is answered.
std::expected<SdkAccessState, SdkCredentialError> load_or_create_state(const ProfileStore& store);

// The command bodies.
std::expected<SdkCredentialStatus, SdkCredentialError> credential_status(const NativeKeychain& keychain);
std::expected<SdkCredentialStatus, SdkCredentialError> store_api_key(const NativeKeychain& keychain,
                                                                     const StoreApiKeyInput& input);
std::expected<SdkCredentialStatus, SdkCredentialError> clear_api_key(const NativeKeychain& keychain);

// Makes sure the credential id owns a private key in the keyring (generated
// with `settings.openssl` on first use) and answers its public key. A stored
// key is reused, never replaced.
std::expected<SdkKeypairView, SdkCredentialError> ensure_keypair(const SdkSettings& settings,
                                                                 const NativeKeychain& keychain);

// The private key's PEM text rebuilt from its one-line body: the begin line,
// the body in lines of 64 characters, the end line, each ended by a line feed.
SecretBuffer private_key_pem(std::string_view body);

// JSON answers in their fixed key order.
json::OrderedJson to_json(const SdkCredentialStatus& status);
json::OrderedJson to_json(const SdkKeypairView& view);

}  // namespace sdk_credentials
}  // namespace pavo
