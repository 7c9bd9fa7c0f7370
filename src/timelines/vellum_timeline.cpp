#include "timelines/vellum_timeline.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "states/vellum_state_store.h"
#include "stores/profile_store.h"
#include "stores/project_run_mark.h"

namespace pavo {

std::string_view code(TimelineError error) {
  switch (error) {
    case TimelineError::invalid: return "vellum_timeline_invalid";
    case TimelineError::conflict: return "vellum_timeline_conflict";
    case TimelineError::store_failed: return "vellum_timeline_store_failed";
    case TimelineError::integrity_failed: return "vellum_timeline_integrity_failed";
    case TimelineError::state_unavailable: return "vellum_timeline_state_unavailable";
    case TimelineError::active_archive_refused: return "vellum_timeline_active_archive_refused";
  }
  return "vellum_timeline_store_failed";
}

std::string_view status_text(TimelineStatus status) {
  return status == TimelineStatus::active ? "ACTIVE" : "ARCHIVED";
}

std::string_view status_text(SwitchIntentStatus status) {
  return status == SwitchIntentStatus::prepared ? "PREPARED" : "RESTORE_COMPLETED";
}

namespace vellum_timeline {
namespace {

using Error = TimelineError;
using json::Json;

// Failures travel as exceptions to the public boundary (`guarded`); anything
// else thrown below means the store failed.
using Fail = guard::Failure<Error>;

[[noreturn]] void fail(Error kind) { guard::fail(kind); }

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  return guard::guarded(Error::store_failed, std::forward<Body>(body));
}

// The value of another operation of this module, its failure passed on unchanged.
template <class T>
T must(TimelineOutcome<T>&& result) {
  if (!result) fail(result.error());
  return std::move(*result);
}
inline void must(TimelineOutcome<void>&& result) {
  if (!result) fail(result.error());
}

std::atomic<FaultHook> g_fault_hook{nullptr};

void fault_point(std::string_view point) {
  if (FaultHook hook = g_fault_hook.load(std::memory_order_acquire)) {
    if (auto injected = hook(point)) fail(*injected);
  }
}

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kPublished = "PUBLISHED";
constexpr std::string_view kActionCreated = "timeline.created";
constexpr std::string_view kActionArchived = "timeline.archived";
constexpr std::string_view kActionHeadUpdated = "timeline.head.updated";
constexpr std::string_view kActionSwitched = "timeline.switched";
constexpr std::string_view kBootstrapPrefix = "bootstrap-head:";
constexpr std::string_view kRecoverPrefix = "recover-";
constexpr std::string_view kCaptureHeadPrefix = "capture-head";
constexpr std::string_view kCaptureReconcilePrefix = "capture-reconcile";
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vellum_timelines (
  timeline_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  parent_timeline_id TEXT,
  fork_state_root TEXT NOT NULL,
  fork_event_id TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  current_state_root TEXT NOT NULL,
  publication_status TEXT NOT NULL,
  created_event_hash TEXT,
  UNIQUE(project_id, label),
  FOREIGN KEY(parent_timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_project_created
  ON vellum_timelines(project_id, created_at_unix_ms ASC, timeline_id ASC);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_parent
  ON vellum_timelines(project_id, parent_timeline_id);
CREATE TABLE IF NOT EXISTS vellum_timeline_operations (
  operation_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  timeline_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_state_root TEXT,
  occurred_at_unix_ms INTEGER NOT NULL,
  publication_status TEXT NOT NULL,
  event_id TEXT NOT NULL,
  event_hash TEXT,
  FOREIGN KEY(timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_operations_timeline
  ON vellum_timeline_operations(project_id, timeline_id, occurred_at_unix_ms ASC);
CREATE TABLE IF NOT EXISTS vellum_active_timeline (
  project_id TEXT PRIMARY KEY,
  timeline_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  switched_at_unix_ms INTEGER NOT NULL,
  switch_event_hash TEXT NOT NULL,
  FOREIGN KEY(timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE TABLE IF NOT EXISTS vellum_switch_intent (
  project_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL UNIQUE,
  source_timeline_id TEXT NOT NULL,
  source_state_root TEXT NOT NULL,
  target_timeline_id TEXT NOT NULL,
  target_state_root TEXT NOT NULL,
  restore_id TEXT NOT NULL,
  restore_plan_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  FOREIGN KEY(source_timeline_id) REFERENCES vellum_timelines(timeline_id),
  FOREIGN KEY(target_timeline_id) REFERENCES vellum_timelines(timeline_id)
);
)sql";

// No recorded version: the schema is in place when its every table and index is.
constexpr sqlite::StoreFile kStoreFile{.schema = kSchema};

constexpr const char* kTimelineColumns =
    "SELECT timeline_id, project_id, parent_timeline_id, fork_state_root, fork_event_id, created_at_unix_ms, "
    "status, label, current_state_root FROM vellum_timelines ";

// ---- statements and columns ------------------------------------------------------------

void bind_at(SQLite::Statement& st, int index, std::string_view value) { st.bind(index, std::string(value)); }
void bind_at(SQLite::Statement& st, int index, const std::string& value) { st.bind(index, value); }
void bind_at(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }
void bind_at(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

// Strict column reads: a column of another storage class fails the
// operation as a store failure.
using sqlite::int_column;
using sqlite::optional_text_column;
using sqlite::text_column;

Connection open_or_fail() { return must(open_connection()); }

std::string time_text(std::int64_t ms) { return std::to_string(ms); }

// ---- text rules --------------------------------------------------------------------------

void require(bool ok) {
  if (!ok) fail(Error::invalid);
}

// ---- rows ------------------------------------------------------------------------------

struct OperationRow {
  std::string project_id;
  std::string timeline_id;
  std::optional<std::string> target_state_root;
  std::int64_t occurred_at_unix_ms = 0;
  std::string kind;
  std::string publication_status;
  std::optional<std::string> event_hash;
};

std::optional<OperationRow> operation_row(SQLite::Database& db, std::string_view operation_id) {
  SQLite::Statement st(db,
                       "SELECT project_id, timeline_id, target_state_root, occurred_at_unix_ms, kind, "
                       "publication_status, event_hash FROM vellum_timeline_operations WHERE operation_id = ?1");
  bind_at(st, 1, operation_id);
  if (!st.executeStep()) return std::nullopt;
  OperationRow row;
  row.project_id = text_column(st, 0);
  row.timeline_id = text_column(st, 1);
  row.target_state_root = optional_text_column(st, 2);
  row.occurred_at_unix_ms = int_column(st, 3);
  row.kind = text_column(st, 4);
  row.publication_status = text_column(st, 5);
  row.event_hash = optional_text_column(st, 6);
  return row;
}

std::optional<ActiveTimelineRef> read_active(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement st(db,
                       "SELECT project_id, timeline_id, state_root, switched_at_unix_ms, switch_event_hash "
                       "FROM vellum_active_timeline WHERE project_id = ?1");
  bind_at(st, 1, project_id);
  if (!st.executeStep()) return std::nullopt;
  ActiveTimelineRef ref;
  ref.project_id = text_column(st, 0);
  ref.timeline_id = text_column(st, 1);
  ref.state_root = text_column(st, 2);
  ref.switched_at_unix_ms = int_column(st, 3);
  ref.switch_event_hash = text_column(st, 4);
  return ref;
}

std::optional<SwitchIntentV0> read_intent(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement st(db,
                       "SELECT operation_id, project_id, source_timeline_id, source_state_root, target_timeline_id, "
                       "target_state_root, restore_id, restore_plan_hash, status, created_at_unix_ms "
                       "FROM vellum_switch_intent WHERE project_id = ?1");
  bind_at(st, 1, project_id);
  if (!st.executeStep()) return std::nullopt;
  SwitchIntentV0 intent;
  const std::string status = text_column(st, 8);
  if (status == status_text(SwitchIntentStatus::prepared)) {
    intent.status = SwitchIntentStatus::prepared;
  } else if (status == status_text(SwitchIntentStatus::restore_completed)) {
    intent.status = SwitchIntentStatus::restore_completed;
  } else {
    fail(Error::store_failed);
  }
  intent.operation_id = text_column(st, 0);
  intent.project_id = text_column(st, 1);
  intent.source_timeline_id = text_column(st, 2);
  intent.source_state_root = text_column(st, 3);
  intent.target_timeline_id = text_column(st, 4);
  intent.target_state_root = text_column(st, 5);
  intent.restore_id = text_column(st, 6);
  intent.restore_plan_hash = text_column(st, 7);
  intent.created_at_unix_ms = int_column(st, 9);
  return intent;
}

// ---- ledger and state store ------------------------------------------------------------

Error from_ledger(StoreError error) {
  switch (error) {
    case StoreError::vellum_integrity_conflict: return Error::conflict;
    case StoreError::vellum_integrity_failed: return Error::integrity_failed;
    case StoreError::vellum_invalid:
    case StoreError::vellum_version_unsupported:
    case StoreError::vellum_store_failed: return Error::store_failed;
  }
  return Error::store_failed;
}

std::string ingest_or_fail(const CanonicalEventInput& event) {
  auto stored = vellum_store::ingest(event);
  if (!stored) fail(from_ledger(stored.error()));
  return stored->event_hash;
}

void link_or_fail(std::string_view project_id, std::string_view event_hash, std::string_view state_root) {
  if (!vellum_state_store::link_state_to_event_hash(project_id, event_hash, state_root)) {
    fail(Error::state_unavailable);
  }
}

// SHA-256 over the tag and the parts, NUL-separated, as lowercase hex.
std::string scoped_digest(std::string_view prefix, std::string_view project_id, std::string_view local_id) {
  hash::Sha256 sha;
  const char nul = '\0';
  sha.update(kScopedIdTag);
  sha.update(&nul, 1);
  sha.update(prefix);
  sha.update(&nul, 1);
  sha.update(project_id);
  sha.update(&nul, 1);
  sha.update(local_id);
  return sha.finish_hex();
}

// The operation of a capture's head advance names that one move: the
// project, and the head it leaves (timeline, root and the event that put the
// head there), the root it reaches and the capture's time. Operation ids are
// keys over all projects, and a folder may come back to an earlier content;
// an id of the root alone would meet the older operation and fail for ever.
// A repetition at the same instant from the same head is still a replay.
std::string capture_operation_id(std::string_view prefix, std::string_view project_id,
                                 std::initializer_list<std::string_view> parts) {
  std::string local;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) local.push_back('\0');
    local.append(part);
    first = false;
  }
  return std::string(prefix) + "-" + scoped_digest(prefix, project_id, local);
}

std::string bootstrap_operation_id(std::string_view operation_id) {
  return std::string(kBootstrapPrefix) +
         std::string(operation_id.substr(0, kMaxIdentifierBytes - kBootstrapPrefix.size()));
}

// The time of an earlier attempt of a capture's move that stopped between its
// two phases (its row still pending, its event perhaps already in the ledger),
// or `otherwise`. A capture's operation id holds its time, so a repetition at
// its own later time would record the same move a second time beside the
// first; `names` tells whether an id is the move's id at a given time.
template <class Names>
std::int64_t stopped_capture_time(std::string_view project_id, std::string_view target_state_root,
                                  std::int64_t otherwise, Names&& names) {
  auto db = open_or_fail();
  SQLite::Statement st(*db,
                       "SELECT operation_id, occurred_at_unix_ms FROM vellum_timeline_operations WHERE project_id = ?1 "
                       "AND target_state_root = ?2 AND publication_status = ?3 ORDER BY occurred_at_unix_ms");
  bind_at(st, 1, project_id);
  bind_at(st, 2, target_state_root);
  bind_at(st, 3, kPending);
  while (st.executeStep()) {
    const std::int64_t at = int_column(st, 1);
    if (at > 0 && names(text_column(st, 0), at)) return at;
  }
  return otherwise;
}

TimelineV0 get_timeline_or(std::string_view project_id, std::string_view timeline_id, Error when_missing) {
  auto timeline = must(get_timeline(project_id, timeline_id));
  if (!timeline) fail(when_missing);
  return std::move(*timeline);
}

std::optional<ActiveTimelineRef> active_or_fail(std::string_view project_id) {
  return must(active_timeline(project_id));
}

}  // namespace

// ==== database, texts and reads ============================================================

TimelineOutcome<Connection> open_connection() {
  return guarded([]() -> TimelineOutcome<Connection> {
    // Creates and checks the per-user folders; only its success matters,
    // and its descriptor serves the exclusive pre-creation of the file.
    auto store = ProfileStore::for_current_user();
    if (!store) fail(Error::store_failed);
    auto path = store->database_path(kDatabaseFile);
    if (!path) fail(Error::store_failed);
    return sqlite::open_store(*path, kStoreFile);
  });
}

TimelineOutcome<Connection> open_connection(const std::filesystem::path& path) {
  return guarded([&]() -> TimelineOutcome<Connection> {
    sqlite::create_private_file(path);
    return sqlite::open_store(path, kStoreFile);
  });
}

TimelineOutcome<void> initialize_schema(SQLite::Database& db) {
  return guarded([&]() -> TimelineOutcome<void> {
    sqlite::ensure_schema(db, kStoreFile);
    return {};
  });
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_project_id(std::string_view id) { return text::valid_text(id, kMaxProjectIdBytes); }

bool valid_state_root(std::string_view root) { return hash::valid_hash_text(root); }

std::string_view trim_label(std::string_view s) { return text::trim_white_space(s, text::Utf8Decoding::lenient); }

TimelineOutcome<TimelineV0> row_to_timeline(SQLite::Statement& row) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    TimelineV0 t;
    const std::string status = text_column(row, 6);
    if (status == "ACTIVE") {
      t.status = TimelineStatus::active;
    } else if (status == "ARCHIVED") {
      t.status = TimelineStatus::archived;
    } else {
      fail(Error::store_failed);
    }
    t.timeline_id = text_column(row, 0);
    t.project_id = text_column(row, 1);
    t.parent_timeline_id = optional_text_column(row, 2);
    t.fork_state_root = text_column(row, 3);
    t.fork_event_id = text_column(row, 4);
    t.created_at_unix_ms = int_column(row, 5);
    t.label = text_column(row, 7);
    t.current_state_root = text_column(row, 8);
    return t;
  });
}

TimelineOutcome<std::optional<TimelineV0>> get_timeline(std::string_view project_id, std::string_view timeline_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<TimelineV0>> {
    require(valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    auto db = open_or_fail();
    SQLite::Statement st(*db, std::string(kTimelineColumns) +
                                  "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?3");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    bind_at(st, 3, kPublished);
    if (!st.executeStep()) return std::optional<TimelineV0>();
    return std::optional<TimelineV0>(must(row_to_timeline(st)));
  });
}

TimelineOutcome<std::optional<TimelineV0>> get_any_timeline(SQLite::Database& db, std::string_view project_id,
                                                           std::string_view timeline_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<TimelineV0>> {
    SQLite::Statement st(db, std::string(kTimelineColumns) + "WHERE project_id = ?1 AND timeline_id = ?2");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    if (!st.executeStep()) return std::optional<TimelineV0>();
    return std::optional<TimelineV0>(must(row_to_timeline(st)));
  });
}

TimelineOutcome<std::vector<TimelineV0>> list_timelines(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::vector<TimelineV0>> {
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    SQLite::Statement st(*db, std::string(kTimelineColumns) +
                                  "WHERE project_id = ?1 AND publication_status = ?2 "
                                  "ORDER BY created_at_unix_ms ASC, timeline_id ASC");
    bind_at(st, 1, project_id);
    bind_at(st, 2, kPublished);
    std::vector<TimelineV0> out;
    while (st.executeStep()) out.push_back(must(row_to_timeline(st)));
    return out;
  });
}

TimelineOutcome<std::string> derived_project_scoped_id(std::string_view prefix, std::string_view project_id,
                                                      std::string_view local_id) {
  if (!valid_identifier(prefix) || !valid_project_id(project_id) || !valid_identifier(local_id)) {
    return std::unexpected(Error::invalid);
  }
  return std::string(prefix) + "-" + scoped_digest(prefix, project_id, local_id);
}

namespace {
TimelineOutcome<std::string> scoped_with_limit(std::string_view prefix, std::string_view project_id,
                                              std::string_view local_id) {
  auto id = derived_project_scoped_id(prefix, project_id, local_id);
  if (id && id->size() > kMaxIdentifierBytes) return std::unexpected(Error::invalid);
  return id;
}
}  // namespace

TimelineOutcome<std::string> project_scoped_timeline_id(std::string_view project_id, std::string_view local_id) {
  return scoped_with_limit("tl", project_id, local_id);
}

TimelineOutcome<std::string> project_scoped_operation_id(std::string_view project_id, std::string_view local_id) {
  return scoped_with_limit("op", project_id, local_id);
}

// ==== operations and head publication =========================================================

CanonicalEventInput event_input(std::string_view event_id, std::string_view project_id, std::string_view action,
                                std::string_view timeline_id, std::string_view state_root,
                                std::optional<std::string_view> parent_timeline_id, std::int64_t occurred_at_unix_ms,
                                std::string_view producer_event_id) {
  CanonicalEventInput in;
  in.event_id = std::string(event_id);
  in.project_id = std::string(project_id);
  in.occurred_at = time_text(occurred_at_unix_ms);
  in.recorded_at = in.occurred_at;
  in.action = std::string(action);
  in.result = "success";
  in.target_refs = {Json{{"kind", "timeline"}, {"ref", std::string(timeline_id)}}};
  in.state_refs = {Json{{"kind", "state_root"}, {"ref", std::string(state_root)}}};
  in.evidence_refs = {};
  in.artifact_refs = {};
  if (parent_timeline_id) {
    in.relations = {Json{{"kind", "parent_timeline"}, {"ref", std::string(*parent_timeline_id)}}};
  }
  in.sensitivity = "internal";
  in.identity.producer_type = "PAVO_TIMELINE";
  in.identity.producer_instance_id = std::string(project_id);
  in.identity.producer_event_id = std::string(producer_event_id);
  in.producer = Json{{"component", "vellum_timeline_v0"}, {"kind", "PAVO_TIMELINE"}};
  in.actor = Json{{"kind", "system"}, {"ref", "pavo-vellum-timeline"}};
  return in;
}

namespace {

// How a state is proven restorable before it becomes a head. Every head move
// re-reads and re-hashes the state's blobs first (`fresh`): a verification
// recorded when the state was stored says nothing about a blob damaged
// since. `checked` is for a move whose caller has just done exactly that.
enum class Proof { fresh, checked };

// `proven_blobs`: blobs whose contents the caller hashed on their way into
// the store within this same operation; they are not hashed a second time.
TimelineOutcome<void> check_restorable(std::string_view project_id, std::string_view state_root,
                                       const std::set<std::string>& proven_blobs = {}) {
  return guarded([&]() -> TimelineOutcome<void> {
    require(valid_project_id(project_id));
    require(valid_state_root(state_root));
    auto stored = vellum_state_store::get_stored_state(project_id, state_root);
    if (!stored || !stored->has_value()) fail(Error::state_unavailable);
    const StoredState& state = **stored;
    if (state.project_id != project_id || state.state_root.size() != 64 || state.state_root != state_root) {
      fail(Error::integrity_failed);
    }
    auto verified = vellum_state_store::verify_state_fresh(project_id, state_root, proven_blobs);
    if (!verified || verified->availability != StateAvailability::restorable) fail(Error::state_unavailable);
    return {};
  });
}

TimelineOutcome<TimelineV0> compare_and_set_head(const CompareAndSetTimelineHeadInput& in, Proof proof);
TimelineOutcome<TimelineV0> update_head(std::string_view operation_id, std::string_view project_id,
                                        std::string_view timeline_id, std::string_view new_state_root,
                                        std::int64_t occurred_at_unix_ms, Proof proof);

}  // namespace

namespace {
TimelineOutcome<std::optional<std::int64_t>> recorded_time(std::string_view kind, std::string_view operation_id,
                                                           std::string_view project_id, std::string_view timeline_id,
                                                           std::string_view state_root) {
  return guarded([&]() -> TimelineOutcome<std::optional<std::int64_t>> {
    require(valid_identifier(operation_id));
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    auto row = operation_row(*db, operation_id);
    if (!row || row->project_id != project_id || row->timeline_id != timeline_id || row->kind != kind ||
        row->target_state_root != std::optional<std::string>(std::string(state_root))) {
      return std::optional<std::int64_t>();
    }
    return std::optional<std::int64_t>(row->occurred_at_unix_ms);
  });
}
}  // namespace

TimelineOutcome<std::optional<std::int64_t>> recorded_head_move_time(std::string_view operation_id,
                                                                    std::string_view project_id,
                                                                    std::string_view timeline_id,
                                                                    std::string_view new_state_root) {
  return recorded_time(kActionHeadUpdated, operation_id, project_id, timeline_id, new_state_root);
}

TimelineOutcome<std::optional<std::int64_t>> recorded_switch_time(std::string_view operation_id,
                                                                 std::string_view project_id,
                                                                 std::string_view timeline_id,
                                                                 std::string_view state_root) {
  return recorded_time(kActionSwitched, operation_id, project_id, timeline_id, state_root);
}

TimelineOutcome<void> ensure_restorable_state(std::string_view project_id, std::string_view state_root) {
  return check_restorable(project_id, state_root);
}

namespace {

// The ledger event id of an operation: its kind and its id.
std::string operation_event_id(std::string_view kind, std::string_view operation_id) {
  return std::string(kind) + ":" + std::string(operation_id);
}

}  // namespace

TimelineOutcome<std::string> prepare_operation(std::string_view operation_id, std::string_view project_id,
                                              std::string_view timeline_id, std::string_view kind,
                                              std::string_view target_state_root, std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<std::string> {
    require(valid_identifier(operation_id));
    require(valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    require(occurred_at_unix_ms > 0);
    require(valid_state_root(target_state_root));
    std::string event_id = operation_event_id(kind, operation_id);

    auto db = open_or_fail();
    auto timeline = must(get_any_timeline(*db, project_id, timeline_id));
    if (!timeline) fail(Error::invalid);
    if (auto row = operation_row(*db, operation_id)) {
      const bool same = row->project_id == project_id && row->timeline_id == timeline_id &&
                        row->target_state_root == std::optional<std::string>(std::string(target_state_root)) &&
                        row->occurred_at_unix_ms == occurred_at_unix_ms && row->kind == kind;
      if (!same) fail(Error::conflict);
      return event_id;
    }
    if (timeline->status == TimelineStatus::archived) fail(Error::conflict);
    SQLite::Statement insert(*db,
                             "INSERT INTO vellum_timeline_operations (operation_id, project_id, timeline_id, kind, "
                             "target_state_root, occurred_at_unix_ms, publication_status, event_id, event_hash) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)");
    bind_at(insert, 1, operation_id);
    bind_at(insert, 2, project_id);
    bind_at(insert, 3, timeline_id);
    bind_at(insert, 4, kind);
    bind_at(insert, 5, target_state_root);
    bind_at(insert, 6, occurred_at_unix_ms);
    bind_at(insert, 7, kPending);
    bind_at(insert, 8, event_id);
    insert.exec();
    return event_id;
  });
}

TimelineOutcome<TimelineV0> compare_and_set_timeline_head(const CompareAndSetTimelineHeadInput& in) {
  return compare_and_set_head(in, Proof::fresh);
}

namespace {
TimelineOutcome<TimelineV0> compare_and_set_head(const CompareAndSetTimelineHeadInput& in, Proof proof) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    require(valid_state_root(in.expected_state_root));
    if (proof == Proof::fresh) must(check_restorable(in.project_id, in.new_state_root));
    const std::string event_id = must(prepare_operation(in.operation_id, in.project_id, in.timeline_id,
                                                        kActionHeadUpdated, in.new_state_root,
                                                        in.occurred_at_unix_ms));
    fault_point("head:after_pending");

