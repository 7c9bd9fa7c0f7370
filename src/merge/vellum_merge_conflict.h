// Merge drafts: the persisted working record of one three-way merge, with the
// plan's paths, the conflicts the line merge settled by itself, the conflicts
// left to the user with their resolutions, and the count still open.
//
// The first draft of a merge is built from its plan: conflicting text files
// whose two sides each changed one contiguous block of lines, the blocks
// strictly apart, are merged here (the line merge); every other conflicting
// path becomes a conflict of one of nine types, and two more kinds come from
// paths the plan settles (a base file both sides moved to different places,
// and a file of the result below another file of the result). Conflict ids
// hash the merge, the type, the path and the sorted related paths, so the
// same plan always yields the same ids. The builder reads the states' files
// through the state store and opens the drafts database only once all reads
// are done; it never changes a stored draft.
//
// Drafts live in `vellum-merge-drafts.v0.sqlite3` in the profile store's
// `profiles` folder, one row per merge id in `vellum_merge_drafts`, written
// through the revisioned JSON-row store (merge/merge_row_store.h): the compact
// JSON of the validated draft with an optimistic revision, 1 for a new row and
// one more for every later write that names the stored revision. A draft is
// validated before every write and after every read; a stored text that the
// strict reader refuses is an integrity failure.
//
// Every operation opens its own connection (or takes the caller's) and uses
// it from one thread; no lock of this process guards the store, SQLite's
// immediate transactions serialise the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "merge/merge_row_store.h"
#include "merge/vellum_merge.h"

namespace pavo {

// The class of a conflict; the value order is the order of the conflicts of
// one path.
enum class MergeConflictType : std::uint8_t {
  content = 0,
  delete_modify = 1,
  rename_modify = 2,
  rename_rename = 3,
  path_collision = 4,
  directory_file = 5,
  binary = 6,
  mode_or_symlink = 7,
  unknown = 8,
};

enum class MergeResolutionState { open, resolved };
enum class MergeResolutionKind { ours, theirs, manual_utf8 };

// A conflicting path that the line merge settled; final once made.
struct MergeAutoResolutionV0 {
  std::string relative_path;
  MergeFileIdentity result;
  std::string merged_utf8;

  bool operator==(const MergeAutoResolutionV0&) const = default;
};

// One path decided by a resolution; an absent result removes the path.
struct MergeResolvedPathV0 {
  std::string relative_path;
  std::optional<MergeFileIdentity> result;

  bool operator==(const MergeResolvedPathV0&) const = default;
};

struct MergeConflictResolution {
  MergeResolutionKind kind = MergeResolutionKind::ours;
  std::optional<MergeFileIdentity> result;  // what the conflict's own path takes
  std::optional<std::string> manual_utf8;   // MANUAL_UTF8 only
  std::vector<MergeResolvedPathV0> path_results;

  bool operator==(const MergeConflictResolution&) const = default;
};

struct MergeConflictV0 {
  std::string conflict_id;
  std::string merge_id;
  MergeConflictType conflict_type = MergeConflictType::unknown;
  std::string relative_path;
  std::vector<std::string> related_paths;  // ascending by bytes, no duplicates
  std::optional<MergeFileIdentity> base;
  std::optional<MergeFileIdentity> ours;
  std::optional<MergeFileIdentity> theirs;
  MergeResolutionState resolution_state = MergeResolutionState::open;
  std::optional<MergeConflictResolution> resolution;

