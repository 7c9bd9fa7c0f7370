// The main of the connector's test binaries: every run of one gets a world
// of its own before any test runs.
//
// Their tests start connector chains, take the per-user lease, sweep /tmp
// and look for this user's chains in the process table, so whatever else
// runs on the machine would change their answers: an application's sweep
// holding the lease at the moment a test's recovery asks for it, or
// stopping a test's orphan; another chain of the user; another run's
// directories in /tmp. So the tests run in a PID namespace whose /proc
// lists only their own processes (the binary is its first process, to which
// orphans fall), with a /tmp of their own (their own lease and run
// directories). Processes outside still see the tests' chains in their
// /proc, and would take them for orphans: while the tests run, the binary
// holds the lease of the real /tmp, to which their sweeps give way as to any
// run. It holds it shared: the connector's own holders lock it exclusively,
// so they still give way, while several runs of these binaries, each in its
// own world, go on side by side.
//
// Listing the tests needs no world. Without the rights to make one (as
// root, or as a user who may make user namespaces) the binary fails at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connector/native_driver.h"
#include "core/files.h"

namespace {

constexpr const char* kWorldVariable = "PAVO_CONNECTOR_TEST_WORLD";
// Another binary's run (another checkout's tests) may hold the real lease
// for as long as one test suite takes.
constexpr std::chrono::seconds kOuterLeaseWait{240};

[[noreturn]] void world_failed(const char* what, int error) {
  std::fprintf(stderr, "connector tests: %s: %s\n", what, std::strerror(error));
  std::fflush(stderr);
  ::_exit(125);
}

// One write, as the kernel takes a map only whole.
bool write_id_map(const char* path, const std::string& text) {
  std::ofstream map(path);
  map << text << std::flush;
  return static_cast<bool>(map);
}

// The lease of the real /tmp, locked shared; released when this process
// ends.
pavo::files::UniqueFd hold_outer_lease() {
  std::error_code error;
  const std::filesystem::path tmp = std::filesystem::canonical("/tmp", error);
  if (error) world_failed("/tmp", error.value());
  const std::filesystem::path path = pavo::native_driver::lease_path(tmp);
  pavo::files::UniqueFd lease(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lease.valid()) world_failed("open the connector lease of /tmp", errno);
  struct stat st {};
  if (::fstat(lease.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    world_failed("the connector lease of /tmp is not this user's file", EPERM);
  const auto deadline = std::chrono::steady_clock::now() + kOuterLeaseWait;
  bool told = false;
  while (::flock(lease.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) world_failed("lock the connector lease of /tmp", errno);
    if (std::chrono::steady_clock::now() >= deadline) world_failed("the connector lease of /tmp stays held", EBUSY);
    if (!told) std::fprintf(stderr, "connector tests: waiting for this user's connector lease in /tmp\n");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lease;
}

// Moves this process into new PID and mount namespaces (and a user
// namespace that maps this user to itself, when not root), starts the
// world's first process with /proc and /tmp of its own, which runs this
// binary again, and ends with its status.
[[noreturn]] void run_in_world(char** argv) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWPID | CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) world_failed("unshare", errno);
  if (uid != 0) {
    if (!write_id_map("/proc/self/setgroups", "deny") ||
        !write_id_map("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_id_map("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      world_failed("map this user", errno);
  }
  // The world's mounts stay in the world.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) world_failed("make / private", errno);

  const pid_t first = ::fork();
  if (first < 0) world_failed("fork", errno);
  if (first == 0) {
    // The world ends with this process's parent: its first process, and
    // with it every other, is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A checkout under /tmp (the build and the test files) stays in view:
    // its top folder is held open now and bound into the world's /tmp.
    std::vector<std::pair<std::string, int>> kept;
    for (const char* place : {"/proc/self/exe", "/proc/self/cwd"}) {
      std::error_code error;
      const std::filesystem::path real = std::filesystem::canonical(place, error);
      if (error) continue;
      auto part = real.begin();
      if (part == real.end() || *part != "/" || ++part == real.end() || *part != "tmp" || ++part == real.end())
        continue;
      const std::string top = "/tmp/" + part->string();
      bool known = false;
      for (const auto& held : kept) known = known || held.first == top;
      if (known) continue;
      const int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) world_failed("open the checkout below /tmp", errno);
      kept.emplace_back(top, fd);
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      world_failed("mount /proc", errno);
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) world_failed("mount /tmp", errno);
    for (const auto& [top, fd] : kept) {
      const std::string source = "/proc/self/fd/" + std::to_string(fd);
      if (::mkdir(top.c_str(), 0700) != 0 || ::mount(source.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        world_failed("bind the checkout below /tmp", errno);
      ::close(fd);
    }
    // The tests' temporary folders lie in the world's /tmp too.
    ::unsetenv("TMPDIR");
    ::setenv(kWorldVariable, "1", 1);
    ::execv("/proc/self/exe", argv);
    world_failed("exec", errno);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0)
    if (errno != EINTR) world_failed("wait", errno);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void enter_world(int argc, char** argv) {
  if (const char* inside = std::getenv(kWorldVariable); inside != nullptr && std::string_view(inside) == "1") {
    // The tests' own children see nothing of it.
    ::unsetenv(kWorldVariable);
    return;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return;
  static pavo::files::UniqueFd outer;
  outer = hold_outer_lease();
  run_in_world(argv);
}

}  // namespace

int main(int argc, char** argv) {
  enter_world(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
