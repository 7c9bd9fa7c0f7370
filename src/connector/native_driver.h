// The connector's process layer: the tunnel client runtime as a child that
// this application owns.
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

#include "connector/supervisor_error.h"
#include "platform/process.h"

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

}  // namespace pavo
