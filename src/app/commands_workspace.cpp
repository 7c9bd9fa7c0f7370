// The rows of workspace observation: the page starts and stops the watcher of
// a project folder. Both run inline on the main thread.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace {

Answer watcher_answer(const pavo_workspace_watcher::WatcherResult<bool>& result) {
  if (!result) return Answer::error(std::string(pavo_workspace_watcher::code(result.error())));
  return Answer::json(json::OrderedJson(*result));
}

}  // namespace

void register_workspace_commands(CommandRegistry& reg) {
  reg.main("start_pavo_workspace_watcher", {arg::string("projectId"), arg::string("sourcePath")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return watcher_answer(pavo_workspace_watcher::start_pavo_workspace_watcher(
                 a.string("projectId"), a.string("sourcePath"), ctx.app(), ctx.state<WorkspaceWatcherState>()));
           });

  reg.main("stop_pavo_workspace_watcher", {arg::string("projectId")}, [](CommandContext& ctx, const Args& a) -> Answer {
    return watcher_answer(
        pavo_workspace_watcher::stop_pavo_workspace_watcher(a.string("projectId"), ctx.state<WorkspaceWatcherState>()));
  });
}

}  // namespace pavo
