/*
 * Finds the tunnel client processes of this user in the process table, decides whether the
 * application behind them is gone, and if so stops their process group and removes their run
 * directory. A chain is recognised by its executable path, its exact arguments and its leading its
 * own group and session. Process ids can be reused, so facts are read again shortly before a
 * signal is sent. A scan yields a candidate, which recovery confirms, stops and cleans up in that
 * order. setup_guard runs recovery, creates a run directory and then looks for foreign chains;
 * doubt there becomes an error, not a "none".
 */
#include "connector/process_inspection.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/build_values.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"

namespace pavo::native_driver {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// kUnconfirmed reports doubt about which process or chain this is; kCleanup reports that stopping
// a group or removing its files could not be completed or verified.
constexpr SupervisorError kUnconfirmed = SupervisorError::foreign_chain_check_unconfirmed;
constexpr SupervisorError kCleanup = SupervisorError::cleanup_unconfirmed;
// SIGTERM gets 500 ms and SIGKILL another 1000 ms, so stop_orphaned_group waits about 1.5 s at
// most, besides the time its process queries take.
constexpr milliseconds kTermWindow{500};
constexpr milliseconds kKillWindow{1000};
constexpr milliseconds kGroupPoll{10};
constexpr std::array<std::string_view, 3> kTunnelNames = {"tunnel-client", "tunnel-client-runtime",
                                                          "tunnel-client-runtime-cloudflared"};

platform::Processes& processes() { return platform::system_processes(); }

// A record of the effective user's that is not a zombie.
std::optional<platform::ProcessRecord> live_record(pid_t pid) {
  auto record = processes().record(pid);
  if (!record || record->pid != pid || record->uid != ::geteuid() || record->zombie) return std::nullopt;
  return *record;
}

// For such a process the pid is also the group id, which is why recover_candidate can hand
// chain.pid to stop_orphaned_group.
bool leads_group_and_session(const platform::ProcessRecord& record) {
  return record.process_group == record.pid && record.session == record.pid;
}

// The one value that follows `flag`, which must occur exactly once and not
// last.
std::optional<std::string> single_value(const std::vector<std::string>& arguments, std::string_view flag) {
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Flag and value must be separate arguments: "--flag", "a" gives "a", while "--flag=a" is not
    // matched. A value equal to the flag itself counts as a second occurrence and yields nothing.
    if (arguments[i] != flag) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at || *at + 1 >= arguments.size()) return std::nullopt;
  return arguments[*at + 1];
}

// The executable that a chain's application folder runs in child mode.
fs::path bundle_executable(const fs::path& bundle) { return bundle / PAVO_PACKAGE_NAME; }

// Whether the tunnel client `record` lost the application that started it:
// its parent is process 1, or no longer runs the application's executable.
bool orphaned(const platform::ProcessRecord& record, const fs::path& bundle) {
  // The usual case: a process whose parent exits is handed to process 1.
  if (record.parent == 1) return true;
  auto parent_exe = processes().executable(record.parent);
  // An orphan can also be adopted by another process than process 1, so the parent's executable is
  // compared as well. A parent whose executable cannot be read counts as lost.
  return !parent_exe || !same_path(*parent_exe, bundle_executable(bundle));
}

// The re-read of a candidate right before it is acted upon: the same
// executable, still leading its group and session, the same run directory.
std::expected<void, SupervisorError> confirm_candidate(const fs::path& tmp, const ChainCandidate& candidate,
                                                       const platform::ProcessRecord& record) {
  // The pid may have passed to another program since the scan, so the executable is compared
  // before the arguments are trusted to describe the same chain.
  auto path = process_path(candidate.pid);
  if (!path || !same_path(*path, candidate.tunnel) || !leads_group_and_session(record)) return fail(kUnconfirmed);
  auto arguments = process_arguments(candidate.pid);
  if (!arguments) return fail(arguments.error());
  auto run = orphan_run_from_arguments(tmp, candidate.tunnel, *arguments);
  if (!run) return fail(run.error());
  if (!same_path(*run, candidate.run_dir)) return fail(kUnconfirmed);
  return {};
}

