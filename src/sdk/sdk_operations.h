// The developer kit's operations as the application's command rows reach
// them: one object, held as managed state, that carries the settings and the
// keyring access every operation needs. Each member runs one operation and
// blocks; the command rows call it on the blocking pool.
//
// It is also the seam for faults: a test hands the application a subclass
// that overrides what it wants to fail (a throw stands for a blocking task
// that ended without an outcome) and keeps the rest real.
#pragma once

#include <expected>
#include <string_view>

#include "sdk/sdk_credentials.h"
#include "sdk/sdk_runtime.h"
#include "stores/keychain_store.h"

namespace pavo {

class SdkOperations {
 public:
  explicit SdkOperations(SdkSettings settings) : settings_(std::move(settings)) {}
  virtual ~SdkOperations() = default;
  SdkOperations(const SdkOperations&) = delete;
  SdkOperations& operator=(const SdkOperations&) = delete;

  const SdkSettings& settings() const { return settings_; }

  virtual SdkSystemCheck system_check();
  virtual std::expected<SdkSystemCheck, SdkError> install_tool(std::string_view tool);
  virtual SdkInstallStatus install_status();
  virtual std::expected<SdkInstallStatus, SmokeEnvError> install(const NativeKeychain& keychain);
  virtual std::expected<void, SmokeEnvError> materialize_smoke_env(const NativeKeychain& keychain);
  virtual std::expected<SdkLifecycleStatus, SdkError> lifecycle_status();
  virtual std::expected<SdkLifecycleStatus, SmokeEnvError> update(const NativeKeychain& keychain);
  virtual std::expected<SdkLifecycleStatus, SmokeEnvError> rollback(const NativeKeychain& keychain);
  virtual std::expected<void, SmokeEnvError> open_workspace(const NativeKeychain& keychain, SdkEditor editor);

  virtual std::expected<SdkCredentialStatus, SdkCredentialError> credential_status(const NativeKeychain& keychain);
  virtual std::expected<SdkKeypairView, SdkCredentialError> ensure_keypair(const NativeKeychain& keychain);
  virtual std::expected<SdkCredentialStatus, SdkCredentialError> store_api_key(const NativeKeychain& keychain,
                                                                               const StoreApiKeyInput& input);
  virtual std::expected<SdkCredentialStatus, SdkCredentialError> clear_api_key(const NativeKeychain& keychain);

 private:
  const SdkSettings settings_;
};

}  // namespace pavo
