// The local-socket layer of the connector's sockets: the private listener,
// the peer rule against a process table, frames read from a real socket
// pair, an accept thread that outlives passing failures (no descriptor
// left) and stops by its flag, and the client's connections and waits.
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fake/fake_processes.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::platform {
namespace {

namespace fs = std::filesystem;

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}


// The voluntary context switches of a thread, read through `status`, a
// descriptor of its /proc status file opened beforehand: reading it again
// needs no new descriptor. -1 when it cannot be read.
long voluntary_switches(int status) {
  char text[4096];
  const ssize_t n = ::pread(status, text, sizeof(text) - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* field = std::strstr(text, "\nvoluntary_ctxt_switches:");
  return field == nullptr ? -1 : std::strtol(field + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
}

// Opens the /proc status file of this process's thread named `name` (as
// the kernel cuts it), or answers -1.
int open_thread_status(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = testing::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return ::open((task.path() / "status").c_str(), O_RDONLY | O_CLOEXEC);
  }
  return -1;
}

TEST(LocalSocket, ThePrivateListener) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  auto listener = listen_private(path);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Non-blocking: nothing waits, nothing is accepted.
  EXPECT_LT(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  // A second listener on the same path, or one on a path too long.
  EXPECT_EQ(error_of(listen_private(path)), EADDRINUSE);
  EXPECT_EQ(error_of(listen_private(dir.path() / std::string(120, 'x'))), ENAMETOOLONG);
  EXPECT_FALSE(listen_private(dir.path() / "missing" / "s.sock").has_value());
}

TEST(LocalSocket, TransientAcceptFailures) {
  for (int e : {EAGAIN, EWOULDBLOCK, EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_TRUE(accept_failure_is_transient(e)) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT}) EXPECT_FALSE(accept_failure_is_transient(e)) << e;
}

TEST(LocalSocket, ThePeerRule) {
  constexpr int kSocket = 7;
  constexpr pid_t kLeader = 4000;
  constexpr pid_t kPeer = 4001;
  const fs::path exe = "/opt/pavo/resources/pavo-connect/python/bin/python3.13";
  const PeerRule rule{kLeader, exe};
  const FakeProcesses::Record good{kLeader, kLeader, exe, false};

  struct Case {
    const char* name;
    PeerCredentials peer;
    FakeProcesses::Record record;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"the tool server", {::geteuid(), kPeer}, good, true},
      {"another user", {::geteuid() + 1, kPeer}, good, false},
      {"no process id", {::geteuid(), 0}, good, false},
      {"the tunnel client itself", {::geteuid(), kLeader}, good, false},
      {"another group", {::geteuid(), kPeer}, {kLeader + 1, kLeader, exe, false}, false},
      {"another session", {::geteuid(), kPeer}, {kLeader, kLeader + 1, exe, false}, false},
      {"another executable", {::geteuid(), kPeer}, {kLeader, kLeader, "/usr/bin/python3", false}, false},
      {"an executable that was removed", {::geteuid(), kPeer}, {kLeader, kLeader, {}, false}, false},
      {"a sibling of the executable", {::geteuid(), kPeer}, {kLeader, kLeader, exe.parent_path() / "python3", false},
       false},
  };
  for (const Case& c : cases) {
    FakeProcesses processes;
    processes.set_peer(kSocket, c.peer);
    processes.set(c.peer.pid, c.record);
    processes.set(kLeader, good);
    EXPECT_EQ(peer_verified(kSocket, rule, processes), c.verified) << c.name;
  }
  // A peer the kernel cannot name, and a process that vanished.
  FakeProcesses processes;
  EXPECT_FALSE(peer_verified(kSocket, rule, processes));
  processes.set_peer(kSocket, {::geteuid(), kPeer});
  EXPECT_FALSE(peer_verified(kSocket, rule, processes));
  processes.set(kPeer, good);
  EXPECT_TRUE(peer_verified(kSocket, rule, processes));
  processes.fail(kPeer, ESRCH);
  EXPECT_FALSE(peer_verified(kSocket, rule, processes));
}

TEST(LocalSocket, Frames) {
  auto header = [](std::uint64_t n) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    return out;
  };
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> body;  // none: refused
    FrameError error = FrameError::closed;
  };
  const std::vector<Case> cases = {
      {"a frame", header(3) + "abc", "abc"},
      {"the limit", header(16) + std::string(16, 'x'), std::string(16, 'x')},
      {"bytes after the frame stay unread", header(2) + "abcd", "ab"},
      {"length 0", header(0), std::nullopt, FrameError::length_invalid},
      {"over the limit", header(17) + std::string(17, 'x'), std::nullopt, FrameError::length_invalid},
      {"the top bit", header(UINT64_MAX), std::nullopt, FrameError::length_invalid},
      {"a short header", std::string("\0\0\0", 3), std::nullopt, FrameError::closed},
      {"a short body", header(10) + "abc", std::nullopt, FrameError::closed},
      {"nothing", "", std::nullopt, FrameError::closed},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(send_all(pair[0], c.sent));
    ::shutdown(pair[0], SHUT_WR);
    auto got = read_frame(pair[1], 16);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_EQ(got.has_value(), c.body.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.body) << c.name;
    } else {
      EXPECT_EQ(error_of(got), c.error) << c.name;
    }
  }

  // A peer that stops sending is given up after the receive time-out.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_TRUE(make_blocking_with_timeouts(pair[1], std::chrono::seconds(1)));
  ASSERT_TRUE(send_all(pair[0], header(5) + "ab"));
  EXPECT_EQ(error_of(read_frame(pair[1], 16)), FrameError::closed);
  // Writing to a closed peer fails instead of raising a signal.
  ::close(pair[0]);
  EXPECT_FALSE(send_all(pair[1], std::string(1 << 20, 'x')));
  send_without_waiting(pair[1], "x");
  ::close(pair[1]);
}

