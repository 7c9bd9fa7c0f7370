// The per-user project-history ledger: one SQLite database in which the
// events of every project are validated, canonicalised and chained by
// SHA-256 to their predecessor, idempotently per producer identity; with
// integrity checkpoints, full and quick chain verification, the query
// projection that the chronicle reads (ledger/vellum_query.h), the narrow
// lookups that other subsystems need, and the stored rows as they stand for
// the history export and import.
//
// Every operation opens its own connection, does its work and drops the
// connection before it returns; any thread may call any operation. The
// few operations that take a connection run on one that this module handed
// out, inside the caller's transaction where the caller holds one. Nothing
// outside the ledger (this module and its query module) issues SQL against
// the ledger's database.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/json.h"
#include "stores/profile_store.h"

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

// One event's stored row as it stands, without its local row number
// (`sequence`): what a history export reads and an import inserts.
struct EventRow {
  std::string event_id;
  std::string project_id;
  std::string occurred_at;
  std::string recorded_at;
  std::string producer_type;
  std::string producer_instance_id;
  std::string producer_event_id;
  std::string truth_json;                // canonical JSON of the event truth
  std::string canonical_immutable_json;  // the truth with its predecessor bound in
  std::int64_t chain_position = 0;
  std::string predecessor_hash;
  std::string event_hash;

  bool operator==(const EventRow&) const = default;
};

namespace vellum_store {

inline constexpr std::string_view kEventSchemaVersion = "z88_vellum_event_v0";
inline constexpr std::string_view kCheckpointSchemaVersion = "z88_vellum_checkpoint_v1";
inline constexpr std::string_view kGenesisPredecessor =
    "0000000000000000000000000000000000000000000000000000000000000000";
// Canonical truth and immutable texts are each at most this many bytes.
inline constexpr std::size_t kMaxCanonicalBytes = 1048576;

using Connection = std::unique_ptr<SQLite::Database>;

// ---- database ---------------------------------------------------------

// A ready connection to the current user's ledger: the per-user folders
// made sure of, the file pre-created 0600, busy timeout 2 s, foreign keys,
// WAL, synchronous FULL, schema at version 3 (the schema batch runs only
// while the file's `user_version` is below 3).
std::expected<Connection, StoreError> open_connection();
// The current user's ledger file as it stands, for the history export and
// import: opened read-write without creating it (a missing file fails),
// busy timeout 2 s, foreign keys, WAL, synchronous FULL; the schema is
// neither created nor checked. Every failure is vellum_store_failed.
std::expected<Connection, StoreError> open_existing_connection();
// Where the current user's ledger file is, once the per-user folders are
// made sure of; the file is neither created nor opened. The profile store's
// error otherwise.
std::expected<std::filesystem::path, ProfileError> database_location();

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
// The member `key` of an object when it is a string.
std::optional<std::string> json_object_text(const json::Json& value, std::string_view key);

// ---- replay identity (pure) ---------------------------------------------

// Whether a stored truth and an incoming one assert the same event once
// the parts that a replay may change are set aside.
std::expected<bool, StoreError> identity_truth_matches(const json::Json& stored, const json::Json& incoming);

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
// The JSON form: the 11 keys in field order.
json::OrderedJson checkpoint_to_json(const IntegrityCheckpoint& checkpoint);
// Reads an object (keys in any order, all 11 required, others ignored) or an
// array of the 11 values in field order: `vellum_invalid` otherwise.
std::expected<IntegrityCheckpoint, StoreError> checkpoint_from_json(const json::Json& value);

// ---- verification -------------------------------------------------------

std::expected<IntegrityVerification, StoreError> verify_project_full(std::string_view project_id);
std::expected<IntegrityVerification, StoreError> verify_project_quick(std::string_view project_id);
// The full walk over the project's rows as `db` sees them, inside its
// transaction when it holds one (an import checks what it is about to
// commit). The project id is taken as it is.
std::expected<IntegrityVerification, StoreError> verify_project_full(SQLite::Database& db,
                                                                     std::string_view project_id);

// ---- query projection -----------------------------------------------------

// Projects every event of the project that has no projection row yet, in
// one immediate transaction, all or nothing. Events are only appended, so
// the pending ones are those after the newest projected `sequence`; a
// caught-up project costs a few index seeks, whatever its history.
std::expected<void, StoreError> ensure_query_projection(std::string_view project_id);
// Milliseconds since the epoch of an event's `occurred_at` text (decimal
// milliseconds, or an RFC 3339 time); none when it does not convert.
std::optional<std::int64_t> occurred_at_unix_ms(std::string_view text);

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

// ---- stored rows as they stand (history export and import) ------------------
//
// An export reads a project's rows as they stand; an import inserts a
// package's rows as they stand (texts, positions and hashes unchanged) in
// one transaction of its own, checks the chain they leave, and commits.
// Callers run these on a connection from `open_existing_connection`; every
// engine failure, a column of another type included, is vellum_store_failed.

// Hands each of the project's event rows, in chain order, to `take` as it
// is read; `take` answering false ends the read there (successfully).
std::expected<void, StoreError> read_event_rows(SQLite::Database& db, std::string_view project_id,
                                                const std::function<bool(EventRow&&)>& take);
// The project's event rows in chain order.
std::expected<std::vector<EventRow>, StoreError> event_rows(SQLite::Database& db, std::string_view project_id);
// The project's checkpoints in sequence order.
std::expected<std::vector<IntegrityCheckpoint>, StoreError> checkpoint_rows(SQLite::Database& db,
                                                                            std::string_view project_id);
// The `event_hash` of the project's event at `position`, if there is one.
std::expected<std::optional<std::string>, StoreError> event_hash_at(SQLite::Database& db,
                                                                   std::string_view project_id,
                                                                   std::int64_t position);

// The immediate transaction of a history import, over its reads, inserts
// and checks. Dropped without `commit`, it rolls back (only while it is
// still open).
class ImportTransaction {
 public:
  // BEGIN IMMEDIATE on `db`.
  static std::expected<ImportTransaction, StoreError> begin(SQLite::Database& db);
  // COMMIT, unless the fault point "ledger:import:before_commit" fails
  // first (the transaction then stays open for its owner to drop).
  std::expected<void, StoreError> commit();

