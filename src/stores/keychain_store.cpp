/*
 * Turns a reference into a checked keyring address and moves secret bytes between callers and a
 * backend. NativeKeychain passes a reference through `scope` before it touches the backend, and
 * bytes that come back become a Secret by way of `from_buffer`, which applies the same rule as
 * `from_text`. The in-memory backend keeps its items, planned faults and call counts under one
 * mutex; its four keyring operations ask `take_fault` first, so an injected failure leaves the
 * items as they were. Backend errors reach the caller unchanged, except that removing a missing
 * item counts as success.
 */
#include "stores/keychain_store.h"

#include <array>

namespace pavo {

std::string_view code(KeychainError error) {
  switch (error) {
    case KeychainError::keychain_reference_invalid: return "keychain_reference_invalid";
    case KeychainError::keychain_credential_invalid: return "keychain_credential_invalid";
    case KeychainError::keychain_credential_missing: return "keychain_credential_missing";
    case KeychainError::keychain_access_denied: return "keychain_access_denied";
    case KeychainError::keychain_authentication_required: return "keychain_authentication_required";
    case KeychainError::keychain_entitlement_missing: return "keychain_entitlement_missing";
    case KeychainError::keychain_unavailable: return "keychain_unavailable";
    case KeychainError::keychain_platform_unsupported: return "keychain_platform_unsupported";
  }
  // Reached only by a value outside the enumerators, such as one cast from an unknown byte.
  return "keychain_unavailable";
}

bool Secret::valid(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return false;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII without the space: a key pasted with its newline (0x0A) is refused whole,
    // not trimmed. The cast makes a byte such as 0xC3 compare as 195 even where char is signed.
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::expected<Secret, KeychainError> Secret::from_text(std::string&& text) {
  SecretBuffer buffer(text);
  // The caller's allocation held the secret too: clear all of it.
  text.resize(text.capacity());
  // The buffer must have its copy by now. Growing a string to its own capacity does not
  // reallocate, so this still reaches the original block, including bytes past the old length. It
  // runs before the check, so the text ends up empty on success as well as on failure.
  secure_wipe(text.data(), text.size());
  text.clear();
  return from_buffer(std::move(buffer));
}

std::expected<Secret, KeychainError> Secret::from_buffer(SecretBuffer&& buffer) {
  if (!valid(buffer.view())) {
    buffer.wipe();
    return std::unexpected(KeychainError::keychain_credential_invalid);
  }
  return Secret(std::move(buffer));
}

bool Secret::same_bytes(std::string_view other) const {
  const std::string_view mine = bytes_.view();
  // Equal lengths also keep `other[i]` in range in the loop below.
  if (mine.size() != other.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    // Differing bits accumulate and are never cleared: 0x41 against 0x43 leaves 0x02 in `diff`,
    // whatever follows.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(mine[i]) ^ static_cast<unsigned char>(other[i])));
  }
  return diff == 0;
}

namespace keychain_store {
namespace {

// No prefix is the beginning of another, so the first match in `scope` is the only possible one; a
// new prefix must keep that true.
constexpr std::array<std::string_view, 4> kAccountPrefixes = {"profile:", "sdk-api-key:", "write-password:",
                                                               "sdk-private-key:"};

}  // namespace

std::expected<Scope, KeychainError> scope(const KeychainReference& reference) {
  const std::string_view account = reference.account;
  std::optional<std::string_view> id;
  for (const std::string_view prefix : kAccountPrefixes) {
    if (account.starts_with(prefix)) {
      id = account.substr(prefix.size());
      break;
    }
  }
  // An unset `id` means no prefix matched. An account of just "profile:" does match and leaves an
  // empty `id`, which is then judged by the UUID check.
  if (!id || !connect_profile::is_lowercase_uuid(*id)) {
    return std::unexpected(KeychainError::keychain_reference_invalid);
  }
  if (reference.service != KeychainReference::service_name()) {
    return std::unexpected(KeychainError::keychain_reference_invalid);
  }
  return Scope(reference.service, reference.account);
}

// The caller must hold `mutex_`. The call is counted even when it is about to fail. With skip 1
// and count 2, the first call passes, the second and third fail, and the third erases the plan, so
// the fourth passes again.
std::optional<KeychainError> MemoryBackend::take_fault(Operation operation) {
  ++calls_[operation];
  const auto it = faults_.find(operation);
  if (it == faults_.end()) return std::nullopt;
  Fault& fault = it->second;
  if (fault.skip > 0) {
    --fault.skip;
    return std::nullopt;
  }
  const KeychainError error = fault.error;
  if (--fault.count <= 0) faults_.erase(it);
  return error;
}

std::expected<SecretBuffer, KeychainError> MemoryBackend::read(const Scope& scope) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto fault = take_fault(Operation::read)) return std::unexpected(*fault);
  const auto it = items_.find({std::string(scope.service()), std::string(scope.account())});
  if (it == items_.end()) return std::unexpected(KeychainError::keychain_credential_missing);
  if (corrupt_reads_) return SecretBuffer(*corrupt_reads_);
  return SecretBuffer(it->second.view());
}

std::expected<void, KeychainError> MemoryBackend::write(const Scope& scope, const Secret& secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto fault = take_fault(Operation::write)) return std::unexpected(*fault);
  items_[{std::string(scope.service()), std::string(scope.account())}].assign(secret.view());
  return {};
}

