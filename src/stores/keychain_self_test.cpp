/*
 * Checks a keyring backend by taking one random item through its whole life and reports the result
 * as one output line and an exit status. `run` checks the arguments and prints, while `probe` does
 * the work: it confirms the item is absent, adds it, reads it back, removes it and confirms it is
 * absent again. The item's address and secret both come from one random block, which is wiped when
 * `probe` returns.
 */
#include "stores/keychain_self_test.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/random.h"
#include "stores/connect_profile.h"

namespace pavo::keychain_self_test {
namespace {

constexpr std::string_view kPassLine = "PAVO_KEYCHAIN_VERIFY=PASS\n";
constexpr std::string_view kFailPrefix = "PAVO_KEYCHAIN_VERIFY=FAIL reason=";
constexpr std::string_view kArgumentsInvalid = "keychain_probe_arguments_invalid";
// Serves as both organization and workspace id, so it must keep to the letters, digits, "-" and
// "_" allowed for association ids.
constexpr std::string_view kProbeAssociation = "pavo_build_probe";

// Random material: bytes 0..15 name the probe profile, 16..47 form the
// probe secret.
constexpr std::size_t kRandomBytes = 48;
constexpr std::size_t kIdBytes = 16;

constexpr char kHexDigits[] = "0123456789abcdef";

// Wiping in the destructor covers every early return of `probe`. The helpers take the array by
// reference, so they leave no second copy of the raw bytes.
struct Wiped48 {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  ~Wiped48() { secure_wipe(bytes.data(), bytes.size()); }
};

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void fail_line(std::string_view reason) {
  std::string line(kFailPrefix);
  line.append(reason).push_back('\n');
  write_all(stderr, line);
}

// Hyphens go in before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23 of
// 36. The digits must be lowercase to match the profile's UUID form; version and variant bits stay
// random.
std::string profile_id_of(const std::array<std::uint8_t, kRandomBytes>& random) {
  std::string id;
  for (std::size_t i = 0; i < kIdBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHexDigits[random[i] >> 4]);
    id.push_back(kHexDigits[random[i] & 0x0F]);
  }
  return id;
}

std::expected<Secret, KeychainError> probe_secret_of(const std::array<std::uint8_t, kRandomBytes>& random) {
  std::array<char, 2 * (kRandomBytes - kIdBytes)> hex{};
  for (std::size_t i = kIdBytes; i < kRandomBytes; ++i) {
    // Byte 16 fills characters 0 and 1, byte 47 fills 62 and 63: 32 random bytes become 64
    // characters of plain ASCII.
    hex[2 * (i - kIdBytes)] = kHexDigits[random[i] >> 4];
    hex[2 * (i - kIdBytes) + 1] = kHexDigits[random[i] & 0x0F];
  }
  SecretBuffer buffer(std::string_view(hex.data(), hex.size()));
  // The stack array still holds the secret in readable form, so it is wiped as soon as the buffer
  // has been built from it.
  secure_wipe(hex.data(), hex.size());
  return Secret::from_buffer(std::move(buffer));
}

// The probe item must not exist: a missing item is the expected answer, a
// found one is wiped and counts as a keyring that cannot be trusted.
std::expected<void, KeychainError> expect_absent(keychain_store::Backend& backend,
                                                 const KeychainReference& reference) {
  const auto item = keychain_store::scope(reference);
  if (!item) return std::unexpected(item.error());
  auto found = backend.read(*item);
  if (found) {
    found->wipe();
    return std::unexpected(KeychainError::keychain_unavailable);
  }
  // Only this error proves absence. Any other, such as an unavailable keyring, is passed on as a
  // failure.
  if (found.error() == KeychainError::keychain_credential_missing) return {};
  return std::unexpected(found.error());
}

std::expected<void, KeychainError> read_back(keychain_store::Backend& backend, const KeychainReference& reference,
                                             const Secret& expected) {
  const auto item = keychain_store::scope(reference);
  if (!item) return std::unexpected(item.error());
  auto bytes = backend.read(*item);
  if (!bytes) return std::unexpected(bytes.error());
  auto secret = Secret::from_buffer(std::move(*bytes));
  if (!secret) return std::unexpected(secret.error());
  // A backend that answers with different bytes fails here, under the same code as a secret that
  // could not be accepted.
  if (!expected.same_bytes(secret->view())) return std::unexpected(KeychainError::keychain_credential_invalid);
  return {};
}

}  // namespace

bool requested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kFlag) return true;
  }
  return false;
}

std::expected<void, KeychainError> probe(keychain_store::Backend& backend) {
  Wiped48 random;
  // Without random bytes the probe stops before touching the keyring, since the account would not
  // be unique.
  if (!random::fill(random.bytes.data(), random.bytes.size())) {
    return std::unexpected(KeychainError::keychain_unavailable);
  }
  // Only the profile id varies between runs. The credential account is derived from it, so it
  // alone keeps the probe away from existing items.
  const auto profile = Profile::create(profile_id_of(random.bytes), std::string(kProbeAssociation),
                                       std::string(kProbeAssociation), "tunnel_" + std::string(32, '0'));
  if (!profile) return std::unexpected(KeychainError::keychain_reference_invalid);
  const auto secret = probe_secret_of(random.bytes);
  if (!secret) return std::unexpected(KeychainError::keychain_credential_invalid);
  const KeychainReference& reference = profile->keychain;

  if (auto absent = expect_absent(backend, reference); !absent) return absent;

  {
    const auto item = keychain_store::scope(reference);
    if (!item) return std::unexpected(item.error());
    // Nothing was added when this fails, so there is nothing to delete.
    if (auto added = backend.add_probe(*item, *secret); !added) return added;
  }

  // Whatever the read-back gives, the item is deleted before answering.
  const std::expected<void, KeychainError> provisional = read_back(backend, reference, *secret);

  {
    const auto item = keychain_store::scope(reference);
    if (!item) return std::unexpected(item.error());
    auto removed = backend.remove(*item);
    // A missing item is tolerated because the goal, its absence, is already met; the read-back
    // result still reports that it was gone.
    if (!removed && removed.error() != KeychainError::keychain_credential_missing) return removed;
  }

  if (auto absent = expect_absent(backend, reference); !absent) return absent;
  // The read-back result comes last, so a failed removal or an item that is still present hides a
  // read-back error.
  return provisional;
}

int run(const std::vector<std::string>& args, keychain_store::Backend& backend) {
  // The size is tested first, so `front()` is never called on an empty list. The flag given twice
  // is refused as well.
  if (args.size() != 1 || args.front() != kFlag) {
    fail_line(kArgumentsInvalid);
    return 1;
  }
  const auto outcome = probe(backend);
  if (!outcome) {
    fail_line(code(outcome.error()));
    return 1;
  }
  write_all(stdout, kPassLine);
  return 0;
}

}  // namespace pavo::keychain_self_test
