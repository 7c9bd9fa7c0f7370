// The broker starts that the application hands to the connector chain.
#include "app/connector_brokers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/application.h"
#include "chain_fixture.h"
#include "connector/connect_state.h"
#include "connector/native_chain_driver.h"
#include "connector/native_io.h"
#include "connector/process_inspection.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;

// Describes a start whose tunnel client is this very process. The last path is the running test
// binary, resolved to a real file, so a test that wants a missing interpreter has to replace it.
native_driver::BrokerStart start_in(const fs::path& run_dir) {
  return native_driver::BrokerStart{run_dir, ::getpid(), std::string(64, 'a'), std::string(64, 'b'),
                                    fs::canonical("/proc/self/exe")};
}

// Starts the real broker, talks to its socket once and stops it twice.
TEST(ConnectorBrokers, TheWriteStartServesWriteSockAndReportsItsThread) {
  testing::TempDir run;
  auto broker = connector_brokers::write_start()(start_in(run.path()));
  ASSERT_TRUE(broker.has_value()) << static_cast<int>(broker.error());
  EXPECT_TRUE((*broker)->running());
  ASSERT_TRUE(fs::is_socket(run.path() / "write.sock"));

  // It is the write socket: this test process is no tool server of the
  // given tunnel client, so it is refused before anything is read.
  const auto deadline = native_io::Clock::now() + std::chrono::seconds(5);
  auto connection = native_io::connect(run.path() / "write.sock", deadline);
  ASSERT_TRUE(connection.has_value());
  // The test sends nothing first, so the refusal can't depend on a request.
  auto answer = native_io::read_closed(connection->get(), deadline);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"ok":false,"error":"write_peer_unverified"})");

  (*broker)->stop();
  // The thread has ended when stop() returns. The second stop finds nothing to do and must leave
  // the broker stopped.
  EXPECT_FALSE((*broker)->running());
  (*broker)->stop();
  EXPECT_FALSE((*broker)->running());
}

TEST(ConnectorBrokers, TheLedgerStartServesVellumSockAndReportsItsThread) {
  testing::TempDir run;
  auto broker = connector_brokers::vellum_start()(start_in(run.path()));
  ASSERT_TRUE(broker.has_value()) << static_cast<int>(broker.error());
  EXPECT_TRUE((*broker)->running());
  EXPECT_TRUE(fs::is_socket(run.path() / "vellum.sock"));
  (*broker)->stop();
  EXPECT_FALSE((*broker)->running());
  // The run folder is not created by the start; a missing one is refused.
  auto missing_dir = start_in(run.path() / "missing");
  EXPECT_EQ(error_of(connector_brokers::vellum_start()(missing_dir)), SupervisorError::resources_invalid);
}

TEST(ConnectorBrokers, TheWriteStartRefusesWhatItCannotServe) {
  testing::TempDir run;
  auto missing_dir = start_in(run.path() / "missing");
  EXPECT_EQ(error_of(connector_brokers::write_start()(missing_dir)), SupervisorError::resources_invalid);
  auto missing_python = start_in(run.path());
  // The run folder exists but is empty, so this refusal comes from the interpreter path and not
  // from the folder.
  missing_python.python = run.path() / "python3";
  EXPECT_EQ(error_of(connector_brokers::write_start()(missing_python)), SupervisorError::resources_invalid);
}

// A start function that is left empty counts as no broker, and one gap is enough for the
// unavailable driver.
TEST(ConnectorBrokers, TheNativeDriverOnlyWithBothBrokers) {
  auto keychain = std::make_shared<keychain_store::MemoryBackend>();
  // Would fail if it were run, yet the native driver is chosen below: the choice looks at whether
  // a start is given and does not try it.
  const native_driver::BrokerStartFn vellum = [](const native_driver::BrokerStart&)
      -> std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> {
    return std::unexpected(SupervisorError::resources_invalid);
  };
  auto without_vellum = connector_brokers::driver_for(keychain, {connector_brokers::write_start(), {}});
  EXPECT_NE(dynamic_cast<UnavailableDriver*>(without_vellum.get()), nullptr);
  auto without_write = connector_brokers::driver_for(keychain, {{}, vellum});
  EXPECT_NE(dynamic_cast<UnavailableDriver*>(without_write.get()), nullptr);
  auto both = connector_brokers::driver_for(keychain, {connector_brokers::write_start(), vellum});
  EXPECT_NE(dynamic_cast<NativeChainDriver*>(both.get()), nullptr);
}

// First checks that the application's own operations give the native driver, then takes a
// supervisor with them through start, poll and stop on a chain folder made for the test.
TEST(ConnectorBrokers, TheApplicationsDriverRunsTheStandInsWithBothRealBrokers) {
  EXPECT_NE(dynamic_cast<NativeChainDriver*>(
                connector_brokers::driver_for(std::make_shared<keychain_store::MemoryBackend>(),
                                              connector_brokers::operations())
                    .get()),
            nullptr);

  testing::TempDir dir;
  testing::ProfileFixture profile;
  const json::Json observations = json::Json::array({{{"tool_name", "vellum_read"}, {"observed_at_ms", 1}}});
  // The chain is told what to report, so the observations can be compared whole after the start.
  const auto app = testing::make_chain_folder(dir.path(), "app", {}, {{"tool_observations", observations}});
  Supervisor supervisor(std::make_unique<NativeChainDriver>(
      native_driver::NativeDriver::Config{profile.keychain, connector_brokers::operations(), app.executable()}));
  // Shortens the wait for the chain to end by itself, which keeps the test quick.
  supervisor.stop_grace = std::chrono::milliseconds(100);
  // Running, no reason, and a process owned. The start and the later poll must both return exactly
  // this.
  const Snapshot running{static_cast<std::uint8_t>(SupervisorState::running), 0, true};
  auto started = supervisor.start();
  ASSERT_TRUE(started.has_value()) << static_cast<int>(started.error());
  EXPECT_EQ(*started, running);
  EXPECT_EQ(supervisor.observations(), observations);
  // Both brokers serve while the chain runs: a poll checks their threads.
  EXPECT_EQ(supervisor.poll().value(), running);
  // A default snapshot is the stopped state, so nothing of the run is left in it.
  EXPECT_EQ(supervisor.stop().value(), Snapshot{});
  // Processes may take a moment to vanish after the stop, so the search is repeated until none is
  // found.
  EXPECT_TRUE(testing::eventually([] { return native_driver::foreign_chain() == native_driver::ForeignChain::none; }));
  // Collects the ended children, so they do not stay behind in the test process.
  testing::reap_exited_children();
}

}  // namespace
}  // namespace pavo
