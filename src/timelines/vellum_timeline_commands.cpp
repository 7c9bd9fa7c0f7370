/*
 * Carries a page call through three layers and back. A command body moves its input into a closure
 * and hands it to the blocking pool; there the job calls the timeline store, then reshapes the
 * stored timeline into the flat record the page gets. Errors go the same way: a typed store error
 * becomes its code text inside the job, and the pool adds one code of its own when no outcome came
 * back. The JSON writers stand apart from this path and take finished results.
 */
#include "timelines/vellum_timeline_commands.h"

#include <type_traits>
#include <utility>

namespace pavo::vellum_timeline_commands {
namespace {

namespace tl = vellum_timeline;

std::string code_of(TimelineError error) { return std::string(code(error)); }

// Shared tail of the create, archive and head jobs. It consumes the store's outcome, and on
// success the record keeps an empty head history, since `result` never reads one.
CommandOutcome<TimelineResult> converted(TimelineOutcome<TimelineV0>&& timeline) {
  if (!timeline) return std::unexpected(code_of(timeline.error()));
  return result(std::move(*timeline));
}

// Runs the job on the blocking pool and waits; a job that threw, or that the
// runtime dropped, is a failed task.
template <class Job>
auto on_blocking_pool(platform::Runtime& runtime, Job job) -> std::invoke_result_t<Job&> {
  // Two outcomes are nested here: the outer one tells whether the job ran to its end, the inner
  // one is the job's own answer. A store error therefore sits inside a successful outer outcome
  // and passes through unchanged.
  auto outcome = runtime.run_blocking(std::move(job));
  if (!outcome) return std::unexpected(std::string(kTaskFailed));
  return std::move(*outcome);
}

}  // namespace

TimelineResult result(TimelineV0 timeline) {
  TimelineResult out;
  out.timeline_id = std::move(timeline.timeline_id);
  out.project_id = std::move(timeline.project_id);
  out.parent_timeline_id = std::move(timeline.parent_timeline_id);
  out.fork_state_root = std::move(timeline.fork_state_root);
  out.fork_event_id = std::move(timeline.fork_event_id);
  out.created_at_unix_ms = timeline.created_at_unix_ms;
  out.label = std::move(timeline.label);
  out.status = std::string(status_text(timeline.status));
  out.current_state_root = std::move(timeline.current_state_root);
  return out;
}

TimelineOutcome<TimelineResult> result_with_history(TimelineV0 timeline) {
  // The history must be read before the timeline is moved into `result`, which takes the id
  // strings this query needs.
  auto history = tl::list_timeline_head_history(timeline.project_id, timeline.timeline_id);
  if (!history) return std::unexpected(history.error());
  TimelineResult out = result(std::move(timeline));
  out.head_history = std::move(*history);
  return out;
}

json::OrderedJson to_json(const TimelineResult& r) {
  json::OrderedJson out = json::OrderedJson::object();
  out["timeline_id"] = r.timeline_id;
  out["project_id"] = r.project_id;
  // Both arms must have one type, so the absent parent is written as a default JSON value, which
  // is null, and the key stays present.
  out["parent_timeline_id"] = r.parent_timeline_id ? json::OrderedJson(*r.parent_timeline_id) : json::OrderedJson();
  out["fork_state_root"] = r.fork_state_root;
  out["fork_event_id"] = r.fork_event_id;
  out["created_at_unix_ms"] = r.created_at_unix_ms;
  out["label"] = r.label;
  out["status"] = r.status;
  out["current_state_root"] = r.current_state_root;
  json::OrderedJson history = json::OrderedJson::array();
  for (const auto& point : r.head_history) history.push_back(tl::to_json(point));
  out["head_history"] = std::move(history);
  return out;
}

json::OrderedJson to_json(const std::vector<TimelineResult>& results) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return out;
}

CommandOutcome<TimelineResult> create_timeline_job(const TimelineCreateCommandInput& in) {
  // The store's input is filled by position and its order differs from the command record: the
  // parent comes fifth here, third there. Several neighbours are strings, so a swap could compile
  // unnoticed.
  return converted(tl::create_timeline(
      {in.timeline_id, in.project_id, in.fork_state_root, in.label, in.parent_timeline_id, in.created_at_unix_ms}));
}

CommandOutcome<TimelineResult> archive_timeline_job(const TimelineArchiveCommandInput& in) {
  return converted(tl::archive_timeline(in.operation_id, in.project_id, in.timeline_id, in.occurred_at_unix_ms));
}

CommandOutcome<TimelineResult> update_timeline_head_job(const TimelineHeadUpdateCommandInput& in) {
  return converted(
      tl::update_timeline_head(in.operation_id, in.project_id, in.timeline_id, in.state_root, in.occurred_at_unix_ms));
}

CommandOutcome<std::vector<TimelineResult>> list_timelines_job(std::string_view project_id) {
  auto timelines = tl::list_timelines(project_id);
  if (!timelines) return std::unexpected(code_of(timelines.error()));
  std::vector<TimelineResult> out;
  out.reserve(timelines->size());
  // The loop variable is a mutable reference so that each timeline can be moved out of the list.
  for (auto& timeline : *timelines) {
    auto with_history = result_with_history(std::move(timeline));
    if (!with_history) return std::unexpected(code_of(with_history.error()));
    out.push_back(std::move(*with_history));
  }
  return out;
}

CommandOutcome<std::optional<ActiveTimelineRef>> active_timeline_job(std::string_view project_id) {
  // An empty optional is a successful answer meaning no active timeline; it must stay distinct
  // from the error side.
  auto active = tl::active_timeline(project_id);
  if (!active) return std::unexpected(code_of(active.error()));
  return std::move(*active);
}

CommandOutcome<TimelineResult> pavo_vellum_create_timeline(platform::Runtime& runtime,
                                                           TimelineCreateCommandInput input) {
  return on_blocking_pool(runtime, [in = std::move(input)] { return create_timeline_job(in); });
}

CommandOutcome<TimelineResult> pavo_vellum_archive_timeline(platform::Runtime& runtime,
                                                            TimelineArchiveCommandInput input) {
  return on_blocking_pool(runtime, [in = std::move(input)] { return archive_timeline_job(in); });
}

CommandOutcome<TimelineResult> pavo_vellum_update_timeline_head(platform::Runtime& runtime,
                                                                TimelineHeadUpdateCommandInput input) {
  return on_blocking_pool(runtime, [in = std::move(input)] { return update_timeline_head_job(in); });
}

CommandOutcome<std::vector<TimelineResult>> pavo_vellum_list_timelines(platform::Runtime& runtime,
                                                                       std::string project_id) {
  // The closure owns the id string, because the job takes a view that has to stay valid while it
  // runs on the pool.
  return on_blocking_pool(runtime, [id = std::move(project_id)] { return list_timelines_job(id); });
}

CommandOutcome<std::optional<ActiveTimelineRef>> pavo_vellum_active_timeline(platform::Runtime& runtime,
                                                                             std::string project_id) {
  return on_blocking_pool(runtime, [id = std::move(project_id)] { return active_timeline_job(id); });
}

}  // namespace pavo::vellum_timeline_commands
