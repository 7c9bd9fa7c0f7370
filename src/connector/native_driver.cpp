#include "connector/native_driver.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace pavo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kOwnershipWindow{1000};
constexpr milliseconds kOwnershipPoll{1};
constexpr milliseconds kExitWindow{1000};
constexpr milliseconds kStopPoll{10};

enum class ChildStatus { running, exited, unknown };

// waitid without reaping: has our child `pid` exited? Anything but an
// answer about exactly this child (not ours, already reaped, a failure) is
// unknown.
ChildStatus child_status(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  info.si_pid = 0;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildStatus::unknown;
  if (info.si_pid == 0) return ChildStatus::running;
  if (info.si_pid == pid) return ChildStatus::exited;
  return ChildStatus::unknown;
}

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
    switch (child_status(pid)) {
      case ChildStatus::exited:
        return true;
      case ChildStatus::unknown:
        return unconfirmed_ownership();
      case ChildStatus::running:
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

std::expected<bool, SupervisorError> OwnedProcess::exited() const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();
  switch (child_status(pid_)) {
    case ChildStatus::exited:
      return true;
    case ChildStatus::running:
      return false;
    case ChildStatus::unknown:
      break;
  }
  return unconfirmed_ownership();
}

std::expected<bool, SupervisorError> OwnedProcess::group_has_no_live_members() const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();
  switch (child_status(pid_)) {
    case ChildStatus::running:
      return false;
    case ChildStatus::unknown:
      return unconfirmed_ownership();
    case ChildStatus::exited:
      break;
  }
  // Two scans in a row, so that a member forked while the first one read
  // /proc is seen by the second.
  for (int scan = 0; scan < 2; ++scan) {
    auto members = processes_->group_members(pid_);
    if (!members) return unconfirmed_cleanup();
    for (const platform::GroupMember& member : *members) {
      if (member.pid == 0 || member.pid == pid_) continue;
      if (member.pid < 0) return unconfirmed_cleanup();
      if (!member.zombie) return false;
    }
  }
  return true;
}

std::expected<void, SupervisorError> OwnedProcess::signal(int signal_number) const {
  if (pid_ < 0 || reaped_) return unconfirmed_ownership();

  // Ownership: our child, still leading its own group and session. A
  // transient ESRCH is tried again for a moment; any other answer decides.
  const auto deadline = Clock::now() + kOwnershipWindow;
  for (;;) {
    const ChildStatus status = child_status(pid_);
    if (status == ChildStatus::unknown) return unconfirmed_ownership();
    if (status == ChildStatus::exited) break;
    const auto group = processes_->process_group(pid_);
    const auto session = processes_->session(pid_);
    if (group && session && *group == pid_ && *session == pid_) break;
    if ((group && *group != pid_) || (session && *session != pid_)) return unconfirmed_ownership();
    if ((!group && group.error() != ESRCH) || (!session && session.error() != ESRCH)) return unconfirmed_ownership();
    if (Clock::now() >= deadline) return unconfirmed_ownership();
    std::this_thread::sleep_for(kOwnershipPoll);
  }

  if (::kill(-pid_, signal_number) == 0) return {};
  const int error = errno;
  if (error != EPERM && error != ESRCH) return unconfirmed_cleanup();

  // The group could not be signalled: fine only if its leader has exited
  // and, when a member refused the signal, nothing of the group runs.
  auto leader_exited = await_exit(pid_, kOwnershipWindow, kOwnershipPoll);
  if (!leader_exited) return std::unexpected(leader_exited.error());
  if (!*leader_exited) return unconfirmed_cleanup();
  if (error == ESRCH) return {};
  auto empty = group_has_no_live_members();
  if (!empty) return std::unexpected(empty.error());
  auto gone = exited();
  if (!gone) return std::unexpected(gone.error());
  if (*empty && *gone) return {};
  return unconfirmed_cleanup();
}

std::chrono::nanoseconds OwnedProcess::capped_grace(std::chrono::nanoseconds grace) {
  return std::clamp<std::chrono::nanoseconds>(grace, std::chrono::nanoseconds::zero(), kMaxGrace);
}

std::expected<void, SupervisorError> OwnedProcess::stop(std::chrono::nanoseconds grace) {
  if (reaped_) return {};
  if (auto sent = signal(SIGTERM); !sent) return sent;

  // The whole grace, even when the group ends earlier: the chain's members
  // get the same time to finish whatever the leader does.
  const auto grace_end = Clock::now() + capped_grace(grace);
  for (auto now = Clock::now(); now < grace_end; now = Clock::now())
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, grace_end - now));

  if (auto sent = signal(SIGKILL); !sent) return sent;
  if (pid_ < 0) return unconfirmed_ownership();
  auto child_exited = await_exit(pid_, kExitWindow, kStopPoll);
  if (!child_exited) return std::unexpected(child_exited.error());
  if (!*child_exited) return unconfirmed_cleanup();

  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid_) return unconfirmed_cleanup();
  reaped_ = true;
  return {};
}

}  // namespace pavo
