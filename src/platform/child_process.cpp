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

namespace {

std::unexpected<ChildError> start_failed(int error_number) {
  return std::unexpected(ChildError{ChildFailure::start_failed, error_number});
}

std::unexpected<ChildError> wait_failed(int error_number) {
  return std::unexpected(ChildError{ChildFailure::wait_failed, error_number});
}

// The program as exec gets it: the file that runs, the argument vector
// (the program as given first) and the environment, with the pointer
// arrays over them that `plan_exec` fills.
struct Launch {
  fs::path executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::expected<Launch, ChildError> resolve_launch(const ChildSpec& spec) {
  if (spec.program.empty() || spec.program.find('\0') != std::string::npos)
    return std::unexpected(ChildError{ChildFailure::not_found, ENOENT});
  Launch launch;
  launch.environment = child_environment(spec);
  if (spec.program.find('/') != std::string::npos) {
    launch.executable = spec.program;
  } else {
    auto found = find_in_path(spec.program, variable(launch.environment, "PATH").value_or(std::string_view{}));
    if (!found) return std::unexpected(ChildError{ChildFailure::not_found, ENOENT});
    launch.executable = std::move(*found);
  }
  launch.arguments.reserve(spec.arguments.size() + 1);
  launch.arguments.push_back(spec.program);
  launch.arguments.insert(launch.arguments.end(), spec.arguments.begin(), spec.arguments.end());
  return launch;
}

// The child's ends of its standard streams, and this side's ends of the
// pipes among them.
struct Streams {
  UniqueFd child[3];
  UniqueFd input;         // written to, when the child has input
  UniqueFd output;        // read from, when standard output is captured
  UniqueFd error_output;  // read from, when standard error is captured
};

// The null device for an output, or a pipe whose read end stays here.
int route_output(ChildOutput how, UniqueFd& child_end, UniqueFd& own_end) {
  if (how == ChildOutput::null_device) {
    auto null_out = open_null_device(O_WRONLY);
    if (!null_out) return null_out.error();
    child_end = std::move(*null_out);
    return 0;
  }
  auto p = make_pipe();
  if (!p) return p.error();
  own_end = std::move(p->read_end);
  child_end = std::move(p->write_end);
  return 0;
}

std::expected<Streams, int> open_streams(const ChildSpec& spec) {
  Streams streams;
  if (spec.input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    streams.child[0] = std::move(p->read_end);
    streams.input = std::move(p->write_end);
  } else {
    auto null_in = open_null_device(O_RDONLY);
    if (!null_in) return std::unexpected(null_in.error());
    streams.child[0] = std::move(*null_in);
  }
  if (const int err = route_output(spec.standard_output, streams.child[1], streams.output); err != 0)
    return std::unexpected(err);
  if (const int err = route_output(spec.standard_error, streams.child[2], streams.error_output); err != 0)
    return std::unexpected(err);
  return streams;
}

// Checked here as well, so that a missing folder is reported as such even
// before the child tries it. 0 or the errno value.
int check_working_folder(const fs::path& folder) {
  if (folder.empty()) return 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

// The child's plan, pointing into `launch` (whose pointer arrays are filled
// here), `spec` and `streams`, which outlive the fork.
ExecPlan plan_exec(const ChildSpec& spec, Launch& launch, const Streams& streams, int report_fd) {
  for (auto& a : launch.arguments) launch.argv.push_back(a.data());
  launch.argv.push_back(nullptr);
  for (auto& e : launch.environment) launch.envp.push_back(e.data());
  launch.envp.push_back(nullptr);
  ExecPlan plan;
  plan.executable = launch.executable.c_str();
  plan.argv = launch.argv.data();
  plan.envp = launch.envp.data();
  plan.working_folder = spec.working_folder.empty() ? nullptr : spec.working_folder.c_str();
  for (int i = 0; i < 3; ++i) plan.streams[i] = streams.child[i].get();
  plan.report_fd = report_fd;
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.open_max = open_max > 0 ? static_cast<unsigned>(open_max) : 65536U;
  plan.parent = ::getpid();
  return plan;
}

// Forks the child that becomes the program and makes it the leader of its
// own group. Every signal stays blocked across the fork, so no handler of
// this process runs in the child before the child has reset them. `_Fork`
// runs no fork handlers, which could take locks in the child.
std::expected<pid_t, int> fork_program(const ExecPlan& plan) {
  sigset_t all, caller_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  const pid_t pid = ::_Fork();
  if (pid == 0) become_program(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (pid < 0) return std::unexpected(fork_error);
  // Also from this side, so that the group exists before anything here
  // signals it; the child's own call makes it so before it execs.
  ::setpgid(pid, pid);
  return pid;
}

// Why the child could not become the program; nothing when it did (exec
// closed the report pipe without a word).
std::optional<ChildError> read_exec_report(UniqueFd read_end) {
  ExecReport failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t r = ::read(read_end.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  if (got != sizeof failure) return std::nullopt;
  const int rc = failure.error_number;
  const bool missing = failure.stage == ExecStage::exec && (rc == ENOENT || rc == ENOTDIR);
  return ChildError{missing ? ChildFailure::not_found : ChildFailure::start_failed, rc};
}

// How long the child may run. A plain time point beside a flag: GCC's
// optimiser takes an optional time point for possibly unset and warns.
struct TimeLimit {
  bool limited = false;
  Clock::time_point deadline = Clock::time_point::max();
};

TimeLimit time_limit_from_now(const ChildSpec& spec) {
  if (!spec.time_limit) return TimeLimit{};
  return TimeLimit{true, Clock::now() + *spec.time_limit};
}

// Feeds the child its input and reads what it writes, until every pipe is
// closed or the time limit has passed (`timed_out`). The pipes are closed
// on return. errno when polling or reading fails.
std::expected<void, int> exchange_streams(const ChildSpec& spec, Streams streams, const TimeLimit& limit,
                                          ChildResult& result) {
  UniqueFd in_fd = std::move(streams.input);
  if (in_fd.valid()) {
    set_nonblocking(in_fd.get());
    if (spec.input->empty()) in_fd.reset();
  }
  Capture captures[2];
  if (streams.output.valid()) {
    captures[0] = Capture{std::move(streams.output), &result.output, &result.output_truncated};
  }
  if (streams.error_output.valid()) {
    captures[1] = Capture{std::move(streams.error_output), &result.error_output, &result.error_output_truncated};
  }
  for (auto& c : captures) {
    if (!c.fd.valid()) continue;
    set_nonblocking(c.fd.get());
    if (spec.sensitive) c.sink->reserve(spec.output_cap);
  }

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
    if (limit.limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - Clock::now()).count();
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
      return std::unexpected(errno);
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
        return std::unexpected(errno);
      }
    }
  }
  return {};
}

void record_status(ChildResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// The child's end once its pipes are closed (or there were none). Under a
// time limit it is looked for until the deadline, and past the deadline its
// group is killed; without one it is waited for as long as it runs.
std::expected<ChildResult, ChildError> await_end(pid_t pid, ChildGuard& guard, const TimeLimit& limit,
                                                 ChildResult result) {
  if (!result.timed_out && limit.limited) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        guard.release();
        record_status(result, status);
        return result;
      }
      if (done < 0 && errno != EINTR) {
        const int err = errno;
        guard.release();
        return wait_failed(err);
      }
      if (Clock::now() >= limit.deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.timed_out = true;
  }
  const auto reaped = result.timed_out ? guard.end() : guard.reap();
  if (!reaped) return wait_failed(errno);
  record_status(result, *reaped);
  return result;
}

}  // namespace

std::expected<ChildResult, ChildError> run_child(const ChildSpec& spec) {
  auto launch = resolve_launch(spec);
  if (!launch) return std::unexpected(launch.error());
  auto streams = open_streams(spec);
  if (!streams) return start_failed(streams.error());
  if (const int err = check_working_folder(spec.working_folder); err != 0) return start_failed(err);
  auto report = make_pipe();
  if (!report) return start_failed(report.error());

  const auto pid = fork_program(plan_exec(spec, *launch, *streams, report->write_end.get()));
  if (!pid) return start_failed(pid.error());
  ChildGuard guard(*pid);
  // The child's ends belong to the child now.
  for (auto& end : streams->child) end.reset();
  report->write_end.reset();
  if (const auto failure = read_exec_report(std::move(report->read_end))) {
    (void)guard.reap();
    return std::unexpected(*failure);
  }

  const TimeLimit limit = time_limit_from_now(spec);
  ChildResult result;
  if (auto exchanged = exchange_streams(spec, std::move(*streams), limit, result); !exchanged) {
    (void)guard.end();
    return wait_failed(exchanged.error());
  }
  return await_end(*pid, guard, limit, std::move(result));
}

}  // namespace pavo::platform
