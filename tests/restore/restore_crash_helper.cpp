// Runs one restore execution and kills itself at a chosen journal state, as
// a crash or a power cut would stop it: no destructor runs and every lock
// the process held, the project's run mark included, goes with it.
//
//   restore-crash-helper HOME PROJECT PLAN_HASH POINT
//
// POINT is a journal state the execution writes itself (AUTHORIZED,
// BEFORE_STATE_CAPTURED, RECONCILING, VERIFIED), or MUTATING: killed right
// after the first file operation took effect, before its progress was
// journaled, or BATCH: progress journaled two operations at a time, killed
// right after the third took effect, inside the second batch. Exits 3 when
// the execution ends without reaching the point.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/env.h"
#include "restore/vellum_restore_commands.h"

namespace {

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pavo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOME PROJECT PLAN_HASH POINT\n", argv[0]);
    return 2;
  }
  const env::Scoped in_home(env::Env{.home = std::filesystem::path(argv[1])});
  const std::string point = argv[4];
  vellum_restore_commands::ExecuteHooks hooks;
  hooks.after_journal_state = [&](RestoreTransactionStatus status) {
    if (restore_status_text(status) == point) die();
  };
  if (point == "MUTATING" || point == "BATCH") {
    const int last = point == "MUTATING" ? 1 : 3;
    hooks.options.progress_every_operations = 2;
    hooks.options.progress_every = std::chrono::hours(1);
    hooks.steps.file_step = [real = hooks.steps.file_step, last, steps = 0](const std::filesystem::path& root,
                                                                          std::string_view path,
                                                                          const write_runtime::RestoreFsOperation& op)
        mutable {
      auto done = real(root, path, op);
      if (++steps == last) die();
      return done;
    };
  }
  // The folder's watcher runs in the test process, which started the
  // restore's preview; this process only stands in for its execution.
  auto result = vellum_restore_commands::execute_restore_body(argv[2], argv[3], true, hooks);
  std::fprintf(stderr, "execution ended: %s\n", result ? "record" : result.error().c_str());
  return 3;
}
