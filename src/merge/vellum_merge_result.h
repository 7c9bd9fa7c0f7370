// Prepared merge results: the merged tree of one complete merge draft, stored
// as a captured state, with the record that names the merge, its result state,
// the state the folder must hold before the merge is written into it, and the
// result's lifecycle; and the completion that records the merge in the ledger.
//
// Preparation derives the result's files from the draft's plan, its line
// merges and its resolutions (later conflicts override earlier ones), proves
// every text that only the merge produced against the identity the draft
// gives it, refuses a tree that holds a file and another file below it (no
// folder could hold both), stores the tree through the state store, verifies
// it afresh and writes the record with revision 1. A failure before the state
// is stored writes nothing; a later one leaves only an unreferenced state.
//
// Records live in `vellum-merge-results.v0.sqlite3` in the profile store's
// `profiles` folder, one row per merge id in `vellum_merge_results`, written
// through the revisioned JSON-row store (merge/merge_row_store.h): the compact
// JSON of the validated record with an optimistic revision, 1 for a new row
// and one more for every write that names the stored revision. A record is
// validated before every write and after every read.
//
// Completion appends "merge.completed" to the project's ledger chain, links
// the result state to that event, and only then moves the record from
// PREPARED to COMPLETED under the caller's revision. The event holds no time
// of its own making: the caller passes the completion time, so a completion
// that stopped after the event was written replays the very same event when
// it is run again with the same time. A COMPLETED record is answered as it
// stands.
//
// Every operation is synchronous and blocking, opens its own connections and
// uses them from the calling thread; nothing is locked in the process. The
// ledger, the state store and the results database each serialise writers
// with immediate transactions; there is no transaction across them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "merge/merge_row_store.h"
#include "merge/vellum_merge.h"
#include "merge/vellum_merge_conflict.h"
#include "states/vellum_state_store.h"

namespace pavo {

enum class MergePreparedStatus : std::uint8_t { prepared = 0, completed = 1, aborted = 2 };

struct MergeProvenanceV0 {
  std::string merge_id;
  std::string project_id;
  std::string base_state_root;
  std::string ours_timeline_id;  // the target timeline
  std::string ours_state_root;
  std::string theirs_timeline_id;  // the source timeline
  std::string theirs_state_root;
  std::string result_state_root;
  std::string pre_merge_state_root;
  std::string canonical_action_after_materialization;  // "merge.completed"
  std::vector<std::string> relation_kinds;             // the completion event's state reference kinds

  bool operator==(const MergeProvenanceV0&) const = default;
};

struct MergePreparedResultV0 {
  std::string schema_version;
  std::string merge_id;
  std::string project_id;
  std::string result_state_root;
  std::string pre_merge_state_root;  // the draft's ours state: what the folder holds before
  std::string coverage_policy_version;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  MergePreparedStatus status = MergePreparedStatus::prepared;
  MergeProvenanceV0 provenance;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;  // the completion time once COMPLETED

  bool operator==(const MergePreparedResultV0&) const = default;
};

enum class MergeResultError : std::uint8_t {
  invalid = 0,
  conflict = 1,
  store_failed = 2,
  integrity_failed = 3,
  state_unavailable = 4,
};

// "vellum_merge_result_invalid", "vellum_merge_result_conflict",
// "vellum_merge_result_store_failed", "vellum_merge_result_integrity_failed",
// "vellum_merge_result_state_unavailable".
std::string_view code(MergeResultError error);

template <class T>
using MergeResultOutcome = std::expected<T, MergeResultError>;

// A record as stored, with the revision it was stored under.
struct StoredMergeResult {
  MergePreparedResultV0 result;
  std::int64_t revision = 0;

