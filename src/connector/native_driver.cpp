/*
 * Starts, probes and stops the native connector chain, and runs the child side that the tunnel
 * client launches. A start goes from prepare, which takes the lease and gathers bundle, profile
 * and key, to spawn, which starts the tunnel client as a session leader and then two brokers; a
 * NativeProcess owns the result. The run directory joins both sides: it holds the sockets and the
 * one-byte record by which a failing child reports its code. Stopping goes brokers, tunnel group,
 * directory, and an unconfirmed step leaves the directory in place.
 */
#include "connector/native_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "connector/bundle_integrity.h"
#include "connector/process_inspection.h"
#include "core/build_values.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/process_control.h"
#include "stores/profile_store.h"

namespace pavo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds two waits in signal: the retries while an ownership query answers ESRCH, and the wait for
// the leader's exit after a signal that could not be sent.
constexpr milliseconds kOwnershipWindow{1000};
constexpr milliseconds kOwnershipPoll{1};
constexpr milliseconds kExitWindow{1000};
constexpr milliseconds kStopPoll{10};

std::unexpected<SupervisorError> unconfirmed_ownership() {
  return std::unexpected(SupervisorError::process_ownership_unconfirmed);
}

std::unexpected<SupervisorError> unconfirmed_cleanup() {
  return std::unexpected(SupervisorError::cleanup_unconfirmed);
}

// Waits, polling every `step`, until `pid` has exited: true, false on
// timeout, an error when it cannot be examined.
std::expected<bool, SupervisorError> await_exit(pid_t pid, milliseconds window, milliseconds step) {
  const auto deadline = Clock::now() + window;
  for (;;) {
    switch (platform::child_state(pid)) {
      case platform::ChildState::exited:
        return true;
      case platform::ChildState::unknown:
        return unconfirmed_ownership();
      case platform::ChildState::running:
        break;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace

OwnedProcess::OwnedProcess(pid_t pid, platform::Processes& processes) : pid_(pid), processes_(&processes) {}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), processes_(other.processes_) {
  // The moved-from handle owns nothing: it never signals or reaps again.
  other.pid_ = -1;
  other.reaped_ = true;
}

// A reaped pid may already belong to an unrelated process, so a reaped or moved-from handle
// answers an error without asking about the pid.
std::expected<bool, SupervisorError> OwnedProcess::exited() const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();
  switch (platform::child_state(pid_)) {
    case platform::ChildState::exited:
      return true;
    case platform::ChildState::running:
      return false;
    case platform::ChildState::unknown:
      break;
  }
  return unconfirmed_ownership();
}

// True needs an exited leader and two scans that find nothing but zombies. The leader is still
// unreaped here, so its pid, which is also the group id, cannot have passed to another group.
std::expected<bool, SupervisorError> OwnedProcess::group_has_no_live_members() const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();
  switch (platform::child_state(pid_)) {
    case platform::ChildState::running:
      return false;
    case platform::ChildState::unknown:
      return unconfirmed_ownership();
    case platform::ChildState::exited:
      break;
  }
  // Two scans in a row, so that a member forked while the first one read
  // /proc is seen by the second.
  for (int scan = 0; scan < 2; ++scan) {
    auto members = processes_->group_members(pid_);
    if (!members) return unconfirmed_cleanup();
    for (const platform::GroupMember& member : *members) {
      // The leader is known to have exited, so its own entry does not count. Zombies run no code
      // and are passed over too, while a negative pid makes the whole answer unconfirmed.
      if (member.pid == 0 || member.pid == pid_) continue;
      if (member.pid < 0) return unconfirmed_cleanup();
      if (!member.zombie) return false;
    }
  }
  return true;
}

// Signals the whole group once the pid is proven to be this child. Success also covers a group
// that had already ended, so stop can use the same call for SIGTERM and SIGKILL.
std::expected<void, SupervisorError> OwnedProcess::signal(int signal_number) const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();

  // Ownership: our child, still leading its own group and session. A
  // transient ESRCH is tried again for a moment; any other answer decides.
  const auto deadline = Clock::now() + kOwnershipWindow;
  for (;;) {
    const platform::ChildState state = platform::child_state(pid_);
    if (state == platform::ChildState::unknown) return unconfirmed_ownership();
    // An exited leader skips the group and session check: as an unreaped child it keeps its pid
    // reserved, and other members may still need the signal.
    if (state == platform::ChildState::exited) break;
    const auto group = processes_->process_group(pid_);
    const auto session = processes_->session(pid_);
    if (group && session && *group == pid_ && *session == pid_) break;
    // A definite mismatch ends the call even if the other query failed. For pid 4321, group 4321
    // with a session query answering ESRCH is tried again after 1 ms, while group 4000 is refused
    // at once.
    if ((group && *group != pid_) || (session && *session != pid_)) return unconfirmed_ownership();
    if ((!group && group.error() != ESRCH) || (!session && session.error() != ESRCH)) return unconfirmed_ownership();
    if (Clock::now() >= deadline) return unconfirmed_ownership();
    std::this_thread::sleep_for(kOwnershipPoll);
  }

  const auto sent = platform::signal_group(pid_, signal_number);
  if (sent) return {};
  const int error = sent.error();
  if (error != EPERM && error != ESRCH) return unconfirmed_cleanup();

  // The group could not be signalled: fine only if its leader has exited
  // and, when a member refused the signal, nothing of the group runs.
  auto leader_exited = await_exit(pid_, kOwnershipWindow, kOwnershipPoll);
  if (!leader_exited) return std::unexpected(leader_exited.error());
  if (!*leader_exited) return unconfirmed_cleanup();
  // ESRCH with an exited leader means that nothing was left to signal. EPERM still needs the
  // member scan, because a live member may have refused.
  if (error == ESRCH) return {};
  auto empty = group_has_no_live_members();
  if (!empty) return std::unexpected(empty.error());
  auto gone = exited();
  if (!gone) return std::unexpected(gone.error());
  if (*empty && *gone) return {};
  return unconfirmed_cleanup();
}

