/*
 * Turns the command line into one way of running and carries it through. run_windowless runs the
 * mode that start_mode picks and answers nothing for a windowed start. run_windowed then prepares
 * the application on the host, builds the configuration on a separate thread, builds the host from
 * it and enters the event loop.
 */
#include "app/entry.h"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "app/application.h"
#include "connector/bundle_integrity.h"
#include "connector/connect_state.h"
#include "connector/native_driver.h"
#include "core/diag.h"
#include "stores/keychain_self_test.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo::entry {
namespace {

// The error text in build_config_on_large_stack spells this size out as 8MiB, so the two change
// together.
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ConfigJob {
  // Empty until the thread stores something; the inner value tells a configuration from an error
  // text. It is read after the join, so it needs no lock.
  std::optional<std::expected<AppConfig, std::string>> result;
};

// Exceptions become error results here, since one that left a thread's start function would end
// the process. The name has 15 characters, the most Linux accepts for a thread.
void* build_config_thread(void* arg) {
  ::pthread_setname_np(::pthread_self(), "pavo-gen-config");
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->result = app_config::build();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

}  // namespace

// The keychain flag wins from any later position: program, child flag, keychain flag gives
// keychain_self_test.
StartMode start_mode(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == kVerifyKeychainFlag) return StartMode::keychain_self_test;
  }
  if (argv.size() == 2 && argv[1] == kVerifyBundleFlag) return StartMode::bundle_self_test;
  if (argv.size() >= 2 && argv[1] == kMcpChildFlag) return StartMode::connector_child;
  return StartMode::windowed;
}

std::optional<int> run_windowless(const std::vector<std::string>& argv,
                                  const std::function<std::unique_ptr<keychain_store::Backend>()>& keyring) {
  switch (start_mode(argv)) {
    case StartMode::keychain_self_test: {
      const std::unique_ptr<keychain_store::Backend> backend = keyring();
      return keychain_self_test::run(std::vector<std::string>(argv.begin() + 1, argv.end()), *backend);
    }
    case StartMode::bundle_self_test:
      // A failing self-test ends the process itself.
      if (bundle_integrity::verification_mode(argv)) return 0;
      break;
    case StartMode::connector_child:
      native_driver::child_mode(argv);
      return native_driver::kChildExitStatus;
    case StartMode::windowed:
      break;
  }
  return std::nullopt;
}

std::expected<AppConfig, std::string> build_config_on_large_stack() {
  // The thread writes into this stack frame, so it must be joined before the function returns.
  ConfigJob job;
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setstacksize(&attr, kConfigStackBytes);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, build_config_thread, &job);
    ::pthread_attr_destroy(&attr);
    if (rc == 0) rc = ::pthread_join(thread, nullptr);
  }
  // The pthread calls return their error number instead of setting errno, and rc keeps that of the
  // first one that failed.
  if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  if (!job.result || !*job.result)
    return std::unexpected("PAVO generated configuration failed during creation: " +
                           (job.result ? job.result->error() : std::string("no result")));
  return std::move(**job.result);
}

int run_windowed(platform::Host& host, std::shared_ptr<keychain_store::Backend> keychain,
                 std::shared_ptr<SdkOperations> sdk) {
  application::build_application(host, std::move(keychain), std::move(sdk));
  auto config = build_config_on_large_stack();
  if (!config) {
    diag::line(config.error());
    return 101;
  }
  if (auto built = host.build(app_config::host_settings(*config)); !built) {
    diag::line("error while building PAVO desktop: " + built.error());
    return 101;
  }
  const int status = host.run();
  // Watchers call into the host from their own threads: stop them before the
  // host goes away.
  if (host.has_state<WorkspaceWatcherState>()) host.state<WorkspaceWatcherState>().stop_all();
  if (host.has_state<ConnectState>()) host.state<ConnectState>().stop_monitor();
  return status;
}

}  // namespace pavo::entry
