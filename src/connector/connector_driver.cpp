/*
 * Implements the driver for a build with no chain to run: sweep, foreign-chain check, stop and
 * setup guard succeed with nothing to do, while prepare, spawn and readiness return fixed errors.
 */
#include "connector/connector_driver.h"

namespace pavo {

std::expected<void, SupervisorError> UnavailableDriver::recover_orphaned_chain() { return {}; }

ForeignChain UnavailableDriver::foreign_chain() { return ForeignChain::none; }

std::expected<std::unique_ptr<PreparedRun>, SupervisorError> UnavailableDriver::prepare() {
  return std::unexpected(SupervisorError::resources_invalid);
}

std::expected<std::unique_ptr<ConnectorChain>, SupervisorError> UnavailableDriver::spawn(std::unique_ptr<PreparedRun>) {
  return std::unexpected(SupervisorError::spawn_failed);
}

std::expected<Readiness, SupervisorError> UnavailableDriver::readiness(ConnectorChain&) {
  return std::unexpected(SupervisorError::process_ownership_unconfirmed);
}

std::expected<void, SupervisorError> UnavailableDriver::stop(ConnectorChain&, std::chrono::nanoseconds) { return {}; }

// The base guard holds no directory and no lease, so dropping it releases nothing.
std::expected<std::unique_ptr<SetupGuard>, SupervisorError> UnavailableDriver::setup_guard() {
  return std::make_unique<SetupGuard>();
}

}  // namespace pavo
