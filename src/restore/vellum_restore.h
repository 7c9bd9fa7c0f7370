// Restore plans and the restore journal.
//
// A restore is planned before it touches anything. The plan lists, in
// execution order, every file-system operation that turns the current
// project folder into a captured target state (the whole folder, or chosen
// files only), with per-kind counts, the bytes to write and a hash over all
// of it. The plan holds hashes and lengths, never file contents; execution
// fetches the contents it writes from the state store.
//
// The journal is the file `vellum-restore.v0.json` of the per-user profile
// store: one compact JSON object {"schema_version", "records"} with at most
// one record per project, kept in bytewise order of the plan's project id.
// A record carries its plan, the state of the restore, how far execution got,
// the code that stopped it and the ledger event that closed it. Every step of
// a restore is written here before the next one starts, so that a later
// status read can tell exactly how far an interrupted restore got. A plan
// whose operations are long keeps them in a plan file beside the journal,
// named by the plan hash and written before the journal that names it; the
// journal's record then holds the plan with `operations` null, and the
// operations are read back, and proven by the plan hash, whenever the
// record is answered.
//
// Every journal operation is one transaction: take the profile store's lock,
// read the whole file (at most 4 MiB), parse it strictly (a file written by
// the older v0 schema is upgraded in memory), apply one change to one record,
// serialise the whole journal and replace the file atomically, release the
// lock. A failing change writes nothing; a crash leaves either the old or the
// new file, never a mix. A file that fails the reading rules blocks every
// transaction until it is repaired; nothing here rewrites what it cannot read.
//
// Locking: the page-driven transactions (load, begin, mark as undo, discard)
// fail at once with `vellum_restore_store_failed` when another holder has the
// lock. The transactions that a running restore takes (transition, progress,
// terminal event) wait out a busy lock for up to `profile_store::kBusyLockWait`
// first, so that a page poll or a grant check holding the lock for a moment
// cannot stop a restore half-way. The status read's load waits the same way:
// it is the poll that runs while such a restore takes the lock after every
// operation, from this process or another.
//
// Execution is the one part of a restore that changes the folder. Before the
// first change it proves that the whole plan may run (the current profile's
// grant covers every kind of operation, no operation touches a protected
// path, every target passes the file steps' preflight, every content it
// writes is in the state store with its length, and those that fit the
// content budget are read and proven); then it runs the operations in plan
// order, checks the grant again before each, and journals the progress in
// batches, each batch's files flushed before the journal counts them. It
// stops at the first failure with the record PARTIAL or FAILED and the
// failing code in `last_error`. There is no rollback: undoing part of a
// restore is a new restore.
//
// Everything here runs on the caller's thread and blocks it; nothing is
// cached between calls and no in-process lock is taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "states/vellum_state_store.h"
#include "stores/profile_store.h"
#include "stores/restore_operation.h"
#include "writes/write_authorization.h"
#include "writes/write_runtime.h"

namespace pavo {

// The error of every restore operation, in the order of its code table.
enum class RestoreError : std::uint8_t {
  invalid = 0,                        // "vellum_restore_invalid"
  conflict = 1,                       // "vellum_restore_conflict"
  store_failed = 2,                   // "vellum_restore_store_failed"
  integrity_failed = 3,               // "vellum_restore_integrity_failed"
  authorization_denied = 4,           // "vellum_restore_authorization_denied"
  mutation_failed = 5,                // "vellum_restore_mutation_failed"
  protected_path_blocked = 6,         // "pavo_protected_path_blocked"
  protection_policy_unavailable = 7,  // "pavo_protection_policy_unavailable"
};

std::string_view code(RestoreError error);

template <class T>
using RestoreResult = std::expected<T, RestoreError>;

enum class RestoreScope : std::uint8_t {
  FULL = 0,    // the whole folder; no selected paths
  SUBSET = 1,  // only the selected files; at least one
};

std::string_view restore_scope_text(RestoreScope scope);
std::optional<RestoreScope> parse_restore_scope(std::string_view text);

// The plan. Field order is the key order of its JSON form.
struct RestorePlanV0 {
  std::string schema_version;  // "z88_vellum_restore_plan_v0"
  std::string project_id;
  std::string target_state_root;
  std::string target_coverage_policy_version;
  std::string current_checkpoint_id;
  std::string before_restore_state_root;
  RestoreScope scope = RestoreScope::FULL;
  std::vector<std::string> selected_paths;  // strictly ascending; empty for FULL
  std::vector<RestoreOperation> operations;  // in execution order
  std::uint64_t create_count = 0;
  std::uint64_t replace_count = 0;
  std::uint64_t delete_count = 0;
  std::uint64_t remove_directory_count = 0;
  std::uint64_t ensure_directory_count = 0;
  std::uint64_t mode_update_count = 0;
  std::uint64_t target_write_bytes = 0;  // CREATE and REPLACE lengths
  std::string plan_hash;
  std::int64_t created_at_unix_ms = 0;

