/*
 * Runs real programs through run_child and checks what it captures, how it reports their end and
 * what it leaves running. Tests fill a ChildSpec, often through shell(), and read the result: a
 * child that started gives a value even if it fails or is killed, while one that couldn't start
 * gives an error with a failure kind and an errno. Tests of process lifetime read a process id
 * that a script wrote to a file, then poll until that process is gone. They rely on Linux features
 * such as /proc and subreapers.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The script travels as a single argument after -c, so it needs no extra quoting, and the fixed
// path keeps PATH out of the test.
ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", std::move(script)};
  return spec;
}

using std::chrono::steady_clock;

// The process id a script wrote into `file` (written whole by a rename), once
// it is there.
std::optional<pid_t> wait_for_pid_file(const fs::path& file) {
  // The minute is an upper bound for slow machines; the loop returns as soon as a positive number
  // can be read.
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Gone: no such process, or one that has died and only waits to be reaped
// by whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The line looks like "42 (name) S 1 ...", and the name may itself contain spaces and brackets.
  // The last ')' ends it, and the state letter stands two characters further on.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// A killed process takes a moment to disappear, so this polls, and it looks at the process before
// it looks at the clock.
bool gone_within_a_minute(pid_t pid) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (!process_gone(pid)) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A script line that records the shell's own process id in `file`, whole.
std::string record_own_pid(const fs::path& file) {
  // The rename makes the file appear with its content, so a reader can't catch it empty. The path
  // stands in single quotes and so must not contain one.
  return "echo $$ > '" + file.string() + ".new' && mv '" + file.string() + ".new' '" + file.string() + "'";
}

// Setting the permissions after the write gives exactly 0755 whatever the umask is.
void make_executable(const fs::path& path, std::string_view script) {
  write_file(path, script);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitStatus) {
  auto r = run_child(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "out");
  EXPECT_EQ(r->error_output, "err");
  EXPECT_TRUE(r->exited_with(3));
  EXPECT_FALSE(r->signal.has_value());
  EXPECT_FALSE(r->timed_out);
}

TEST(ChildProcess, ArgumentsReachTheProgramUninterpreted) {
  ChildSpec spec;
  spec.program = "/usr/bin/printf";
  // printf repeats its format for each remaining argument, so six arguments give six pieces. The
  // empty one at the end shows as a lone bar, which is why the output ends in two.
  spec.arguments = {"%s|", "$HOME", "*", "a b", "'q'", ";", ""};
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "$HOME|*|a b|'q'|;||");
  EXPECT_TRUE(r->exited_with(0));
}

TEST(ChildProcess, ExitBySignalIsReported) {
  auto r = run_child(shell("kill -TERM $$"));
  ASSERT_TRUE(r.has_value());
  // No exit code is made up for a signal, unlike a shell, which would report 128 + 15 = 143.
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(ChildProcess, BareNamesAreFoundThroughThePathOfTheChildEnvironment) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  make_executable(bin / "pavo-tool", "#!/bin/sh\nprintf found\n");
  write_file(bin / "not-executable", "#!/bin/sh\n");
  fs::create_directory(bin / "a-folder");

  ChildSpec spec;
  spec.program = "pavo-tool";
  // The search goes past two empty components and a relative one before it reaches bin. It uses
  // the PATH given to the child, not the caller's.
  spec.environment = {{"PATH", "::relative:" + bin.string()}};
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "found");

  struct Case {
    std::string program;
    std::string path;
  };
  const Case not_found[] = {
      {"pavo-tool", ""},                         // empty PATH finds nothing
      {"pavo-tool", "::"},                       // nor do empty components
      {"not-executable", bin.string()},          // no execute permission
      {"a-folder", bin.string()},                // not a file
      {"sh", "/nonexistent"},                    // not on this PATH
      {(bin / "missing").string(), bin.string()}  // fixed path that does not exist
  };
  for (const auto& c : not_found) {
    ChildSpec s;
    s.program = c.program;
    s.environment = {{"PATH", c.path}};
    auto failed = run_child(s);
    ASSERT_FALSE(failed.has_value()) << c.program << " with PATH " << c.path;
    EXPECT_EQ(error_of(failed).failure, ChildFailure::not_found) << c.program;
  }

  // A fixed path that exists but cannot be run did not start.
  ChildSpec denied;
  // A name with a slash isn't searched for. The same file reached through PATH was not_found
  // above; named directly it is start_failed with EACCES.
  denied.program = (bin / "not-executable").string();
  auto refused = run_child(denied);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused).failure, ChildFailure::start_failed);
  EXPECT_EQ(error_of(refused).error_number, EACCES);

  // A relative component is no way to reach a program in the current folder.
  ChildSpec relative;
  relative.program = "pavo-tool";
  // The tool does exist at bin/pavo-tool below this folder, so resolving the component against the
  // working folder would run it.
  relative.working_folder = dir.path();
  relative.environment = {{"PATH", "bin"}};
  EXPECT_FALSE(run_child(relative).has_value());
}

TEST(ChildProcess, WorkingFolderAndAFolderThatIsMissing) {
  TempDir dir;
  // pwd -P resolves symbolic links, so the output equals the temporary path only when that path
  // contains none.
  ChildSpec spec = shell("pwd -P");
  spec.working_folder = dir.path();
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, dir.path().string() + "\n");

  spec.working_folder = dir.path() / "missing";
  auto failed = run_child(spec);
  ASSERT_FALSE(failed.has_value());
  // ENOENT here concerns the folder, so the failure kind is what tells it from a program that
  // wasn't found.
  EXPECT_EQ(error_of(failed).failure, ChildFailure::start_failed);
  EXPECT_EQ(error_of(failed).error_number, ENOENT);
}

TEST(ChildProcess, EnvironmentIsInheritedAddedToReplacedOrCleared) {
  ::setenv("PAVO_CHILD_TEST_INHERITED", "kept", 1);
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  // One name is new and one replaces an inherited value. The first value contains an equals sign
  // and a space, which must arrive unchanged.
  spec.environment = {{"PAVO_CHILD_TEST_ADDED", "a=b c"}, {"PAVO_CHILD_TEST_INHERITED", "replaced"}};
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->output.find("PAVO_CHILD_TEST_ADDED=a=b c\n"), std::string::npos);
  EXPECT_NE(r->output.find("PAVO_CHILD_TEST_INHERITED=replaced\n"), std::string::npos);
  // An environment can list a name twice, so finding the new value isn't enough; the old one must
  // be gone.
  EXPECT_EQ(r->output.find("PAVO_CHILD_TEST_INHERITED=kept"), std::string::npos);

  spec.clear_environment = true;
  spec.environment = {{"ONLY", "1"}};
  r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "ONLY=1\n");
  ::unsetenv("PAVO_CHILD_TEST_INHERITED");
}

TEST(ChildProcess, StandardInputIsTheNullDeviceOrTheGivenBytes) {
  ChildSpec spec;
  spec.program = "/bin/cat";
  // With no input set, cat meets the end of its input at once and doesn't wait for a terminal.
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "");
  EXPECT_TRUE(r->exited_with(0));

  // Far more than a pipe holds. Writing everything before reading anything would deadlock, with
  // cat blocked on its output and the caller on its input.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The bytes repeat every 251 positions, which is no divisor of a power-of-two block, so a lost
  // or moved block changes the comparison. Zero bytes occur as well.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  spec.input = big;
  spec.output_cap = big.size();
  r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  // A plain true or false check, so a failure doesn't print megabytes of data.
  EXPECT_TRUE(r->output == big);
  EXPECT_FALSE(r->output_truncated);

  // Input that is set but empty must also end at once.
  spec.input = std::string();
  r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "");
}

TEST(ChildProcess, AChildThatStopsReadingEarlyEndsNormally) {
  // The write end sees EPIPE; SIGPIPE must not end the caller.
  ChildSpec spec = shell("head -c 10 >/dev/null; exit 4");
  // More than a pipe can hold, so the caller still has bytes to write when the child exits.
  spec.input = std::string(8 * 1024 * 1024, 'x');
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_with(4));
}

TEST(ChildProcess, OutputBeyondTheCapIsDrainedNotKept) {
  ChildSpec spec = shell("head -c 2000000 /dev/zero; head -c 5 /dev/zero >&2; exit 0");
  // The cap holds for each stream separately. If reading stopped at 1000 bytes, head would block
  // on a full pipe and the script would never reach its exit.
  spec.output_cap = 1000;
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_with(0));
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_TRUE(r->output_truncated);
  EXPECT_EQ(r->error_output.size(), 5u);
  EXPECT_FALSE(r->error_output_truncated);

  spec.output_cap = 5;
  r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->error_output_truncated);  // exactly the cap is no truncation
}

TEST(ChildProcess, SensitiveCaptureIsReservedUpFrontAndOtherwiseTheSame) {
  // Several reads fill the buffer; reserved at the cap, it never moves, so
  // no freed copy of a secret is left behind.
  ChildSpec spec = shell("head -c 300000 /dev/zero | tr '\\0' k");
  spec.output_cap = 200000;
  spec.sensitive = true;
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited_with(0));
  EXPECT_EQ(r->output, std::string(200000, 'k'));
  EXPECT_TRUE(r->output_truncated);
  EXPECT_GE(r->output.capacity(), spec.output_cap);
  // Reserved at the full cap too, although this script writes nothing to standard error.
  EXPECT_GE(r->error_output.capacity(), spec.output_cap);
}

TEST(ChildProcess, NullDeviceOutputIsNotCaptured) {
  // With nothing captured, the exit status carries the answer. A terminal is a character device as
  // well, so the second test rules out an inherited one.
  ChildSpec spec = shell("printf out; printf err >&2; test -c /dev/stdout && test ! -t 1");
  spec.standard_output = ChildOutput::null_device;
  spec.standard_error = ChildOutput::null_device;
  auto r = run_child(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(r->error_output, "");
  EXPECT_TRUE(r->exited_with(0));
}

TEST(ChildProcess, TheTimeLimitKillsTheChildAndWhatItStarted) {
  // A grandchild that keeps the output pipe open must not keep the caller
  // waiting past the limit either, and must not outlive the child.
  TempDir dir;
  const fs::path grandchild = dir.path() / "grandchild.pid";
  // With a pipe the wait could hang on reading; with the null device there is nothing to read, so
  // the limit has to work in both situations.
  for (ChildOutput how : {ChildOutput::capture, ChildOutput::null_device}) {
    // Removes the file of the previous round, so its process id can't be read again.
    fs::remove(grandchild);
    ChildSpec spec = shell("(" + record_own_pid(grandchild) + "; exec sleep 60) & printf started; wait");
    spec.standard_output = how;
    spec.time_limit = std::chrono::milliseconds(300);
    auto r = run_child(spec);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->timed_out);
    // SIGKILL can't be caught or ignored, so the script has no way to put off its end.
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_FALSE(r->exit_code.has_value());
    const auto pid = wait_for_pid_file(grandchild);
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(gone_within_a_minute(*pid)) << "the grandchild " << *pid << " outlived the time limit";
  }

  // A limit that isn't reached leaves an ordinary result and doesn't delay it.
  ChildSpec quick = shell("exit 0");
  quick.time_limit = std::chrono::seconds(60);
  auto r = run_child(quick);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->exited_with(0));
}

TEST(ChildProcess, DescriptorsAndSignalSettingsOfTheCallerStayBehind) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  // Numbers 0 to 2 are the child's own streams, so a lower descriptor would be present in any
  // case.
  ASSERT_GE(fd, 3);
  sigset_t block, old;
  sigemptyset(&block);
  // A blocked signal stays blocked across exec, and so does an ignored one; the child has to get
  // both settings back to normal.
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);

  // Exit 9 means the descriptor was visible in the child, exit 0 that SIGINT was still ignored;
  // death by SIGINT is the right outcome.
  auto r = run_child(shell("test -e /dev/fd/" + std::to_string(fd) + " && exit 9; kill -INT $$; exit 0"));
  auto term = run_child(shell("kill -TERM $$; exit 0"));

  ::sigaction(SIGINT, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
  // Checked after the caller's settings are restored, because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGINT) << "exit " << r->exit_code.value_or(-1);
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->signal, SIGTERM);
}

TEST(ChildProcess, AChildDiesWithTheProcessThatStartedIt) {
  // A keeper process adopts the orphans of the runner process it starts
  // (a subreaper), so it can tell whether the child outlived the runner
  // killed under it, and reap it either way. The runner runs the child from
  // a second thread, as the blocking pool does.
  TempDir dir;
  const fs::path child_pid = dir.path() / "child.pid";
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  // The keeper leaves through _exit on each path, so it doesn't return into the test runner or
  // repeat its exit handlers.
  if (keeper == 0) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(10);
    const pid_t runner = ::fork();
    if (runner < 0) ::_exit(11);
    if (runner == 0) {
      // exec keeps the process id, so the number the shell recorded is also that of the sleep.
      std::thread worker([&] { (void)run_child(shell(record_own_pid(child_pid) + "; exec sleep 300")); });
      worker.join();
      ::_exit(0);
    }
    // Waits until the child is running before the runner is killed; otherwise there would be
    // nothing to outlive it.
    const auto pid = wait_for_pid_file(child_pid);
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    // Checked after the runner has been killed and reaped, so a failed setup leaves no runner
    // behind.
    if (!pid) ::_exit(12);
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // This works because the orphan has become the keeper's own child. Zero means still alive; if
    // waitpid fails, status is still 0, which isn't death by SIGKILL and gives exit code 14.
    while (::waitpid(*pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() >= deadline) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        ::_exit(13);  // it outlived the runner
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: setup failed; 13: the child outlived the killed runner";
}

}  // namespace
}  // namespace pavo::platform
