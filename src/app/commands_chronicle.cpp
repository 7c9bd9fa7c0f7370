// The rows of the ledger commands: the chronicle of a project's history and
// the verification of its hash chain run as tasks; their bodies live in the
// chronicle library, where the ledger broker calls them too. The history
// export and import run inline on the main thread, where their save and open
// panels run.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "chronicle/vellum_commands.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace {

template <typename T>
Answer command_answer(const vellum_commands::CommandResult<T>& result) {
  if (!result) return Answer::error(result.error());
  return Answer::json(vellum_commands::to_json(*result));
}

}  // namespace

void register_chronicle_commands(CommandRegistry& reg) {
  reg.task("pavo_vellum_chronicle",
           {arg::string("projectId"), arg::optional_i64("beforeSequence"), arg::optional_u32("limit"),
            arg::optional_string_list("families"), arg::optional_string("actorKey"), arg::optional_string("threadKey"),
            arg::optional_string("timelineId"), arg::optional_string("result"), arg::optional_i64("occurredAfterMs"),
            arg::optional_i64("occurredBeforeMs"), arg::optional_string("targetPath"), arg::optional_string("search")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             ChronicleFilters filters;
             filters.before_sequence = a.optional_i64("beforeSequence");
             filters.limit = a.optional_u32("limit");
             filters.families = a.optional_string_list("families");
             filters.actor_key = a.optional_string("actorKey");
             filters.thread_key = a.optional_string("threadKey");
             filters.timeline_id = a.optional_string("timelineId");
             filters.result = a.optional_string("result");
             filters.occurred_after_ms = a.optional_i64("occurredAfterMs");
             filters.occurred_before_ms = a.optional_i64("occurredBeforeMs");
             filters.target_path = a.optional_string("targetPath");
             filters.search = a.optional_string("search");
             return command_answer(vellum_commands::pavo_vellum_chronicle(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.string("projectId"), filters));
           });

  reg.task("pavo_vellum_verify", {arg::string("projectId"), arg::string("mode")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return command_answer(
                 vellum_commands::pavo_vellum_verify(ctx.runtime(), a.string("projectId"), a.string("mode")));
           });

  reg.main("pavo_vellum_export_history",
           {arg::string("projectId"), arg::optional_string("scope"), arg::optional_string("timelineId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return command_answer(vellum_commands::pavo_vellum_export_history(
                 ctx.dialogs(), a.string("projectId"), a.optional_string("scope"), a.optional_string("timelineId")));
           });

  reg.main("pavo_vellum_import_history", {}, [](CommandContext& ctx, const Args&) -> Answer {
    return command_answer(vellum_commands::pavo_vellum_import_history(ctx.dialogs()));
  });
}

}  // namespace pavo
