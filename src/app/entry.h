// Process entry: the argument checks that pick one of the three windowless
// modes, and the windowed start-up on a host.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"
#include "platform/host.h"
#include "stores/keychain_store.h"

namespace pavo {
class SdkOperations;
}

namespace pavo::entry {

inline constexpr std::string_view kVerifyKeychainFlag = "--pavo-connect-verify-keychain";
inline constexpr std::string_view kVerifyBundleFlag = "--pavo-connect-verify-bundle";
inline constexpr std::string_view kMcpChildFlag = "--pavo-connect-mcp-child";

enum class StartMode {
  keychain_self_test,  // the keychain flag anywhere after the program name
  bundle_self_test,    // exactly: program name, bundle flag
  connector_child,     // the child flag directly after the program name
  windowed,
};

// Decides from the raw arguments (program name first), compared bytewise,
// in the order keychain, bundle, child.
StartMode start_mode(const std::vector<std::string>& argv);

// The windowless modes that every executable running the application
// honours (the application and its IPC test driver alike, so that a test
// application folder can carry either): the keychain self-test against the
// keyring that `keyring` makes, the bundle self-test and the connector's
// child mode. The mode's exit status, or nothing when the arguments ask for
// the window. Child mode never returns: the process becomes the tool server
// or ends with its failure status.
std::optional<int> run_windowless(const std::vector<std::string>& argv,
                                  const std::function<std::unique_ptr<keychain_store::Backend>()>& keyring);

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it. The error is the diagnostic line to print.
std::expected<AppConfig, std::string> build_config_on_large_stack();

// The windowed start-up: managed states, command table and setup step, the
// configuration, the host's build, then its event loop. Answers the exit
// status: 101 when start-up fails, otherwise the loop's. `keychain` and
// `sdk` as for application::build_application.
int run_windowed(platform::Host& host, std::shared_ptr<keychain_store::Backend> keychain = nullptr,
                 std::shared_ptr<SdkOperations> sdk = nullptr);

}  // namespace pavo::entry
