// The write socket with real processes: a harness started in a session of
// its own stands in for the tunnel client and forks and execs the client
// binary, whose path is the executable the socket expects. The test process
// itself, the session leader, a wrong executable and (as root) another user
// are refused before anything is read; frames of the wrong length, cut
// short or of the wrong shape get their answers or none.
#include "test_support.h"
#include "writes/pipeline/write_broker.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline_fixture.h"

using pavo::testing::error_of;

namespace pavo::pipeline_test {
namespace {

namespace wb = write_broker;

const fs::path kClient = PAVO_WRITE_SOCKET_CLIENT;

std::string frame(std::string_view body, std::optional<std::uint64_t> announced = std::nullopt) {
  const std::uint64_t n = announced.value_or(body.size());
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += body;
  return out;
}

std::string unverified() { return R"({"ok":false,"error":"write_peer_unverified"})"; }
std::string invalid() { return R"({"ok":false,"error":"write_request_invalid"})"; }

int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Connects from the test process itself and answers what came back.
std::string connect_and_send(const fs::path& socket, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return "<no connection>";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class WriteSocketTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    grant_and_bind();
  }

  std::string body(std::string_view path, std::string_view content = "hi") const {
    Json request = {{"operation_id", "op-1"},
                    {"project_id", kProject},
                    {"relative_path", std::string(path)},
                    {"operation", {{"kind", "create_file"}, {"content", std::string(content)}}}};
    return Json{{"session_principal_id", principal_}, {"request", request}}.dump();
  }

  // One run of the socket: a harness in a session of its own (`mode` of the
  // client binary), the socket started for it, the answer its client got.
  std::string serve_one(const std::string& mode, std::string_view bytes, const fs::path& client = kClient) {
    const fs::path run = make_run_dir();
    testing::write_file(run / "send", bytes);
    std::vector<std::string> argv = {client.string(), mode};
    if (mode == "harness") argv.push_back(client.string());
    argv.insert(argv.end(), {(run / "write.sock").string(), (run / "send").string(), (run / "answer").string()});
    const pid_t harness = testing::start_child(argv, true);
    {
      auto broker = WriteBroker::start(run, harness, kProfile, kConnection, kClient);
      EXPECT_TRUE(broker.has_value());
      EXPECT_EQ(exit_code_of(harness), 0) << mode;
    }
    return fs::exists(run / "answer") ? testing::read_file(run / "answer") : "<no answer file>";
  }

  fs::path make_run_dir() {
    const fs::path run = runs_.path() / ("run-" + std::to_string(++run_count_));
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    return run;
  }

  testing::TempDir runs_;
  int run_count_ = 0;
};

TEST_F(WriteSocketTest, AWriteFromTheToolServerEndToEnd) {
  const std::string answer = serve_one("harness", frame(body("a.txt", "hello")));
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U) << answer;
  EXPECT_EQ(events[0]["status"], "WRITTEN");
  EXPECT_EQ(events[0]["connection_id"], kConnection);
  EXPECT_EQ(answer, R"({"ok":true,"result":{"status":"WRITTEN","ledger_id":")" +
                        events[0]["event_id"].get<std::string>() +
                        R"(","project_id":"project-a","relative_path":"a.txt","operation":"create_file",)"
                        R"("registry_version":)" +
                        std::to_string(registry_version_) + R"(,"after_hash":")" + hash::sha256_hex("hello") +
                        R"("}})");
  EXPECT_EQ(testing::read_file(root_ / "a.txt"), "hello");
  EXPECT_EQ(mode_of(root_ / "a.txt"), 0600);
  EXPECT_EQ(recorded_writes(), 1);

  // The two values as an array; a failed write answers its code alone.
  const Json request = Json::parse(body("b.txt"))["request"];
  EXPECT_TRUE(serve_one("harness", frame(Json::array({principal_, request}).dump())).starts_with(R"({"ok":true,)"));
  EXPECT_EQ(testing::read_file(root_ / "b.txt"), "hi");
  EXPECT_EQ(serve_one("harness", frame(body("b.txt"))), R"({"ok":false,"error":"write_target_exists"})");
}

