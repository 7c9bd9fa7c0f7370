// Shared test fixtures: temporary folders, a temporary home for in-process
// tests, and a runner that starts an executable with a private home.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/env.h"

namespace pavo::testing {

// A fresh folder under the system temporary folder (mode 0700), removed with
// everything below it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary home folder (mode 0755) that native_home answers while the
// object lives: the Env in force with `home` replaced, the previous Env put
// back afterwards.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  env::Scoped scoped_;
};

// Copies of the Env in force with one member replaced, for an env::Scoped
// nested inside a test or fixture that already put its Env (its TempHome)
// in force: `env::Scoped clock(testing::with_clock(testing::fixed_clock(5)));`.
env::Env with_home(const std::filesystem::path& home);
env::Env with_clock(std::function<std::optional<std::int64_t>()> clock);
env::Env with_random(std::function<bool(void*, std::size_t)> random);
env::Env with_diag_sink(std::string* sink);
env::Env with_fault(std::function<std::optional<std::string>(std::string_view point)> fault);
// Fault points that only watch: `observe` runs at every point, nothing fails.
std::function<std::optional<std::string>(std::string_view point)> observing(
    std::function<void(std::string_view point)> observe);
env::Env with_observer(std::function<void(std::string_view point)> observe);
env::Env with_ledger_connection(std::function<void(SQLite::Database& db)> hook);
env::Env with_write_ledger_limits(env::WriteLedgerLimits limits);

// The Env of a fixture: one scope, replaced whole on each change, so that
// it stays nested inside the fixture's TempHome and ends before it. Declare
// it after the TempHome and after everything its members point at, and
// change it only while no narrower env::Scoped of the test is alive.
class FixtureEnv {
 public:
  // Puts in force a copy of the Env in force with `change` applied.
  void change(const std::function<void(env::Env&)>& change);
  // Watches the Env's points from now on (an empty function stops watching).
  void observe(std::function<void(std::string_view point)> watch);
  // Stops the clock at `ms` from now on (nothing: a clock that fails).
  void stop_clock(std::optional<std::int64_t> ms);

 private:
  std::optional<env::Scoped> scoped_;
};

// Runs `body` with `env` in force and answers what it answers.
template <class Body>
auto run_with(env::Env env, Body&& body) {
  env::Scoped scoped(std::move(env));
  return std::forward<Body>(body)();
}

// A clock that always answers `ms`; nothing makes it a clock that fails.
std::function<std::optional<std::int64_t>()> fixed_clock(std::optional<std::int64_t> ms);

// Sets HOME (or unsets it, for nullopt) while the object lives. Some stores
// find their folder through HOME rather than the password database.
class ScopedHomeVariable {
 public:
  explicit ScopedHomeVariable(const std::optional<std::filesystem::path>& home);
  ~ScopedHomeVariable();
  ScopedHomeVariable(const ScopedHomeVariable&) = delete;
  ScopedHomeVariable& operator=(const ScopedHomeVariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// SHA-256 as 64 lowercase hex digits, worked out with OpenSSL directly so
// that expected digests do not lean on the code under test.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex_of_file(const std::filesystem::path& path);

// Polls `condition` until it holds or `deadline` has passed, and answers
// whether it held. The deadline only keeps a fault from hanging the run: it
// is generous, and a test never relies on it passing.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds deadline = std::chrono::seconds(30));

struct ProcessResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] with its arguments in a private mount namespace in which
// `home` is bound over the password-database home of the caller, so the
// program's per-user files land in `home` and never in the real home.
// Standard input gets `stdin_text`; `env` entries ("NAME=value") are added
// to the environment. Waits at most `timeout_seconds`, then kills it.
ProcessResult run_in_private_home(const std::filesystem::path& home,
                                  const std::vector<std::string>& argv,
                                  std::string_view stdin_text = {},
                                  const std::vector<std::string>& env = {},
                                  int timeout_seconds = 120);

// A program started as run_in_private_home starts it, that a test talks to
// line by line while it runs. Standard error is kept in memory and read at
// the end. Dropping a session that was not finished kills the program.
class PrivateHomeSession {
 public:
  PrivateHomeSession(const std::filesystem::path& home, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {});
  ~PrivateHomeSession();
  PrivateHomeSession(const PrivateHomeSession&) = delete;
  PrivateHomeSession& operator=(const PrivateHomeSession&) = delete;