    auto db = open_or_fail();
    sqlite::ImmediateTransaction tx(*db);
    {
      SQLite::Statement head(*db,
                             "SELECT current_state_root, status FROM vellum_timelines "
                             "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?3");
      bind_at(head, 1, in.project_id);
      bind_at(head, 2, in.timeline_id);
      bind_at(head, 3, kPublished);
      if (!head.executeStep()) fail(Error::invalid);
      const std::string current = text_column(head, 0);
      if (text_column(head, 1) != "ACTIVE") fail(Error::conflict);
      if (current != in.expected_state_root) fail(Error::conflict);
      // A published operation has had its effect and its event. Writing it
      // again would move a head that has moved on since back to an old root
      // with no new event in the ledger; it is answered only while its
      // effect still stands.
      auto op = operation_row(*db, in.operation_id);
      if (op && op->publication_status == kPublished) {
        if (current != in.new_state_root) fail(Error::conflict);
        tx.commit();
        return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
      }
    }

    const std::string event_hash = ingest_or_fail(event_input(event_id, in.project_id, kActionHeadUpdated,
                                                              in.timeline_id, in.new_state_root, std::nullopt,
                                                              in.occurred_at_unix_ms, "head:" + in.operation_id));
    fault_point("head:after_ingest");
    link_or_fail(in.project_id, event_hash, in.new_state_root);
    fault_point("head:after_link");

