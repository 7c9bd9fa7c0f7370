// The rows of the merge commands. All run as tasks; their work runs on the
// blocking pool inside the merge command bodies.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "merge/vellum_merge_commands.h"
#include "merge/vellum_merge_materialization_commands.h"
#include "merge/vellum_merge_state_commands.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace {

namespace mcmd = vellum_merge_commands;
namespace mstate = vellum_merge_state_commands;
namespace mmat = vellum_merge_materialization_commands;

// Describes how the JSON object of a preview call fills its struct: each key is tied to one
// member. With sourceTimelineId "a" and targetTimelineId "b", source_timeline_id receives "a" and
// target_timeline_id "b"; crossing the two members would turn the direction of the merge around.
InputRecord<MergePreviewCommandInput> preview_record() {
  using T = MergePreviewCommandInput;
  InputRecord<T> r("MergePreviewCommandInput");
  r.field("projectId", &T::project_id)
      .field("sourceTimelineId", &T::source_timeline_id)
      .field("targetTimelineId", &T::target_timeline_id);
  return r;
}

// Ties one decision about one conflict to its members. The revision the caller expects travels in
// the same record as the resolution and the manual values, so the command receives them together.
InputRecord<MergeResolveCommandInput> resolve_record() {
  using T = MergeResolveCommandInput;
  InputRecord<T> r("MergeResolveCommandInput");
  r.field("projectId", &T::project_id)
      .field("mergeId", &T::merge_id)
      .field("conflictId", &T::conflict_id)
      .field("expectedRevision", &T::expected_revision)
      .field("resolution", &T::resolution)
      .field("manualUtf8", &T::manual_utf8)
      .field("manualExecutable", &T::manual_executable);
  return r;
}

// Pairs a state root with a timeline for each side. The keys differ only in "StateRoot" and
// "TimelineId", so check that each one points at the member of its own side when editing.
InputRecord<MergeStatePreviewCommandInput> state_preview_record() {
  using T = MergeStatePreviewCommandInput;
  InputRecord<T> r("MergeStatePreviewCommandInput");
  r.field("projectId", &T::project_id)
      .field("sourceStateRoot", &T::source_state_root)
      .field("sourceTimelineId", &T::source_timeline_id)
      .field("targetStateRoot", &T::target_state_root)
      .field("targetTimelineId", &T::target_timeline_id);
  return r;
}

// The JSON of each answer record; a new command adds the overload of its record.
json::OrderedJson answer_json(const MergePreviewResult& result) { return mcmd::to_json(result); }
// The endpoints arrive as a plain vector, so this overload is picked by its element type.
json::OrderedJson answer_json(const std::vector<MergeStateEndpoint>& endpoints) { return mstate::to_json(endpoints); }
json::OrderedJson answer_json(const MergeMaterializationPrepared& prepared) { return mmat::to_json(prepared); }
json::OrderedJson answer_json(const MergeMaterializationCompleted& completed) { return mmat::to_json(completed); }

// Shared by all merge rows, including those whose commands come from the other two namespaces, so
// their outcomes must stay compatible with this CommandOutcome. A new answer_json overload belongs
// above this template: the call inside finds those visible here, and argument-dependent lookup
// does not search this unnamed namespace.
template <class T>
Answer merge_answer(const mcmd::CommandOutcome<T>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  // The type of the value selects the writer. A MergePreviewResult goes to mcmd::to_json, while a
  // vector of endpoints goes to mstate::to_json.
  return Answer::json(answer_json(*outcome));
}

}  // namespace

// The input records are built while the rows are being registered, not on each call, so they must
// not depend on anything that belongs to a single call.
void register_merge_commands(CommandRegistry& reg) {
  reg.task(
      "pavo_vellum_merge_preview", {arg::input("input", preview_record())},
      [](CommandContext& ctx, const Args& a) -> Answer {
        return merge_answer(mcmd::pavo_vellum_merge_preview(ctx.runtime(), a.input<MergePreviewCommandInput>("input")));
      });

  reg.task(
      "pavo_vellum_merge_resolve", {arg::input("input", resolve_record())},
      [](CommandContext& ctx, const Args& a) -> Answer {
        return merge_answer(mcmd::pavo_vellum_merge_resolve(ctx.runtime(), a.input<MergeResolveCommandInput>("input")));
      });

  reg.task("pavo_vellum_merge_endpoints", {arg::string("projectId")}, [](CommandContext& ctx, const Args& a) -> Answer {
    // A single string is enough here, so the row declares it directly and needs no input record.
    return merge_answer(mstate::pavo_vellum_merge_endpoints(ctx.runtime(), a.string("projectId")));
  });

  reg.task("pavo_vellum_merge_state_preview", {arg::input("input", state_preview_record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return merge_answer(mstate::pavo_vellum_merge_state_preview(
                 ctx.runtime(), a.input<MergeStatePreviewCommandInput>("input")));
           });

  // The two materialization rows take their input description from the command's own namespace
  // instead of a builder above. They also pass the app and the watcher state, where the other
  // merge rows pass the runtime.
  reg.task("pavo_vellum_merge_materialization_prepare", {arg::input("input", mmat::prepare_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return merge_answer(mmat::pavo_vellum_merge_materialization_prepare(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.input<MergeMaterializationPrepareInput>("input")));
           });

  reg.task("pavo_vellum_merge_materialization_execute", {arg::input("input", mmat::execute_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // The type named in the read has to match what execute_input() describes. Prepare and
             // execute use different input types, so a row copied from the other needs both places
             // changed.
             return merge_answer(mmat::pavo_vellum_merge_materialization_execute(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.input<MergeMaterializationExecuteInput>("input")));
           });
}

}  // namespace pavo
