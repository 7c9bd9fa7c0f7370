// The application-wide state of the connector: the one supervisor of the
// connector chain and the flags that coordinate quitting, restarting and
// native credential dialogs. Built once at start-up and registered as
// managed state before the event loop runs; the connector's commands, its
// monitor and its exit hook find it there.
//
// The supervisor never waits for its own lock: start, poll and stop only try
// it and answer `connect_operation_busy` at once when another operation
// holds it, and a lock poisoned by a holder that threw answers
// `connect_supervisor_unavailable` from then on. State, reason and
// ownership are also published in one atomic word, for the readers that
// must not take the lock (the monitor, the status report).
//
// Threads: start, poll and stop run on the blocking pool or the monitor
// thread, never on the main thread; a start holds the lock for up to its
// deadline plus one stop. The exit hook runs on the main thread and hands
// its stop to the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "connector/connector_driver.h"
#include "connector/supervisor_error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "platform/host.h"
#include "stores/setup_error.h"

namespace pavo {

enum class SupervisorState : std::uint8_t {
  stopped = 0,
  checking = 1,
  starting = 2,
  running = 3,
  stopping = 4,
  error = 5,
};

// "STOPPED" … "STOPPING"; every code above 4 reads "ERROR".
std::string_view state_text(std::uint8_t state);
// The error code text for 1 to 15; nothing for 0 and any other byte.
std::optional<std::string_view> reason_text(std::uint8_t reason);

// The supervisor's report.
struct Snapshot {
  std::uint8_t state = 0;
  std::uint8_t reason = 0;  // 0: none
  bool owns_process = false;

  // {"state":…,"reason":…|null,"owns_process":…} in this order.
  json::OrderedJson to_json() const;
  bool operator==(const Snapshot&) const = default;
};

// What changes while a supervisor operation holds the lock.
struct SupervisorInner {
  std::unique_ptr<ConnectorChain> process;  // the chain started and not yet confirmed stopped
  SupervisorState state = SupervisorState::stopped;
  std::uint8_t reason = 0;  // an error code while the state is error, else 0
  bool owns_process = false;
  std::uint8_t readiness_misses = 0;  // consecutive unready polls of a running chain, saturating
};

// The supervisor's time: deadlines and the sleeps of its readiness loop.
class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // The monotonic clock and real sleeps.
  static std::shared_ptr<SupervisorClock> system();
};

using SupervisorResult = std::expected<Snapshot, SupervisorError>;

// What a setup step asks before each irreversible write: whether the
// application has begun quitting. Reads the flag without any lock.
class ShutdownProbe {
 public:
  explicit ShutdownProbe(const std::atomic<bool>& flag) : flag_(&flag) {}
  bool shutting_down() const { return flag_->load(); }

 private:
  const std::atomic<bool>* flag_;
};

class Supervisor {
 public:
  // The sleep between two readiness probes of a start.
  static constexpr std::chrono::milliseconds kReadinessPause{10};
  // Consecutive unready polls that a running chain survives.
  static constexpr std::uint8_t kMissesTolerated = 2;

  explicit Supervisor(std::unique_ptr<Driver> driver = std::make_unique<UnavailableDriver>(),
                      std::shared_ptr<SupervisorClock> clock = SupervisorClock::system());
  // A chain still present is stopped with `stop_grace`, its result ignored.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Brings the chain to RUNNING: orphan sweep, foreign-chain check, prepare,
  // spawn, then a readiness probe every 10 ms until ready, the start
  // deadline or `shutting_down`; a failed start stops what it spawned. The
  // current snapshot when the chain already runs.
  SupervisorResult start();
  // One readiness probe of a RUNNING chain; the third unready poll in a row,
  // an exit or a probe error stops it. In any other state only reports.
  SupervisorResult poll();
  // Stops and releases the chain, if any, from every state; STOPPED.
  SupervisorResult stop();