    {
      SQLite::Statement move(*db,
                             "UPDATE vellum_timelines SET current_state_root = ?4 WHERE project_id = ?1 AND "
                             "timeline_id = ?2 AND publication_status = ?3 AND status = 'ACTIVE' AND "
                             "current_state_root = ?5");
      bind_at(move, 1, in.project_id);
      bind_at(move, 2, in.timeline_id);
      bind_at(move, 3, kPublished);
      bind_at(move, 4, in.new_state_root);
      bind_at(move, 5, in.expected_state_root);
      if (move.exec() != 1) fail(Error::conflict);
    }
    {
      SQLite::Statement carry(*db,
                              "UPDATE vellum_active_timeline SET state_root = ?3, switched_at_unix_ms = ?4, "
                              "switch_event_hash = ?5 WHERE project_id = ?1 AND timeline_id = ?2");
      bind_at(carry, 1, in.project_id);
      bind_at(carry, 2, in.timeline_id);
      bind_at(carry, 3, in.new_state_root);
      bind_at(carry, 4, in.occurred_at_unix_ms);
      bind_at(carry, 5, event_hash);
      carry.exec();
    }
    {
      SQLite::Statement publish(*db,
                                "UPDATE vellum_timeline_operations SET publication_status = ?2, event_hash = ?3 "
                                "WHERE operation_id = ?1 AND publication_status = ?4");
      bind_at(publish, 1, in.operation_id);
      bind_at(publish, 2, kPublished);
      bind_at(publish, 3, event_hash);
      bind_at(publish, 4, kPending);
      if (publish.exec() > 1) fail(Error::integrity_failed);
    }
    fault_point("head:before_commit");
    tx.commit();
    return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
  });
}

