// The connector's process layer: the per-user lease, the private run
// directory of one run, the tunnel client runtime as a child that this
// application owns, its start and stop with the two brokers, and the
// readiness probe of the whole chain.
//
// Files, all in the canonical /tmp:
//   pavo-connect-<euid>.lock   the lease: a private empty file, never removed,
//                              held with an exclusive flock for the whole
//                              life of a run, so one user runs one chain
//                              across every copy of the application
//   pavo-connect-XXXXXX/       the run directory (0700), holding at most
//                              health.sock (tunnel client), mcp.sock (tool
//                              server diagnostics), write.sock and
//                              vellum.sock (the brokers) and child-error (one
//                              byte of child mode)
// A run's directory and lease live from `prepare` until a confirmed stop; a
// chain whose stop is not confirmed keeps both, so nothing else starts.
//
// The tunnel client is started (by fork and exec, with setsid() in between)
// as the leader of a session and process group of its own, so the whole
// chain it starts (this executable in child mode, then the tool server) can
// be signalled as one group and told apart from everything else. Before any
// signal goes out, the process id is confirmed to still name our own child,
// leader of its own group and session, so a recycled process id is never
// signalled. Waiting is done by polling with fixed sleeps; no signal handler
// and no child-exit notification is involved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/native_io.h"
#include "connector/resource_resolver.h"
#include "connector/supervisor_error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/secret.h"
#include "platform/process.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"

namespace pavo {

class OwnedProcess {
 public:
  // The longest a stop waits between SIGTERM and SIGKILL.
  static constexpr std::chrono::milliseconds kMaxGrace{5000};

  // `pid` is a child of this process that called setsid() before exec.
  // `processes` answers questions about groups and sessions.
  explicit OwnedProcess(pid_t pid, platform::Processes& processes = platform::system_processes());
  OwnedProcess(OwnedProcess&& other) noexcept;
  OwnedProcess& operator=(OwnedProcess&&) = delete;
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Once the child has been waited for, its id may name another process:
  // nothing is ever sent to it again.
  bool reaped() const { return reaped_; }

  // Whether the child has exited (and waits, unreaped, as a zombie).
  // process_ownership_unconfirmed when reaped or when the child cannot be
  // examined as ours.
  std::expected<bool, SupervisorError> exited() const;

  // Whether the child's group holds nothing that still runs: false while the
  // leader runs; after it exited, true when two scans of the group in a row
  // found only the leader, zombies, or members that vanished while looked
  // at. process_ownership_unconfirmed when the leader cannot be examined,
  // cleanup_unconfirmed when the group cannot be listed.
  std::expected<bool, SupervisorError> group_has_no_live_members() const;

  // Sends `signal_number` to the child's whole group, after confirming
  // within 1 s that the child is ours and leads its own group and session
  // (an exited child is ours by definition). A group that is already gone
  // counts as signalled. process_ownership_unconfirmed when ownership is not
  // confirmed (nothing is sent), cleanup_unconfirmed when the signal cannot
  // be delivered.
  std::expected<void, SupervisorError> signal(int signal_number) const;

  // SIGTERM to the group, the whole grace (capped_grace), SIGKILL to the
  // group, then up to 1 s for the child to exit and a reap. Nothing to do
  // once reaped. The codes of `signal`, or cleanup_unconfirmed when the
  // child does not exit in time or cannot be reaped.
  std::expected<void, SupervisorError> stop(std::chrono::nanoseconds grace);

  // The grace that `stop` waits: the given one, no less than 0 and no more
  // than kMaxGrace.
  static std::chrono::nanoseconds capped_grace(std::chrono::nanoseconds grace);

