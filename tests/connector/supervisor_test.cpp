// The connector supervisor and its state: the transitions of start, poll and
// stop, the try-lock, a poisoned lock, the quit that interrupts a start, the
// three-miss rule, the snapshot's JSON, the monitor, the exit hook on the
// headless host and the three commands. The process layer is a scripted
// driver and time a fake clock; the native driver has tests of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connector/connect_state.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"

namespace pavo {
namespace {

using namespace std::chrono_literals;
using E = SupervisorError;

// Time moves here only through advance and sleep_for, so a start that has to run out its deadline
// finishes in almost no real time. Supervisor and test share one instance, which lets a test push
// time forward in the middle of a driver call.
class FakeClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  // Returns at once after moving the clock by the full delay. The yield gives other threads a
  // turn, since a polling loop that sleeps on this clock would otherwise spin without pause.
  void sleep_for(std::chrono::nanoseconds d) override {
    advance(d);
    std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because a start on another thread may sleep on the clock while the test thread reads or
  // advances it. Kept apart from base_, which stays fixed after construction.
  std::atomic<std::int64_t> offset_{0};
};

// What the driver did, in order, readable from any thread.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out a copy taken under the lock, so a test can compare the whole list while other
  // threads keep adding to it.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Compares whole entries, not prefixes: "stop 5000" is not counted for a stop with another
  // grace, and "drop prepared" does not count as "prepare".
  int count(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Its destructor writes to the log, so a test sees the moment at which ownership ends and where
// that falls between the driver calls. The two doubles below work the same way.
class FakePrepared final : public PreparedRun {
 public:
  explicit FakePrepared(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakePrepared() override { log_->add("drop prepared"); }

 private:
  std::shared_ptr<Log> log_;
};

// Stands for a spawned chain. The shared log pointer keeps the log usable from the destructor,
// whoever destroys the chain last.
class FakeChain final : public ConnectorChain {
 public:
  explicit FakeChain(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeChain() override { log_->add("drop chain"); }
  json::Json tool_observations() const override { return observations; }
  // Null until spawn fills it from the driver's own value.
  json::Json observations = nullptr;

 private:
  std::shared_ptr<Log> log_;
};

class FakeSetupGuard final : public SetupGuard {
 public:
  explicit FakeSetupGuard(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakeSetupGuard() override { log_->add("drop setup guard"); }

 private:
  std::shared_ptr<Log> log_;
};

using ReadinessAnswer = std::expected<Readiness, E>;

// A scripted process layer: answers are set by the test; readiness answers
// come from a queue (the last one repeats) or from a function.
class ScriptedDriver final : public Driver {
 public:
  explicit ScriptedDriver(std::shared_ptr<Log> log) : log(std::move(log)) {}

  // Like the other calls of this driver, it logs before it looks at the scripted error, so a
  // failing call still shows in the order of calls.
  std::expected<void, E> recover_orphaned_chain() override {
    log->add("sweep");
    if (recover_error) return std::unexpected(*recover_error);
    return {};
  }
  ForeignChain foreign_chain() override {
    log->add("foreign");
    return foreign;
  }
  std::expected<std::unique_ptr<PreparedRun>, E> prepare() override {
    log->add("prepare");
    // Runs before the error check, so a test can move the clock or raise the quit flag while
    // prepare is under way and still have prepare succeed.
    if (on_prepare) on_prepare();
    if (prepare_error) return std::unexpected(*prepare_error);
    return std::make_unique<FakePrepared>(log);
  }
  std::expected<std::unique_ptr<ConnectorChain>, E> spawn(std::unique_ptr<PreparedRun> run) override {
    log->add("spawn");
    // Dropping the run here fixes "drop prepared" directly after "spawn" in the log, on the
    // failing path as well as on the good one.
    run.reset();
    if (spawn_error) return std::unexpected(*spawn_error);
    auto chain = std::make_unique<FakeChain>(log);
    // Copied at spawn time: a later change to the driver's observations does not reach a chain
    // that already exists, so tests set them before the start.
    chain->observations = observations;
    return chain;
  }
  // The hook wins over the queue and runs without mutex_, so it may block for a long time without
  // blocking script. With no hook and no script the answer is ready, which is why a plain start
  // succeeds by default.
  std::expected<Readiness, E> readiness(ConnectorChain& chain) override {
    log->add("readiness");
    // The cast holds because spawn above creates nothing but FakeChain.
    if (on_readiness) return on_readiness(static_cast<FakeChain&>(chain));
    std::lock_guard<std::mutex> lock(mutex_);
    if (answers.empty()) return Readiness::ready;
    ReadinessAnswer next = answers.front();
    // Keeps the last answer in place. A script of {pending, ready} yields pending, ready, ready
    // and so on, and a lone pending means never ready.
    if (answers.size() > 1) answers.pop_front();
    return next;
  }
  // Logs the grace in whole milliseconds, so five seconds reads "stop 5000". The chain itself is
  // left alone; whether it is dropped or kept after a failure is up to the supervisor, and "drop
  // chain" shows which.
  std::expected<void, E> stop(ConnectorChain&, std::chrono::nanoseconds grace) override {
    log->add("stop " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()));
    if (stop_error) return std::unexpected(*stop_error);
    return {};
  }

  // A failure returns no guard, so "drop setup guard" must then be absent from the log.
  std::expected<std::unique_ptr<SetupGuard>, E> setup_guard() override {
    log->add("setup guard");
    if (setup_guard_error) return std::unexpected(*setup_guard_error);
    return std::make_unique<FakeSetupGuard>(log);
  }

  // Replaces what is left of the old script instead of adding to it. The lock is needed because
  // the monitor's thread may be inside readiness at that moment.
  void script(std::deque<ReadinessAnswer> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers = std::move(next);
  }

  std::shared_ptr<Log> log;
  std::optional<E> recover_error;
  ForeignChain foreign = ForeignChain::none;
  std::optional<E> prepare_error;
  std::function<void()> on_prepare;
  std::optional<E> spawn_error;
  std::function<ReadinessAnswer(FakeChain&)> on_readiness;
  std::optional<E> stop_error;
  std::optional<E> setup_guard_error;
  // An empty array by default, so observations of a running chain differ from the null that is
  // answered when there is none.
  json::Json observations = json::Json::array();

 private:
  // Guards answers alone; the public fields around it are plain members without a lock.
  std::mutex mutex_;
  std::deque<ReadinessAnswer> answers;
};

// Builds the raw byte form in which the supervisor publishes its state. Reason 0 stands for no
// reason and becomes null in the JSON.
Snapshot snap(SupervisorState state, std::uint8_t reason, bool owns) {
  return Snapshot{static_cast<std::uint8_t>(state), reason, owns};
}
// The owns flag is true in the cases where a stop failed and the chain is retained; after a
// confirmed stop an error owns nothing.
Snapshot error_snap(E reason, bool owns = false) {
  return snap(SupervisorState::error, static_cast<std::uint8_t>(reason), owns);
}
const Snapshot kRunning = snap(SupervisorState::running, 0, true);
const Snapshot kStopped = snap(SupervisorState::stopped, 0, false);

// Holds until released; for operations that must hold the lock meanwhile.
class Gate {
 public:
  // Both sides wait on one condition variable, so notify_all makes sure the thread in wait_entered
  // gets woken. The flags are never reset: a release that comes first lets a later entry pass
  // straight through, and a gate serves one round.
  void enter_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Returning from here proves that the other thread is inside the guarded operation, and so holds
  // the supervisor's lock, until release is called.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};


// The supervisor owns the driver, and the fixture keeps a raw pointer to script it. That pointer
// dies with the supervisor. Since supervisor is declared last it is destroyed first, while log and
// clock are still there for its final stop.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    auto owned = std::make_unique<ScriptedDriver>(log);
    driver = owned.get();
    supervisor = std::make_unique<Supervisor>(std::move(owned), clock);
  }

  // Current state as the lock holder sees it, checked against the published mirror.
  Snapshot current() {
    // Takes the lock, so it must not be called from a driver hook or a configure step, which
    // already run under it; those read published() instead. The mirror is compared after the lock
    // is released, so no other operation may be running at that time.
    Snapshot locked = supervisor->inner.with([](SupervisorInner& in) {
      return Snapshot{static_cast<std::uint8_t>(in.state), in.reason, in.owns_process};
    });
    EXPECT_EQ(locked, supervisor->published());
    return locked;
  }
  std::uint8_t misses() {
    return supervisor->inner.with([](SupervisorInner& in) { return in.readiness_misses; });
  }
  bool has_chain() {
    return supervisor->inner.with([](SupervisorInner& in) { return in.process != nullptr; });
  }
  // Brings the chain up and then empties the log, so counts in the calling test begin after the
  // start. A failed assertion here leaves this helper but not the test that called it.
  void start_running() {
    auto started = supervisor->start();
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(*started, kRunning);
    log->clear();
  }

  // Initialised before the constructor body runs, which hands it to the driver.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedDriver* driver = nullptr;
  std::unique_ptr<Supervisor> supervisor;
};

TEST_F(SupervisorTest, StartWaitsForReadinessAndStopReleasesTheChain) {
  EXPECT_EQ(current(), kStopped);
  // Two pending answers force two more passes of the waiting loop, which gives the three
  // "readiness" entries expected below.
  driver->script({Readiness::pending, Readiness::pending, Readiness::ready});
  auto started = supervisor->start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(json::compact(started->to_json()), R"({"state":"RUNNING","reason":null,"owns_process":true})");
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"sweep", "foreign", "prepare", "spawn", "drop prepared",
                                                      "readiness", "readiness", "readiness"}));
  EXPECT_EQ(current(), kRunning);