// Removes the empty run directories of this user that nothing holds: a
// process killed between making its run directory and ending its run (a
// setup step, a start) leaves one behind, and no tunnel client names it for
// recovery to find. The caller holds the lease, so no run of this user is
// anywhere between mkdtemp and its start; `held` is the run directory that
// a chain of the scan names. rmdir removes a folder only while it is empty
// and never follows a link; whatever cannot be removed stays.
void remove_abandoned_run_directories(const fs::path& tmp, const std::optional<fs::path>& held) {
  // The sweep is a courtesy: if the folder cannot be listed, it ends quietly and recovery still
  // succeeds.
  std::error_code error;
  fs::directory_iterator it(tmp, error);
  if (error) return;
  // Paths are collected first and removed after the walk, so the folder is not changed under the
  // iterator.
  std::vector<fs::path> abandoned;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (name.size() != kRunNameBytes || !name.starts_with(kRunPrefix)) continue;
    // A chain of the scan may still be using its directory, so it is kept even when it happens to
    // be empty.
    if (held && same_path(path, *held)) continue;
    if (validate_run_path(path)) abandoned.push_back(path);
  }
  // The result is ignored on purpose: a directory with contents makes rmdir fail and simply stays.
  for (const fs::path& path : abandoned) (void)::rmdir(path.c_str());
}

}  // namespace

Liveness process_live(pid_t pid) {
  if (pid < 1) return Liveness::unknown;
  auto record = processes().record(pid);
  // ESRCH is the one error that proves the process is gone; another error leaves its state
  // unknown.
  if (!record) return record.error() == ESRCH ? Liveness::gone : Liveness::unknown;
  if (record->pid != pid || record->uid != ::geteuid()) return Liveness::unknown;
  // A zombie has finished running and just waits to be reaped, so it counts as gone.
  return record->zombie ? Liveness::gone : Liveness::alive;
}

std::optional<fs::path> process_path(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto path = processes().executable(pid);
  if (!path) return std::nullopt;
  return *path;
}

// Unlike live_record, this does not refuse a zombie; callers that need a running process must
// check that separately.
std::expected<pid_t, SupervisorError> process_parent(pid_t pid) {
  if (pid < 1) return fail(kUnconfirmed);
  auto record = processes().record(pid);
  if (!record || record->pid != pid || record->uid != ::geteuid()) return fail(kUnconfirmed);
  return record->parent;
}

std::expected<std::vector<std::string>, SupervisorError> process_arguments(pid_t pid) {
  if (pid < 1) return fail(kUnconfirmed);
  auto arguments = processes().arguments(pid);
  // An empty list or an empty first argument cannot identify a program, so it is treated like a
  // failed read.
  if (!arguments || arguments->empty() || arguments->front().empty()) return fail(kUnconfirmed);
  return std::move(*arguments);
}

// Walks the group's members and stops at the first one still running. An error means the answer is
// unknown, and callers must not take it for an empty group.
std::expected<bool, SupervisorError> group_has_live_members(pid_t pgid) {
  auto members = processes().group_members(pgid);
  if (!members) return fail(kCleanup);
  for (const platform::GroupMember& member : *members) {
    if (member.pid <= 0) continue;
    auto record = processes().record(member.pid);
    if (!record) {
      // The member exited between the listing and this read, which is as good as gone.
      if (record.error() == ESRCH) continue;
      return fail(kCleanup);
    }
    // A record with another pid or owner leaves it open who is in the group, so it is reported
    // instead of being skipped.
    if (record->pid != member.pid || record->uid != ::geteuid()) return fail(kCleanup);
    // Zombies do not count: signals no longer affect them, and waiting for their parent to reap
    // them could use up the whole window.
    if (!record->zombie) return true;
  }
  return false;
}

std::expected<fs::path, SupervisorError> pavo_bundle_root_from_tunnel(const fs::path& tunnel) {
  const std::string& text = tunnel.native();
  // The text must be longer than the suffix, so the root that is cut off is not empty. For
  // "/opt/a" followed by the suffix, the root is "/opt/a".
  if (text.empty() || text.front() != '/' || text.size() <= kTunnelSuffix.size() || !text.ends_with(kTunnelSuffix))
    return fail(kUnconfirmed);
  return fs::path(text.substr(0, text.size() - kTunnelSuffix.size()));
}

