#include "sdk/sdk_credentials.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/build_values.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "stores/connect_profile.h"

namespace pavo {

std::string_view code(SdkCredentialError error) {
  switch (error) {
    case SdkCredentialError::sdk_credential_state_unavailable: return "sdk_credential_state_unavailable";
    case SdkCredentialError::sdk_credential_keychain_unavailable: return "sdk_credential_keychain_unavailable";
    case SdkCredentialError::sdk_credential_invalid: return "sdk_credential_invalid";
    case SdkCredentialError::sdk_keypair_generation_failed: return "sdk_keypair_generation_failed";
    case SdkCredentialError::sdk_credential_operation_unavailable: return "sdk_credential_operation_unavailable";
  }
  return "sdk_credential_operation_unavailable";
}

namespace sdk_credentials {

namespace {

using E = SdkCredentialError;

constexpr std::string_view kPrivateBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPrivateEnd = "-----END PRIVATE KEY-----";
constexpr std::string_view kPublicBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPublicEnd = "-----END PUBLIC KEY-----";
// Far above a 3,072-bit key's PEM text; bounds what a broken tool can make us hold.
constexpr std::size_t kGeneratorOutputCap = 65536;

// The error of a profile-store transaction: a failed lock is the state's
// unavailability, everything else the step's own code.
struct TxError {
  SdkCredentialError error;
  TxError(SdkCredentialError e) : error(e) {}  // NOLINT(google-explicit-constructor)
  TxError(ProfileError) : error(E::sdk_credential_state_unavailable) {}  // NOLINT(google-explicit-constructor)
};

template <class T>
std::expected<T, SdkCredentialError> untx(std::expected<T, TxError>&& result) {
  if (!result) return std::unexpected(result.error().error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool base64_char(char c) { return ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

bool valid_body(std::string_view body) {
  return !body.empty() && body.size() <= kMaxBodyLength && std::ranges::all_of(body, base64_char);
}

std::expected<void, E> check_state(const SdkAccessState& s) {
  const bool ok = s.schema_version == 1 && KeychainReference::sdk_private_key(s.credential_id).has_value() &&
                  (!s.api_key_id || *s.api_key_id != 0) && (!s.api_key_prefix || valid_prefix(*s.api_key_prefix)) &&
                  (!s.public_key_ref || valid_public_key_ref(*s.public_key_ref)) &&
                  s.api_key_id.has_value() == s.api_key_prefix.has_value();
  if (!ok) return std::unexpected(E::sdk_credential_invalid);
  return {};
}

std::expected<SdkAccessState, E> state_from_json(const json::Json& doc) {
  json::ObjectReader reader(doc, json::ObjectReader::Form::object_or_array);
  SdkAccessState s;
  s.schema_version = reader.u32("schema_version");
  s.credential_id = reader.string("credential_id");
  s.api_key_id = reader.opt_u64("api_key_id");
  s.api_key_prefix = reader.opt_string("api_key_prefix");
  s.public_key_ref = reader.opt_string("public_key_ref");
  if (!reader.finish()) return std::unexpected(E::sdk_credential_invalid);
  return s;
}

std::expected<SdkAccessState, E> open_and_load_or_create() {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(E::sdk_credential_state_unavailable);
  return load_or_create_state(*store);
}

// The state under one short hold of the lock.
std::expected<std::optional<SdkAccessState>, E> read_state_once() {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(E::sdk_credential_state_unavailable);
  return untx(store->transaction(
      [](LockedProfiles& locked) -> std::expected<std::optional<SdkAccessState>, TxError> {
        auto read = state(locked);
        if (!read) return std::unexpected(read.error());
        return std::move(*read);
      }));
}

// The second step of store and clear: re-read under the lock, refuse a file
// that vanished or changed its identity since the keyring step, then let
// `change` set the metadata and save.
template <class Change>
std::expected<void, E> update_state(std::string_view credential_id, Change&& change) {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(E::sdk_credential_state_unavailable);
  return untx(store->transaction([&](LockedProfiles& locked) -> std::expected<void, TxError> {
    auto current = state(locked);
    if (!current) return std::unexpected(current.error());
    if (!*current || (*current)->credential_id != credential_id) return std::unexpected(E::sdk_credential_invalid);
    SdkAccessState next = std::move(**current);
    change(next);
    auto saved = save_state(locked, next);
    if (!saved) return std::unexpected(saved.error());
    return {};
  }));
}

// Whether the item exists: a readable value is wiped at once; only a missing
// item counts as absent.
std::expected<bool, E> item_present(const NativeKeychain& keychain, const KeychainReference& reference) {
  auto value = keychain.read(reference);
  if (value) return true;
  if (value.error() == KeychainError::keychain_credential_missing) return false;
  return std::unexpected(E::sdk_credential_keychain_unavailable);
}

// Writes `bytes` as the item's value and reads it back; anything but an
// equal read-back is the keyring's failure.
std::expected<void, E> write_and_confirm(const NativeKeychain& keychain, const KeychainReference& reference,
                                         std::string_view bytes) {
  const auto unavailable = std::unexpected(E::sdk_credential_keychain_unavailable);
  auto secret = Secret::from_buffer(SecretBuffer(bytes));
  if (!secret || !keychain.write(reference, *secret)) return unavailable;
  auto back = keychain.read(reference);
  if (!back || !back->same_bytes(bytes)) return unavailable;
  return {};
}

// Captured output of a tool run, wiped when it goes away.
struct WipedResult {
  platform::ChildResult result;
  ~WipedResult() {
    secure_wipe(result.output.data(), result.output.capacity());
    secure_wipe(result.error_output.data(), result.error_output.capacity());
  }
};

// The one-line body of the first private key in the generator's output.
// Lines before the begin line are ignored; after it every line up to the end
// line must be Base64 text.
std::expected<SecretBuffer, E> body_from_generator(std::string_view output) {
  const auto failed = std::unexpected(E::sdk_keypair_generation_failed);
  SecretBuffer body;
  std::string collected;
  collected.reserve(output.size());
  struct Wipe {
    std::string& s;
    ~Wipe() { secure_wipe(s.data(), s.capacity()); }
  } wipe{collected};
  bool open = false;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (!open) {
      open = line == kPrivateBegin;
      continue;
    }
    if (line == kPrivateEnd) {
      if (collected.size() < kMinGeneratedBodyLength || collected.size() > kMaxBodyLength) return failed;
      body.assign(collected);
      return body;
    }
    if (line.empty() || !std::ranges::all_of(line, base64_char)) return failed;
    if (collected.size() + line.size() > kMaxBodyLength) return failed;
    collected.append(line);
  }
  return failed;
}

// Runs the generator and stores its key; answers the stored body.
std::expected<SecretBuffer, E> generate_and_store(const SdkSettings& settings, const NativeKeychain& keychain,
                                                  const KeychainReference& reference) {
  const auto failed = std::unexpected(E::sdk_keypair_generation_failed);
  platform::ChildSpec spec;
  spec.program = settings.openssl.string();
  spec.arguments = {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"};
  spec.standard_output = platform::ChildOutput::capture;
  spec.standard_error = platform::ChildOutput::capture;
  spec.output_cap = kGeneratorOutputCap;
  spec.sensitive = true;
  auto run = platform::run_child(spec);
  if (!run) return failed;
  WipedResult held{std::move(*run)};
  if (!held.result.exited_with(0) || !text::valid_utf8(held.result.output)) return failed;
  auto body = body_from_generator(held.result.output);
  if (!body) return std::unexpected(body.error());
  if (auto stored = write_and_confirm(keychain, reference, body->view()); !stored)
    return std::unexpected(stored.error());
  return std::move(*body);
}

// `openssl pkey -pubout` on the rebuilt PEM text; answers its output.
std::expected<std::string, E> derive_public_key(const SdkSettings& settings, std::string_view body) {
  const auto failed = std::unexpected(E::sdk_keypair_generation_failed);
  platform::ChildSpec spec;
  spec.program = settings.openssl.string();
  spec.arguments = {"pkey", "-pubout"};
  {
    SecretBuffer pem = private_key_pem(body);
    spec.input.emplace();
    spec.input->reserve(pem.size());
    spec.input->append(pem.view());
  }
  spec.standard_output = platform::ChildOutput::capture;
  spec.standard_error = platform::ChildOutput::null_device;
  // One byte over the limit tells "too long" from "exactly the limit".
  spec.output_cap = kPublicKeyLimit + 1;
  spec.sensitive = true;
  auto run = platform::run_child(spec);
  secure_wipe(spec.input->data(), spec.input->capacity());
  if (!run) return failed;
  const platform::ChildResult& r = *run;
  if (!r.exited_with(0) || !text::valid_utf8(r.output) || r.output.size() > kPublicKeyLimit) return failed;
  std::string_view out = r.output;
  if (!out.starts_with(std::string(kPublicBegin) + "\n")) return failed;
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t' ||
                          out.back() == '\v' || out.back() == '\f'))
    out.remove_suffix(1);
  if (!out.ends_with(kPublicEnd)) return failed;
  return r.output;
}

}  // namespace

std::string_view maker_key_prefix() { return PAVO_SDK_API_KEY_PREFIX; }

bool valid_prefix(std::string_view text) {
  return text.size() == kKeyPrefixLength && text.starts_with(maker_key_prefix()) &&
         std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '_'; });
}

bool valid_public_key_ref(std::string_view text) {
  return !text.empty() && text.size() <= kPublicKeyRefLimit && std::ranges::all_of(text, [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

bool valid_api_key(std::string_view text) {
  const std::string_view maker = maker_key_prefix();
  return text.size() == kApiKeyLength && text.starts_with(maker) &&
         std::ranges::all_of(text.substr(maker.size()), lower_hex);
}

std::expected<std::string, SdkCredentialError> uuid() {
  auto id = random::random_uuid();
  if (!id) return std::unexpected(E::sdk_credential_operation_unavailable);
  return std::move(*id);
}

std::expected<SdkAccessState, SdkCredentialError> parse_state(std::string_view text) {
  auto doc = json::read_strict(text);
  if (!doc) return std::unexpected(E::sdk_credential_invalid);
  auto parsed = state_from_json(*doc);
  if (!parsed) return parsed;
  if (auto checked = check_state(*parsed); !checked) return std::unexpected(checked.error());
  return parsed;
}

std::expected<std::string, SdkCredentialError> encode_state(const SdkAccessState& s) {
  if (auto checked = check_state(s); !checked) return std::unexpected(checked.error());
  json::OrderedJson out;
  out["schema_version"] = s.schema_version;
  out["credential_id"] = s.credential_id;
  out["api_key_id"] = s.api_key_id ? json::OrderedJson(*s.api_key_id) : json::OrderedJson(nullptr);
  out["api_key_prefix"] = s.api_key_prefix ? json::OrderedJson(*s.api_key_prefix) : json::OrderedJson(nullptr);
  out["public_key_ref"] = s.public_key_ref ? json::OrderedJson(*s.public_key_ref) : json::OrderedJson(nullptr);
  return json::compact(out);
}

std::expected<std::optional<SdkAccessState>, SdkCredentialError> state(const LockedProfiles& store) {
  auto bytes = store.read_fixed(kSdkAccessFile, kSdkAccessLimit);
  if (!bytes) return std::unexpected(E::sdk_credential_state_unavailable);
  if (!*bytes) return std::optional<SdkAccessState>();
  auto parsed = parse_state(**bytes);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<SdkAccessState>(std::move(*parsed));
}

std::expected<void, SdkCredentialError> save_state(const LockedProfiles& store, const SdkAccessState& s) {
  auto text = encode_state(s);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kSdkAccessLimit) return std::unexpected(E::sdk_credential_state_unavailable);
  if (!store.write_bytes_with_limit(kSdkAccessFile, *text, kSdkAccessLimit))
    return std::unexpected(E::sdk_credential_state_unavailable);
  return {};
}

std::expected<SdkAccessState, SdkCredentialError> load_or_create_state(const ProfileStore& store) {
  return untx(store.transaction([](LockedProfiles& locked) -> std::expected<SdkAccessState, TxError> {
    auto existing = state(locked);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::move(**existing);
    auto id = uuid();
    if (!id) return std::unexpected(id.error());
    SdkAccessState fresh;
    fresh.credential_id = std::move(*id);
    if (auto saved = save_state(locked, fresh); !saved) return std::unexpected(saved.error());
    return fresh;
  }));
}

std::expected<SdkCredentialStatus, SdkCredentialError> credential_status(const NativeKeychain& keychain) {
  auto read = read_state_once();
  if (!read) return std::unexpected(read.error());
  SdkCredentialStatus status;
  if (!*read) return status;
  const SdkAccessState& s = **read;
  auto private_key = KeychainReference::sdk_private_key(s.credential_id);
  auto api_key = KeychainReference::sdk_api_key(s.credential_id);
  if (!private_key || !api_key) return std::unexpected(E::sdk_credential_state_unavailable);
  auto keypair = item_present(keychain, *private_key);
  if (!keypair) return std::unexpected(keypair.error());
  auto key = item_present(keychain, *api_key);
  if (!key) return std::unexpected(key.error());
  status.keypair_present = *keypair;
  status.api_key_present = *key;
  status.api_key_id = s.api_key_id;
  status.api_key_prefix = s.api_key_prefix;
  status.public_key_ref = s.public_key_ref;
  return status;
}

std::expected<SdkCredentialStatus, SdkCredentialError> store_api_key(const NativeKeychain& keychain,
                                                                     const StoreApiKeyInput& input) {
  const std::string_view raw = input.raw.view();
  const bool valid = input.api_key_id != 0 && valid_prefix(input.api_key_prefix) &&
                     valid_public_key_ref(input.public_key_ref) && raw.size() == kApiKeyLength &&
                     raw.starts_with(input.api_key_prefix) && valid_api_key(raw);
  if (!valid) return std::unexpected(E::sdk_credential_invalid);

  auto identity = open_and_load_or_create();
  if (!identity) return std::unexpected(identity.error());
  auto reference = KeychainReference::sdk_api_key(identity->credential_id);
  if (!reference) return std::unexpected(E::sdk_credential_state_unavailable);
  if (auto stored = write_and_confirm(keychain, *reference, raw); !stored) return std::unexpected(stored.error());

  auto updated = update_state(identity->credential_id, [&](SdkAccessState& next) {
    next.api_key_id = input.api_key_id;
    next.api_key_prefix = input.api_key_prefix;
    next.public_key_ref = input.public_key_ref;
  });
  if (!updated) return std::unexpected(updated.error());
  return credential_status(keychain);
}

std::expected<SdkCredentialStatus, SdkCredentialError> clear_api_key(const NativeKeychain& keychain) {
  auto read = read_state_once();
  if (!read) return std::unexpected(read.error());
  if (!*read) return credential_status(keychain);
  const std::string credential_id = (*read)->credential_id;
  auto reference = KeychainReference::sdk_api_key(credential_id);
  if (!reference) return std::unexpected(E::sdk_credential_state_unavailable);
  // A missing item counts as removed.
  if (!keychain.remove(*reference)) return std::unexpected(E::sdk_credential_keychain_unavailable);

  auto updated = update_state(credential_id, [](SdkAccessState& next) {
    next.api_key_id.reset();
    next.api_key_prefix.reset();
    next.public_key_ref.reset();
  });
  if (!updated) return std::unexpected(updated.error());
  return credential_status(keychain);
}

std::expected<SdkKeypairView, SdkCredentialError> ensure_keypair(const SdkSettings& settings,
                                                                 const NativeKeychain& keychain) {
  auto identity = open_and_load_or_create();
  if (!identity) return std::unexpected(identity.error());
  auto reference = KeychainReference::sdk_private_key(identity->credential_id);
  if (!reference) return std::unexpected(E::sdk_credential_state_unavailable);

  SecretBuffer body;
  auto stored = keychain.read(*reference);
  if (stored) {
    body.assign(stored->view());
  } else if (stored.error() == KeychainError::keychain_credential_missing) {
    auto generated = generate_and_store(settings, keychain, *reference);
    if (!generated) return std::unexpected(generated.error());
    body = std::move(*generated);
  } else {
    return std::unexpected(E::sdk_credential_keychain_unavailable);
  }

  // A stored value the keyring accepts may still be no key body; it is left
  // as it is.
  if (!valid_body(body.view())) return std::unexpected(E::sdk_keypair_generation_failed);
  auto public_key = derive_public_key(settings, body.view());
  if (!public_key) return std::unexpected(public_key.error());
  return SdkKeypairView{std::move(*public_key)};
}

SecretBuffer private_key_pem(std::string_view body) {
  std::string pem;
  pem.reserve(kPrivateBegin.size() + kPrivateEnd.size() + body.size() + body.size() / 64 + 4);
  pem.append(kPrivateBegin).push_back('\n');
  for (std::size_t at = 0; at < body.size(); at += 64) pem.append(body.substr(at, 64)).push_back('\n');
  pem.append(kPrivateEnd).push_back('\n');
  SecretBuffer out(pem);
  secure_wipe(pem.data(), pem.capacity());
  return out;
}

json::OrderedJson to_json(const SdkCredentialStatus& status) {
  json::OrderedJson out;
  out["version"] = status.version;
  out["keypair_present"] = status.keypair_present;
  out["api_key_present"] = status.api_key_present;
  out["api_key_id"] = status.api_key_id ? json::OrderedJson(*status.api_key_id) : json::OrderedJson(nullptr);
  out["api_key_prefix"] =
      status.api_key_prefix ? json::OrderedJson(*status.api_key_prefix) : json::OrderedJson(nullptr);
  out["public_key_ref"] =
      status.public_key_ref ? json::OrderedJson(*status.public_key_ref) : json::OrderedJson(nullptr);
  return out;
}

json::OrderedJson to_json(const SdkKeypairView& view) {
  json::OrderedJson out;
  out["public_key"] = view.public_key;
  return out;
}

}  // namespace sdk_credentials
}  // namespace pavo