// A negative grace becomes zero, so SIGKILL follows SIGTERM directly; one above kMaxGrace is cut
// to it, which bounds how long stop waits between the two.
std::chrono::nanoseconds OwnedProcess::capped_grace(std::chrono::nanoseconds grace) {
  return std::clamp<std::chrono::nanoseconds>(grace, std::chrono::nanoseconds::zero(), kMaxGrace);
}

// A failure at any step returns with reaped_ still false, so a later call begins again with
// SIGTERM. After success, further calls return at once.
std::expected<void, SupervisorError> OwnedProcess::stop(std::chrono::nanoseconds grace) {
  if (reaped_) return {};
  if (auto sent = signal(SIGTERM); !sent) return sent;

  // The whole grace, even when the group ends earlier: the chain's members
  // get the same time to finish whatever the leader does.
  const auto grace_end = Clock::now() + capped_grace(grace);
  // Each sleep is cut to the time left: a grace of 25 ms is slept as roughly 10, 10 and 5 ms.
  for (auto now = Clock::now(); now < grace_end; now = Clock::now())
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, grace_end - now));

  // Sent even when the leader ended on SIGTERM, since other members of its group may have outlived
  // it.
  if (auto sent = signal(SIGKILL); !sent) return sent;
  if (pid_ < 0) return unconfirmed_ownership();
  auto child_exited = await_exit(pid_, kExitWindow, kStopPoll);
  if (!child_exited) return std::unexpected(child_exited.error());
  if (!*child_exited) return unconfirmed_cleanup();

  // Reaping comes last because it frees the pid for reuse; before that, the group signals above
  // cannot hit a stranger's group with the same number.
  if (!platform::reap_child(pid_)) return unconfirmed_cleanup();
  reaped_ = true;
  return {};
}

}  // namespace pavo

// ---------------------------------------------------------------------------
// Lease, run directory, prepare, spawn, stop, readiness, child mode.

namespace pavo::native_driver {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSocketNames = {kHealthSocket, kMcpSocket, kWriteSocket, kVellumSocket};

// The checks an entry of a run directory must pass before it is removed.
bool removable_entry(std::string_view name, const struct stat& st) {
  // Ownership is tested first, whatever the name. The error record must also have the exact form
  // that take_child_error accepts, and an unlisted name is refused.
  if (st.st_uid != ::geteuid()) return false;
  if (name == kChildError)
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_nlink == 1 && st.st_size == 1;
  for (std::string_view socket : kSocketNames)
    if (name == socket) return S_ISSOCK(st.st_mode);
  return false;
}

}  // namespace

std::string control_plane_url() { return std::string("https://") + PAVO_PAGE_HOST + "/tunnel-control-plane"; }

// Resolves links in /tmp because validate_run_path compares the parent directory by its path:
// where /tmp is a link, a path built from the link's own name would not match.
std::expected<fs::path, SupervisorError> canonical_tmp() {
  std::error_code error;
  fs::path tmp = fs::canonical("/tmp", error);
  if (error) return fail(SupervisorError::resources_invalid);
  return tmp;
}

// One lock file per effective user: for uid 1000 the name is kRunPrefix followed by 1000.lock.
fs::path lease_path(const fs::path& tmp) {
  return tmp / (std::string(kRunPrefix) + std::to_string(::geteuid()) + ".lock");
}

namespace {

// The lease's holder in this process, if any.
struct LeaseSlot {
  std::mutex mutex;
  std::condition_variable freed;
  // Guarded by the mutex; empty means free. The slot lets a run sleep until a sweep in its own
  // process ends, where the file lock could only be polled.
  std::optional<LeaseUse> holder;
};

LeaseSlot& lease_slot() {
  static LeaseSlot slot;
  return slot;
}

// The holder is cleared under the mutex, so a waiter cannot miss the change between its test and
// its sleep. Several runs may be waiting, so all are woken and each tests again.
void free_lease_slot() {
  LeaseSlot& slot = lease_slot();
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.holder.reset();
  }
  slot.freed.notify_all();
}