  bool operator==(const RestorePlanV0&) const = default;
};

// In order; the JSON text of each member is its own name. COMPLETED,
// PARTIAL, FAILED and UNKNOWN are terminal.
enum class RestoreTransactionStatus : std::uint8_t {
  PREVIEWED = 0,              // plan recorded, nothing authorised
  AUTHORIZED = 1,             // the user confirmed this plan
  BEFORE_STATE_CAPTURED = 2,  // the folder's state before the restore is stored
  MUTATING = 3,               // operations running; the counters tell how far
  RECONCILING = 4,            // all operations done; folder being reconciled
  VERIFIED = 5,               // the restored folder was reconciled and verified
  COMPLETED = 6,
  PARTIAL = 7,  // stopped after at least one operation took effect
  FAILED = 8,   // stopped before any operation took effect
  UNKNOWN = 9,  // the outcome was not established
};

std::string_view restore_status_text(RestoreTransactionStatus status);
std::optional<RestoreTransactionStatus> parse_restore_status(std::string_view text);
bool is_terminal(RestoreTransactionStatus status);

// One restore in the journal. Field order is the key order of its JSON form.
struct RestoreTransactionRecord {
  std::string schema_version;  // "z88_vellum_restore_journal_v1" once read
  std::string restore_id;
  std::optional<std::string> undoes_restore_id;
  RestorePlanV0 plan;
  RestoreTransactionStatus status = RestoreTransactionStatus::PREVIEWED;
  std::uint64_t next_operation_index = 0;  // the next plan operation to run
  std::uint64_t completed_operations = 0;
  std::optional<std::string> last_error;  // code of the failure that stopped execution
  // The ledger event that closed the restore; both present or both absent.
  std::optional<std::string> terminal_event_hash;
  std::optional<std::int64_t> terminal_event_recorded_at_unix_ms;
  std::int64_t updated_at_unix_ms = 0;

  bool operator==(const RestoreTransactionRecord&) const = default;
};

struct RestoreJournal {
  std::string schema_version;
  std::vector<RestoreTransactionRecord> records;

