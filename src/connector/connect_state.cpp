/*
 * Runs the connector's process chain through a locked state machine, watches its health from a
 * background thread and holds back application exit until the chain is stopped. Operations on the
 * chain take one lock without waiting: a caller that finds it taken gets operation_busy. Each
 * state change is also published as one packed word, which the monitor reads without the lock. Two
 * flags steer everything: run_requested tells the monitor to keep the chain up, and shutting_down
 * makes a start give up. Quit and restart set both flags first, then retry the stop until it gets
 * the lock.
 */
#include "connector/connect_state.h"

#include <pthread.h>

#include <array>
#include <exception>
#include <system_error>
#include <thread>

namespace pavo {
namespace {

constexpr std::array<std::string_view, 5> kStateTexts = {"STOPPED", "CHECKING", "STARTING", "RUNNING", "STOPPING"};

// The steady clock keeps start deadlines unaffected by changes to the wall clock.
class SystemClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::uint8_t byte(SupervisorError error) { return static_cast<std::uint8_t>(error); }

// State, reason and ownership in one word, so that a reader without the
// lock never sees the state of one write with the reason of another.
std::uint32_t pack(const Snapshot& s) {
  // State sits in bits 0-7, reason in bits 8-15 and ownership in bit 16. State 3 with reason 0 and
  // an owned process gives 0x10003, which unpack splits back into the same three values.
  return std::uint32_t{s.state} | (std::uint32_t{s.reason} << 8) | (std::uint32_t{s.owns_process} << 16);
}

Snapshot unpack(std::uint32_t word) {
  return Snapshot{static_cast<std::uint8_t>(word & 0xff), static_cast<std::uint8_t>((word >> 8) & 0xff),
                  ((word >> 16) & 1) != 0};
}

}  // namespace

// Any value past the table reads as "ERROR": 3 gives "RUNNING", 5 and above give "ERROR".
std::string_view state_text(std::uint8_t state) { return state < kStateTexts.size() ? kStateTexts[state] : "ERROR"; }

// Reason 0 means that there is none, as set_state stores it for the states without an error. The
// range check comes before the cast, so code() is only asked about values from 1 to 15.
std::optional<std::string_view> reason_text(std::uint8_t reason) {
  if (reason < 1 || reason > 15) return std::nullopt;
  return code(static_cast<SupervisorError>(reason));
}

json::OrderedJson Snapshot::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = std::string(state_text(state));
  if (auto text = reason_text(reason)) {
    out["reason"] = std::string(*text);
  } else {
    // The member is written as null rather than left out, so the object has the same three members
    // in every state.
    out["reason"] = nullptr;
  }
  out["owns_process"] = owns_process;
  return out;
}