TimelineOutcome<TimelineV0> update_head(std::string_view operation_id, std::string_view project_id,
                                        std::string_view timeline_id, std::string_view new_state_root,
                                        std::int64_t occurred_at_unix_ms, Proof proof) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const TimelineV0 current = get_timeline_or(project_id, timeline_id, Error::invalid);
    CompareAndSetTimelineHeadInput in;
    in.operation_id = std::string(operation_id);
    in.project_id = std::string(project_id);
    in.timeline_id = std::string(timeline_id);
    in.expected_state_root = current.current_state_root;
    in.new_state_root = std::string(new_state_root);
    in.occurred_at_unix_ms = occurred_at_unix_ms;
    return must(compare_and_set_head(in, proof));
  });
}
}  // namespace

TimelineOutcome<TimelineV0> update_timeline_head(std::string_view operation_id, std::string_view project_id,
                                                std::string_view timeline_id, std::string_view new_state_root,
                                                std::int64_t occurred_at_unix_ms) {
  return update_head(operation_id, project_id, timeline_id, new_state_root, occurred_at_unix_ms, Proof::fresh);
}

// ==== creation and archiving ====================================================================

namespace {

// Every capture moves the project's active head, and an archived head moves
// no more: archiving the active timeline would leave the project unable to
// capture until a switch led it away.
void refuse_if_active(SQLite::Database& db, std::string_view project_id, std::string_view timeline_id) {
  auto active = read_active(db, project_id);
  if (active && active->timeline_id == timeline_id) fail(Error::active_archive_refused);
}

}  // namespace

