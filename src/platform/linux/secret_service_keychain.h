// The credential store's backend on the Secret Service (gnome-keyring and
// its kin), through libsecret. Items carry one schema with the attributes
// `service` and `account`. Nothing here ever prompts or unlocks: an item in a
// locked collection, or a write into a locked default collection, answers
// `keychain_authentication_required`, and a prompt that the service hands
// back is dismissed unshown. No Secret Service on the session bus answers
// `keychain_unavailable`.
#pragma once

#include <mutex>

#include "stores/keychain_store.h"

namespace pavo::platform {

class SecretServiceKeychain final : public keychain_store::Backend {
 public:
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  std::expected<SecretBuffer, KeychainError> read(const keychain_store::Scope& scope) override;
  std::expected<void, KeychainError> write(const keychain_store::Scope& scope, const Secret& secret) override;
  std::expected<void, KeychainError> remove(const keychain_store::Scope& scope) override;
  std::expected<void, KeychainError> add_probe(const keychain_store::Scope& scope, const Secret& secret) override;

 private:
  // Runs `operation` with the service connection, opened on first use. A
  // failure of the service itself drops the connection, so the next call
  // opens a fresh one and finds a restarted daemon.
  template <typename Result, typename Operation>
  Result with_service(Operation&& operation);
  void forget_connection();

  std::mutex mutex_;
  void* service_ = nullptr;  // SecretService*, kept out of this header
};

}  // namespace pavo::platform
