// The connector's start, stop and restart as the page reaches them: through
// the command table of the real application on the headless host, and end to
// end through pavo-ipc-driver. A test executable lies in no application
// folder, so the native driver finds no usable resources and a start is
// refused; chains that run are in connector_chain_test (through the driver
// in a generated application folder) and connector_brokers_test, the
// supervisor's transitions with a scripted driver in tests/connector.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_harness.h"
#include "connector/connect_state.h"
#include "core/json.h"
#include "driver_calls.h"
#include "test_support.h"

namespace pavo {
namespace {

using testing::error_of;
using testing::RunningApp;

std::string compact(const platform::Reply& reply) {
  return reply.kind == platform::Reply::Kind::value ? json::compact(reply.value) : "<error " + reply.text + ">";
}

TEST(ConnectorCommands, StartIsRefusedForUnusableResourcesAndStopAnswersStopped) {
  RunningApp app;
  ConnectState& connect = app.host.state<ConnectState>();
  EXPECT_EQ(error_of(app.call("pavo_connect_start")), "connect_resources_invalid");
  EXPECT_FALSE(connect.supervisor->run_requested.load());
  EXPECT_EQ(json::compact(connect.supervisor->published().to_json()),
            R"({"state":"ERROR","reason":"connect_resources_invalid","owns_process":false})");

  connect.supervisor->run_requested.store(true);
  EXPECT_EQ(error_of(app.call("pavo_connect_stop", R"({"confirmed":false})")), "connect_stop_confirmation_required");
  EXPECT_TRUE(connect.supervisor->run_requested.load()) << "an unconfirmed stop changes nothing";
  EXPECT_EQ(app.call("pavo_connect_stop", R"({"confirmed":"yes"})").kind, platform::Reply::Kind::error);
  EXPECT_EQ(compact(app.call("pavo_connect_stop", R"({"confirmed":true})")),
            R"({"state":"STOPPED","reason":null,"owns_process":false})");
  EXPECT_FALSE(connect.supervisor->run_requested.load());

  // The quit at the end passes through the exit hook.
  EXPECT_EQ(app.stop(), 0);
  EXPECT_TRUE(connect.exit_allowed.load());
}

TEST(ConnectorCommands, RestartStopsTheConnectorAndAsksForARestart) {
  RunningApp app;
  ConnectState& connect = app.host.state<ConnectState>();
  connect.exit_in_progress.store(true);
  EXPECT_EQ(error_of(app.call("restart_pavo_app")), "connect_operation_busy");
  connect.exit_in_progress.store(false);
  EXPECT_EQ(compact(app.call("restart_pavo_app")), "null");
  EXPECT_EQ(app.stop(), 0);
  EXPECT_TRUE(app.host.restart_requested());
  EXPECT_TRUE(connect.supervisor->shutting_down.load());
}

TEST(ConnectorCommands, TheDriverServesStartStopAndRestart) {
  pavo::testing::TempDir home;
  const auto run = testing::drive(home.path(), {
      testing::call("pavo_connect_start", json::Json::object()),
      testing::call("pavo_connect_stop", {{"confirmed", false}}),
      testing::call("pavo_connect_stop", {{"confirmed", true}}),
      testing::call("restart_pavo_app", json::Json::object()),
  });
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 5u) << run.err;
  EXPECT_EQ(testing::error_text(run.lines[0]), "connect_resources_invalid");
  EXPECT_EQ(testing::error_text(run.lines[1]), "connect_stop_confirmation_required");
  EXPECT_EQ(run.raw[2], R"({"ok":{"state":"STOPPED","reason":null,"owns_process":false}})");
  // The loop may end before the restart's answer is written.
  std::vector<std::string> last = {run.raw[3], run.raw[4]};
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{R"({"ok":null})", R"({"restart":true})"}));
}

}  // namespace
}  // namespace pavo
