// The credential store's self-test: a windowless mode of the executable that
// creates, reads back and deletes one probe item with a random account, then
// prints one machine-readable line, so a script can check an installed build
// against the system keyring.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "stores/keychain_store.h"

namespace pavo::keychain_self_test {

inline constexpr std::string_view kFlag = "--pavo-connect-verify-keychain";

// True when one of `args` (the process arguments after the program name) is
// byte-equal to the flag.
bool requested(const std::vector<std::string>& args);

// Runs the mode for `args` (the arguments after the program name; call it
// only when `requested`). Any argument besides the flag fails at once,
// without touching the keyring. Prints "PAVO_KEYCHAIN_VERIFY=PASS" on
// standard output and answers 0, or prints "PAVO_KEYCHAIN_VERIFY=FAIL
// reason=<code>" on standard error and answers 1: the process's exit status.
int run(const std::vector<std::string>& args, keychain_store::Backend& backend);

// The probe alone: success, or the code of the first failing step.
std::expected<void, KeychainError> probe(keychain_store::Backend& backend);

}  // namespace pavo::keychain_self_test
