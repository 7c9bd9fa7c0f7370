// The connector setup commands and the status report as the page reaches
// them: through the command table of the real application on the headless
// host with an in-memory keyring and scripted dialogs, the report's
// sections on a stand-in chain, and one run of the built pavo-ipc-driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/connect_status.h"
#include "app_folder_fixture.h"
#include "app_harness.h"
#include "connector/connect_state.h"
#include "connector/setup.h"
#include "connector/setup_commands.h"
#include "core/json.h"
#include "core/random.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"
#include "driver_calls.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The prefix and 32 lower-case hex digits; the save test below refuses a text of the same length
// with upper-case letters.
constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";
// The answer when nothing is stored. It is compared as text, so the order of the members counts
// too. credential_present is false here and not null, which stands for a key state that is left
// open while a recovery is due.
const std::string kEmptyView =
    R"({"configured":false,"revision":null,"organization_id":null,"workspace_id":null,"tunnel_id":null,"credential_present":false,"recovery_required":false})";

// Builds the arguments of one save, nested under "input" as the command takes them. Without an
// expected revision the member is left out, not sent as null; that form means a first save and
// conflicts once a profile exists.
json input(const std::string& org, std::optional<std::string> expected, const std::string& language = "en") {
  json in{{"organization_id", org}, {"workspace_id", "ws-2"}, {"tunnel_id", kTunnel}, {"language", language}};
  if (expected) in["expected_revision"] = *expected;
  return {{"input", in}};
}

// Runs the real command table over a private home and a keyring in memory. Members are built in
// the order they are declared and destroyed in reverse, so the home, its variable and the keyring
// exist before app_ and outlive it. Moving app_ up would let the application start on a keyring
// pointer that is not yet set.
class SetupCommandsTest : public ::testing::Test {
 protected:
  SetupCommandsTest()
      : app_(pavo::testing::RunningApp::app_settings(),
             [this](pavo::platform::HeadlessHost& h) { pavo::application::build_application(h, keyring_); }) {}

  // Arguments travel as JSON text, so the command's own parsing is under test as well: unknown
  // members, and the array form of the input.
  pavo::platform::Reply call(const std::string& cmd, const json& args = json::object()) {
    return app_.call(cmd, args.dump());
  }
  // The check does not end the test: a refusal is reported with its text and the run goes on.
  // Callers compare the compact text, not a parsed value.
  std::string ok(const pavo::platform::Reply& r) {
    EXPECT_EQ(r.kind, pavo::platform::Reply::Kind::value) << r.text;
    return pavo::json::compact(r.value);
  }
  // Only queues an answer for a later dialog. If the command refuses before it asks, the answer
  // stays in the queue and dialogs_shown() does not grow.
  void type(const std::string& text) {
    app_.host.scripted_dialogs().push({pavo::platform::ScriptedAnswer::Kind::text, text});
  }
  void cancel() { app_.host.scripted_dialogs().push({pavo::platform::ScriptedAnswer::Kind::cancel, {}}); }
  // Counts from the start of the host and is not reset between calls, so the tests compare running
  // totals.
  std::size_t dialogs_shown() { return app_.host.scripted_dialogs().shown().size(); }
  // The application's own state, the one its commands read, so a flag set here changes how the
  // next call answers.
  pavo::ConnectState& connect() { return app_.host.state<pavo::ConnectState>(); }
  fs::path profiles() { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }

  pavo::testing::TempHome home_;
  // Points the home variable at the temporary folder for the life of the fixture. It reads home_,
  // so it must stay below it.
  pavo::testing::ScopedHomeVariable home_variable_{home_.path()};
  // Shared with the application, which lets a test count the stored keys after a command has run.
  std::shared_ptr<pavo::keychain_store::MemoryBackend> keyring_ =
      std::make_shared<pavo::keychain_store::MemoryBackend>();
  pavo::testing::RunningHost app_;
};

