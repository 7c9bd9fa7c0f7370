/*
 * Forwards each operation to the free function that does the work: tool, install, lifecycle and
 * workspace calls go to sdk_runtime, credential calls to sdk_credentials. The one piece of state
 * is settings_, fixed at construction, so the object remembers nothing from one call to the next.
 * The keyring is handed in by the caller on every call that needs it and passed on by reference.
 * Results and errors come back unchanged, with no retry, lock or translation added at this level.
 */
#include "sdk/sdk_operations.h"

namespace pavo {

namespace sr = sdk_runtime;
namespace sc = sdk_credentials;

SdkSystemCheck SdkOperations::system_check() { return sr::system_check(settings_); }

std::expected<SdkSystemCheck, SdkError> SdkOperations::install_tool(std::string_view tool) {
  return sr::install_tool(settings_, tool);
}

SdkInstallStatus SdkOperations::install_status() { return sr::sdk_install_status(settings_); }

std::expected<SdkInstallStatus, SmokeEnvError> SdkOperations::install(const NativeKeychain& keychain) {
  return sr::install_sdk(settings_, keychain);
}

std::expected<void, SmokeEnvError> SdkOperations::materialize_smoke_env(const NativeKeychain& keychain) {
  return sr::materialize_current_smoke_env(settings_, keychain);
}

std::expected<SdkLifecycleStatus, SdkError> SdkOperations::lifecycle_status() {
  return sr::lifecycle_status(settings_);
}

std::expected<SdkLifecycleStatus, SmokeEnvError> SdkOperations::update(const NativeKeychain& keychain) {
  return sr::update_sdk(settings_, keychain);
}

std::expected<SdkLifecycleStatus, SmokeEnvError> SdkOperations::rollback(const NativeKeychain& keychain) {
  return sr::rollback_sdk(settings_, keychain);
}

std::expected<void, SmokeEnvError> SdkOperations::open_workspace(const NativeKeychain& keychain, SdkEditor editor) {
  return sr::open_workspace(settings_, keychain, editor);
}

std::expected<SdkCredentialStatus, SdkCredentialError> SdkOperations::credential_status(
    const NativeKeychain& keychain) {
  return sc::credential_status(keychain);
}

// Alone among the credential calls this one also takes the settings, since generating a key runs
// the openssl program they name.
std::expected<SdkKeypairView, SdkCredentialError> SdkOperations::ensure_keypair(const NativeKeychain& keychain) {
  return sc::ensure_keypair(settings_, keychain);
}

std::expected<SdkCredentialStatus, SdkCredentialError> SdkOperations::store_api_key(const NativeKeychain& keychain,
                                                                                    const StoreApiKeyInput& input) {
  return sc::store_api_key(keychain, input);
}

std::expected<SdkCredentialStatus, SdkCredentialError> SdkOperations::clear_api_key(const NativeKeychain& keychain) {
  return sc::clear_api_key(keychain);
}

}  // namespace pavo