  // A start of a running chain answers its snapshot and probes nothing.
  log->clear();
  EXPECT_EQ(supervisor->start(), SupervisorResult(kRunning));
  EXPECT_TRUE(log->entries().empty());

  auto stopped = supervisor->stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(json::compact(stopped->to_json()), R"({"state":"STOPPED","reason":null,"owns_process":false})");
  // The driver's stop has to come before the chain is destroyed, and the supervisor allows it five
  // seconds.
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"stop 5000", "drop chain"}));
  EXPECT_FALSE(has_chain());
}

// Each case ends the start one step later than the one before, and the expected calls prove that
// no later step ran. Every case has its own driver and log, so a scripted error cannot leak into
// the next one.
TEST_F(SupervisorTest, AFailingStepOfAStartEndsInErrorWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(ScriptedDriver&)> arrange;
    E expected;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"sweep", [](ScriptedDriver& d) { d.recover_error = E::cleanup_unconfirmed; }, E::cleanup_unconfirmed,
       {"sweep"}},
      {"foreign present", [](ScriptedDriver& d) { d.foreign = ForeignChain::present; }, E::foreign_chain_present,
       {"sweep", "foreign"}},
      {"foreign undecided", [](ScriptedDriver& d) { d.foreign = ForeignChain::undecided; },
       E::foreign_chain_check_unconfirmed, {"sweep", "foreign"}},
      {"prepare", [](ScriptedDriver& d) { d.prepare_error = E::profile_missing; }, E::profile_missing,
       {"sweep", "foreign", "prepare"}},
      {"spawn", [](ScriptedDriver& d) { d.spawn_error = E::spawn_failed; }, E::spawn_failed,
       {"sweep", "foreign", "prepare", "spawn", "drop prepared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log_here = std::make_shared<Log>();
    auto owned = std::make_unique<ScriptedDriver>(log_here);
    c.arrange(*owned);
    Supervisor sup(std::move(owned), clock);
    EXPECT_EQ(sup.start(), SupervisorResult(std::unexpected(c.expected)));
    EXPECT_EQ(sup.published(), error_snap(c.expected));
    // Copied before the stop below, so the list holds the calls of the start alone.
    auto calls = log_here->entries();
    // The spawn double drops the run it was given before it fails.
    EXPECT_EQ(calls, c.calls);
    // Stop clears an ERROR.
    EXPECT_EQ(sup.stop(), SupervisorResult(kStopped));
  }
}