// One application goes through the whole sequence and each block builds on the one before: nothing
// is stored until key-1 is accepted, then the revision goes from 1 to 2.
TEST_F(SetupCommandsTest, SaveStatusAndTheRefusalsBeforeTheDialog) {
  using pavo::testing::error_of;
  EXPECT_EQ(ok(call("pavo_connect_setup_status")), kEmptyView);

  // Refused before any dialog: revisions that are not canonical, input
  // beyond the limits, the flag held by another dialog.
  for (const char* bad : {"0", "", "+3", "03", "abc", "18446744073709551616", "-1"})
    EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::string(bad)))), "profile_revision_conflict")
        << bad;
  // The digit makes the tag invalid; de-DE without it is accepted further down.
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt, "de-DE1"))), "profile_invalid");
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input(std::string(129, 'a'), std::nullopt))), "profile_invalid");
  // A dot is refused in the id, while the underscore of org_1 is allowed.
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org.1", std::nullopt))), "profile_invalid");
  json upper = input("org_1", std::nullopt);
  // Differs from kTunnel only in the case of six letters, so the refusal can't come from the
  // length or the prefix.
  upper["input"]["tunnel_id"] = "tunnel_0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", upper)), "profile_invalid");
  json extra = input("org_1", std::nullopt);
  extra["input"]["profile_id"] = "x";
  // The message is searched for a phrase because its full wording is not fixed here. An unknown
  // member fails the call instead of being dropped.
  EXPECT_NE(error_of(call("pavo_connect_setup_save", extra)).find("unknown field"), std::string::npos);
  // Set by hand as if another dialog were open. The refused save must not clear it, or a third
  // call could open a second dialog beside the first.
  connect().dialog_in_progress.store(true);
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt))), "connect_operation_busy");
  EXPECT_TRUE(connect().dialog_in_progress.load()) << "another's flag is left alone";
  // Cleared by hand for the same reason: no command did it, and the saves below would all be busy.
  connect().dialog_in_progress.store(false);
  // No refusal so far reached the dialog, so the scripted answers that follow are taken in the
  // order they are queued.
  EXPECT_EQ(dialogs_shown(), 0u);

  // The dialog's endings: cancel, a key that is not one, a key.
  cancel();
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt))), "setup_cancelled");
  // The space makes this no valid key. The refusal comes after the dialog, so this attempt counts
  // as one shown.
  type("two words");
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt))), "keychain_credential_invalid");
  // Neither ending left a key behind, and the status is the same as before the first attempt.
  EXPECT_EQ(keyring_->item_count(), 0u);
  EXPECT_EQ(ok(call("pavo_connect_setup_status")), kEmptyView);

  type("key-1");
  // A first save names no revision and gets "1". The revision is a string in the answer, as it is
  // in the input.
  EXPECT_EQ(ok(call("pavo_connect_setup_save", input("org_1", std::nullopt, "de-DE"))),
            std::string(R"({"configured":true,"revision":"1","organization_id":"org_1","workspace_id":"ws-2","tunnel_id":")") +
                kTunnel + R"(","credential_present":true,"recovery_required":false})");
  // The finished save has given the flag back; otherwise the next one would be refused as busy.
  EXPECT_FALSE(connect().dialog_in_progress.load());
  // The second save names the revision; the input may come as an array.
  type("key-2");
  // Positions stand for organization, workspace, tunnel, expected revision and language. The "1"
  // is the revision that the first save returned.
  const json array_form = {{"input", json::array({"org_2", "ws-2", kTunnel, "1", "fr"})}};
  const std::string second = ok(call("pavo_connect_setup_save", array_form));
  EXPECT_NE(second.find(R"("revision":"2","organization_id":"org_2")"), std::string::npos) << second;
  // The second save replaced the key and did not add one beside it: two keys were typed and one
  // item remains.
  EXPECT_EQ(keyring_->item_count(), 1u) << "the first key is gone";
  // The cancel, the refused key, key-1 and key-2 make four.
  EXPECT_EQ(dialogs_shown(), 4u);
  // Revision 2 is stored now, so a save that names none conflicts.
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_3", std::nullopt))), "profile_revision_conflict");
  EXPECT_EQ(dialogs_shown(), 4u) << "a doomed save asks for no key";
}

// The interrupted state is written straight to the profile store, then the commands are asked
// about it. Later the shutdown flag is set and both commands that change something must refuse.
TEST_F(SetupCommandsTest, RecoverFinishesAnInterruptedSaveAndQuitRefuses) {
  using pavo::testing::error_of;
  // A record of a first save that stopped after writing the record.
  const auto next = pavo::Profile::create(pavo::random::random_uuid().value(), "org_1", "ws-2", kTunnel).value();
  // Opens the profile store under the redirected home, the same one the commands use: the status
  // below sees the record written here.
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  // The optional middle member is left empty to match a first save, and the record carries the
  // profile that was about to become revision 1.
  const std::string record = pavo::setup::to_text(pavo::setup::Pending{1, std::nullopt, pavo::StoredProfile{1, 1, next}});
  ASSERT_TRUE(store->write_bytes_with_limit(pavo::kPendingSetupFile, record, pavo::kPendingSetupLimit).has_value());

  // While the record stands the status does not commit itself on the key: credential_present is
  // null, not false. The profile in the record is not shown as configured either.
  EXPECT_EQ(ok(call("pavo_connect_setup_status")),
            R"({"configured":false,"revision":null,"organization_id":null,"workspace_id":null,"tunnel_id":null,"credential_present":null,"recovery_required":true})");
  // This answer is never taken. It is there so that a save which wrongly opened the dialog would
  // get a key and show up in the count at the end.
  type("key-1");
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt))), "setup_recovery_required");
  // The keyring holds no key for the recorded profile, so recovery drops the half-made save and
  // ends in the empty view instead of completing revision 1. The record is removed with it, which
  // lets later saves pass.
  EXPECT_EQ(ok(call("pavo_connect_setup_recover")), kEmptyView);
  EXPECT_FALSE(fs::exists(profiles() / pavo::kPendingSetupFile));

  // Set directly, without ending the application, so the commands can still be called and their
  // refusal seen.
  connect().supervisor->shutting_down.store(true);
  EXPECT_EQ(error_of(call("pavo_connect_setup_save", input("org_1", std::nullopt))), "connect_app_shutting_down");
  EXPECT_EQ(error_of(call("pavo_connect_setup_recover")), "connect_app_shutting_down");
  // After the refusals the published snapshot carries the shutdown as its reason and no process is
  // owned.
  EXPECT_EQ(pavo::json::compact(connect().supervisor->published().to_json()),
            R"({"state":"ERROR","reason":"connect_app_shutting_down","owns_process":false})");
  EXPECT_EQ(ok(call("pavo_connect_setup_status")), kEmptyView) << "status passes no gate";
  // Covers the whole test: both the recovery refusal and the shutdown refusal came before the
  // dialog.
  EXPECT_EQ(dialogs_shown(), 0u);
}