std::expected<fs::path, SupervisorError> orphan_run_from_arguments(const fs::path& tmp, const fs::path& tunnel,
                                                                   const std::vector<std::string>& arguments) {
  auto bundle = pavo_bundle_root_from_tunnel(tunnel);
  if (!bundle) return fail(bundle.error());
  auto quoted = quote_command_path(bundle_executable(*bundle));
  if (!quoted) return fail(kUnconfirmed);
  const auto command = single_value(arguments, "--mcp.command");
  // Compared byte for byte with the quoted executable, one space and the child flag. This ties the
  // tunnel client to the application folder it lies in.
  if (!command || *command != *quoted + " " + std::string(kChildFlag)) return fail(kUnconfirmed);
  const auto health = single_value(arguments, "--health.unix-socket");
  if (!health || health->empty()) return fail(kUnconfirmed);
  const fs::path health_path(*health);
  if (health_path.filename() != kHealthSocket) return fail(kUnconfirmed);
  // The socket's path has the form tmp/run/socket, so its parent is the run directory and the
  // parent of that must be tmp itself. A deeper or different location is refused.
  fs::path run = health_path.parent_path();
  if (!same_path(run.parent_path(), tmp)) return fail(kUnconfirmed);
  const std::string name = run.filename().native();
  if (name.size() != kRunNameBytes || !name.starts_with(kRunPrefix)) return fail(kUnconfirmed);
  // The part after the prefix must be alphanumeric, which also rules out names with dots, spaces
  // or other signs.
  for (char c : std::string_view(name).substr(kRunPrefix.size()))
    if (!alnum(c)) return fail(kUnconfirmed);
  return run;
}

// Returns the one chain of this user whether or not it is orphaned; recover_candidate makes that
// decision, and the observation lookup uses chains that are still running. An empty optional means
// that none was found.
std::expected<std::optional<ChainCandidate>, SupervisorError> orphaned_pavo_chain(const fs::path& tmp) {
  auto pids = processes().user_processes(::geteuid());
  if (!pids) return fail(kUnconfirmed);
  std::optional<ChainCandidate> found;
  for (pid_t pid : *pids) {
    if (pid <= 0) continue;
    const auto record = live_record(pid);
    if (!record || !leads_group_and_session(*record)) continue;
    const auto path = process_path(pid);
    // Up to here a process that does not fit is skipped. Once its executable path has matched,
    // unreadable or unexpected arguments end the scan with an error, since it may be a chain that
    // cannot be identified.
    if (!path || !pavo_bundle_root_from_tunnel(*path)) continue;
    auto arguments = process_arguments(pid);
    if (!arguments) return fail(arguments.error());
    auto run = orphan_run_from_arguments(tmp, *path, *arguments);
    if (!run) return fail(run.error());
    // With two matching chains there is no rule for choosing one, so neither is returned.
    if (found) return fail(kUnconfirmed);
    found = ChainCandidate{std::move(*run), pid, *path};
  }
  return found;
}

std::expected<void, SupervisorError> stop_orphaned_group(pid_t pgid) {
  // For kill, target 0 means the caller's own group and -1 every process it may signal, so group
  // ids 0 and 1 must not get as far as a signal.
  if (pgid <= 1) return fail(kCleanup);
  // Looks at the group before the clock, so an empty group returns without sleeping and at least
  // one check is made. True means empty, false means the window ran out.
  auto wait_empty = [pgid](milliseconds window) -> std::expected<bool, SupervisorError> {
    const auto deadline = Clock::now() + window;
    for (;;) {
      auto live = group_has_live_members(pgid);
      if (!live) return fail(live.error());
      if (!*live) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kGroupPoll);
    }
  };
  // ESRCH says that no such group is left. It is not an error, and the wait below still confirms
  // it.
  if (auto sent = platform::signal_group(pgid, SIGTERM); !sent && sent.error() != ESRCH) return fail(kCleanup);
  auto empty = wait_empty(kTermWindow);
  if (!empty) return fail(empty.error());
  if (*empty) return {};
  // Members that ignored SIGTERM or were too slow get SIGKILL, which a process cannot catch or
  // ignore.
  if (auto sent = platform::signal_group(pgid, SIGKILL); !sent && sent.error() != ESRCH) return fail(kCleanup);
  empty = wait_empty(kKillWindow);
  if (!empty) return fail(empty.error());
  if (*empty) return {};
  return fail(kCleanup);
}

