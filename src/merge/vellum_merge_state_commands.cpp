/*
 * Builds the list of states that can be sides of a merge, and previews a merge between two chosen
 * states. Each `pavo_` function moves its arguments into a job and hands it to the blocking pool;
 * the job does the store work and its outcome is handed back. The listing job joins the named
 * states, a verification of each and the timelines with their head histories, then sorts the
 * result. A store error leaves a job as the text of its code, and the `to_json` overloads turn
 * finished endpoints into JSON.
 */
#include "merge/vellum_merge_state_commands.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline.h"

namespace pavo::vellum_merge_state_commands {
namespace {

// How a state relates to one timeline: timeline id, label, relation word.
using Relation = std::tuple<std::string, std::string, std::string>;

// Tests presence, not content: an empty string stays a string and only an absent value becomes
// null.
json::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

// Newest first, then by name, then by timeline id, so the entries of one state under several
// timelines come out in id order.
bool endpoint_before(const MergeStateEndpoint& a, const MergeStateEndpoint& b) {
  if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms > b.created_at_unix_ms;
  if (a.display_name != b.display_name) return a.display_name < b.display_name;
  return a.timeline_id < b.timeline_id;  // an absent id sorts first
}

}  // namespace

json::OrderedJson to_json(const MergeStateEndpoint& e) {
  json::OrderedJson out = json::OrderedJson::object();
  out["state_root"] = e.state_root;
  out["display_name"] = e.display_name;
  out["created_at_unix_ms"] = e.created_at_unix_ms;
  out["file_count"] = e.file_count;
  out["total_bytes"] = e.total_bytes;
  out["availability"] = e.availability;
  out["timeline_id"] = optional_text(e.timeline_id);
  out["timeline_label"] = optional_text(e.timeline_label);
  out["timeline_relation"] = optional_text(e.timeline_relation);
  out["mergeable"] = e.mergeable;
  return out;
}

// Starting from an explicit array makes an empty list come out as `[]` rather than null.
json::OrderedJson to_json(const std::vector<MergeStateEndpoint>& endpoints) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& endpoint : endpoints) out.push_back(to_json(endpoint));
  return out;
}

CommandOutcome<std::vector<MergeStateEndpoint>> endpoints_job(std::string_view project_id) {
  auto states = vellum_state_store::list_named_states(project_id);
  if (!states) return std::unexpected(std::string(code(states.error())));
  auto timelines = vellum_timeline::list_timelines(project_id);
  if (!timelines) return std::unexpected(std::string(code(timelines.error())));

  std::vector<MergeStateEndpoint> endpoints;
  for (const auto& named : *states) {
    const std::string& root = named.state.state_root;
    // Two outcomes differ here: a failed verification ends the listing, while one that succeeds
    // with a poor availability still lists the state, only not as mergeable.
    auto verification = vellum_state_store::verify_state_fresh(project_id, root);
    if (!verification) return std::unexpected(std::string(code(verification.error())));

    std::vector<Relation> relations;
    for (const auto& timeline : *timelines) {
      if (timeline.current_state_root == root) relations.emplace_back(timeline.timeline_id, timeline.label, "HEAD");
      if (timeline.fork_state_root == root) relations.emplace_back(timeline.timeline_id, timeline.label, "FORK");
      // Read for every timeline, a head or fork point included: a failed
      // read fails the listing whatever the state is to that timeline.
      auto history = vellum_timeline::list_timeline_head_history(project_id, timeline.timeline_id);
      if (!history) return std::unexpected(std::string(code(history.error())));
      // However many history points match, the timeline gains a single HISTORY relation.
      if (std::any_of(history->begin(), history->end(),
                      [&](const TimelineHeadHistoryPoint& point) { return point.state_root == root; })) {
        relations.emplace_back(timeline.timeline_id, timeline.label, "HISTORY");
      }
    }
    // Tuples sort by id, label, then word, and the words' alphabetical order is the precedence the
    // loop below relies on. The sort also puts equal relations side by side, as `std::unique`
    // needs.
    std::sort(relations.begin(), relations.end());
    relations.erase(std::unique(relations.begin(), relations.end()), relations.end());

    MergeStateEndpoint endpoint;
    endpoint.state_root = root;
    endpoint.display_name = named.display_name;
    endpoint.created_at_unix_ms = named.state.created_at_unix_ms;
    endpoint.file_count = named.state.file_count;
    endpoint.total_bytes = named.state.total_bytes;
    endpoint.availability = std::string(availability_text(verification->availability));
    // The entry goes out with its timeline fields absent and `mergeable` still false, even when
    // the state is restorable.
    if (relations.empty()) {
      endpoints.push_back(std::move(endpoint));
      continue;
    }
    const bool restorable = verification->availability == StateAvailability::restorable;
    // Points into `relations`, which must not change during the loop. For example, (T1, HEAD),
    // (T1, HISTORY), (T2, FORK) gives two entries: T1 as HEAD and T2 as FORK.
    const std::string* taken = nullptr;
    for (const auto& [timeline_id, label, word] : relations) {
      // The first relation of each timeline: FORK before HEAD before HISTORY.
      if (taken != nullptr && *taken == timeline_id) continue;
      taken = &timeline_id;
      // A copy, since `endpoint` is the template for the state's later relations too.
      MergeStateEndpoint entry = endpoint;
      entry.timeline_id = timeline_id;
      entry.timeline_label = label;
      entry.timeline_relation = word;
      entry.mergeable = restorable;
      endpoints.push_back(std::move(entry));
    }
  }
  // Stable, so entries that tie on time, name and timeline id keep the order they were built in.
  std::stable_sort(endpoints.begin(), endpoints.end(), endpoint_before);
  return endpoints;
}

// The input record names the source first but the planner is given the target first; all the
// fields are strings, so a swap would go unnoticed by the compiler.
CommandOutcome<MergePreviewResult> state_preview_job(const MergeStatePreviewCommandInput& input) {
  // Target is ours (merged into), source is theirs (merged in).
  auto plan =
      vellum_merge::plan_virtual_merge_for_states(input.project_id, input.target_timeline_id, input.target_state_root,
                                                  input.source_timeline_id, input.source_state_root);
  if (!plan) return std::unexpected(std::string(code(plan.error())));
  return vellum_merge_commands::preview_for_plan(std::move(*plan));
}

CommandOutcome<std::vector<MergeStateEndpoint>> pavo_vellum_merge_endpoints(platform::Runtime& runtime,
                                                                            std::string project_id) {
  // The closure owns the id, so the view passed to `endpoints_job` stays valid for the whole job.
  return vellum_merge_commands::on_blocking_pool(
      runtime, kEndpointsTaskFailed, [project_id = std::move(project_id)] { return endpoints_job(project_id); });
}

CommandOutcome<MergePreviewResult> pavo_vellum_merge_state_preview(platform::Runtime& runtime,
                                                                   MergeStatePreviewCommandInput input) {
  return vellum_merge_commands::on_blocking_pool(runtime, vellum_merge_commands::kPreviewTaskFailed,
                                                 [input = std::move(input)] { return state_preview_job(input); });
}

}  // namespace pavo::vellum_merge_state_commands