// One instance serves the whole process; the language makes the first initialisation of a local
// static thread-safe.
std::shared_ptr<SupervisorClock> SupervisorClock::system() {
  static const std::shared_ptr<SupervisorClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- Supervisor ---------------------------------------------------------------

Supervisor::Supervisor(std::unique_ptr<Driver> driver, std::shared_ptr<SupervisorClock> clock)
    : driver_(std::move(driver)), clock_(std::move(clock)) {}

Supervisor::~Supervisor() {
  // Nobody else can hold the lock once the last handle is gone.
  try {
    inner.with([&](SupervisorInner& in) {
      // The result is dropped because nobody is left to report it to.
      if (in.process) (void)driver_->stop(*in.process, stop_grace);
      in.process.reset();  // before the driver it belongs to
    });
  } catch (...) {
    // The chain's own drop stops it again.
  }
}

Snapshot Supervisor::snapshot(const SupervisorInner& in) {
  return Snapshot{static_cast<std::uint8_t>(in.state), in.reason, in.owns_process};
}

// Must follow each change to state, reason or ownership, or readers without the lock keep seeing
// the old values.
void Supervisor::publish(const SupervisorInner& in) { published_.store(pack(snapshot(in))); }

Snapshot Supervisor::published() const { return unpack(published_.load()); }

// Leaves ownership and the process alone; a caller that changes those publishes them itself.
void Supervisor::set_state(SupervisorInner& in, SupervisorState state, std::uint8_t reason) {
  in.state = state;
  in.reason = reason;
  publish(in);
}

// Records and returns the same error, so the published reason matches what the caller is told. It
// does not stop a process: once one is spawned, give_up is the way out.
SupervisorResult Supervisor::fail(SupervisorInner& in, SupervisorError error) {
  set_state(in, SupervisorState::error, byte(error));
  return std::unexpected(error);
}

// Runs the operation under the lock, or answers at once. The busy handler gets no access to the
// state, so a refused call leaves the running operation's state and reason untouched.
template <typename F>
SupervisorResult Supervisor::locked(F&& operation) {
  return inner.try_with(
      std::forward<F>(operation),
      [&](SupervisorInner& in) -> SupervisorResult { return fail(in, SupervisorError::supervisor_unavailable); },
      []() -> SupervisorResult { return std::unexpected(SupervisorError::operation_busy); });
}

// Lets go of the process only after the driver has confirmed the stop. On failure the process and
// owns_process stay as they are, so that a later stop can try again and a start is refused
// meanwhile.
std::expected<void, SupervisorError> Supervisor::cleanup(SupervisorInner& in) {
  if (in.process) {
    if (auto stopped = driver_->stop(*in.process, stop_grace); !stopped) {
      (void)fail(in, stopped.error());
      return stopped;
    }
  }
  in.process.reset();
  in.owns_process = false;
  in.readiness_misses = 0;
  publish(in);
  return {};
}

// Stops the chain first and records the reason afterwards. If the stop itself fails, its error
// replaces the given reason: a child_exited whose cleanup fails is reported as the cleanup's
// error.
SupervisorResult Supervisor::give_up(SupervisorInner& in, SupervisorError reason) {
  set_state(in, SupervisorState::stopping, 0);
  if (auto cleaned = cleanup(in); !cleaned) return std::unexpected(cleaned.error());
  return fail(in, reason);
}

SupervisorResult Supervisor::start() {
  return locked([&](SupervisorInner& in) -> SupervisorResult {
    if (shutting_down.load()) return fail(in, SupervisorError::app_shutting_down);
    // Starting a running connector succeeds without a new probe; finding out whether it is still
    // healthy is left to poll.
    if (in.state == SupervisorState::running) return snapshot(in);
    // An earlier stop was not confirmed: that chain must be released first.
    if (in.process) return fail(in, SupervisorError::cleanup_unconfirmed);

    // Taken before the sweep, so sweep, foreign check, preparation and readiness wait share one
    // time limit.
    const auto deadline = clock_->now() + start_timeout;
    set_state(in, SupervisorState::checking, 0);
    if (auto swept = driver_->recover_orphaned_chain(); !swept) return fail(in, swept.error());
    switch (driver_->foreign_chain()) {
      case ForeignChain::none:
        break;
      case ForeignChain::present:
        return fail(in, SupervisorError::foreign_chain_present);
      // Anything other than a clear answer refuses the start, so an unknown result never counts as
      // "none".
      default:
        return fail(in, SupervisorError::foreign_chain_check_unconfirmed);
    }
    // Asked again after each step that may take long, so a quit during the sweep does not go on to
    // prepare a run.
    if (shutting_down.load()) return fail(in, SupervisorError::app_shutting_down);
    auto prepared = driver_->prepare();
    if (!prepared) return fail(in, prepared.error());
    // Reaching the deadline exactly already counts as too late.
    if (!(clock_->now() < deadline)) {
      prepared->reset();  // removes its run directory
      return fail(in, SupervisorError::start_timeout);
    }
    if (shutting_down.load()) {
      prepared->reset();
      return fail(in, SupervisorError::app_shutting_down);
    }

    set_state(in, SupervisorState::starting, 0);
    auto chain = driver_->spawn(std::move(*prepared));
    // Nothing has been stored in the state yet, so a plain fail is enough here and no chain needs
    // stopping.
    if (!chain) return fail(in, chain.error());
    // Stored and published before the first probe, because give_up can only stop a chain that is
    // in the state.
    in.process = std::move(*chain);
    in.owns_process = true;
    publish(in);

    // A quit interrupts the wait within one pass: 10 ms and one probe.
    while (true) {
      if (shutting_down.load()) return give_up(in, SupervisorError::app_shutting_down);
      auto ready = driver_->readiness(*in.process);
      // Checked before the probe's result is looked at, so a quit that arrives during the probe is
      // reported as a shutdown and not as a probe error.
      if (shutting_down.load()) return give_up(in, SupervisorError::app_shutting_down);
      if (!ready) return give_up(in, ready.error());
      switch (*ready) {
        case Readiness::pending:
          if (!(clock_->now() < deadline)) return give_up(in, SupervisorError::start_timeout);
          clock_->sleep_for(kReadinessPause);
          continue;
        case Readiness::exited:
          return give_up(in, SupervisorError::child_exited);
        case Readiness::ready:
          // Ready too late is a timeout all the same.
          if (!(clock_->now() < deadline) || shutting_down.load()) return give_up(in, SupervisorError::start_timeout);
          in.readiness_misses = 0;
          set_state(in, SupervisorState::running, 0);
          return snapshot(in);
      }
    }
  });
}

// One health check of a running connector. In other states it returns the current snapshot as a
// success, so callers must not take success to mean running.
SupervisorResult Supervisor::poll() {
  return locked([&](SupervisorInner& in) -> SupervisorResult {
    if (in.state != SupervisorState::running) return snapshot(in);
    if (!in.process) return fail(in, SupervisorError::process_ownership_unconfirmed);
    auto ready = driver_->readiness(*in.process);
    if (!ready) return give_up(in, ready.error());
    switch (*ready) {
      case Readiness::pending:
        if (in.readiness_misses < 255) ++in.readiness_misses;
        // Only an unbroken run of misses counts, since one ready answer resets the counter. If the
        // tolerance were 2, the first two misses would return a normal snapshot and the third
        // would stop the chain.
        if (in.readiness_misses <= kMissesTolerated) return snapshot(in);
        return give_up(in, SupervisorError::readiness_failed);
      case Readiness::ready:
        in.readiness_misses = 0;
        return snapshot(in);
      case Readiness::exited:
        break;
    }
    return give_up(in, SupervisorError::child_exited);
  });
}

// Also succeeds with no process, clearing an earlier error back to STOPPED. After an unconfirmed
// stop it asks the driver again, which is what makes a later start possible.
SupervisorResult Supervisor::stop() {
  return locked([&](SupervisorInner& in) -> SupervisorResult {
    set_state(in, SupervisorState::stopping, 0);
    if (auto cleaned = cleanup(in); !cleaned) return std::unexpected(cleaned.error());
    set_state(in, SupervisorState::stopped, 0);
    return snapshot(in);
  });
}

// Calls the driver without the lock and leaves the state unchanged, so the monitor can sweep
// whatever the state is.
std::expected<void, SupervisorError> Supervisor::sweep_orphans() { return driver_->recover_orphaned_chain(); }

// Null stands for every case without data: not running, lock taken, or supervisor unavailable.
json::Json Supervisor::observations() {
  return inner.try_with(
      [](SupervisorInner& in) -> json::Json {
        if (in.state != SupervisorState::running || !in.process) return nullptr;
        return in.process->tool_observations();
      },
      [&](SupervisorInner& in) -> json::Json {
        (void)fail(in, SupervisorError::supervisor_unavailable);
        return nullptr;
      },
      []() -> json::Json { return nullptr; });
}

// ---- ConnectState -------------------------------------------------------------

ConnectState::ConnectState(std::unique_ptr<Driver> driver, std::shared_ptr<SupervisorClock> clock,
                           MonitorTiming timing)
    : supervisor(std::make_shared<Supervisor>(std::move(driver), clock)), clock_(std::move(clock)), timing_(timing) {}

// Joins the thread before the members go; destroying a std::thread that is still joinable would
// end the process.
ConnectState::~ConnectState() { stop_monitor(); }

// True when the full time has passed, false once stopped. The predicate is tested before waiting,
// so a stop set earlier returns at once, and a spurious wake-up does not shorten the pause.
bool ConnectState::MonitorControl::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex);
  return !wake.wait_for(lock, duration, [&] { return stopped; });
}

