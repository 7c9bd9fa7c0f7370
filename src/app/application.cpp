#include "app/application.h"

#include <memory>

#include "app/command_table.h"
#include "app/connector_brokers.h"
#include "app/drop_bridge.h"
#include "broker/vellum_broker.h"
#include "connector/connect_state.h"
#include "connector/process_inspection.h"
#include "ledger/vellum_producers.h"
#include "ledger/vellum_write.h"
#include "sdk/sdk_operations.h"
#include "stores/keychain_state.h"
#include "writes/write_ledger.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo::application {

std::unique_ptr<Driver> connector_driver(std::shared_ptr<keychain_store::Backend> keychain) {
  return connector_brokers::driver_for(std::move(keychain), connector_brokers::operations());
}

void build_application(platform::Host& host, std::shared_ptr<keychain_store::Backend> keychain,
                       std::shared_ptr<SdkOperations> sdk) {
  // The write ledger may drop only writes that the ledger database holds;
  // it asks the ledger through this one narrow check.
  write_ledger::set_recorded_check(&vellum_write::is_recorded);
  // The ledger's producers read the tool observations of a connector chain
  // that another copy of the application runs; this copy's own chain
  // answers nothing there (its supervisor holds those observations).
  vellum_producers::set_tool_observation_source([]() -> vellum_producers::ToolObservations {
    auto observed = native_driver::active_connector_tool_observations();
    if (!observed) return std::unexpected(static_cast<int>(observed.error()));
    return std::move(*observed);
  });
  // In this order.
  host.manage(std::make_shared<ConnectState>(connector_driver(keychain)));
  host.manage(std::make_shared<DropState>());
  host.manage(std::make_shared<WorkspaceWatcherState>());
  host.manage(std::make_shared<KeychainState>(std::move(keychain)));
  host.manage(sdk ? std::move(sdk) : std::make_shared<SdkOperations>(SdkSettings::from_build()));
  command_table::install(host);
  host.set_setup(setup);
  host.set_run_event_handler(
      [](platform::Host& app, platform::RunEvent& event) { app.state<ConnectState>().handle_event(app, event); });
}

std::expected<void, std::string> setup(platform::Host& host) {
  // The ledger broker's application handle is published first, before the
  // connector monitor. Once per process: a second setup (tests build several
  // hosts) keeps the first.
  vellum_broker::APP_CONTEXT.set(host);
  if (auto monitoring = host.state<ConnectState>().monitor(); !monitoring) return std::unexpected(monitoring.error());
  if (!host.has_webview_window("main")) return std::unexpected("PAVO main webview not found");
  // The listener keeps its own handles to the application and the drop state.
  std::shared_ptr<DropState> drop = host.shared_state<DropState>();
  platform::Host* app = &host;
  if (!host.add_window_listener("main", [app, drop](const platform::WindowEvent& event) {
        drop_bridge::on_window_event(*app, *drop, event);
      }))
    return std::unexpected("PAVO main webview not found");
  return {};
}

}  // namespace pavo::application