// One supervisor goes through all cases: a start out of ERROR is allowed as long as no chain is
// retained. Because the stop succeeds each time, the first cause stays as the reported reason.
TEST_F(SupervisorTest, AStartThatFailsAfterTheSpawnStopsWhatItStarted) {
  struct Case {
    const char* name;
    std::deque<ReadinessAnswer> answers;
    E expected;
  };
  const std::vector<Case> cases = {
      {"exited", {Readiness::pending, Readiness::exited}, E::child_exited},
      {"child recorded an error", {std::unexpected(E::profile_invalid)}, E::profile_invalid},
      {"probe failed hard", {std::unexpected(E::readiness_failed)}, E::readiness_failed},
      {"never ready", {Readiness::pending}, E::start_timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver->script(c.answers);
    log->clear();
    EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(c.expected)));
    EXPECT_EQ(current(), error_snap(c.expected));
    // Exactly one stop and one drop per case: the failed start cleans up by itself, and does so
    // once.
    EXPECT_EQ(log->count("stop 5000"), 1);
    EXPECT_EQ(log->count("drop chain"), 1);
    EXPECT_FALSE(has_chain());
  }
}

TEST_F(SupervisorTest, ReadyAfterTheDeadlineIsATimeout) {
  // The limit is exclusive: a ready answer at exactly 30 seconds is already too late, and since a
  // chain exists by then it has to be stopped.
  driver->on_readiness = [&](FakeChain&) -> ReadinessAnswer {
    clock->advance(30s);  // a probe that ends exactly at the deadline
    return Readiness::ready;
  };
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::start_timeout)));
  EXPECT_EQ(log->count("stop 5000"), 1);

  // A prepare that uses up the time: the prepared run is dropped unstarted.
  driver->on_readiness = nullptr;
  // With 31 seconds gone the deadline is checked before the spawn, so no process is created and
  // there is nothing to stop. The expected log therefore has neither "spawn" nor "stop 5000".
  driver->on_prepare = [&] { clock->advance(31s); };
  log->clear();
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::start_timeout)));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"sweep", "foreign", "prepare", "drop prepared"}));
}

TEST_F(SupervisorTest, AnUnconfirmedStopKeepsTheChainUntilAStopSucceeds) {
  // The exit makes the start stop its chain, and that stop fails too. The stop's error is then
  // reported in place of child_exited, because what matters now is that a process may still be
  // alive.
  driver->script({Readiness::exited});
  driver->stop_error = E::process_ownership_unconfirmed;
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::process_ownership_unconfirmed)));
  // Ownership stays true although the state is ERROR; a later stop needs the retained chain to try
  // again.
  EXPECT_EQ(current(), error_snap(E::process_ownership_unconfirmed, true));
  EXPECT_TRUE(has_chain());

  log->clear();
  // Starting a second chain beside one whose end is unconfirmed is refused, and the reason changes
  // from the earlier ownership error to cleanup_unconfirmed.
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::cleanup_unconfirmed)));
  EXPECT_TRUE(log->entries().empty()) << "a retained chain blocks the start before any driver call";
  EXPECT_EQ(current(), error_snap(E::cleanup_unconfirmed, true));

  driver->stop_error = E::cleanup_unconfirmed;
  EXPECT_EQ(supervisor->stop(), SupervisorResult(std::unexpected(E::cleanup_unconfirmed)));
  EXPECT_EQ(current(), error_snap(E::cleanup_unconfirmed, true));

  driver->stop_error.reset();
  EXPECT_EQ(supervisor->stop(), SupervisorResult(kStopped));
  EXPECT_FALSE(has_chain());
  // The exited answer from the top of the test would otherwise repeat and fail this start.
  driver->script({Readiness::ready});
  EXPECT_EQ(supervisor->start(), SupervisorResult(kRunning));
}

