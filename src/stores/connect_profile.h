// The connector profile: the association of this installation with one
// organization, workspace and tunnel at the control plane, the credential
// reference of its API key, and its stored form `active-profile.v1.json`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "stores/profile_store.h"

namespace pavo {

// The address of one credential item: the application's connector service
// and an account "<kind>:" + lowercase UUID.
struct KeychainReference {
  std::string service;
  std::string account;

  // The application identifier followed by ".connect".
  static std::string service_name();

  // References of the developer kit's credentials; `credential_id` must be
  // a lowercase UUID text, else `profile_invalid`.
  static std::expected<KeychainReference, ProfileError> sdk_api_key(std::string_view credential_id);
  static std::expected<KeychainReference, ProfileError> sdk_private_key(std::string_view credential_id);

  bool operator==(const KeychainReference&) const = default;
};

struct Profile {
  std::string profile_id;
  std::string organization_id;
  std::string workspace_id;
  std::string tunnel_id;
  KeychainReference keychain;

  // Builds the profile with its derived credential reference (account
  // "profile:" + profile id) and validates it.
  static std::expected<Profile, ProfileError> create(std::string profile_id,
                                                     std::string organization_id,
                                                     std::string workspace_id,
                                                     std::string tunnel_id);

  // Checks the fields in order; the first failure is `profile_invalid`.
  // Nothing is trimmed or case-folded.
  std::expected<void, ProfileError> validate() const;

  bool operator==(const Profile&) const = default;
};

struct StoredProfile {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;
  Profile profile;

  bool operator==(const StoredProfile&) const = default;
};

namespace connect_profile {

inline constexpr std::uint32_t kSchemaVersion = 1;

// A 36-byte UUID text in lowercase hex with "-" at bytes 8, 13, 18 and 23.
bool is_lowercase_uuid(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_association_id(std::string_view text);
// "tunnel_" followed by 32 lowercase hex digits.
bool is_valid_tunnel_id(std::string_view text);

// JSON forms in field order (the pending setup record embeds these).
json::OrderedJson to_json(const KeychainReference& reference);
json::OrderedJson to_json(const Profile& profile);
json::OrderedJson to_json(const StoredProfile& stored);
// Compact text, no line break at the end.
std::string to_text(const StoredProfile& stored);

// Reads a stored profile from a parsed value: every key exactly once, no
// unknown keys, right types and ranges (`profile_invalid`); schema version
// other than 1 (`profile_version_unsupported`); revision 0 or a profile that
// fails validation (`profile_invalid`).
std::expected<StoredProfile, ProfileError> from_json(const json::Json& value);
// The same from text; after the value only space, tab, LF and CR may follow.
std::expected<StoredProfile, ProfileError> parse(std::string_view text);

}  // namespace connect_profile

}  // namespace pavo