  bool operator==(const RestoreJournal&) const = default;
};

namespace vellum_restore {

inline constexpr std::string_view kPlanSchemaVersion = "z88_vellum_restore_plan_v0";
inline constexpr std::string_view kPlanHashTag = "z88_vellum_restore_plan_hash_v0";
inline constexpr std::string_view kJournalSchemaV0 = "z88_vellum_restore_journal_v0";
inline constexpr std::string_view kJournalSchemaV1 = "z88_vellum_restore_journal_v1";
inline constexpr std::string_view kRestoreIdTag = "z88_vellum_restore_id_v1";

// ---- rules and small helpers --------------------------------------------------

// 1 to 4096 bytes, no control characters, no leading "/", no "\", no empty,
// "." or ".." part.
bool valid_relative_path(std::string_view path);
// Milliseconds since the epoch; `store_failed` for a clock before the epoch
// or out of range.
RestoreResult<std::int64_t> now_ms();
std::string sha256(std::string_view bytes);

// ---- the plan -----------------------------------------------------------------

// Builds, hashes and validates the plan that turns the current files into
// the target files, from identities alone, as the current folder's
// checkpoint and the target state's manifest list them (path, SHA-256,
// length, executable bit): no content is read. `current_entries` are the
// folder's files that the plan may touch (all of them for FULL, the selected
// ones that exist for SUBSET), `target_entries` the target state's files
// likewise, `workspace_paths` every file path of the verified checkpoint.
// Scalars that do not fit together (a coverage policy of another version, a
// malformed id or root) are a `conflict`. A bad or repeated current path is
// `invalid`; a bad current hash, or a bad or repeated target path or blob
// hash, `integrity_failed`.
RestoreResult<RestorePlanV0> build_restore_plan_from_manifests(
    std::string_view project_id, std::string_view target_state_root,
    std::string_view target_coverage_policy_version, std::string_view current_coverage_policy_version,
    std::string_view current_checkpoint_id, std::string_view before_restore_state_root,
    const std::vector<StateManifestEntry>& current_entries, const std::vector<StateManifestEntry>& target_entries,
    RestoreScope scope, const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& workspace_paths);

// `invalid` for a malformed plan, `integrity_failed` for counts, byte total
// or hash that do not match the operations.
RestoreResult<void> validate_plan(const RestorePlanV0& plan);

// SHA-256 over the tag, a line feed and a compact array of the plan's values
// in a fixed order (operations as objects in their declared key order), not
// over canonical JSON. `plan_hash` and `created_at_unix_ms` are not part of it.
RestoreResult<std::string> calculate_plan_hash(const RestorePlanV0& plan);

// The target contents a plan may need, read from the state store and proven
// against their hashes: every file for FULL, the files of the CREATE,
// REPLACE and MODE_UPDATE operations for SUBSET. Any failure, and a path the
// state lacks, is `integrity_failed`. Execution itself reads only what its
// CREATE and REPLACE operations write.
RestoreResult<std::map<std::string, MaterializedStateFile>> target_map(const RestorePlanV0& plan);

// ---- the journal's file form ----------------------------------------------------

// Reads the journal's bytes (nothing for a missing file) strictly and
// answers it in its v1 form: v0 tags upgraded, empty restore ids replaced by
// the legacy id. Records keep their file order.
RestoreResult<RestoreJournal> parse_journal(const std::optional<std::string>& bytes);

// The normal form: compact, keys in field order, every key written (absent
// values as null), strings with only the quotation mark, the backslash and
// characters below U+0020 escaped. A string that is not valid UTF-8 cannot be
// written: `invalid`.
RestoreResult<std::string> write_journal(const RestoreJournal& journal);
// One record in the same form: the body of every answer that returns a record.
RestoreResult<std::string> write_record(const RestoreTransactionRecord& record);
// The record as a generic JSON value (keys sorted), for answers built as
// values; an absent record is null.
json::Json record_value(const std::optional<RestoreTransactionRecord>& record);

// ---- restore ids ----------------------------------------------------------------

// What makes a new restore id unique: the process and the time.
struct RestoreIdSource {
  std::uint64_t process_id = 0;
  std::uint64_t seconds = 0;      // since the epoch
  std::uint32_t nanoseconds = 0;  // below one second
};

// SHA-256 of "z88_vellum_restore_id_v1", "new", project id, plan hash, the
// plan's creation time, the process id and the time in nanoseconds, joined
// by line feeds.
std::string new_restore_id(const RestorePlanV0& plan, const RestoreIdSource& source);
// The same over "legacy", project id, plan hash and creation time: stable
// for a record stored without an id.
std::string legacy_restore_id(const RestorePlanV0& plan);

// This process and the wall clock now; nothing for a clock before the epoch.
std::optional<RestoreIdSource> current_restore_id_source();

// Where a new restore id's process and time come from; nothing fails the
// begin with `store_failed`, as a clock before the epoch does.
using RestoreIdReader = std::function<std::optional<RestoreIdSource>()>;

// ---- the journal transactions ------------------------------------------------------

// The whole journal, read under the lock of `store`; the file is written back
// only when it was missing or its bytes differ from the normal form.
RestoreResult<RestoreJournal> load_journal(const ProfileStore& store);

// The project's record, or none.
RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction(std::string_view project_id);
// The same for a status read: waits out a busy lock.
RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction_waiting(
    std::string_view project_id);

// Records a validated plan as a new restore in PREVIEWED, replacing the
// project's record when that one is finished (COMPLETED, FAILED, or PARTIAL
// or UNKNOWN with its terminal event) or has not started (PREVIEWED,
// AUTHORIZED or BEFORE_STATE_CAPTURED with both counters 0); any other
// record is a `conflict`. The new restore id is made from `id_source`.
RestoreResult<RestoreTransactionRecord> begin_restore_transaction(
    const RestorePlanV0& plan, const RestoreIdReader& id_source = current_restore_id_source);
RestoreResult<RestoreTransactionRecord> begin_restore_transaction_with_undo(
    const RestorePlanV0& plan, std::string_view restore_id, std::optional<std::string_view> undoes_restore_id);

// Moves the record of the plan to `status` along the allowed moves:
// PREVIEWED -> AUTHORIZED -> BEFORE_STATE_CAPTURED -> MUTATING;
// MUTATING -> RECONCILING, PARTIAL, FAILED, UNKNOWN;
// RECONCILING -> VERIFIED, PARTIAL, FAILED, UNKNOWN; VERIFIED -> COMPLETED.
// Waits out a busy lock.
RestoreResult<RestoreTransactionRecord> transition_restore_transaction(std::string_view project_id,
                                                                       std::string_view plan_hash,
                                                                       RestoreTransactionStatus status);

// Execution's progress: sets both counters, the status (no move check) and
// the last error (none clears it). Waits out a busy lock.
RestoreResult<RestoreTransactionRecord> persist_progress(std::string_view project_id, std::string_view plan_hash,
                                                         std::uint64_t next_operation_index,
                                                         std::uint64_t completed_operations,
                                                         RestoreTransactionStatus status,
                                                         std::optional<std::string_view> last_error);

// Ties a fresh, unstarted preview to the restore it undoes.
RestoreResult<RestoreTransactionRecord> mark_restore_as_undo(std::string_view project_id,
                                                             std::string_view restore_id,
                                                             std::string_view undoes_restore_id);

// Binds the ledger event that closed the restore to its record. A repeat
// with the same hash answers the record unchanged. Waits out a busy lock.
RestoreResult<RestoreTransactionRecord> record_terminal_event(std::string_view project_id,
                                                              std::string_view restore_id,
                                                              std::string_view event_hash,
                                                              std::int64_t recorded_at_unix_ms);

// Removes a record that has not started; false when the project has none.
RestoreResult<bool> discard_restore_preview(std::string_view project_id);


// ---- execution -------------------------------------------------------------------

// The right a grant must give for an operation of this kind.
WriteRight required_right(RestoreOperationKind kind);

// A file step's failure as a restore error: before any change a sensitive
// target means a protected path; once the folder changes it is a conflict.
RestoreError preflight_error(WriteError error);
RestoreError execution_error(WriteError error);

// What execution asks of the grants and of the folder. Production uses
// `real_execution_steps`; a test wraps one member to fail or to act at a
// chosen step and keeps the other real.
struct ExecutionSteps {
  std::function<std::expected<ProjectGrantAuthorization, WriteAuthError>(std::string_view project_id,
                                                                         WriteRight right)>
      authorize;
  std::function<write_runtime::RestoreFsResult(const std::filesystem::path& root, std::string_view relative_path,
                                               const write_runtime::RestoreFsOperation& operation)>
      file_step;
  // Makes the file steps run so far durable; called before progress that
  // counts them is journaled. None: the steps flush themselves.
  std::function<std::expected<void, WriteError>()> flush;
};

// The grant check through a `GrantCheckCache` of these steps' own (what
// `write_authorization::authorize_current_profile_project` answers, read
// again only when a grant file changed), and `write_runtime::execute_restore_fs`
// with one flush batch for the run.
ExecutionSteps real_execution_steps();

// Contents held in memory by a run, at most.
inline constexpr std::uint64_t kContentBudgetBytes = 64ull << 20;

// How a run holds contents and journals its progress. Production passes the
// defaults.
struct ExecutionOptions {
  // The contents of CREATE and REPLACE operations are read and proven before
  // the first change and held until their step as long as they fit; the
  // others are read and proven right before their step, and one that fails
  // there stops the run as a failed file step does.
  std::uint64_t content_budget_bytes = kContentBudgetBytes;
  // Progress is journaled after this many operations or this long,
  // whichever comes first, and at every stop and after the last operation.
  std::uint64_t progress_every_operations = 256;
  std::chrono::milliseconds progress_every{200};
};

// The grant a whole plan runs under.
struct PlanAuthorization {
  std::filesystem::path root;  // the project folder for the whole run
  std::uint64_t registry_revision = 0;
  std::string transaction_hash;
};

// Asks the grant once per distinct right, in the order the operations first
// need them; all answers must agree on root, revision and transaction hash
// (`conflict` otherwise). A plan without operations, or a refused right, is
// `authorization_denied`; a store lock still busy after the wait is
// `store_failed`.
RestoreResult<PlanAuthorization> preauthorize_plan(const RestorePlanV0& plan,
                                                   const ExecutionSteps& steps = real_execution_steps());

// The file step of a plan operation with the target contents it needs.
// `invalid` for a missing expected hash; `integrity_failed` when the target
// file is missing or its hash, length or executable bit differs from the
// plan's.
RestoreResult<write_runtime::RestoreFsOperation> fs_operation(
    const RestoreOperation& operation, const std::map<std::string, MaterializedStateFile>& targets);

// Builds every file step and runs the file steps' preflight on it; touches
// nothing.
RestoreResult<void> preflight_plan_targets(const std::vector<RestoreOperation>& operations,
                                           const std::map<std::string, MaterializedStateFile>& targets);

// Runs the operations of the project's record, which must be
// BEFORE_STATE_CAPTURED with this plan hash and no progress (`conflict`
// otherwise, no record `invalid`). Answers the record as last written:
// RECONCILING when every operation ran. A failure before the record moves
// to MUTATING leaves the journal untouched. A file step that fails after
// its change is in place (only its flush failed) counts as done, and one
// that changed the folder at all makes the record PARTIAL, never FAILED:
// the record never tells less than the folder went through.
RestoreResult<RestoreTransactionRecord> execute_restore(std::string_view project_id, std::string_view plan_hash,
                                                        const ExecutionSteps& steps = real_execution_steps(),
                                                        const ExecutionOptions& options = {});

}  // namespace vellum_restore
}  // namespace pavo