TEST_F(SupervisorTest, AQuitInterruptsAStartAndStopsItsChain) {
  // Set during a probe: the pass that sees it stops the chain.
  driver->on_readiness = [&](FakeChain&) -> ReadinessAnswer {
    supervisor->shutting_down.store(true);
    return Readiness::ready;
  };
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::app_shutting_down)));
  EXPECT_EQ(current(), error_snap(E::app_shutting_down));
  EXPECT_EQ(log->count("stop 5000"), 1);
  EXPECT_FALSE(has_chain());

  // Once set, every start is refused at once.
  log->clear();
  // The flag stays set after the failed start, and the refusal comes before even the sweep.
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::app_shutting_down)));
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(SupervisorTest, AQuitDuringPrepareDropsTheUnstartedRun) {
  // The flag goes up while prepare runs, so the check after prepare must catch it; without that
  // check a chain would be spawned during a quit.
  driver->on_prepare = [&] { supervisor->shutting_down.store(true); };
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::app_shutting_down)));
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"sweep", "foreign", "prepare", "drop prepared"}));
}

TEST_F(SupervisorTest, ThreeUnreadyPollsInARowGiveUpTheChain) {
  start_running();
  // Polls one and two bring the misses to 2, the ready third sets them back to 0, and polls four
  // to six count 1, 2, 3. Just the sixth gives up, although it is the fifth miss in total.
  driver->script({Readiness::pending, Readiness::pending, Readiness::ready, Readiness::pending, Readiness::pending,
                  Readiness::pending});
  EXPECT_EQ(supervisor->poll(), SupervisorResult(kRunning));
  EXPECT_EQ(supervisor->poll(), SupervisorResult(kRunning));
  EXPECT_EQ(misses(), 2);
  EXPECT_EQ(supervisor->poll(), SupervisorResult(kRunning)) << "a ready poll";
  EXPECT_EQ(misses(), 0);
  EXPECT_EQ(supervisor->poll(), SupervisorResult(kRunning));
  EXPECT_EQ(supervisor->poll(), SupervisorResult(kRunning));
  EXPECT_EQ(log->count("stop 5000"), 0);
  EXPECT_EQ(supervisor->poll(), SupervisorResult(std::unexpected(E::readiness_failed)));
  EXPECT_EQ(current(), error_snap(E::readiness_failed));
  EXPECT_EQ(log->count("stop 5000"), 1);
  // Reset along with the chain, so the next one starts with its full allowance of misses.
  EXPECT_EQ(misses(), 0);

  // Not running: a poll only reports.
  log->clear();
  // The ERROR snapshot comes back as a value, not as an error: the poll itself succeeded, and the
  // failure was already returned by the poll that found it.
  EXPECT_EQ(supervisor->poll(), SupervisorResult(error_snap(E::readiness_failed)));
  EXPECT_TRUE(log->entries().empty());
}

TEST_F(SupervisorTest, APollOfAnExitedOrFailingChainStopsIt) {
  for (ReadinessAnswer answer : {ReadinessAnswer(Readiness::exited), ReadinessAnswer(std::unexpected(E::process_ownership_unconfirmed))}) {
    // In the second round the driver still repeats the first round's exited answer, which would
    // fail the start.
    driver->script({Readiness::ready});
    start_running();
    driver->script({answer});
    // An exit is a valid readiness answer that the supervisor turns into child_exited, while an
    // error from the probe keeps its own code. Neither is given the three tries of a pending
    // answer.
    const E expected = answer ? E::child_exited : answer.error();
    EXPECT_EQ(supervisor->poll(), SupervisorResult(std::unexpected(expected)));
    EXPECT_EQ(current(), error_snap(expected));
    EXPECT_EQ(log->count("stop 5000"), 1);
  }
  // RUNNING without a chain cannot be probed.
  supervisor->inner.with([](SupervisorInner& in) { in.state = SupervisorState::running; });
  EXPECT_EQ(supervisor->poll(), SupervisorResult(std::unexpected(E::process_ownership_unconfirmed)));
}

TEST_F(SupervisorTest, AnOperationWhileAnotherHoldsTheLockIsBusyAndChangesNothing) {
  Gate gate;
  driver->on_readiness = [&](FakeChain&) -> ReadinessAnswer {
    gate.enter_and_wait();
    return Readiness::ready;
  };
  // The start blocks inside its first probe with the lock held, and it comes back as kRunning
  // after the gate opens.
  std::thread starter([&] { EXPECT_EQ(supervisor->start(), SupervisorResult(kRunning)); });
  gate.wait_entered();
  const Snapshot during = supervisor->published();
  // Ownership is already true in STARTING, because the chain exists from the spawn on, before it
  // is ready. Reading the mirror needs no lock, so it works in the middle of a start.
  EXPECT_EQ(during, snap(SupervisorState::starting, 0, true));
  // These calls run on the thread that must open the gate. If one of them waited for the lock
  // instead of answering busy, the test would hang.
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::operation_busy)));
  EXPECT_EQ(supervisor->poll(), SupervisorResult(std::unexpected(E::operation_busy)));
  EXPECT_EQ(supervisor->stop(), SupervisorResult(std::unexpected(E::operation_busy)));
  EXPECT_EQ(supervisor->observations(), nullptr);
  EXPECT_EQ(supervisor->published(), during);
  gate.release();
  starter.join();
  EXPECT_EQ(current(), kRunning);
}

