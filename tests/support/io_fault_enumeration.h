// Crash safety shown by enumeration: an operation runs once untouched, to
// count the file-system and database calls it makes through the I/O fault
// of the Env (the file primitives and the SQLite layer ask it before every
// open, write, sync, rename, removal...), and then once per call, with
// that call failed, from the same starting files each time. After each
// failed run a check of the test's own says what must hold.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pavo::testing {

// The call that a run failed.
struct IoFault {
  std::size_t index = 0;  // 1 for the first call of the run
  std::string call;       // its name: "write", "fsync", "sqlite:sync", ...
  bool crash = false;     // every later call of that run failed as well
};

struct IoFaultEnumeration {
  // The folders the operation may change (the temporary home, the project
  // folder). Before every run each is brought back to the files, modes and
  // modification times that `prepare` left in it.
  std::vector<std::filesystem::path> folders;
  // Fail every call after the chosen one too, as a crash at that call
  // would leave the files: nothing the operation does afterwards arrives.
  bool crash = false;
  // The errno the failed calls answer.
  int error = EIO;
  // Only the runs whose failed call n has (n - 1) % shards == shard: an
  // enumeration too long for one test is split into tests that each run
  // one share (and the untouched run).
  std::size_t shard = 0;
  std::size_t shards = 1;
};

struct IoFaultRuns {
  std::size_t calls = 0;  // calls of the untouched run
  std::size_t runs = 0;   // failed runs checked
  std::map<std::string, std::size_t> by_call;  // the untouched run's calls by name
};

// Runs `prepare` once, keeps a copy of the folders, and runs `operation`
// from that copy: once untouched, then for n = 1 .. the untouched count
// (those of the share asked for) with the n-th call failed, each time followed, once the fault is off
// again, by `check`. Stops at the first run whose check fails. Prints one
// line with the counts, and answers them.
IoFaultRuns enumerate_io_faults(const IoFaultEnumeration& setup, const std::function<void()>& prepare,
                                const std::function<void()>& operation,
                                const std::function<void(const IoFault&)>& check);

// Every entry below `root` whose name marks a temporary file or folder of
// the atomic writes and the stores (a name holding ".tmp", or ending in
// ".staging"), as paths relative to `root`: what a failed write left.
std::vector<std::string> leftover_temporaries(const std::filesystem::path& root);

// Every SQLite database below `root` (a file named "*.sqlite3") that fails
// the engine's integrity check, with the check's first answer. Each is
// opened as the stores open theirs, so a hot journal is rolled back first.
std::vector<std::string> damaged_databases(const std::filesystem::path& root);

}  // namespace pavo::testing
