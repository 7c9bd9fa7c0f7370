// The one executable: a windowless mode when the arguments ask for one,
// otherwise the windowed application.
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "connector/bundle_integrity.h"
#include "connector/native_driver.h"
#include "platform/linux/gtk_host.h"
#include "platform/linux/secret_service_keychain.h"
#include "stores/keychain_self_test.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  switch (pavo::entry::start_mode(args)) {
    case pavo::entry::StartMode::keychain_self_test: {
      pavo::platform::SecretServiceKeychain backend;
      return pavo::keychain_self_test::run(std::vector<std::string>(args.begin() + 1, args.end()), backend);
    }
    case pavo::entry::StartMode::bundle_self_test:
      // A failing self-test ends the process itself.
      if (pavo::bundle_integrity::verification_mode(args)) return 0;
      break;
    case pavo::entry::StartMode::connector_child:
      // Becomes the tool server or ends the process; never returns here.
      pavo::native_driver::child_mode(args);
      return pavo::native_driver::kChildExitStatus;
    case pavo::entry::StartMode::windowed:
      break;
  }
  pavo::platform::GtkHost host;
  return pavo::entry::run_windowed(host, std::make_shared<pavo::platform::SecretServiceKeychain>());
}
