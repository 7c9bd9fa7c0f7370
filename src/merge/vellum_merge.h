// Merge planning: the three-way plan between two sides of a project, each a
// timeline with one of the captured states in its ancestry, and the search
// for their common base.
//
// A plan is virtual: it is computed on request and kept nowhere, and it
// changes neither the folder, the timelines nor the merge stores. Its only
// writes are the verification records that the state store keeps for every
// fresh verification (ours, theirs and the base are each re-hashed in full).
//
// The base is the most recent state that both ancestries share, and among
// equally recent ones the one with the fewest parent steps to both sides. A
// tie between different states is an error, never a guess.
//
// Every function is synchronous and opens its own store connections; nothing
// is shared, so any thread may call anything (the commands call it on the
// blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pavo {

// One version of one file: equal only when all three fields are equal, so the
// same content with another executable flag is another identity.
struct MergeFileIdentity {
  std::string blob_hash;
  std::uint64_t byte_len = 0;
  bool executable = false;

  bool operator==(const MergeFileIdentity&) const = default;
};

enum class MergePathDecision { unchanged, ours, theirs, both_same, conflict };
// "UNCHANGED", "OURS", "THEIRS", "BOTH_SAME", "CONFLICT".
std::string_view decision_text(MergePathDecision decision);

// One path of the plan. `result` is what the merged state holds there:
// absent for CONFLICT (not decided) and for a path the merge removes.
struct MergePathPlan {
  std::string relative_path;
  MergePathDecision decision = MergePathDecision::unchanged;
  std::optional<MergeFileIdentity> base;
  std::optional<MergeFileIdentity> ours;
  std::optional<MergeFileIdentity> theirs;
  std::optional<MergeFileIdentity> result;

  bool operator==(const MergePathPlan&) const = default;
};

struct MergePlanV0 {
  std::string merge_id;
  std::string project_id;
  std::string base_state_root;
  std::string ours_timeline_id;
  std::string ours_state_root;
  std::string theirs_timeline_id;
  std::string theirs_state_root;
  std::uint64_t path_count = 0;
  std::uint64_t conflict_count = 0;
  std::vector<MergePathPlan> paths;  // ascending by path bytes, each path once

  bool operator==(const MergePlanV0&) const = default;
};

enum class MergeError : std::uint8_t {
  invalid = 0,
  timeline_unavailable = 1,
  state_unavailable = 2,
  integrity_failed = 3,
  base_ambiguous = 4,
  base_missing = 5,
};

// "vellum_merge_invalid", "vellum_merge_timeline_unavailable",
// "vellum_merge_state_unavailable", "vellum_merge_integrity_failed",
// "vellum_merge_base_ambiguous", "vellum_merge_base_missing".
std::string_view code(MergeError error);

template <class T>
using MergeResult = std::expected<T, MergeError>;

// One state in the ancestry of a side: when it became part of the timeline
// it was taken from, and how many parent steps that timeline lies from the
// timeline the walk started on.
struct AncestryPoint {
  std::string state_root;
  std::int64_t time = 0;
  std::uint64_t distance = 0;

  bool operator==(const AncestryPoint&) const = default;
};

namespace vellum_merge {

inline constexpr std::string_view kMergePlanTag = "z88_vellum_merge_plan_v0";
inline constexpr std::size_t kMaxTimelineIdBytes = 192;

// ---- plan -------------------------------------------------------------------------

// The plan between the current heads of two timelines of the project.
MergeResult<MergePlanV0> plan_virtual_merge(std::string_view project_id, std::string_view ours_timeline_id,
                                            std::string_view theirs_timeline_id);
// The plan between two explicit states, each named with the timeline in whose
// ancestry it lies.
MergeResult<MergePlanV0> plan_virtual_merge_for_states(std::string_view project_id,
                                                       std::string_view ours_timeline_id,
                                                       std::string_view ours_state_root,
                                                       std::string_view theirs_timeline_id,
                                                       std::string_view theirs_state_root);
// SHA-256 hex of the plan tag and the six values, joined by line feeds.
std::string merge_id(std::string_view project_id, std::string_view base_state_root,
                     std::string_view ours_timeline_id, std::string_view ours_state_root,
                     std::string_view theirs_timeline_id, std::string_view theirs_state_root);
// The identities of every file of a stored state by path; every blob is read
// and proven against its hash, then dropped.
MergeResult<std::map<std::string, MergeFileIdentity>> state_map(std::string_view project_id,
                                                                std::string_view state_root);
// The decision and result of one path from its three versions.
MergePathPlan decide_path(std::string relative_path, std::optional<MergeFileIdentity> base,
                          std::optional<MergeFileIdentity> ours, std::optional<MergeFileIdentity> theirs);
// The five argument checks shared by state planning and the base search.
MergeResult<void> validate_sides(std::string_view project_id, std::string_view ours_timeline_id,
                                 std::string_view ours_state_root, std::string_view theirs_timeline_id,
                                 std::string_view theirs_state_root);

// ---- common base ----------------------------------------------------------------------

MergeResult<std::string> resolve_merge_base_for_states(std::string_view project_id,
                                                       std::string_view ours_timeline_id,
                                                       std::string_view ours_state_root,
                                                       std::string_view theirs_timeline_id,
                                                       std::string_view theirs_state_root);
// The ancestry of the state in the timeline: the walk, then the cut.
MergeResult<std::vector<AncestryPoint>> ancestry_points_at_state(std::string_view project_id,
                                                                 std::string_view timeline_id,
                                                                 std::string_view state_root);
// The timeline's head moves, head and fork, then those of each parent up to
// the creation of its child; in ancestry order (time descending, distance
// ascending, root ascending), no root twice in a row.
MergeResult<std::vector<AncestryPoint>> ancestry_points(std::string_view project_id, std::string_view timeline_id,
                                                        std::string_view state_root);
// The ancestry cut at the latest occurrence of the selected state; timeline
// unavailable when the state is not in it.
MergeResult<std::vector<AncestryPoint>> ancestry_at_selected_state(const std::vector<AncestryPoint>& points,
                                                                   std::string_view state_root);
MergeResult<std::string> choose_common_base(const std::vector<AncestryPoint>& ours,
                                            const std::vector<AncestryPoint>& theirs);

// ---- JSON -------------------------------------------------------------------------------

// Typed records in field order; absent identities are written as null.
json::OrderedJson to_json(const MergeFileIdentity& identity);
json::OrderedJson to_json(const MergePathPlan& path);
json::OrderedJson to_json(const MergePlanV0& plan);
// Strict readers of the stored forms: object form only, unknown and missing
// keys refused; an optional identity may be missing or null.
std::optional<MergeFileIdentity> identity_from_json(const json::Json& value);
std::optional<MergePathPlan> path_plan_from_json(const json::Json& value);
std::optional<MergePathDecision> decision_from_text(std::string_view text);

}  // namespace vellum_merge
}  // namespace pavo
