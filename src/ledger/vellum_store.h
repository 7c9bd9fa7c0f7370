// The per-user project-history ledger: one SQLite database in which the
// events of every project are validated, canonicalised and chained by
// SHA-256 to their predecessor, idempotently per producer identity; with
// integrity checkpoints, full and quick chain verification, the query
// projection that the chronicle reads, and the narrow lookups that other
// subsystems need.
//
// Every operation opens its own connection, does its work and drops the
// connection before it returns; any thread may call any operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/json.h"

namespace pavo {

// The one-byte error of every ledger-store operation. The value is fixed;
// `code` gives the text that callers pass on.
enum class StoreError : std::uint8_t {
  vellum_invalid = 0,              // malformed or out-of-bounds input
  vellum_version_unsupported = 1,  // schema version this program does not know
  vellum_integrity_conflict = 2,   // contradicts what is stored
  vellum_store_failed = 3,         // database, file system or clock failed
  vellum_integrity_failed = 4,     // stored data is damaged
};

std::string_view code(StoreError error);

using JsonList = std::vector<json::Json>;

// Idempotency key of an event, unique over the ledger database.
struct ProducerIdentity {
  std::string producer_type;         // 1..128 bytes of valid text
  std::string producer_instance_id;  // 1..256 bytes
  std::string producer_event_id;     // 1..256 bytes
};

// One event as a producer hands it to `ingest`.
struct CanonicalEventInput {
  std::string event_id;     // 1..256 bytes, unique over the database
  std::string project_id;   // 1..256 bytes
  std::string occurred_at;  // 1..128 bytes: decimal milliseconds or an RFC 3339 time
  std::string recorded_at;  // 1..128 bytes, stored unchanged
  ProducerIdentity identity;
  json::Json producer;       // an object with a non-blank string `kind`
  json::Json actor;          // any JSON value
  std::string action;        // 1..256 bytes
  std::string result;        // "success", "failed", "blocked" or "unknown"
  JsonList target_refs;
  JsonList state_refs;
  JsonList evidence_refs;
  JsonList artifact_refs;
  JsonList relations;
  std::string sensitivity;  // "sensitive", "internal" or "public"
};

// The stored event that `ingest` answers, for a new event and a replay alike.
struct StoredEvent {
  std::int64_t sequence = 0;  // global insertion order over all projects
  std::string project_id;
  std::int64_t chain_position = 0;  // 1, 2, 3, ... within the project
  std::string predecessor_hash;     // previous event's hash, or 64 "0"
  std::string event_hash;
  std::string canonical_immutable_json;

  bool operator==(const StoredEvent&) const = default;
};

// One restore event as `recent_restore_events` answers it.
struct RestoreTruthEvent {
  std::int64_t sequence = 0;
  std::string event_hash;
  json::Json truth;
};

// One sealed segment of a project's chain. Field order is the column order,
// the JSON key order and the insert parameter order.
struct IntegrityCheckpoint {
  std::string checkpoint_id;  // "checkpoint:" + 64 lowercase hex
  std::string project_id;
  std::int64_t checkpoint_sequence = 0;  // 1, 2, 3, ... per project
  std::int64_t chain_position_end = 0;
  std::int64_t event_count_in_segment = 0;
  std::string first_event_hash;
  std::string last_event_hash;
  std::string previous_checkpoint_hash;  // 64 "0" for the first
  std::int64_t created_at_unix_ms = 0;
  std::string schema_version;  // "z88_vellum_checkpoint_v1"
  std::string checkpoint_hash;

  bool operator==(const IntegrityCheckpoint&) const = default;
};

// The outcome of a verification. An integrity issue is a result, not an error.
struct IntegrityVerification {
  std::string status;  // "VERIFIED" or "INTEGRITY_ISSUE"
  std::string mode;    // "FULL" or "QUICK"
  std::uint64_t checked_event_count = 0;
  std::optional<std::string> chain_head_hash;
  std::optional<std::string> latest_checkpoint_hash;
  std::optional<std::int64_t> first_failure_position;
  std::optional<std::string> error_code;

