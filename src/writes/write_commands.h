// The page's five write-authorization commands: set the write password, ask
// whether one is set, grant a project, ask for a project's grant, revoke it.
//
// The password is typed only into the native dialog on the main thread and
// never passes through the page. A command that needs a dialog takes the
// application's one credential-dialog flag first (another dialog open:
// `connect_operation_busy`; quitting: `connect_app_shutting_down`), posts the
// dialog to the main thread and blocks its task on the one-slot answer,
// without a time-out: the task never suspends while it holds the flag, and
// the flag is cleared and every typed value wiped on every path. The
// commands without a dialog hand their work to the blocking pool.
//
// Failures are code strings: the write-authorization codes, the resolver's
// project codes, the dialog's own codes for a grant, and
// "write_operation_unavailable" when the blocking pool or the main thread
// gives no answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connect_state.h"
#include "platform/host.h"
#include "stores/keychain_store.h"
#include "writes/write_authorization.h"

namespace pavo {

// The argument `input` of the grant command.
struct ActivateInput {
  std::string project_id;
  std::vector<WriteRight> rights;
  std::optional<std::string> language;
};

namespace write_commands {

inline constexpr std::string_view kTaskFailed = "write_operation_unavailable";
inline constexpr std::string_view kRevokeConfirmationRequired = "write_revoke_confirmation_required";
inline constexpr std::string_view kShuttingDown = "connect_app_shutting_down";
inline constexpr std::string_view kDialogBusy = "connect_operation_busy";

template <class T>
using Outcome = std::expected<T, std::string>;

// The dialog language: "en" for none, else the first 8 characters unchanged.
std::string language(const std::optional<std::string>& language_code);

// `current_profile`, tried again every 25 ms while the store is busy, at most
// 20 calls in all; then the last answer, whatever it is.
std::expected<Profile, WriteAuthError> current_profile_for_status();

// The credential-dialog flag of the connector state while a command holds it.
using DialogGuard = pavo::DialogGuard;

// Two dialogs (set, then confirm), both entries equal, the profile unchanged
// meanwhile; then the password is stored.
Outcome<void> pavo_write_password_set(platform::Host& app, ConnectState& connect, const NativeKeychain& keychain,
                                      const std::optional<std::string>& language_code);
Outcome<bool> pavo_write_password_status(platform::Host& app, const NativeKeychain& keychain);
// Resolves the folder, checks that a password exists, asks for it in the
// project-grant dialog, verifies it and grants the project.
Outcome<GrantReceipt> pavo_write_authorization_activate(platform::Host& app, ConnectState& connect,
                                                        const NativeKeychain& keychain, const ActivateInput& input);
Outcome<WriteStatus> pavo_write_authorization_status(platform::Host& app, const NativeKeychain& keychain,
                                                     std::string_view project_id);
// Refused unless `confirmed`; no password is asked.
Outcome<std::uint64_t> pavo_write_authorization_revoke(platform::Host& app, std::string_view project_id,
                                                       bool confirmed);

}  // namespace write_commands
}  // namespace pavo
