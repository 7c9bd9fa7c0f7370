// The timeline commands of the page: create, archive, move a head, list a
// project's timelines with their head histories, and read the active
// timeline. Each is a thin layer over the timeline store: its work runs as
// one job on the runtime's blocking pool, a store failure becomes its code,
// and a job that ends abnormally answers "vellum_timeline_task_failed". All
// checks of values belong to the store; nothing here reads a clock or keeps
// state.
//
// The ledger request broker runs the list and active-timeline bodies itself,
// with its own runtime, and gets the same values and codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/runtime.h"
#include "timelines/vellum_timeline.h"

namespace pavo {

// The command input records, fields in the order of their array form.
struct TimelineCreateCommandInput {
  std::string timeline_id;
  std::string project_id;
  std::optional<std::string> parent_timeline_id;
  std::string fork_state_root;
  std::string label;
  std::int64_t created_at_unix_ms = 0;
};

struct TimelineArchiveCommandInput {
  std::string operation_id;
  std::string project_id;
  std::string timeline_id;
  std::int64_t occurred_at_unix_ms = 0;
};

struct TimelineHeadUpdateCommandInput {
  std::string operation_id;
  std::string project_id;
  std::string timeline_id;
  std::string state_root;
  std::int64_t occurred_at_unix_ms = 0;
};

// The answer of the timeline commands: a timeline with its published head
// moves (filled in list answers only).
struct TimelineResult {
  std::string timeline_id;
  std::string project_id;
  std::optional<std::string> parent_timeline_id;
  std::string fork_state_root;
  std::string fork_event_id;
  std::int64_t created_at_unix_ms = 0;
  std::string label;
  std::string status;  // "ACTIVE" or "ARCHIVED"
  std::string current_state_root;
  std::vector<TimelineHeadHistoryPoint> head_history;

  bool operator==(const TimelineResult&) const = default;
};

namespace vellum_timeline_commands {

inline constexpr std::string_view kTaskFailed = "vellum_timeline_task_failed";

// A value, or the error code that rejects the page's call.
template <class T>
using CommandOutcome = std::expected<T, std::string>;

// The timeline with an empty head history.
TimelineResult result(TimelineV0 timeline);
// The timeline with its published head moves.
TimelineOutcome<TimelineResult> result_with_history(TimelineV0 timeline);

// Keys in field order; `parent_timeline_id` null when absent.
json::OrderedJson to_json(const TimelineResult& result);
json::OrderedJson to_json(const std::vector<TimelineResult>& results);

// The blocking jobs.
CommandOutcome<TimelineResult> create_timeline_job(const TimelineCreateCommandInput& input);
CommandOutcome<TimelineResult> archive_timeline_job(const TimelineArchiveCommandInput& input);
CommandOutcome<TimelineResult> update_timeline_head_job(const TimelineHeadUpdateCommandInput& input);
// Complete or an error: the first failing head history stops the walk.
CommandOutcome<std::vector<TimelineResult>> list_timelines_job(std::string_view project_id);
CommandOutcome<std::optional<ActiveTimelineRef>> active_timeline_job(std::string_view project_id);

// The command bodies: the job on the blocking pool, awaited.
CommandOutcome<TimelineResult> pavo_vellum_create_timeline(platform::Runtime& runtime,
                                                           TimelineCreateCommandInput input);
CommandOutcome<TimelineResult> pavo_vellum_archive_timeline(platform::Runtime& runtime,
                                                            TimelineArchiveCommandInput input);
CommandOutcome<TimelineResult> pavo_vellum_update_timeline_head(platform::Runtime& runtime,
                                                                TimelineHeadUpdateCommandInput input);
CommandOutcome<std::vector<TimelineResult>> pavo_vellum_list_timelines(platform::Runtime& runtime,
                                                                       std::string project_id);
CommandOutcome<std::optional<ActiveTimelineRef>> pavo_vellum_active_timeline(platform::Runtime& runtime,
                                                                             std::string project_id);

}  // namespace vellum_timeline_commands
}  // namespace pavo
