// The supervisor's view of the process layer: what it asks of the driver that
// prepares, starts, probes and stops the connector chain, and of the process
// inspection that sweeps orphaned chains and looks for a foreign one.
//
// The supervisor calls every operation on the thread of its own operation,
// under its lock (the orphan sweep also from the monitor thread, without the
// lock: the per-user lease serialises sweeps). Every failure is a
// `SupervisorError`, which the supervisor turns into its ERROR state.
//
// The native chain driver is the implementation the application runs;
// `UnavailableDriver` stands in where no chain can run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "connector/supervisor_error.h"
#include "core/json.h"

namespace pavo {

// A run made ready to start: its run directory, lease and credentials.
// Dropping one that was never started removes its run directory and
// releases the lease.
class PreparedRun {
 public:
  virtual ~PreparedRun() = default;
};

// A started chain. It belongs to the supervisor from spawn until the
// driver's `stop` confirmed it stopped; dropping one that was not stopped
// stops it again as a safety net.
class ConnectorChain {
 public:
  virtual ~ConnectorChain() = default;
  // The tool observations that the last ready probe read from the tool
  // server; null until the first.
  virtual json::Json tool_observations() const = 0;
};

// What a setup step holds while it runs: the run directory and with it the
// per-user connector lease, so that no chain of this user starts meanwhile.
// Dropping it removes the directory and releases the lease.
class SetupGuard {
 public:
  virtual ~SetupGuard() = default;
};

enum class Readiness : std::uint8_t { pending, ready, exited };

// The foreign-chain check's answer.
enum class ForeignChain : std::uint8_t { none = 0, present = 1, undecided = 2 };

class Driver {
 public:
  virtual ~Driver() = default;

  // Stops and cleans up a chain of this application whose starting
  // application died; nothing to do is success. The monitor calls it without
  // the supervisor's lock.
  virtual std::expected<void, SupervisorError> recover_orphaned_chain() = 0;
  // Whether a connector chain that this supervisor did not start is alive.
  virtual ForeignChain foreign_chain() = 0;
  virtual std::expected<std::unique_ptr<PreparedRun>, SupervisorError> prepare() = 0;
  // Starts the prepared run; on failure the driver has cleaned up after itself.
  virtual std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> spawn(std::unique_ptr<PreparedRun> run) = 0;
  // One probe of the chain (at most about 1 s). Ready stores the probe's tool
  // observations in the chain.
  virtual std::expected<Readiness, SupervisorError> readiness(ConnectorChain& chain) = 0;
  // Stops the chain with `grace` between SIGTERM and SIGKILL and removes its
  // run directory; a code when that is not confirmed (the chain is kept).
  virtual std::expected<void, SupervisorError> stop(ConnectorChain& chain, std::chrono::nanoseconds grace) = 0;
  // Before a setup step: the orphan sweep, a run directory that takes the
  // per-user lease, and the foreign-chain check (its codes as a start's).
  virtual std::expected<std::unique_ptr<SetupGuard>, SupervisorError> setup_guard() = 0;
};

// The driver of a build that cannot run a chain: nothing to sweep, no
// foreign chain to see, and every start refused at `prepare` with
// `connect_resources_invalid`, the answer for resources that cannot be
// used. It never spawns, so it never has a chain to probe or stop; with no
// chain that could start, a setup step needs no lease and is let through.
class UnavailableDriver final : public Driver {
 public:
  std::expected<void, SupervisorError> recover_orphaned_chain() override;
  ForeignChain foreign_chain() override;
  std::expected<std::unique_ptr<PreparedRun>, SupervisorError> prepare() override;
  std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> spawn(std::unique_ptr<PreparedRun> run) override;
  std::expected<Readiness, SupervisorError> readiness(ConnectorChain& chain) override;
  std::expected<void, SupervisorError> stop(ConnectorChain& chain, std::chrono::nanoseconds grace) override;
  std::expected<std::unique_ptr<SetupGuard>, SupervisorError> setup_guard() override;
};

}  // namespace pavo
