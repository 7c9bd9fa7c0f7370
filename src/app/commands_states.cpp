// The rows of the captured-state commands. Capture, list, the two
// comparisons and the file read run as tasks (their work on the blocking
// pool, inside the command bodies); rename and delete run on the main thread.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "states/commands/vellum_state_commands.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace {

namespace sc = vellum_state_commands;

// Serves the rows whose result has a to_json in the command namespace. T is deduced from the
// outcome, so a new result type needs such an overload there and no change here.
template <class T>
Answer state_answer(const sc::CommandOutcome<T>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::json(sc::to_json(*outcome));
}

// Comparisons need their own helper because their to_json lives in vellum_state_store. The
// qualified call in state_answer looks in the command namespace and would not search there.
Answer comparison_answer(const sc::CommandOutcome<StateComparison>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::json(vellum_state_store::to_json(*outcome));
}

// A void outcome holds nothing to convert, so success becomes null. Rename and delete use it, and
// the page learns from them only whether they failed.
Answer null_answer(const sc::CommandOutcome<void>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::null();
}

}  // namespace

void register_states_commands(CommandRegistry& reg) {
  reg.task("pavo_vellum_capture_state", {arg::project_id("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // The project id is declared with arg::project_id and read with a.project_id. Other
             // rows take the same key as a plain string, so declaration and read must be changed
             // as a pair.
             return state_answer(sc::pavo_vellum_capture_state(ctx.app(), ctx.state<WorkspaceWatcherState>(),
                                                               a.project_id("projectId")));
           });

  reg.task("pavo_vellum_list_states", {arg::string("projectId"), arg::optional_boolean("verify")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // The row sets no default for "verify"; what the caller gave, or left out, goes to
             // the command as it is.
             return state_answer(
                 sc::pavo_vellum_list_states(ctx.runtime(), a.string("projectId"), a.optional_boolean("verify")));
           });

  reg.task("pavo_vellum_compare_states",
           {arg::string("projectId"), arg::string("sourceRoot"), arg::string("targetRoot")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // Both roots are strings, so swapping them would still compile but reverse the
             // comparison. The source comes first here and in the declaration.
             return comparison_answer(sc::pavo_vellum_compare_states(ctx.runtime(), a.string("projectId"),
                                                                     a.string("sourceRoot"), a.string("targetRoot")));
           });

  reg.task("pavo_vellum_compare_state_to_now", {arg::project_id("projectId"), arg::string("sourceRoot")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // There is no target root, since the other side is the present workspace. This row
             // therefore passes the app and the watcher state in place of the runtime.
             return comparison_answer(sc::pavo_vellum_compare_state_to_now(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.project_id("projectId"), a.string("sourceRoot")));
           });

  // The target root and the expected target hash may be left out independently as far as this row
  // is concerned; it does not check that they fit together.
  reg.task("pavo_vellum_read_comparison_file",
           {arg::string("projectId"), arg::string("sourceRoot"), arg::optional_string("targetRoot"),
            arg::string("relativePath"), arg::optional_string("expectedTargetHash")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return state_answer(sc::pavo_vellum_read_comparison_file(
                 ctx.runtime(), a.string("projectId"), a.string("sourceRoot"), a.optional_string("targetRoot"),
                 a.string("relativePath"), a.optional_string("expectedTargetHash")));
           });

  reg.main("pavo_vellum_rename_state",
           {arg::string("projectId"), arg::string("stateRoot"), arg::string("displayName")},
           [](CommandContext&, const Args& a) -> Answer {
             // Three strings in a row give the compiler nothing to check, so their order has to
             // follow the command's parameters: project, state, then the new name.
             return null_answer(
                 sc::pavo_vellum_rename_state(a.string("projectId"), a.string("stateRoot"), a.string("displayName")));
           });

  reg.main("pavo_vellum_delete_state_reference", {arg::string("projectId"), arg::string("stateRoot")},
           [](CommandContext&, const Args& a) -> Answer {
             // The context is unused in this row and in rename: neither command receives a
             // runtime, an app or a state object.
             return null_answer(sc::pavo_vellum_delete_state_reference(a.string("projectId"), a.string("stateRoot")));
           });
}

}  // namespace pavo
