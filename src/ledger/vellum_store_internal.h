// What the ledger's own files share, and the internal steps its operations
// are built from. Private to src/ledger and the ledger's tests; every other
// subsystem uses ledger/vellum_store.h.
//
// The module's source is split by concern: the database, its schema and
// ingestion (vellum_store.cpp); canonical texts and hashes
// (vellum_store_canonical.cpp); the remembered workspace-checkpoint
// references (vellum_store_checkpoint_events.cpp); integrity checkpoints
// (vellum_store_checkpoints.cpp); chain verification
// (vellum_store_verify.cpp); query keys and the query projection
// (vellum_store_projection.cpp); stored rows as they stand
// (vellum_store_rows.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "ledger/vellum_store.h"

namespace pavo::vellum_store {

using json::Json;
using Error = StoreError;

inline constexpr std::string_view kDatabaseFile = "vellum.v1.sqlite3";
inline constexpr std::int64_t kSchemaVersion = 3;
inline constexpr std::string_view kQueryProjectionSchemaVersion = "s5_query_projection_v1";

// ---- shared helpers -----------------------------------------------------------------

inline std::unexpected<StoreError> fail(StoreError e) { return std::unexpected(e); }

// Runs one operation body; what the engine or a library throws becomes
// vellum_store_failed, and nothing thrown leaves the module.
inline constexpr guard::Boundary guarded{Error::vellum_store_failed};

// Strict column reads (a column of another type fails the operation as a
// store failure); the ledger reads its texts in place.
using sqlite::int_column;
using sqlite::null_column;
inline std::string_view text_column(SQLite::Statement& st, int index) { return sqlite::text_view_column(st, index); }

// The statement keeps its own copy of the text.
inline void bind_text(SQLite::Statement& st, int index, std::string_view value) { st.bind(index, std::string(value)); }

inline void bind_int(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }

// Removes characters of the Unicode White_Space property at both ends.
inline std::string_view trim(std::string_view s) { return text::trim_white_space(s, text::Utf8Decoding::lenient); }

inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

inline const std::string* string_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return nullptr;
  return m->get_ptr<const std::string*>();
}

inline bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// ---- the database (vellum_store.cpp) ------------------------------------------------

// The same as `open_connection` on a ledger file at another place; its
// folder must exist, a missing file is created 0600.
std::expected<Connection, StoreError> open_connection(const std::filesystem::path& path);
// Brings the schema to version 3; refuses a version above 3 or negative.
std::expected<void, StoreError> initialize_schema(SQLite::Database& db);

// The Env's fault answer at the ledger's `point` (named without its
// "ledger:" prefix), as this module's error; none when nothing fails there.
std::optional<StoreError> fault_at(std::string_view point);
std::expected<std::unique_ptr<sqlite::ImmediateTransaction>, StoreError> begin_immediate(SQLite::Database& db);
// Commits unless the fault point fails it first: a fault leaves the
// transaction open so the caller's rollback discards everything.
std::expected<void, StoreError> commit(sqlite::ImmediateTransaction& tx, std::string_view point);

// The statements that the ledger's writers share.
inline constexpr const char* kEventIdTakenSql = "SELECT 1 FROM vellum_events WHERE event_id=?1";
inline constexpr const char* kInsertEventSql =
    "INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
    "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, "
    "chain_position, predecessor_hash, event_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// The columns of a checkpoint row, in field order.
inline constexpr const char* kCheckpointColumns =
    "checkpoint_id, project_id, checkpoint_sequence, chain_position_end, event_count_in_segment, "
    "first_event_hash, last_event_hash, previous_checkpoint_hash, created_at_unix_ms, schema_version, "
    "checkpoint_hash";

// ---- canonical texts and hashes (vellum_store_canonical.cpp) ------------------------

bool valid_text(std::string_view text, std::size_t max_bytes);
std::expected<std::int64_t, StoreError> now_unix_ms();

struct EventTexts {
  std::string truth_json;
  std::string canonical_immutable_json;
};

// Canonical truth text and canonical immutable text of a truth object in one
// pass: each member is serialised once and the `integrity` member is placed
// at its sorted position in the second text. Byte-identical to the canonical
// JSON of `truth` and of `truth` with `integrity` set.
std::expected<EventTexts, StoreError> event_texts(const Json& truth, std::string_view predecessor_hash);

// The escaped `"integrity":{"predecessor_hash":...}` member.
std::string integrity_binding(std::string_view predecessor_hash);

// The event hash on a hasher that the caller reuses from event to event.
std::string event_hash_on(hash::Sha256& h, std::string_view predecessor_hash,
                          std::string_view canonical_immutable_json);

