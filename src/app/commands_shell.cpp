// The shell's own rows: the files of a dropped, selected or refreshed folder.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "app/drop_bridge.h"

namespace pavo {

void register_shell_commands(CommandRegistry& reg) {
  // The three rows pass the same DropState, so the index is read against state that the two
  // workspace commands also receive.
  reg.main("read_pavo_drop_file", {arg::index("index")}, [](CommandContext& ctx, const Args& a) -> Answer {
    auto bytes = drop_bridge::read_pavo_drop_file(a.index("index"), ctx.state<DropState>());
    if (!bytes) return Answer::error(bytes.error());
    // The bytes are moved into a binary answer instead of being encoded as JSON. The move comes
    // after the error test, when the outcome is known to hold them.
    return Answer::binary(std::move(*bytes));
  });

  reg.main("select_pavo_workspace", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return answer_from(drop_bridge::select_pavo_workspace(ctx.dialogs(), ctx.state<DropState>()));
  });

  reg.main("refresh_pavo_workspace", {arg::string("sourcePath")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return answer_from(drop_bridge::refresh_pavo_workspace(a.string("sourcePath"), ctx.state<DropState>()));
  });
}

}  // namespace pavo