  static IntegrityVerification verified(std::string mode, std::uint64_t count,
                                        std::optional<std::string> chain_head,
                                        std::optional<std::string> latest_checkpoint);
  static IntegrityVerification integrity_issue(std::string mode, std::uint64_t count,
                                               std::optional<std::string> chain_head,
                                               std::optional<std::string> latest_checkpoint,
                                               std::int64_t position, std::string code);
  bool operator==(const IntegrityVerification&) const = default;
};

namespace vellum_store {

inline constexpr std::string_view kEventSchemaVersion = "z88_vellum_event_v0";
inline constexpr std::string_view kCheckpointSchemaVersion = "z88_vellum_checkpoint_v1";
inline constexpr std::string_view kQueryProjectionSchemaVersion = "s5_query_projection_v1";
inline constexpr std::string_view kGenesisPredecessor =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view kDatabaseFile = "vellum.v1.sqlite3";
inline constexpr std::int64_t kSchemaVersion = 3;
// Canonical truth and immutable texts are each at most this many bytes.
inline constexpr std::size_t kMaxCanonicalBytes = 1048576;

using Connection = std::unique_ptr<SQLite::Database>;

// ---- database ---------------------------------------------------------

// A ready connection to the current user's ledger: the per-user folders
// made sure of, the file pre-created 0600, busy timeout 2 s, foreign keys,
// WAL, synchronous FULL, schema at version 3 (the schema batch runs only
// while the file's `user_version` is below 3).
std::expected<Connection, StoreError> open_connection();
// The same on a ledger file at another place (a staging database of a
// history import or a package check); its folder must exist, a missing file
// is created 0600.
std::expected<Connection, StoreError> open_connection(const std::filesystem::path& path);
// Brings the schema to version 3; refuses a version above 3 or negative.
std::expected<void, StoreError> initialize_schema(SQLite::Database& db);

// ---- canonical JSON and hashing (pure) ----------------------------------

std::expected<std::string, StoreError> canonical_json(const json::Json& value);
json::Json truth_value(const CanonicalEventInput& input);
json::Json immutable_value(const CanonicalEventInput& input, std::string_view predecessor_hash);
// A truth object with its member `integrity` set (replaced when present) to
// an object whose only member is `predecessor_hash`.
json::Json immutable_value(json::Json truth, std::string_view predecessor_hash);
// SHA-256 over "z88_vellum_event_v0\n" + predecessor + "\n" + immutable JSON.
std::string event_hash(std::string_view predecessor_hash, std::string_view canonical_immutable_json);
std::string sha256hex_bytes(std::string_view bytes);
std::string sha256hex_bytes(std::span<const std::uint8_t> bytes);
bool valid_text(std::string_view text, std::size_t max_bytes);
std::expected<std::int64_t, StoreError> now_unix_ms();
// The member `key` of an object when it is a string.
std::optional<std::string> json_object_text(const json::Json& value, std::string_view key);

// ---- replay identity (pure) ---------------------------------------------

std::expected<json::Json, StoreError> identity_truth_value(const json::Json& truth);
std::expected<bool, StoreError> identity_truth_matches(const json::Json& stored,
                                                       const json::Json& incoming);
bool has_pavo_write_room_lease_provenance(const json::Json& value);
void strip_pavo_write_room_lease_provenance(json::Json& value);

// ---- ingestion ------------------------------------------------------------

// The only way new events enter the ledger. Validates, canonicalises and, in
// one immediate transaction, either replays the stored event of the same
// producer identity or appends the event to its project's chain.
std::expected<StoredEvent, StoreError> ingest(const CanonicalEventInput& input);

// What `ingest_all` stored, in input order, and the error that stopped it.
struct IngestBatch {
  std::vector<StoredEvent> stored;
  std::optional<StoreError> error;
};
// `ingest` of each event in order over one connection and one transaction:
// the same events, hashes and chain as separate calls. The first failure
// stops the batch; the events before it stay stored (`stored`), the failing
// one and those after it are not.
IngestBatch ingest_all(std::span<const CanonicalEventInput> inputs);

// ---- lookups ----------------------------------------------------------------

std::expected<std::optional<json::Json>, StoreError> event_truth_for_producer_identity(
    std::string_view producer_type, std::string_view producer_instance_id,
    std::string_view producer_event_id);
// Whether any event of any project is stored under this event id.
std::expected<bool, StoreError> event_id_recorded(std::string_view event_id);
// Newest first, at most `limit` (1..512) events whose action begins "restore.".
std::expected<std::vector<RestoreTruthEvent>, StoreError> recent_restore_events(
    std::string_view project_id, std::uint64_t limit);
// Hashes, in chain order, of the project's events that reference the
// workspace checkpoint in `state_refs` or else in `evidence_refs`.
std::expected<std::vector<std::string>, StoreError> event_hashes_for_workspace_checkpoint(
    std::string_view project_id, std::string_view checkpoint_id);

// ---- integrity checkpoints ----------------------------------------------

std::expected<IntegrityCheckpoint, StoreError> create_integrity_checkpoint(std::string_view project_id);
// Hash over fields 1..10; the record's own `checkpoint_hash` is not read.
std::expected<std::string, StoreError> checkpoint_hash(const IntegrityCheckpoint& checkpoint);
// Reads the 11 columns of a checkpoint row in field order. Throws
// SQLite::Exception for a column of another type (callers map it).
IntegrityCheckpoint row_to_checkpoint(SQLite::Statement& row);
// The JSON form: the 11 keys in field order.
json::OrderedJson checkpoint_to_json(const IntegrityCheckpoint& checkpoint);
// Reads an object (keys in any order, all 11 required, others ignored) or an
// array of the 11 values in field order: `vellum_invalid` otherwise.
std::expected<IntegrityCheckpoint, StoreError> checkpoint_from_json(const json::Json& value);
// null is absent; anything else must be a checkpoint.
std::expected<std::optional<IntegrityCheckpoint>, StoreError> optional_checkpoint_from_json(
    const json::Json& value);

// ---- verification -------------------------------------------------------

// Walks the project's rows from `start_position` on; runs inside a caller's
// transaction when there is one.
std::expected<IntegrityVerification, StoreError> verify_event_rows(
    SQLite::Database& db, std::string_view project_id, std::int64_t start_position,
    std::string_view expected_predecessor, std::string_view mode,
    std::optional<std::string> latest_checkpoint_hash);
std::expected<IntegrityVerification, StoreError> verify_project_full(std::string_view project_id);
std::expected<IntegrityVerification, StoreError> verify_project_quick(std::string_view project_id);

// ---- query keys (pure) ----------------------------------------------------

std::optional<std::string> actor_key(const json::Json& truth);
std::optional<std::string> thread_key(const json::Json& truth);
// `refs` is the reference list member, or nullptr when the truth has none.
std::optional<std::string> explicit_ref(const json::Json* refs);
std::optional<std::int64_t> occurred_at_unix_ms(std::string_view text);
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// ---- query projection -----------------------------------------------------

// Projects every event of the project that has no projection row yet, in
// one immediate transaction, all or nothing. Events are only appended, so
// the pending ones are those after the newest projected `sequence`; a
// caught-up project costs a few index seeks, whatever its history.
std::expected<void, StoreError> ensure_query_projection(std::string_view project_id);
std::vector<std::pair<std::string, std::string>> projection_target_refs(const json::Json& truth);

// ---- readable truths (pure) -------------------------------------------------

// The members the chronicle reads of every event it shows: an object with
// "artifact_refs" a list, "target_refs" absent or a list, "event_id",
// "project_id", "occurred_at", "recorded_at", "action", "result" and
// "sensitivity" strings, "producer" and "actor" present (any value), and
// "state_refs", "evidence_refs" and "relations" lists.
bool chronicle_readable(const json::Json& truth);
// Whether every reader of stored events can read this truth back: the query
// projection (the truth names `project_id`, its producer has a non-blank
// kind, its action, result and event id are strings and its time converts)
// and the chronicle. An event that no reader can read would block the
// project's projection and chronicle for good, so rows that enter the
// ledger without `ingest` are held to this; `ingest` builds every truth so
// that it holds. The truth text is read as every reader reads it.
bool truth_readable(std::string_view project_id, std::string_view truth_json);

// ---- test seams -------------------------------------------------------------

// Called by the writers at named points inside their transaction ("ingest:
// before_commit", "checkpoint:before_commit", "projection:before_commit",
// "import:before_commit");
// a non-empty answer fails the operation there with that error. Only tests
// set it; the normal path pays one pointer test.
using FaultHook = std::optional<StoreError> (*)(std::string_view point);
void set_fault_hook_for_testing(FaultHook hook);
// The hook's answer at `point` (none when no hook is set). Writers outside
// this module that commit rows into the ledger ("import:before_commit" of a
// history import) ask it just before their commit.
std::optional<StoreError> injected_fault(std::string_view point);
// Called with every connection that `open_connection` hands out, before the
// operation uses it (tests attach SQLite instrumentation there).
using ConnectionHook = void (*)(SQLite::Database& db);
void set_connection_hook_for_testing(ConnectionHook hook);

}  // namespace vellum_store
}  // namespace pavo
