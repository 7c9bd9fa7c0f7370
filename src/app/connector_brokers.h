// The brokers that the connector chain starts in its run directory, as the
// native process layer asks for them: the application links the subsystems
// that own them, the connector does not.
#pragma once

#include <memory>

#include "connector/connector_driver.h"
#include "connector/native_driver.h"
#include "stores/keychain_store.h"

namespace pavo::connector_brokers {

// Starts the write socket (`WriteBroker::start`) with the run's values, the
// tool server's interpreter as the expected peer executable.
native_driver::BrokerStartFn write_start();
// Starts the ledger broker (`VellumBroker::start`) likewise.
native_driver::BrokerStartFn vellum_start();
// Both.
native_driver::BrokerOperations operations();

// The native chain's driver when both broker starts are there, else the
// driver that refuses every start: a chain without one of its brokers
// would serve a tool server that cannot reach it.
std::unique_ptr<Driver> driver_for(std::shared_ptr<keychain_store::Backend> keychain,
                                   native_driver::BrokerOperations brokers);

}  // namespace pavo::connector_brokers
