// The process-wide context: where the per-user stores live, what time it is,
// where random bytes come from, where diagnostic lines go, and the points at
// which a test makes an operation fail or watches it pass. The application
// runs on the default Env (every member empty); a test replaces the whole of
// it with one env::Scoped, and new hooks become members here or parameters,
// never globals of their own.
//
// Threads: every reader takes the Env in force with one `current()` and
// keeps that copy for the rest of its call, so a replacement is seen whole
// or not at all. The functions held here run on whichever thread reaches
// their point (watchers, fold threads, pool workers): they must be safe to
// call from any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace pavo::env {

// Lower limits for the write ledger's number of events and file bytes.
struct WriteLedgerLimits {
  std::size_t max_events;
  std::size_t max_bytes;
};

// Every member has a default, so that a test names only what it replaces:
// `env::Scoped scoped({.home = dir, .clock = fixed})`.
struct Env {
  // Nothing: the effective user's home from the password database.
  std::optional<std::filesystem::path> home{};
  // Empty: the real wall clock (milliseconds since the epoch).
  std::function<std::optional<std::int64_t>()> clock{};
  // Empty: the kernel's random source.
  std::function<bool(void*, std::size_t)> random{};
  // Null: diagnostic lines go to standard error. Otherwise each line is
  // appended here under diag's own lock; the string must outlive the Env.
  std::string* diag_sink = nullptr;
  // Asked at named points inside an operation. Each module prefixes its
  // points with its name ("ledger:ingest:before_commit",
  // "timeline:switch:after_link", "reconcile:after_probe",
  // "capture:before_store", ...) and documents them beside its operations.
  // A non-empty answer is the error code the operation fails with there, as
  // a crash at that point would leave the stores; modules map it to their
  // own error type. Points that only observe ignore the answer. Empty:
  // nothing is asked.
  std::function<std::optional<std::string>(std::string_view point)> fault{};
  // Asked before each file-system or database call of the file primitives and
  // the storage layer, with the call's name ("open", "write", "fsync",
  // "rename", "sqlite:write", ...). A non-zero answer is the errno that call
  // fails with. Empty: no call fails, and asking costs one atomic load.
  // Reads are not asked. Tests enumerate crash points with it
  // (tests/support's enumerate_io_faults).
  std::function<int(std::string_view call)> io_fault{};
  // Called with every connection that the ledger's `open_connection` hands
  // out, before the operation uses it (tests attach SQLite instrumentation
  // there). Empty: nothing is called.
  std::function<void(SQLite::Database& db)> ledger_connection{};
  // Nothing: the write ledger's real limits. Tests lower them to fill the
  // ledger without writing files of many MiB; a byte limit above the real
  // one is cut to it.
  std::optional<WriteLedgerLimits> write_ledger_limits{};
};

// The Env in force. Cheap to call: one atomic load of a shared pointer, so a
// replacement never tears a reader that still holds the old one. Hot paths
// call it once per call and read every member they need from that copy.
std::shared_ptr<const Env> current();

// Asks the fault points of the current Env; nothing when none are set.
std::optional<std::string> fault_at(std::string_view point);
// Asks the I/O fault of the current Env; 0 when none is set.
int io_fault_at(std::string_view call);

// Puts `env` in force while it lives and the previous Env back after.
// Scopes nest and must end in the reverse order of their start; they are
// meant for tests, which replace the Env before they start the threads that
// read it.
class Scoped {
 public:
  explicit Scoped(Env env);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  std::shared_ptr<const Env> previous_;
};

}  // namespace pavo::env