// Takes the process's slot: a sweep only when it is free, a run after any
// sweep in it has finished (until `deadline`). False when another holder keeps it.
bool take_lease_slot(LeaseUse use, std::chrono::steady_clock::time_point deadline) {
  LeaseSlot& slot = lease_slot();
  std::unique_lock<std::mutex> lock(slot.mutex);
  // An empty slot and one held by a run both end the wait, as neither equals sweep. The next test
  // separates them: the empty slot is taken, while a run, or a sweep still there at the deadline,
  // gives false.
  if (use == LeaseUse::run)
    slot.freed.wait_until(lock, deadline, [&] { return slot.holder != LeaseUse::sweep; });
  if (slot.holder) return false;
  slot.holder = use;
  return true;
}

}  // namespace

Lease::~Lease() {
  fd_.reset();  // unlocks the file before another holder of this process may try it
  if (holds_slot_) free_lease_slot();
}

// Takes two locks in turn: the slot within this process, then the file lock against other
// processes. One deadline covers both, so time spent on the slot shortens the retries on the file.
std::expected<Lease, SupervisorError> acquire_lease(const fs::path& path, LeaseUse use) {
  const auto deadline = std::chrono::steady_clock::now() + kLeaseSweepWait;
  if (!take_lease_slot(use, deadline)) return fail(SupervisorError::foreign_chain_present);
  // From here the Lease owns the slot, and each failing return below frees it through the
  // destructor. O_CLOEXEC matters for the lock: a descriptor inherited by a started program would
  // keep it held after this process lets go.
  Lease lease(files::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600)),
              true);
  if (lease.fd() < 0) return fail(SupervisorError::foreign_chain_check_unconfirmed);
  struct stat st {};
  // A file that already existed may have any form, so type, exact mode, link count and owner are
  // checked before its lock counts. A mismatch is reported and the file left as it is.
  if (::fstat(lease.fd(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      st.st_uid != ::geteuid())
    return fail(SupervisorError::foreign_chain_check_unconfirmed);
  // Another process's holder may be a sweep of a moment: a run tries again
  // until the deadline before it calls the holder a foreign chain.
  for (;;) {
    int rc;
    do {
      rc = ::flock(lease.fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return lease;
    if (errno != EWOULDBLOCK) return fail(SupervisorError::foreign_chain_check_unconfirmed);
    if (use == LeaseUse::sweep || std::chrono::steady_clock::now() >= deadline)
      return fail(SupervisorError::foreign_chain_present);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Accepts the form that RunDirectory::create produces: directly under the canonical /tmp, with the
// prefix and a fixed total length. child_mode applies it to a path from its environment. lstat
// makes a link fail as not being a directory, and the 07777 mask makes extra bits such as sticky
// fail too.
std::expected<void, SupervisorError> validate_run_path(const fs::path& path) {
  auto tmp = canonical_tmp();
  if (!tmp) return fail(tmp.error());
  const std::string name = path.filename().native();
  if (!text::valid_utf8(name) || path.parent_path() != *tmp) return fail(SupervisorError::resources_invalid);
  if (name.size() != kRunNameBytes || !name.starts_with(kRunPrefix)) return fail(SupervisorError::resources_invalid);
  for (char c : std::string_view(name).substr(kRunPrefix.size()))
    if (!alnum(c)) return fail(SupervisorError::resources_invalid);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
      st.st_uid != ::geteuid())
    return fail(SupervisorError::resources_invalid);
  return {};
}

// Quotes the path because the tunnel client receives its child command as one string. A single
// quote cannot be escaped inside single quotes, so each one closes the quoting, adds an escaped
// quote and reopens it: /opt/it's becomes '/opt/it'\''s'.
std::expected<std::string, SupervisorError> quote_command_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || !text::valid_text(text, text.size()))
    return fail(SupervisorError::resources_invalid);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

// --- RunDirectory ---

std::expected<RunDirectory, SupervisorError> RunDirectory::create() {
  // The lease comes before the directory, so a run that loses against another holder creates no
  // directory. A failure after this point releases the lease through its local owner.
  auto tmp = canonical_tmp();
  if (!tmp) return fail(tmp.error());
  auto lease = acquire_lease(lease_path(*tmp));
  if (!lease) return fail(lease.error());
  std::string templ = (*tmp / (std::string(kRunPrefix) + "XXXXXX")).native();
  // Replaces the six X in the string itself and creates the directory with mode 0700, which
  // validate_run_path demands.
  if (::mkdtemp(templ.data()) == nullptr) return fail(SupervisorError::resources_invalid);
  files::UniqueFd dir(::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    ::rmdir(templ.c_str());
    return fail(SupervisorError::resources_invalid);
  }
  RunDirectory run(fs::path(templ), std::move(dir), std::move(*lease));
  if (auto valid = run.validate(); !valid) {
    // cleanup validates first, so a directory that fails here stays.
    run.remove_on_drop_ = false;
    return fail(valid.error());
  }
  return run;
}

// The source is marked as removed, so its destructor and its cleanup do nothing and the directory
// keeps a single owner.
RunDirectory::RunDirectory(RunDirectory&& other) noexcept
    : path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      lease_(std::move(other.lease_)),
      remove_on_drop_(other.remove_on_drop_),
      removed_(other.removed_) {
  other.remove_on_drop_ = false;
  other.removed_ = true;
}

// A failed cleanup cannot be reported from here, so code that needs the answer calls cleanup
// itself. The lease is a member and is released after this body, so the directory is dealt with
// while the lease is still held.
RunDirectory::~RunDirectory() {
  if (remove_on_drop_ && !removed_) (void)cleanup();
}

// The name must still lead to the directory opened at creation: device and inode of the descriptor
// and of the path have to agree, so a directory replaced in between fails.
std::expected<void, SupervisorError> RunDirectory::validate() const {
  if (auto valid = validate_run_path(path_); !valid) return valid;
  struct stat opened {};
  struct stat named {};
  if (!dir_.valid() || ::fstat(dir_.get(), &opened) != 0 || ::lstat(path_.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return fail(SupervisorError::resources_invalid);
  return {};
}

// Works in two passes: the listed entries are all checked before the first is deleted, so one
// unexpected entry leaves the contents untouched. removed_ is set at the very end, so a failed
// call can be repeated.
std::expected<void, SupervisorError> RunDirectory::cleanup() {
  if (removed_) return {};
  if (!validate()) return fail(SupervisorError::cleanup_unconfirmed);
  std::vector<std::string> names;
  {
    std::error_code error;
    fs::directory_iterator it(path_, error);
    if (error) return fail(SupervisorError::cleanup_unconfirmed);
    // A failed increment yields the end iterator and stops the loop as if the listing were
    // complete; the test after the loop tells a read error from a real end.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().native();
      struct stat st {};
      if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !removable_entry(name, st))
        return fail(SupervisorError::cleanup_unconfirmed);
      names.push_back(name);
    }
    if (error) return fail(SupervisorError::cleanup_unconfirmed);
  }
  for (const std::string& name : names)
    if (::unlinkat(dir_.get(), name.c_str(), 0) != 0) return fail(SupervisorError::cleanup_unconfirmed);
  // rmdir refuses a directory that is not empty, so an entry that appeared after the listing
  // surfaces as unconfirmed cleanup.
  if (::rmdir(path_.c_str()) != 0) return fail(SupervisorError::cleanup_unconfirmed);
  removed_ = true;
  return {};
}

// --- child-error ---

std::expected<std::optional<SupervisorError>, SupervisorError> take_child_error(const fs::path& run_dir) {
  const fs::path path = run_dir / kChildError;
  // O_NONBLOCK keeps the open from waiting if a FIFO stands under this name; the type check below
  // then refuses it.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing record is a normal answer, which exited_outcome turns into a plain exit without a
    // code.
    if (errno == ENOENT) return std::optional<SupervisorError>();
    return fail(SupervisorError::readiness_failed);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_size != 1)
    return fail(SupervisorError::readiness_failed);
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return fail(SupervisorError::readiness_failed);
  fd.reset();
  if (::unlink(path.c_str()) != 0) return fail(SupervisorError::readiness_failed);
  // These four are the codes that child_mode hands to child_exit. Another byte becomes
  // readiness_failed, so a new code in the child needs a case here.
  switch (static_cast<SupervisorError>(byte)) {
    case SupervisorError::resources_invalid:
    case SupervisorError::profile_invalid:
    case SupervisorError::spawn_failed:
    case SupervisorError::process_ownership_unconfirmed:
      return std::optional<SupervisorError>(static_cast<SupervisorError>(byte));
    default:
      return fail(SupervisorError::readiness_failed);
  }
}

// Best effort: the child is about to exit and cannot report a failure to write. O_EXCL lets an
// existing record stand.
void write_child_error(const fs::path& run_dir, SupervisorError error) {
  const fs::path path = run_dir / kChildError;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto byte = static_cast<unsigned char>(error);
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace pavo::native_driver

namespace pavo::native_driver {
namespace {

namespace fs = std::filesystem;

ProbeOutcome failed(native_io::IoFailure kind) {
  ProbeOutcome outcome;
  outcome.kind = ProbeOutcome::Kind::failed;
  outcome.failure = kind;
  return outcome;
}

ProbeOutcome not_ready() { return ProbeOutcome{}; }

constexpr std::chrono::milliseconds kExitingPoll{1};

// Whether an exited tunnel client left a reason: its code, or Exited.
std::expected<Readiness, SupervisorError> exited_outcome(const RunDirectory& run) {
  // The directory is validated before its record is read, so a directory put in its place cannot
  // supply the code.
  if (auto valid = run.validate(); !valid) return fail(valid.error());
  auto record = take_child_error(run.path());
  if (!record) return fail(record.error());
  if (*record) return fail(**record);
  return Readiness::exited;
}

}  // namespace

// --- probes ---

std::optional<json::Json> diagnostics_observations(std::string_view bytes, pid_t peer) {
  auto document = json::read_strict(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Json& d = *document;
  auto member = [&](const char* key) -> const json::Json* {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  const json::Json* version = member("version");
  if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return std::nullopt;
  const json::Json* name = member("server_name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>() != "pavo-connect") return std::nullopt;
  const json::Json* server_version = member("server_version");
  if (!server_version || !server_version->is_string() || server_version->get_ref<const std::string&>() != "0.2.0")
    return std::nullopt;
  const json::Json* ping = member("ping_ok");
  if (!ping || !ping->is_boolean() || !ping->get<bool>()) return std::nullopt;
  const json::Json* pid = member("pid");
  if (!pid || !pid->is_number_integer()) return std::nullopt;
  // Compares in the number's own signedness and at 64 bits. For peer 4242, the value 4294971538
  // would look equal if it were narrowed to 32 bits; here it is refused.
  if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() != static_cast<std::uint64_t>(peer)
                                : pid->get<std::int64_t>() != peer)
    return std::nullopt;
  // A document without observations is still accepted and yields JSON null, which is distinct from
  // the nullopt of a refused document.
  const json::Json* observations = member("tool_observations");
  return observations ? *observations : json::Json();
}

// Runs its checks in sequence under one shared deadline and ends at the first that does not pass.
// An I/O or identity problem gives failed with its kind; an answer that is merely too early gives
// not ready.
ProbeOutcome readiness_observed(const fs::path& run_dir, pid_t tunnel_pid, native_io::Deadline deadline) {
  const fs::path health = run_dir / kHealthSocket;
  struct Check {
    std::string_view path;
    std::string_view body;
  };
  for (const Check& check : {Check{"/healthz", "live"}, Check{"/readyz", "ready"}}) {
    auto body = native_io::http(health, check.path, tunnel_pid, deadline);
    if (!body) return failed(body.error());
    if (*body != check.body) return not_ready();
  }
  auto metrics = native_io::http(health, "/metrics", tunnel_pid, deadline);
  if (!metrics) return failed(metrics.error());
  if (!native_io::poll_recent(*metrics, std::chrono::system_clock::now())) return not_ready();

  auto fd = native_io::connect(run_dir / kMcpSocket, deadline);
  if (!fd) return failed(fd.error());
  // The tool server must be a process other than the tunnel client but in its group and session,
  // whose ids equal the client's pid. With client 500, a server 512 in group and session 500
  // passes; one in group 512 is invalid.
  auto peer = native_io::peer_pid(fd->get());
  if (!peer || *peer == tunnel_pid) return failed(native_io::IoFailure::invalid);
  auto& processes = platform::system_processes();
  auto group = processes.process_group(*peer);
  auto session = processes.session(*peer);
  if (!group || !session || *group != tunnel_pid || *session != tunnel_pid)
    return failed(native_io::IoFailure::invalid);
  auto bytes = native_io::read_closed(fd->get(), deadline);
  if (!bytes) return failed(bytes.error());
  auto observations = diagnostics_observations(*bytes, *peer);
  if (!observations) return failed(native_io::IoFailure::invalid);
  ProbeOutcome ready;
  ready.kind = ProbeOutcome::Kind::ready;
  ready.tool_observations = std::move(*observations);
  return ready;
}

// --- NativeProcess ---

NativeProcess::NativeProcess(RunDirectory run, std::unique_ptr<BrokerHandle> write,
                             std::unique_ptr<BrokerHandle> vellum, OwnedProcess tunnel)
    : run_(std::move(run)), write_(std::move(write)), vellum_(std::move(vellum)), tunnel_(std::move(tunnel)) {
  // The directory no longer removes itself: it is cleaned up explicitly after a confirmed stop,
  // and otherwise stays for orphan recovery.
  run_.keep_on_drop();
}

NativeProcess::~NativeProcess() {
  if (stopped_ || run_.removed()) return;
  stop_brokers();
  if (tunnel_.stop(std::chrono::nanoseconds::zero())) (void)run_.cleanup();
}

// Resetting the pointers lets the call be repeated without effect. From then on readiness fails,
// as it needs both brokers.
void NativeProcess::stop_brokers() {
  // The ledger broker first: its requests may lead to writes.
  if (vellum_) {
    vellum_->stop();
    vellum_.reset();
  }
  if (write_) {
    write_->stop();
    write_.reset();
  }
}

// A failed stop can be repeated, because finished steps pass at once: stopped brokers are null, a
// reaped tunnel and a removed directory answer success.
std::expected<void, SupervisorError> NativeProcess::stop(std::chrono::nanoseconds grace) {
  if (stopped_) return {};
  stop_brokers();
  if (auto stopped = tunnel_.stop(grace); !stopped) return stopped;
  if (auto cleaned = run_.cleanup(); !cleaned) return cleaned;
  stopped_ = true;
  return {};
}

std::expected<Readiness, SupervisorError> NativeProcess::readiness() {
  if (!write_ || !vellum_ || !write_->running() || !vellum_->running()) return fail(SupervisorError::readiness_failed);
  if (tunnel_.pid() < 0 || tunnel_.reaped()) return fail(SupervisorError::process_ownership_unconfirmed);
  // An exit is looked for before the probe, which would be pointless against a dead client, and
  // again afterwards, so that an exit during the probe outranks what the probe saw.
  auto exited = tunnel_.exited();
  if (!exited) return fail(SupervisorError::process_ownership_unconfirmed);
  if (*exited) return exited_outcome(run_);

  ProbeOutcome outcome = readiness_observed(run_.path(), tunnel_.pid(), native_io::Clock::now() + kProbeDeadline);

  // An invalid answer may be a dying client resetting the probe it served:
  // its exit, once it can be waited for, is what is answered.
  const bool invalid = outcome.kind == ProbeOutcome::Kind::failed && outcome.failure == native_io::IoFailure::invalid;
  // For other outcomes the window is zero, and the loop still checks for an exit once before it
  // breaks.
  const auto exit_awaited_until = native_io::Clock::now() + (invalid ? kExitingWindow : std::chrono::milliseconds(0));
  for (;;) {
    exited = tunnel_.exited();
    if (!exited) return fail(exited.error());
    if (*exited) return exited_outcome(run_);
    if (native_io::Clock::now() >= exit_awaited_until) break;
    std::this_thread::sleep_for(kExitingPoll);
  }
  switch (outcome.kind) {
    case ProbeOutcome::Kind::failed:
      // Invalid from a client that is still alive is final; other I/O failures count as pending,
      // so a caller may probe again.
      if (outcome.failure == native_io::IoFailure::invalid) return fail(SupervisorError::readiness_failed);
      return Readiness::pending;
    case ProbeOutcome::Kind::not_ready:
      return Readiness::pending;
    case ProbeOutcome::Kind::ready:
      // Stored on ready alone, so a later pending probe leaves the last observations in place.
      tool_observations_ = std::move(outcome.tool_observations);
      return Readiness::ready;
  }
  return Readiness::pending;
}

// --- the driver ---

NativeDriver::NativeDriver(Config config) : config_(std::move(config)) {}

std::expected<fs::path, SupervisorError> NativeDriver::executable() const {
  if (config_.executable) return *config_.executable;
  auto self = platform::system_processes().executable(::getpid());
  if (!self) return fail(SupervisorError::resources_invalid);
  return *self;
}

// The bundle is resolved and verified before profile and key are touched, so a bundle that fails
// the check never leads to a keychain read.
std::expected<PreparedContext, SupervisorError> NativeDriver::prepare_current() const {
  auto self = executable();
  if (!self) return fail(self.error());
  auto paths = resource_resolver::resolve_for_app(*self);
  if (!paths) return fail(SupervisorError::resources_invalid);
  if (!bundle_integrity::verify(*paths)) return fail(SupervisorError::resources_invalid);
  std::optional<StoredProfile> stored;
  {
    auto store = ProfileStore::for_current_user();
    if (!store) return fail(SupervisorError::profile_invalid);
    auto loaded = store->load();
    if (!loaded) return fail(SupervisorError::profile_invalid);
    stored = std::move(*loaded);
  }
  // A load that succeeds without a profile has its own code, apart from a store that cannot be
  // opened or read.
  if (!stored) return fail(SupervisorError::profile_missing);
  if (!config_.keychain) return fail(SupervisorError::credentials_unavailable);
  auto secret = NativeKeychain(*config_.keychain).read(stored->profile.keychain);
  if (!secret) return fail(SupervisorError::credentials_unavailable);
  return PreparedContext{std::move(*paths), std::move(stored->profile), SecretBuffer(secret->view())};
}

// The run directory comes first, so the lease is held while bundle, profile and key are read. If a
// later step fails, the local owner removes the directory and then releases the lease.
std::expected<PreparedNative, SupervisorError> NativeDriver::prepare() const {
  auto run = RunDirectory::create();
  if (!run) return fail(run.error());
  auto context = prepare_current();
  if (!context) return fail(context.error());
  auto id = random::random_id_hex();
  if (!id) return fail(SupervisorError::resources_invalid);
  return PreparedNative{std::move(*context), std::move(*run), std::move(*id)};
}

// The command line names the environment variable that holds the key and not the key, since other
// processes can read arguments. The last argument makes the client launch this executable again
// with kChildFlag, which leads to child_mode.
std::expected<std::vector<std::string>, SupervisorError> tunnel_arguments(const PreparedNative& prepared,
                                                                          const fs::path& executable) {
  auto quoted = quote_command_path(executable);
  if (!quoted) return fail(quoted.error());
  return std::vector<std::string>{
      prepared.context.paths.tunnel.native(),
      "run",
      "--control-plane.base-url",
      control_plane_url(),
      "--control-plane.initial-poll-timeout",
      "5s",
      "--control-plane.tunnel-id",
      prepared.context.profile.tunnel_id,
      "--control-plane.api-key",
      "env:CONTROL_PLANE_API_KEY",
      "--health.unix-socket",
      (prepared.run.path() / kHealthSocket).native(),
      "--mcp.command",
      *quoted + " " + std::string(kChildFlag),
  };
}

// Besides the key, these are the five values that child_mode reads back, so names and formats must
// change on both sides together.
std::vector<std::string> tunnel_environment(const PreparedNative& prepared) {
  const fs::path& run = prepared.run.path();
  constexpr std::string_view kKeyVariable = "CONTROL_PLANE_API_KEY=";
  const std::string_view key = prepared.context.api_key.view();
  std::vector<std::string> environment;
  // Room for all six entries keeps the vector from reallocating, which would leave the key_entry
  // reference dangling.
  environment.reserve(6);
  // The key's entry is written once, in place: a concatenated temporary or
  // a copy out of an initializer list would leave the key in freed memory.
  std::string& key_entry = environment.emplace_back();
  // Reserving the exact length keeps the appends from reallocating and leaving part of the key
  // behind: the prefix has 22 bytes, so a key of 50 needs 72.
  key_entry.reserve(kKeyVariable.size() + key.size());
  key_entry.append(kKeyVariable).append(key);
  environment.push_back("PAVO_CONNECT_NATIVE_RUN=" + run.native());
  environment.push_back("PAVO_WRITE_PROFILE_ID=" + prepared.context.profile.profile_id);
  environment.push_back("PAVO_WRITE_CONNECTION_ID=" + prepared.connection_id);
  environment.push_back("PAVO_WRITE_BROKER_SOCKET=" + (run / kWriteSocket).native());
  environment.push_back("PAVO_VELLUM_BROKER_SOCKET=" + (run / kVellumSocket).native());
  return environment;
}

std::expected<NativeProcess, SupervisorError> NativeDriver::spawn(PreparedNative prepared) const {
  switch (foreign_chain()) {
    case ForeignChain::none:
      break;
    case ForeignChain::present:
      return fail(SupervisorError::foreign_chain_present);
    case ForeignChain::undecided:
      return fail(SupervisorError::foreign_chain_check_unconfirmed);
  }
  // Time may have passed since prepare, so the path must still lead to the directory created
  // there.
  if (auto valid = prepared.run.validate(); !valid) return fail(valid.error());
  auto self = executable();
  if (!self) return fail(self.error());
  auto arguments = tunnel_arguments(prepared, *self);
  if (!arguments) return fail(arguments.error());

  std::expected<pid_t, int> pid = std::unexpected(0);
  {
    // The only copy of the key outside the prepared context; wiped as soon
    // as the child has its own.
    std::vector<std::string> environment = tunnel_environment(prepared);
    pid = platform::start_session_leader(prepared.context.paths.tunnel, *arguments, environment,
                                         prepared.context.paths.root);
    // Runs whether or not the start worked, and before the strings give their memory back.
    for (std::string& entry : environment) secure_wipe(entry.data(), entry.size());
  }
  if (!pid) return fail(SupervisorError::spawn_failed);
  if (*pid < 0) return fail(SupervisorError::process_ownership_unconfirmed);
  OwnedProcess tunnel(*pid);

  // A half-built chain goes in reverse: brokers, tunnel client, directory.
  // Without a confirmed stop the directory stays for orphan recovery.
  auto abandon = [&](SupervisorError error) -> std::unexpected<SupervisorError> {
    if (!tunnel.stop(std::chrono::nanoseconds::zero())) {
      prepared.run.keep_on_drop();
      return fail(SupervisorError::cleanup_unconfirmed);
    }
    // Called explicitly because the destructor would swallow a failure, which has to replace the
    // original code.
    if (!prepared.run.cleanup()) return fail(SupervisorError::cleanup_unconfirmed);
    return fail(error);
  };

  const BrokerStart start{prepared.run.path(), *pid, prepared.context.profile.profile_id, prepared.connection_id,
                          prepared.context.paths.python};
  // Both starters are tested before either is called, so a missing second one cannot leave the
  // first broker running.
  if (!config_.brokers.start_write || !config_.brokers.start_vellum) return abandon(SupervisorError::resources_invalid);
  auto write = config_.brokers.start_write(start);
  if (!write) return abandon(write.error());
  auto vellum = config_.brokers.start_vellum(start);
  // abandon does not know the write broker, so it is stopped here, before the tunnel client.
  if (!vellum) {
    (*write)->stop();
    write->reset();
    return abandon(vellum.error());
  }
  prepared.context.api_key.wipe();
  return NativeProcess(std::move(prepared.run), std::move(*write), std::move(*vellum), std::move(tunnel));
}

// --- child mode ---

namespace {

// Puts the server's folder first on the module path and runs the server as
// the main module.
constexpr std::string_view kServerBootstrap =
    "import runpy,sys; sys.path.insert(0,sys.argv[1]); runpy.run_path(sys.argv[2],run_name='__main__')";

}  // namespace

std::expected<PythonCommand, SupervisorError> python_command(const BundlePaths& paths, const fs::path& run_dir,
                                                             const fs::path& home, const ChildVariables& variables) {
  const fs::path server_dir = paths.server.parent_path();
  // A bare file name has no parent and the root is its own parent; neither gives a folder for the
  // module path.
  if (server_dir.empty() || server_dir == paths.server) return fail(SupervisorError::resources_invalid);
  PythonCommand command;
  command.program = paths.python;
  // With -I Python ignores its own environment variables and the user's site folder, so the
  // bootstrap has to add the server's folder itself; -B stops it from writing bytecode files.
  // After -c, argv[1] is that folder and argv[2] the server script.
  command.arguments = {paths.python.native(),
                       "-I",
                       "-B",
                       "-c",
                       std::string(kServerBootstrap),
                       server_dir.native(),
                       paths.server.native()};
  command.environment = {
      "PAVO_CONNECT_NATIVE_RUN=" + run_dir.native(),
      "HOME=" + home.native(),
      "PAVO_MCP_DIAGNOSTIC_SOCKET=" + (run_dir / kMcpSocket).native(),
      "PAVO_WRITE_PROFILE_ID=" + variables.profile_id,
      "PAVO_WRITE_CONNECTION_ID=" + variables.connection_id,
      "PAVO_WRITE_BROKER_SOCKET=" + variables.write_socket,
      "PAVO_VELLUM_BROKER_SOCKET=" + variables.vellum_socket,
  };
  command.working_directory = paths.root;
  return command;
}

namespace {

// Without a validated run directory no record is written, and the parent sees a plain exit. _exit
// skips exit handlers and static destructors.
[[noreturn]] void child_exit(const std::optional<fs::path>& run_dir, SupervisorError error) {
  if (run_dir) write_child_error(*run_dir, error);
  ::_exit(kChildExitStatus);
}

// Copies the value, because clearenv may invalidate the pointer. A variable set to nothing stays
// distinct from a missing one.
std::optional<std::string> take_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Accepts an empty text, so the caller checks the length as well.
bool lowercase_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Returns false for an ordinary start; with the flag present it does not return, ending in the
// server program or in child_exit.
bool child_mode(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] != kChildFlag) return false;

  const auto run_text = take_variable("PAVO_CONNECT_NATIVE_RUN");
  const auto profile_id = take_variable("PAVO_WRITE_PROFILE_ID");
  const auto connection_id = take_variable("PAVO_WRITE_CONNECTION_ID");
  const auto write_socket = take_variable("PAVO_WRITE_BROKER_SOCKET");
  const auto vellum_socket = take_variable("PAVO_VELLUM_BROKER_SOCKET");
  // Nothing the parent placed in the environment goes further.
  ::clearenv();

  // Stays empty until the path has passed validation, so no record is written into an unchecked
  // place.
  std::optional<fs::path> record;
  if (argv.size() != 2 || !run_text) child_exit(record, SupervisorError::resources_invalid);
  const fs::path run_dir(*run_text);
  if (!validate_run_path(run_dir)) child_exit(record, SupervisorError::resources_invalid);
  record = run_dir;

  auto paths = resource_resolver::resolve_for_current_app();
  if (!paths) child_exit(record, SupervisorError::resources_invalid);
  constexpr auto ownership = SupervisorError::process_ownership_unconfirmed;
  const pid_t parent = ::getppid();
  // A parent pid of 1 means that the launching client has died and the child was adopted; 0 stands
  // for a parent outside this pid namespace.
  if (parent < 2) child_exit(record, ownership);
  auto parent_exe = platform::system_processes().executable(parent);
  if (!parent_exe || !same_path(*parent_exe, paths->tunnel)) child_exit(record, ownership);
  // The same relation that readiness_observed demands from the other side: the server must live in
  // the group and session led by the tunnel client.
  const auto group = platform::system_processes().process_group(::getpid());
  const auto session = platform::system_processes().session(::getpid());
  if (!group || *group != parent || !session || *session != parent) child_exit(record, ownership);
  if (!profile_id || !connection_id || !write_socket || !vellum_socket) child_exit(record, ownership);
  if (profile_id->size() != 36 || !text::valid_utf8(*profile_id) || connection_id->size() != 64 ||
      !lowercase_hex(*connection_id))
    child_exit(record, ownership);
  // The sockets must be those of this run directory, as tunnel_environment builds them, so values
  // from two different runs cannot be mixed.
  if (!same_path(fs::path(*write_socket), run_dir / kWriteSocket) ||
      !same_path(fs::path(*vellum_socket), run_dir / kVellumSocket))
    child_exit(record, ownership);
  const auto home = profile_store::native_home();
  if (!home) child_exit(record, SupervisorError::profile_invalid);
  auto command = python_command(*paths, run_dir, *home,
                                ChildVariables{*profile_id, *connection_id, *write_socket, *vellum_socket});
  if (!command) child_exit(record, command.error());

  (void)platform::replace_program(command->program, command->arguments, command->environment,
                                  command->working_directory);
  // Reached only when the program could not be replaced, since a successful replacement does not
  // return.
  child_exit(record, SupervisorError::spawn_failed);
}

}  // namespace pavo::native_driver
