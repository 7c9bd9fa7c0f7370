// The keyring of the running application, as one managed state: commands
// reach the credential store only through it. The executable holds the
// Secret Service backend here; the IPC test driver holds that or an
// in-memory keyring. Without a backend every access answers
// `keychain_unavailable`, so a build that forgot to wire one fails closed.
#pragma once

#include <memory>
#include <utility>

#include "stores/keychain_store.h"

namespace pavo {

class KeychainState {
 public:
  explicit KeychainState(std::shared_ptr<keychain_store::Backend> backend)
      : backend_(backend ? std::move(backend) : std::make_shared<Unavailable>()) {}

  NativeKeychain keychain() const { return NativeKeychain(*backend_); }
  keychain_store::Backend& backend() const { return *backend_; }

 private:
  class Unavailable final : public keychain_store::Backend {
   public:
    std::expected<SecretBuffer, KeychainError> read(const keychain_store::Scope&) override { return none(); }
    std::expected<void, KeychainError> write(const keychain_store::Scope&, const Secret&) override { return none(); }
    std::expected<void, KeychainError> remove(const keychain_store::Scope&) override { return none(); }
    std::expected<void, KeychainError> add_probe(const keychain_store::Scope&, const Secret&) override {
      return none();
    }

   private:
    static std::unexpected<KeychainError> none() { return std::unexpected(KeychainError::keychain_unavailable); }
  };

  std::shared_ptr<keychain_store::Backend> backend_;
};

}  // namespace pavo