std::expected<void, std::string> ConnectState::monitor() {
  // The first sweep is on the caller: an orphan of a killed earlier run is
  // gone before the window serves its first command. Its result only
  // matters to a start, which sweeps again.
  try {
    (void)supervisor->sweep_orphans();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  // A second call while the thread exists only repeats the sweep.
  if (monitor_thread_.joinable()) return {};
  auto control = std::make_shared<MonitorControl>();
  try {
    // The thread holds only a weak handle: it never keeps the supervisor alive.
    monitor_thread_ = std::thread(monitor_loop, std::weak_ptr<Supervisor>(supervisor), control, timing_);
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kMonitorUnavailable));
  }
  monitor_control_ = std::move(control);
  return {};
}

void ConnectState::stop_monitor() {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  if (!monitor_thread_.joinable()) return;
  {
    // The flag changes under the mutex that pause holds while testing it; otherwise the
    // notification could fall between the test and the wait and be missed for a whole cycle.
    std::lock_guard<std::mutex> control_lock(monitor_control_->mutex);
    monitor_control_->stopped = true;
  }
  monitor_control_->wake.notify_all();
  // Waits for a sweep, poll or start in progress to finish. Holding monitor_mutex_ meanwhile
  // cannot deadlock, since the loop never takes it.
  monitor_thread_.join();
}