TEST(LocalSocket, TheAcceptThreadOutlivesRunningOutOfDescriptorsAndStopsByItsFlag) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  auto listener = listen_private(path);
  ASSERT_TRUE(listener.has_value());
  std::atomic<int> served{0};
  auto server = LocalSocketServer::start(std::move(*listener), "pavo-test-socket-server",
                                         [&](files::UniqueFd connection) {
                                           served.fetch_add(1);
                                           send_all(connection.get(), "ok");
                                         });
  ASSERT_TRUE(server.has_value()) << server.error();

  // The accept thread's switches tell its polls apart: it sleeps between two.
  int status = -1;
  ASSERT_TRUE(testing::eventually([&] {
    status = open_thread_status(std::string_view("pavo-test-socket-server").substr(0, 15));
    return status >= 0;
  }));
  ASSERT_GE(voluntary_switches(status), 0);

  // Two client sockets made while descriptors are free; then every number
  // from the next free one on is refused, so their connections cannot be
  // accepted. (The sanitizers' own checks need descriptors too: nothing but
  // plain calls runs while the limit is low.)
  const int clients[2] = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                          ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(clients[0], 0);
  ASSERT_GE(clients[1], 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int next_free = ::dup(0);
  ASSERT_GE(next_free, 0);
  ::close(next_free);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(next_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const bool connected = ::connect(clients[0], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                         ::connect(clients[1], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const int probe = ::dup(0);
  const bool out_of_descriptors = probe < 0 && errno == EMFILE;
  // A few polls against the limit (the thread sleeps after each failed
  // accept); whatever the thread saw, it must serve both connections once a
  // descriptor is free again.
  const long switches_then = voluntary_switches(status);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (voluntary_switches(status) < switches_then + 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kAcceptPollInterval);
  }
  const bool polled_while_full = voluntary_switches(status) >= switches_then + 4;
  const int served_while_full = served.load();
  // One client gives up: its number is free again below the limit, and both
  // queued connections are served in turn (each descriptor is closed before
  // the next accept).
  ::close(clients[0]);
  EXPECT_TRUE(testing::eventually([&] { return served.load() == 2; }));
  ::setrlimit(RLIMIT_NOFILE, &old_limit);

  EXPECT_TRUE(connected);
  EXPECT_TRUE(out_of_descriptors);
  EXPECT_TRUE(polled_while_full);
  ::close(status);
  EXPECT_EQ(served_while_full, 0);
  EXPECT_EQ(served.load(), 2);
  char buffer[8] = {};
  EXPECT_EQ(::recv(clients[1], buffer, sizeof(buffer), 0), 2);
  ::close(clients[1]);

  // Still serving after that; then stopped, which joins the thread.
  const int late = connect_to(path);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(testing::eventually([&] { return served.load() == 3; }));
  EXPECT_EQ(served.load(), 3);
  ::close(late);
  EXPECT_TRUE(server->running());
  server->stop();
  EXPECT_FALSE(server->running());
  server->stop();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_LT(connect_to(path), 0);
}

TEST(LocalSocket, AListenerThatFailsForGoodEndsTheThreadAndItsRunningReport) {
  testing::TempDir dir;
  auto listener = listen_private(dir.path() / "s.sock");
  ASSERT_TRUE(listener.has_value());
  // The listener's number is made to name a file that is no socket, so
  // every further accept fails with ENOTSOCK, which is not transient.
  const int number = listener->get();
  auto server = LocalSocketServer::start(std::move(*listener), "pavo-test-socket-server", [](files::UniqueFd) {});
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_TRUE(server->running());
  files::UniqueFd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(null_file.get(), 0);
  ASSERT_EQ(::dup3(null_file.get(), number, O_CLOEXEC), number);
  EXPECT_TRUE(testing::eventually([&] { return !server->running(); }));
  EXPECT_FALSE(server->running());
  server->stop();
  EXPECT_FALSE(server->running());
}

TEST(LocalSocket, ClientConnectionsTellNobodyListeningAndAFullQueueFromFailures) {
  testing::TempDir dir;
  const ClientDeadline soon = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const struct {
    fs::path path;
    ClientFailure failure;
  } refused[] = {
      {dir.path() / "missing.sock", ClientFailure::no_listener},
      {dir.path() / "stale.sock", ClientFailure::no_listener},  // its listener is closed
      {dir.path() / "plain", ClientFailure::no_listener},       // a file that is no socket
      {dir.path() / std::string(120, 'x'), ClientFailure::failed},
      {"", ClientFailure::failed},
  };
  ASSERT_TRUE(listen_private(dir.path() / "stale.sock").has_value());
  testing::write_file(dir.path() / "plain", "x");
  for (const auto& c : refused) EXPECT_EQ(error_of(connect_local(c.path, soon)), c.failure) << c.path;

  // A listener that never accepts: connections queue until the queue is
  // full. Each one is non-blocking and closed on exec.
  const fs::path path = dir.path() / "live.sock";
  auto listener = listen_private(path);
  ASSERT_TRUE(listener.has_value());
  std::vector<files::UniqueFd> queued;
  std::expected<files::UniqueFd, ClientFailure> next;
  while (queued.size() < 1000 && (next = connect_local(path, soon))) {
    EXPECT_NE(::fcntl(next->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(next->get(), F_GETFD) & FD_CLOEXEC, 0);
    queued.push_back(std::move(*next));
  }
  EXPECT_EQ(error_of(next), ClientFailure::queue_full);
  ASSERT_GE(queued.size(), 2U);

  // Waiting: for an answer that comes, until the deadline for one that
  // cannot (nobody accepted that connection), and on a closed descriptor.
  files::UniqueFd served(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served.valid());
  ASSERT_TRUE(send_all(served.get(), "x"));
  EXPECT_TRUE(wait_ready(queued.front().get(), SocketEvent::readable, soon).has_value());
  EXPECT_TRUE(wait_ready(queued.front().get(), SocketEvent::writable, soon).has_value());
  const ClientDeadline shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_EQ(error_of(wait_ready(queued.back().get(), SocketEvent::readable, shortly)), ClientFailure::timed_out);
  const int closed = queued.back().get();
  queued.back().reset();
  EXPECT_EQ(error_of(wait_ready(closed, SocketEvent::readable, soon)), ClientFailure::failed);
}

}  // namespace
}  // namespace pavo::platform