// ---- the status report ----

class StandInChain final : public pavo::ConnectorChain {
 public:
  explicit StandInChain(pavo::json::Json observations) : observations_(std::move(observations)) {}
  // Gives the same list on each call; the report gets its tool history from here as long as the
  // chain runs.
  pavo::json::Json tool_observations() const override { return observations_; }

 private:
  pavo::json::Json observations_;
};

// A chain that is ready until told otherwise.
class StandInDriver final : public pavo::Driver {
 public:
  // The flag is shared because the driver is moved into the connector state; the test keeps its
  // own pointer and can end the readiness after the start.
  explicit StandInDriver(pavo::json::Json observations, std::shared_ptr<std::atomic<bool>> ready)
      : observations_(std::move(observations)), ready_(std::move(ready)) {}
  // Nothing is left over and no foreign chain is found, so a start meets no obstacle before it
  // reaches spawn.
  std::expected<void, pavo::SupervisorError> recover_orphaned_chain() override { return {}; }
  pavo::ForeignChain foreign_chain() override { return pavo::ForeignChain::none; }
  std::expected<std::unique_ptr<pavo::PreparedRun>, pavo::SupervisorError> prepare() override {
    return std::make_unique<pavo::PreparedRun>();
  }
  std::expected<std::unique_ptr<pavo::ConnectorChain>, pavo::SupervisorError> spawn(
      std::unique_ptr<pavo::PreparedRun>) override {
    // The chain gets a copy of the list, so the driver can spawn again with the same observations.
    return std::make_unique<StandInChain>(observations_);
  }
  std::expected<pavo::Readiness, pavo::SupervisorError> readiness(pavo::ConnectorChain&) override {
    // Throws out of the probe instead of returning an error, to show what an exception does to the
    // supervisor that called it.
    if (throws) throw std::runtime_error("probe broke");
    // Not ready is reported as pending, not as an error, so the supervisor counts it as a miss and
    // does not fail at once.
    return ready_->load() ? pavo::Readiness::ready : pavo::Readiness::pending;
  }
  std::expected<void, pavo::SupervisorError> stop(pavo::ConnectorChain&, std::chrono::nanoseconds) override {
    return {};
  }
  std::expected<std::unique_ptr<pavo::SetupGuard>, pavo::SupervisorError> setup_guard() override {
    // The guard is granted each time, so a busy answer in these tests comes from the running
    // supervisor and not from the driver.
    return std::make_unique<pavo::SetupGuard>();
  }

  // Read on each readiness call. A test sets it through a raw pointer once the start has
  // succeeded.
  bool throws = false;

 private:
  pavo::json::Json observations_;
  std::shared_ptr<std::atomic<bool>> ready_;
};

TEST_F(SetupCommandsTest, SaveAndRecoverWhileTheConnectorRunsAreBusyStatusAnswers) {
  auto ready = std::make_shared<std::atomic<bool>>(true);
  pavo::ConnectState running(std::make_unique<StandInDriver>(json::array(), ready));
  ASSERT_TRUE(running.supervisor->start().has_value());
  const pavo::NativeKeychain keychain(*keyring_);
  // Queued only to prove that it is not taken.
  type("key-1");
  const pavo::SetupInput in{"org_1", "ws-2", kTunnel, std::nullopt, "en"};
  auto saved = pavo::setup_commands::pavo_connect_setup_save(app_.host, running, keychain, in);
  EXPECT_EQ(error_of(saved), "connect_operation_busy");
  EXPECT_EQ(dialogs_shown(), 0u) << "refused at the preflight gate, before the dialog";
  // A refused save must leave the flag free, or no later save could start.
  EXPECT_FALSE(running.dialog_in_progress.load());
  EXPECT_EQ(error_of(pavo::setup_commands::pavo_connect_setup_recover(app_.host, running, keychain)),
            "connect_operation_busy");
  // The busy refusals did not touch the lifecycle: the chain still runs and no reason is
  // published.
  EXPECT_EQ(pavo::json::compact(running.supervisor->published().to_json()),
            R"({"state":"RUNNING","reason":null,"owns_process":true})");
  // The status takes no connector state at all, so a running chain can't make it busy.
  auto status = pavo::setup_commands::pavo_connect_setup_status(app_.host, keychain);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(pavo::json::compact(status->to_json()), kEmptyView);
  // The chain can still be stopped in the normal way after the two refusals.
  ASSERT_TRUE(running.supervisor->stop().has_value());
}

// The defaults make an observation that passes every check of the report, so a test changes just
// the member it is about. There is no action, target or result; tests add those where they matter.
json setup_observation(const std::string& project, std::int64_t at, const std::string& outcome = "CALL_SUCCESS",
                       const std::string& tool = "pavo.map") {
  return {{"project_id", project}, {"observed_at_ms", at}, {"outcome", outcome}, {"tool_name", tool},
          {"agent_id", "Z88"},     {"client_id", "ChatGPT"}};
}

// Calls the report's functions without an application. The keychain refers to backend, so backend
// must be declared above it, and the home variable keeps the probes away from the real home.
class StatusReportTest : public ::testing::Test {
 protected:
  pavo::json::Json report(const std::optional<std::string>& project, pavo::ConnectState& state) {
    return pavo::connect_status::probe_all(project, state, keychain);
  }
  fs::path runtime() { return home_.path() / ".corvana" / "pavo-connect" / "runtime"; }
  // Replaces the whole projection file that the workspace check reads, so nothing of an earlier
  // document is left. The folder is made on first use, which lets a test begin without it.
  void projection(const json& doc) {
    fs::create_directories(runtime());
    pavo::testing::write_file(runtime() / "project_runtime_projection_v1.json", doc.dump());
  }