  bool operator==(const StoredMergeResult&) const = default;
};

// The merged tree before it is stored: every file by path (bytewise order),
// and the bytes of the texts the merge itself produced by their blob hash.
struct FrozenResultMap {
  std::map<std::string, MergeFileIdentity> files;
  std::map<std::string, std::string> contents;
};

namespace vellum_merge_result {

inline constexpr std::string_view kResultSchemaVersion = "z88_vellum_merge_result_v0";
inline constexpr std::string_view kCompletedAction = "merge.completed";
inline constexpr merge_row_store::RowTable kResultsTable{"vellum-merge-results.v0.sqlite3", "vellum_merge_results",
                                                         "result_json", "idx_s10_merge_result_project_updated"};

// "PREPARED", "COMPLETED", "ABORTED".
std::string_view status_text(MergePreparedStatus status);
std::optional<MergePreparedStatus> status_from_text(std::string_view text);
// "merge_base", "merge_ours", "merge_theirs", "merge_result", "pre_merge_state".
const std::vector<std::string>& relation_kinds();

// ---- preparation --------------------------------------------------------------------------

// Builds, stores and verifies the result state of a complete draft and writes
// its record as new (revision 1), or, with `replacing`, over the stored
// record of that revision (a result prepared from an earlier version of the
// draft). The caller has loaded the draft and checked its revision; the
// drafts database is not read.
MergeResultOutcome<StoredMergeResult> prepare_merge_result(const MergeDraftV0& draft,
                                                           std::optional<std::int64_t> replacing = std::nullopt);

// Whether `result` holds the tree that the draft's decisions and
// resolutions make now: its state root is that of the draft's result files
// under the result's coverage policy. A conflict resolved again after the
// result was prepared makes another tree.
MergeResultOutcome<bool> made_from(const MergePreparedResultV0& result, const MergeDraftV0& draft);

// The result files of the draft with the merge's own texts, each text proven
// against its identity: conflict for an incomplete draft or a file below
// another file, integrity failed for malformed hashes, resolutions whose
// paths do not match their conflict, or texts that do not match.
MergeResultOutcome<FrozenResultMap> frozen_result_map(const MergeDraftV0& draft);

// The files as the state store takes them, in path order.
std::vector<StateIdentityInput> identities(const std::map<std::string, MergeFileIdentity>& files);

// ---- records and their database ---------------------------------------------------------------

// Structural checks before every write and after every read; invalid on failure.
MergeResultOutcome<void> validate_prepared(const MergePreparedResultV0& result);

// Typed JSON in field order: the stored form and the `prepared` member of the
// materialization answers.
json::OrderedJson to_json(const MergeProvenanceV0& provenance);
json::OrderedJson to_json(const MergePreparedResultV0& result);
// The compact text; invalid when a text field is not UTF-8.
MergeResultOutcome<std::string> result_text(const MergePreparedResultV0& result);
// Strict readers: object form only, every key required, unknown and repeated
// keys refused, the status text exact.
std::optional<MergePreparedResultV0> read_result(std::string_view text);
std::optional<MergePreparedResultV0> result_from_json(const json::Json& value);
std::optional<MergeProvenanceV0> provenance_from_json(const json::Json& value);

using Connection = merge_row_store::Connection;

MergeResultOutcome<Connection> open_connection();
MergeResultOutcome<void> initialize_schema(SQLite::Database& db);
// The project's record of the merge id, validated, or nothing.
MergeResultOutcome<std::optional<StoredMergeResult>> load_with_connection(SQLite::Database& db,
                                                                          std::string_view project_id,
                                                                          std::string_view merge_id);
// The same on a connection of its own.
MergeResultOutcome<std::optional<StoredMergeResult>> load_prepared_merge_result(std::string_view project_id,
                                                                                std::string_view merge_id);
// Validates and writes the record when `expected_revision` is the stored
// revision of its merge id (absent: the record must be new); answers the new
// revision.
MergeResultOutcome<std::int64_t> persist_with_connection(SQLite::Database& db, const MergePreparedResultV0& result,
                                                         std::optional<std::int64_t> expected_revision);

// Milliseconds since the epoch; store failed before the epoch or out of range.
MergeResultOutcome<std::int64_t> now_ms();

// ---- completion ----------------------------------------------------------------------------

// Records the merge in the ledger, links the result state to the event and
// marks the record COMPLETED at `expected_revision`; answers the stored
// record and its new revision. A COMPLETED record at that revision is
// answered unchanged; ABORTED, or another revision, is a conflict. The same
// time gives the same event, so a retry after a failed link or write replays
// it.
MergeResultOutcome<StoredMergeResult> complete_prepared_merge_result(std::string_view project_id,
                                                                     std::string_view merge_id,
                                                                     std::int64_t expected_revision,
                                                                     std::int64_t completed_at_unix_ms);

}  // namespace vellum_merge_result
}  // namespace pavo
