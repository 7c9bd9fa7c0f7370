/*
 * Turns the page's two merge calls into work on a stored draft and answers both with a plan, its
 * draft and the draft's revision. A preview plans from two timelines and then reuses or creates
 * the draft; a resolve starts from the draft, changes one conflict in memory and writes the whole
 * record back. Typed errors from the planner and the drafts store leave as text codes. No state is
 * kept here between calls, so the expected revision is what ties a resolve to the draft the page
 * saw.
 */
#include "merge/vellum_merge_commands.h"

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <utility>

#include "core/clock.h"

namespace pavo::vellum_merge_commands {
namespace {

namespace mc = vellum_merge_conflict;

std::string code_of(MergeError error) { return std::string(code(error)); }
std::string code_of(MergeConflictError error) { return std::string(code(error)); }

}  // namespace

// Compares with the words the draft's own records are written in, so the accepted input and the
// stored text cannot drift apart. The match is exact: "ours" is refused.
CommandOutcome<MergeResolutionKind> resolution_kind(std::string_view text) {
  for (auto kind : {MergeResolutionKind::ours, MergeResolutionKind::theirs, MergeResolutionKind::manual_utf8}) {
    if (mc::resolution_kind_text(kind) == text) return kind;
  }
  return std::unexpected(std::string(kResolutionInvalid));
}

// Manual text gives a result for the conflict's own path alone, so a type that involves related
// paths, such as a rename, would be left partly undecided by it.
bool kind_allowed(MergeConflictType type, MergeResolutionKind kind) {
  if (type == MergeConflictType::unknown) return false;
  return kind != MergeResolutionKind::manual_utf8 || type == MergeConflictType::content;
}

// The path lists must agree in order as well as content. The merge id is not compared because the
// caller loaded the draft by it.
bool draft_matches_plan(const MergeDraftV0& draft, const MergePlanV0& plan) {
  return draft.base_state_root == plan.base_state_root && draft.ours_state_root == plan.ours_state_root &&
         draft.theirs_state_root == plan.theirs_state_root && draft.paths == plan.paths;
}

MergePlanV0 plan_from_draft(const MergeDraftV0& draft) {
  MergePlanV0 plan;
  plan.merge_id = draft.merge_id;
  plan.project_id = draft.project_id;
  plan.base_state_root = draft.base_state_root;
  plan.ours_timeline_id = draft.ours_timeline_id;
  plan.ours_state_root = draft.ours_state_root;
  plan.theirs_timeline_id = draft.theirs_timeline_id;
  plan.theirs_state_root = draft.theirs_state_root;
  plan.path_count = draft.plan_path_count;
  // The draft holds no such count. Settling a conflict leaves the path's decision as it was, so a
  // plan with 2 conflicting paths still counts 2 after both are resolved.
  plan.conflict_count =
      static_cast<std::uint64_t>(std::count_if(draft.paths.begin(), draft.paths.end(), [](const MergePathPlan& path) {
        return path.decision == MergePathDecision::conflict;
      }));
  plan.paths = draft.paths;
  return plan;
}

CommandOutcome<MergePreviewResult> preview_for_plan(MergePlanV0 plan) {
  {
    // The connection is closed once the load is over: building a new draft
    // reads states first and opens its own.
    auto db = mc::open_connection();
    if (!db) return std::unexpected(code_of(db.error()));
    auto stored = mc::load_draft_with_connection(**db, plan.project_id, plan.merge_id);
    if (!stored) return std::unexpected(code_of(stored.error()));
    // An empty answer is no error: the merge has no draft yet, and control falls through to the
    // creation below.
    if (*stored) {
      if (!draft_matches_plan((*stored)->draft, plan)) return std::unexpected(std::string(kDraftStale));
      return MergePreviewResult{std::move(plan), std::move((*stored)->draft), (*stored)->revision};
    }
  }
  auto created = mc::create_merge_draft(plan);
  if (!created) return std::unexpected(code_of(created.error()));
  return MergePreviewResult{std::move(plan), std::move(created->draft), created->revision};
}

json::OrderedJson to_json(const MergePreviewResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["plan"] = vellum_merge::to_json(result.plan);
  out["draft"] = mc::to_json(result.draft);
  // The revision stands beside the draft because the draft's own record does not carry it.
  out["revision"] = result.revision;
  return out;
}

CommandOutcome<MergePreviewResult> preview_job(const MergePreviewCommandInput& input) {
  // Target is ours (merged into), source is theirs (merged in).
  auto plan = vellum_merge::plan_virtual_merge(input.project_id, input.target_timeline_id, input.source_timeline_id);
  if (!plan) return std::unexpected(code_of(plan.error()));
  return preview_for_plan(std::move(*plan));
}

CommandOutcome<MergePreviewResult> resolve_job(const MergeResolveCommandInput& input) {
  const auto invalid = [] { return std::unexpected(code_of(MergeConflictError::invalid)); };
  auto kind = resolution_kind(input.resolution);
  if (!kind) return std::unexpected(kind.error());

  auto db = mc::open_connection();
  if (!db) return std::unexpected(code_of(db.error()));
  auto stored = mc::load_draft_with_connection(**db, input.project_id, input.merge_id);
  if (!stored) return std::unexpected(code_of(stored.error()));
  if (!*stored) return invalid();
  MergeDraftV0 draft = std::move((*stored)->draft);
  // Tested before the conflict is looked up, so a page with an old view is told of the newer
  // revision and not of an invalid conflict.
  if ((*stored)->revision != input.expected_revision) {
    return std::unexpected(code_of(MergeConflictError::revision_conflict));
  }

  auto conflict = std::find_if(draft.conflicts.begin(), draft.conflicts.end(),
                               [&](const MergeConflictV0& c) { return c.conflict_id == input.conflict_id; });
  if (conflict == draft.conflicts.end()) return invalid();
  if (!kind_allowed(conflict->conflict_type, *kind)) return invalid();
  std::string_view manual;
  bool manual_executable = false;
  if (*kind == MergeResolutionKind::manual_utf8) {
    // Both the text and the flag must be given; an empty text is accepted. The size counts bytes,
    // not characters.
    if (!input.manual_utf8 || input.manual_utf8->size() > kMaxManualBytes || !input.manual_executable) {
      return invalid();
    }
    manual = *input.manual_utf8;
    manual_executable = *input.manual_executable;
  }

  conflict->resolution = mc::resolution_result(*kind, *conflict, draft.paths, manual, manual_executable);
  conflict->resolution_state = MergeResolutionState::resolved;
  // Counted afresh, not decremented, because a resolved conflict may be resolved again. With 3
  // conflicts and 2 open, settling the resolved one once more must leave 2, or validate_draft
  // refuses the write.
  draft.unresolved_required_conflicts = static_cast<std::uint64_t>(
      std::count_if(draft.conflicts.begin(), draft.conflicts.end(),
                    [](const MergeConflictV0& c) { return c.resolution_state == MergeResolutionState::open; }));
  const auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(code_of(MergeConflictError::store_failed));
  draft.updated_at_unix_ms = *now;

  auto revision = mc::persist_draft_with_connection(**db, draft, input.expected_revision);
  if (!revision) return std::unexpected(code_of(revision.error()));
  // Has to come before the return, which moves the draft away.
  MergePlanV0 plan = plan_from_draft(draft);
  return MergePreviewResult{std::move(plan), std::move(draft), *revision};
}

CommandOutcome<MergePreviewResult> pavo_vellum_merge_preview(platform::Runtime& runtime,
                                                             MergePreviewCommandInput input) {
  return on_blocking_pool(runtime, kPreviewTaskFailed, [input = std::move(input)] { return preview_job(input); });
}

CommandOutcome<MergePreviewResult> pavo_vellum_merge_resolve(platform::Runtime& runtime,
                                                             MergeResolveCommandInput input) {
  return on_blocking_pool(runtime, kResolveTaskFailed, [input = std::move(input)] { return resolve_job(input); });
}

}  // namespace pavo::vellum_merge_commands
