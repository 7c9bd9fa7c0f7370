// Runs one program as a child process and waits for it: no shell, an
// explicit argument vector, a chosen working folder and environment, standard
// input from the null device or from given bytes, standard output and error
// on the null device or read through pipes up to a cap, and an optional time
// limit after which the child's process group is killed.
//
// Every caller that runs an outside tool (git, curl, the interpreter) goes
// through `run_child`, so the rules that keep a tool from inheriting what it
// must not have hold in one place: descriptors other than 0, 1 and 2 are
// closed in the child, signal dispositions and the signal mask are reset, and
// the child leads a process group of its own so that a time limit (or any
// other way the runner gives up on it) ends what it started as well.
//
// The child dies with this process: it gets SIGKILL when the thread that
// started it ends, and that thread is the caller, blocked in `run_child`
// until the child has been reaped, so only the death of the whole process
// (a crash, a kill) sets it off. What the child itself starts is not covered.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pavo::platform {

enum class ChildOutput {
  null_device,  // connected to /dev/null
  capture,      // read through a pipe, kept up to `output_cap` bytes
};

struct ChildSpec {
  // A program name with a "/" is run from exactly that path. A bare name is
  // looked up in the PATH of the child's environment (after `clear_environment`
  // and `environment` apply); an unset or empty PATH finds nothing, and empty
  // PATH components (the current folder) are skipped.
  std::string program;
  // The arguments after argv[0]; argv[0] is `program` as given.
  std::vector<std::string> arguments;
  // Empty: the caller's working folder.
  std::filesystem::path working_folder;
  // Start from an empty environment instead of the caller's.
  bool clear_environment = false;
  // Variables set in the child's environment, replacing inherited ones of the
  // same name, in this order.
  std::vector<std::pair<std::string, std::string>> environment;
  // Nothing: standard input is the null device. Bytes: written to a pipe,
  // which is then closed (a child that stops reading early is no failure).
  std::optional<std::string> input;
  ChildOutput standard_output = ChildOutput::capture;
  ChildOutput standard_error = ChildOutput::capture;
  // Captured bytes kept per stream; the rest is read and dropped, so a
  // chatty child never blocks on a full pipe.
  std::size_t output_cap = 8 * 1024 * 1024;
  // Nothing: wait as long as the child runs. Otherwise, once the limit has
  // passed, the child's process group gets SIGKILL and the child is reaped.
  std::optional<std::chrono::milliseconds> time_limit;
  // The streams carry secrets (a private key): each captured stream's buffer
  // is reserved at `output_cap` before the first byte arrives, so no growth
  // leaves a freed copy behind, and the read buffer is wiped before the call
  // returns. The caller wipes `input` and the captured output itself.
  bool sensitive = false;
};

struct ChildResult {
  // Set when the child exited normally.
  std::optional<int> exit_code;
  // Set when a signal ended the child (SIGKILL after the time limit).
  std::optional<int> signal;
  bool timed_out = false;
  std::string output;
  std::string error_output;
  // More bytes arrived than `output_cap`; only the first `output_cap` are kept.
  bool output_truncated = false;
  bool error_output_truncated = false;

  bool exited_with(int code) const { return exit_code.has_value() && *exit_code == code; }
};

enum class ChildFailure {
  not_found,     // no such program (fixed path missing, or not on PATH)
  start_failed,  // pipes, working folder, exec or spawn failed
  wait_failed,   // reading or waiting failed after the start; the child was killed and reaped
};

struct ChildError {
  ChildFailure failure;
  int error_number = 0;  // the errno value behind it, when there is one
};

std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec);

// The file a bare program name resolves to in `path_variable` (the value of
// PATH): the first component joined with the name that is a regular file with
// an execute permission for the caller. Empty components are skipped.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_variable);

}  // namespace pavo::platform
