// The supervisor's driver over the native process layer: the run, chain and
// readiness of `NativeDriver` behind the supervisor's interface, and the
// orphan sweep and foreign-chain check of the process inspection.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "connector/connector_driver.h"
#include "connector/native_driver.h"

namespace pavo {

class NativeChainDriver final : public Driver {
 public:
  explicit NativeChainDriver(native_driver::NativeDriver::Config config);

  std::expected<void, SupervisorError> recover_orphaned_chain() override;
  ForeignChain foreign_chain() override;
  std::expected<std::unique_ptr<PreparedRun>, SupervisorError> prepare() override;
  // Refuses a run that this driver did not prepare with
  // process_ownership_unconfirmed.
  std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> spawn(std::unique_ptr<PreparedRun> run) override;
  std::expected<Readiness, SupervisorError> readiness(ConnectorChain& chain) override;
  std::expected<void, SupervisorError> stop(ConnectorChain& chain, std::chrono::nanoseconds grace) override;
  std::expected<std::unique_ptr<SetupGuard>, SupervisorError> setup_guard() override;

 private:
  native_driver::NativeDriver driver_;
};

}  // namespace pavo