  // One sweep for orphaned chains, without the lock; the monitor's.
  std::expected<void, SupervisorError> sweep_orphans();
  // The state, reason and ownership last published, read without the lock:
  // a hint that a concurrent operation may change at any moment.
  Snapshot published() const;
  // The configure gate: runs `step(const ShutdownProbe&)`, whose result is a
  // std::expected with SetupError as its error, while the connector is idle
  // and held so. The lock is only tried (`connect_operation_busy`); a
  // poisoned lock or a quit leaves ERROR with that code; a held chain is
  // `connect_operation_busy`. Otherwise CHECKING is shown for the step, the
  // driver's setup guard is held across it (its code refuses), and the
  // state before it is put back afterwards.
  template <class Step>
  auto configure(Step&& step) -> std::invoke_result_t<Step&, const ShutdownProbe&>;

  // A copy of the running chain's tool observations; null unless RUNNING
  // with a chain, or while another operation holds the lock. A poisoned
  // lock sets ERROR with `connect_supervisor_unavailable`.
  json::Json observations();

  std::chrono::milliseconds start_timeout{30'000};
  std::chrono::milliseconds stop_grace{5'000};
  PoisonableMutex<SupervisorInner> inner;
  std::atomic<bool> run_requested{false};  // the page wants the connector running
  std::atomic<bool> shutting_down{false};  // set once the application quits or restarts; never cleared

 private:
  template <typename F>
  SupervisorResult locked(F&& operation);
  void set_state(SupervisorInner& in, SupervisorState state, std::uint8_t reason);
  void publish(const SupervisorInner& in);
  SupervisorResult fail(SupervisorInner& in, SupervisorError error);
  // Stops and releases the chain in the slot; ERROR with the code, chain
  // kept, when the stop is not confirmed.
  std::expected<void, SupervisorError> cleanup(SupervisorInner& in);
  // STOPPING, cleanup, then ERROR with `reason` (or with cleanup's code).
  SupervisorResult give_up(SupervisorInner& in, SupervisorError reason);
  static Snapshot snapshot(const SupervisorInner& in);

  std::unique_ptr<Driver> driver_;
  std::shared_ptr<SupervisorClock> clock_;
  std::atomic<std::uint32_t> published_{0};
};

// The cadence of the connector monitor.
struct MonitorTiming {
  int startup_sweeps = 20;  // after the one on the calling thread
  std::chrono::milliseconds sweep_pause{250};
  std::chrono::milliseconds cycle{2'000};
};

// Made with std::make_shared: the exit hook's task keeps it alive.
class ConnectState : public std::enable_shared_from_this<ConnectState> {
 public:
  static constexpr std::string_view kMonitorUnavailable = "connect_monitor_unavailable";
  static constexpr std::string_view kCommandUnavailable = "connect_command_unavailable";
  static constexpr std::string_view kStopConfirmationRequired = "connect_stop_confirmation_required";
  // The pause between two stops of `stop_for_exit` while another operation
  // holds the supervisor.
  static constexpr std::chrono::milliseconds kExitRetryPause{10};

  explicit ConnectState(std::unique_ptr<Driver> driver = std::make_unique<UnavailableDriver>(),
                        std::shared_ptr<SupervisorClock> clock = SupervisorClock::system(),
                        MonitorTiming timing = {});
  // Stops the monitor thread.
  ~ConnectState();
  ConnectState(const ConnectState&) = delete;
  ConnectState& operator=(const ConnectState&) = delete;

  // One orphan sweep on the calling thread, then the thread
  // "pavo-connect-health": `startup_sweeps` more sweeps `sweep_pause` apart
  // (whether or not the connector is wanted), then every `cycle`, while the
  // page wants the connector and no quit began: a RUNNING chain is polled
  // and started again at once when the poll fails; a STOPPED or ERROR one is
  // started; CHECKING, STARTING and STOPPING are left to the operation at
  // work. kMonitorUnavailable when the thread cannot be created. A second
  // call only sweeps.
  std::expected<void, std::string> monitor();
  // Ends the monitor thread and waits for it; for tests and the end of the
  // application.
  void stop_monitor();

  // The exit hook for every run-loop event: an exit request is held back
  // until the connector is stopped, then asked for again and let through.
  void handle_event(platform::Host& app, platform::RunEvent& event);
  // Stops the connector for a quit or restart, waiting out other operations
  // in 10 ms steps: exit_allowed on success; a code resets exit_in_progress.
  std::expected<void, SupervisorError> stop_for_exit();
  // The running chain's last tool observations, or null.
  json::Json observations() { return supervisor->observations(); }
  // One setup step behind the supervisor's configure gate.
  template <class Step>
  auto configure(Step&& step) -> std::invoke_result_t<Step&, const ShutdownProbe&> {
    return supervisor->configure(std::forward<Step>(step));
  }

  std::shared_ptr<Supervisor> supervisor;
  std::atomic<bool> exit_in_progress{false};   // a quit or restart is stopping the connector
  std::atomic<bool> exit_allowed{false};       // the connector stopped; the next exit request passes
  std::atomic<bool> dialog_in_progress{false}; // a credential dialog is open

 private:
  struct MonitorControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    // False once stopped; else after `duration`.
    bool pause(std::chrono::milliseconds duration);
  };
  static void monitor_loop(std::weak_ptr<Supervisor> weak, std::shared_ptr<MonitorControl> control,
                           MonitorTiming timing);

  std::shared_ptr<SupervisorClock> clock_;
  MonitorTiming timing_;
  std::mutex monitor_mutex_;
  std::shared_ptr<MonitorControl> monitor_control_;
  std::thread monitor_thread_;
};

// The application's one credential-dialog flag while a command holds it:
// the setup's API-key dialog and the write-password dialogs take it.
class DialogGuard {
 public:
  // Quitting answers `connect_app_shutting_down`, a flag already taken
  // `connect_operation_busy`.
  static std::expected<DialogGuard, std::string> take(ConnectState& connect);
  DialogGuard(DialogGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  DialogGuard& operator=(DialogGuard&&) = delete;
  DialogGuard(const DialogGuard&) = delete;
  DialogGuard& operator=(const DialogGuard&) = delete;
  ~DialogGuard() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  explicit DialogGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

template <class Step>
auto Supervisor::configure(Step&& step) -> std::invoke_result_t<Step&, const ShutdownProbe&> {
  using Result = std::invoke_result_t<Step&, const ShutdownProbe&>;
  static_assert(std::is_same_v<typename Result::error_type, SetupError>, "a setup step answers SetupError");
  auto refuse = [](SupervisorError error) { return Result(std::unexpect, SetupError::gate(code(error))); };
  return inner.try_with(
      [&](SupervisorInner& in) -> Result {
        if (shutting_down.load()) {
          set_state(in, SupervisorState::error, static_cast<std::uint8_t>(SupervisorError::app_shutting_down));
          return refuse(SupervisorError::app_shutting_down);
        }
        if (in.process) return refuse(SupervisorError::operation_busy);
        // The state before the step comes back on every path, also when the
        // step throws (the lock is poisoned then all the same).
        struct Restore {
          Supervisor* self;
          SupervisorInner* in;
          SupervisorState state;
          std::uint8_t reason;
          ~Restore() { self->set_state(*in, state, reason); }
        } restore{this, &in, in.state, in.reason};
        set_state(in, SupervisorState::checking, 0);
        auto guard = driver_->setup_guard();
        if (!guard) return refuse(guard.error());
        const ShutdownProbe probe(shutting_down);
        Result out = step(probe);
        guard->reset();  // the run directory and the lease go before the state returns
        return out;
      },
      [&](SupervisorInner& in) -> Result {
        set_state(in, SupervisorState::error, static_cast<std::uint8_t>(SupervisorError::supervisor_unavailable));
        return refuse(SupervisorError::supervisor_unavailable);
      },
      [&]() -> Result { return refuse(SupervisorError::operation_busy); });
}

// The page's three connector commands; their supervisor work runs on the
// blocking pool. Errors are the code strings the page sees.
namespace connect_commands {

// Wants the connector running and starts it; a failed start no longer wants it.
std::expected<Snapshot, std::string> pavo_connect_start(platform::Runtime& runtime, ConnectState& connect);
// Wants it stopped (before any work is queued, so the monitor stops at once)
// and stops it; refused unless `confirmed`.
std::expected<Snapshot, std::string> pavo_connect_stop(platform::Runtime& runtime, ConnectState& connect,
                                                       bool confirmed);
// Stops the connector for good and asks the host for a restart.
std::expected<void, std::string> restart_pavo_app(platform::Host& app, ConnectState& connect);

}  // namespace connect_commands

}  // namespace pavo
