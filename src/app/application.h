// The application's wiring on a host: the managed states, the command table
// and the setup step. The window host and the IPC test driver both build the
// application through here, so they serve the same commands the same way.
#pragma once

#include <expected>
#include <string>

#include <memory>

#include "connector/connector_driver.h"
#include "platform/host.h"
#include "stores/keychain_store.h"

namespace pavo {
class SdkOperations;
}

namespace pavo::application {

// The process layer that the connector's supervisor runs the chain with:
// the native chain's driver over the application's two brokers, reading the
// API key from `keychain`.
std::unique_ptr<Driver> connector_driver(std::shared_ptr<keychain_store::Backend> keychain);

// Registers the managed states in their fixed order, installs the command
// table as the invoke handler, the setup step and the connector's exit hook
// as the run-event handler. `keychain` is the keyring
// the commands reach through the keychain state (none: every access answers
// `keychain_unavailable`). `sdk` runs the developer kit's operations (none:
// the build's settings).
void build_application(platform::Host& host, std::shared_ptr<keychain_store::Backend> keychain = nullptr,
                       std::shared_ptr<SdkOperations> sdk = nullptr);

// Runs once on the main thread when the loop is ready: publishes the
// application handle for the ledger socket, starts the connector monitor
// (its failure fails start-up), then hooks the drop bridge to the window
// "main".
std::expected<void, std::string> setup(platform::Host& host);

}  // namespace pavo::application
