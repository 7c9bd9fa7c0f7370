// The ledger socket's test harness, shared by the read and the action
// tests: a harness started in a session of its own stands in for the tunnel
// client and forks and execs the client binary, whose path is the
// executable the socket expects; the state commands' fixture gives the
// temporary home, the mapped project folder and a headless application,
// published once for the binary as the shell's setup step does.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/vellum_broker.h"
#include "core/hash.h"
#include "state_commands_fixture.h"

namespace pavo::broker_test {

namespace vb = vellum_broker;
namespace fs = std::filesystem;
using json::Json;
using state_commands_test::RunningHeadless;

inline const fs::path kClient = PAVO_VELLUM_SOCKET_CLIENT;
inline const std::string kPrincipal(64, 'c');

inline std::string frame(std::string_view body, std::optional<std::uint64_t> announced = std::nullopt) {
  const std::uint64_t n = announced.value_or(body.size());
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += body;
  return out;
}

inline std::string request_body(const Json& request, const std::string& principal = kPrincipal) {
  return Json{{"session_principal_id", principal}, {"request", request}}.dump();
}

inline std::string refusal(std::string_view code) { return R"({"ok":false,"error":")" + std::string(code) + "\"}"; }

inline int exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int connect_to(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Connects from the test process itself and answers what came back.
inline std::string connect_and_send(const fs::path& socket, std::string_view bytes) {
  const int fd = connect_to(socket);
  if (fd < 0) return "<no connection>";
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

// The application handle the reads reach, published once for the whole
// binary as the shell's setup step does; it carries its own watcher registry.
inline platform::Host& published_host() {
  // The crypto library sets itself up on the first thread that hashes and
  // leaves that thread some state of its own: let it be this one, not a
  // pool thread of the host below, which lives until the process ends.
  static const std::string warmed = hash::sha256_hex("");
  static RunningHeadless app;
  static const bool published = [] {
    app.host.manage(std::make_shared<WorkspaceWatcherState>());
    return vb::APP_CONTEXT.set(app.host);
  }();
  EXPECT_TRUE(published || vb::APP_CONTEXT.get() == &app.host);
  return app.host;
}

// The answer's `result`, after checking that the bytes are exactly the
// compact form with sorted keys.
inline Json result_of(const std::string& answer) {
  auto value = json::read_strict(answer);
  EXPECT_TRUE(value && value->is_object() && value->contains("result")) << answer.substr(0, 300);
  if (!value || !value->contains("result")) return nullptr;
  EXPECT_EQ(answer, R"({"ok":true,"result":)" + json::compact((*value)["result"]) + "}");
  return (*value)["result"];
}

// One run of the socket in the run directory `run`: a harness in a session
// of its own (`mode` of the client binary), the socket started for it, the
// answer its client got.
inline std::string serve_in(const fs::path& run, const std::string& mode, std::string_view bytes,
                            const fs::path& client = kClient) {
  testing::write_file(run / "send", bytes);
  std::vector<std::string> argv = {client.string(), mode};
  if (mode.starts_with("harness")) argv.push_back(client.string());
  argv.insert(argv.end(), {(run / "vellum.sock").string(), (run / "send").string(), (run / "answer").string()});
  const pid_t harness = testing::start_child(argv, true);
  {
    auto broker = VellumBroker::start(run, harness, kClient);
    EXPECT_TRUE(broker.has_value());
    EXPECT_EQ(exit_code_of(harness), 0) << mode;
  }
  return fs::exists(run / "answer") ? testing::read_file(run / "answer") : "<no answer file>";
}

inline Json owner_json(const json::OrderedJson& value) { return Json::parse(value.dump()); }

class VellumSocketTest : public state_commands_test::StateCommandsTest {
 protected:
  void SetUp() override {
    StateCommandsTest::SetUp();
    published_host();
  }
  void TearDown() override {
    // The published application's watchers outlive the test's folder and
    // home: a capture through the socket starts one there.
    published_host().state<WorkspaceWatcherState>().stop_all();
    StateCommandsTest::TearDown();
  }

  platform::Runtime& runtime() { return app_.host.runtime(); }

  // One run of the socket in a fresh run directory.
  std::string serve_one(const std::string& mode, std::string_view bytes, const fs::path& client = kClient) {
    return serve_in(make_run_dir(), mode, bytes, client);
  }

  std::string ask(const Json& request, const std::string& principal = kPrincipal) {
    return serve_one("harness", frame(request_body(request, principal)));
  }

  fs::path make_run_dir() {
    const fs::path run = runs_.path() / ("run-" + std::to_string(++run_count_));
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    return run;
  }

  static void expect_envelope(const Json& result, std::string_view operation, std::string_view domain,
                              std::string_view owner, std::string_view project = kProject) {
    EXPECT_EQ(result.value("operation", ""), operation);
    EXPECT_EQ(result.value("operation_class", ""), "READ_OPERATION") << operation;
    EXPECT_EQ(result.value("project_id", ""), project) << operation;
    EXPECT_EQ(result.value("truth_domain", ""), domain) << operation;
    EXPECT_EQ(result.value("authoritative_owner", ""), owner) << operation;
    EXPECT_EQ(result.size(), 6U) << operation;
  }

  testing::TempDir runs_;
  int run_count_ = 0;
};

}  // namespace pavo::broker_test
