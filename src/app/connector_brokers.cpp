/*
 * Wraps the two brokers behind the connector's `BrokerHandle` interface and selects the driver
 * that will start them. Each start function returns a closure; when called, it starts its broker
 * with the run's values, moves it into a heap handle and gives the caller ownership. `driver_for`
 * takes both closures and moves them into the native driver's configuration.
 */
#include "app/connector_brokers.h"

#include <optional>
#include <utility>

#include "broker/vellum_broker.h"
#include "connector/native_chain_driver.h"
#include "writes/pipeline/write_broker.h"

namespace pavo::connector_brokers {

namespace {

// Holds the broker by value, so the broker lives exactly as long as the handle the driver keeps.
class WriteBrokerHandle final : public native_driver::BrokerHandle {
 public:
  explicit WriteBrokerHandle(WriteBroker broker) : broker_(std::move(broker)) {}
  void stop() override { broker_.stop(); }
  bool running() const override { return broker_.running(); }

 private:
  WriteBroker broker_;
};

class VellumBrokerHandle final : public native_driver::BrokerHandle {
 public:
  explicit VellumBrokerHandle(VellumBroker broker) : broker_(std::move(broker)) {}
  void stop() override { broker_.stop(); }
  bool running() const override { return broker_.running(); }

 private:
  VellumBroker broker_;
};

}  // namespace

native_driver::BrokerStartFn write_start() {
  return [](const native_driver::BrokerStart& start)
             -> std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> {
    auto broker =
        WriteBroker::start(start.run_dir, start.tunnel_pid, start.profile_id, start.connection_id, start.python);
    if (!broker) return std::unexpected(broker.error());
    // The closure reports failure through its return value, so running out of memory is turned
    // into an error here instead of leaving as an exception.
    try {
      return std::make_unique<WriteBrokerHandle>(std::move(*broker));
    } catch (const std::bad_alloc&) {
      return std::unexpected(SupervisorError::resources_invalid);
    }
  };
}

native_driver::BrokerStartFn vellum_start() {
  return [](const native_driver::BrokerStart& start)
             -> std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> {
    // This broker takes neither the profile id nor the connection id, unlike the write broker.
    auto broker = VellumBroker::start(start.run_dir, start.tunnel_pid, start.python);
    if (!broker) return std::unexpected(broker.error());
    try {
      return std::make_unique<VellumBrokerHandle>(std::move(*broker));
    } catch (const std::bad_alloc&) {
      return std::unexpected(SupervisorError::resources_invalid);
    }
  };
}

// The order matters: both members have the same type, so swapping them would compile and start
// each broker in the other's place.
native_driver::BrokerOperations operations() { return {write_start(), vellum_start()}; }

std::unique_ptr<Driver> driver_for(std::shared_ptr<keychain_store::Backend> keychain,
                                   native_driver::BrokerOperations brokers) {
  if (!brokers.start_write || !brokers.start_vellum) return std::make_unique<UnavailableDriver>();
  return std::make_unique<NativeChainDriver>(
      native_driver::NativeDriver::Config{std::move(keychain), std::move(brokers), std::nullopt});
}

}  // namespace pavo::connector_brokers