  pid_t pid() const { return pid_; }
  // Writes `line` and a newline to the program's standard input.
  void write_line(std::string_view line);
  // The next line of standard output without its newline; nothing at the
  // end of the output or when none came within `timeout_seconds`.
  std::optional<std::string> read_line(int timeout_seconds = 120);
  // Closes standard input, collects the rest of the output and waits for the
  // program's end (killing it after `timeout_seconds`).
  ProcessResult finish(int timeout_seconds = 120);

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;  // an in-memory file
  std::string pending_;
  bool done_ = false;
};

// Runs a program plainly (no namespace), same conventions.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view stdin_text = {},
                          const std::vector<std::string>& env = {}, int timeout_seconds = 120);

// Starts the program at `argv[0]` (a path; the PATH is not searched) without
// waiting for it, with standard input and output on /dev/null, standard
// error shared, no other descriptor open, default signal dispositions and
// mask, and, when `own_session`, in a session and process group of its own
// (setsid before exec). Answers its process id; the caller reaps it.
pid_t start_child(const std::vector<std::string>& argv, bool own_session);

// The actions of a project's ledger events that begin with `prefix` (all of
// them for ""), in chain order, read from the ledger database of the
// per-user folder below `home`.
std::vector<std::string> ledger_actions(const std::filesystem::path& home, std::string_view project_id,
                                        std::string_view prefix = "");

// Writes `bytes` to `relative` below `root` (its folders made), mode 0644,
// or 0755 when `executable`: a project file as a user's editor leaves it.
void put_file(const std::filesystem::path& root, const std::string& relative, const std::string& bytes,
              bool executable = false);

// Every regular file below `root`, by relative path, with its contents.
std::map<std::string, std::string> folder_files(const std::filesystem::path& root);

// The error of a result that the test expects to have failed. A success is
// reported as a failure of the test at the caller's line, and a default
// error stands in for the comparison that follows, so an assertion never
// reads the error of a success.
// An error type with no default value ends the test with an exception
// instead.
template <class Result>
auto error_of(const Result& result, std::source_location where = std::source_location::current())
    -> std::remove_cvref_t<decltype(result.error())> {
  using Error = std::remove_cvref_t<decltype(result.error())>;
  if (!result.has_value()) return result.error();
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected a failure, but the call succeeded";
  if constexpr (std::is_default_constructible_v<Error>) {
    return Error{};
  } else {
    throw std::logic_error("expected a failure, but the call succeeded");
  }
}

// The error of a result, or nothing for a success: for a table whose rows
// expect a failure or a success.
template <class Result>
auto outcome_of(const Result& result) -> std::optional<std::remove_cvref_t<decltype(result.error())>> {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// True under CI (CI=true), where scripts/test has started every service the
// tests need, so a missing one is a fault of the run and not of the machine.
bool under_ci();

}  // namespace pavo::testing

// Skips the running test when a service that scripts/with-test-services
// starts (a display, the session bus, the keyring) is missing, and fails it
// under CI instead: there a skip would hide that the test never ran.
#define PAVO_REQUIRE_SERVICE(present, what)                                                               \
  if (present) {                                                                                          \
  } else if (::pavo::testing::under_ci())                                                                 \
    GTEST_FAIL() << "needs " << (what) << ", which scripts/with-test-services starts; missing under CI"; \
  else                                                                                                    \
    GTEST_SKIP() << "needs " << (what) << "; scripts/with-test-services starts it"

namespace pavo::testing {

}  // namespace pavo::testing
