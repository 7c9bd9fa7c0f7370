// The application-wide state of the connector: the one supervisor of the
// connector chain and the flags that coordinate quitting, restarting and
// native credential dialogs. Built once at start-up and registered as
// managed state before the event loop runs; the connector's commands, its
// monitor and its exit hook find it there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/mutex.h"

namespace pavo {

enum class SupervisorState : std::uint8_t {
  stopped = 0,
  checking = 1,
  starting = 2,
  running = 3,
  stopping = 4,
  error = 5,
};

// What changes while a supervisor operation holds the lock.
struct SupervisorInner {
  SupervisorState state = SupervisorState::stopped;
  std::uint8_t reason = 0;  // an error code while the state is error, else 0
  bool owns_process = false;
  std::uint8_t readiness_misses = 0;
};

class Supervisor {
 public:
  std::chrono::milliseconds start_timeout{30'000};
  std::chrono::milliseconds stop_grace{5'000};
  PoisonableMutex<SupervisorInner> inner;
  std::atomic<bool> run_requested{false};  // the page wants the connector running
  std::atomic<bool> shutting_down{false};  // set once the application quits or restarts; never cleared
};

struct ConnectState {
  std::shared_ptr<Supervisor> supervisor = std::make_shared<Supervisor>();
  std::atomic<bool> exit_in_progress{false};   // a quit or restart is stopping the connector
  std::atomic<bool> exit_allowed{false};       // the connector stopped; the next exit request passes
  std::atomic<bool> dialog_in_progress{false}; // a credential dialog is open
};

}  // namespace pavo
