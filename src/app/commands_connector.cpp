// The rows of the connector's control: start, stop and restart. All three
// run as tasks and hand their supervisor work to the blocking pool.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "connector/connect_state.h"

namespace pavo {

namespace {

Answer snapshot_answer(const std::expected<Snapshot, std::string>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(result->to_json());
}

}  // namespace

void register_connector_commands(CommandRegistry& reg) {
  reg.task("pavo_connect_start", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return snapshot_answer(connect_commands::pavo_connect_start(ctx.runtime(), ctx.state<ConnectState>()));
  });

  reg.task("pavo_connect_stop", {arg::boolean("confirmed")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return snapshot_answer(
        connect_commands::pavo_connect_stop(ctx.runtime(), ctx.state<ConnectState>(), a.boolean("confirmed")));
  });

  reg.task("restart_pavo_app", {}, [](CommandContext& ctx, const Args&) -> Answer {
    auto restarted = connect_commands::restart_pavo_app(ctx.app(), ctx.state<ConnectState>());
    if (!restarted) return Answer::error(restarted.error());
    return Answer::null();
  });
}

}  // namespace pavo
