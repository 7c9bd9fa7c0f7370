// The application's wiring on a host: the managed states, the command table
// and the setup step. The window host and the IPC test driver both build the
// application through here, so they serve the same commands the same way.
#pragma once

#include <expected>
#include <string>

#include <memory>

#include "platform/host.h"
#include "stores/keychain_store.h"

namespace pavo {
class SdkOperations;
}

namespace pavo::application {

// Registers the managed states in their fixed order, installs the command
// table as the invoke handler and the setup step. `keychain` is the keyring
// the commands reach through the keychain state (none: every access answers
// `keychain_unavailable`). `sdk` runs the developer kit's operations (none:
// the build's settings).
void build_application(platform::Host& host, std::shared_ptr<keychain_store::Backend> keychain = nullptr,
                       std::shared_ptr<SdkOperations> sdk = nullptr);

// Runs once on the main thread when the loop is ready: hooks the drop bridge
// to the window "main".
std::expected<void, std::string> setup(platform::Host& host);

}  // namespace pavo::application
