/*
 * Carries the page's setup requests into profile-store transactions and turns each failure into
 * one code string. Store steps go through `on_blocking_pool`, which flattens the pool's own
 * failure and the step's error into that string. A save runs in a fixed order: guard, input
 * checks, store opening, preflight, dialog, final write. One store object and one profile serve
 * all its steps, but the transaction ends before the dialog opens, so the final step is given the
 * expected revision again.
 */
#include "connector/setup_commands.h"

#include <charconv>
#include <utility>

#include "core/random.h"
#include "stores/credential_dialog.h"

namespace pavo {
namespace {

constexpr std::size_t kAssociationIdMaxBytes = 128;
// An exact length, while the other two limits are upper bounds in bytes.
constexpr std::size_t kTunnelIdBytes = 39;
constexpr std::size_t kLanguageMaxBytes = 5;

std::unexpected<std::string> fail_with_code(std::string_view code) { return std::unexpected(std::string(code)); }

// The blocking-pool run of a step: its value, its code, or the task code.
template <class Body>
auto on_blocking_pool(platform::Host& app, Body&& body)
    -> setup_commands::Outcome<typename std::invoke_result_t<std::decay_t<Body>&>::value_type> {
  auto done = app.runtime().run_blocking(std::forward<Body>(body));
  if (!done) return fail_with_code(setup_commands::kTaskFailed);
  // Here the pool did answer and the step itself failed, so the step's own code is passed on.
  if (!*done) return fail_with_code(code(done->error()));
  // A step without a value has nothing to move out, and dereferencing its result would not compile
  // in the other branch.
  if constexpr (std::is_void_v<typename std::invoke_result_t<std::decay_t<Body>&>::value_type>) {
    return {};
  } else {
    return std::move(**done);
  }
}

setup::Result<ProfileStore> open_store() {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(SetupError::profile(store.error()));
  return std::move(*store);
}

}  // namespace

// Only the tunnel id has a lower bound here: an empty organization id passes the length test and
// is left to `Profile::create`. The language is not part of the profile, but this check bounds it
// before it reaches the dialog.
std::expected<Profile, SetupError> SetupInput::profile() const {
  if (organization_id.size() > kAssociationIdMaxBytes || workspace_id.size() > kAssociationIdMaxBytes ||
      tunnel_id.size() != kTunnelIdBytes || language.size() > kLanguageMaxBytes)
    return std::unexpected(SetupError::profile(ProfileError::profile_invalid));
  auto id = random::random_uuid();
  if (!id) return std::unexpected(SetupError::native_dialog_unavailable());
  auto made = Profile::create(std::move(*id), organization_id, workspace_id, tunnel_id);
  if (!made) return std::unexpected(SetupError::profile(made.error()));
  return std::move(*made);
}

// "42" gives 42. "042" also parses to 42 but formats back as "42", so it is refused; "0" fails the
// zero test, and "18446744073709551616" is out of range for `from_chars`. Empty text is an error
// too, unlike an absent value.
std::expected<std::optional<std::uint64_t>, SetupError> SetupInput::revision() const {
  if (!expected_revision) return std::optional<std::uint64_t>();
  const std::string& text = *expected_revision;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Formatting back refuses a sign, leading zeros and anything after the digits.
  if (ec != std::errc() || ptr != end || value == 0 || std::to_string(value) != text)
    return std::unexpected(SetupError::profile(ProfileError::profile_revision_conflict));
  return std::optional<std::uint64_t>(value);
}

InputRecord<SetupInput> SetupInput::record() {
  using T = SetupInput;
  InputRecord<T> r("SetupInput");
  r.field("organization_id", &T::organization_id)
      .field("workspace_id", &T::workspace_id)
      .field("tunnel_id", &T::tunnel_id)
      .field("expected_revision", &T::expected_revision)
      .field("language", &T::language);
  return r;
}

namespace setup_commands {

Outcome<setup::SetupView> pavo_connect_setup_status(platform::Host& app, const NativeKeychain& keychain) {
  return on_blocking_pool(app, [&keychain]() -> setup::Result<setup::SetupView> {
    auto store = open_store();
    if (!store) return std::unexpected(store.error());
    return store->transaction([&](LockedProfiles& locked) { return setup::view(locked, keychain); });
  });
}

Outcome<setup::SetupView> pavo_connect_setup_save(platform::Host& app, ConnectState& connect,
                                                  const NativeKeychain& keychain, const SetupInput& input) {
  // Held until the function returns, so it spans the dialog as well as both store steps, while the
  // configure gate is taken separately for each of those.
  auto guard = DialogGuard::take(connect);
  if (!guard) return fail_with_code(guard.error());
  auto expected = input.revision();
  if (!expected) return fail_with_code(code(expected.error()));
  auto profile = input.profile();
  if (!profile) return fail_with_code(code(profile.error()));

  // Opened once: the preflight and the final save both use this store by reference.
  auto store = on_blocking_pool(app, [] { return open_store(); });
  if (!store) return std::unexpected(store.error());

  // Checked before the dialog so that the user is not asked for a key that a pending record or a
  // stale revision would make useless. A failed check is answered ahead of a shutdown, because the
  // probe is read after it.
  auto preflight = on_blocking_pool(app, [&]() -> setup::Result<void> {
    return connect.configure([&](const ShutdownProbe& probe) -> setup::Result<void> {
      auto checked =
          store->transaction([&](LockedProfiles& locked) { return setup::preflight(locked, *expected); });
      if (!checked) return checked;
      if (probe.shutting_down()) return std::unexpected(SetupError::shutting_down());
      return {};
    });
  });
  // The error is already a code string here, converted by `on_blocking_pool`.
  if (!preflight) return std::unexpected(preflight.error());

  // The dialog shows the new profile's ids; a quit begun meanwhile answers
  // without one. A key that arrives after the task gave up is wiped with
  // the slot.
  platform::Host* host = &app;
  // The closure may outlive this call, so it owns copies of the supervisor pointer, the profile
  // and the language and does not touch `connect` or `input`. The host is captured as a plain
  // pointer and has to outlive the closure.
  std::shared_ptr<Supervisor> supervisor = connect.supervisor;
  auto answer = platform::run_on_main(
      app, [host, supervisor, shown = *profile, language = input.language]() -> std::expected<Secret, SetupError> {
        if (supervisor->shutting_down.load()) return std::unexpected(SetupError::shutting_down());
        return credential_dialog::show(host->dialogs(), shown, language);
      });
  // The outer result tells whether the main thread answered at all; the inner one carries the
  // shutdown or dialog error.
  if (!answer) return fail_with_code(code(SetupError::native_dialog_unavailable()));
  if (!*answer) return fail_with_code(code(answer->error()));
  // Refers into `answer`, which must stay alive until the save below has finished.
  const Secret& key = **answer;

  return on_blocking_pool(app, [&]() -> setup::Result<setup::SetupView> {
    return connect.configure([&](const ShutdownProbe& probe) {
      return store->transaction([&](LockedProfiles& locked) {
        return setup::save(locked, keychain, *profile, *expected, key, probe);
      });
    });
  });
}

Outcome<setup::SetupView> pavo_connect_setup_recover(platform::Host& app, ConnectState& connect,
                                                     const NativeKeychain& keychain) {
  return on_blocking_pool(app, [&]() -> setup::Result<setup::SetupView> {
    return connect.configure([&](const ShutdownProbe& probe) -> setup::Result<setup::SetupView> {
      auto store = open_store();
      if (!store) return std::unexpected(store.error());
      return store->transaction([&](LockedProfiles& locked) -> setup::Result<setup::SetupView> {
        // Asked before `recover`, so a shutdown already seen here leaves the pending change
        // untouched for a later recovery.
        if (probe.shutting_down()) return std::unexpected(SetupError::shutting_down());
        if (auto recovered = setup::recover(locked, keychain); !recovered) return std::unexpected(recovered.error());
        // Read inside the same transaction, so the answer describes the state that recovery left.
        return setup::view(locked, keychain);
      });
    });
  });
}

}  // namespace setup_commands
}  // namespace pavo
