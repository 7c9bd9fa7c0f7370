// The connector chain end to end through pavo-ipc-driver: a generated
// application folder whose executable is a copy of the driver (so the
// tunnel client stand-in runs the driver in child mode, which runs the tool
// server stand-in), the application's real brokers, and a private home.
// Setup, start, the status report, stop, restart, a quit with a running
// chain, the monitor restarting a chain killed from outside and its start-up
// sweeps recovering the chain of a killed earlier run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "connector/native_driver.h"
#include "connector/native_io.h"
#include "connector/process_inspection.h"
#include "core/json.h"
#include "platform/process.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kTunnelId = "tunnel_0123456789abcdef0123456789abcdef";
constexpr const char* kRunning = R"({"state":"RUNNING","reason":null,"owns_process":true})";
constexpr const char* kStopped = R"({"state":"STOPPED","reason":null,"owns_process":false})";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The running (not zombie) processes of this user whose executable is `path`.
std::vector<pid_t> running(const fs::path& path) {
  std::vector<pid_t> found;
  auto& processes = platform::system_processes();
  for (pid_t pid : processes.user_processes(::geteuid()).value_or(std::vector<pid_t>{})) {
    auto record = processes.record(pid);
    auto exe = processes.executable(pid);
    if (record && !record->zombie && exe && *exe == path) found.push_back(pid);
  }
  return found;
}

// The run directory named on the tunnel client's command line.
fs::path run_directory_of(pid_t tunnel) {
  const auto arguments = native_driver::process_arguments(tunnel);
  if (!arguments) return {};
  for (std::size_t i = 0; i + 1 < arguments->size(); ++i)
    if ((*arguments)[i] == "--health.unix-socket") return fs::path((*arguments)[i + 1]).parent_path();
  return {};
}

// The tool server's diagnostics document in `run`.
Json diagnostics(const fs::path& run) {
  const auto deadline = native_io::Clock::now() + std::chrono::seconds(5);
  auto fd = native_io::connect(run / native_driver::kMcpSocket, deadline);
  if (!fd) return Json();
  auto bytes = native_io::read_closed(fd->get(), deadline);
  if (!bytes) return Json();
  auto doc = json::read_strict(*bytes);
  return doc ? *doc : Json();
}

// An observation of a successful call in project "p", as the tool server
// would record it.
Json observation(std::int64_t at) {
  return {{"project_id", "p"}, {"observed_at_ms", at}, {"outcome", "CALL_SUCCESS"}, {"tool_name", "pavo.map"},
          {"agent_id", "Z88"}, {"client_id", "ChatGPT"}};
}

// The driver in a private home, one call at a time.
class DriverRun {
 public:
  DriverRun(const fs::path& home, const fs::path& program)
      : session_(home, {program.native(), "--memory-keychain"}) {}

