// The Linux process readers against real processes: socket peers, groups,
// sessions, executables and group members, including the states a process
// passes through (running, zombie, reaped) and a command name built to
// mislead a naive reader of /proc/<pid>/stat.
#include "platform/linux/linux_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fake/fake_processes.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::platform {
namespace {

namespace fs = std::filesystem;


void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// While it lives, orphaned descendants are re-parented to this process
// rather than to init, so a test can reap them itself.
struct SubreaperScope {
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

std::vector<GroupMember> sorted(std::vector<GroupMember> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return members;
}

TEST(LinuxProcesses, PeerCredentialsNameTheConnectingProcess) {
  LinuxProcesses processes;
  testing::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // A child connects and then waits until it is killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  auto peer = processes.peer_credentials(accepted);
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(peer->pid, child);
  EXPECT_EQ(peer->uid, ::geteuid());
  kill_and_reap(child);
  ::close(accepted);
  ::close(listener);

  // Not a socket, or no descriptor at all.
  EXPECT_NE(error_of(processes.peer_credentials(STDIN_FILENO)), 0);
  EXPECT_EQ(error_of(processes.peer_credentials(-1)), EBADF);
}

TEST(LinuxProcesses, GroupSessionAndExecutableFollowTheProcessThroughItsLife) {
  LinuxProcesses processes;
  testing::TempDir dir;
  // A copy of sleep, so that it can be removed while it runs.
  const fs::path program = dir.path() / "sleeper";
  fs::copy_file("/bin/sleep", program);

  const pid_t leader = testing::start_child({program.string(), "60"}, true);
  EXPECT_TRUE(testing::eventually([&] { return processes.executable(leader).value_or(fs::path()) == program; }));
  EXPECT_EQ(processes.process_group(leader).value_or(0), leader);
  EXPECT_EQ(processes.session(leader).value_or(0), leader);
  EXPECT_EQ(processes.executable(leader).value_or(fs::path()), program);
  EXPECT_EQ(processes.executable(::getpid()).value_or(fs::path()), fs::read_symlink("/proc/self/exe"));

  // A child that stays in our group and session.
  const pid_t member = testing::start_child({program.string(), "60"}, false);
  EXPECT_EQ(processes.process_group(member).value_or(0), ::getpgid(0));
  EXPECT_EQ(processes.session(member).value_or(0), ::getsid(0));

  // Removed while running: the path no longer names what it runs.
  fs::remove(program);
  EXPECT_EQ(error_of(processes.executable(leader)), ENOENT);

  // A zombie keeps its group and session but runs nothing; once reaped it is gone.
  ::kill(leader, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(processes.process_group(leader).value_or(0), leader);
  EXPECT_EQ(error_of(processes.executable(leader)), ENOENT);
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_EQ(error_of(processes.process_group(leader)), ESRCH);
  EXPECT_EQ(error_of(processes.session(leader)), ESRCH);
  EXPECT_EQ(error_of(processes.executable(leader)), ESRCH);
  kill_and_reap(member);
}

TEST(LinuxProcesses, GroupMembersAreListedWithTheirZombies) {
  LinuxProcesses processes;
  testing::TempDir dir;
  // A command name made to look like the end of one: the reader must take
  // the state and group after the last ")".
  const fs::path decoy = dir.path() / "a) Z 1 1";
  fs::copy_file("/bin/sleep", decoy);
  SubreaperScope subreaper;
  // The shell starts a short-lived child and then becomes a long sleep that
  // never reaps it, so the group holds a zombie beside its leader.
  const pid_t leader = testing::start_child(
      {"/bin/sh", "-c", "\"$0\" 0 & \"$0\" 60 & exec \"$0\" 60", decoy.string()}, true);

  std::vector<GroupMember> members;
  EXPECT_TRUE(testing::eventually([&] {
    members = processes.group_members(leader).value_or(std::vector<GroupMember>{});
    const auto zombies = std::count_if(members.begin(), members.end(), [](auto& m) { return m.zombie; });
    return members.size() == 3 && zombies == 1 && processes.executable(leader).value_or(fs::path()) == decoy;
  }));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_NE(std::find(members.begin(), members.end(), GroupMember{leader, false}), members.end());
  EXPECT_EQ(std::count_if(members.begin(), members.end(), [](auto& m) { return m.zombie; }), 1);
  for (const auto& m : members) EXPECT_EQ(::getpgid(m.pid), leader);

  // Killed as a group and reaped: the group is empty. The orphaned members
  // come to us (the subreaper) to be reaped, not to init.
  ::kill(-leader, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  for (const auto& m : members) {
    if (m.pid != leader) {
      EXPECT_EQ(::waitpid(m.pid, &status, 0), m.pid);
    }
  }
  EXPECT_EQ(processes.group_members(leader).value_or(std::vector<GroupMember>{{0, false}}), std::vector<GroupMember>{});
}

TEST(FakeProcesses, AnswersFromItsTableAndItsFailures) {
  FakeProcesses fake;
  fake.set(10, {10, 10, "/opt/pavo/resources/pavo-connect/python/bin/python3.13", false});
  fake.set(11, {10, 10, {}, true});
  fake.set(12, {12, 10, "/bin/sh", false});
  fake.set_peer(3, {1000, 11});
  EXPECT_EQ(fake.process_group(11).value_or(0), 10);
  EXPECT_EQ(fake.session(12).value_or(0), 10);
  EXPECT_EQ(error_of(fake.executable(11)), ENOENT);
  EXPECT_EQ(error_of(fake.executable(99)), ESRCH);
  EXPECT_EQ(fake.peer_credentials(3)->pid, 11);
  EXPECT_EQ(error_of(fake.peer_credentials(4)), ENOTCONN);
  EXPECT_EQ(sorted(*fake.group_members(10)), (std::vector<GroupMember>{{10, false}, {11, true}}));
  fake.fail(10, EPERM);
  EXPECT_EQ(error_of(fake.process_group(10)), EPERM);
  fake.fail(10, 0);
  EXPECT_EQ(fake.process_group(10).value_or(0), 10);
  fake.fail_listing(EMFILE);
  EXPECT_EQ(error_of(fake.group_members(10)), EMFILE);
  fake.remove(12);
  EXPECT_EQ(error_of(fake.session(12)), ESRCH);
}

}  // namespace
}  // namespace pavo::platform