TEST_F(SupervisorTest, APoisonedLockAnswersSupervisorUnavailableFromThenOn) {
  // The exception leaves start while the lock is held, and that is what poisons it. The supervisor
  // lets it pass to the caller and does not turn it into an error code.
  driver->on_readiness = [](FakeChain&) -> ReadinessAnswer { throw std::runtime_error("probe broke"); };
  EXPECT_THROW((void)supervisor->start(), std::runtime_error);
  EXPECT_TRUE(supervisor->inner.poisoned());
  driver->on_readiness = nullptr;
  log->clear();
  // All three share one signature, so a loop over member pointers checks the same answer for each.
  // The mirror must report the failure as well, since a page may read that and never call an
  // operation.
  for (auto op : {&Supervisor::start, &Supervisor::poll, &Supervisor::stop}) {
    EXPECT_EQ((supervisor.get()->*op)(), SupervisorResult(std::unexpected(E::supervisor_unavailable)));
    EXPECT_EQ(supervisor->published().state, static_cast<std::uint8_t>(SupervisorState::error));
    EXPECT_EQ(supervisor->published().reason, static_cast<std::uint8_t>(E::supervisor_unavailable));
  }
  EXPECT_TRUE(log->entries().empty()) << "nothing runs under a poisoned lock";

  // Plain with still gives access to the data of a poisoned lock. Setting RUNNING shows that
  // observations answers null because of the poison, not because of the state.
  supervisor->inner.with([](SupervisorInner& in) { in.state = SupervisorState::running; });
  EXPECT_EQ(supervisor->observations(), nullptr);
  EXPECT_EQ(supervisor->published().reason, static_cast<std::uint8_t>(E::supervisor_unavailable));
}

TEST_F(SupervisorTest, ObservationsAreThoseOfTheRunningChain) {
  EXPECT_EQ(supervisor->observations(), nullptr);
  // Must be set before start_running, since the driver copies it into the chain at the spawn.
  driver->observations = json::Json::array({{{"tool", "read"}}});
  start_running();
  EXPECT_EQ(supervisor->observations(), driver->observations);
  ASSERT_TRUE(supervisor->stop().has_value());
  EXPECT_EQ(supervisor->observations(), nullptr);
}

TEST_F(SupervisorTest, DroppingTheSupervisorStopsItsChain) {
  start_running();
  // Destruction alone performs the same stop, with the same grace, as an explicit call. The driver
  // pointer dangles from here on; the log lives on through the fixture's own shared pointer.
  supervisor.reset();
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"stop 5000", "drop chain"}));
}

TEST(Snapshot, JsonNamesEveryStateAndReason) {
  // Built from raw bytes, so this fixes the numbers behind the names: state 3 is RUNNING, state 5
  // is ERROR and reason 9 is connect_readiness_failed. Renumbering an enum breaks it.
  EXPECT_EQ(json::compact(Snapshot{3, 0, true}.to_json()), R"({"state":"RUNNING","reason":null,"owns_process":true})");
  EXPECT_EQ(json::compact(Snapshot{5, 9, false}.to_json()),
            R"({"state":"ERROR","reason":"connect_readiness_failed","owns_process":false})");
  // The last entry has index 6, one past the known states: an unknown state byte reads as ERROR
  // instead of failing.
  const std::vector<std::string> states = {"STOPPED", "CHECKING", "STARTING", "RUNNING", "STOPPING", "ERROR", "ERROR"};
  for (std::uint8_t s = 0; s < states.size(); ++s) EXPECT_EQ(state_text(s), states[s]);
  EXPECT_EQ(state_text(255), "ERROR");
  EXPECT_EQ(reason_text(0), std::nullopt);
  EXPECT_EQ(reason_text(1), "connect_operation_busy");
  // Reasons 1 to 15 have a text. Both 0 and the first value past the end have none, so an unknown
  // reason becomes null in the JSON.
  EXPECT_EQ(reason_text(15), "connect_app_shutting_down");
  EXPECT_EQ(reason_text(16), std::nullopt);
  EXPECT_TRUE((Snapshot{0, 16, false}.to_json()["reason"].is_null()));
}

TEST(PoisonableMutex, TryWithNeverWaits) {
  PoisonableMutex<int> mutex(1);
  // Distinct results tell the three paths apart: the stored 1 for access, -1 for busy and -2 for
  // poisoned.
  auto busy = [] { return -1; };
  auto poisoned = [](int&) { return -2; };
  EXPECT_EQ(mutex.try_with([](int& v) { return v; }, poisoned, busy), 1);
  // The outer with holds the lock, so the inner attempt has to answer busy; a lock that waited
  // would never return here.
  EXPECT_EQ(mutex.with([&](int&) { return mutex.try_with([](int& v) { return v; }, poisoned, busy); }), -1);
  // The exception reaches the caller and neither fallback swallows it, but the lock is poisoned
  // afterwards, as the next line shows.
  EXPECT_THROW(mutex.try_with([](int&) -> int { throw std::runtime_error("x"); }, poisoned, busy), std::runtime_error);
  EXPECT_EQ(mutex.try_with([](int& v) { return v; }, poisoned, busy), -2);
}

// ---- ConnectState ---------------------------------------------------------------

