// The merge commands of the page for captured states that need not be the
// heads of timelines: list the states that can be offered as the sides of a
// merge, and preview the merge of two explicit states.
//
// The listing verifies every visible named state afresh (every blob re-read
// and re-hashed) and relates it to each published timeline as its head, its
// fork point or a former head; a state is listed once per timeline it
// relates to (fork before head before history), or once with no timeline and
// not mergeable. It is all or nothing: one failed verification or head
// history read fails the whole listing with that store's code. The only
// writes are the state store's own (name rows for unnamed states,
// verification records).
//
// The state preview plans between the two states and then takes the
// timeline preview's draft steps, so the heads of two timelines give the
// same merge id and draft by either command.
//
// Each body runs as one job on the runtime's blocking pool; nothing is
// locked in the process, and each store call opens its own connection, so a
// listing is no snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "merge/vellum_merge_commands.h"
#include "platform/runtime.h"

namespace pavo {

// The command input record, fields in the order of its array form.
struct MergeStatePreviewCommandInput {
  std::string project_id;
  std::string source_state_root;   // theirs
  std::string source_timeline_id;  // theirs
  std::string target_state_root;   // ours
  std::string target_timeline_id;  // ours
};

// One entry of the endpoint list; the timeline fields are all set or all
// absent.
struct MergeStateEndpoint {
  std::string state_root;
  std::string display_name;
  std::int64_t created_at_unix_ms = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string availability;  // "RESTORABLE", "NOT_RESTORABLE" or "INTEGRITY_ISSUE"
  std::optional<std::string> timeline_id;
  std::optional<std::string> timeline_label;
  std::optional<std::string> timeline_relation;  // "HEAD", "FORK" or "HISTORY"
  bool mergeable = false;

  bool operator==(const MergeStateEndpoint&) const = default;
};

namespace vellum_merge_state_commands {

inline constexpr std::string_view kEndpointsTaskFailed = "vellum_merge_endpoints_task_failed";

template <class T>
using CommandOutcome = vellum_merge_commands::CommandOutcome<T>;

// Keys in field order; absent timeline fields as null.
json::OrderedJson to_json(const MergeStateEndpoint& endpoint);
json::OrderedJson to_json(const std::vector<MergeStateEndpoint>& endpoints);

// The blocking jobs.
CommandOutcome<std::vector<MergeStateEndpoint>> endpoints_job(std::string_view project_id);
CommandOutcome<MergePreviewResult> state_preview_job(const MergeStatePreviewCommandInput& input);

// The command bodies: the job on the blocking pool, awaited. The state
// preview's task failure is the timeline preview's code.
CommandOutcome<std::vector<MergeStateEndpoint>> pavo_vellum_merge_endpoints(platform::Runtime& runtime,
                                                                            std::string project_id);
CommandOutcome<MergePreviewResult> pavo_vellum_merge_state_preview(platform::Runtime& runtime,
                                                                   MergeStatePreviewCommandInput input);

}  // namespace vellum_merge_state_commands
}  // namespace pavo
