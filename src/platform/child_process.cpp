#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/secret.h"

extern char** environ;

namespace pavo::platform {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::vector<std::string> env;
  if (!spec.clear_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : spec.environment) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& existing) { return name_of(existing) == name; });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

std::optional<std::string_view> variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (name_of(entry) == name) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A descriptor moved above 0, 1 and 2, where the child's remapping of its
// standard streams cannot overwrite it (a caller that closed its standard
// input gets descriptor 0 from the next open).
std::expected<UniqueFd, int> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  auto read_end = above_standard_streams(UniqueFd(fds[0]));
  auto write_end = above_standard_streams(UniqueFd(fds[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

std::expected<UniqueFd, int> open_null_device(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return above_standard_streams(UniqueFd(fd));
}

// Where the child stopped when it could not become the program.
enum class ExecStage : int { setup = 1, working_folder = 2, exec = 3 };

struct ExecReport {
  ExecStage stage;
  int error_number;
};

// Everything the child needs between fork and exec, prepared beforehand:
// the child of a process with other threads may only make async-signal-safe
// calls (no allocation, no locks another thread may have held at the fork).
struct ExecPlan {
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // nullptr: the caller's
  int streams[3] = {-1, -1, -1};         // above 2; become standard input, output and error
  int report_fd = -1;                    // above 2, close-on-exec: an ExecReport when exec fails
  unsigned open_max = 0;                 // highest descriptor to close should close_range be missing
  pid_t parent = 0;
};

void close_between(unsigned first, unsigned last, unsigned open_max) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd <= open_max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void report_exec_failure(int report_fd, ExecStage stage) {
  const ExecReport report{stage, errno};
  (void)!::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

[[noreturn]] void become_program(const ExecPlan& plan) {
  // The child leads a process group of its own, so that giving up on it
  // ends what it started as well.
  if (::setpgid(0, 0) != 0) report_exec_failure(plan.report_fd, ExecStage::setup);
  // The child dies with this process: a killed application leaves no curl
  // or interpreter writing into its folders. The signal is tied to the
  // thread that forked, which is the one waiting in `run_child` until the
  // child is reaped; it cannot end first unless the whole process does. A
  // parent that died before this line is caught by its process id, since the
  // child was then handed to another.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_exec_failure(plan.report_fd, ExecStage::setup);
  if (::getppid() != plan.parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);  // reserved ones refuse
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.streams[target], target) < 0) report_exec_failure(plan.report_fd, ExecStage::setup);
  }
  // Whatever else this process holds open (databases, sockets, other
  // children's pipes) stays out of the child.
  const auto report = static_cast<unsigned>(plan.report_fd);
  close_between(STDERR_FILENO + 1, report - 1, plan.open_max);
  close_between(report + 1, ~0U, plan.open_max);
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0)
    report_exec_failure(plan.report_fd, ExecStage::working_folder);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, plan.envp);
  report_exec_failure(plan.report_fd, ExecStage::exec);
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the
// process: the signal is blocked on this thread for the write, and one that
// the write raised is taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return written;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reaps the child; a blocking wait, retried while interrupted. Nothing when
// the child cannot be waited for (someone else reaped it).
std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// The started child until it is reaped. Leaving `run_child` by any other
// path (a failed wait, an exception) gives up on it: its whole process group
// is killed and it is reaped, so the runner never returns while its child or
// what the child started runs on.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() { (void)end(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Waits for the child's own end.
  std::optional<int> reap() { return wait_for(std::exchange(pid_, 0)); }
  // Kills the child's group, then reaps it.
  std::optional<int> end() {
    if (pid_ <= 0) return std::nullopt;
    // The child leads its own group and is not reaped yet, so the group id
    // cannot belong to anyone else.
    ::kill(-pid_, SIGKILL);
    return reap();
  }
  // Reaped already, or lost to someone else's wait: its process id may
  // name another process by now and must not be signalled.
  void release() { pid_ = 0; }

 private:
  pid_t pid_;
};

