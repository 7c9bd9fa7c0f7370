#include "platform/process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace pavo::platform {
namespace {

// Null-terminated pointer arrays over strings that outlive them. execve
// takes pointers to non-const characters but writes through none of them.
std::vector<char*> exec_pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void report_and_exit(int error_fd, int error) {
  ssize_t n;
  do {
    n = ::write(error_fd, &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

// A step that fails between fork and exec is reported through a
// close-on-exec pipe and fails the start. The child only makes
// async-signal-safe calls: everything it needs is prepared before the fork.
std::expected<pid_t, int> start_session_leader(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment,
                                               const std::filesystem::path& working_folder) {
  std::vector<char*> argv = exec_pointers(arguments);
  std::vector<char*> envp = exec_pointers(environment);
  files::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return std::unexpected(errno);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  files::UniqueFd error_read(pipe_fds[0]);
  files::UniqueFd error_write(pipe_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    const int report = error_write.get();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      ::signal(s, SIG_DFL);
    }
    ::umask(077);
    if (::setsid() < 0) report_and_exit(report, errno);
    if (::chdir(working_folder.c_str()) != 0) report_and_exit(report, errno);
    for (int target = 0; target < 3; ++target)
      if (::dup2(null_fd.get(), target) < 0) report_and_exit(report, errno);
    // Keep only the three streams and the report pipe (closed on exec).
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    ::execve(program.c_str(), argv.data(), envp.data());
    report_and_exit(report, errno);
  }
  error_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof(child_error));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  const int error = n > 0 ? child_error : errno;
  (void)reap_child(pid);
  return std::unexpected(error);
}

int replace_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::filesystem::path& working_folder) {
  if (::chdir(working_folder.c_str()) == 0) {
    std::vector<char*> argv = exec_pointers(arguments);
    std::vector<char*> envp = exec_pointers(environment);
    ::execve(program.c_str(), argv.data(), envp.data());
  }
  return errno;
}

// waitid without reaping: anything but an answer about exactly this child
// is unknown.
ChildState child_state(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  info.si_pid = 0;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ChildState::unknown;
  if (info.si_pid == 0) return ChildState::running;
  if (info.si_pid == pid) return ChildState::exited;
  return ChildState::unknown;
}

bool reap_child(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == pid;
}

std::expected<void, int> signal_group(pid_t pgid, int signal_number) {
  if (pgid < 1) return std::unexpected(EINVAL);
  if (::kill(-pgid, signal_number) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace pavo::platform
