// Starting a program as the leader of a session of its own (or in place of
// this process's own), and what is done to processes afterwards: looking
// whether a child has exited without reaping it, reaping it, and signalling
// a whole process group. Together with `run_child`, these are the only
// places that create, signal or wait for processes; what is learnt about
// processes (groups, sessions, executables) comes from `Processes`.
//
// A process id names a process only until it is reaped: the caller keeps
// track of which children it has reaped and never signals one of them again.
// Failures are errno values. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pavo::platform {

// Forks; the child resets its signal mask and dispositions, sets its umask
// to 077, calls setsid, enters `working_folder`, puts the null device on its
// standard input, output and error, closes every other descriptor, and
// execs `program` with `arguments` (argument 0 first) and `environment`
// ("NAME=value" entries, and nothing else). This process keeps no copy of
// the two vectors, so a caller that passes a secret wipes it afterwards.
// The child's process id, leader of its own session and process group;
// errno when it could not be started, in which case a forked child has
// been reaped.
std::expected<pid_t, int> start_session_leader(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment,
                                               const std::filesystem::path& working_folder);

// Enters `working_folder`, then makes this process run `program` in place
// of its own (execve) with exactly `arguments` and `environment`, as
// above. Returns only when that fails: the errno value.
int replace_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::filesystem::path& working_folder);

enum class ChildState : std::uint8_t {
  running,
  exited,   // exited and waits, unreaped, as a zombie
  unknown,  // not a child of this process, reaped already, or the question failed
};

// Whether the child `pid` has exited, without reaping it and without
// waiting.
ChildState child_state(pid_t pid);

// Reaps the child `pid`, waiting as long as it runs; false when it cannot
// be waited for (not a child, reaped already).
bool reap_child(pid_t pid);

// Sends `signal_number` to every process of group `pgid`. ESRCH when the
// group has no member any more; EPERM when none of its members may be
// signalled by this process; EINVAL for a group id below 1, which would
// name this process's own group or a single process.
std::expected<void, int> signal_group(pid_t pgid, int signal_number);

}  // namespace pavo::platform