TimelineOutcome<TimelineV0> create_timeline(const CreateTimelineInput& in) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const std::string label(trim_label(in.label));
    require(valid_identifier(in.timeline_id));
    require(valid_project_id(in.project_id));
    require(text::valid_text(label, kMaxLabelBytes));
    require(valid_state_root(in.fork_state_root));
    require(in.created_at_unix_ms > 0);
    if (in.parent_timeline_id) require(valid_identifier(*in.parent_timeline_id));

    must(ensure_restorable_state(in.project_id, in.fork_state_root));
    const std::string fork_event_id = std::string(kActionCreated) + ":" + in.timeline_id;

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      if (auto existing = must(get_any_timeline(*db, in.project_id, in.timeline_id))) {
        const bool same = existing->parent_timeline_id == in.parent_timeline_id &&
                          existing->fork_state_root == in.fork_state_root && existing->label == label &&
                          existing->created_at_unix_ms == in.created_at_unix_ms;
        if (!same) fail(Error::conflict);
      } else {
        if (!in.parent_timeline_id) {
          SQLite::Statement root(*db,
                                 "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND parent_timeline_id IS NULL "
                                 "LIMIT 1");
          bind_at(root, 1, in.project_id);
          if (root.executeStep()) fail(Error::conflict);
        } else {
          if (!must(get_any_timeline(*db, in.project_id, *in.parent_timeline_id))) fail(Error::invalid);
          SQLite::Statement parent(*db,
                                   "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                                   "publication_status = ?3 AND status = 'ACTIVE'");
          bind_at(parent, 1, in.project_id);
          bind_at(parent, 2, *in.parent_timeline_id);
          bind_at(parent, 3, kPublished);
          if (!parent.executeStep()) fail(Error::conflict);
        }
        SQLite::Statement insert(*db,
                                 "INSERT INTO vellum_timelines (timeline_id, project_id, parent_timeline_id, "
                                 "fork_state_root, fork_event_id, created_at_unix_ms, label, status, "
                                 "current_state_root, publication_status, created_event_hash) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ACTIVE', ?4, ?8, NULL)");
        bind_at(insert, 1, in.timeline_id);
        bind_at(insert, 2, in.project_id);
        bind_at(insert, 3, in.parent_timeline_id);
        bind_at(insert, 4, in.fork_state_root);
        bind_at(insert, 5, fork_event_id);
        bind_at(insert, 6, in.created_at_unix_ms);
        bind_at(insert, 7, label);
        bind_at(insert, 8, kPending);
        insert.exec();
      }
      tx.commit();
    }
    fault_point("create:after_pending");

    std::optional<std::string_view> parent;
    if (in.parent_timeline_id) parent = *in.parent_timeline_id;
    auto stored = vellum_store::ingest(event_input(fork_event_id, in.project_id, kActionCreated, in.timeline_id,
                                                   in.fork_state_root, parent, in.created_at_unix_ms,
                                                   "create:" + in.timeline_id));
    if (!stored) {
      const Error refused = from_ledger(stored.error());
      // The ledger holds another event under this creation's identity (such
      // as one carried in with history from another home), so the row can
      // never be published: leave none that would hold the id, the label
      // and, for a root, the project's one root for good.
      if (refused == Error::conflict) {
        auto db = open_or_fail();
        sqlite::ImmediateTransaction tx(*db);
        SQLite::Statement drop(*db,
                               "DELETE FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                               "publication_status = ?3 AND parent_timeline_id IS ?4 AND fork_state_root = ?5 AND "
                               "label = ?6 AND created_at_unix_ms = ?7");
        bind_at(drop, 1, in.project_id);
        bind_at(drop, 2, in.timeline_id);
        bind_at(drop, 3, kPending);
        bind_at(drop, 4, in.parent_timeline_id);
        bind_at(drop, 5, in.fork_state_root);
        bind_at(drop, 6, label);
        bind_at(drop, 7, in.created_at_unix_ms);
        drop.exec();
        tx.commit();
      }
      fail(refused);
    }
    const std::string event_hash = stored->event_hash;
    fault_point("create:after_ingest");
    link_or_fail(in.project_id, event_hash, in.fork_state_root);
    fault_point("create:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      SQLite::Statement publish(*db,
                                "UPDATE vellum_timelines SET publication_status = ?3, created_event_hash = ?4 "
                                "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?5");
      bind_at(publish, 1, in.project_id);
      bind_at(publish, 2, in.timeline_id);
      bind_at(publish, 3, kPublished);
      bind_at(publish, 4, event_hash);
      bind_at(publish, 5, kPending);
      if (publish.exec() > 1) fail(Error::integrity_failed);
      if (!in.parent_timeline_id) {
        SQLite::Statement activate(*db,
                                   "INSERT OR IGNORE INTO vellum_active_timeline (project_id, timeline_id, state_root, "
                                   "switched_at_unix_ms, switch_event_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
        bind_at(activate, 1, in.project_id);
        bind_at(activate, 2, in.timeline_id);
        bind_at(activate, 3, in.fork_state_root);
        bind_at(activate, 4, in.created_at_unix_ms);
        bind_at(activate, 5, event_hash);
        activate.exec();
      }
      fault_point("create:before_commit");
      tx.commit();
    }
    return get_timeline_or(in.project_id, in.timeline_id, Error::integrity_failed);
  });
}

TimelineOutcome<TimelineV0> archive_timeline(std::string_view operation_id, std::string_view project_id,
                                            std::string_view timeline_id, std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    const TimelineV0 timeline = get_timeline_or(project_id, timeline_id, Error::invalid);
    // Before anything is recorded: a refused archive leaves no trace.
    if (timeline.status == TimelineStatus::active) {
      auto db = open_or_fail();
      refuse_if_active(*db, project_id, timeline_id);
    }
    std::string head = timeline.current_state_root;
    // An archive stopped after its first phase is completed with the head it
    // recorded, though the head moved since: its event may already be in
    // the ledger with that head, and a new head would refuse it for good.
    if (valid_identifier(operation_id)) {
      auto db = open_or_fail();
      auto row = operation_row(*db, operation_id);
      if (row && row->kind == kActionArchived && row->project_id == project_id && row->timeline_id == timeline_id &&
          row->publication_status == kPending && row->target_state_root) {
        head = *row->target_state_root;
      }
    }
    const std::string event_id = must(
        prepare_operation(operation_id, project_id, timeline_id, kActionArchived, head, occurred_at_unix_ms));
    fault_point("archive:after_pending");

    const std::string event_hash =
        ingest_or_fail(event_input(event_id, project_id, kActionArchived, timeline_id, head, std::nullopt,
                                   occurred_at_unix_ms, "archive:" + std::string(operation_id)));
    fault_point("archive:after_ingest");
    link_or_fail(project_id, event_hash, head);
    fault_point("archive:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      SQLite::Statement archive(*db,
                                "UPDATE vellum_timelines SET status = 'ARCHIVED' WHERE project_id = ?1 AND "
                                "timeline_id = ?2 AND publication_status = ?3 AND status = 'ACTIVE'");
      bind_at(archive, 1, project_id);
      bind_at(archive, 2, timeline_id);
      bind_at(archive, 3, kPublished);
      if (archive.exec() != 1) fail(Error::conflict);
      // A switch to it may have been committed since the first look.
      refuse_if_active(*db, project_id, timeline_id);
      SQLite::Statement publish(*db,
                                "UPDATE vellum_timeline_operations SET publication_status = ?2, event_hash = ?3 "
                                "WHERE operation_id = ?1");
      bind_at(publish, 1, operation_id);
      bind_at(publish, 2, kPublished);
      bind_at(publish, 3, event_hash);
      publish.exec();
      fault_point("archive:before_commit");
      tx.commit();
    }
    return get_timeline_or(project_id, timeline_id, Error::integrity_failed);
  });
}

// ==== active timeline and head history ============================================================

TimelineOutcome<std::optional<ActiveTimelineRef>> active_timeline(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<ActiveTimelineRef>> {
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    return read_active(*db, project_id);
  });
}