class ConnectStateTest : public ::testing::Test {
 protected:
  // Held by shared pointer because the exit hook installed by HookedHost keeps its own reference
  // to the state.
  ConnectStateTest() {
    auto owned = std::make_unique<ScriptedDriver>(log);
    driver = owned.get();
    connect = std::make_shared<ConnectState>(std::move(owned), clock, MonitorTiming{20, 1ms, 1ms});
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedDriver* driver = nullptr;
  std::shared_ptr<ConnectState> connect;
};

using CommandResult = std::expected<Snapshot, std::string>;
using RestartResult = std::expected<void, std::string>;

// The loop still runs and has handled everything posted before.
bool loop_answers(platform::HeadlessHost& host) { return platform::run_on_main(host, [] { return true; }).value_or(false); }

// A headless host whose loop runs on a thread of its own, wired with the exit hook.
class HookedHost {
 public:
  // The handler is installed before the loop starts, so no exit request can slip past it. Its
  // captured pointer keeps the ConnectState alive as long as the host holds the handler.
  explicit HookedHost(std::shared_ptr<ConnectState> connect) {
    host.set_run_event_handler(
        [connect](platform::Host& app, platform::RunEvent& event) { connect->handle_event(app, event); });
    // A fatal assertion returns from its function and cannot be used in a constructor, so this one
    // merely records the failure.
    EXPECT_TRUE(host.build(platform::HostSettings{}).has_value());
    loop_ = std::thread([this] { status_ = host.run(); });
  }
  // Blocks until the loop ends. A test therefore has to let an exit through before it leaves, or
  // it hangs here.
  ~HookedHost() { join(); }
  // May be called again: once joined, it just returns the stored status. The loop's thread writes
  // status_ and it is read after the join, so it needs no lock.
  int join() {
    if (loop_.joinable()) loop_.join();
    return status_;
  }

  platform::HeadlessHost host;

 private:
  std::thread loop_;
  int status_ = -1;
};

TEST_F(ConnectStateTest, AQuitIsHeldBackUntilTheChainStopsThenPasses) {
  ASSERT_TRUE(connect->supervisor->start().has_value());
  connect->supervisor->run_requested.store(true);
  log->clear();
  HookedHost app(connect);
  // The hook prevents this request, stops the chain and then lets an exit pass with the same code,
  // which is why join sees 3.
  app.host.request_exit(3);
  EXPECT_EQ(app.join(), 3);
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"stop 5000", "drop chain"}));
  EXPECT_TRUE(connect->exit_allowed.load());
  EXPECT_TRUE(connect->supervisor->shutting_down.load());
  // Cleared so that the monitor would not bring the chain back during the quit.
  EXPECT_FALSE(connect->supervisor->run_requested.load());
  EXPECT_EQ(connect->supervisor->published(), kStopped);
}

TEST_F(ConnectStateTest, AFailedStopKeepsTheWindowOpenAndTheQuitRetryable) {
  ASSERT_TRUE(connect->supervisor->start().has_value());
  driver->stop_error = E::cleanup_unconfirmed;
  HookedHost app(connect);
  app.host.request_exit(std::nullopt);
  // Both conditions are needed: the flag is also false before the hook has begun, and the stop is
  // logged before the hook has finished with its failure.
  ASSERT_TRUE(testing::eventually([&] { return log->count("stop 5000") == 1 && !connect->exit_in_progress.load(); }));
  EXPECT_FALSE(connect->exit_allowed.load());
  EXPECT_EQ(connect->supervisor->published(), error_snap(E::cleanup_unconfirmed, true));
  // The loop still runs: it answers posted work.
  EXPECT_TRUE(loop_answers(app.host));

  driver->stop_error.reset();
  // Works because the failed attempt gave exit_in_progress back; otherwise this request would be
  // held back too. An exit without a code ends the loop with 0.
  app.host.request_exit(std::nullopt);
  EXPECT_EQ(app.join(), 0);
  EXPECT_TRUE(connect->exit_allowed.load());
}

TEST_F(ConnectStateTest, AQuitWhileAnotherStopRunsIsHeldBackAndDoesNothingElse) {
  connect->exit_in_progress.store(true);  // a restart is stopping the connector
  HookedHost app(connect);
  app.host.request_exit(5);
  // The request was prevented and spawned nothing.
  EXPECT_TRUE(loop_answers(app.host));
  EXPECT_TRUE(log->entries().empty());
  // Even a held-back quit raises the flag, so no start can slip in while the other stop is
  // running.
  EXPECT_TRUE(connect->supervisor->shutting_down.load());
  // That stop ends and allows the exit; the next request passes untouched.
  ASSERT_TRUE(connect->stop_for_exit().has_value());
  app.host.request_exit(6);
  // The status is 6, not 5: the request that was held back is not replayed later.
  EXPECT_EQ(app.join(), 6);
}

TEST_F(ConnectStateTest, StopForExitWaitsOutAStartThatHoldsTheLock) {
  Gate gate;
  driver->on_readiness = [&](FakeChain&) -> ReadinessAnswer {
    gate.enter_and_wait();
    // Pending sends the start round its loop once more, where it finds the quit flag and gives the
    // lock up.
    return Readiness::pending;
  };
  std::thread starter([&] {
    EXPECT_EQ(connect->supervisor->start(), SupervisorResult(std::unexpected(E::app_shutting_down)));
  });
  gate.wait_entered();
  std::thread quitting([&] { EXPECT_TRUE(connect->stop_for_exit().has_value()); });
  // The flag must be up before the gate opens. It also proves that stop_for_exit raises it before
  // waiting for the lock, without which the start would go on probing and keep the lock.
  ASSERT_TRUE(testing::eventually([&] { return connect->supervisor->shutting_down.load(); }));
  gate.release();
  starter.join();
  quitting.join();
  EXPECT_TRUE(connect->exit_allowed.load());
  // The start itself ended in ERROR; the waiting stop then got the lock and cleared that to
  // STOPPED.
  EXPECT_EQ(connect->supervisor->published(), kStopped);
}

