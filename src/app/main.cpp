// The one executable: a windowless mode when the arguments ask for one,
// otherwise the windowed application.
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "core/sqlite.h"
#include "platform/linux/gtk_host.h"
#include "platform/linux/secret_service_keychain.h"

int main(int argc, char** argv) {
  // This process reaches its databases through SQLite alone.
  pavo::sqlite::keep_databases_warm(true);
  const std::vector<std::string> args(argv, argv + argc);
  if (auto status = pavo::entry::run_windowless(
          args, [] { return std::make_unique<pavo::platform::SecretServiceKeychain>(); }))
    return *status;
  pavo::platform::GtkHost host;
  return pavo::entry::run_windowed(host, std::make_shared<pavo::platform::SecretServiceKeychain>());
}
