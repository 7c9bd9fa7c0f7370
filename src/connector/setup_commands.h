// The page's three setup commands over the two-phase setup: the status of
// the association, a save that asks for the API key in the native dialog,
// and the recovery of an interrupted save. Each answers a `SetupView` or one
// error code string; the store work runs on the blocking pool and the
// dialog on the main thread, and no lock is held while the dialog is open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connect_state.h"
#include "connector/setup.h"
#include "core/input_record.h"
#include "platform/host.h"
#include "stores/keychain_store.h"

namespace pavo {

// The argument `input` of the save command.
struct SetupInput {
  std::string organization_id;
  std::string workspace_id;
  std::string tunnel_id;
  std::optional<std::string> expected_revision;
  std::string language;

  // The profile to install, under a fresh version 4 UUID. Input beyond the
  // field limits is `profile_invalid` before any random bytes are drawn; a
  // failed random source is `setup_native_dialog_unavailable`.
  std::expected<Profile, SetupError> profile() const;
  // The expected revision: absent, or canonical decimal text of 1 to 2^64-1;
  // anything else is `profile_revision_conflict`.
  std::expected<std::optional<std::uint64_t>, SetupError> revision() const;

  // The record's reader: the five keys, or the five values as an array.
  static InputRecord<SetupInput> record();
};

namespace setup_commands {

// The code when the blocking pool gives no answer.
inline constexpr std::string_view kTaskFailed = "setup_operation_unavailable";

template <class T>
using Outcome = std::expected<T, std::string>;

// The view under the store lock, without the gate (also while the connector runs).
Outcome<setup::SetupView> pavo_connect_setup_status(platform::Host& app, const NativeKeychain& keychain);
Outcome<setup::SetupView> pavo_connect_setup_save(platform::Host& app, ConnectState& connect,
                                                  const NativeKeychain& keychain, const SetupInput& input);
Outcome<setup::SetupView> pavo_connect_setup_recover(platform::Host& app, ConnectState& connect,
                                                     const NativeKeychain& keychain);

}  // namespace setup_commands
}  // namespace pavo
