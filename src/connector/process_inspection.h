// Process inspection of the native driver: finding connector chains of this
// user in the process table, recovering the chain (or the empty run
// directory) of an application that died, refusing a start while a foreign
// chain runs, guarding setup steps, and reading the tool observations of
// another copy's chain.
//
// A chain is recognised by its tunnel client: a process of this user that
// runs "<appdir>/resources/pavo-connect/tunnel/tunnel-client-runtime",
// leads its own group and session, and whose arguments name the run
// directory ("--health.unix-socket <tmp>/pavo-connect-XXXXXX/health.sock")
// and this application folder's executable in child mode ("--mcp.command").
// A chain is an orphan when the lease is free and the tunnel client's parent
// is process 1, or is not running the executable its `--mcp.command` names
// (a subreaper took it over); a chain whose application still runs is never
// touched. Every operation reads the process table afresh; recovery
// re-checks its candidate right before it signals the group.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connector/native_driver.h"
#include "connector/supervisor_error.h"
#include "core/json.h"

namespace pavo::native_driver {

inline constexpr std::string_view kTunnelSuffix = "/resources/pavo-connect/tunnel/tunnel-client-runtime";
inline constexpr std::string_view kPythonPattern = "/resources/pavo-connect/python/";
inline constexpr std::chrono::milliseconds kHomeProbeDeadline{100};
inline constexpr std::chrono::milliseconds kObservationDeadline{250};

// Small helpers of the driver and of its process inspection.
inline std::unexpected<SupervisorError> fail(SupervisorError error) { return std::unexpected(error); }
// Equal element by element, without resolving anything on disk.
inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
inline bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Liveness : std::uint8_t { gone = 0, alive = 1, unknown = 2 };
enum class ForeignChain : std::uint8_t { none = 0, present = 1, undecided = 2 };

// gone (no such process, or a zombie), alive (and the effective user's), or
// unknown (id below 1, another user's process, any other failure).
Liveness process_live(pid_t pid);
std::optional<std::filesystem::path> process_path(pid_t pid);
// The parent of a process of the effective user; else
// foreign_chain_check_unconfirmed.
std::expected<pid_t, SupervisorError> process_parent(pid_t pid);
std::expected<std::vector<std::string>, SupervisorError> process_arguments(pid_t pid);
// Whether anything of group `pgid` runs (zombies do not); cleanup_unconfirmed
// when the group cannot be read or holds another user's process.
std::expected<bool, SupervisorError> group_has_live_members(pid_t pgid);

// The application folder of a tunnel client path; else
// foreign_chain_check_unconfirmed.
std::expected<std::filesystem::path, SupervisorError> pavo_bundle_root_from_tunnel(const std::filesystem::path& tunnel);
// The run directory that a tunnel client's arguments name, when they are
// exactly those of a chain of the application folder of `tunnel`.
std::expected<std::filesystem::path, SupervisorError> orphan_run_from_arguments(
    const std::filesystem::path& tmp, const std::filesystem::path& tunnel, const std::vector<std::string>& arguments);

struct ChainCandidate {
  std::filesystem::path run_dir;
  pid_t pid = 0;
  std::filesystem::path tunnel;
};
// The one chain of this user, if any; two chains are
// foreign_chain_check_unconfirmed.
std::expected<std::optional<ChainCandidate>, SupervisorError> orphaned_pavo_chain(const std::filesystem::path& tmp);

// SIGTERM to the group, up to 0.5 s, SIGKILL, up to 1 s more.
std::expected<void, SupervisorError> stop_orphaned_group(pid_t pgid);
// Removes a run directory that holds only what a run makes; a directory that
// is gone counts as removed.
std::expected<void, SupervisorError> cleanup_orphaned_run(const std::filesystem::path& run_dir);

// Stops and cleans up an orphaned chain of this user, then removes the empty
// run directories of this user that no chain names (a process killed while
// it held one leaves it behind); nothing to do (also while the lease is
// busy) is success.
std::expected<void, SupervisorError> recover_orphaned_current_chain();
// Whether any connector-like process of this user runs, or a listener on the
// per-user diagnostics socket answers.
ForeignChain foreign_chain();
// Recovery, a run directory that holds the lease, the foreign-chain check:
// the caller holds the directory while a setup step runs.
std::expected<RunDirectory, SupervisorError> setup_guard();

// The tool observations of a chain that another application folder runs:
// nothing when there is no chain, it is this application's own (whose
// executable is `own_executable`), or it is not ready; an error code when it
// cannot be read.
std::expected<std::optional<json::Json>, SupervisorError> active_connector_tool_observations(
    const std::filesystem::path& own_executable);
// The same for the running executable.
std::expected<std::optional<json::Json>, SupervisorError> active_connector_tool_observations();

}  // namespace pavo::native_driver
