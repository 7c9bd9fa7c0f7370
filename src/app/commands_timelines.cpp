// The rows of the timeline commands. All five run as tasks; their work runs
// on the blocking pool inside the timeline command bodies.
#include "app/command_areas.h"
#include "app/command_table.h"
#include "timelines/vellum_timeline_commands.h"

namespace pavo {

namespace {

namespace tc = vellum_timeline_commands;

// Ties the page's camelCase keys to the struct members. A call with timelineId "t2" and
// parentTimelineId "t1" fills timeline_id with "t2" and parent_timeline_id with "t1"; the two are
// easily crossed when editing. The creation time comes from the caller and is not taken from a
// clock here.
InputRecord<TimelineCreateCommandInput> create_record() {
  using T = TimelineCreateCommandInput;
  InputRecord<T> r("TimelineCreateCommandInput");
  r.field("timelineId", &T::timeline_id)
      .field("projectId", &T::project_id)
      .field("parentTimelineId", &T::parent_timeline_id)
      .field("forkStateRoot", &T::fork_state_root)
      .field("label", &T::label)
      .field("createdAtUnixMs", &T::created_at_unix_ms);
  return r;
}

// Unlike creation, archiving carries an operation id beside the timeline id. They are separate
// members: one names the operation, the other the timeline it applies to.
InputRecord<TimelineArchiveCommandInput> archive_record() {
  using T = TimelineArchiveCommandInput;
  InputRecord<T> r("TimelineArchiveCommandInput");
  r.field("operationId", &T::operation_id)
      .field("projectId", &T::project_id)
      .field("timelineId", &T::timeline_id)
      .field("occurredAtUnixMs", &T::occurred_at_unix_ms);
  return r;
}

// Has the fields of the archive record plus the state root. The builders are kept apart because
// each record binds to the members of its own struct.
InputRecord<TimelineHeadUpdateCommandInput> head_update_record() {
  using T = TimelineHeadUpdateCommandInput;
  InputRecord<T> r("TimelineHeadUpdateCommandInput");
  r.field("operationId", &T::operation_id)
      .field("projectId", &T::project_id)
      .field("timelineId", &T::timeline_id)
      .field("stateRoot", &T::state_root)
      .field("occurredAtUnixMs", &T::occurred_at_unix_ms);
  return r;
}

// Used by create, archive, head update and list. The result type is deduced, and the error text
// goes to the page unchanged.
template <class T>
Answer timeline_answer(const tc::CommandOutcome<T>& outcome) {
  if (!outcome) return Answer::error(outcome.error());
  // The call is qualified, so a result type is accepted here only if the timeline command
  // namespace offers a to_json for it.
  return Answer::json(tc::to_json(*outcome));
}

}  // namespace

void register_timelines_commands(CommandRegistry& reg) {
  // The record is built once at registration and then serves the later calls of this command.
  reg.task("pavo_vellum_create_timeline", {arg::input("input", create_record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return timeline_answer(
                 tc::pavo_vellum_create_timeline(ctx.runtime(), a.input<TimelineCreateCommandInput>("input")));
           });

  reg.task("pavo_vellum_archive_timeline", {arg::input("input", archive_record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return timeline_answer(
                 tc::pavo_vellum_archive_timeline(ctx.runtime(), a.input<TimelineArchiveCommandInput>("input")));
           });

  reg.task("pavo_vellum_update_timeline_head", {arg::input("input", head_update_record())},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // The type in the read must be the one that head_update_record() describes. The
             // archive input looks much alike but is a different type.
             return timeline_answer(tc::pavo_vellum_update_timeline_head(
                 ctx.runtime(), a.input<TimelineHeadUpdateCommandInput>("input")));
           });

  reg.task("pavo_vellum_list_timelines", {arg::string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             return timeline_answer(tc::pavo_vellum_list_timelines(ctx.runtime(), a.string("projectId")));
           });

  reg.task("pavo_vellum_active_timeline", {arg::string("projectId")},
           [](CommandContext& ctx, const Args& a) -> Answer {
             // This row unwraps its outcome by hand because the active reference is written by
             // vellum_timeline::to_json, outside the namespace that the shared helper calls.
             auto active = tc::pavo_vellum_active_timeline(ctx.runtime(), a.string("projectId"));
             if (!active) return Answer::error(active.error());
             // Reached only with a value present: the error has already been returned, so the
             // dereference is valid.
             return Answer::json(vellum_timeline::to_json(*active));
           });
}

}  // namespace pavo
