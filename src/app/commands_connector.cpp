// The rows of the connector: start, stop and restart, the three setup
// commands and the status report. All run as tasks and hand their work to
// the blocking pool.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "app/connect_status.h"
#include "connector/connect_state.h"
#include "connector/setup_commands.h"
#include "stores/keychain_state.h"

namespace pavo {

namespace {

// Turns the outcome of a start or stop into an answer. A failure passes its text on unchanged, and
// a success is written by the snapshot's own to_json, so both commands answer in one form.
Answer snapshot_answer(const std::expected<Snapshot, std::string>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(result->to_json());
}

// The setup counterpart, shared by status, save and recover. The error test has to come first,
// because using the arrow on an outcome that holds an error is undefined behaviour.
Answer view_answer(const setup_commands::Outcome<setup::SetupView>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(result->to_json());
}

}  // namespace

void register_connector_commands(CommandRegistry& reg) {
  reg.task("pavo_connect_start", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return snapshot_answer(connect_commands::pavo_connect_start(ctx.runtime(), ctx.state<ConnectState>()));
  });

  // The name "confirmed" stands twice, in the argument list and in the read below, and the two
  // must stay equal. The row only passes the flag on; it takes no decision from it.
  reg.task("pavo_connect_stop", {arg::boolean("confirmed")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return snapshot_answer(
        connect_commands::pavo_connect_stop(ctx.runtime(), ctx.state<ConnectState>(), a.boolean("confirmed")));
  });

  reg.task("restart_pavo_app", {}, [](CommandContext& ctx, const Args&) -> Answer {
    auto restarted = connect_commands::restart_pavo_app(ctx.app(), ctx.state<ConnectState>());
    // A restart has no record to show, so success is answered as null and only the failure carries
    // text.
    if (!restarted) return Answer::error(restarted.error());
    return Answer::null();
  });

  reg.task("pavo_connect_setup_status", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return view_answer(setup_commands::pavo_connect_setup_status(ctx.app(), ctx.state<KeychainState>().keychain()));
  });

  // The record listed here and the type named in the input read below must both be SetupInput,
  // since the value is stored under one and fetched as the other.
  reg.task("pavo_connect_setup_save", {arg::input("input", SetupInput::record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return view_answer(setup_commands::pavo_connect_setup_save(
                 ctx.app(), ctx.state<ConnectState>(), ctx.state<KeychainState>().keychain(),
                 a.input<SetupInput>("input")));
           });

  reg.task("pavo_connect_setup_recover", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return view_answer(setup_commands::pavo_connect_setup_recover(ctx.app(), ctx.state<ConnectState>(),
                                                                  ctx.state<KeychainState>().keychain()));
  });

  reg.task("pavo_connect_status", {arg::optional_string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             auto report = connect_status::pavo_connect_status(ctx.app(), ctx.state<ConnectState>(),
                                                               ctx.state<KeychainState>().keychain(),
                                                               a.optional_string("projectId"));
             if (!report) return Answer::error(report.error());
             // The report goes into the answer without a to_json step. It is moved out, which is
             // sound only after the error test and because nothing reads the local afterwards.
             return Answer::json(std::move(*report));
           });
}

}  // namespace pavo
