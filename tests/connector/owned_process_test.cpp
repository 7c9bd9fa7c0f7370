// The owned tunnel-client process against real children: stop with its
// grace and SIGKILL, reaping, the group checks, and the refusals that keep a
// process that is not provably ours from ever being signalled.
#include "connector/native_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fake/fake_processes.h"
#include "platform/linux/linux_processes.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr SupervisorError kOwnership = SupervisorError::process_ownership_unconfirmed;
constexpr SupervisorError kCleanup = SupervisorError::cleanup_unconfirmed;

bool alive_and_unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

bool reaped_already(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A shell leading its own session that reports, through a file, that its
// signal dispositions are in place, then goes on with `rest` (by default it
// waits in children of its own group).
struct ShellLeader {
  testing::TempDir dir;
  pid_t pid = -1;

  explicit ShellLeader(const std::string& setup, const std::string& rest = "while :; do sleep 1; done") {
    const std::string ready = (dir.path() / "ready").string();
    pid = testing::start_child({"/bin/sh", "-c", "exec 2>/dev/null; " + setup + "; : > \"$0\"; " + rest, ready}, true);
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(ready); }));
  }
};

// Orphans of the groups below come back to this process, so it can keep
// them as zombies and reap them itself.
struct SubreaperScope {
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(OwnedProcess, ChildIgnoringTermIsKilledAfterTheGraceAndReaped) {
  ShellLeader shell("trap '' TERM");
  OwnedProcess child(shell.pid);
  platform::LinuxProcesses processes;

  EXPECT_TRUE(child.stop(milliseconds(50)).has_value());
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(reaped_already(shell.pid));
  // The whole group got SIGKILL: the shell's own child is gone too (its new
  // parent reaps it).
  ASSERT_TRUE(testing::eventually([&] {
    auto members = processes.group_members(shell.pid);
    return members && std::all_of(members->begin(), members->end(), [](auto& m) { return m.zombie; });
  }));
  auto members = processes.group_members(shell.pid);
  ASSERT_TRUE(members.has_value());
  for (const auto& m : *members) EXPECT_TRUE(m.zombie) << m.pid;

  // Once reaped the id is never used again: a second stop does nothing,
  // signal and exited refuse.
  EXPECT_TRUE(child.stop(milliseconds(5000)).has_value());
  EXPECT_EQ(error_of(child.signal(SIGTERM)), kOwnership);
  EXPECT_EQ(error_of(child.exited()), kOwnership);
  EXPECT_EQ(error_of(child.group_has_no_live_members()), kOwnership);
}

TEST(OwnedProcess, TermReachesTheWholeGroupBeforeKill) {
  SubreaperScope subreaper;
  // A member started before the leader ignores SIGTERM keeps the default
  // action; the leader then becomes a program that never reaps it.
  ShellLeader shell("/bin/sleep 60 & trap '' TERM", "exec /bin/sleep 60");
  platform::LinuxProcesses processes;
  pid_t member = -1;
  ASSERT_TRUE(testing::eventually([&] {
    auto members = processes.group_members(shell.pid);
    auto exe = processes.executable(shell.pid);
    if (!members || members->size() != 2 || !exe || exe->filename() != "sleep") return false;
    for (const auto& m : *members) {
      if (m.pid != shell.pid && !m.zombie) member = m.pid;
    }
    return member > 0;
  }));
  ASSERT_GT(member, 0);
  OwnedProcess child(shell.pid);
  // Even with no grace at all, the member ends by SIGTERM: it came first,
  // and SIGKILL then ended the leader that ignored it.
  ASSERT_TRUE(child.stop(milliseconds(0)).has_value());
  EXPECT_TRUE(reaped_already(shell.pid));
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(OwnedProcess, ExitedChildIsSignalledThroughItsGroupAndReaped) {
  const pid_t pid = testing::start_child({"/bin/true"}, true);
  OwnedProcess child(pid);
  ASSERT_TRUE(testing::eventually([&] { return child.exited().value_or(false); }));
  EXPECT_TRUE(child.exited().value());
  EXPECT_TRUE(child.group_has_no_live_members().value());
  EXPECT_TRUE(child.signal(SIGTERM).has_value());  // a zombie leader needs no ownership check
  EXPECT_TRUE(child.stop(milliseconds(0)).has_value());
  EXPECT_TRUE(child.reaped());
  EXPECT_TRUE(reaped_already(pid));
}


// A leader that starts one member, waits until that member has exited or
// is running, and then exits itself. The member is left unreaped.
pid_t leader_leaving(bool member_stays, pid_t& member) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    const pid_t m = ::fork();
    if (m == 0) {
      if (member_stays) {
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    if (!member_stays) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(m), &info, WEXITED | WNOWAIT);
    }
    (void)!::write(pipe_fds[1], &m, sizeof(m));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  member = -1;
  (void)!::read(pipe_fds[0], &member, sizeof(member));
  ::close(pipe_fds[0]);
  return leader;
}

TEST(OwnedProcess, GroupWithOnlyAZombieLeftHasNoLiveMembers) {
  SubreaperScope subreaper;
  pid_t member = -1;
  const pid_t leader = leader_leaving(false, member);
  ASSERT_GT(leader, 0);
  ASSERT_GT(member, 0);
  OwnedProcess child(leader);
  ASSERT_TRUE(testing::eventually([&] { return child.exited().value_or(false); }));
  EXPECT_EQ(::getpgid(member), leader);  // still there, as a zombie of its group
  EXPECT_TRUE(child.group_has_no_live_members().value());
  EXPECT_TRUE(child.stop(milliseconds(0)).has_value());
  int status = 0;
  EXPECT_EQ(::waitpid(member, &status, 0), member);
}

TEST(OwnedProcess, GroupWithARunningMemberIsNotEmpty) {
  SubreaperScope subreaper;
  pid_t member = -1;
  const pid_t leader = leader_leaving(true, member);
  ASSERT_GT(member, 0);
  OwnedProcess child(leader);
  ASSERT_TRUE(testing::eventually([&] { return child.exited().value_or(false); }));
  EXPECT_FALSE(child.group_has_no_live_members().value());
  // Stopping the group takes the member down with the leader.
  EXPECT_TRUE(child.stop(milliseconds(0)).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFSIGNALED(status));

  // While the leader runs, the group is never empty.
  const pid_t running = testing::start_child({"/bin/sleep", "60"}, true);
  EXPECT_FALSE(OwnedProcess(running).group_has_no_live_members().value());
  kill_and_reap(running);
}

TEST(OwnedProcess, NothingIsSignalledWithoutConfirmedOwnership) {
  // A child that stays in our own group and session: signalling "its group"
  // would signal us.
  const pid_t in_our_group = testing::start_child({"/bin/sleep", "60"}, false);
  OwnedProcess not_leader(in_our_group);
  EXPECT_EQ(error_of(not_leader.signal(SIGKILL)), kOwnership);
  EXPECT_EQ(error_of(not_leader.stop(milliseconds(0))), kOwnership);
  EXPECT_FALSE(not_leader.exited().value());
  EXPECT_TRUE(alive_and_unreaped(in_our_group));
  kill_and_reap(in_our_group);

  // Not our child at all, or no process id.
  for (pid_t pid : {::getppid(), pid_t{1}, pid_t{-5}}) {
    OwnedProcess stranger(pid);
    EXPECT_EQ(error_of(stranger.exited()), kOwnership) << pid;
    EXPECT_EQ(error_of(stranger.signal(0)), kOwnership) << pid;
    EXPECT_EQ(error_of(stranger.group_has_no_live_members()), kOwnership) << pid;
  }
}

TEST(OwnedProcess, OwnershipAnswersThatCannotBeTrustedRefuse) {
  const pid_t pid = testing::start_child({"/bin/sleep", "60"}, true);
  platform::FakeProcesses fake;
  OwnedProcess child(pid, fake);

  // The group or the session is someone else's.
  fake.set(pid, {pid + 1, pid, "/bin/sleep", false});
  EXPECT_EQ(error_of(child.signal(SIGKILL)), kOwnership);
  fake.set(pid, {pid, 1, "/bin/sleep", false});
  EXPECT_EQ(error_of(child.signal(SIGKILL)), kOwnership);
  // A failure other than "no such process" decides at once.
  fake.fail(pid, EPERM);
  EXPECT_EQ(error_of(child.signal(SIGKILL)), kOwnership);
  // "No such process" for a child that still runs is tried again for a
  // moment, then refused.
  fake.fail(pid, ESRCH);
  EXPECT_EQ(error_of(child.signal(SIGKILL)), kOwnership);
  EXPECT_TRUE(alive_and_unreaped(pid));

  // Confirmed: the signal reaches the real group.
  fake.fail(pid, 0);
  fake.set(pid, {pid, pid, "/bin/sleep", false});
  EXPECT_TRUE(child.signal(SIGKILL).has_value());
  ASSERT_TRUE(testing::eventually([&] { return child.exited().value_or(false); }));
  EXPECT_TRUE(child.exited().value());

  // A group listing that cannot be read, or a live member in the listing.
  fake.fail_listing(EMFILE);
  EXPECT_EQ(error_of(child.group_has_no_live_members()), kCleanup);
  fake.fail_listing(0);
  fake.set(pid + 100000, {pid, pid, "/bin/sh", false});
  EXPECT_FALSE(child.group_has_no_live_members().value());
  fake.set(pid + 100000, {pid, pid, {}, true});
  EXPECT_TRUE(child.group_has_no_live_members().value());
  EXPECT_TRUE(child.stop(milliseconds(0)).has_value());
}

TEST(OwnedProcess, GraceIsCappedAtFiveSeconds) {
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds given, waited;
  } cases[] = {
      {milliseconds(2000), milliseconds(2000)},
      {milliseconds(5000), milliseconds(5000)},
      {milliseconds(5000) + nanoseconds(1), milliseconds(5000)},
      {milliseconds(7000), milliseconds(5000)},
      {milliseconds(0), milliseconds(0)},
      {milliseconds(-3), milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(OwnedProcess::capped_grace(c.given), c.waited) << c.given.count();
}

TEST(SupervisorError, CodesAreTheConnectorTable) {
  EXPECT_EQ(code(SupervisorError::operation_busy), "connect_operation_busy");
  EXPECT_EQ(code(SupervisorError::resources_invalid), "connect_resources_invalid");
  EXPECT_EQ(code(kOwnership), "connect_process_ownership_unconfirmed");
  EXPECT_EQ(static_cast<int>(kOwnership), 12);
  EXPECT_EQ(code(kCleanup), "connect_cleanup_unconfirmed");
  EXPECT_EQ(static_cast<int>(kCleanup), 13);
  EXPECT_EQ(code(SupervisorError::app_shutting_down), "connect_app_shutting_down");
}

}  // namespace
}  // namespace pavo