  pavo::testing::TempHome home_;
  pavo::testing::ScopedHomeVariable home_variable_{home_.path()};
  pavo::keychain_store::MemoryBackend backend;
  pavo::NativeKeychain keychain{backend};
  pavo::testing::TempDir folders_;
};

TEST_F(StatusReportTest, StoppedConnectorWithoutAProject) {
  // Built without a driver argument and never started, which gives the STOPPED lifecycle below.
  pavo::ConnectState connect;
  const pavo::json::Json doc = report(std::nullopt, connect);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // The full list of names, so both a missing and an added section fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"lifecycle", "local_mcp", "resources", "tool_access", "tunnel", "version",
                                            "workspace", "write_access"}));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["lifecycle"], (json{{"state", "STOPPED"}, {"reason", nullptr}, {"owns_process", false}}));
  // The clock can't be foreseen, so the time is taken from the report. Comparing the other
  // sections with it shows that they all carry one reading and not one each.
  const std::int64_t at = doc["tunnel"]["checked_at_ms"].get<std::int64_t>();
  EXPECT_EQ(doc["tunnel"], (json{{"state", "NOT_CHECKED"},
                                 {"reason", "owned_native_chain_not_running_or_busy"},
                                 {"checked_at_ms", at},
                                 {"source", "tunnel-client health"}}));
  // The two chain sections differ in their source text, which says how each was to be checked.
  EXPECT_EQ(doc["local_mcp"]["source"], "local MCP dispatcher ping");
  EXPECT_EQ(doc["workspace"]["reason"], "workspace_project_not_selected");
  EXPECT_EQ(doc["workspace"]["project_id"], nullptr);
  EXPECT_EQ(doc["write_access"], (json{{"state", "NOT_CHECKED"},
                                       {"reason", "write_project_not_selected"},
                                       {"project_id", nullptr},
                                       {"checked_at_ms", at},
                                       {"source", "native write authorization registry"}}));
  // The activity list is present and empty when there is no history, so a reader need not test for
  // the member.
  EXPECT_EQ(doc["tool_access"], (json{{"state", "NOT_CHECKED"},
                                      {"reason", "tool_history_unavailable"},
                                      {"project_id", nullptr},
                                      {"checked_at_ms", at},
                                      {"source", "observed PAVO tool call"},
                                      {"activity", json::array()}}));
  // The test binary is no application folder.
  EXPECT_EQ(doc["resources"], (json{{"state", "NOT_PACKAGED_OR_INVALID"},
                                    {"reason", "bundle_resources_invalid"},
                                    {"source", "native bundle integrity verifier"}}));

  // Only spaces: the same states, the text kept where the sections carry it.
  const pavo::json::Json spaces = report(std::string("   "), connect);
  // Blank text counts as no selection. The workspace and tool sections echo it as given, while the
  // write section answers null.
  EXPECT_EQ(spaces["workspace"]["project_id"], "   ");
  EXPECT_EQ(spaces["tool_access"]["project_id"], "   ");
  EXPECT_EQ(spaces["write_access"]["project_id"], nullptr);
  EXPECT_EQ(spaces["write_access"]["reason"], "write_project_not_selected");
}

TEST_F(StatusReportTest, RunningStandInChainUntilTheThirdMiss) {
  const std::int64_t now = pavo::connect_status::now_ms();
  // The newest observation belongs to another project. A report that took the latest before it
  // filtered would show now - 1 instead of now - 5. Both lie in the past because an observation
  // later than the clock reading doesn't count.
  const json observations = json::array({setup_observation("p", now - 5), setup_observation("other", now - 1)});
  auto ready = std::make_shared<std::atomic<bool>>(true);
  pavo::ConnectState connect(std::make_unique<StandInDriver>(observations, ready));
  ASSERT_TRUE(connect.supervisor->start().has_value());

  pavo::json::Json doc = report(std::string("p"), connect);
  EXPECT_EQ(doc["lifecycle"], (json{{"state", "RUNNING"}, {"reason", nullptr}, {"owns_process", true}}));
  // Both sections rest on the same readiness answer, so they agree in state and reason.
  for (const char* chain : {"tunnel", "local_mcp"}) {
    EXPECT_EQ(doc[chain]["state"], "READY");
    EXPECT_EQ(doc[chain]["reason"], "owned_native_chain_readiness_confirmed");
  }
  EXPECT_EQ(doc["tool_access"]["state"], "CALL_SUCCESS");
  EXPECT_EQ(doc["tool_access"]["observed_at_ms"], now - 5);
  // The other project's call is left out of the activity as well.
  EXPECT_EQ(doc["tool_access"]["activity"].size(), 1u);
  // No setup was saved in this home. With a project chosen that is an ERROR, not the NOT_CHECKED
  // of a report without one.
  EXPECT_EQ(doc["write_access"]["state"], "ERROR");
  EXPECT_EQ(doc["write_access"]["reason"], "write_profile_missing");
  // Looks through the whole text, so the raw observation list can't hide in a nested member
  // either.
  EXPECT_FALSE(doc.dump().find("tool_observations") != std::string::npos);

  // Two misses still answer READY; the third stops the chain.
  ready->store(false);
  // Each report polls the readiness once, so the number of reports is the number of misses: this
  // is the first, the next line the second, and the one after it the third.
  EXPECT_EQ(report(std::string("p"), connect)["tunnel"]["state"], "READY");
  EXPECT_EQ(report(std::string("p"), connect)["tunnel"]["state"], "READY");
  doc = report(std::string("p"), connect);
  EXPECT_EQ(doc["lifecycle"], (json{{"state", "ERROR"}, {"reason", "connect_readiness_failed"}, {"owns_process", false}}));
  // Once the chain is stopped its sections take over the reason of the lifecycle.
  EXPECT_EQ(doc["local_mcp"]["state"], "ERROR");
  EXPECT_EQ(doc["local_mcp"]["reason"], "connect_readiness_failed");
  EXPECT_EQ(doc["tool_access"]["reason"], "tool_history_unavailable");
}