  bool operator==(const MergeConflictV0&) const = default;
};

struct MergeDraftV0 {
  std::string schema_version;
  std::string merge_id;
  std::string project_id;
  std::string base_state_root;
  std::string ours_timeline_id;
  std::string ours_state_root;
  std::string theirs_timeline_id;
  std::string theirs_state_root;
  std::uint64_t plan_path_count = 0;
  std::vector<MergePathPlan> paths;
  std::vector<MergeAutoResolutionV0> auto_resolutions;  // strictly ascending by path
  std::vector<MergeConflictV0> conflicts;
  std::uint64_t unresolved_required_conflicts = 0;  // conflicts still OPEN
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  bool operator==(const MergeDraftV0&) const = default;
};

enum class MergeConflictError : std::uint8_t {
  invalid = 0,
  store_failed = 1,
  integrity_failed = 2,
  state_unavailable = 3,
  revision_conflict = 4,
};

// "vellum_merge_conflict_invalid", "vellum_merge_conflict_store_failed",
// "vellum_merge_conflict_integrity_failed",
// "vellum_merge_conflict_state_unavailable",
// "vellum_merge_conflict_revision_conflict".
std::string_view code(MergeConflictError error);

template <class T>
using MergeConflictResult = std::expected<T, MergeConflictError>;

// A draft read from the store with the revision it was stored under.
struct StoredMergeDraft {
  MergeDraftV0 draft;
  std::int64_t revision = 0;
};

// One contiguous edit of a side against the base, in base line indices: the
// half-open range [start, end) is replaced by `replacement` (start == end is
// an insertion before base line `start`). The lines view the side's text,
// which must outlive the edit.
struct TextEdit {
  std::vector<std::string_view> replacement;
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const TextEdit&) const = default;
};

enum class MergeSide { ours, theirs };