  ImportTransaction(ImportTransaction&&) noexcept;
  ImportTransaction& operator=(ImportTransaction&&) noexcept;
  ~ImportTransaction();

 private:
  struct Open;
  explicit ImportTransaction(std::unique_ptr<Open> open);
  std::unique_ptr<Open> open_;
};

// Inserts event rows verbatim on one connection, inside the caller's
// transaction, its statements prepared once for all of them. A row whose
// truth a reader of the ledger could not read back (`truth_readable`) is
// vellum_invalid, one whose event id or producer identity is taken
// vellum_integrity_conflict; neither writes anything.
class EventRowInserter {
 public:
  static std::expected<EventRowInserter, StoreError> prepare(SQLite::Database& db);
  std::expected<void, StoreError> insert(const EventRow& row);

  EventRowInserter(EventRowInserter&&) noexcept;
  EventRowInserter& operator=(EventRowInserter&&) noexcept;
  ~EventRowInserter();

 private:
  struct Statements;
  explicit EventRowInserter(std::unique_ptr<Statements> statements);
  std::unique_ptr<Statements> statements_;
};

// Inserts a checkpoint row verbatim, inside the caller's transaction.
std::expected<void, StoreError> insert_checkpoint_row(SQLite::Database& db, const IntegrityCheckpoint& checkpoint);

// ---- fault points ------------------------------------------------------------

// The writers ask the Env's fault points inside their transaction, just
// before it commits: "ledger:ingest:before_commit",
// "ledger:checkpoint:before_commit", "ledger:projection:before_commit",
// "ledger:import:before_commit". An answer that names one of this module's
// codes fails the operation there with it (any other text with
// vellum_store_failed), and the transaction rolls back. The Env's
// `ledger_connection` is called with every connection `open_connection`
// hands out.

}  // namespace vellum_store
}  // namespace pavo