std::expected<void, SupervisorError> cleanup_orphaned_run(const fs::path& run_dir) {
  struct stat st {};
  if (::lstat(run_dir.c_str(), &st) != 0) return {};
  if (!validate_run_path(run_dir)) return fail(kCleanup);
  // Entries are all checked before the first is unlinked, so one unexpected entry leaves the whole
  // directory as it was.
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator it(run_dir, error);
  if (error) return fail(kCleanup);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    struct stat est {};
    if (::lstat(entry.c_str(), &est) != 0) {
      // An entry that vanished during the walk needs no removal.
      if (errno == ENOENT) continue;
      return fail(kCleanup);
    }
    if (est.st_uid != ::geteuid()) return fail(kCleanup);
    bool fits = false;
    if (name == kChildError) {
      // Expects a regular file with a single name and exactly one byte. The mask 07777 includes
      // the set-id and sticky bits, so mode 04600 fails where 0600 passes.
      fits = S_ISREG(est.st_mode) && (est.st_mode & 07777) == 0600 && est.st_nlink == 1 && est.st_size == 1;
    } else if (name == kHealthSocket || name == kMcpSocket || name == kWriteSocket || name == kVellumSocket) {
      fits = S_ISSOCK(est.st_mode);
    }
    if (!fits) return fail(kCleanup);
    entries.push_back(entry);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // without this check a partly read directory would pass as fully checked.
  if (error) return fail(kCleanup);
  for (const fs::path& entry : entries)
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(kCleanup);
  // rmdir fails if something new appeared after the walk, and the run is then reported as not
  // cleaned up.
  if (::rmdir(run_dir.c_str()) != 0 && errno != ENOENT) return fail(kCleanup);
  return {};
}

namespace {

// Stops and cleans up the scan's one chain when it is an orphan, re-checked
// right before its group is signalled; a chain whose application still runs
// is left alone.
std::expected<void, SupervisorError> recover_candidate(const fs::path& tmp, const ChainCandidate& chain) {
  if (chain.pid < 1) return fail(kUnconfirmed);
  auto bundle = pavo_bundle_root_from_tunnel(chain.tunnel);
  if (!bundle) return fail(bundle.error());

  auto first = processes().record(chain.pid);
  if (!first || first->pid != chain.pid || first->uid != ::geteuid()) return fail(kUnconfirmed);
  // The application still runs, so there is nothing to recover and this counts as success.
  if (!orphaned(*first, *bundle)) return {};

  // From here on the chain is read afresh. A process that ended or changed since the first look
  // gives an error, not a signal to whatever now has its pid.
  const auto again = live_record(chain.pid);
  if (!again) return fail(kUnconfirmed);
  if (auto confirmed = confirm_candidate(tmp, chain, *again); !confirmed) return confirmed;
  // The parent is read once more after the slower argument checks, and the newest value replaces
  // the one in the record.
  auto parent = process_parent(chain.pid);
  if (!parent) return fail(parent.error());
  platform::ProcessRecord now = *again;
  now.parent = *parent;
  // It looked orphaned a moment ago and no longer does; the two readings contradict each other, so
  // nothing is signalled.
  if (!orphaned(now, *bundle)) return fail(kUnconfirmed);

  // The group must be empty before its files go, as a running member could still use the sockets
  // or create new ones.
  if (auto stopped = stop_orphaned_group(chain.pid); !stopped) return stopped;
  return cleanup_orphaned_run(chain.run_dir);
}

}  // namespace

std::expected<void, SupervisorError> recover_orphaned_current_chain() {
  auto tmp = canonical_tmp();
  if (!tmp) return fail(SupervisorError::resources_invalid);
  // Held in a local variable for the rest of the function, because the sweep at the end relies on
  // no other run being set up meanwhile.
  auto lease = acquire_lease(lease_path(*tmp), LeaseUse::sweep);
  if (!lease) {
    // The lease reports another chain, so there is nothing to recover here and the call succeeds
    // without scanning.
    if (lease.error() == SupervisorError::foreign_chain_present) return {};
    return fail(lease.error());
  }
  auto candidate = orphaned_pavo_chain(*tmp);
  if (!candidate) return fail(candidate.error());
  if (*candidate) {
    if (auto recovered = recover_candidate(*tmp, **candidate); !recovered) return recovered;
  }
  // The scan's run directory is passed along even if the chain was left alone, so a running chain
  // keeps it.
  remove_abandoned_run_directories(*tmp, *candidate ? std::optional<fs::path>((*candidate)->run_dir) : std::nullopt);
  return {};
}

