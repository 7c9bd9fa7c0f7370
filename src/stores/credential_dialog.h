// The native credential dialogs: secrets are typed into a modal alert of the
// application, never into the page. The write-password dialog (set, confirm
// new, project grant; German or English) and the API-key dialog (thirteen
// languages) each show one hidden-text entry and hand the entry straight to
// the caller. Both run on the main thread only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.h"
#include "platform/dialogs.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/setup_error.h"

namespace pavo::credential_dialog {

// The project of a write grant: its id and its root folder as shown.
struct ProjectGrant {
  std::string project_id;
  std::string root;
};

inline constexpr std::size_t kWritePasswordMinBytes = 8;
inline constexpr std::size_t kWritePasswordMaxBytes = 512;

// With a project the dialog asks to confirm the project's write grant (the
// confirm flag does not matter); without one it asks to confirm a new
// password when `confirm` is set, else to set one. Answers the entry (8 to
// 512 bytes without a NUL byte, in a wiped buffer), `setup_cancelled` for any
// other ending than "Confirm", `keychain_credential_invalid` for an entry
// that breaks the rule, or `setup_native_dialog_unavailable` off the main
// thread (nothing is shown then).
std::expected<SecretBuffer, SetupError> show_write_password(platform::Dialogs& dialogs, std::string_view language,
                                                            const std::optional<ProjectGrant>& project,
                                                            bool confirm);

// The API key of `profile`'s association. Answers the entry as a `Secret`,
// `setup_cancelled` for any other ending than "Save",
// `keychain_credential_invalid` for an entry that is not a secret (the copy
// is wiped), or `setup_native_dialog_unavailable` off the main thread.
std::expected<Secret, SetupError> show(platform::Dialogs& dialogs, const Profile& profile,
                                       std::string_view language);

// `text` as it may stand on one line of a dialog: ill-formed UTF-8 becomes
// U+FFFD (see text::lossy_utf8), and control characters, format characters (bidirectional
// controls, zero-width marks) and the line and paragraph separators are left
// out, so that text from the page can neither start a line of its own nor
// reorder what the user reads.
std::string dialog_line(std::string_view text);

// The alerts the two dialogs show, with their accepting button marked. The
// project id and root of a grant are shown as `dialog_line`s.
platform::SecretAlert write_password_alert(std::string_view language, const std::optional<ProjectGrant>& project,
                                           bool confirm);
platform::SecretAlert api_key_alert(const Profile& profile, std::string_view language);

// The entry rules: the entry is taken (moved) on success and wiped on failure.
std::expected<SecretBuffer, SetupError> accept_write_password(SecretBuffer&& entry);
std::expected<Secret, SetupError> accept_api_key(SecretBuffer&& entry);

}  // namespace pavo::credential_dialog
