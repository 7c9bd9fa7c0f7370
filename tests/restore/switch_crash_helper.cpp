// Runs one timeline switch as an application process of its own (headless
// host, own watcher registry) and kills itself at a chosen step, as a crash
// or a power cut would stop it: no destructor runs and every lock the
// process held, the switch claim and the run mark included, goes with it.
//
//   switch-crash-helper HOME PROJECT TARGET OPERATION POINT [PAUSE_FILE]
//
// POINT is a step of the switch ("previewed", "prepared", "restored",
// "marked", "finished"), a journal state its restore writes itself
// (AUTHORIZED, BEFORE_STATE_CAPTURED, RECONCILING, VERIFIED), or MUTATING:
// right after the first file operation took effect. With PAUSE_FILE the
// process creates that file at the point and waits to be killed instead, so
// that a test can act while the switch is live. Exits 3 when the switch
// ends without reaching the point.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/env.h"
#include "platform/fake/headless_host.h"
#include "restore/vellum_restore_commands.h"
#include "workspace/pavo_workspace_watcher.h"

namespace {

std::string pause_file;

[[noreturn]] void stop_here() {
  if (!pause_file.empty()) {
    std::ofstream(pause_file) << "paused\n";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ::kill(::getpid(), SIGKILL);
  ::_exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pavo;
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s HOME PROJECT TARGET OPERATION POINT [PAUSE_FILE]\n", argv[0]);
    return 2;
  }
  const env::Scoped in_home(env::Env{.home = std::filesystem::path(argv[1])});
  const std::string point = argv[5];
  if (argc == 7) pause_file = argv[6];

  platform::HeadlessHost host;
  platform::HostSettings settings;
  platform::WindowSettings window;
  window.label = "main";
  settings.windows.push_back(window);
  if (!host.build(std::move(settings))) return 2;
  std::thread loop([&host] { host.run(); });
  WorkspaceWatcherState watchers;

  vellum_restore_commands::SwitchHooks hooks;
  hooks.after_step = [&](std::string_view step) {
    if (step == point) stop_here();
  };
  hooks.execute.after_journal_state = [&](RestoreTransactionStatus status) {
    if (restore_status_text(status) == point) stop_here();
  };
  if (point == "MUTATING") {
    hooks.execute.steps.file_step = [real = hooks.execute.steps.file_step](
                                        const std::filesystem::path& root, std::string_view path,
                                        const write_runtime::RestoreFsOperation& op) {
      auto done = real(root, path, op);
      stop_here();
      return done;
    };
  }
  auto result =
      vellum_restore_commands::execute_bound_timeline_switch(host, watchers, argv[2], argv[3], argv[4], hooks);
  std::fprintf(stderr, "switch ended: %s\n", result ? "active timeline" : result.error().c_str());
  watchers.stop_all();
  host.request_exit(0);
  loop.join();
  return 3;
}