TEST_F(StatusReportTest, AFailedTaskIsProbeFailedAndThePoisonedLockShowsAsError) {
  pavo::testing::RunningApp app;
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto owned = std::make_unique<StandInDriver>(json::array(), ready);
  // Taken before the ownership moves into connect; it stays valid while connect lives.
  StandInDriver* driver = owned.get();
  pavo::ConnectState connect(std::move(owned));
  ASSERT_TRUE(connect.supervisor->start().has_value());
  // Must come after the start, so that the chain is already running when the probe breaks.
  driver->throws = true;
  // Uses the command with a host, unlike report(), because the subject is how a failed task comes
  // back: as an error value, not as an exception in the caller.
  auto failed = pavo::connect_status::pavo_connect_status(app.host, connect, keychain, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_of(failed), "pavo_connect_probe_failed");
  // The driver answers normally again, yet the sections below stay in ERROR. The exception went
  // through the supervisor's lock, and the lock remembers it.
  driver->throws = false;
  auto after = pavo::connect_status::pavo_connect_status(app.host, connect, keychain, std::nullopt);
  ASSERT_TRUE(after.has_value());
  for (const char* section : {"lifecycle", "tunnel", "local_mcp"}) {
    EXPECT_EQ((*after)[section]["state"], "ERROR");
    EXPECT_EQ((*after)[section]["reason"], "connect_supervisor_unavailable");
  }
}

TEST_F(StatusReportTest, HeldSupervisorLockGivesNoEvidence) {
  auto ready = std::make_shared<std::atomic<bool>>(true);
  // The observation would count for this project, so the missing history below comes from the held
  // lock alone.
  pavo::ConnectState connect(std::make_unique<StandInDriver>(json::array({setup_observation("p", 1)}), ready));
  ASSERT_TRUE(connect.supervisor->start().has_value());
  pavo::json::Json doc;
  // The report runs on the thread that already holds the lock. It must give up on a held lock,
  // since waiting for it here would never end.
  connect.supervisor->inner.with([&](pavo::SupervisorInner&) { doc = report(std::string("p"), connect); });
  // The lifecycle is still known, as it does not need the lock; only what has to be asked of the
  // chain is missing.
  EXPECT_EQ(doc["lifecycle"]["state"], "RUNNING");
  EXPECT_EQ(doc["tunnel"]["state"], "NOT_CHECKED");
  EXPECT_EQ(doc["tunnel"]["reason"], "owned_native_chain_not_running_or_busy");
  EXPECT_EQ(doc["tool_access"]["reason"], "tool_history_unavailable");
}

