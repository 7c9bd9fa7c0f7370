/*
 * Carries out the page's write-authorization requests by joining the active profile, the keyring,
 * the grant registry and the native password dialogs, and turns each failure into a code string.
 * Requests without a dialog run as one job on the blocking pool. Setting the password and granting
 * a project instead refuse what they can first, then take the dialog guard, post to the main
 * thread and wait, and do the keyring and registry work afterwards with the guard still held.
 * Because the active profile can change while a dialog is open, both tie the outcome to the
 * profile read before it.
 */
#include "writes/write_commands.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/text.h"
#include "stores/credential_dialog.h"
#include "stores/pavo_project_runtime_projection.h"

namespace pavo::write_commands {
namespace {

using E = WriteAuthError;

constexpr std::size_t kLanguageChars = 8;
// 20 calls have 19 pauses between them, so the waiting adds at most 475 ms to the calls
// themselves.
constexpr int kStatusAttempts = 20;
constexpr std::chrono::milliseconds kStatusPause{25};

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }
std::unexpected<std::string> fail(E error) { return fail(code(error)); }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Runs `body` on the blocking pool; its WriteAuthError becomes the code, a
// pool that gives no answer the task-failure code.
template <class Body>
auto on_blocking_pool(platform::Host& app, Body&& body)
    -> Outcome<typename std::invoke_result_t<std::decay_t<Body>&>::value_type> {
  // Two results are nested here: the outer one is empty when the pool gave no answer, the inner
  // one is what `body` returned. The outer must be tested first, since `*done` is only valid after
  // that.
  auto done = app.runtime().run_blocking(std::forward<Body>(body));
  if (!done) return fail(kTaskFailed);
  if (!*done) return fail(done->error());
  if constexpr (std::is_void_v<typename std::invoke_result_t<std::decay_t<Body>&>::value_type>) {
    return {};
  } else {
    return std::move(**done);
  }
}

// How the set command reports a failed dialog.
E from_set_dialog(const SetupError& error) {
  // Cancelling counts as a refusal, and only an invalid credential keeps a code of its own; every
  // other failure is reported as an unavailable store.
  switch (error.kind()) {
    case SetupError::Kind::setup_cancelled: return E::write_denied;
    case SetupError::Kind::keychain:
      if (error.keychain_error() == KeychainError::keychain_credential_invalid) return E::write_password_invalid;
      return E::write_password_store_unavailable;
    default: return E::write_password_store_unavailable;
  }
}

struct NewPassword {
  SecretBuffer entered;
  SecretBuffer confirmed;
};

}  // namespace

std::string language(const std::optional<std::string>& language_code) {
  if (!language_code) return "en";
  const std::string_view code = *language_code;
  std::size_t end = 0;
  // The limit counts characters, not bytes: "en-US-x-private" becomes "en-US-x-", while eight
  // two-byte characters keep 16 bytes. An empty string stays empty and does not become "en".
  for (std::size_t chars = 0; chars < kLanguageChars && end < code.size(); ++chars) {
    // Strings from the page are UTF-8; a stray byte counts as one character.
    end += std::max<std::size_t>(1, text::utf8_sequence_length(code, end));
  }
  return std::string(code.substr(0, end));
}

std::expected<Profile, WriteAuthError> current_profile_for_status() {
  auto profile = write_authorization::current_profile();
  // Counting starts at 1 because the call above was the first attempt. Only
  // `write_registry_conflict` is retried; any other error ends the loop at once.
  for (int attempt = 1; attempt < kStatusAttempts; ++attempt) {
    if (profile || profile.error() != E::write_registry_conflict) break;
    std::this_thread::sleep_for(kStatusPause);
    profile = write_authorization::current_profile();
  }
  return profile;
}


