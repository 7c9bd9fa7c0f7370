// The chain's probe client: the strict reading of HTTP answers and metrics,
// connecting and peer checks against real local sockets, and the checks of
// the tool server's diagnostics document.
#include "connector/native_io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "connector/native_driver.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using native_io::IoFailure;
using std::chrono::seconds;

// The length is taken from `body`, so the answer is consistent by construction. `extra` goes in
// just before the blank line, so it must hold whole header lines that each end in CRLF; left
// empty, the blank line follows Content-Length directly.
std::string ok_answer(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

TEST(ResponseBody, AcceptsExactAnswersAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string response;
    // An empty body is a success holding "", which differs from both failures, so the empty answer
    // below cannot pass for an error.
    std::expected<std::string, IoFailure> want;
  };
  // The status line with its CRLF takes 17 bytes and "X-Pad: " takes 7, so 24 + 8167 = 8191. One
  // more letter makes a header block of exactly 8192 bytes and two make 8193, which puts the cases
  // on both sides of the limit. The blank line is not counted.
  const std::string big_header = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(8192 - 25, 'a');
  ASSERT_EQ(big_header.size(), 8191u);
  // Two kinds of refusal are kept apart: a status line other than the accepted ones gives
  // timed_out, while broken framing or headers give invalid. Content-Length must match the body
  // exactly, and a repeated one is refused even when both agree. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit number can hold, so a parser that wrapped round would read it as
  // 0 and accept the empty body.
  const Case cases[] = {
      {"plain 1.0", ok_answer("live"), "live"},
      {"1.1 without length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nready", "ready"},
      {"length with plus and space", "HTTP/1.0 200 OK\r\ncontent-LENGTH:  +4 \r\n\r\nlive", "live"},
      {"empty body", "HTTP/1.0 200 OK\r\n\r\n", ""},
      {"header block of 8192 bytes", big_header + "b\r\n\r\nx", "x"},
      {"header block of 8193 bytes", big_header + "bb\r\n\r\nx", std::unexpected(IoFailure::invalid)},
      {"503 is not ready", "HTTP/1.1 503 Service Unavailable\r\n\r\nno", std::unexpected(IoFailure::timed_out)},
      {"status with extra space", "HTTP/1.1 200 OK \r\n\r\n", std::unexpected(IoFailure::timed_out)},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nlive\r\n0\r\n\r\n",
       std::unexpected(IoFailure::invalid)},
      {"any transfer encoding", "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\n\r\nx",
       std::unexpected(IoFailure::invalid)},
      {"length too short", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nlive", std::unexpected(IoFailure::invalid)},
      {"length too long", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nlive", std::unexpected(IoFailure::invalid)},
      {"two lengths", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nlive",
       std::unexpected(IoFailure::invalid)},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -4\r\n\r\nlive", std::unexpected(IoFailure::invalid)},
      {"length beyond 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       std::unexpected(IoFailure::invalid)},
      {"header line without colon", "HTTP/1.0 200 OK\r\nbroken\r\n\r\nx", std::unexpected(IoFailure::invalid)},
      {"no blank line", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n", std::unexpected(IoFailure::invalid)},
      {"header not UTF-8", "HTTP/1.0 200 OK\r\nX: \xff\r\n\r\nx", std::unexpected(IoFailure::invalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(native_io::response_body(c.response), c.want) << c.name;
}

TEST(PollRecent, OneFreshSampleWithinItsWindow) {
  // A fixed clock makes the ages in the table exact: 1800000000 - 1799999880 = 120 s.
  const auto now = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  const std::string name = "commands_poll_last_successful_timestamp_seconds";
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  // Both ends of the window are inclusive: 120 s old and 5 s ahead pass, one second more on either
  // side fails. The metric name must end where the sample's name ends, so `_total` neither counts
  // as a second sample nor hides the right one. Two samples of the same name are refused even if
  // they are equal.
  const Case cases[] = {
      {"now", name + " 1800000000\n", true},
      {"120 s old", name + " 1799999880\n", true},
      {"121 s old", name + " 1799999879\n", false},
      {"5 s ahead", name + " 1800000005\n", true},
      {"6 s ahead", name + " 1800000006\n", false},
      {"fraction and CRLF", "# HELP x\r\n" + name + " 1799999990.25\r\n", true},
      {"exponent", name + " 1.8e9\n", true},
      {"labels", name + "{tunnel=\"a\"} 1800000000\n", true},
      {"labels without close", name + "{tunnel=\"a\" 1800000000\n", false},
      {"line ends with the labels", name + "{a=\"b\"}\n", false},
      {"twice", name + " 1800000000\n" + name + " 1800000000\n", false},
      {"longer name is another metric", name + "_total 5\n" + name + " 1800000000\n", true},
      {"bare name", name + "\n", false},
      {"missing", "other 1\n", false},
      {"zero", name + " 0\n", false},
      {"negative", name + " -1\n", false},
      {"infinite", name + " inf\n", false},
      {"not a number", name + " soon\n", false},
      {"not UTF-8", name + " 1800000000\n\xff\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(native_io::poll_recent(c.text, now), c.want) << c.name;
  // With the clock at the epoch, a sample of 1 is only one second ahead and would fit the 5 s
  // allowance, yet it must still be refused.
  EXPECT_FALSE(native_io::poll_recent(name + " 1\n", std::chrono::system_clock::time_point()));
}

// A listener on a socket in a temporary folder, served by this process:
// each connection's request (what arrives within 100 ms, up to the blank
// line) is answered by `answer`.
class Listener {
 public:
  // The text is captured by value, so the serving thread has its own copy and the caller's string
  // may go away.
  Listener(const fs::path& path, std::string fixed)
      : Listener(path, [fixed](const std::string&) { return fixed; }) {}
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns; the backlog holds it until the thread accepts. `answer` runs on that
  // thread, so whatever it captures by reference must outlive the listener.
  Listener(const fs::path& path, std::function<std::string(const std::string&)> answer) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address supplies the NUL after the path, since the copy below takes only the
    // path's own bytes.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, answer] {
      while (!stop_) {
        pollfd entry{fd_, POLLIN, 0};
        // Waiting in steps of 5 ms lets the loop look at `stop_` again. A plain blocking accept
        // would leave the destructor stuck in join when no client comes.
        if (::poll(&entry, 1, 5) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::string request;
        char chunk[512];
        pollfd wait_in{connection, POLLIN, 0};
        // The 100 ms apply to each wait, not to the request as a whole. A client that connects and
        // sends nothing still gets its answer after one such wait, which the read limit test
        // relies on.
        while (request.find("\r\n\r\n") == std::string::npos && ::poll(&wait_in, 1, 100) > 0) {
          const ssize_t n = ::read(connection, chunk, sizeof(chunk));
          if (n <= 0) break;
          request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string bytes = answer(request);
        (void)::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
        // The write side is already shut, so the client sees the end of the answer. Input is then
        // drained until the client closes or stays silent for 200 ms, because closing a Unix
        // socket with unread input can show the peer a reset instead of a clean end.
        char sink[512];
        pollfd in{connection, POLLIN, 0};
        while (::poll(&in, 1, 200) > 0 && ::read(connection, sink, sizeof(sink)) > 0) {
        }
        ::close(connection);
      }
    });
  }
  // The thread must be joined before the descriptor is closed, or it could poll a number that has
  // been closed or reused. The socket file is left on disk, which is how the connect test gets its
  // stale socket.
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A deadline is a point in time, not a duration, so each call takes a fresh one and slow earlier
// steps do not eat into later ones.
native_io::Deadline soon() { return native_io::Clock::now() + std::chrono::seconds(2); }

TEST(NativeIo, ConnectTellsNobodyListeningFromLocalErrors) {
  testing::TempDir dir;
  EXPECT_EQ(error_of(native_io::connect(dir.path() / "missing.sock", soon())), IoFailure::unavailable);
  {
    // A socket file whose listener is gone refuses.
    Listener gone(dir.path() / "stale.sock", "");
  }
  EXPECT_EQ(error_of(native_io::connect(dir.path() / "stale.sock", soon())), IoFailure::unavailable);
  EXPECT_EQ(error_of(native_io::connect("relative.sock", soon())), IoFailure::invalid);
  // The slash and 103 letters make 104 bytes. That would still fit Linux's 108-byte `sun_path`, so
  // the expected refusal is a tighter limit of the connector. No such file exists either, so
  // invalid rather than unavailable shows that the length is judged first.
  EXPECT_EQ(error_of(native_io::connect("/" + std::string(103, 'a'), soon())), IoFailure::invalid);
  Listener live(dir.path() / "live.sock", "x");
  // A deadline that has already passed wins even though a listener is there; the next line
  // connects to the same socket with time left.
  EXPECT_EQ(error_of(native_io::connect(dir.path() / "live.sock", native_io::Clock::now())), IoFailure::timed_out);
  EXPECT_TRUE(native_io::connect(dir.path() / "live.sock", soon()).has_value());
}

TEST(NativeIo, HttpChecksPathAndPeerBeforeItReads) {
  testing::TempDir dir;
  const fs::path socket = dir.path() / "health.sock";
  Listener listener(socket, ok_answer("live"));
  EXPECT_EQ(native_io::http(socket, "/healthz", ::getpid(), soon()), "live");
  // The listener is this process, not the expected tunnel client.
  EXPECT_EQ(error_of(native_io::http(socket, "/healthz", ::getpid() + 1, soon())), IoFailure::invalid);
  // The peer is the right one here, so the refusal comes from the path alone.
  EXPECT_EQ(error_of(native_io::http(socket, "/status", ::getpid(), soon())), IoFailure::invalid);
  EXPECT_EQ(error_of(native_io::http(dir.path() / "none.sock", "/readyz", ::getpid(), soon())), IoFailure::unavailable);
}

TEST(NativeIo, ReadClosedRefusesMoreThanItsLimit) {
  testing::TempDir dir;
  const fs::path socket = dir.path() / "big.sock";
  // One byte over the limit is enough to be refused, and the refusal must be an error rather than
  // a body cut to size.
  Listener listener(socket, std::string(native_io::kMaxResponseBytes + 1, 'x'));
  auto fd = native_io::connect(socket, soon());
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(error_of(native_io::read_closed(fd->get(), soon())), IoFailure::invalid);
}

TEST(Diagnostics, DocumentChecksInOrder) {
  const pid_t peer = 4242;
  const json::Json good = {{"version", 1},        {"server_name", "pavo-connect"},
                           {"server_version", "0.2.0"}, {"ping_ok", true},
                           {"pid", peer},         {"tool_observations", json::Json::array({{{"tool", "map"}}})}};
  EXPECT_EQ(native_driver::diagnostics_observations(good.dump(), peer), good["tool_observations"]);
  json::Json without = good;
  without.erase("tool_observations");
  without["extra"] = "ignored";
  // Missing observations are a success holding a null value, not a refusal, and the unknown key
  // does no harm.
  EXPECT_EQ(native_driver::diagnostics_observations(without.dump(), peer), json::Json());

  struct Change {
    const char* key;
    json::Json value;
  };
  // 1.0 and "4242" carry the right value in the wrong JSON type, so comparing loosely by value
  // would not be enough.
  const Change changes[] = {{"version", 2},          {"version", 1.0},           {"server_name", "other"},
                            {"server_version", "0.2.1"}, {"ping_ok", false},         {"pid", peer + 1},
                            {"pid", "4242"}};
  for (const Change& change : changes) {
    // Each round starts from the good document, so exactly one field is wrong at a time.
    json::Json document = good;
    document[change.key] = change.value;
    EXPECT_FALSE(native_driver::diagnostics_observations(document.dump(), peer)) << change.key;
  }
  EXPECT_FALSE(native_driver::diagnostics_observations("[1]", peer));
  EXPECT_FALSE(native_driver::diagnostics_observations("{", peer));
}

TEST(ReadinessObserved, EveryHalfMustComeFromItsOwnProcess) {
  testing::TempDir dir;
  const auto now_seconds =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Atomic because the test writes it while the listener's thread reads it. It is declared before
  // `health` so that it outlives that thread.
  std::atomic<bool> ready{false};
  // This process poses as the tunnel client on health.sock.
  Listener health(dir.path() / "health.sock", [&](const std::string& request) {
    // The space after the path makes the match exact. Any request other than the two probes gets
    // the metrics text with a fresh poll time, so the answer to "/readyz" alone decides whether
    // health is ready.
    if (request.starts_with("GET /healthz ")) return ok_answer("live");
    if (request.starts_with("GET /readyz ")) return ok_answer(ready ? "ready" : "starting");
    return ok_answer("commands_poll_last_successful_timestamp_seconds " + std::to_string(now_seconds) + "\n");
  });
  // Another peer than the expected tunnel client: a hard failure.
  auto outcome = native_driver::readiness_observed(dir.path(), ::getpid() + 1, soon());
  EXPECT_EQ(outcome.kind, native_driver::ProbeOutcome::Kind::failed);
  EXPECT_EQ(outcome.failure, IoFailure::invalid);
  // "/readyz" not saying "ready" yet: not ready.
  outcome = native_driver::readiness_observed(dir.path(), ::getpid(), soon());
  EXPECT_EQ(outcome.kind, native_driver::ProbeOutcome::Kind::not_ready);
  // Ready health, no tool server yet: not listening is not a failure.
  ready = true;
  outcome = native_driver::readiness_observed(dir.path(), ::getpid(), soon());
  // The kind is failed here as well; a missing mcp.sock is told apart from a wrong peer by its
  // cause, unavailable instead of invalid.
  EXPECT_EQ(outcome.kind, native_driver::ProbeOutcome::Kind::failed);
  EXPECT_EQ(outcome.failure, IoFailure::unavailable);
  // Diagnostics written by the tunnel client's own process: refused.
  const json::Json document = {{"version", 1}, {"server_name", "pavo-connect"}, {"server_version", "0.2.0"},
                               {"ping_ok", true}, {"pid", ::getpid()}};
  // The document names its real sender and has the accepted version, names and ping result, so
  // what is left to refuse is that one process answers on both sockets.
  Listener mcp(dir.path() / "mcp.sock", document.dump());
  outcome = native_driver::readiness_observed(dir.path(), ::getpid(), soon());
  EXPECT_EQ(outcome.kind, native_driver::ProbeOutcome::Kind::failed);
  EXPECT_EQ(outcome.failure, IoFailure::invalid);
}

}  // namespace
}  // namespace pavo
