// The rows of the restore commands. All run as tasks; their bodies run on
// the blocking pool inside the restore command functions.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "restore/vellum_restore_commands.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"

namespace pavo {

namespace {

namespace rcmd = vellum_restore_commands;

// A record in its journal form, keys in field order.
Answer restore_record_answer(const RestoreTransactionRecord& record) {
  // The record is first written as journal text and then parsed back, so the page receives the
  // form the journal writer produces and no second field list has to be kept in step with it.
  auto text = vellum_restore::write_record(record);
  // A record that cannot be written answers the code of that failure, and the parse below is not
  // reached.
  if (!text) return Answer::error(std::string(code(text.error())));
  auto value = json::read_strict_ordered(*text);
  // A parse failure is not passed on as it stands. It is answered with the code for an invalid
  // record, so the page still sees a restore code.
  if (!value) return Answer::error(std::string(code(RestoreError::invalid)));
  return Answer::json(std::move(*value));
}

// For commands that yield a record whenever they succeed. The overload is chosen by the outcome
// type, so a command that starts to return an optional record moves to the other overload without
// a change in its row.
Answer restore_answer(const rcmd::CommandOutcome<RestoreTransactionRecord>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return restore_record_answer(*outcome);
}

// Shared by switching and recovering a timeline, so both answer the active timeline reference in
// the same form.
Answer active_answer(const rcmd::CommandOutcome<ActiveTimelineRef>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  return Answer::json(vellum_timeline::to_json(*outcome));
}

// Two layers are unwrapped in turn: the outer one says whether the command failed, the inner one
// whether there is a record. An error gives an error answer, success with an empty optional gives
// null, and success with a record gives its journal form.
Answer restore_answer(const rcmd::CommandOutcome<std::optional<RestoreTransactionRecord>>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  // No record is a normal result and not an error. The test also has to precede the double
  // dereference below, which is undefined on an empty optional.
  if (!*outcome) return Answer::null();
  return restore_record_answer(**outcome);
}

}  // namespace

void register_restore_commands(CommandRegistry& reg) {
  // Preview, execute and undo preview each pair their own input description with their own input
  // type, and the two must be changed together.
  reg.task("pavo_vellum_restore_preview", {arg::input("input", rcmd::restore_preview_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return restore_answer(rcmd::pavo_vellum_restore_preview(ctx.app(), ctx.state<WorkspaceWatcherState>(),
                                                                     a.input<RestorePreviewInput>("input")));
           });

  reg.task("pavo_vellum_restore_execute", {arg::input("input", rcmd::restore_execute_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return restore_answer(rcmd::pavo_vellum_restore_execute(ctx.app(), ctx.state<WorkspaceWatcherState>(),
                                                                     a.input<RestoreExecuteInput>("input")));
           });

  reg.task("pavo_vellum_restore_status", {arg::string("projectId")}, [](CommandContext& ctx, const Args& a) -> Answer {
    // The row reads just a project id, yet passes the app and the watcher state like the preview
    // and execute rows do.
    return restore_answer(
        rcmd::pavo_vellum_restore_status(ctx.app(), ctx.state<WorkspaceWatcherState>(), a.string("projectId")));
  });

  reg.task("pavo_vellum_restore_discard_preview", {arg::string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             auto discarded = rcmd::pavo_vellum_restore_discard_preview(ctx.runtime(), a.string("projectId"));
             if (!discarded) return Answer::error(discarded.error());
             // The value converts directly to JSON, so no to_json function or answer helper is
             // involved.
             return Answer::json(json::OrderedJson(*discarded));
           });

  reg.task("pavo_vellum_restore_undo_preview", {arg::input("input", rcmd::restore_undo_preview_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return restore_answer(rcmd::pavo_vellum_restore_undo_preview(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.input<RestoreUndoPreviewInput>("input")));
           });

  reg.task("pavo_vellum_switch_timeline", {arg::input("input", rcmd::timeline_switch_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return active_answer(rcmd::pavo_vellum_switch_timeline(ctx.app(), ctx.state<WorkspaceWatcherState>(),
                                                                    a.input<TimelineSwitchInput>("input")));
           });

  reg.task("pavo_vellum_recover_current_timeline", {arg::input("input", rcmd::timeline_recovery_input())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // Recovery has an input type of its own, separate from that of the switch, although
             // both end in the same answer helper.
             return active_answer(rcmd::pavo_vellum_recover_current_timeline(
                 ctx.app(), ctx.state<WorkspaceWatcherState>(), a.input<TimelineRecoveryInput>("input")));
           });

  reg.task("pavo_vellum_restore_history", {arg::string("projectId")}, [](CommandContext& ctx, const Args& a) -> Answer {
    auto entries = rcmd::pavo_vellum_restore_history(ctx.runtime(), a.string("projectId"));
    if (!entries) return Answer::error(entries.error());
    // The entries are written by the history namespace's own to_json, so they do not pass through
    // the journal form used for single records.
    return Answer::json(vellum_restore_history::to_json(*entries));
  });
}

}  // namespace pavo