TimelineOutcome<ActiveTimelineRef> commit_verified_switch(std::string_view operation_id, std::string_view project_id,
                                                         std::string_view timeline_id, std::string_view state_root,
                                                         std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(valid_identifier(operation_id));
    require(valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    require(valid_state_root(state_root));
    require(occurred_at_unix_ms > 0);

    const TimelineV0 timeline = get_timeline_or(project_id, timeline_id, Error::invalid);
    if (timeline.status != TimelineStatus::active || timeline.current_state_root != state_root) {
      fail(Error::conflict);
    }
    must(ensure_restorable_state(project_id, state_root));

    {
      auto db = open_or_fail();
      if (auto row = operation_row(*db, operation_id)) {
        const bool same = row->project_id == project_id && row->timeline_id == timeline_id &&
                          row->target_state_root && row->target_state_root->size() == 64 &&
                          *row->target_state_root == state_root &&
                          row->occurred_at_unix_ms == occurred_at_unix_ms && row->kind == kActionSwitched;
        if (!same) fail(Error::conflict);
        if (row->publication_status == kPublished) {
          if (!row->event_hash) fail(Error::integrity_failed);
          auto active = active_or_fail(project_id);
          if (!active) fail(Error::integrity_failed);
          if (active->timeline_id != timeline_id || active->state_root != state_root ||
              active->switch_event_hash != *row->event_hash) {
            fail(Error::integrity_failed);
          }
          return *active;
        }
        if (row->publication_status != kPending) fail(Error::integrity_failed);
      }
    }

    const std::optional<ActiveTimelineRef> predecessor = active_or_fail(project_id);
    const std::string event_id = must(
        prepare_operation(operation_id, project_id, timeline_id, kActionSwitched, state_root, occurred_at_unix_ms));
    fault_point("switch:after_pending");

    CanonicalEventInput event = event_input(event_id, project_id, kActionSwitched, timeline_id, state_root,
                                            std::nullopt, occurred_at_unix_ms, "switch:" + std::string(operation_id));
    if (predecessor) {
      event.relations.push_back(Json{{"kind", "previous_timeline"}, {"ref", predecessor->timeline_id}});
      event.relations.push_back(Json{{"kind", "previous_state_root"}, {"ref", predecessor->state_root}});
    }
    const std::string event_hash = ingest_or_fail(event);
    fault_point("switch:after_ingest");
    link_or_fail(project_id, event_hash, state_root);
    fault_point("switch:after_link");

    {
      auto db = open_or_fail();
      sqlite::ImmediateTransaction tx(*db);
      // What the event says must still hold when it is applied: the active
      // row it names as predecessor and the head it switches to. Otherwise a
      // concurrent change came in between, and two switches could both
      // replace the active timeline with events that contradict each other.
      if (read_active(*db, project_id) != predecessor) fail(Error::conflict);
      {
        SQLite::Statement head(*db,
                               "SELECT 1 FROM vellum_timelines WHERE project_id = ?1 AND timeline_id = ?2 AND "
                               "publication_status = ?3 AND status = 'ACTIVE' AND current_state_root = ?4");
        bind_at(head, 1, project_id);
        bind_at(head, 2, timeline_id);
        bind_at(head, 3, kPublished);
        bind_at(head, 4, state_root);
        if (!head.executeStep()) fail(Error::conflict);
      }
      SQLite::Statement upsert(*db,
                               "INSERT INTO vellum_active_timeline (project_id, timeline_id, state_root, "
                               "switched_at_unix_ms, switch_event_hash) VALUES (?1, ?2, ?3, ?4, ?5) "
                               "ON CONFLICT(project_id) DO UPDATE SET timeline_id=excluded.timeline_id, "
                               "state_root=excluded.state_root, switched_at_unix_ms=excluded.switched_at_unix_ms, "
                               "switch_event_hash=excluded.switch_event_hash");
      bind_at(upsert, 1, project_id);
      bind_at(upsert, 2, timeline_id);
      bind_at(upsert, 3, state_root);
      bind_at(upsert, 4, occurred_at_unix_ms);
      bind_at(upsert, 5, event_hash);
      upsert.exec();
      SQLite::Statement publish(*db,
                                "UPDATE vellum_timeline_operations SET publication_status = ?2, event_hash = ?3 "
                                "WHERE operation_id = ?1");
      bind_at(publish, 1, operation_id);
      bind_at(publish, 2, kPublished);
      bind_at(publish, 3, event_hash);
      publish.exec();
      fault_point("switch:before_commit");
      tx.commit();
    }
    auto active = active_or_fail(project_id);
    if (!active) fail(Error::integrity_failed);
    return *active;
  });
}

TimelineOutcome<ActiveTimelineRef> reconcile_active_timeline(std::string_view operation_id,
                                                            std::string_view project_id,
                                                            std::string_view observed_state_root,
                                                            std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(valid_identifier(operation_id));
    require(valid_project_id(project_id));
    require(valid_state_root(observed_state_root));
    require(occurred_at_unix_ms > 0);
    must(ensure_restorable_state(project_id, observed_state_root));

    if (auto active = active_or_fail(project_id)) {
      // An archived timeline may stay the active one and its head no longer
      // moves; the folder at that head still agrees with it, or no switch
      // could ever lead the project away from it.
      const TimelineV0 timeline = get_timeline_or(project_id, active->timeline_id, Error::integrity_failed);
      if (timeline.current_state_root == active->state_root && active->state_root == observed_state_root) {
        return *active;
      }
      fail(Error::conflict);
    }

    const std::vector<TimelineV0> timelines = must(list_timelines(project_id));
    std::vector<const TimelineV0*> at_root;
    for (const auto& t : timelines) {
      if (t.status == TimelineStatus::active && t.current_state_root == observed_state_root) at_root.push_back(&t);
    }
    if (at_root.size() == 1) {
      return must(commit_verified_switch(operation_id, project_id, at_root.front()->timeline_id,
                                         observed_state_root, occurred_at_unix_ms));
    }
    if (at_root.size() > 1) fail(Error::conflict);

    std::vector<const TimelineV0*> roots;
    for (const auto& t : timelines) {
      if (t.status == TimelineStatus::active && !t.parent_timeline_id) roots.push_back(&t);
    }
    if (roots.size() != 1) fail(Error::conflict);
    const std::string root_id = roots.front()->timeline_id;
    const std::string bootstrap_id = bootstrap_operation_id(operation_id);
    const TimelineV0 moved =
        must(update_timeline_head(bootstrap_id, project_id, root_id, observed_state_root, occurred_at_unix_ms));
    if (moved.current_state_root != observed_state_root) fail(Error::integrity_failed);
    return must(commit_verified_switch(operation_id, project_id, root_id, observed_state_root, occurred_at_unix_ms));
  });
}

TimelineOutcome<ActiveTimelineRef> advance_captured_state(std::string_view project_id,
                                                         std::string_view captured_state_root,
                                                         std::int64_t occurred_at_unix_ms,
                                                         const std::set<std::string>& proven_blobs,
                                                         std::optional<std::string_view> read_under_timeline) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    require(valid_project_id(project_id));
    require(valid_state_root(captured_state_root));
    require(occurred_at_unix_ms > 0);
    must(check_restorable(project_id, captured_state_root, proven_blobs));

    auto active = active_or_fail(project_id);
    if (read_under_timeline && (!active || active->timeline_id != *read_under_timeline)) fail(Error::conflict);
    if (!active) {
      auto reconcile_id = [&](std::int64_t at) {
        return capture_operation_id(kCaptureReconcilePrefix, project_id, {captured_state_root, time_text(at)});
      };
      const std::int64_t at =
          stopped_capture_time(project_id, captured_state_root, occurred_at_unix_ms,
                               [&](const std::string& id, std::int64_t time) {
                                 const std::string named = reconcile_id(time);
                                 return id == named || id == bootstrap_operation_id(named);
                               });
      return must(reconcile_active_timeline(reconcile_id(at), project_id, captured_state_root, at));
    }
    if (active->state_root == captured_state_root) return *active;

    auto head_id = [&](std::int64_t at) {
      return capture_operation_id(
          kCaptureHeadPrefix, project_id,
          {active->timeline_id, active->state_root, active->switch_event_hash, captured_state_root, time_text(at)});
    };
    const std::int64_t at = stopped_capture_time(
        project_id, captured_state_root, occurred_at_unix_ms,
        [&](const std::string& id, std::int64_t time) { return id == head_id(time); });
    const TimelineV0 moved = must(update_head(head_id(at), project_id, active->timeline_id, captured_state_root, at,
                                              Proof::checked));
    if (moved.current_state_root != captured_state_root) fail(Error::integrity_failed);
    auto after = active_or_fail(project_id);
    if (!after || after->timeline_id != moved.timeline_id || after->state_root != captured_state_root) {
      fail(Error::integrity_failed);
    }
    return *after;
  });
}