TEST_F(WriteSocketTest, PeersOtherThanTheToolServerAreRefusedBeforeAnythingIsRead) {
  // The tunnel client itself: its group and session match, its pid does not.
  EXPECT_EQ(serve_one("self", frame(body("a.txt"))), unverified());
  // Another executable in the session.
  const fs::path copy = runs_.path() / "other-client";
  fs::copy_file(kClient, copy);
  fs::permissions(copy, fs::perms::owner_all);
  EXPECT_EQ(serve_one("harness", frame(body("a.txt")), copy), unverified());
  // Another user in the session (needs root to make one).
  if (::geteuid() == 0) {
    EXPECT_EQ(serve_one("other-uid", frame(body("a.txt"))), unverified());
  }
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(ledger_events().size(), 0U);

  // A process outside the tunnel client's session: this test.
  const pid_t tunnel = testing::start_child({"/bin/sleep", "60"}, true);
  const fs::path run = make_run_dir();
  {
    auto broker = WriteBroker::start(run, tunnel, kProfile, kConnection, kClient);
    ASSERT_TRUE(broker.has_value());
    EXPECT_EQ(connect_and_send(run / "write.sock", frame(body("a.txt"))), unverified());
    // Clients that give up before they are served leave the socket serving.
    for (int i = 0; i < 20; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, (run / "write.sock").c_str(), sizeof(address.sun_path) - 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      ::close(fd);
    }
    EXPECT_EQ(connect_and_send(run / "write.sock", ""), unverified());
  }
  // Stopped: the join returned, the socket file stays for the connector.
  EXPECT_TRUE(fs::exists(run / "write.sock"));
  EXPECT_EQ(connect_and_send(run / "write.sock", ""), "<no connection>");
  ::kill(tunnel, SIGKILL);
  exit_code_of(tunnel);
}

TEST_F(WriteSocketTest, FramesOfTheWrongLengthOrShape) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  const std::string principal = principal_;
  const Json request = Json::parse(body("x.txt"))["request"];
  const std::vector<Case> cases = {
      {"length 0", frame(""), invalid()},
      {"length 9,437,185", frame("", 9437185), invalid()},
      {"length 2^64-1", frame("", UINT64_MAX), invalid()},
      {"short header", std::string("\0\0\0\0\0", 5), ""},
      {"short body", frame(std::string(60, ' '), 100), ""},
      {"not JSON", frame("{"), invalid()},
      {"a third key", frame(Json{{"session_principal_id", principal}, {"request", request}, {"x", 1}}.dump()),
       invalid()},
      {"request missing", frame(Json{{"session_principal_id", principal}}.dump()), invalid()},
      {"repeated key",
       frame(R"({"session_principal_id":")" + principal + R"(","session_principal_id":")" + principal +
             R"(","request":)" + request.dump() + "}"),
       invalid()},
      {"text after the object", frame(body("x.txt") + " x"), invalid()},
      {"three values", frame(Json::array({principal, request, 1}).dump()), invalid()},
      {"principal with an upper-case digit", frame(Json{{"session_principal_id", "A" + principal.substr(1)},
                                                        {"request", request}}.dump()),
       invalid()},
      {"principal of 63 characters",
       frame(Json{{"session_principal_id", principal.substr(1)}, {"request", request}}.dump()), invalid()},
  };
  for (const Case& c : cases) EXPECT_EQ(serve_one("harness", c.bytes), c.answer) << c.name;
  EXPECT_FALSE(fs::exists(root_ / "x.txt"));

  // A body of exactly the limit is read in full (white space may follow).
  std::string padded = body("big.txt");
  padded.resize(wb::kMaxFrameBytes, ' ');
  EXPECT_TRUE(serve_one("harness", frame(padded)).starts_with(R"({"ok":true,)"));
  EXPECT_EQ(testing::read_file(root_ / "big.txt"), "hi");
}