void ConnectState::monitor_loop(std::weak_ptr<Supervisor> weak, std::shared_ptr<MonitorControl> control,
                                MonitorTiming timing) {
  // Linux keeps 15 bytes of a thread name.
  ::pthread_setname_np(::pthread_self(), std::string("pavo-connect-health").substr(0, 15).c_str());
  // Every result is dropped: the page learns the state from the status
  // report. A driver that throws poisons the supervisor, not this thread.
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  for (int i = 0; i < timing.startup_sweeps; ++i) {
    std::shared_ptr<Supervisor> sup = weak.lock();
    if (!sup) return;
    guarded([&] { (void)sup->sweep_orphans(); });
    // Released before the pause, so that the supervisor can be destroyed while this thread sleeps.
    sup.reset();
    if (!control->pause(timing.sweep_pause)) return;
  }
  while (control->pause(timing.cycle)) {
    std::shared_ptr<Supervisor> sup = weak.lock();
    if (!sup) return;
    // Read afresh at each use, because a stop or quit may arrive while a poll is running.
    auto wanted = [&] { return sup->run_requested.load() && !sup->shutting_down.load(); };
    if (!wanted()) continue;
    // Unlocked read: only a hint, the operation checks again under the lock.
    switch (static_cast<SupervisorState>(sup->published().state)) {
      case SupervisorState::checking:
      case SupervisorState::starting:
      case SupervisorState::stopping:
        break;  // another operation is at work
      case SupervisorState::running:
        guarded([&] {
          auto polled = sup->poll();
          // A failed poll has already tried to stop the chain, so the restart follows in the same
          // cycle. A busy lock says nothing about health and must not lead to a start.
          if (!polled && polled.error() != SupervisorError::operation_busy && wanted()) (void)sup->start();
        });
        break;
      default:
        // Stopped or in error while a run is still wanted: tried again once per cycle until it
        // succeeds or run_requested is cleared.
        guarded([&] { (void)sup->start(); });
        break;
    }
  }
}

// The caller must already hold exit_in_progress. Success keeps it claimed and sets exit_allowed;
// failure releases it so that a new quit can try again.
std::expected<void, SupervisorError> ConnectState::stop_for_exit() {
  supervisor->run_requested.store(false);
  supervisor->shutting_down.store(true);
  // A start that holds the lock sees shutting_down within one readiness
  // pass and lets go after stopping its chain; no bound on the tries.
  while (true) {
    auto stopped = supervisor->stop();
    if (stopped) {
      exit_allowed.store(true);
      return {};
    }
    if (stopped.error() != SupervisorError::operation_busy) {
      exit_in_progress.store(false);
      return std::unexpected(stopped.error());
    }
    clock_->sleep_for(kExitRetryPause);
  }
}

