// The row of the git coexistence command. It runs as a task; the body hands
// the timeline read and both git runs to the blocking pool.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "chronicle/vellum_git_commands.h"

namespace pavo {

void register_git_commands(CommandRegistry& reg) {
  reg.task("pavo_vellum_git_coexistence", {arg::string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             auto result = vellum_git_commands::pavo_vellum_git_coexistence(ctx.runtime(), a.string("projectId"));
             if (!result) return Answer::error(result.error());
             return Answer::json(vellum_git_commands::to_json(*result));
           });
}

}  // namespace pavo