// Starts from one valid document and breaks a single thing at a time, so each reason can be traced
// to one check. The later parts cover the display name and the size limit.
TEST_F(StatusReportTest, WorkspaceChecksInOrder) {
  using pavo::connect_status::workspace_probe;
  const fs::path folder = folders_.path() / "My Project";
  fs::create_directories(folder);
  const json good_entry{{"project_id", "p"}, {"source_type", "workspace"}, {"source_path", folder.string()}};
  // The snapshot is stored under the project id and repeats it inside; the cases below break each
  // side of that. The project list is a parameter so it can be replaced as a whole.
  auto doc = [&](json projects) {
    return json{{"schema_version", "pavo_project_runtime_projection_v1"},
                {"generation", "g7"},
                {"projects", std::move(projects)},
                {"current_file_snapshots", {{"p", {{"project_id", "p"}, {"files", json::array()}}}}}};
  };
  auto reason = [&](const std::optional<std::string>& id = std::string("p")) {
    return workspace_probe(id)["reason"].get<std::string>();
  };

  // Nothing has been written yet. A file that is absent has its own reason, different from one
  // that is too large.
  EXPECT_EQ(reason(), "workspace_projection_unreadable");
  projection(doc(json::array({good_entry})));
  pavo::json::Json ready = workspace_probe(std::string("p"));
  EXPECT_EQ(ready["state"], "READY");
  EXPECT_EQ(ready["reason"], "selected_workspace_projection_snapshot_and_directory_confirmed");
  EXPECT_EQ(ready["display_name"], "My Project");
  EXPECT_EQ(ready["generation"], "g7");
  EXPECT_EQ(ready["source"], "desktop workspace projection");
  // Ids are compared with their case, so "P" matches no entry. No match and two matches share one
  // reason.
  EXPECT_EQ(reason(std::string("P")), "workspace_project_not_unique");

  // One change to a valid document and the reason it must lead to.
  struct Case {
    std::function<void(json&)> change;
    std::string reason;
  };
  // The cases run from the document to the entry, its snapshot and the folder. A blank path is
  // invalid, but a leading space is kept, so that path names something else and is unreadable. The
  // NUL case passes its length: one NUL and the ten characters of /elsewhere make 11, where a
  // plain C string would end at once.
  const std::vector<Case> cases = {
      {[](json& d) { d["schema_version"] = "v2"; }, "workspace_projection_invalid"},
      {[](json& d) { d["generation"] = "  "; }, "workspace_projection_invalid"},
      {[](json& d) { d["projects"] = json::object(); }, "workspace_projection_invalid"},
      {[&](json& d) { d["projects"].push_back(good_entry); }, "workspace_project_not_unique"},
      {[](json& d) { d["projects"][0]["source_type"] = "git"; }, "workspace_local_source_unavailable"},
      {[](json& d) { d["current_file_snapshots"]["p"]["project_id"] = "q"; }, "workspace_snapshot_unavailable"},
      {[](json& d) { d["current_file_snapshots"]["p"].erase("files"); }, "workspace_snapshot_unavailable"},
      {[](json& d) { d["projects"][0]["source_path"] = " \t"; }, "workspace_source_path_invalid"},
      {[&](json& d) { d["projects"][0]["source_path"] = " " + folder.string(); }, "workspace_source_unreadable"},
      {[&](json& d) { d["projects"][0]["source_path"] = (folder / "missing").string(); },
       "workspace_source_unreadable"},
      // Cut at the NUL the path would name the project folder itself.
      {[&](json& d) { d["projects"][0]["source_path"] = folder.string() + std::string("\0/elsewhere", 11); },
       "workspace_source_unreadable"},
  };
  for (const Case& c : cases) {
    // A fresh document each time, so the changes do not add up.
    json changed = doc(json::array({good_entry}));
    c.change(changed);
    projection(changed);
    EXPECT_EQ(reason(), c.reason) << changed.dump();
  }

  // The root folder is READY without a display name.
  json root = doc(json::array({good_entry}));
  // The root has no last path component that could serve as a name, and that is no error.
  root["projects"][0]["source_path"] = "/";
  projection(root);
  ready = workspace_probe(std::string("p"));
  EXPECT_EQ(ready["state"], "READY");
  EXPECT_FALSE(ready.contains("display_name"));

  // The display name is the folder's own name, however the path ends; a
  // path that ends in ".." names no folder by itself.
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {folder.string() + "/", "My Project"},
      {folder.string() + "/.", "My Project"},
      {folder.string() + "/./", "My Project"},
      {folder.string() + "/..", std::nullopt},
      {"/.", std::nullopt},
  };
  // Every path here leads to an existing folder, so the state is READY each time and only the name
  // differs.
  for (const auto& [path, name] : names) {
    json named = doc(json::array({good_entry}));
    named["projects"][0]["source_path"] = path;
    projection(named);
    ready = workspace_probe(std::string("p"));
    EXPECT_EQ(ready["state"], "READY") << path;
    if (name) {
      // Falls back to empty text when the member is missing, so the loop reports a wrong name and
      // goes on instead of throwing.
      EXPECT_EQ(ready.value("display_name", ""), *name) << path;
    } else {
      EXPECT_FALSE(ready.contains("display_name")) << path << ": " << ready.dump();
    }
  }

  // Exactly the size limit is read; one byte more is not.
  std::string text = doc(json::array({good_entry})).dump();
  const std::size_t limit = pavo::connect_status::kProjectionMaxBytes;
  // Trailing spaces are legal after a JSON document, so the size grows while the content stays
  // valid. The document must be shorter than the limit, because the difference is unsigned and
  // would wrap.
  text.append(limit - text.size(), ' ');
  // Written directly, since projection() would serialize the document anew and lose the padding.
  pavo::testing::write_file(runtime() / "project_runtime_projection_v1.json", text);
  EXPECT_EQ(reason(), "selected_workspace_projection_snapshot_and_directory_confirmed");
  // The content is still valid, so the refusal comes from the size alone.
  text.push_back(' ');
  pavo::testing::write_file(runtime() / "project_runtime_projection_v1.json", text);
  EXPECT_EQ(reason(), "workspace_projection_read_failed");
}

// Passes made-up registry answers and a fixed clock of 5, so no keychain or profile is needed.
TEST(WriteAccessEvidence, GrantStates) {
  using pavo::connect_status::write_access_evidence;
  using pavo::WriteRight;
  pavo::WriteStatus active{true, 9, true, {WriteRight::mkdir, WriteRight::code_edit}, std::string("h")};
  // The id is handed through as given, with its leading space. The comparison of the whole section
  // also shows that the last member of the status, "h", does not appear in it.
  json section = write_access_evidence(std::string(" p"), active, 5);
  EXPECT_EQ(section, (json{{"state", "AUTHORIZED"},
                           {"reason", "active_project_write_grant_confirmed"},
                           {"project_id", " p"},
                           {"checked_at_ms", 5},
                           {"source", "native write authorization registry"},
                           {"rights", {"mkdir", "code_edit"}},
                           {"registry_version", 9}}));
  // An active status without a single right is not an authorization. The rights then appear as an
  // empty list.
  pavo::WriteStatus empty{true, 3, true, {}, std::nullopt};
  section = write_access_evidence(std::string("p"), empty, 5);
  EXPECT_EQ(section["state"], "NOT_AUTHORIZED");
  EXPECT_EQ(section["reason"], "active_project_write_grant_not_present");
  EXPECT_EQ(section["rights"], json::array());
  EXPECT_EQ(section["registry_version"], 3);
  section = write_access_evidence(std::string("p"),
                                  std::expected<pavo::WriteStatus, pavo::WriteAuthError>(
                                      std::unexpected(pavo::WriteAuthError::write_project_invalid)),
                                  5);
  EXPECT_EQ(section["state"], "ERROR");
  EXPECT_EQ(section["reason"], "write_project_invalid");
  // On an error the rights are absent, which keeps "not known" apart from "none".
  EXPECT_FALSE(section.contains("rights"));
}