 private:
  pid_t pid_;
  bool reaped_ = false;
  platform::Processes* processes_;
};

namespace native_driver {

inline constexpr std::string_view kRunPrefix = "pavo-connect-";
inline constexpr std::size_t kRunNameBytes = 19;
inline constexpr std::string_view kHealthSocket = "health.sock";
inline constexpr std::string_view kMcpSocket = "mcp.sock";
inline constexpr std::string_view kWriteSocket = "write.sock";
inline constexpr std::string_view kVellumSocket = "vellum.sock";
inline constexpr std::string_view kChildError = "child-error";
inline constexpr std::string_view kChildFlag = "--pavo-connect-mcp-child";
inline constexpr int kChildExitStatus = 78;
// How long one readiness probe of the own chain may take.
inline constexpr std::chrono::milliseconds kProbeDeadline{1000};
// How long a probe that the tunnel client answered invalidly waits for that
// client to finish exiting: a dying client resets the request it was
// serving a moment before it can be waited for.
inline constexpr std::chrono::milliseconds kExitingWindow{500};

// The fixed HTTPS base URL of the tunnel control plane.
std::string control_plane_url();

// The canonical form of /tmp; resources_invalid when it cannot be had.
std::expected<std::filesystem::path, SupervisorError> canonical_tmp();
// "<tmp>/pavo-connect-<euid>.lock".
std::filesystem::path lease_path(const std::filesystem::path& tmp);

// Who takes the lease. A run (a chain's run directory, a setup step) holds
// it for long; a sweep for orphaned chains only for one look at the process
// table, and gives way when anything else holds it.
enum class LeaseUse : std::uint8_t { run, sweep };

// How long a run waits for a sweep that holds the lease, in this process or
// another: a sweep that stops an orphaned group takes up to 1.5 s.
inline constexpr std::chrono::milliseconds kLeaseSweepWait{2000};

// The locked lease. flock locks belong to an open file, so two holders in one
// process would meet each other as a foreign chain: holders of this process
// also take one process-wide slot first. Dropping the lease unlocks the file,
// then frees the slot.
class Lease {
 public:
  Lease(Lease&& other) noexcept : fd_(std::move(other.fd_)), holds_slot_(std::exchange(other.holds_slot_, false)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  int fd() const { return fd_.get(); }

 private:
  friend std::expected<Lease, SupervisorError> acquire_lease(const std::filesystem::path&, LeaseUse);
  Lease(files::UniqueFd fd, bool holds_slot) : fd_(std::move(fd)), holds_slot_(holds_slot) {}

  files::UniqueFd fd_;
  bool holds_slot_;
};

// Opens (creating it, 0600) and locks the lease. foreign_chain_present when
// another run holds it; a run first waits up to kLeaseSweepWait for a sweep
// that holds it, a sweep gives way at once. foreign_chain_check_unconfirmed
// for a file that is not a private regular file with one link, or any other
// failure.
std::expected<Lease, SupervisorError> acquire_lease(const std::filesystem::path& path, LeaseUse use = LeaseUse::run);

// A run directory's path: directly in the canonical /tmp, named
// "pavo-connect-" and six ASCII letters or digits, a real folder (not a
// link) of mode 0700 owned by the effective user. resources_invalid else.
std::expected<void, SupervisorError> validate_run_path(const std::filesystem::path& path);

// `path` in single quotes for the tunnel client's command line, every "'"
// written as "'\''". The path must be absolute UTF-8 with no control
// character (below U+0020, U+007F to U+009F); else resources_invalid.
std::expected<std::string, SupervisorError> quote_command_path(const std::filesystem::path& path);

// The private run directory of one run, holding the per-user lease.
// Dropped while it still owns the directory, it removes it (if `cleanup`
// agrees), then closes both descriptors, which releases the lease.
class RunDirectory {
 public:
  // Takes the lease, makes the directory with mkdtemp, opens and validates
  // it. The lease's code, or resources_invalid.
  static std::expected<RunDirectory, SupervisorError> create();

  RunDirectory(RunDirectory&& other) noexcept;
  RunDirectory& operator=(RunDirectory&&) = delete;
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  ~RunDirectory();

  const std::filesystem::path& path() const { return path_; }
  bool removed() const { return removed_; }
  // The directory outlives this object unless `cleanup` removes it.
  void keep_on_drop() { remove_on_drop_ = false; }

  // validate_run_path, and the path still names the directory opened at
  // creation (same device and inode). resources_invalid else.
  std::expected<void, SupervisorError> validate() const;
  // Removes the directory when it holds only the entries a run makes
  // (sockets of the user; a private one-byte child-error); otherwise, or on
  // any failure, cleanup_unconfirmed and nothing is removed.
  std::expected<void, SupervisorError> cleanup();

 private:
  RunDirectory(std::filesystem::path path, files::UniqueFd dir, Lease lease)
      : path_(std::move(path)), dir_(std::move(dir)), lease_(std::move(lease)) {}

  std::filesystem::path path_;
  files::UniqueFd dir_;
  Lease lease_;
  bool remove_on_drop_ = true;
  bool removed_ = false;
};

// What a run needs besides its directory: the resources, the active profile
// and its API key (wiped when dropped).
struct PreparedContext {
  BundlePaths paths;
  Profile profile;
  SecretBuffer api_key;
};

struct PreparedNative {
  PreparedContext context;
  RunDirectory run;
  std::string connection_id;  // 64 lowercase hex characters
};

// A broker started on a socket in the run directory, with a thread of its
// own. `stop` sets its stop flag and waits for the thread; `running` tells
// whether the thread is still serving.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// What a broker is started with.
struct BrokerStart {
  std::filesystem::path run_dir;
  pid_t tunnel_pid = -1;
  std::string profile_id;
  std::string connection_id;
  std::filesystem::path python;  // the interpreter the tool server runs
};

using BrokerStartFn = std::function<std::expected<std::unique_ptr<BrokerHandle>, SupervisorError>(const BrokerStart&)>;

// The write broker and the ledger broker live in higher subsystems; the
// application fills these with their start functions.
struct BrokerOperations {
  BrokerStartFn start_write;
  BrokerStartFn start_vellum;
};

enum class Readiness : std::uint8_t { pending, ready, exited };

// A running chain. Dropping one that was not stopped stops it with grace 0
// and removes its run directory only when the process stop succeeded.
class NativeProcess {
 public:
  NativeProcess(RunDirectory run, std::unique_ptr<BrokerHandle> write, std::unique_ptr<BrokerHandle> vellum,
                OwnedProcess tunnel);
  NativeProcess(NativeProcess&&) noexcept = default;
  NativeProcess& operator=(NativeProcess&&) = delete;
  ~NativeProcess();

