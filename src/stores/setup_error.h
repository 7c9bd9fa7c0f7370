// The connector setup's error: its text form is an error code. The profile
// store and credential store variants carry their store's error and have
// that error's code; a refusal of the connector gate carries the gate's code
// text, because the connector's own error table sits above the stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "stores/keychain_store.h"
#include "stores/profile_store.h"

namespace pavo {

class SetupError {
 public:
  enum class Kind : std::uint8_t {
    setup_native_dialog_unavailable,      // a dialog was asked for off the main thread
    setup_cancelled,                      // the user did not accept
    keychain,                             // a credential store error
    profile,                              // a profile store error
    setup_recovery_required,              // a pending record blocks a new save
    setup_recovery_identity_unconfirmed,  // the pending record is unusable or matches neither side
    setup_credential_reference_collision, // the new profile would reuse a credential item
    connect_app_shutting_down,            // the application has begun quitting
    gate,                                 // the connector gate refused
  };

  static SetupError native_dialog_unavailable() { return SetupError(Kind::setup_native_dialog_unavailable); }
  static SetupError cancelled() { return SetupError(Kind::setup_cancelled); }
  static SetupError keychain(KeychainError error) { return SetupError(Kind::keychain, error); }
  static SetupError profile(ProfileError error) {
    SetupError out(Kind::profile);
    out.profile_ = error;
    return out;
  }
  static SetupError recovery_required() { return SetupError(Kind::setup_recovery_required); }
  static SetupError identity_unconfirmed() { return SetupError(Kind::setup_recovery_identity_unconfirmed); }
  static SetupError reference_collision() { return SetupError(Kind::setup_credential_reference_collision); }
  static SetupError shutting_down() { return SetupError(Kind::connect_app_shutting_down); }
  // `gate_code` must be a string with static storage (a code table entry).
  static SetupError gate(std::string_view gate_code) {
    SetupError out(Kind::gate);
    out.gate_ = gate_code;
    return out;
  }

  // A transaction answers a failed store lock this way.
  SetupError(ProfileError error) : SetupError(profile(error)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The credential store's error of the credential variant.
  std::optional<KeychainError> keychain_error() const {
    return kind_ == Kind::keychain ? std::optional<KeychainError>(keychain_) : std::nullopt;
  }
  std::optional<ProfileError> profile_error() const {
    return kind_ == Kind::profile ? std::optional<ProfileError>(profile_) : std::nullopt;
  }
  std::string_view gate_code() const { return gate_; }

  bool operator==(const SetupError&) const = default;

 private:
  explicit SetupError(Kind kind, KeychainError error = KeychainError::keychain_unavailable)
      : kind_(kind), keychain_(error) {}
  Kind kind_;
  KeychainError keychain_;
  ProfileError profile_ = ProfileError::profile_invalid;
  std::string_view gate_;
};

inline std::string_view code(const SetupError& error) {
  switch (error.kind()) {
    case SetupError::Kind::setup_native_dialog_unavailable: return "setup_native_dialog_unavailable";
    case SetupError::Kind::setup_cancelled: return "setup_cancelled";
    case SetupError::Kind::keychain: return code(*error.keychain_error());
    case SetupError::Kind::profile: return code(*error.profile_error());
    case SetupError::Kind::setup_recovery_required: return "setup_recovery_required";
    case SetupError::Kind::setup_recovery_identity_unconfirmed: return "setup_recovery_identity_unconfirmed";
    case SetupError::Kind::setup_credential_reference_collision: return "setup_credential_reference_collision";
    case SetupError::Kind::connect_app_shutting_down: return "connect_app_shutting_down";
    case SetupError::Kind::gate: return error.gate_code();
  }
  return "setup_cancelled";
}

}  // namespace pavo