Outcome<void> pavo_write_password_set(platform::Host& app, ConnectState& connect, const NativeKeychain& keychain,
                                      const std::optional<std::string>& language_code) {
  const std::string lang = language(language_code);
  // Read before any dialog, so that a missing profile is reported before the user types, and kept
  // for the comparison after the dialogs.
  auto first_profile = on_blocking_pool(app, [] { return write_authorization::current_profile(); });
  if (!first_profile) return fail(first_profile.error());

  auto guard = DialogGuard::take(connect);
  if (!guard) return fail(guard.error());

  platform::Host* host = &app;
  auto answer = platform::run_on_main(app, [host, lang]() -> std::expected<NewPassword, E> {
    auto entered = credential_dialog::show_write_password(host->dialogs(), lang, std::nullopt, false);
    if (!entered) return std::unexpected(from_set_dialog(entered.error()));
    auto confirmed = credential_dialog::show_write_password(host->dialogs(), lang, std::nullopt, true);
    if (!confirmed) {
      // The first entry is already in memory when the second dialog fails, so it is wiped before
      // the error is returned.
      entered->wipe();
      return std::unexpected(from_set_dialog(confirmed.error()));
    }
    return NewPassword{std::move(*entered), std::move(*confirmed)};
  });
  if (!answer) return fail(kTaskFailed);
  if (!*answer) return fail((*answer).error());
  const NewPassword& password = **answer;
  if (password.entered.view() != password.confirmed.view()) return fail(E::write_password_confirmation_mismatch);

  auto profile = write_authorization::current_profile();
  if (!profile) return fail(profile.error());
  // The keyring item belongs to one profile. If A was active before the dialogs and B is now,
  // nothing is stored, rather than giving B a password entered for A.
  if (profile->profile_id != first_profile->profile_id) return fail(E::write_registry_conflict);
  if (auto stored = write_authorization::set_password(keychain, profile->profile_id, password.entered.view()); !stored)
    return fail(stored.error());
  return {};
}

Outcome<bool> pavo_write_password_status(platform::Host& app, const NativeKeychain& keychain) {
  return on_blocking_pool(app, [&keychain]() -> std::expected<bool, E> {
    // Asking for the status waits out a busy store; the set, grant and revoke commands use the
    // plain read and report the conflict at once.
    auto profile = current_profile_for_status();
    if (!profile) return std::unexpected(profile.error());
    return write_authorization::password_configured(keychain, profile->profile_id);
  });
}

Outcome<GrantReceipt> pavo_write_authorization_activate(platform::Host& app, ConnectState& connect,
                                                        const NativeKeychain& keychain, const ActivateInput& input) {
  const std::string project_id = trimmed(input.project_id);
  // The consent dialog must show exactly the id that is granted: an id that
  // breaks the project-id rule, or holds characters the dialog leaves out, is
  // refused before any dialog.
  if (!text::valid_project_id(project_id) || credential_dialog::dialog_line(project_id) != project_id)
    return fail(E::write_project_invalid);

  // Resolved once: the dialog shows this folder and the grant below records the same value, so the
  // two cannot differ.
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return fail(root.error());
  auto profile = write_authorization::current_profile();
  if (!profile) return fail(profile.error());
  auto configured = write_authorization::password_configured(keychain, profile->profile_id);
  if (!configured) return fail(configured.error());
  // Without a stored password no entry could be verified, so the dialog is not opened at all.
  if (!*configured) return fail(E::write_password_required);
  const std::string lang = language(input.language);

  auto guard = DialogGuard::take(connect);
  if (!guard) return fail(guard.error());

  platform::Host* host = &app;
  // Bytes of the path that are not UTF-8 are shown as U+FFFD by the dialog.
  credential_dialog::ProjectGrant grant{project_id, root->string()};
  auto answer = platform::run_on_main(app, [host, lang, grant]() {
    return credential_dialog::show_write_password(host->dialogs(), lang, grant, false);
  });
  if (!answer) return fail(kTaskFailed);
  // The dialog's own code goes out here, without the mapping that the set command applies.
  if (!*answer) return fail(code((*answer).error()));

  // `activate` takes no password, so this check has to stay ahead of it; a failed check returns
  // before the registry is touched.
  if (auto verified = write_authorization::verify_password(keychain, profile->profile_id, (*answer)->view()); !verified)
    return fail(verified.error());
  // Passes the profile whose password was just verified. If another one became active during the
  // dialog, `activate` refuses, because the expected profile must still be the active one.
  auto receipt = write_authorization::activate(profile->profile_id, project_id, root->string(), input.rights);
  if (!receipt) return fail(receipt.error());
  return std::move(*receipt);
}

Outcome<WriteStatus> pavo_write_authorization_status(platform::Host& app, const NativeKeychain& keychain,
                                                     std::string_view project_id) {
  // The job owns a trimmed copy of the id, as `project_id` is only a view of the caller's text.
  return on_blocking_pool(app,
                          [&keychain, id = trimmed(project_id)] { return write_authorization::status(keychain, id); });
}

Outcome<std::uint64_t> pavo_write_authorization_revoke(platform::Host& app, std::string_view project_id,
                                                       bool confirmed) {
  if (!confirmed) return fail(kRevokeConfirmationRequired);
  return on_blocking_pool(app, [id = trimmed(project_id)]() -> std::expected<std::uint64_t, E> {
    auto profile = write_authorization::current_profile();
    if (!profile) return std::unexpected(profile.error());
    return write_authorization::revoke(profile->profile_id, id);
  });
}

}  // namespace pavo::write_commands