TEST_F(ConnectStateTest, TheCommandsKeepRunRequestedAsThePageAsked) {
  platform::Runtime runtime(1, 2);
  driver->prepare_error = E::resources_invalid;
  // The commands return the reason text as a plain string, the form the page receives.
  EXPECT_EQ(connect_commands::pavo_connect_start(runtime, *connect),
            CommandResult(std::unexpected("connect_resources_invalid")));
  EXPECT_FALSE(connect->supervisor->run_requested.load()) << "a failed start is not retried";

  driver->prepare_error.reset();
  EXPECT_EQ(connect_commands::pavo_connect_start(runtime, *connect), CommandResult(kRunning));
  EXPECT_TRUE(connect->supervisor->run_requested.load());

  // The last argument is the page's confirmation. It is checked before anything is touched, so
  // both the wish and the chain survive the refusal.
  EXPECT_EQ(connect_commands::pavo_connect_stop(runtime, *connect, false),
            CommandResult(std::unexpected("connect_stop_confirmation_required")));
  EXPECT_TRUE(connect->supervisor->run_requested.load()) << "an unconfirmed stop changes nothing";
  EXPECT_EQ(connect->supervisor->published(), kRunning);

  EXPECT_EQ(connect_commands::pavo_connect_stop(runtime, *connect, true), CommandResult(kStopped));
  EXPECT_FALSE(connect->supervisor->run_requested.load());

  // With the runtime shut down, the command cannot be run at all and answers a code of its own
  // that is not a supervisor reason.
  runtime.shutdown();
  EXPECT_EQ(connect_commands::pavo_connect_start(runtime, *connect),
            CommandResult(std::unexpected("connect_command_unavailable")));
}

TEST_F(ConnectStateTest, RestartStopsForGoodAndAsksTheHostForARestart) {
  ASSERT_TRUE(connect->supervisor->start().has_value());
  HookedHost app(connect);
  // Poses as a quit or another restart that is already stopping the connector. The flag has to be
  // lowered by hand below, because the refused command leaves it as it found it.
  connect->exit_in_progress.store(true);
  EXPECT_EQ(connect_commands::restart_pavo_app(app.host, *connect),
            RestartResult(std::unexpected("connect_operation_busy")));
  connect->exit_in_progress.store(false);

  driver->stop_error = E::cleanup_unconfirmed;
  EXPECT_EQ(connect_commands::restart_pavo_app(app.host, *connect),
            RestartResult(std::unexpected("connect_cleanup_unconfirmed")));
  // Given back after the failed stop, so a restart can be tried again. The shutting-down flag is
  // not: the start below is refused although the app still runs.
  EXPECT_FALSE(connect->exit_in_progress.load());
  platform::Runtime runtime(1, 1);
  EXPECT_EQ(connect_commands::pavo_connect_start(runtime, *connect),
            CommandResult(std::unexpected("connect_app_shutting_down")));

  driver->stop_error.reset();
  EXPECT_TRUE(connect_commands::restart_pavo_app(app.host, *connect).has_value());
  // The restart ends the loop through the same exit hook, which lets it pass now that the stop has
  // succeeded. The host keeps the restart request separately from the exit status.
  EXPECT_EQ(app.join(), 0);
  EXPECT_TRUE(app.host.restart_requested());
  EXPECT_EQ(connect->supervisor->published(), kStopped);
}

TEST_F(ConnectStateTest, TheMonitorSweepsThenKeepsAWantedChainRunning) {
  ASSERT_TRUE(connect->monitor().has_value());
  EXPECT_GE(log->count("sweep"), 1) << "the first sweep runs before monitor returns";
  // 21 is the sweep made before monitor returned plus the 20 given in the fixture's MonitorTiming.
  ASSERT_TRUE(testing::eventually([&] { return log->count("sweep") == 21; }));
  EXPECT_EQ(log->count("prepare"), 0) << "nothing is started unless wanted";

  // Wanted: started; killed from outside: the next poll sees the exit and
  // the monitor starts it again at once.
  connect->supervisor->run_requested.store(true);
  ASSERT_TRUE(testing::eventually([&] { return connect->supervisor->published() == kRunning; }));
  // The monitor's poll takes the exited answer, and the probe of the new start takes ready, which
  // then repeats and keeps the second chain up.
  driver->script({Readiness::exited, Readiness::ready});
  ASSERT_TRUE(
      testing::eventually([&] { return log->count("spawn") == 2 && connect->supervisor->published() == kRunning; }));
  EXPECT_EQ(log->count("sweep"), 21 + 2) << "each start sweeps once, the monitor no more";

  // A failing start is retried while wanted.
  driver->script({Readiness::exited});
  driver->spawn_error = E::spawn_failed;
  ASSERT_TRUE(testing::eventually([&] { return log->count("spawn") >= 5; }));
  connect->supervisor->run_requested.store(false);
  // The stop joins the monitor's thread, so nothing is left to start more,
  // even when a run is wanted again.
  connect->stop_monitor();
  // Read after the join, so the count is final and the comparison below cannot race with a start
  // in progress.
  const int spawns = log->count("spawn");
  connect->supervisor->run_requested.store(true);
  EXPECT_EQ(log->count("spawn"), spawns) << "a stopped monitor starts nothing";
  connect->supervisor->run_requested.store(false);
}