TEST(ToolAccessEvidence, ValidityLatestAndActivity) {
  using pavo::connect_status::tool_access_evidence;
  // A fixed clock for all the checks, far above the small times used below.
  const std::int64_t at = 1'000'000;
  // Defaults to a ready chain and project "p", so each check states just what it changes.
  auto evidence = [&](const json& list, const std::string& project = "p", const char* chain = "READY") {
    return tool_access_evidence(project, at, chain, list);
  };

  // The clock reading itself counts, one millisecond later does not.
  EXPECT_EQ(evidence(json::array({setup_observation("p", at)}))["observed_at_ms"], at);
  EXPECT_EQ(evidence(json::array({setup_observation("p", at + 1)}))["reason"],
            "no_observed_project_tool_call_in_this_process");
  // Each entry misses by one thing: case or a space in the project id, a time that is zero or
  // negative, an unknown outcome, an unknown tool. The reason says that no call was seen, so a bad
  // entry is skipped and does not make the history unavailable.
  for (json bad :
       {setup_observation("P", 5), setup_observation(" p", 5), setup_observation("p", 0), setup_observation("p", -3),
        setup_observation("p", 5, "CALL_MAYBE"), setup_observation("p", 5, "CALL_SUCCESS", "pavo.other")}) {
    EXPECT_EQ(evidence(json::array({bad}))["reason"], "no_observed_project_tool_call_in_this_process") << bad.dump();
  }
  json fraction = setup_observation("p", 5);
  // The value equals 5 but is stored as a floating-point number, and only integers count as times.
  fraction["observed_at_ms"] = 5.0;
  EXPECT_EQ(evidence(json::array({fraction}))["reason"], "no_observed_project_tool_call_in_this_process");

  // Not examined: another chain status, 129 entries, no list.
  EXPECT_EQ(evidence(json::array({setup_observation("p", 5)}), "p", "NOT_CHECKED")["reason"],
            "tool_history_unavailable");
  EXPECT_EQ(evidence(json(std::vector<json>(129, setup_observation("p", 5))))["reason"], "tool_history_unavailable");
  // 128 entries are still examined. With 129 the list is ignored as a whole, not cut to its first
  // 128.
  EXPECT_EQ(evidence(json(std::vector<json>(128, setup_observation("p", 5))))["state"], "CALL_SUCCESS");
  EXPECT_EQ(evidence(json(nullptr))["reason"], "tool_history_unavailable");

  // Equal latest times: the later entry wins.
  json tie = json::array({setup_observation("p", 9, "CALL_FAILED"), setup_observation("p", 9, "OFF_REPORTED"),
                          setup_observation("p", 4, "RECONFIGURE_REQUIRED")});
  json section = evidence(tie);
  EXPECT_EQ(section["state"], "OFF_REPORTED");
  EXPECT_EQ(section["reason"], "latest_observed_call_for_selected_project_not_live_connection");
  EXPECT_EQ(section["observed_at_ms"], 9);

  // Seven entries: the last five, last first.
  json seven = json::array();
  // Times 1 to 7 in list order; the five kept are 7, 6, 5, 4 and 3.
  for (int i = 1; i <= 7; ++i) seven.push_back(setup_observation("p", i));
  section = evidence(seven);
  ASSERT_EQ(section["activity"].size(), 5u);
  EXPECT_EQ(section["activity"][0]["observed_at_ms"], 7);
  EXPECT_EQ(section["activity"][4]["observed_at_ms"], 3);
  // The observation has no action, so READ_MAP was derived from the tool pavo.map.
  EXPECT_EQ(section["activity"][0], (json{{"agent_id", "Z88"}, {"client_id", "ChatGPT"}, {"tool_name", "pavo.map"},
                                          {"action", "READ_MAP"}, {"outcome", "CALL_SUCCESS"}, {"observed_at_ms", 7}}));

  // Entries: write needs an action; a given action is not checked against
  // the tool; target and result within their limits; Z88 and ChatGPT only.
  using pavo::connect_status::activity_projection;
  json write = setup_observation("p", 5, "CALL_SUCCESS", "pavo.write");
  // A write alone does not say what was done, so no action can be derived and there is no activity
  // entry.
  EXPECT_FALSE(activity_projection(write).has_value());
  // The same observation still sets the state: the entry checks are stricter than those for the
  // latest call.
  EXPECT_EQ(evidence(json::array({write}))["state"], "CALL_SUCCESS");
  write["action"] = "UPDATE_FILE";
  EXPECT_EQ((*activity_projection(write))["action"], "UPDATE_FILE");
  // An action that is known but belongs to another tool passes as it is.
  write["action"] = "READ_MAP";
  EXPECT_EQ((*activity_projection(write))["action"], "READ_MAP");
  write["action"] = "SOMETHING";
  EXPECT_FALSE(activity_projection(write).has_value());
  json extras = setup_observation("p", 5);
  // Dropped for its form and not its length: an absolute path of 11 characters is refused, while
  // 4096 plain characters pass below.
  extras["target"] = "/etc/passwd";
  extras["result"] = std::string(33, 'r');
  extras["secret"] = "x";
  // Unfit or unknown members are left out one by one, and the entry itself remains.
  json entry = *activity_projection(extras);
  EXPECT_FALSE(entry.contains("target"));
  EXPECT_FALSE(entry.contains("result"));
  EXPECT_FALSE(entry.contains("secret"));
  extras["target"] = std::string(4096, 't');
  extras["result"] = std::string(32, 'r');
  entry = *activity_projection(extras);
  EXPECT_EQ(entry["target"].get<std::string>().size(), 4096u);
  EXPECT_EQ(entry["result"].get<std::string>().size(), 32u);
  json stranger = setup_observation("p", 5);
  // An agent outside the accepted one still counts for the state but gets no activity entry.
  stranger["agent_id"] = "Z89";
  section = evidence(json::array({stranger}));
  EXPECT_EQ(section["state"], "CALL_SUCCESS");
  EXPECT_EQ(section["activity"], json::array());
}

}  // namespace