TimelineOutcome<std::vector<TimelineHeadHistoryPoint>> list_timeline_head_history(std::string_view project_id,
                                                                                 std::string_view timeline_id) {
  return guarded([&]() -> TimelineOutcome<std::vector<TimelineHeadHistoryPoint>> {
    require(valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    auto db = open_or_fail();
    SQLite::Statement st(*db,
                         "SELECT operation_id, target_state_root, occurred_at_unix_ms FROM vellum_timeline_operations "
                         "WHERE project_id = ?1 AND timeline_id = ?2 AND kind = 'timeline.head.updated' AND "
                         "publication_status = ?3 AND target_state_root IS NOT NULL "
                         "ORDER BY occurred_at_unix_ms ASC, operation_id ASC");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    bind_at(st, 3, kPublished);
    std::vector<TimelineHeadHistoryPoint> points;
    while (st.executeStep()) {
      TimelineHeadHistoryPoint point;
      point.operation_id = text_column(st, 0);
      point.state_root = text_column(st, 1);
      point.occurred_at_unix_ms = int_column(st, 2);
      points.push_back(std::move(point));
    }
    for (const auto& point : points) {
      if (!valid_identifier(point.operation_id) || !valid_state_root(point.state_root) ||
          point.occurred_at_unix_ms <= 0) {
        fail(Error::integrity_failed);
      }
    }
    return points;
  });
}

// ==== switch intent ================================================================================

TimelineOutcome<std::optional<SwitchIntentV0>> switch_intent(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<SwitchIntentV0>> {
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    return read_intent(*db, project_id);
  });
}

namespace {
std::optional<SwitchIntentV0> intent_or_fail(std::string_view project_id) { return must(switch_intent(project_id)); }

// Deletes the project's intent by the given condition; exactly one row must go.
void delete_intent(const std::string& sql, const std::vector<std::string>& params) {
  auto db = open_or_fail();
  SQLite::Statement del(*db, sql);
  for (std::size_t i = 0; i < params.size(); ++i) bind_at(del, static_cast<int>(i + 1), params[i]);
  if (del.exec() != 1) fail(Error::integrity_failed);
}
}  // namespace

TimelineOutcome<SwitchIntentV0> prepare_switch_intent(const PrepareSwitchIntentInput& in) {
  return guarded([&]() -> TimelineOutcome<SwitchIntentV0> {
    require(valid_identifier(in.operation_id));
    require(valid_project_id(in.project_id));
    require(valid_identifier(in.source_timeline_id));
    require(valid_state_root(in.source_state_root));
    require(valid_identifier(in.target_timeline_id));
    require(valid_state_root(in.target_state_root));
    require(hash::valid_hash_text(in.restore_id));
    require(hash::valid_hash_text(in.restore_plan_hash));
    require(in.created_at_unix_ms > 0);
    require(in.source_timeline_id != in.target_timeline_id);

    auto active = active_or_fail(in.project_id);
    if (!active) fail(Error::conflict);
    if (active->timeline_id != in.source_timeline_id || active->state_root != in.source_state_root) {
      fail(Error::conflict);
    }
    const TimelineV0 target = get_timeline_or(in.project_id, in.target_timeline_id, Error::invalid);
    if (target.status != TimelineStatus::active || target.current_state_root != in.target_state_root) {
      fail(Error::conflict);
    }

    if (auto stored = intent_or_fail(in.project_id)) {
      const bool same = stored->operation_id == in.operation_id &&
                        stored->source_timeline_id == in.source_timeline_id &&
                        stored->source_state_root == in.source_state_root &&
                        stored->target_timeline_id == in.target_timeline_id &&
                        stored->target_state_root == in.target_state_root && stored->restore_id == in.restore_id &&
                        stored->restore_plan_hash == in.restore_plan_hash &&
                        stored->created_at_unix_ms == in.created_at_unix_ms;
      if (!same) fail(Error::conflict);
      return *stored;
    }
    {
      auto db = open_or_fail();
      // The ledger may hold a switch under this operation id that this home
      // never began (history imported from another home). Finishing this
      // switch could never record it, and its intent, left behind with the
      // folder restored, would hold every later switch: refuse it now,
      // before the folder is touched.
      if (auto row = operation_row(*db, in.operation_id)) {
        // Operation ids are keys over every project of the home. Only a
        // stopped finish of this very switch may have left a row under it;
        // any other operation (another project's, a head move, a switch
        // finished long ago) would refuse the finish just the same.
        if (row->project_id != in.project_id || row->kind != kActionSwitched ||
            row->timeline_id != in.target_timeline_id ||
            row->target_state_root != std::optional<std::string>(in.target_state_root) ||
            row->publication_status != kPending) {
          fail(Error::conflict);
        }
      } else {
        auto taken = vellum_store::event_truth_for_producer_identity("PAVO_TIMELINE", in.project_id,
                                                                     "switch:" + in.operation_id);
        if (!taken) fail(from_ledger(taken.error()));
        if (*taken) fail(Error::conflict);
        // The event id holds the operation id alone and is a key over the
        // whole ledger: history of another project can hold it as well.
        auto used = vellum_store::event_id_recorded(operation_event_id(kActionSwitched, in.operation_id));
        if (!used) fail(from_ledger(used.error()));
        if (*used) fail(Error::conflict);
      }
      SQLite::Statement insert(*db,
                               "INSERT INTO vellum_switch_intent (project_id, operation_id, source_timeline_id, "
                               "source_state_root, target_timeline_id, target_state_root, restore_id, "
                               "restore_plan_hash, status, created_at_unix_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      bind_at(insert, 1, in.project_id);
      bind_at(insert, 2, in.operation_id);
      bind_at(insert, 3, in.source_timeline_id);
      bind_at(insert, 4, in.source_state_root);
      bind_at(insert, 5, in.target_timeline_id);
      bind_at(insert, 6, in.target_state_root);
      bind_at(insert, 7, in.restore_id);
      bind_at(insert, 8, in.restore_plan_hash);
      bind_at(insert, 9, status_text(SwitchIntentStatus::prepared));
      bind_at(insert, 10, in.created_at_unix_ms);
      insert.exec();
    }
    auto stored = intent_or_fail(in.project_id);
    if (!stored) fail(Error::integrity_failed);
    return *stored;
  });
}

TimelineOutcome<SwitchIntentV0> mark_switch_restore_completed(std::string_view project_id,
                                                             std::string_view restore_id,
                                                             std::string_view restore_plan_hash) {
  return guarded([&]() -> TimelineOutcome<SwitchIntentV0> {
    require(valid_project_id(project_id));
    require(hash::valid_hash_text(restore_id));
    require(hash::valid_hash_text(restore_plan_hash));
    auto intent = intent_or_fail(project_id);
    if (!intent) fail(Error::invalid);
    if (intent->restore_id != restore_id || intent->restore_plan_hash != restore_plan_hash) fail(Error::conflict);
    if (intent->status == SwitchIntentStatus::restore_completed) return *intent;
    {
      auto db = open_or_fail();
      SQLite::Statement update(*db,
                               "UPDATE vellum_switch_intent SET status = ?2 WHERE project_id = ?1 AND status = ?3");
      bind_at(update, 1, project_id);
      bind_at(update, 2, status_text(SwitchIntentStatus::restore_completed));
      bind_at(update, 3, status_text(SwitchIntentStatus::prepared));
      if (update.exec() != 1) fail(Error::integrity_failed);
    }
    auto stored = intent_or_fail(project_id);
    if (!stored) fail(Error::integrity_failed);
    return *stored;
  });
}

TimelineOutcome<ActiveTimelineRef> finish_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                       std::int64_t occurred_at_unix_ms) {
  return guarded([&]() -> TimelineOutcome<ActiveTimelineRef> {
    auto intent = intent_or_fail(project_id);
    if (!intent) fail(Error::invalid);
    if (intent->operation_id != operation_id || occurred_at_unix_ms <= 0 ||
        intent->status != SwitchIntentStatus::restore_completed) {
      fail(Error::conflict);
    }
    // A finish stopped while or after it recorded its switch left that
    // switch's operation (and perhaps its event) at the time it took then.
    // The switch is replayed only at that same time, so it is taken again
    // here, or the intent would block the project for good.
    std::int64_t at = occurred_at_unix_ms;
    {
      auto db = open_or_fail();
      if (auto row = operation_row(*db, intent->operation_id)) {
        if (row->project_id == intent->project_id && row->kind == kActionSwitched &&
            row->timeline_id == intent->target_timeline_id &&
            row->target_state_root == std::optional<std::string>(intent->target_state_root)) {
          at = row->occurred_at_unix_ms;
        }
      }
    }
    ActiveTimelineRef active = must(commit_verified_switch(intent->operation_id, intent->project_id,
                                                           intent->target_timeline_id, intent->target_state_root,
                                                           at));
    fault_point("finish:after_commit");
    delete_intent("DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2 AND status = ?3",
                  {std::string(project_id), std::string(operation_id),
                   std::string(status_text(SwitchIntentStatus::restore_completed))});
    return active;
  });
}

