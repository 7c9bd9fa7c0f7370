#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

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

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The attributes and file actions of one spawn, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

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
std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

void kill_group(pid_t pid) {
  // The child leads its own group and is not reaped yet, so the group id
  // cannot belong to anyone else.
  ::kill(-pid, SIGKILL);
}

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

  SpawnSetup setup;
  if (!setup.ok()) return start_failed(ENOMEM);

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  auto open_pipe = [](std::optional<Pipe>& slot) -> int {
    auto p = make_pipe();
    if (!p) return p.error();
    slot = std::move(*p);
    return 0;
  };
  auto* actions = setup.actions();
  int rc = 0;
  if (spec.input) {
    if ((rc = open_pipe(in_pipe)) != 0) return start_failed(rc);
    rc = ::posix_spawn_file_actions_adddup2(actions, in_pipe->read_end.get(), STDIN_FILENO);
  } else {
    rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc != 0) return start_failed(rc);
  auto route = [&](ChildOutput how, std::optional<Pipe>& slot, int target) -> int {
    if (how == ChildOutput::null_device)
      return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    if (const int err = open_pipe(slot); err != 0) return err;
    return ::posix_spawn_file_actions_adddup2(actions, slot->write_end.get(), target);
  };
  if ((rc = route(spec.standard_output, out_pipe, STDOUT_FILENO)) != 0) return start_failed(rc);
  if ((rc = route(spec.standard_error, err_pipe, STDERR_FILENO)) != 0) return start_failed(rc);
  if (!spec.working_folder.empty()) {
    // Checked here as well, so that a missing folder is not reported like a
    // missing program (the spawn answers ENOENT for both).
    struct stat st {};
    if (::stat(spec.working_folder.c_str(), &st) != 0) return start_failed(errno);
    if (!S_ISDIR(st.st_mode)) return start_failed(ENOTDIR);
    if ((rc = ::posix_spawn_file_actions_addchdir_np(actions, spec.working_folder.c_str())) != 0)
      return start_failed(rc);
  }
  // Whatever else this process holds open (databases, sockets, other
  // children's pipes) stays out of the child.
  if ((rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3)) != 0) return start_failed(rc);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  auto* attr = setup.attr();
  if ((rc = ::posix_spawnattr_setsigmask(attr, &none)) != 0 || (rc = ::posix_spawnattr_setsigdefault(attr, &all)) != 0 ||
      (rc = ::posix_spawnattr_setpgroup(attr, 0)) != 0 ||
      (rc = ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)) != 0)
    return start_failed(rc);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, executable.c_str(), actions, attr, argv.data(), envp.data());
  if (rc != 0) {
    const bool missing = rc == ENOENT || rc == ENOTDIR;
    return std::unexpected(ChildError{missing ? ChildFailure::not_found : ChildFailure::start_failed, rc});
  }

  // A plain time point beside a flag: GCC's optimiser takes an optional
  // time point for possibly unset here and warns.
  const bool limited = spec.time_limit.has_value();
  const Clock::time_point deadline = limited ? Clock::now() + *spec.time_limit : Clock::time_point::max();
  ChildResult result;

  // The child's ends belong to the child now.
  UniqueFd in_fd;
  if (in_pipe) {
    in_pipe->read_end.reset();
    in_fd = std::move(in_pipe->write_end);
    set_nonblocking(in_fd.get());
    if (spec.input->empty()) in_fd.reset();
  }
  Capture captures[2];
  if (out_pipe) {
    out_pipe->write_end.reset();
    captures[0] = Capture{std::move(out_pipe->read_end), &result.output, &result.output_truncated};
  }
  if (err_pipe) {
    err_pipe->write_end.reset();
    captures[1] = Capture{std::move(err_pipe->read_end), &result.error_output, &result.error_output_truncated};
  }
  for (auto& c : captures) {
    if (!c.fd.valid()) continue;
    set_nonblocking(c.fd.get());
    if (spec.sensitive) c.sink->reserve(spec.output_cap);
  }

  auto fail_wait = [&](int err) {
    kill_group(pid);
    reap(pid);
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
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return std::unexpected(ChildError{ChildFailure::wait_failed, errno});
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
  if (result.timed_out) kill_group(pid);
  const auto reaped = reap(pid);
  if (!reaped) return std::unexpected(ChildError{ChildFailure::wait_failed, errno});
  if (WIFEXITED(*reaped)) result.exit_code = WEXITSTATUS(*reaped);
  if (WIFSIGNALED(*reaped)) result.signal = WTERMSIG(*reaped);
  return result;
}

}  // namespace pavo::platform