  const RunDirectory& run() const { return run_; }
  RunDirectory& run() { return run_; }
  pid_t tunnel_pid() const { return tunnel_.pid(); }
  const OwnedProcess& tunnel() const { return tunnel_; }
  const json::Json& tool_observations() const { return tool_observations_; }

  // Ledger broker, write broker, tunnel client (with `grace`), run
  // directory, in this order.
  std::expected<void, SupervisorError> stop(std::chrono::nanoseconds grace);
  // One probe: both broker threads running, the tunnel client ours and
  // running (else its child-error record or Exited), then
  // readiness_observed within 1 s, after which an exit of the client is
  // looked for again (for up to kExitingWindow when the probe was answered
  // invalidly). Ready keeps the tool observations.
  std::expected<Readiness, SupervisorError> readiness();

 private:
  void stop_brokers();

  RunDirectory run_;
  json::Json tool_observations_;
  std::unique_ptr<BrokerHandle> write_;
  std::unique_ptr<BrokerHandle> vellum_;
  OwnedProcess tunnel_;
  bool stopped_ = false;
};

// The outcome of one probe of a chain's two halves.
struct ProbeOutcome {
  enum class Kind : std::uint8_t { ready, not_ready, failed };
  Kind kind = Kind::not_ready;
  native_io::IoFailure failure = native_io::IoFailure::invalid;  // when failed
  json::Json tool_observations;                                   // when ready
};

// The tunnel client on health.sock ("/healthz" "live", "/readyz" "ready", a
// recent poll in "/metrics"), then the tool server's diagnostics on
// mcp.sock from a process of the tunnel client's group and session that is
// not the tunnel client itself, all within `deadline`.
ProbeOutcome readiness_observed(const std::filesystem::path& run_dir, pid_t tunnel_pid, native_io::Deadline deadline);

// The checks of one diagnostics document from the peer `peer`: the
// observations, or nothing when it fails.
std::optional<json::Json> diagnostics_observations(std::string_view bytes, pid_t peer);

// The tunnel client's command line and environment, as spawn passes them.
// The environment carries the API key: its caller wipes every entry.
std::expected<std::vector<std::string>, SupervisorError> tunnel_arguments(const PreparedNative& prepared,
                                                                          const std::filesystem::path& executable);
std::vector<std::string> tunnel_environment(const PreparedNative& prepared);

// The driver of the application: the keyring it reads the API key from, the
// two brokers it starts, and the executable the tunnel client runs in child
// mode (the running one unless a test names another).
class NativeDriver {
 public:
  struct Config {
    std::shared_ptr<keychain_store::Backend> keychain;
    BrokerOperations brokers;
    std::optional<std::filesystem::path> executable;
  };

  explicit NativeDriver(Config config);

  // The canonical path of the application's executable.
  std::expected<std::filesystem::path, SupervisorError> executable() const;

  // Resources (resolved and verified), profile store, active profile, API
  // key: resources_invalid, profile_invalid, profile_missing,
  // credentials_unavailable.
  std::expected<PreparedContext, SupervisorError> prepare_current() const;
  // Run directory, context, connection id.
  std::expected<PreparedNative, SupervisorError> prepare() const;
  // Foreign-chain check, tunnel client by fork and execve in its own
  // session, then the write broker and the ledger broker. A failure leaves
  // nothing behind, or answers cleanup_unconfirmed when it cannot be sure.
  std::expected<NativeProcess, SupervisorError> spawn(PreparedNative prepared) const;
  std::expected<Readiness, SupervisorError> readiness(NativeProcess& process) const { return process.readiness(); }
  std::expected<void, SupervisorError> stop(NativeProcess& process, std::chrono::nanoseconds grace) const {
    return process.stop(grace);
  }

 private:
  Config config_;
};

// Reads and removes the child-error record of `run_dir`: nothing when there
// is none, else its code (4, 5, 8 or 12), or readiness_failed for anything
// else (a record of another byte, size, mode, owner or link count).
std::expected<std::optional<SupervisorError>, SupervisorError> take_child_error(const std::filesystem::path& run_dir);
// Records `error` as one byte; never replaces a record; errors ignored.
void write_child_error(const std::filesystem::path& run_dir, SupervisorError error);

// The tool server's command as child mode runs it.
struct PythonCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // program name first
  std::vector<std::string> environment;
  std::filesystem::path working_directory;
};
struct ChildVariables {
  std::string profile_id;
  std::string connection_id;
  std::string write_socket;
  std::string vellum_socket;
};
std::expected<PythonCommand, SupervisorError> python_command(const BundlePaths& paths,
                                                             const std::filesystem::path& run_dir,
                                                             const std::filesystem::path& home,
                                                             const ChildVariables& variables);

// The executable's child mode. False, having changed nothing, unless
// `argv[1]` is the child flag; otherwise it never returns: the process
// becomes the tool server, or ends with status 78.
bool child_mode(const std::vector<std::string>& argv);

}  // namespace native_driver
}  // namespace pavo
