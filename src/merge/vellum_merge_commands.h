// The merge commands of the page that work on drafts: preview the merge of
// two timelines' heads, and resolve one conflict of a stored draft.
//
// The preview plans anew on every call and answers the plan with the merge's
// draft: the stored one when its roots and paths still equal the plan's
// (resolutions and revision as stored), else "vellum_merge_draft_stale"; a
// merge without a draft gets its first one built and stored. A preview never
// changes a stored draft. The resolve does not plan: it loads the stored
// draft, settles one conflict under the revision the page last saw, writes
// the whole draft back on the same connection (the store checks the revision
// again inside its immediate transaction) and answers a plan rebuilt from
// the draft.
//
// Neither command reads or changes the project folder. Each body runs as one
// job on the runtime's blocking pool; a job that does not complete answers
// its family's task-failure code. Nothing is locked in the process: the
// drafts store's revisions order concurrent writers. The state preview
// (merge/vellum_merge_state_commands.h) shares the preview's draft steps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "merge/vellum_merge.h"
#include "merge/vellum_merge_conflict.h"
#include "platform/runtime.h"

namespace pavo {

// The command input records, fields in the order of their array form.
struct MergePreviewCommandInput {
  std::string project_id;
  std::string source_timeline_id;  // merged in: theirs
  std::string target_timeline_id;  // merged into: ours
};

struct MergeResolveCommandInput {
  std::string project_id;
  std::string merge_id;
  std::string conflict_id;
  std::int64_t expected_revision = 0;
  std::string resolution;  // "OURS", "THEIRS" or "MANUAL_UTF8"
  std::optional<std::string> manual_utf8;
  std::optional<bool> manual_executable;
};

// The answer of the preview, resolve and state-preview commands.
struct MergePreviewResult {
  MergePlanV0 plan;
  MergeDraftV0 draft;
  std::int64_t revision = 0;

  bool operator==(const MergePreviewResult&) const = default;
};

namespace vellum_merge_commands {

inline constexpr std::string_view kPreviewTaskFailed = "vellum_merge_preview_task_failed";
inline constexpr std::string_view kResolveTaskFailed = "vellum_merge_resolve_task_failed";
inline constexpr std::string_view kDraftStale = "vellum_merge_draft_stale";
inline constexpr std::string_view kResolutionInvalid = "vellum_merge_resolution_invalid";
// The largest manual text a resolution takes, in bytes of UTF-8.
inline constexpr std::size_t kMaxManualBytes = 1'048'576;

// A value, or the error code that rejects the page's call.
template <class T>
using CommandOutcome = std::expected<T, std::string>;

// Runs the job on the blocking pool and waits; a job that threw, or that the
// runtime dropped, answers `task_failed`.
template <class Job>
auto on_blocking_pool(platform::Runtime& runtime, std::string_view task_failed, Job job) -> std::invoke_result_t<Job&> {
  auto outcome = runtime.run_blocking(std::move(job));
  if (!outcome) return std::unexpected(std::string(task_failed));
  return std::move(*outcome);
}

// Exactly "OURS", "THEIRS" or "MANUAL_UTF8"; else "vellum_merge_resolution_invalid".
CommandOutcome<MergeResolutionKind> resolution_kind(std::string_view text);
// Which kinds a conflict type takes: UNKNOWN none, CONTENT all three, the
// others OURS and THEIRS.
bool kind_allowed(MergeConflictType type, MergeResolutionKind kind);

// Roots and paths of the draft equal those of the plan.
bool draft_matches_plan(const MergeDraftV0& draft, const MergePlanV0& plan);
// The plan as the draft holds it (counts from the draft's paths).
MergePlanV0 plan_from_draft(const MergeDraftV0& draft);
// After planning: the stored draft when it matches, "vellum_merge_draft_stale"
// when it does not, else a new draft built and stored.
CommandOutcome<MergePreviewResult> preview_for_plan(MergePlanV0 plan);

// Keys `plan`, `draft`, `revision`.
json::OrderedJson to_json(const MergePreviewResult& result);

// The blocking jobs.
CommandOutcome<MergePreviewResult> preview_job(const MergePreviewCommandInput& input);
CommandOutcome<MergePreviewResult> resolve_job(const MergeResolveCommandInput& input);

// The command bodies: the job on the blocking pool, awaited.
CommandOutcome<MergePreviewResult> pavo_vellum_merge_preview(platform::Runtime& runtime,
                                                             MergePreviewCommandInput input);
CommandOutcome<MergePreviewResult> pavo_vellum_merge_resolve(platform::Runtime& runtime,
                                                             MergeResolveCommandInput input);

}  // namespace vellum_merge_commands
}  // namespace pavo