// ---- the configure gate of setup steps ----

using GateResult = std::expected<int, SetupError>;

// Reduces a result to one string, so a refusal is compared by its code and a success reads "ok".
std::string gate_code(const GateResult& r) { return r ? "ok" : std::string(code(r.error())); }

TEST_F(SupervisorTest, ConfigureRunsTheStepUnderTheGuardAndPutsTheStateBack) {
  // From ERROR with a reason: CHECKING during the step, the guard held
  // across it, and the ERROR back afterwards.
  driver->prepare_error = E::resources_invalid;
  (void)supervisor->start();
  log->clear();
  Snapshot during;
  // The step runs under the supervisor's lock, so it looks at the published mirror; current()
  // would try to take the lock again.
  auto ran = supervisor->configure([&](const ShutdownProbe& probe) -> GateResult {
    during = supervisor->published();
    log->add("step");
    EXPECT_FALSE(probe.shutting_down());
    return 7;
  });
  EXPECT_EQ(ran, GateResult(7));
  EXPECT_EQ(during, snap(SupervisorState::checking, 0, false));
  // The guard is taken before the step and released after it, so the step never runs unprotected.
  EXPECT_EQ(log->entries(), (std::vector<std::string>{"setup guard", "step", "drop setup guard"}));
  EXPECT_EQ(current(), error_snap(E::resources_invalid));

  // The guard's code refuses without running the step.
  driver->setup_guard_error = E::foreign_chain_present;
  bool stepped = false;
  auto refused = supervisor->configure([&](const ShutdownProbe&) -> GateResult {
    stepped = true;
    return 1;
  });
  EXPECT_EQ(gate_code(refused), "connect_foreign_chain_present");
  EXPECT_FALSE(stepped);
  // The refusal goes to the caller alone. The state keeps its earlier reason and not the guard's.
  EXPECT_EQ(current(), error_snap(E::resources_invalid));
}

TEST_F(SupervisorTest, ConfigureIsRefusedWhileTheConnectorRunsIsBusyOrQuits) {
  auto step = [](const ShutdownProbe&) -> GateResult { return 1; };
  start_running();
  // A running connector makes configure busy even though the lock is free, and it is turned away
  // before the guard is asked for.
  EXPECT_EQ(gate_code(supervisor->configure(step)), "connect_operation_busy");
  EXPECT_EQ(current(), kRunning);
  EXPECT_EQ(log->count("setup guard"), 0);

  ASSERT_TRUE(supervisor->stop().has_value());
  Gate gate;
  std::thread holder([&] {
    (void)supervisor->configure([&](const ShutdownProbe&) -> GateResult {
      gate.enter_and_wait();
      return 1;
    });
  });
  // The step now holds the lock, so the next two calls are busy because of the lock and not
  // because of the state.
  gate.wait_entered();
  EXPECT_EQ(gate_code(supervisor->configure(step)), "connect_operation_busy");
  EXPECT_EQ(supervisor->start(), SupervisorResult(std::unexpected(E::operation_busy)));
  gate.release();
  holder.join();
  EXPECT_EQ(current(), kStopped);

  supervisor->shutting_down.store(true);
  EXPECT_EQ(gate_code(supervisor->configure(step)), "connect_app_shutting_down");
  // Unlike the busy refusals, which leave the state alone, this one is recorded as the new ERROR.
  EXPECT_EQ(current(), error_snap(E::app_shutting_down));
}

TEST_F(SupervisorTest, ConfigureOnAPoisonedLockAnswersSupervisorUnavailable) {
  // A step that throws poisons the lock just as a failing probe does, so later operations are
  // refused as well.
  EXPECT_THROW((void)supervisor->configure([](const ShutdownProbe&) -> GateResult { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The guard is released while the exception unwinds, so a broken step does not keep it held.
  EXPECT_EQ(log->count("drop setup guard"), 1);
  auto again = supervisor->configure([](const ShutdownProbe&) -> GateResult { return 1; });
  EXPECT_EQ(gate_code(again), "connect_supervisor_unavailable");
  EXPECT_EQ(supervisor->published(), error_snap(E::supervisor_unavailable));
}

TEST(UnavailableDriver, EveryStartIsRefusedForUnusableResources) {
  // Built without a driver, the state falls back to one that refuses every start. Stop still works
  // and clears the ERROR, as there is no chain to end.
  auto connect = std::make_shared<ConnectState>();
  EXPECT_EQ(connect->supervisor->start(), SupervisorResult(std::unexpected(E::resources_invalid)));
  EXPECT_EQ(connect->supervisor->published(), error_snap(E::resources_invalid));
  EXPECT_EQ(connect->supervisor->stop(), SupervisorResult(kStopped));
  // With no chain that could start, setup steps pass its gate.
  auto step = connect->configure([](const ShutdownProbe&) -> std::expected<int, SetupError> { return 3; });
  EXPECT_EQ(step, (std::expected<int, SetupError>(3)));
}

}  // namespace
}  // namespace pavo