namespace vellum_merge_conflict {

inline constexpr std::string_view kDraftSchemaVersion = "z88_vellum_merge_draft_v0";
inline constexpr merge_row_store::RowTable kDraftsTable{
    "vellum-merge-drafts.v0.sqlite3", "vellum_merge_drafts", "draft_json", "idx_s10_merge_draft_project_updated"};

// "CONTENT", "DELETE_MODIFY", … as written in drafts.
std::string_view conflict_type_text(MergeConflictType type);
// "Content", "DeleteModify", … as hashed into conflict ids.
std::string_view conflict_type_id_text(MergeConflictType type);
std::optional<MergeConflictType> conflict_type_from_text(std::string_view text);
// "OPEN", "RESOLVED".
std::string_view resolution_state_text(MergeResolutionState state);
// "OURS", "THEIRS", "MANUAL_UTF8".
std::string_view resolution_kind_text(MergeResolutionKind kind);

// ---- records ---------------------------------------------------------------------------

// The structural checks made before every write and after every read:
// invalid, or integrity failed for a conflict of another merge.
MergeConflictResult<void> validate_draft(const MergeDraftV0& draft);

// The bytes of one file of a captured state, nothing when the state has no
// such path; integrity failed for damaged data, else state unavailable.
MergeConflictResult<std::optional<std::vector<std::uint8_t>>> materialized_bytes(std::string_view project_id,
                                                                                 std::string_view state_root,
                                                                                 std::string_view relative_path);

// Typed JSON in field order; absent values written as null.
json::OrderedJson to_json(const MergeDraftV0& draft);
json::OrderedJson to_json(const MergeConflictV0& conflict);
json::OrderedJson to_json(const MergeAutoResolutionV0& resolution);
json::OrderedJson to_json(const MergeConflictResolution& resolution);
json::OrderedJson to_json(const MergeResolvedPathV0& path);
// The compact text of a draft; invalid when a text field is not UTF-8 (the
// text would not hold the record).
MergeConflictResult<std::string> draft_text(const MergeDraftV0& draft);

// Strict readers: object form only; unknown, repeated and missing required
// keys refused; enumeration texts exact.
std::optional<MergeDraftV0> read_draft(std::string_view text);
std::optional<MergeDraftV0> draft_from_json(const json::Json& value);
std::optional<MergeConflictV0> conflict_from_json(const json::Json& value);
std::optional<MergeAutoResolutionV0> auto_resolution_from_json(const json::Json& value);
std::optional<MergeConflictResolution> resolution_from_json(const json::Json& value);
std::optional<MergeResolvedPathV0> resolved_path_from_json(const json::Json& value);

// ---- the first draft ---------------------------------------------------------------------

// Builds the first draft of the plan (automatic resolutions, then the
// conflicts less the CONTENT ones the line merge settled) and stores it as a
// new row: revision 1, or revision conflict when the merge has a draft.
MergeConflictResult<StoredMergeDraft> create_merge_draft(const MergePlanV0& plan);

// The conflicts of the plan from three passes (classification of CONFLICT
// entries, base files moved away on both sides, a file below a file of the
// result), sorted by path, type and id, one per id.
MergeConflictResult<std::vector<MergeConflictV0>> build_conflicts(const MergePlanV0& plan);

// The paths (other than `relative_path`) that the base lacks and where the
// side holds exactly the base version: where that side moved the file.
std::vector<std::string> base_rename_targets(const std::vector<MergePathPlan>& paths, std::string_view relative_path,
                                             const MergeFileIdentity& base, MergeSide side);

// The paths decided without conflict that the merged result holds, ascending.
std::vector<std::string> planned_result_paths(const std::vector<MergePathPlan>& paths);

// An OPEN conflict at the entry's path with its three versions; the related
// paths are sorted and made unique before the id is taken.
MergeConflictV0 conflict_from_path(std::string_view merge_id, const MergePathPlan& entry, MergeConflictType type,
                                   std::vector<std::string> related_paths);

// SHA-256 hex of "z88_vellum_merge_conflict_v0", the merge id, the type's id
// text, the path and the related paths, joined by line feeds.
std::string conflict_id(std::string_view merge_id, MergeConflictType type, std::string_view relative_path,
                        const std::vector<std::string>& related_paths);

// The resolution of one conflict: for OURS and THEIRS the chosen side of the
// conflict and of every path it names, as the draft's paths give them; for
// MANUAL_UTF8 the identity of the text (with `manual_executable`) at the
// conflict's own path only. The caller has checked that the kind fits.
MergeConflictResolution resolution_result(MergeResolutionKind kind, const MergeConflictV0& conflict,
                                          const std::vector<MergePathPlan>& paths,
                                          std::string_view manual_utf8 = {}, bool manual_executable = false);

// ---- line merge ---------------------------------------------------------------------------

// Contents above this many bytes never take part in the line merge.
inline constexpr std::size_t kMaxLineMergeBytes = 1'048'576;

// The merged texts of the plan's CONFLICT paths that the line merge settles,
// ascending by path; a failed read of a state file ends the whole build.
MergeConflictResult<std::vector<MergeAutoResolutionV0>> build_auto_resolutions(const MergePlanV0& plan);

// Both sides' changes when each side changed one contiguous block of lines
// and the blocks have an untouched base line between them; else nothing.
std::optional<std::string> try_non_overlapping_text_merge(std::string_view base, std::string_view ours,
                                                          std::string_view theirs);

// The one edit that turns the base lines into the side lines, found from the
// common leading lines and then the common trailing lines; nothing when the
// lists are equal.
std::optional<TextEdit> single_text_edit(const std::vector<std::string_view>& base,
                                         const std::vector<std::string_view>& side);

// The text cut after every line feed; each line keeps its line feed, a last
// line without one holds the rest, and an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// ---- drafts database ----------------------------------------------------------------------

using Connection = merge_row_store::Connection;

MergeConflictResult<Connection> open_connection();
MergeConflictResult<void> initialize_schema(SQLite::Database& db);
// The project's draft of the merge id, validated, or nothing.
MergeConflictResult<std::optional<StoredMergeDraft>> load_draft_with_connection(SQLite::Database& db,
                                                                                std::string_view project_id,
                                                                                std::string_view merge_id);
// Validates and writes the draft when `expected_revision` is the stored
// revision (absent: the draft must be new); answers the new revision.
MergeConflictResult<std::int64_t> persist_draft_with_connection(SQLite::Database& db, const MergeDraftV0& draft,
                                                                std::optional<std::int64_t> expected_revision);

}  // namespace vellum_merge_conflict
}  // namespace pavo