// Holds the first exit request back and stops the connector in a task. That task then requests the
// exit again, and this time exit_allowed lets it through.
void ConnectState::handle_event(platform::Host& app, platform::RunEvent& event) {
  if (event.kind() != platform::RunEvent::Kind::exit_requested) return;
  if (exit_allowed.load()) return;
  event.prevent_exit();
  supervisor->run_requested.store(false);
  supervisor->shutting_down.store(true);
  bool expected = false;
  // Another quit or a restart is already stopping the connector: this
  // request stays held back.
  if (!exit_in_progress.compare_exchange_strong(expected, true)) return;
  // Copied out now because the task may run after the event is gone; a request without a code
  // exits with 0.
  const int code = event.exit_code().value_or(0);
  // Keeps this object alive until the task ends, which requires that a shared_ptr owns it. The
  // host is held by plain pointer and must outlive the task.
  std::shared_ptr<ConnectState> self = shared_from_this();
  platform::Host* host = &app;
  const bool spawned = app.runtime().spawn([self, host, code] {
    auto stopped = host->runtime().run_blocking([&] { return self->stop_for_exit(); });
    if (!stopped) {
      // Here the blocking call itself did not run, so stop_for_exit had no chance to release the
      // claim.
      self->exit_in_progress.store(false);
      return;
    }
    // A code leaves the window open, the connector in ERROR and the quit
    // retryable (stop_for_exit has let go of exit_in_progress).
    if (*stopped) host->request_exit(code);
  });
  // Without a task nobody else would release the claim, and later quits would be held back for
  // good.
  if (!spawned) exit_in_progress.store(false);
}

std::expected<DialogGuard, std::string> DialogGuard::take(ConnectState& connect) {
  if (connect.supervisor && connect.supervisor->shutting_down.load())
    return std::unexpected(std::string(code(SupervisorError::app_shutting_down)));
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous requests only one gets the guard
  // and the other is told operation_busy.
  if (!connect.dialog_in_progress.compare_exchange_strong(expected, true))
    return std::unexpected(std::string(code(SupervisorError::operation_busy)));
  return DialogGuard(connect.dialog_in_progress);
}

// ---- Commands -----------------------------------------------------------------

namespace connect_commands {

namespace {

std::string text(SupervisorError error) { return std::string(code(error)); }

}  // namespace

std::expected<Snapshot, std::string> pavo_connect_start(platform::Runtime& runtime, ConnectState& connect) {
  Supervisor& sup = *connect.supervisor;
  auto started = runtime.run_blocking([&sup]() -> SupervisorResult {
    // Set inside the task, so a task that never runs leaves no wish behind for the monitor to act
    // on.
    sup.run_requested.store(true);
    auto result = sup.start();
    // A start the page asked for and that failed is not retried by the monitor.
    if (!result) sup.run_requested.store(false);
    return result;
  });
  if (!started) return std::unexpected(std::string(ConnectState::kCommandUnavailable));
  if (!*started) return std::unexpected(text(started->error()));
  return **started;
}

std::expected<Snapshot, std::string> pavo_connect_stop(platform::Runtime& runtime, ConnectState& connect,
                                                       bool confirmed) {
  if (!confirmed) return std::unexpected(std::string(ConnectState::kStopConfirmationRequired));
  Supervisor& sup = *connect.supervisor;
  // Cleared before the stop; otherwise the monitor could find the connector STOPPED with a run
  // still wanted and start it again.
  sup.run_requested.store(false);
  auto stopped = runtime.run_blocking([&sup] { return sup.stop(); });
  if (!stopped) return std::unexpected(std::string(ConnectState::kCommandUnavailable));
  if (!*stopped) return std::unexpected(text(stopped->error()));
  return **stopped;
}

std::expected<void, std::string> restart_pavo_app(platform::Host& app, ConnectState& connect) {
  connect.supervisor->run_requested.store(false);
  connect.supervisor->shutting_down.store(true);
  bool expected = false;
  // Shares its claim with quit, so only one of them stops the connector at a time.
  if (!connect.exit_in_progress.compare_exchange_strong(expected, true))
    return std::unexpected(text(SupervisorError::operation_busy));
  auto stopped = app.runtime().run_blocking([&connect] { return connect.stop_for_exit(); });
  if (!stopped) {
    connect.exit_in_progress.store(false);
    return std::unexpected(std::string(ConnectState::kCommandUnavailable));
  }
  // No release is needed here: stop_for_exit has given up the claim before returning an error.
  if (!*stopped) return std::unexpected(text(stopped->error()));
  // Reached only after a confirmed stop. exit_allowed is set by then, so handle_event does not
  // hold back an exit request that the restart brings.
  app.request_restart();
  return {};
}

}  // namespace connect_commands

}  // namespace pavo
