/*
 * Runs the command table on a headless host and checks what a caller gets back: lookup by name,
 * the thread a handler runs on, failures turned into error replies, permissions, and the state
 * after start-up. Some tests install a few rows of their own through `serve` on a host that lets
 * every call through; others start the application with its real settings. Handlers share
 * counters, a meeting point or a log string with the test body, so these are declared before the
 * host and outlive it. The last test needs no host and compares the registered rows with the
 * permission list.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "app/access_control.h"
#include "app/drop_bridge.h"
#include "broker/vellum_broker.h"
#include "connector/connect_state.h"
#include "core/diag.h"

namespace pavo {
namespace {

using platform::Reply;
using testing::error_of;
using testing::RunningApp;
using testing::RunningHost;

// A host whose access check lets every call through, serving `registry`.
platform::HostSettings open_settings() {
  platform::HostSettings s = RunningApp::app_settings();
  // Only the access check is replaced; the other settings stay those of the application. Without
  // this, test commands that the permission list does not name could not reach the table.
  s.access_check = [](std::string_view, const platform::CallerInfo&) { return true; };
  return s;
}

std::function<void(platform::HeadlessHost&)> serve(std::function<void(CommandRegistry&)> rows) {
  // `rows` is captured by value because the returned function is called after `serve` has
  // returned. It must fill the registry before the registry is moved into the table.
  return [rows](platform::HeadlessHost& host) {
    CommandRegistry registry;
    rows(registry);
    auto table = std::make_shared<CommandTable>(host, std::move(registry));
    // The handler shares ownership of the table, which keeps it alive for as long as the host
    // holds the handler. A table that belonged to this function alone would be gone before the
    // first call.
    host.set_invoke_handler([table](platform::IpcCall& call) { return table->handle(call); });
  };
}

// Waits until `count` parties arrived; false when they did not within a
// generous bound (a guard against hanging, not a measurement).
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a count of 2, the first arrival raises the number to 1 and sleeps, and the second
    // raises it to 2 and wakes the first. The number never goes down, so an object serves one
    // meeting and later arrivals pass straight through.
    if (++arrived_ >= count_) all_.notify_all();
    // The condition is checked before sleeping and after each wake-up, so the last party does not
    // sleep at all and a spurious wake-up does no harm.
    return all_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int count_;
  int arrived_ = 0;
};

TEST(CommandTable, NamesMatchExactlyOrAreNotFound) {
  RunningHost app(open_settings(), serve([](CommandRegistry& reg) {
                    reg.main("read_pavo_drop_file", {}, [](CommandContext&, const Args&) { return Answer::null(); });
                  }));
  EXPECT_EQ(app.call("read_pavo_drop_file").kind, Reply::Kind::value);
  // Near misses on purpose: other letter case, a trailing blank, a name cut short, an extra
  // leading letter. The access check is open, so the refusal comes from the lookup, and it repeats
  // the name exactly as it was asked for.
  for (const char* name : {"READ_PAVO_DROP_FILE", "read_pavo_drop_file ", "Read_pavo_drop_file", "read_pavo_drop",
                           "xread_pavo_drop_file", "pavo_vellum_capture_state"}) {
    EXPECT_EQ(error_of(app.call(name)), std::string("Command ") + name + " not found");
  }
}

TEST(CommandTable, TaskCommandsRunConcurrentlyOffTheMainThread) {
  // Two parties, although three calls are sent: the third lacks its argument and is refused before
  // it could arrive here.
  Rendezvous both(2);
  std::atomic<int> on_main{0};
  RunningHost app(open_settings(), serve([&](CommandRegistry& reg) {
                    reg.task("pavo_test_task", {arg::string("name")}, [&](CommandContext& ctx, const Args& a) {
                      if (ctx.app().on_main_thread()) ++on_main;
                      // Each call waits for the other: only concurrent calls both get through.
                      if (!both.arrive_and_wait()) return Answer::error("not concurrent");
                      return Answer::json(json::OrderedJson(a.string("name")));
                    });
                  }));
  std::vector<platform::OneSlot<Reply>> slots(3);
  const char* args[] = {R"({"name":"a"})", R"({"name":"b"})", R"({})"};
  for (int i = 0; i < 3; ++i) {
    // The calls are sent without waiting for a reply. The blocking `app.call` would hold the first
    // one at the meeting point, and the second would never be sent.
    platform::IpcCall call{"pavo_test_task", args[i], app.host.page_caller(),
                           platform::Responder([out = slots[i].sender()](Reply r) mutable { out.send(std::move(r)); })};
    ASSERT_TRUE(app.host.send(std::move(call)));
  }
  // Replies are collected only after all three calls are on their way. Each call has its own slot,
  // so the order in which they finish does not matter.
  std::optional<Reply> a = slots[0].wait(), b = slots[1].wait(), bad = slots[2].wait();
  ASSERT_TRUE(a && b && bad);
  EXPECT_EQ(a->value, "a");
  EXPECT_EQ(b->value, "b");
  // A missing argument of a task is reported by the task, after dispatch took the call.
  EXPECT_EQ(error_of(*bad), "invalid args `name` for command `pavo_test_task`: command pavo_test_task missing required key name");
  // Read after the replies are in, when both handlers have long passed the thread check.
  EXPECT_EQ(on_main.load(), 0);
}

TEST(CommandTable, MainThreadCommandsRunOneAtATimeOnTheMainThread) {
  std::atomic<int> inside{0}, overlaps{0}, off_main{0};
  RunningHost app(open_settings(), serve([&](CommandRegistry& reg) {
                    reg.main("pavo_test_main", {}, [&](CommandContext& ctx, const Args&) {
                      // `inside` is 1 while a single handler runs. A second one entering before
                      // the first has left would see 2 and be counted as an overlap.
                      if (++inside != 1) ++overlaps;
                      if (!ctx.app().on_main_thread()) ++off_main;
                      // Gives other threads a chance to run between entering and leaving, so that
                      // an overlap, if one were possible, is more likely to show.
                      std::this_thread::yield();
                      --inside;
                      return Answer::null();
                    });
                  }));
  std::vector<std::thread> callers;
  // Four threads with 25 calls each make 100 calls that compete for the main thread.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(app.call("pavo_test_main").kind, Reply::Kind::value);
    });
  }
  // The counters are final only once all callers have their replies, so the joins come before the
  // checks.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(off_main.load(), 0);
}

TEST(CommandTable, AnOperationThatThrowsIsAnsweredAndTheTableKeepsServing) {
  std::string captured;
  {
    // The inner block ends the capture before `captured` is inspected. The host is created after
    // the capture and is stopped and destroyed before it, so its diagnostics go to the string
    // throughout.
    env::Scoped capture(testing::with_diag_sink(&captured));
    RunningHost app(open_settings(), serve([](CommandRegistry& reg) {
                      // The return type must be written out: a body that only throws would be
                      // deduced as returning void.
                      reg.main("pavo_test_throw", {}, [](CommandContext&, const Args&) -> Answer {
                        throw std::runtime_error("boom");
                      });
                      reg.task("pavo_test_task_throw", {}, [](CommandContext&, const Args& a) -> Answer {
                        // This row declares no arguments, so the accessor itself throws
                        // `std::logic_error`. The failure thus comes from a task and from the
                        // argument reader, not from an explicit throw.
                        return Answer::json(json::OrderedJson(a.string("undeclared")));
                      });
                      reg.main("pavo_test_ok", {}, [](CommandContext&, const Args&) { return Answer::null(); });
                    }));
    // The caller learns only that the command failed. The text of the exception, `boom`, goes to
    // the diagnostics, which are checked at the end.
    EXPECT_EQ(error_of(app.call("pavo_test_throw")), "Command pavo_test_throw failed");
    EXPECT_EQ(error_of(app.call("pavo_test_task_throw")), "Command pavo_test_task_throw failed");
    EXPECT_EQ(app.call("pavo_test_ok").kind, Reply::Kind::value);
    app.stop();
  }
  EXPECT_NE(captured.find("PAVO command pavo_test_throw failed: boom"), std::string::npos) << captured;
}

TEST(CommandTable, BlockingWorkFailureIsAValue) {
  RunningHost app(open_settings(), serve([](CommandRegistry& reg) {
                    reg.task("pavo_test_blocking", {arg::boolean("fail")}, [](CommandContext& ctx, const Args& a) {
                      // The flag is copied out first so that the blocking work holds a plain bool
                      // and no reference to the arguments.
                      const bool fail = a.boolean("fail");
                      auto got = ctx.blocking([fail]() -> int {
                        if (fail) throw std::runtime_error("lost");
                        return 42;
                      });
                      // An exception inside the blocking work comes back as an empty result, and
                      // the handler picks the error text. Had it escaped the handler, the caller
                      // would have seen `Command pavo_test_blocking failed` instead.
                      if (!got) return Answer::error("pavo_test_task_failed");
                      return Answer::json(json::OrderedJson(*got));
                    });
                  }));
  EXPECT_EQ(app.call("pavo_test_blocking", R"({"fail":false})").value, 42);
  EXPECT_EQ(error_of(app.call("pavo_test_blocking", R"({"fail":true})")), "pavo_test_task_failed");
}

TEST(CommandTable, TheApplicationRefusesWhatItsCapabilityDoesNotGrant) {
  RunningApp app;
  const std::string fixture = "pavo_vellum_acceptance_corruption_fixture";
  // This command does have a row, so the refusal comes from the permissions alone.
  EXPECT_EQ(error_of(app.call(fixture)), "Command " + fixture + " not allowed by ACL");
  // An unknown name gets the same answer as a forbidden one and not `not found`, because access is
  // decided before the table is searched.
  EXPECT_EQ(error_of(app.call("no_such_command")), "Command no_such_command not allowed by ACL");
  EXPECT_EQ(error_of(app.call("plugin:window|set_position")), "Command plugin:window|set_position not allowed by ACL");
  platform::CallerInfo elsewhere = app.host.page_caller();
  // Only the address of the caller changes. The command is granted to the application's own page,
  // so the refusal shows that the grant depends on where the call comes from.
  elsewhere.url = "https://evil.example/";
  EXPECT_EQ(error_of(app.host.call("read_pavo_drop_file", R"({"index":0})", elsewhere)),
            "Command read_pavo_drop_file not allowed by ACL");
}

TEST(CommandTable, TheAcceptanceFixtureAnswersItsFixedError) {
  // Builds the real application but keeps the open access check, which lets the call reach a row
  // that the application's own permissions refuse.
  RunningHost app(open_settings(), [](platform::HeadlessHost& h) { application::build_application(h); });
  EXPECT_EQ(error_of(app.call("pavo_vellum_acceptance_corruption_fixture")), "vellum_acceptance_fixture_unavailable");
}

TEST(CommandTable, TheWindowCommandsSetSizeAndMinimumSize) {
  RunningApp app;
  Reply r = app.call("plugin:window|set_size", R"({"label":"main","value":{"Logical":{"width":1000,"height":700}}})");
  ASSERT_EQ(r.kind, Reply::Kind::value) << r.text;
  EXPECT_EQ(app.host.window_size("main")->width, 1000);
  // The unit tag must survive the trip: a size given as `Physical` is stored with its flag set and
  // is not treated as logical.
  r = app.call("plugin:window|set_min_size", R"({"label":"main","value":{"Physical":{"width":800,"height":600}}})");
  ASSERT_EQ(r.kind, Reply::Kind::value) << r.text;
  EXPECT_TRUE(app.host.window_min_size("main")->physical);
  // Null is a valid value here and removes the minimum set just before, so this call depends on
  // the one above it.
  r = app.call("plugin:window|set_min_size", R"({"label":"main","value":null})");
  ASSERT_EQ(r.kind, Reply::Kind::value) << r.text;
  EXPECT_FALSE(app.host.window_min_size("main").has_value());
  // One fault per row: no label, a negative width, an unknown unit, no value, and a window that
  // does not exist.
  for (const char* bad : {R"({"value":{"Logical":{"width":1,"height":1}}})",
                          R"({"label":"main","value":{"Logical":{"width":-1,"height":1}}})",
                          R"({"label":"main","value":{"Other":{"width":1,"height":1}}})",
                          R"({"label":"main"})", R"({"label":"other","value":{"Logical":{"width":1,"height":1}}})"}) {
    EXPECT_EQ(app.call("plugin:window|set_size", bad).kind, Reply::Kind::error) << bad;
  }
}

TEST(CommandTable, StartUpRegistersTheManagedStates) {
  RunningApp app;
  ASSERT_TRUE(app.host.has_state<ConnectState>());
  ASSERT_TRUE(app.host.has_state<DropState>());
  const ConnectState& connect = app.host.state<ConnectState>();
  // No command has been called yet, so no exit or dialog may be under way and the supervisor must
  // be at rest.
  EXPECT_FALSE(connect.exit_in_progress || connect.exit_allowed || connect.dialog_in_progress);
  EXPECT_EQ(connect.supervisor->start_timeout, std::chrono::seconds(30));
  EXPECT_EQ(connect.supervisor->stop_grace, std::chrono::seconds(5));
  EXPECT_FALSE(connect.supervisor->run_requested || connect.supervisor->shutting_down);
  // The guarded state is reached only through `with`; the lambda returns a copy of the one member,
  // so nothing refers to the inner object afterwards.
  EXPECT_EQ(connect.supervisor->inner.with([](SupervisorInner& i) { return i.state; }), SupervisorState::stopped);
}

TEST(CommandTable, SetupFailsWithoutTheMainWindow) {
  std::string captured;
  {
    env::Scoped capture(testing::with_diag_sink(&captured));
    platform::HostSettings settings = RunningApp::app_settings();
    // Renaming the window keeps the settings valid, so `build` succeeds and the fault appears only
    // when setup looks for the main window. `run` then returns 101 instead of throwing.
    settings.windows.front().label = "other";
    platform::HeadlessHost host;
    application::build_application(host);
    ASSERT_TRUE(host.build(std::move(settings)).has_value());
    EXPECT_EQ(host.run(), 101);
  }
  EXPECT_NE(captured.find("Failed to setup app: PAVO main webview not found"), std::string::npos) << captured;
}

// A connector driver with nothing to run that notes which application
// handle the ledger socket had when the monitor's first sweep began.
class SweepWitness final : public Driver {
 public:
  SweepWitness(std::atomic<platform::Host*>& seen, std::atomic<bool>& swept) : seen_(seen), swept_(swept) {}
  std::expected<void, SupervisorError> recover_orphaned_chain() override {
    // Only the first sweep is recorded, since a later one could see a handle published after the
    // monitor had started.
    if (!swept_.load()) {
      // The handle is stored before the flag is raised. The waiting side reads them the other way
      // round, so once it sees the flag, the handle is there too.
      seen_ = vellum_broker::APP_CONTEXT.get();
      swept_ = true;
    }
    // Apart from the note, the driver behaves as the unavailable one, to which the remaining
    // methods also pass their calls.
    return none_.recover_orphaned_chain();
  }
  ForeignChain foreign_chain() override { return none_.foreign_chain(); }
  std::expected<std::unique_ptr<PreparedRun>, SupervisorError> prepare() override { return none_.prepare(); }
  std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> spawn(std::unique_ptr<PreparedRun> run) override {
    return none_.spawn(std::move(run));
  }
  std::expected<Readiness, SupervisorError> readiness(ConnectorChain& chain) override {
    return none_.readiness(chain);
  }
  std::expected<void, SupervisorError> stop(ConnectorChain& chain, std::chrono::nanoseconds grace) override {
    return none_.stop(chain, grace);
  }
  std::expected<std::unique_ptr<SetupGuard>, SupervisorError> setup_guard() override { return none_.setup_guard(); }

 private:
  // These refer to variables of the test function, which must outlive the host that owns this
  // driver.
  std::atomic<platform::Host*>& seen_;
  std::atomic<bool>& swept_;
  UnavailableDriver none_;
};

// In a process of its own, where no handle was published before: whether
// the setup step had published this host's handle when the monitor began.
bool handle_published_before_the_monitor() {
  std::atomic<platform::Host*> seen{nullptr};
  std::atomic<bool> swept{false};
  RunningHost app(RunningApp::app_settings(), [&seen, &swept](platform::HeadlessHost& host) {
    // Puts the witness in place of the application's driver, but the setup step is the real one,
    // so the order being observed is the application's own.
    host.manage(std::make_shared<ConnectState>(std::make_unique<SweepWitness>(seen, swept)));
    host.manage(std::make_shared<DropState>());
    host.set_setup(application::setup);
  });
  // The wait must come first: `seen` means nothing until a sweep has taken place. If none comes in
  // time, the result is false and the handle is not looked at.
  return pavo::testing::eventually([&] { return swept.load(); }) && seen.load() == &app.host;
}

TEST(CommandTable, SetupPublishesTheLedgerSocketsHandleBeforeTheMonitorStarts) {
  // In this style the child process runs the test binary afresh up to this statement, so no handle
  // published by an earlier test can be mistaken for this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer travels as the exit code, 0 for true. `_Exit` skips static destructors and exit
  // handlers, so nothing after the check can change that code.
  EXPECT_EXIT(std::_Exit(handle_published_before_the_monitor() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The permission list already names every command the application will
// have, while the table gains its rows issue by issue. Every row but the
// acceptance fixture is granted, and a granted name without a row must be
// one of the commands still to be built; each area that lands takes its
// names off this list.
TEST(CommandTable, RowsAndThePermissionListNameTheSameCommands) {
  // While this set is empty, the two lists must match exactly apart from the fixture. A name added
  // here must already be granted and must not have a row.
  const std::set<std::string> still_to_come = {};
  const std::string not_granted = "pavo_vellum_acceptance_corruption_fixture";

  CommandRegistry registry;
  command_table::register_all_commands(registry);
  std::set<std::string> rows;
  for (const std::string& name : registry.names()) rows.insert(name);
  std::set<std::string> granted;
  for (std::string_view name : access_control::grantable_commands()) granted.emplace(name);

  // Keeps the exception below honest: if the fixture lost its row, skipping its name would no
  // longer mean anything.
  EXPECT_TRUE(rows.contains(not_granted));
  for (const std::string& row : rows) {
    if (row != not_granted) {
      EXPECT_TRUE(granted.contains(row)) << row << " has a row but no permission";
    }
    EXPECT_FALSE(still_to_come.contains(row)) << row << " is built: take it off the list of commands to come";
  }
  // The opposite direction: the loop above finds rows without a permission, this one finds
  // permissions without a row.
  for (const std::string& name : granted) {
    if (!rows.contains(name)) {
      EXPECT_TRUE(still_to_come.contains(name)) << name << " is granted but has no row";
    }
  }
  for (const std::string& name : still_to_come) EXPECT_TRUE(granted.contains(name)) << name << " is not granted";
}

}  // namespace
}  // namespace pavo
