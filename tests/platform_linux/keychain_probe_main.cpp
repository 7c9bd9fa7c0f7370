// The credential store's self-test on the Secret Service, as a program of
// its own: the tests run it as a child process in prepared sessions.
#include <string>
#include <vector>

#include "platform/linux/secret_service_keychain.h"
#include "stores/keychain_self_test.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  pavo::platform::SecretServiceKeychain backend;
  return pavo::keychain_self_test::run(args, backend);
}