TEST_F(WriteSocketTest, StartFailsAsResourcesInvalid) {
  const pid_t tunnel = ::getpid();
  const fs::path run = make_run_dir();
  // A file already at the socket's path; no run directory; no executable.
  testing::write_file(run / "write.sock", "");
  EXPECT_EQ(error_of(WriteBroker::start(run, tunnel, kProfile, kConnection, kClient)),
            SupervisorError::resources_invalid);
  EXPECT_EQ(error_of(WriteBroker::start(run / "missing", tunnel, kProfile, kConnection, kClient)),
            SupervisorError::resources_invalid);
  EXPECT_EQ(error_of(WriteBroker::start(make_run_dir(), tunnel, kProfile, kConnection, runs_.path() / "none")),
            SupervisorError::resources_invalid);
  // A socket path too long for an address.
  const fs::path deep = runs_.path() / std::string(120, 'd');
  fs::create_directory(deep);
  EXPECT_EQ(error_of(WriteBroker::start(deep, tunnel, kProfile, kConnection, kClient)),
            SupervisorError::resources_invalid);

  // Started: the socket is private to this user, and its thread carries
  // the first 15 bytes of its name.
  const fs::path good = make_run_dir();
  auto broker = WriteBroker::start(good, tunnel, kProfile, kConnection, kClient);
  ASSERT_TRUE(broker.has_value());
  EXPECT_EQ(mode_of(good / "write.sock"), 0600);
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    named = named || testing::read_file(task.path() / "comm") == "pavo-write-brok\n";
  EXPECT_TRUE(named);
}

TEST_F(WriteSocketTest, CallerIdsOfTheWrongFormAnswerEveryRequestWithTheCallerCode) {
  const fs::path run = make_run_dir();
  testing::write_file(run / "send", frame(body("a.txt")));
  const pid_t harness = testing::start_child(
      {kClient.string(), "harness", kClient.string(), (run / "write.sock").string(), (run / "send").string(),
       (run / "answer").string()},
      true);
  {
    auto broker = WriteBroker::start(run, harness, "0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b", kConnection, kClient);
    ASSERT_TRUE(broker.has_value());
    EXPECT_EQ(exit_code_of(harness), 0);
  }
  EXPECT_EQ(testing::read_file(run / "answer"), R"({"ok":false,"error":"write_caller_invalid"})");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST(WriteBrokerRequest, ReadsTheObjectOrTheTwoValues) {
  const std::string principal(64, 'a');
  const Json request = {{"operation_id", "op"},
                        {"project_id", "p"},
                        {"relative_path", "a"},
                        {"operation", {{"kind", "mkdir"}}}};
  auto from_object = wb::read_broker_request(Json{{"request", request}, {"session_principal_id", principal}}.dump());
  auto from_array = wb::read_broker_request(Json::array({principal, request}).dump() + " \n");
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_object->session_principal_id, principal);
  EXPECT_EQ(from_object->request, from_array->request);
  EXPECT_EQ(from_array->request.project_id, "p");
  for (const std::string& bad : {Json::array({principal}).dump(), Json::array({1, request}).dump(),
                                Json{{"session_principal_id", principal}, {"request", 1}}.dump(), std::string("[]"),
                                std::string("null"), std::string("\"x\"")})
    EXPECT_FALSE(wb::read_broker_request(bad).has_value()) << bad;

  WriteResult result{"WRITTEN", std::string(64, 'e'), "p", "a", "mkdir", 3, std::nullopt};
  EXPECT_EQ(wb::success_answer(result),
            R"({"ok":true,"result":{"status":"WRITTEN","ledger_id":")" + std::string(64, 'e') +
                R"(","project_id":"p","relative_path":"a","operation":"mkdir","registry_version":3,"after_hash":null}})");
  EXPECT_EQ(wb::failure_answer("write_io_failed"), R"({"ok":false,"error":"write_io_failed"})");
}

}  // namespace
}  // namespace pavo::pipeline_test