// ---- end to end through pavo-ipc-driver ----

namespace {

// One input line for the driver. Lines that script a dialog or set a flag have another shape and
// get no answer.
json driver_call(const std::string& cmd, json args = json::object()) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// Runs `program --memory-keychain` in a private home with one line per call.
// Answers keep the member order the driver wrote.
std::vector<nlohmann::ordered_json> drive(const fs::path& home, const fs::path& program, const std::vector<json>& lines) {
  std::vector<std::string> input;
  for (const auto& line : lines) input.push_back(line.dump());
  const pavo::testing::DriverAnswers run = pavo::testing::drive(home, input, {}, {"--memory-keychain"}, program);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> written;
  (void)pavo::testing::replies(run, &written);
  // Parsed as ordered JSON because the plain type would sort the members and hide the order the
  // driver wrote.
  std::vector<nlohmann::ordered_json> replies;
  for (const std::string& line : written) replies.push_back(nlohmann::ordered_json::parse(line));
  return replies;
}

TEST(SetupDriver, SaveWithTheScriptedKeyDialogAndTheReportFromAnApplicationFolder) {
  pavo::testing::TempHome home;
  // The driver as the executable of an application folder with verified
  // connector resources, so the report's resources check passes.
  pavo::testing::TempDir copy_dir;
  pavo::testing::TempDir apps;
  const fs::path copy = copy_dir.path() / "pavo";
  fs::copy_file(PAVO_IPC_DRIVER_PATH, copy);
  const auto app = pavo::testing::make_app_folder(apps.path(), "App", copy);

  const json key_dialog = {{"dialog", {{"text", "sk-test-123"}}}};
  // Eleven lines go in, and seven of them are calls. The four that queue an answer or set the flag
  // are not answered, so the replies are numbered by call.
  const auto replies = drive(home.path(), app.executable(),
                             {driver_call("pavo_connect_setup_status"),
                              {{"dialog", "cancel"}},
                              driver_call("pavo_connect_setup_save", input("org_1", std::nullopt)),
                              {{"dialog_in_progress", true}},
                              driver_call("pavo_connect_setup_save", input("org_1", std::nullopt)),
                              {{"dialog_in_progress", false}},
                              key_dialog,
                              driver_call("pavo_connect_setup_save", input("org_1", std::nullopt)),
                              driver_call("pavo_connect_setup_status"),
                              driver_call("pavo_connect_setup_recover"),
                              driver_call("pavo_connect_status")});
  // Ends the test on a wrong count, since every index below depends on it.
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0]["ok"].dump(), kEmptyView);
  EXPECT_EQ(replies[1].dump(), R"({"error":"setup_cancelled"})");
  EXPECT_EQ(replies[2].dump(), R"({"error":"connect_operation_busy"})");
  const std::string configured =
      std::string(R"({"configured":true,"revision":"1","organization_id":"org_1","workspace_id":"ws-2","tunnel_id":")") +
      kTunnel + R"(","credential_present":true,"recovery_required":false})";
  EXPECT_EQ(replies[3]["ok"].dump(), configured);
  EXPECT_EQ(replies[4]["ok"].dump(), configured);
  // With no interrupted save, recovery changes nothing and answers with the stored view.
  EXPECT_EQ(replies[5]["ok"].dump(), configured);
  // Parsed again as plain JSON, because the comparisons below do not care about member order; the
  // names are checked on the ordered form.
  const json report = json::parse(replies[6]["ok"].dump());
  std::vector<std::string> keys;
  for (const auto& [key, value] : replies[6]["ok"].items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << replies[6].dump();
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(report["lifecycle"], (json{{"state", "STOPPED"}, {"reason", nullptr}, {"owns_process", false}}));
  EXPECT_EQ(report["resources"]["state"], "HASHES_VERIFIED");
  EXPECT_EQ(report["resources"]["reason"], "manifest_inventory_matches_signing_and_execution_not_verified");
  // The numbers depend on the folder that was built, so only a count above zero is asked for.
  EXPECT_GT(report["resources"]["entries"].get<int>(), 0);
  EXPECT_GT(report["resources"]["bytes"].get<int>(), 0);
}

}  // namespace