TimelineOutcome<bool> cancel_prepared_switch_intent(std::string_view project_id, std::string_view operation_id,
                                                   std::string_view restore_id,
                                                   std::string_view restore_plan_hash) {
  return guarded([&]() -> TimelineOutcome<bool> {
    require(valid_project_id(project_id));
    require(valid_identifier(operation_id));
    require(hash::valid_hash_text(restore_id));
    require(hash::valid_hash_text(restore_plan_hash));
    auto intent = intent_or_fail(project_id);
    if (!intent) return false;
    if (intent->operation_id != operation_id || intent->restore_id != restore_id ||
        intent->restore_plan_hash != restore_plan_hash || intent->status != SwitchIntentStatus::prepared) {
      fail(Error::conflict);
    }
    delete_intent(
        "DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2 AND restore_id = ?3 AND "
        "restore_plan_hash = ?4 AND status = ?5",
        {std::string(project_id), std::string(operation_id), std::string(restore_id), std::string(restore_plan_hash),
         std::string(status_text(SwitchIntentStatus::prepared))});
    return true;
  });
}

namespace {

std::string prefixed_operation_id(std::string_view prefix, std::string_view tag, std::string_view project_id,
                                  std::string_view operation_id) {
  std::string plain = std::string(prefix) + std::string(operation_id);
  if (plain.size() <= kMaxIdentifierBytes) return plain;
  // Cutting the id could make two operations share a derived id; a digest
  // keeps it unique and within the limit, and its form cannot be met by a
  // short id without a preimage of the digest.
  return std::string(prefix) + scoped_digest(tag, project_id, operation_id);
}

}  // namespace

std::string recovery_operation_id(std::string_view project_id, std::string_view intent_operation_id) {
  return prefixed_operation_id(kRecoverPrefix, "recover", project_id, intent_operation_id);
}

std::string switch_reconcile_operation_id(std::string_view project_id, std::string_view switch_operation_id) {
  return prefixed_operation_id("reconcile:", "reconcile", project_id, switch_operation_id);
}

namespace {

TimelineOutcome<bool> discard_stale_intent(std::string_view project_id, std::string_view observed_state_root,
                                           bool caller_holds_claim) {
  return guarded([&]() -> TimelineOutcome<bool> {
    require(valid_project_id(project_id));
    require(valid_state_root(observed_state_root));
    auto intent = intent_or_fail(project_id);
    if (!intent) return false;
    // Held until the intent is gone, so that no switch starts in between.
    ProjectRunMark claim;
    if (!caller_holds_claim) {
      auto taken = project_run_mark::take(project_id, RunMarkKind::switch_claim);
      if (!taken) fail(taken.error() == RunMarkError::busy ? Error::conflict : Error::store_failed);
      claim = std::move(*taken);
      // The intent may have changed while the claim was taken.
      intent = intent_or_fail(project_id);
      if (!intent) return false;
    }
    auto active = active_or_fail(project_id);
    if (!active) fail(Error::conflict);
    if (active->timeline_id != intent->source_timeline_id || observed_state_root == intent->target_state_root) {
      fail(Error::conflict);
    }
    if (active->state_root == intent->source_state_root) {
      if (observed_state_root != intent->source_state_root) {
        must(ensure_restorable_state(project_id, observed_state_root));
        const std::int64_t time =
            intent->created_at_unix_ms == kI64Max ? kI64Max : intent->created_at_unix_ms + 1;
        const TimelineV0 moved =
            must(update_timeline_head(recovery_operation_id(project_id, intent->operation_id), project_id,
                                      intent->source_timeline_id, observed_state_root, time));
        if (moved.current_state_root != observed_state_root) fail(Error::integrity_failed);
        fault_point("discard:after_recover");
      }
    } else if (active->state_root == observed_state_root) {
      must(ensure_restorable_state(project_id, observed_state_root));
    } else {
      fail(Error::conflict);
    }
    delete_intent("DELETE FROM vellum_switch_intent WHERE project_id = ?1 AND operation_id = ?2",
                  {std::string(project_id), intent->operation_id});
    return true;
  });
}

}  // namespace

TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root) {
  return discard_stale_intent(project_id, observed_state_root, false);
}

TimelineOutcome<bool> discard_stale_switch_intent_at_source(std::string_view project_id,
                                                           std::string_view observed_state_root,
                                                           const ProjectRunMark&) {
  return discard_stale_intent(project_id, observed_state_root, true);
}

// ==== JSON forms ====================================================================================

json::OrderedJson to_json(const TimelineV0& t) {
  json::OrderedJson out = json::OrderedJson::object();
  out["timeline_id"] = t.timeline_id;
  out["project_id"] = t.project_id;
  out["parent_timeline_id"] = t.parent_timeline_id ? json::OrderedJson(*t.parent_timeline_id) : json::OrderedJson();
  out["fork_state_root"] = t.fork_state_root;
  out["fork_event_id"] = t.fork_event_id;
  out["created_at_unix_ms"] = t.created_at_unix_ms;
  out["label"] = t.label;
  out["status"] = std::string(status_text(t.status));
  out["current_state_root"] = t.current_state_root;
  return out;
}

json::OrderedJson to_json(const ActiveTimelineRef& a) {
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = a.project_id;
  out["timeline_id"] = a.timeline_id;
  out["state_root"] = a.state_root;
  out["switched_at_unix_ms"] = a.switched_at_unix_ms;
  out["switch_event_hash"] = a.switch_event_hash;
  return out;
}

json::OrderedJson to_json(const std::optional<ActiveTimelineRef>& active) {
  return active ? to_json(*active) : json::OrderedJson();
}

json::OrderedJson to_json(const TimelineHeadHistoryPoint& p) {
  json::OrderedJson out = json::OrderedJson::object();
  out["operation_id"] = p.operation_id;
  out["state_root"] = p.state_root;
  out["occurred_at_unix_ms"] = p.occurred_at_unix_ms;
  return out;
}

void set_fault_hook_for_testing(FaultHook hook) { g_fault_hook.store(hook, std::memory_order_release); }

}  // namespace vellum_timeline
}  // namespace pavo
