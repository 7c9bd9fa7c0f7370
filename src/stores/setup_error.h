// The connector setup's error, in the form the credential dialogs produce it:
// its text form is an error code, and its credential variant carries the
// credential store's error and has that error's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "stores/keychain_store.h"

namespace pavo {

class SetupError {
 public:
  enum class Kind : std::uint8_t {
    setup_native_dialog_unavailable,  // a dialog was asked for off the main thread
    setup_cancelled,                  // the user did not accept
    keychain,                         // a credential store error
  };

  static SetupError native_dialog_unavailable() { return SetupError(Kind::setup_native_dialog_unavailable); }
  static SetupError cancelled() { return SetupError(Kind::setup_cancelled); }
  static SetupError keychain(KeychainError error) { return SetupError(Kind::keychain, error); }

  Kind kind() const { return kind_; }
  // The credential store's error of the credential variant.
  std::optional<KeychainError> keychain_error() const {
    return kind_ == Kind::keychain ? std::optional<KeychainError>(keychain_) : std::nullopt;
  }

  bool operator==(const SetupError&) const = default;

 private:
  explicit SetupError(Kind kind, KeychainError error = KeychainError::keychain_unavailable)
      : kind_(kind), keychain_(error) {}
  Kind kind_;
  KeychainError keychain_;
};

inline std::string_view code(const SetupError& error) {
  switch (error.kind()) {
    case SetupError::Kind::setup_native_dialog_unavailable: return "setup_native_dialog_unavailable";
    case SetupError::Kind::setup_cancelled: return "setup_cancelled";
    case SetupError::Kind::keychain: return code(*error.keychain_error());
  }
  return "setup_cancelled";
}

}  // namespace pavo
