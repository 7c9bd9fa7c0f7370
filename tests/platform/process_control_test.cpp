// Starting a session leader, looking at it, signalling its group and reaping
// it, against real children; and a program run in place of a forked copy of
// this process.
#include "platform/process_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_processes.h"
#include "test_support.h"

namespace pavo::platform {
namespace {

using testing::error_of;

namespace fs = std::filesystem;

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

std::vector<std::string> nul_separated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> items;
  for (std::string item; std::getline(in, item, '\0');) items.push_back(item);
  return items;
}

// The children of this process, reaped or not, as the kernel lists them per
// thread.
std::set<pid_t> own_children() {
  std::set<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) children.insert(pid);
  }
  return children;
}

bool exits_within_a_minute(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child_state(pid) == ChildState::running) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child_state(pid) == ChildState::exited;
}

TEST(ProcessControl, ASessionLeaderStartsCleanInItsFolderWithOnlyWhatItWasGiven) {
  testing::TempDir dir;
  // What the child must not inherit: an ignored and a blocked signal, an
  // open descriptor, a permissive umask.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
  const mode_t old_umask = ::umask(0);
  testing::write_file(dir.path() / "open", "x");
  std::ifstream held(dir.path() / "open");

  const std::vector<std::string> arguments = {"/bin/sleep", "60"};
  const std::vector<std::string> environment = {"ONLY=this"};
  const auto pid = start_session_leader("/bin/sleep", arguments, environment, dir.path());
  ::umask(old_umask);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error();

  // The program's loader opens its libraries for a moment after the exec:
  // its descriptors are looked at once it sleeps in its own clock_nanosleep.
  const std::string syscall_file = "/proc/" + std::to_string(*pid) + "/syscall";
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(syscall_file);
    long number = -1;
    return in >> number && number == SYS_clock_nanosleep;
  }));

  LinuxProcesses processes;
  EXPECT_EQ(processes.session(*pid), *pid);
  EXPECT_EQ(processes.process_group(*pid), *pid);
  const fs::path proc = "/proc/" + std::to_string(*pid);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::canonical(dir.path()));
  EXPECT_EQ(nul_separated(proc / "cmdline"), arguments);
  EXPECT_EQ(nul_separated(proc / "environ"), environment);
  std::vector<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    descriptors.push_back(entry.path().filename().string());
    EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << entry.path();
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(status_field(*pid, "Umask"), "0077");
  EXPECT_EQ(status_field(*pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(*pid, "SigIgn"), "0000000000000000");

  ASSERT_TRUE(signal_group(*pid, SIGKILL).has_value());
  ASSERT_TRUE(exits_within_a_minute(*pid));
  EXPECT_TRUE(reap_child(*pid));
}

TEST(ProcessControl, AStartThatFailsBeforeTheProgramRunsReportsWhy) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  const std::vector<std::string> arguments = {"/bin/true"};
  const std::set<pid_t> children_before = own_children();
  const struct {
    fs::path program, folder;
    int error;
  } cases[] = {
      {dir.path() / "missing", dir.path(), ENOENT},
      {"/bin/true", dir.path() / "missing", ENOENT},
      {"/bin/true", dir.path() / "file", ENOTDIR},
      {dir.path() / "file", dir.path(), EACCES},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(start_session_leader(c.program, arguments, {}, c.folder)), c.error)
        << c.program << " in " << c.folder;
  }
  // Every child forked on the way was reaped.
  EXPECT_EQ(own_children(), children_before);
}

TEST(ProcessControl, AGroupIsSignalledAndItsLeaderSeenExitedUntilReaped) {
  testing::TempDir dir;
  const auto pid = start_session_leader("/bin/sh", {"/bin/sh", "-c", "/bin/sleep 60 & wait"}, {}, dir.path());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(child_state(*pid), ChildState::running);

  ASSERT_TRUE(signal_group(*pid, SIGTERM).has_value());
  ASSERT_TRUE(exits_within_a_minute(*pid));
  // Looking does not reap: the exit stays visible until the child is reaped,
  // and after that nothing is known of it.
  EXPECT_EQ(child_state(*pid), ChildState::exited);
  EXPECT_TRUE(reap_child(*pid));
  EXPECT_EQ(child_state(*pid), ChildState::unknown);
  EXPECT_FALSE(reap_child(*pid));

  // Not a child of this process; group ids that would name this process's
  // own group or a single process.
  EXPECT_EQ(child_state(::getppid()), ChildState::unknown);
  for (pid_t pgid : {pid_t{0}, pid_t{-1}, -::getpid()})
    EXPECT_EQ(error_of(signal_group(pgid, SIGKILL)), EINVAL) << pgid;
}

TEST(ProcessControl, AProgramReplacesAForkedCopyOrReportsWhyNot) {
  testing::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  // The shell exits with 7 when it runs in `folder` with only the given
  // environment; the copy exits with the errno value when it cannot run.
  const std::vector<std::string> arguments = {
      "/bin/sh", "-c", "[ \"$(pwd -P)\" = \"$1\" ] && [ \"$ONLY\" = this ] && [ -z \"$HOME\" ] && exit 7", "sh",
      folder.string()};
  auto run_in_copy = [&](const fs::path& program, const fs::path& working_folder) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(replace_program(program, arguments, {"ONLY=this"}, working_folder));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run_in_copy("/bin/sh", folder), 7);
  EXPECT_EQ(run_in_copy("/bin/sh", folder / "missing"), ENOENT);
  EXPECT_EQ(run_in_copy(folder / "missing", folder), ENOENT);
}

}  // namespace
}  // namespace pavo::platform
