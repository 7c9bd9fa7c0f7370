// The credential store: every secret of the application (connector API key,
// write password, developer-kit key and key pair) lives only in the system
// keyring, as one item per `KeychainReference`. References are checked before
// any access, secret bytes are held in wiped buffers, and no operation ever
// asks the user anything: an item that would need an unlock answers
// `keychain_authentication_required` at once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/secret.h"
#include "stores/connect_profile.h"

namespace pavo {

// The credential store's codes, in their fixed order (the value is the
// one-byte form; `code` gives the text).
enum class KeychainError : std::uint8_t {
  keychain_reference_invalid = 0,
  keychain_credential_invalid = 1,
  keychain_credential_missing = 2,
  keychain_access_denied = 3,
  keychain_authentication_required = 4,
  keychain_entitlement_missing = 5,
  keychain_unavailable = 6,
  keychain_platform_unsupported = 7,
};

std::string_view code(KeychainError error);

// A secret value: 1 to 4096 bytes, each from 0x21 to 0x7E. Its memory is
// overwritten with zeros when it goes away; input that fails the rule is
// wiped before it is refused.
class Secret {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  // Takes the text as a secret; on failure the text's whole allocation is
  // wiped and the answer is `keychain_credential_invalid`.
  static std::expected<Secret, KeychainError> from_text(std::string&& text);
  static std::expected<Secret, KeychainError> from_buffer(SecretBuffer&& buffer);

  // True when `bytes` has the form of a secret.
  static bool valid(std::string_view bytes);

  Secret(Secret&&) noexcept = default;
  Secret& operator=(Secret&&) noexcept = default;

  std::string_view view() const { return bytes_.view(); }
  std::size_t size() const { return bytes_.size(); }

  // Byte-equal contents, compared without an early exit.
  bool same_bytes(std::string_view other) const;

 private:
  explicit Secret(SecretBuffer&& bytes) : bytes_(std::move(bytes)) {}
  SecretBuffer bytes_;
};

namespace keychain_store {

// The item address of a reference that passed `scope`; backends accept
// nothing else, so no unchecked reference reaches the keyring.
class Scope {
 public:
  std::string_view service() const { return service_; }
  std::string_view account() const { return account_; }

 private:
  friend std::expected<Scope, KeychainError> scope(const KeychainReference& reference);
  Scope(std::string_view service, std::string_view account) : service_(service), account_(account) {}
  std::string_view service_;
  std::string_view account_;
};

// Checks a reference: the account is "profile:", "sdk-api-key:",
// "write-password:" or "sdk-private-key:" followed by a lowercase UUID, and
// the service is the application's connector service; otherwise
// `keychain_reference_invalid`. The scope borrows from `reference`.
std::expected<Scope, KeychainError> scope(const KeychainReference& reference);
// Binding a temporary would leave the scope dangling.
std::expected<Scope, KeychainError> scope(const KeychainReference&& reference) = delete;

// The keyring underneath the store. Every operation is non-interactive.
class Backend {
 public:
  virtual ~Backend() = default;

  // The stored bytes (unchecked: the caller applies the secret rule), or
  // `keychain_credential_missing` when there is no item.
  virtual std::expected<SecretBuffer, KeychainError> read(const Scope& scope) = 0;
  // Creates the item or replaces its value.
  virtual std::expected<void, KeychainError> write(const Scope& scope, const Secret& secret) = 0;
  // Deletes the item; `keychain_credential_missing` when there is none.
  virtual std::expected<void, KeychainError> remove(const Scope& scope) = 0;
  // Creates the item but never replaces one: an existing item answers
  // `keychain_unavailable`. Only the self-test adds this way.
  virtual std::expected<void, KeychainError> add_probe(const Scope& scope, const Secret& secret) = 0;
};

// A keyring in memory for tests, with faults that can be injected per
// operation. Thread-safe.
class MemoryBackend final : public Backend {
 public:
  enum class Operation : std::uint8_t { read, write, remove, add_probe };

  std::expected<SecretBuffer, KeychainError> read(const Scope& scope) override;
  std::expected<void, KeychainError> write(const Scope& scope, const Secret& secret) override;
  std::expected<void, KeychainError> remove(const Scope& scope) override;
  std::expected<void, KeychainError> add_probe(const Scope& scope, const Secret& secret) override;

  // After `skip` more calls of `operation` succeed as usual, the `count`
  // calls that follow fail with `error` (and change nothing).
  void fail_next(Operation operation, KeychainError error, int count = 1, int skip = 0);
  // Every read answers these bytes in place of the stored ones while an
  // item exists (a stand-in for a keyring that returns something else).
  void corrupt_reads(std::optional<std::string> bytes);
  // Places raw bytes as an item, bypassing the secret rule (for stored
  // values that a foreign program wrote).
  void put_raw(std::string_view service, std::string_view account, std::string_view bytes);

  bool contains(std::string_view service, std::string_view account) const;
  std::size_t item_count() const;
  // Calls of each operation so far.
  int calls(Operation operation) const;

 private:
  std::optional<KeychainError> take_fault(Operation operation);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, SecretBuffer> items_;
  struct Fault {
    KeychainError error;
    int skip;
    int count;
  };
  std::map<Operation, Fault> faults_;
  std::map<Operation, int> calls_;
  std::optional<std::string> corrupt_reads_;
};

}  // namespace keychain_store

// The store's facade over one backend; it holds no state of its own.
class NativeKeychain {
 public:
  explicit NativeKeychain(keychain_store::Backend& backend) : backend_(&backend) {}

  // Checks the reference, reads the item and applies the secret rule (bytes
  // that fail it are wiped and answer `keychain_credential_invalid`).
  std::expected<Secret, KeychainError> read(const KeychainReference& reference) const;
  // Checks the reference, then creates the item or replaces its value.
  std::expected<void, KeychainError> write(const KeychainReference& reference, const Secret& secret) const;
  // Checks the reference and deletes the item; an item that does not exist
  // counts as deleted.
  std::expected<void, KeychainError> remove(const KeychainReference& reference) const;

  keychain_store::Backend& backend() const { return *backend_; }

 private:
  keychain_store::Backend* backend_;
};

}  // namespace pavo