// The fastest path of every reader of stored truths: accepts a truth text
// only when it is, byte for byte, the canonical form of what it says, in a
// narrow shape (one object; keys strictly ascending; strings of printable
// ASCII without escapes; integers of at most 18 digits, no "-0"; true,
// false, null; shallow nesting), so it needs neither a parse tree nor a
// second serialisation. Whatever it does not accept goes to a slower path.
class CanonicalScan {
 public:
  std::string_view project_id;
  std::string_view event_id;
  bool has_project_id = false;
  bool has_event_id = false;
  std::optional<std::size_t> integrity_at;
  bool integrity_first = false;
  // The texts of the top-level `state_refs` and `evidence_refs` values
  // (empty when absent): each one JSON value in the same narrow form.
  std::string_view state_refs;
  std::string_view evidence_refs;

  bool scan(std::string_view text);

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::string_view kIntegrityKey = "integrity";

  bool plain_string(std::string_view& out);
  bool literal(std::string_view word);
  bool number();
  bool value(int depth);
  bool array(int depth);
  bool object(int depth, bool top);

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- replay identity (vellum_store_canonical.cpp) -----------------------------------

std::expected<Json, StoreError> identity_truth_value(const Json& truth);
bool has_pavo_write_room_lease_provenance(const Json& value);
void strip_pavo_write_room_lease_provenance(Json& value);

// ---- remembered workspace-checkpoint references (vellum_store_checkpoint_events.cpp) ----

// The workspace checkpoints a truth references in `state_refs` or
// `evidence_refs`, each once, added to `ids`.
void add_referenced_checkpoints(const Json& truth, std::vector<std::string>& ids);

// The workspace checkpoint that one reference names, if any, added to `ids`
// unless it is there already.
void add_checkpoint_ref(const Json& element, std::vector<std::string>& ids);

// One event that an ingestion appended to its project's chain, with the
// checkpoints it references.
struct AppendedEvent {
  const std::string* project_id;
  std::int64_t chain_position;
  const std::string* predecessor_hash;
  const std::string* event_hash;
  std::vector<std::string> checkpoint_ids;
};

// Whether some lookup remembers events of this database: only then are
// appended events worth noting.
bool remembers_events_of(const std::string& database) noexcept;
// Adds committed events to the remembered ones of their project when they
// continue its chain right after the last event known; `appended` is in
// commit order.
void remember_appended(const std::string& database, std::span<const AppendedEvent> appended) noexcept;

// ---- integrity checkpoints (vellum_store_checkpoints.cpp) ---------------------------

// Reads the 11 columns of a checkpoint row in field order. Throws
// SQLite::Exception for a column of another type (callers map it).
IntegrityCheckpoint row_to_checkpoint(SQLite::Statement& row);
// null is absent; anything else must be a checkpoint.
std::expected<std::optional<IntegrityCheckpoint>, StoreError> optional_checkpoint_from_json(const Json& value);

// The checkpoint chain of a project, each checkpoint checked on its own and
// at the two ends of its segment, as far as it holds.
struct CheckpointChain {
  std::vector<IntegrityCheckpoint> checkpoints;
  std::size_t verified = 0;                   // leading checkpoints that passed
  std::optional<IntegrityVerification> issue;  // the first failure, if any
};
std::expected<CheckpointChain, StoreError> check_checkpoint_chain(SQLite::Database& db, std::string_view project_id);

// ---- verification (vellum_store_verify.cpp) -----------------------------------------

// Walks the project's rows from `start_position` on; runs inside a caller's
// transaction when there is one.
std::expected<IntegrityVerification, StoreError> verify_event_rows(
    SQLite::Database& db, std::string_view project_id, std::int64_t start_position,
    std::string_view expected_predecessor, std::string_view mode,
    std::optional<std::string> latest_checkpoint_hash);

// ---- query keys and the projection (vellum_store_projection.cpp) --------------------

std::optional<std::string> actor_key(const Json& truth);
std::optional<std::string> thread_key(const Json& truth);
// `refs` is the reference list member, or nullptr when the truth has none.
std::optional<std::string> explicit_ref(const Json* refs);
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
std::vector<std::pair<std::string, std::string>> projection_target_refs(const Json& truth);

// Ingestion projects as it goes, a chunk at a time: an ingestion that
// appends a project's event at a chain position that is a multiple of this
// projects the project's pending events in its own transaction. Projecting
// each event as it comes would read a dozen more index pages on every
// call's fresh connection; a chunk reads them once.
inline constexpr std::int64_t kProjectEvery = 64;
inline bool projects_pending_at(std::int64_t chain_position) { return chain_position % kProjectEvery == 0; }
// Projects the oldest of the project's pending events (a bounded number, so
// that a backlog from before drains over several ingestions) inside the
// caller's transaction. An event that cannot be projected, or an engine
// failure, undoes this step alone: the events stay pending, the ingestion
// goes on, and the next projection run reports what it cannot project.
void project_while_ingesting(SQLite::Database& db, std::string_view project_id) noexcept;

}  // namespace pavo::vellum_store
