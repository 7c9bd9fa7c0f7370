/*
 * Adapts the native process layer to the supervisor's driver interface. Each native value
 * (prepared run, process, setup directory) travels inside a small subclass of the interface's
 * type; spawn, readiness and stop get it back with a dynamic_cast and hand it to the native
 * driver. Error codes pass through unchanged, and the sweep, foreign-chain check and setup guard
 * go straight to free functions of the native layer.
 */
#include "connector/native_chain_driver.h"

#include <utility>

#include "connector/process_inspection.h"

namespace pavo {

namespace {

class NativeRun final : public PreparedRun {
 public:
  explicit NativeRun(native_driver::PreparedNative prepared) : prepared(std::move(prepared)) {}
  native_driver::PreparedNative prepared;
};

class NativeChain final : public ConnectorChain {
 public:
  explicit NativeChain(native_driver::NativeProcess process) : process(std::move(process)) {}
  json::Json tool_observations() const override { return process.tool_observations(); }
  native_driver::NativeProcess process;
};

// Owns the run directory by value, so destroying the guard through its base pointer removes the
// directory and releases the lease.
class NativeSetupGuard final : public SetupGuard {
 public:
  explicit NativeSetupGuard(native_driver::RunDirectory run) : run(std::move(run)) {}
  native_driver::RunDirectory run;
};

// Pending sits after the switch, so a value outside the enumerators also reads as pending and
// never as ready.
Readiness supervisor_readiness(native_driver::Readiness readiness) {
  switch (readiness) {
    case native_driver::Readiness::ready:
      return Readiness::ready;
    case native_driver::Readiness::exited:
      return Readiness::exited;
    case native_driver::Readiness::pending:
      break;
  }
  return Readiness::pending;
}

// A chain this driver spawned; anything else is not ours to probe or stop.
NativeChain* native_chain(ConnectorChain& chain) { return dynamic_cast<NativeChain*>(&chain); }

}  // namespace

NativeChainDriver::NativeChainDriver(native_driver::NativeDriver::Config config) : driver_(std::move(config)) {}

std::expected<void, SupervisorError> NativeChainDriver::recover_orphaned_chain() {
  return native_driver::recover_orphaned_current_chain();
}

ForeignChain NativeChainDriver::foreign_chain() {
  switch (native_driver::foreign_chain()) {
    case native_driver::ForeignChain::none:
      return ForeignChain::none;
    case native_driver::ForeignChain::present:
      return ForeignChain::present;
    case native_driver::ForeignChain::undecided:
      break;
  }
  // Undecided is the fallback as well, so an unexpected value cannot pass as no foreign chain.
  return ForeignChain::undecided;
}

std::expected<std::unique_ptr<PreparedRun>, SupervisorError> NativeChainDriver::prepare() {
  auto prepared = driver_.prepare();
  if (!prepared) return std::unexpected(prepared.error());
  return std::make_unique<NativeRun>(std::move(*prepared));
}

std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> NativeChainDriver::spawn(
    std::unique_ptr<PreparedRun> run) {
  // The cast also yields null for a null run, so both a missing run and one of another driver are
  // refused before anything starts.
  auto* native = dynamic_cast<NativeRun*>(run.get());
  if (native == nullptr) return std::unexpected(SupervisorError::process_ownership_unconfirmed);
  // Moves the prepared state out; the emptied wrapper is destroyed when this function returns.
  auto process = driver_.spawn(std::move(native->prepared));
  if (!process) return std::unexpected(process.error());
  return std::make_unique<NativeChain>(std::move(*process));
}

std::expected<Readiness, SupervisorError> NativeChainDriver::readiness(ConnectorChain& chain) {
  auto* native = native_chain(chain);
  if (native == nullptr) return std::unexpected(SupervisorError::process_ownership_unconfirmed);
  auto readiness = driver_.readiness(native->process);
  if (!readiness) return std::unexpected(readiness.error());
  return supervisor_readiness(*readiness);
}

std::expected<void, SupervisorError> NativeChainDriver::stop(ConnectorChain& chain, std::chrono::nanoseconds grace) {
  auto* native = native_chain(chain);
  if (native == nullptr) return std::unexpected(SupervisorError::process_ownership_unconfirmed);
  return driver_.stop(native->process, grace);
}

std::expected<std::unique_ptr<SetupGuard>, SupervisorError> NativeChainDriver::setup_guard() {
  auto run = native_driver::setup_guard();
  if (!run) return std::unexpected(run.error());
  return std::make_unique<NativeSetupGuard>(std::move(*run));
}

}  // namespace pavo