struct Capture {
  UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
};

}  // namespace

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_variable) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    std::size_t end = path_variable.find(':', start);
    if (end == std::string_view::npos) end = path_variable.size();
    const std::string_view dir = path_variable.substr(start, end - start);
    start = end + 1;
    // Empty and relative components name the current folder of whoever
    // runs the search; they are not trusted.
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec) {
  if (spec.program.empty() || spec.program.find('\0') != std::string::npos)
    return std::unexpected(ChildError{ChildFailure::not_found, ENOENT});

  std::vector<std::string> env = child_environment(spec);
  fs::path executable;
  if (spec.program.find('/') != std::string::npos) {
    executable = spec.program;
  } else {
    auto found = find_in_path(spec.program, variable(env, "PATH").value_or(std::string_view{}));
    if (!found) return std::unexpected(ChildError{ChildFailure::not_found, ENOENT});
    executable = std::move(*found);
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(spec.arguments.size() + 1);
  argv_storage.push_back(spec.program);
  argv_storage.insert(argv_storage.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start_failed = [](int err) { return std::unexpected(ChildError{ChildFailure::start_failed, err}); };

  // The child's ends of its standard streams, and the parent's ends of the
  // pipes among them.
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  UniqueFd child_streams[3];
  if (spec.input) {
    auto p = make_pipe();
    if (!p) return start_failed(p.error());
    in_pipe = std::move(*p);
    child_streams[0] = std::move(in_pipe->read_end);
  } else {
    auto null_in = open_null_device(O_RDONLY);
    if (!null_in) return start_failed(null_in.error());
    child_streams[0] = std::move(*null_in);
  }
  auto route = [&](ChildOutput how, std::optional<Pipe>& slot, UniqueFd& child_end) -> int {
    if (how == ChildOutput::null_device) {
      auto null_out = open_null_device(O_WRONLY);
      if (!null_out) return null_out.error();
      child_end = std::move(*null_out);
      return 0;
    }
    auto p = make_pipe();
    if (!p) return p.error();
    slot = std::move(*p);
    child_end = std::move(slot->write_end);
    return 0;
  };
  if (const int err = route(spec.standard_output, out_pipe, child_streams[1]); err != 0) return start_failed(err);
  if (const int err = route(spec.standard_error, err_pipe, child_streams[2]); err != 0) return start_failed(err);
  if (!spec.working_folder.empty()) {
    // Checked here as well, so that a missing folder is reported as such
    // even before the child tries it.
    struct stat st {};
    if (::stat(spec.working_folder.c_str(), &st) != 0) return start_failed(errno);
    if (!S_ISDIR(st.st_mode)) return start_failed(ENOTDIR);
  }
  auto report = make_pipe();
  if (!report) return start_failed(report.error());

  ExecPlan plan;
  plan.executable = executable.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_folder = spec.working_folder.empty() ? nullptr : spec.working_folder.c_str();
  for (int i = 0; i < 3; ++i) plan.streams[i] = child_streams[i].get();
  plan.report_fd = report->write_end.get();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.open_max = open_max > 0 ? static_cast<unsigned>(open_max) : 65536U;
  plan.parent = ::getpid();

  // Every signal stays blocked across the fork, so no handler of this
  // process runs in the child before the child has reset them. `_Fork`
  // runs no fork handlers, which could take locks in the child.
  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t pid = ::_Fork();
  if (pid == 0) become_program(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) return start_failed(fork_error);
  // Also from this side, so that the group exists before anything here
  // signals it; the child's own call makes it so before it execs.
  ::setpgid(pid, pid);
  ChildGuard guard(pid);

  // The child's ends belong to the child now.
  for (auto& end : child_streams) end.reset();
  report->write_end.reset();
  ExecReport failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t r = ::read(report->read_end.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  report->read_end.reset();
  if (got == sizeof failure) {
    (void)guard.reap();
    const int rc = failure.error_number;
    const bool missing = failure.stage == ExecStage::exec && (rc == ENOENT || rc == ENOTDIR);
    return std::unexpected(ChildError{missing ? ChildFailure::not_found : ChildFailure::start_failed, rc});
  }

  // A plain time point beside a flag: GCC's optimiser takes an optional
  // time point for possibly unset here and warns.
  const bool limited = spec.time_limit.has_value();
  const Clock::time_point deadline = limited ? Clock::now() + *spec.time_limit : Clock::time_point::max();
  ChildResult result;

  UniqueFd in_fd;
  if (in_pipe) {
    in_fd = std::move(in_pipe->write_end);
    set_nonblocking(in_fd.get());
    if (spec.input->empty()) in_fd.reset();
  }
  Capture captures[2];
  if (out_pipe) {
    captures[0] = Capture{std::move(out_pipe->read_end), &result.output, &result.output_truncated};
  }
  if (err_pipe) {
    captures[1] = Capture{std::move(err_pipe->read_end), &result.error_output, &result.error_output_truncated};
  }
  for (auto& c : captures) {
    if (!c.fd.valid()) continue;
    set_nonblocking(c.fd.get());
    if (spec.sensitive) c.sink->reserve(spec.output_cap);
  }

  auto fail_wait = [&](int err) {
    (void)guard.end();
    return std::unexpected(ChildError{ChildFailure::wait_failed, err});
  };

  std::size_t written = 0;
  char buffer[65536];
  struct WipeOnExit {
    char* data;
    std::size_t size;
    bool active;
    ~WipeOnExit() {
      if (active) secure_wipe(data, size);
    }
  } wipe_buffer{buffer, sizeof buffer, spec.sensitive};
  while (in_fd.valid() || captures[0].fd.valid() || captures[1].fd.valid()) {
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    struct pollfd fds[3];
    int slots[3];
    nfds_t n = 0;
    if (in_fd.valid()) {
      slots[n] = -1;
      fds[n++] = {in_fd.get(), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (!captures[i].fd.valid()) continue;
      slots[n] = i;
      fds[n++] = {captures[i].fd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_wait(errno);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (slots[k] < 0) {
        const std::string& input = *spec.input;
        const ssize_t w = write_without_sigpipe(in_fd.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A reader that went away (EPIPE) simply gets no more input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_fd.reset();
        continue;
      }
      Capture& c = captures[slots[k]];
      const ssize_t r = ::read(c.fd.get(), buffer, sizeof buffer);
      if (r > 0) {
        const std::size_t got = static_cast<std::size_t>(r);
        const std::size_t room = spec.output_cap - std::min(spec.output_cap, c.sink->size());
        c.sink->append(buffer, std::min(room, got));
        if (got > room) *c.truncated = true;
      } else if (r == 0) {
        c.fd.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return fail_wait(errno);
      }
    }
  }
  in_fd.reset();
  for (auto& c : captures) c.fd.reset();

  int status = 0;
  if (!result.timed_out && limited) {
    // The pipes are closed (or there were none); the child may still run.
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        guard.release();
        break;
      }
      if (done < 0 && errno != EINTR) {
        const int err = errno;
        guard.release();
        return std::unexpected(ChildError{ChildFailure::wait_failed, err});
      }
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!result.timed_out) {
      result.exit_code = WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
      result.signal = WIFSIGNALED(status) ? std::optional(WTERMSIG(status)) : std::nullopt;
      return result;
    }
  }
  const auto reaped = result.timed_out ? guard.end() : guard.reap();
  if (!reaped) return std::unexpected(ChildError{ChildFailure::wait_failed, errno});
  if (WIFEXITED(*reaped)) result.exit_code = WEXITSTATUS(*reaped);
  if (WIFSIGNALED(*reaped)) result.signal = WTERMSIG(*reaped);
  return result;
}

}  // namespace pavo::platform
