// The supervisor over the native chain: a real chain of the stand-ins in a
// generated application folder, started to RUNNING, polled and stopped
// through the supervisor's driver interface.
#include "connector/native_chain_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "chain_fixture.h"
#include "connector/connect_state.h"
#include "connector/process_inspection.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;

Snapshot snapshot(SupervisorState state, SupervisorError reason = SupervisorError{}, bool owns = false) {
  return Snapshot{static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(reason), owns};
}

TEST(NativeChainDriver, TheSupervisorRunsTheStandInsToRunningAndStopsThem) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const Json observations = Json::array({{{"tool_name", "vellum_read"}, {"observed_at_ms", 1}}});
  const auto app =
      testing::make_chain_folder(dir.path(), "app", {}, {{"relay", true}, {"tool_observations", observations}});
  auto log = std::make_shared<testing::BrokerLog>();
  Supervisor supervisor(std::make_unique<NativeChainDriver>(
      native_driver::NativeDriver::Config{profile.keychain, testing::stand_in_brokers(log), app.executable()}));
  supervisor.stop_grace = std::chrono::milliseconds(100);

  auto started = supervisor.start();
  ASSERT_TRUE(started.has_value()) << static_cast<int>(started.error());
  ASSERT_EQ(*started, snapshot(SupervisorState::running, SupervisorError{}, true));
  EXPECT_EQ(supervisor.observations(), observations);
  EXPECT_EQ(supervisor.poll().value(), snapshot(SupervisorState::running, SupervisorError{}, true));
  fs::path run;
  {
    std::lock_guard lock(log->mutex);
    ASSERT_EQ(log->starts.size(), 2u);
    run = log->starts.front().run_dir;
  }
  EXPECT_TRUE(fs::exists(run));
  // The chain is this supervisor's own: not an orphan, seen as a chain.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::present);

  EXPECT_EQ(supervisor.stop().value(), snapshot(SupervisorState::stopped));
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(supervisor.observations(), Json());
  {
    std::lock_guard lock(log->mutex);
    for (const auto& broker : log->running) EXPECT_FALSE(*broker);
  }
  EXPECT_TRUE(testing::eventually([] { return native_driver::foreign_chain() == native_driver::ForeignChain::none; }));
  testing::reap_exited_children();
}

TEST(NativeChainDriver, FailuresOfTheNativeLayerReachTheSupervisor) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  {
    // No API key in the keyring: refused at prepare, nothing spawned.
    Supervisor supervisor(std::make_unique<NativeChainDriver>(
        native_driver::NativeDriver::Config{std::make_shared<keychain_store::MemoryBackend>(), {}, app.executable()}));
    EXPECT_EQ(error_of(supervisor.start()), SupervisorError::credentials_unavailable);
    EXPECT_EQ(supervisor.published(), snapshot(SupervisorState::error, SupervisorError::credentials_unavailable));
  }
  {
    // The ledger broker cannot start: spawn cleans up, the supervisor keeps
    // no chain and the lease is free again.
    auto log = std::make_shared<testing::BrokerLog>();
    log->fail_vellum = true;
    Supervisor supervisor(std::make_unique<NativeChainDriver>(
        native_driver::NativeDriver::Config{profile.keychain, testing::stand_in_brokers(log), app.executable()}));
    EXPECT_EQ(error_of(supervisor.start()), SupervisorError::resources_invalid);
    EXPECT_FALSE(supervisor.published().owns_process);
    EXPECT_EQ(supervisor.stop().value(), snapshot(SupervisorState::stopped));
    EXPECT_TRUE(native_driver::RunDirectory::create().has_value());
  }
  testing::reap_exited_children();
}

TEST(NativeChainDriver, AToolServerThatDiesWhileStartingIsAChildExit) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  // The tool server ends at once; its tunnel client then resets the next
  // health probe it was serving and exits a moment later.
  const auto app = testing::make_chain_folder(dir.path(), "app", {"dying 50"}, {{"exit", 3}});
  Supervisor supervisor(std::make_unique<NativeChainDriver>(native_driver::NativeDriver::Config{
      profile.keychain, testing::stand_in_brokers(std::make_shared<testing::BrokerLog>()), app.executable()}));
  supervisor.stop_grace = std::chrono::milliseconds(0);
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto started = supervisor.start();
    ASSERT_FALSE(started.has_value()) << attempt;
    EXPECT_EQ(error_of(started), SupervisorError::child_exited) << attempt;
    EXPECT_EQ(supervisor.published(), snapshot(SupervisorState::error, SupervisorError::child_exited)) << attempt;
  }
  testing::reap_exited_children();
}

// A run or chain of another driver is never taken for a native one.
class OtherRun final : public PreparedRun {};
class OtherChain final : public ConnectorChain {
 public:
  json::Json tool_observations() const override { return Json(); }
};

TEST(NativeChainDriver, RefusesRunsAndChainsItDidNotMake) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  NativeChainDriver driver({profile.keychain, {}, app.executable()});
  EXPECT_EQ(error_of(driver.spawn(std::make_unique<OtherRun>())), SupervisorError::process_ownership_unconfirmed);
  EXPECT_EQ(error_of(driver.spawn(nullptr)), SupervisorError::process_ownership_unconfirmed);
  OtherChain chain;
  EXPECT_EQ(error_of(driver.readiness(chain)), SupervisorError::process_ownership_unconfirmed);
  EXPECT_EQ(error_of(driver.stop(chain, std::chrono::milliseconds(0))), SupervisorError::process_ownership_unconfirmed);
  EXPECT_EQ(driver.foreign_chain(), ForeignChain::none);
  EXPECT_TRUE(driver.recover_orphaned_chain().has_value());

  // A setup step's guard holds the lease until it is dropped.
  auto guard = driver.setup_guard();
  ASSERT_TRUE(guard.has_value()) << static_cast<int>(guard.error());
  EXPECT_EQ(error_of(native_driver::RunDirectory::create()), SupervisorError::foreign_chain_present);
  EXPECT_EQ(error_of(driver.setup_guard()), SupervisorError::foreign_chain_present);
  guard->reset();
  EXPECT_TRUE(native_driver::RunDirectory::create().has_value());
}

}  // namespace
}  // namespace pavo
