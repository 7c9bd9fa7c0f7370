/*
 * Gives tests temporary folders, changed copies of the current Env, small file helpers and child
 * processes whose output is collected. The Env helpers copy what env::current() answers, alter one
 * field and hand the copy back, so the caller decides when it is installed. For run() and
 * PrivateHomeSession a ChildPlan is filled completely before fork; run_child then rewires the
 * descriptors, hides the real home behind a bind mount if asked, and executes the program. run()
 * feeds and drains a child in one loop until its output ends, whereas a PrivateHomeSession
 * exchanges lines with it until finish() closes the input and reaps it.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>


extern char** environ;

namespace pavo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the pattern must be a writable string, and afterwards
  // it holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "pavo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  // Canonical, so that tests comparing paths do not trip over a linked /tmp.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // The error_code overloads keep a file-system failure from throwing out of the destructor. The
  // slower walk below runs only if this first removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // A test may leave a folder without write or search permission behind.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links and so does fs::permissions, so without the link test a link to a
    // folder elsewhere would have its target's mode changed. The mode is widened before the
    // iterator's next step descends into the folder, which lets one walk open nested locked
    // folders.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  std::error_code ignored;
  // The walk visits only what lies below path_, so the folder itself needs its own change before
  // the second removal.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

namespace {

// Each call starts from the current Env, not from an earlier result: two with_* calls in a row
// give two separate copies, each with one change, unless the first was installed in between.
template <class Change>
env::Env changed_env(Change change) {
  env::Env copy = *env::current();
  change(copy);
  return copy;
}

// mkdtemp creates folders with mode 0700; this replaces it with 0755. Returning the path lets the
// call sit inside a member initialiser.
fs::path private_home(const fs::path& dir) {
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  return dir;
}

}  // namespace

// The initialiser of scoped_ reads dir_, so dir_ has to be declared before scoped_ in the class.
TempHome::TempHome() : scoped_(with_home(private_home(dir_.path()))) {}

env::Env with_home(const fs::path& home) {
  return changed_env([&](env::Env& e) { e.home = home; });
}

env::Env with_clock(std::function<std::optional<std::int64_t>()> clock) {
  return changed_env([&](env::Env& e) { e.clock = std::move(clock); });
}

env::Env with_random(std::function<bool(void*, std::size_t)> random) {
  return changed_env([&](env::Env& e) { e.random = std::move(random); });
}

env::Env with_diag_sink(std::string* sink) {
  return changed_env([&](env::Env& e) { e.diag_sink = sink; });
}

env::Env with_fault(std::function<std::optional<std::string>(std::string_view point)> fault) {
  return changed_env([&](env::Env& e) { e.fault = std::move(fault); });
}

// Turns a watcher into a fault function: the watcher sees the point's name, and the answer is
// always nullopt, so watching injects no fault.
std::function<std::optional<std::string>(std::string_view point)> observing(
    std::function<void(std::string_view point)> observe) {
  return [observe = std::move(observe)](std::string_view point) -> std::optional<std::string> {
    observe(point);
    return std::nullopt;
  };
}

env::Env with_observer(std::function<void(std::string_view point)> observe) {
  return with_fault(observing(std::move(observe)));
}

env::Env with_ledger_connection(std::function<void(SQLite::Database& db)> hook) {
  return changed_env([&](env::Env& e) { e.ledger_connection = std::move(hook); });
}

env::Env with_write_ledger_limits(env::WriteLedgerLimits limits) {
  return changed_env([&](env::Env& e) { e.write_ledger_limits = limits; });
}

// The copy is made and changed before scoped_ is given up, so a change that throws leaves the
// installed Env as it was. The old scope is ended before the new one begins, so the two never
// overlap.
void FixtureEnv::change(const std::function<void(env::Env&)>& change) {
  env::Env next = *env::current();
  change(next);
  scoped_.reset();
  scoped_.emplace(std::move(next));
}

void FixtureEnv::observe(std::function<void(std::string_view point)> watch) {
  // An empty watcher clears the fault field. As observing and failing share that one field, this
  // call also replaces a fault function that was set earlier.
  change([&](env::Env& e) { e.fault = watch ? observing(std::move(watch)) : nullptr; });
}

void FixtureEnv::stop_clock(std::optional<std::int64_t> ms) {
  change([ms](env::Env& e) { e.clock = fixed_clock(ms); });
}

// The value is captured, so every reading is the same. With nullopt the clock answers that it has
// no time.
std::function<std::optional<std::int64_t>()> fixed_clock(std::optional<std::int64_t> ms) {
  return [ms] { return ms; };
}

// The environment belongs to the whole process, so no other thread may be reading it while this
// object is made or destroyed. saved_ stays empty when HOME was not set, which lets the destructor
// tell an unset variable from an empty one.
ScopedHomeVariable::ScopedHomeVariable(const std::optional<fs::path>& home) {
  if (const char* old = ::getenv("HOME")) saved_ = old;
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

ScopedHomeVariable::~ScopedHomeVariable() {
  if (saved_) {
    ::setenv("HOME", saved_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the stream is tested after it; a test before it could
  // miss a failure such as a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Read in blocks: a character at a time, the instrumented build spent more
// time here than in the code under test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes;
  std::vector<char> block(std::size_t{1} << 16);
  // A short last block makes read() fail although it delivered bytes, hence the gcount test. A
  // file of 70000 bytes gives 65536, then 4464 with a failed stream, then 0, which ends the loop.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  // Reaching the end leaves the fail bit set, so only the bad bit counts as a read error here.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0x3f becomes "3f", and the 32-byte digest gives 64
  // lower-case digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHexDigits[digest[i] >> 4];
    out += kHexDigits[digest[i] & 0xF];
  }
  return out;
}

std::string sha256_hex_of_file(const fs::path& path) { return sha256_hex(read_file(path)); }

// The condition is asked once more after the deadline, so a change during the last sleep still
// counts, and a deadline of zero still asks once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

namespace {

// Everything the child needs is prepared before fork: after fork in a
// process that may have threads, the child only makes system calls.
struct ChildPlan {
  // argv and envp hold pointers into the two storage vectors, so these must not change once the
  // pointers are taken. A copy of a filled plan would still point into the strings of the first
  // one.
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  bool private_home = false;
  std::string home_source;  // the temporary folder
  std::string home_target;  // the password-database home
  // Chooses how run_child gets its mount namespace: root unshares it alone, others need a user
  // namespace too, and only they use the two maps.
  bool as_root = false;
  std::string uid_map;
  std::string gid_map;
};

// An entry without '=' is its own name, because substr accepts npos as a length.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void build_env(ChildPlan& plan, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Replaces an entry of the same name in place, so overriding an inherited variable does not add
  // a second one that a program might pick instead.
  auto set = [&env](const std::string& entry) {
    const std::string name = name_of(entry);
    for (auto& existing : env) {
      if (name_of(existing) == name) {
        existing = entry;
        return;
      }
    }
    env.push_back(entry);
  };
  // HOME is set before the caller's entries are applied, so a HOME among those wins over the bind
  // target.
  if (plan.private_home) set("HOME=" + plan.home_target);
  for (const auto& entry : extra) set(entry);
  // The pointers are taken only after the list has reached its final place, as growth of the
  // vector would invalidate them.
  plan.env_storage = std::move(env);
  for (auto& s : plan.env_storage) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
}

// errno is saved first because later calls may overwrite it. Ending through _exit skips exit
// handlers and the flushing of stdio buffers inherited from the test binary; status 125 marks a
// failure of the runner itself.
void child_fail(const char* what) {
  const int saved = errno;
  const char* reason = std::strerror(saved);
  (void)!::write(STDERR_FILENO, "test runner: ", 13);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(125);
}

// The text goes out in a single write, and a short one is a failure: the kernel accepts an ID map
// only once per namespace, so the rest could not follow.
bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs in the forked child and never returns. The program is searched for in the PATH of this
// process, not in that of plan.envp.
[[noreturn]] void run_child(const ChildPlan& plan, int in_fd, int out_fd, int err_fd) {
  // dup2 copies do not carry the close-on-exec flag, so descriptors 0 to 2 survive exec. Until
  // they are in place there is nowhere to report to, so a failure here only gives status 125.
  if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0)
    ::_exit(125);
  // Nothing else stays open in the program: a held pipe end would keep
  // another test's reader waiting.
  if (::close_range(3, ~0U, 0) != 0) {
    // On a kernel that refuses close_range, descriptors are closed one by one up to the limit, or
    // up to 65536 when the limit is unknown.
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
  }
  // Ignored signals and the signal mask both pass through exec. Without this reset the program
  // would inherit the ignored SIGPIPE of the test binary.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.private_home) {
    if (plan.as_root) {
      if (::unshare(CLONE_NEWNS) != 0) child_fail("unshare");
    } else {
      // The new user namespace grants an ordinary user the right to mount inside it.
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) child_fail("unshare");
      // An unprivileged process may write gid_map only after setgroups has been denied, so this
      // order is fixed.
      if (!write_proc_file("/proc/self/setgroups", "deny")) child_fail("setgroups");
      if (!write_proc_file("/proc/self/uid_map", plan.uid_map)) child_fail("uid_map");
      if (!write_proc_file("/proc/self/gid_map", plan.gid_map)) child_fail("gid_map");
    }
    // Where / is a shared mount, the bind below could spread to other namespaces; making the tree
    // private keeps it with this child and its descendants.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make / private");
    if (::mount(plan.home_source.c_str(), plan.home_target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      child_fail("bind home");
    // A working directory entered before the mount would still refer to the hidden folder, so the
    // change of directory follows the bind.
    if (::chdir(plan.home_target.c_str()) != 0) child_fail("chdir home");
  }
  ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
  // Reached only when exec failed, since a successful one does not return.
  child_fail("exec");
  ::_exit(127);
}

// Keeps the flags already set. The two ends of a pipe have separate status flags, so the child's
// ends stay blocking.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ignore_sigpipe_once() {
  // Writing standard input to a child that already exited must fail with
  // EPIPE, not kill the test binary. The child restores the default.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Expects a plan whose argv and envp are still empty, as both are appended to. All three pipes are
// served from one loop: a parent that wrote all input first could block on a full pipe while the
// child blocks on its own full output.
ProcessResult run(ChildPlan& plan, const std::vector<std::string>& argv, std::string_view stdin_text,
                  const std::vector<std::string>& env, int timeout_seconds) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  ignore_sigpipe_once();
  plan.argv_storage = argv;
  for (auto& s : plan.argv_storage) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  build_env(plan, env);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs started by other threads, where a held write
  // end would delay end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid == 0) run_child(plan, in_pipe[0], out_pipe[1], err_pipe[1]);

  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends are closed by now. If the parent kept the write ends of the output pipes, its
  // reads would never report end of file.
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  set_nonblocking(in_fd);
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);

  ProcessResult result;
  std::size_t written = 0;
  if (stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  char buf[65536];
  // The loop ends when both outputs are closed, not when the child exits: a grandchild that still
  // holds one keeps it going until the deadline. Unwritten input alone does not prolong it.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    struct pollfd fds[3];
    nfds_t n = 0;
    // Closed descriptors get no entry, so positions shift: with the input closed, output is entry
    // 0 and errors entry 1. An index of -1 means not polled in this turn.
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    // A wait lasts at most a second, then the deadline is looked at again: with 2500 ms left and a
    // silent child, the waits are about 1000, 1000 and 500 ms.
    const int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Any event counts, because a child that closed its input shows up as an error; the write then
    // fails with EPIPE and the branch below closes the pipe.
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t w = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing after the last byte is what tells the child that its input has ended.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // Takes at most one block per turn, so neither stream starves the other. After a hang-up the
    // remaining bytes still arrive first, and only a read of 0 closes the descriptor.
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(idx_out, out_fd, result.out);
    drain(idx_err, err_fd, result.err);
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  if (killed) result.err += "\n[test runner: killed after timeout]\n";
  return result;
}

}  // namespace

namespace {

ChildPlan private_home_plan(const fs::path& home) {
  ChildPlan plan;
  plan.private_home = true;
  plan.home_source = fs::absolute(home).string();
  // The strings of pw point into this buffer, so the home path is copied into the plan before it
  // goes away.
  std::vector<char> buffer(65536, 0);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is no error for getpwuid_r: it returns 0 and leaves found null, so
  // both are tested.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/')
    throw std::runtime_error("no password-database home for the effective user");
  plan.home_target = pw.pw_dir;
  plan.as_root = ::geteuid() == 0;
  // The fields are the ID inside, the ID outside and a count: "1000 1000 1" lets user 1000 keep
  // that number within the namespace.
  plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  return plan;
}

}  // namespace

PrivateHomeSession::PrivateHomeSession(const fs::path& home, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  ignore_sigpipe_once();
  ChildPlan plan = private_home_plan(home);
  plan.argv_storage = argv;
  for (auto& s : plan.argv_storage) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  build_env(plan, env);
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  // Errors go to a file in memory rather than a pipe. Nobody drains them while lines are
  // exchanged, and a full pipe would stall the child.
  err_fd_ = ::memfd_create("session-stderr", MFD_CLOEXEC);
  if (err_fd_ < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "memfd_create");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptors are
    // closed by hand on each failing path.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_fd_}) ::close(fd);
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (pid_ == 0) run_child(plan, in_pipe[0], out_pipe[1], err_fd_);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

PrivateHomeSession::~PrivateHomeSession() {
  // Once finish() has reaped the child its number may belong to another process, so the signal is
  // sent only while done_ is false.
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) ::close(fd);
}

void PrivateHomeSession::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t written = 0;
  // The pipe is blocking, so this waits for a child that is slow to read. A failed write is
  // dropped without notice; the test learns of it from what read_line answers. After finish() the
  // call does nothing.
  while (in_fd_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_fd_, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Answers nullopt both on timeout and at the end of the output. An unfinished line stays in
// pending_ for the next call or for finish().
std::optional<std::string> PrivateHomeSession::read_line(int timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // The buffer is searched before reading, as one read may bring several lines: "a\nb\nc" gives
    // "a" now, "b" on the next call, and keeps "c".
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd entry {out_fd_, POLLIN, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
}

// Closes the input, gathers the output that read_line has not handed out yet, then reaps the
// child. result.out therefore lacks the lines a test has already taken.
ProcessResult PrivateHomeSession::finish(int timeout_seconds) {
  ProcessResult result;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  while (out_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      killed = true;
      break;
    }
    if (auto line = read_line(static_cast<int>(left.count()))) result.out += *line + "\n";
  }
  // What remains is a last line without a newline, so it is added as it is.
  result.out += pending_;
  pending_.clear();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  done_ = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  std::string err;
  char buf[65536];
  // The child writes through the same open file, so the shared offset stands behind its last byte
  // and a plain read would find nothing. pread brings its own offset and starts at 0.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(err_fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  result.err = std::move(err);
  if (killed) result.err += "\n[test runner: killed after timeout]\n";
  return result;
}

ProcessResult run_in_private_home(const fs::path& home, const std::vector<std::string>& argv,
                                  std::string_view stdin_text, const std::vector<std::string>& env,
                                  int timeout_seconds) {
  ChildPlan plan = private_home_plan(home);
  return run(plan, argv, stdin_text, env, timeout_seconds);
}

// Returns without waiting, so the caller must reap the child. Standard error stays that of the
// test binary. execv searches no PATH, so argv[0] must be a path; if it cannot be run, the caller
// still gets a pid and the child exits with 125.
pid_t start_child(const std::vector<std::string>& argv, bool own_session) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  std::vector<std::string> storage = argv;
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // setsid also makes the child leader of a new process group, so a signal to the negated pid
    // reaches it and the descendants that stay in the group.
    if (own_session && ::setsid() < 0) child_fail("setsid");
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) child_fail("/dev/null");
    if (::close_range(3, ~0U, 0) != 0) child_fail("close_range");
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse a new action; that result is ignored, as they cannot be ignored
    // or caught anyway.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    child_fail("exec");
  }
  return pid;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view stdin_text,
                          const std::vector<std::string>& env, int timeout_seconds) {
  ChildPlan plan;
  return run(plan, argv, stdin_text, env, timeout_seconds);
}

// Only the exact text "true" counts; "1" or "TRUE" does not.
bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::vector<std::string> ledger_actions(const fs::path& home, std::string_view project_id, std::string_view prefix) {
  // Opened read-only, so a missing ledger throws instead of being created empty.
  SQLite::Database db((home / ".corvana/pavo-connect/profiles/vellum.v1.sqlite3").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db,
                      "SELECT json_extract(truth_json, '$.action') FROM vellum_events WHERE project_id = ?1 "
                      "ORDER BY chain_position");
  q.bind(1, std::string(project_id));
  std::vector<std::string> actions;
  while (q.executeStep()) {
    std::string action = q.getColumn(0).getString();
    // The order of the chain is kept, and an empty prefix lets every action through.
    if (action.starts_with(prefix)) actions.push_back(std::move(action));
  }
  return actions;
}

// The mode is set after writing, so the umask of the test run does not influence it. An existing
// file is overwritten.
void put_file(const fs::path& root, const std::string& relative, const std::string& bytes, bool executable) {
  fs::create_directories((root / relative).parent_path());
  write_file(root / relative, bytes);
  ::chmod((root / relative).c_str(), executable ? 0755 : 0644);
}

// The map is sorted by relative path, so two folders can be compared whatever order the file
// system lists them in. Folders get no entry, so an empty one goes unseen, and a link to a regular
// file appears with its target's bytes.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  }
  return out;
}

}  // namespace pavo::testing