ForeignChain foreign_chain() {
  const auto home = profile_store::native_home();
  if (!home) return ForeignChain::undecided;
  const fs::path socket = profile_layout::diagnostics_dir(*home) / kMcpSocket;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return ForeignChain::undecided;
    // A socket file can outlive its listener, so its existence proves nothing; an accepted
    // connection does.
    auto connected = native_io::connect(socket, native_io::Clock::now() + kHomeProbeDeadline);
    if (connected) return ForeignChain::present;
    // Unavailable means nobody listens on the socket, so the process scan below decides. A timeout
    // or another failure leaves the question open.
    if (connected.error() != native_io::IoFailure::unavailable) return ForeignChain::undecided;
  } else if (errno != ENOENT) {
    return ForeignChain::undecided;
  }

  auto pids = processes().user_processes(::geteuid());
  if (!pids) return ForeignChain::undecided;
  for (pid_t pid : *pids) {
    // Processes that ended since the listing, or are zombies, are passed over.
    if (pid <= 0 || !live_record(pid)) continue;
    const auto path = process_path(pid);
    if (!path) continue;
    const std::string name = path->filename().native();
    // The file name must match in full, whereas the pattern below may occur anywhere in the path.
    if (std::find(kTunnelNames.begin(), kTunnelNames.end(), name) != kTunnelNames.end()) return ForeignChain::present;
    if (path->native().find(kPythonPattern) != std::string::npos) return ForeignChain::present;
  }
  return ForeignChain::none;
}

std::expected<RunDirectory, SupervisorError> setup_guard() {
  // Recovery runs first, so an orphan that it stops is no longer running when foreign_chain looks.
  if (auto recovered = recover_orphaned_current_chain(); !recovered) return fail(recovered.error());
  auto run = RunDirectory::create();
  if (!run) return fail(run.error());
  switch (foreign_chain()) {
    case ForeignChain::none:
      return std::move(*run);
    case ForeignChain::present:
      return fail(SupervisorError::foreign_chain_present);
    case ForeignChain::undecided:
      break;
  }
  return fail(kUnconfirmed);
}

// Asks another application folder's running chain for its tool observations. An empty optional is
// a normal result: no chain, this application's own chain, or one that is not ready. Errors are
// kept for a chain that cannot be identified or gives an invalid answer.
std::expected<std::optional<json::Json>, SupervisorError> active_connector_tool_observations(
    const fs::path& own_executable) {
  auto tmp = canonical_tmp();
  if (!tmp) return fail(kUnconfirmed);
  auto candidate = orphaned_pavo_chain(*tmp);
  if (!candidate) return fail(candidate.error());
  if (!*candidate) return std::optional<json::Json>();
  const ChainCandidate& chain = **candidate;

  std::error_code error;
  // Links are resolved first, so that starting the application through a link still leads to the
  // folder it really lies in.
  const fs::path own = fs::canonical(own_executable, error);
  if (error) return fail(kUnconfirmed);
  auto bundle = pavo_bundle_root_from_tunnel(chain.tunnel);
  if (!bundle) return fail(bundle.error());
  // The supervisor holds the observations of this application's own chain.
  if (same_path(*bundle, own.parent_path())) return std::optional<json::Json>();

  if (process_live(chain.pid) != Liveness::alive) return fail(kUnconfirmed);
  const auto record = live_record(chain.pid);
  if (!record) return fail(kUnconfirmed);
  // The same check that precedes a signal also precedes the probe, so the answer is not asked of a
  // process that took over the pid.
  if (auto confirmed = confirm_candidate(*tmp, chain, *record); !confirmed) return fail(confirmed.error());

  ProbeOutcome outcome = readiness_observed(chain.run_dir, chain.pid, native_io::Clock::now() + kObservationDeadline);
  switch (outcome.kind) {
    case ProbeOutcome::Kind::ready:
      return std::optional<json::Json>(std::move(outcome.tool_observations));
    case ProbeOutcome::Kind::not_ready:
      return std::optional<json::Json>();
    case ProbeOutcome::Kind::failed:
      break;
  }
  // Unavailable and timed_out mean not ready yet and give an empty result; invalid means a wrong
  // peer or a malformed answer and is an error.
  if (outcome.failure == native_io::IoFailure::invalid) return fail(kUnconfirmed);
  return std::optional<json::Json>();
}

// Takes this process's own executable from the process table, not from an argument list, and
// passes it to the overload above.
std::expected<std::optional<json::Json>, SupervisorError> active_connector_tool_observations() {
  auto self = processes().executable(::getpid());
  if (!self) return fail(kUnconfirmed);
  return active_connector_tool_observations(*self);
}

}  // namespace pavo::native_driver