  // The answer to one call: {"ok": …} or {"error": …}; page scripts between are skipped.
  Json call(const std::string& command, const Json& args = Json::object()) {
    session_.write_line(json::compact(Json{{"cmd", command}, {"args", args}}));
    return next();
  }
  void send(const Json& line) { session_.write_line(json::compact(line)); }
  // The next line that is no page script; null at the end of the output.
  Json next() {
    while (auto line = session_.read_line()) {
      auto doc = json::read_strict(*line);
      if (!doc) {
        ADD_FAILURE() << "not JSON: " << *line;
        return Json();
      }
      if (doc->contains("eval")) continue;
      raw_ = *line;
      return *doc;
    }
    return Json();
  }
  // Saves a configured profile, its API key typed into the scripted dialog.
  void configure() {
    send({{"dialog", {{"text", "sk-test-123"}}}});
    const Json saved = call("pavo_connect_setup_save",
                            {{"input",
                              {{"organization_id", "org_1"},
                               {"workspace_id", "ws-2"},
                               {"tunnel_id", kTunnelId},
                               {"language", "en"}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_EQ(saved["ok"]["configured"], true);
  }
  // The last line that `next` answered, as the driver wrote it.
  const std::string& raw() const { return raw_; }
  testing::ProcessResult finish() { return session_.finish(); }
  pid_t pid() const { return session_.pid(); }

 private:
  testing::PrivateHomeSession session_;
  std::string raw_;
};

// The snapshot a call answered, with its members in the order written.
std::string snapshot_of(DriverRun& driver, const std::string& command, const Json& args = Json::object()) {
  const Json answer = driver.call(command, args);
  const std::string& raw = driver.raw();
  if (!answer.contains("ok") || !raw.starts_with(R"({"ok":)")) return "<not ok: " + raw + ">";
  return raw.substr(6, raw.size() - 7);
}

class ChainDriverTest : public ::testing::Test {
 protected:
  ChainDriverTest() {
    fs::copy_file(PAVO_IPC_DRIVER_PATH, copy_.path() / "pavo");
    app_ = testing::make_chain_folder(apps_.path(), "App", {},
                                      {{"relay", true}, {"tool_observations", Json::array({observation(now_ms())})}},
                                      copy_.path() / "pavo");
  }
  // Whatever a failed test left of a chain goes with it.
  ~ChainDriverTest() override {
    for (pid_t pid : tunnels()) ::kill(-pid, SIGKILL);
    for (pid_t pid : running(app_.root() / "python/bin/python3.13")) ::kill(pid, SIGKILL);
  }

  std::vector<pid_t> tunnels() { return running(app_.root() / "tunnel/tunnel-client-runtime"); }
  // The one running chain's tunnel client; -1 unless exactly one runs.
  pid_t tunnel() {
    const auto found = tunnels();
    return found.size() == 1 ? found.front() : -1;
  }
  fs::path program() { return app_.executable(); }

  testing::TempHome home_;
  testing::TempDir copy_;
  testing::TempDir apps_;
  testing::AppFolder app_;
};

TEST_F(ChainDriverTest, SetupStartReadyReportBothBrokersAndStop) {
  DriverRun driver(home_.path(), program());
  driver.configure();
  EXPECT_EQ(snapshot_of(driver, "pavo_connect_start"), kRunning);
  const pid_t tunnel_pid = tunnel();
  ASSERT_GT(tunnel_pid, 0);
  const fs::path run = run_directory_of(tunnel_pid);
  ASSERT_FALSE(run.empty());

  const Json report = driver.call("pavo_connect_status", {{"projectId", "p"}});
  ASSERT_TRUE(report.contains("ok")) << report.dump();
  const Json& doc = report["ok"];
  EXPECT_EQ(doc["lifecycle"], Json::parse(kRunning));
  for (const char* half : {"tunnel", "local_mcp"}) {
    EXPECT_EQ(doc[half]["state"], "READY") << half;
    EXPECT_EQ(doc[half]["reason"], "owned_native_chain_readiness_confirmed") << half;
  }
  EXPECT_EQ(doc["resources"]["state"], "HASHES_VERIFIED");
  // The tool server's observations reached the report.
  EXPECT_EQ(doc["tool_access"]["state"], "CALL_SUCCESS");
  ASSERT_EQ(doc["tool_access"]["activity"].size(), 1u);
  EXPECT_EQ(doc["tool_access"]["activity"][0]["tool_name"], "pavo.map");

  // The tool server called both sockets at its start, and both brokers took
  // it for the chain's tool server: neither refused its peer.
  const Json seen = diagnostics(run);
  ASSERT_TRUE(seen.is_object()) << run;
  for (const char* socket : {"write", "vellum"}) {
    ASSERT_TRUE(seen["relay"].contains(socket)) << seen.dump();
    const std::string answer = seen["relay"][socket].get<std::string>();
    EXPECT_TRUE(json::read_strict(answer).has_value()) << socket << ": " << answer;
    EXPECT_EQ(answer.find("peer_unverified"), std::string::npos) << socket << ": " << answer;
  }

  EXPECT_EQ(snapshot_of(driver, "pavo_connect_stop", {{"confirmed", true}}), kStopped);
  EXPECT_TRUE(tunnels().empty());
  EXPECT_FALSE(fs::exists(run));
  const testing::ProcessResult end = driver.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST_F(ChainDriverTest, RestartStopsTheChainAndAsksTheHostForARestart) {
  DriverRun driver(home_.path(), program());
  driver.configure();
  EXPECT_EQ(snapshot_of(driver, "pavo_connect_start"), kRunning);
  const fs::path run = run_directory_of(tunnel());
  // The loop may end before the answer is written: both lines, in either order.
  std::vector<std::string> lines = {driver.call("restart_pavo_app").dump(), driver.next().dump()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"ok":null})", R"({"restart":true})"}));
  EXPECT_TRUE(tunnels().empty());
  EXPECT_FALSE(fs::exists(run));
  const testing::ProcessResult end = driver.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST_F(ChainDriverTest, AQuitIsHeldBackUntilTheChainIsStoppedThenPasses) {
  DriverRun driver(home_.path(), program());
  driver.configure();
  EXPECT_EQ(snapshot_of(driver, "pavo_connect_start"), kRunning);
  const fs::path run = run_directory_of(tunnel());
  driver.send({{"exit", 3}});
  // The application keeps answering while its chain stops (a stop waits
  // out a grace of seconds): the quit was held back.
  bool stopping_seen = false;
  for (int i = 0; i < 1000 && !stopping_seen; ++i) {
    const Json report = driver.call("pavo_connect_status");
    ASSERT_TRUE(report.contains("ok")) << "the quit passed before the chain stopped: " << report.dump();
    stopping_seen = report["ok"]["lifecycle"]["state"] == "STOPPING";
  }
  EXPECT_TRUE(stopping_seen);
  // Then the quit passes with its exit status, the chain gone.
  const testing::ProcessResult end = driver.finish();
  EXPECT_EQ(end.exit_code, 3) << end.err;
  EXPECT_TRUE(tunnels().empty());
  EXPECT_FALSE(fs::exists(run));
}

TEST_F(ChainDriverTest, TheMonitorStartsAWantedChainAgainAfterItWasKilledFromOutside) {
  DriverRun driver(home_.path(), program());
  driver.configure();
  EXPECT_EQ(snapshot_of(driver, "pavo_connect_start"), kRunning);
  const pid_t first = tunnel();
  ASSERT_GT(first, 0);
  ::kill(-first, SIGKILL);
  // Nothing is asked of the application meanwhile: only its monitor can
  // notice the failure and start the chain again.
  pid_t second = -1;
  EXPECT_TRUE(testing::eventually([&] {
    second = tunnel();
    return second > 0 && second != first;
  }, std::chrono::seconds(60)));
  bool running_again = false;
  EXPECT_TRUE(testing::eventually([&] {
    const Json report = driver.call("pavo_connect_status");
    running_again = report.contains("ok") && report["ok"]["lifecycle"] == Json::parse(kRunning);
    return running_again;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(snapshot_of(driver, "pavo_connect_stop", {{"confirmed", true}}), kStopped);
  EXPECT_TRUE(tunnels().empty());
  const testing::ProcessResult end = driver.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Makes this test process the reaper of the orphaned chain, so nothing of it
// outlives the test as a zombie of another process.
struct SubreaperScope {
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_F(ChainDriverTest, StartUpSweepsRecoverTheChainOfAKilledEarlierRun) {
  SubreaperScope subreaper;
  pid_t orphan = -1;
  fs::path run;
  {
    DriverRun earlier(home_.path(), program());
    earlier.configure();
    EXPECT_EQ(snapshot_of(earlier, "pavo_connect_start"), kRunning);
    orphan = tunnel();
    ASSERT_GT(orphan, 0);
    run = run_directory_of(orphan);
    ::kill(earlier.pid(), SIGKILL);
    EXPECT_EQ(earlier.finish().exit_code, 128 + SIGKILL);
  }
  // The killed run's chain lives on, its lease released.
  EXPECT_EQ(tunnel(), orphan);
  EXPECT_TRUE(fs::exists(run));

  // A new run sweeps before it answers anything.
  DriverRun later(home_.path(), program());
  EXPECT_TRUE(later.call("pavo_connect_setup_status").contains("ok"));
  EXPECT_TRUE(testing::eventually([&] { return tunnels().empty(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(run));
  const testing::ProcessResult end = later.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

}  // namespace
}  // namespace pavo