std::expected<void, KeychainError> MemoryBackend::remove(const Scope& scope) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto fault = take_fault(Operation::remove)) return std::unexpected(*fault);
  if (items_.erase({std::string(scope.service()), std::string(scope.account())}) == 0) {
    return std::unexpected(KeychainError::keychain_credential_missing);
  }
  return {};
}

std::expected<void, KeychainError> MemoryBackend::add_probe(const Scope& scope, const Secret& secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto fault = take_fault(Operation::add_probe)) return std::unexpected(*fault);
  // An existing key keeps its value, because `try_emplace` then inserts nothing. A new key starts
  // with an empty buffer that is filled under the same lock, so no other call can see it empty.
  const auto [it, inserted] =
      items_.try_emplace({std::string(scope.service()), std::string(scope.account())}, SecretBuffer());
  if (!inserted) return std::unexpected(KeychainError::keychain_unavailable);
  it->second.assign(secret.view());
  return {};
}

void MemoryBackend::fail_next(Operation operation, KeychainError error, int count, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count <= 0) {
    faults_.erase(operation);
  } else {
    // A new plan replaces the pending one for this operation; plans do not queue up. A count of
    // zero or less cancels the plan instead.
    faults_[operation] = Fault{error, skip < 0 ? 0 : skip, count};
  }
}

void MemoryBackend::corrupt_reads(std::optional<std::string> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_reads_ = std::move(bytes);
}

// Does not go through `take_fault`, so it is neither counted in `calls` nor hit by a planned
// fault.
void MemoryBackend::put_raw(std::string_view service, std::string_view account, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_[{std::string(service), std::string(account)}].assign(bytes);
}

bool MemoryBackend::contains(std::string_view service, std::string_view account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.contains({std::string(service), std::string(account)});
}

std::size_t MemoryBackend::item_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

int MemoryBackend::calls(Operation operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace keychain_store

std::expected<Secret, KeychainError> NativeKeychain::read(const KeychainReference& reference) const {
  const auto item = keychain_store::scope(reference);
  if (!item) return std::unexpected(item.error());
  auto bytes = backend_->read(*item);
  if (!bytes) return std::unexpected(bytes.error());
  // The backend's bytes are unchecked, so a value stored by another program can still be refused
  // here.
  return Secret::from_buffer(std::move(*bytes));
}

std::expected<void, KeychainError> NativeKeychain::write(const KeychainReference& reference,
                                                         const Secret& secret) const {
  const auto item = keychain_store::scope(reference);
  if (!item) return std::unexpected(item.error());
  return backend_->write(*item, secret);
}

std::expected<void, KeychainError> NativeKeychain::remove(const KeychainReference& reference) const {
  const auto item = keychain_store::scope(reference);
  if (!item) return std::unexpected(item.error());
  auto removed = backend_->remove(*item);
  // Makes removal repeatable: a second call for the same reference also succeeds. Other errors are
  // passed on.
  if (!removed && removed.error() == KeychainError::keychain_credential_missing) return {};
  return removed;
}

}  // namespace pavo
