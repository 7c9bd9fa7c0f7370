// The ledger database, its schema, and ingestion.
//
// The database: `vellum.v1.sqlite3` in the per-user `profiles` folder, one
// file for every project of the user, schema version 3 in `user_version`.
// `vellum_events` holds one row per event, chained within its project by
// `chain_position` and `predecessor_hash`; `vellum_integrity_checkpoints`
// seals segments of a chain; `vellum_query_events`, `vellum_query_refs` and
// `vellum_query_meta` are the query projection, derived from the events and
// never a source of truth. No foreign keys tie them; the code that fills
// them does.
//
// Locks: none of the process's own. SQLite serialises the writers: each
// (ingestion, a checkpoint, the projection, a history import) takes the
// write lock with BEGIN IMMEDIATE before the first read its writes depend
// on, does everything on one connection and commits once; any failure
// before the commit rolls the whole transaction back, so a crash leaves an
// operation either whole or absent. A writer waits up to the busy timeout
// (2 s) for another. Readers take no transaction of their own.
//
// Write order: event rows only ever append to their project's chain; what
// is derived from them (checkpoints, projection rows) is written after the
// events it covers. Events without projection rows are pending until the
// next reader projects them, or until an ingestion that appends a project's
// every 64th event projects them in its own transaction (so a reader after
// a long ingestion finds few pending). Across databases a step that holds a
// timeline transaction may write the ledger and then the state database,
// never the other way round.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/env.h"
#include "core/files.h"
#include "core/home.h"
#include "ledger/vellum_store_internal.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"

namespace pavo {

std::string_view code(StoreError error) {
  switch (error) {
    case StoreError::vellum_invalid:
      return "vellum_invalid";
    case StoreError::vellum_version_unsupported:
      return "vellum_version_unsupported";
    case StoreError::vellum_integrity_conflict:
      return "vellum_integrity_conflict";
    case StoreError::vellum_store_failed:
      return "vellum_store_failed";
    case StoreError::vellum_integrity_failed:
      return "vellum_integrity_failed";
  }
  return "vellum_store_failed";
}

namespace vellum_store {
namespace {

// ---- schema -----------------------------------------------------------------

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS vellum_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  producer_type TEXT NOT NULL,
  producer_instance_id TEXT NOT NULL,
  producer_event_id TEXT NOT NULL,
  truth_json TEXT NOT NULL,
  canonical_immutable_json TEXT NOT NULL,
  chain_position INTEGER NOT NULL,
  predecessor_hash TEXT NOT NULL,
  event_hash TEXT NOT NULL UNIQUE,
  UNIQUE(producer_type, producer_instance_id, producer_event_id),
  UNIQUE(project_id, chain_position)
);
CREATE INDEX IF NOT EXISTS idx_vellum_project_sequence ON vellum_events(project_id, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_vellum_project_chain ON vellum_events(project_id, chain_position DESC);
CREATE TABLE IF NOT EXISTS vellum_query_events (
  sequence INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  producer_family TEXT NOT NULL,
  actor_key TEXT,
  thread_key TEXT,
  action TEXT NOT NULL,
  result TEXT NOT NULL,
  occurred_at_unix_ms INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  event_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vellum_query_refs (
  project_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  ref_kind TEXT NOT NULL,
  ref_value TEXT NOT NULL,
  PRIMARY KEY(project_id, sequence, ref_kind, ref_value)
);
CREATE TABLE IF NOT EXISTS vellum_query_meta (
  project_id TEXT PRIMARY KEY,
  schema_version TEXT NOT NULL,
  canonical_count INTEGER NOT NULL,
  projected_count INTEGER NOT NULL,
  max_sequence INTEGER
);
CREATE INDEX IF NOT EXISTS idx_s5_project_sequence ON vellum_query_events(project_id, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_family_sequence ON vellum_query_events(project_id, producer_family, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_actor_sequence ON vellum_query_events(project_id, actor_key, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_thread_sequence ON vellum_query_events(project_id, thread_key, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_result_sequence ON vellum_query_events(project_id, result, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_project_time_sequence ON vellum_query_events(project_id, occurred_at_unix_ms, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_s5_target_sequence ON vellum_query_refs(project_id, ref_kind, ref_value, sequence DESC);
CREATE TABLE IF NOT EXISTS vellum_integrity_checkpoints (
  checkpoint_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  checkpoint_sequence INTEGER NOT NULL,
  chain_position_end INTEGER NOT NULL,
  event_count_in_segment INTEGER NOT NULL,
  first_event_hash TEXT NOT NULL,
  last_event_hash TEXT NOT NULL,
  previous_checkpoint_hash TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  schema_version TEXT NOT NULL,
  checkpoint_hash TEXT NOT NULL UNIQUE,
  UNIQUE(project_id, checkpoint_sequence)
);
CREATE INDEX IF NOT EXISTS idx_s6_checkpoint_project_sequence ON vellum_integrity_checkpoints(project_id, checkpoint_sequence DESC);
)SQL";

// Indexes that came after schema version 3. A file of that version gains
// them on its next open (the version stays, so every reader of version 3
// still opens it; one that knows nothing of them only finds more indexes).
// The chronicle's page scans, where no narrower index leads, read every
// column they filter on from this one, in the project's sequence order,
// without a lookup of each projection row. The three without case hold the
// events of a search prefix together (the search ignores ASCII case), so
// that a prefix that few events match leads the page.
constexpr const char* kAddedIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_s5_project_sequence_fields ON vellum_query_events(project_id, sequence DESC, producer_family, actor_key, thread_key, action, result, occurred_at_unix_ms, event_id, event_hash);
CREATE INDEX IF NOT EXISTS idx_s5_project_event_id_nocase ON vellum_query_events(project_id, event_id COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_s5_project_event_hash_nocase ON vellum_query_events(project_id, event_hash COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_s5_project_action_nocase ON vellum_query_events(project_id, action COLLATE NOCASE);
)SQL";

}  // namespace

std::optional<StoreError> fault_at(std::string_view point) {
  const auto env = env::current();
  if (!env->fault) return std::nullopt;
  const auto answer = env->fault(std::string("ledger:").append(point));
  if (!answer) return std::nullopt;
  for (auto error : {Error::vellum_invalid, Error::vellum_version_unsupported, Error::vellum_integrity_conflict,
                     Error::vellum_store_failed, Error::vellum_integrity_failed}) {
    if (code(error) == *answer) return error;
  }
  return Error::vellum_store_failed;
}

// Commits unless the fault point fails it first: a fault leaves the
// transaction open so the caller's rollback discards everything.
std::expected<void, StoreError> commit(sqlite::ImmediateTransaction& tx, std::string_view point) {
  if (auto injected = fault_at(point)) return fail(*injected);
  try {
    tx.commit();
  } catch (const SQLite::Exception&) {
    return fail(Error::vellum_store_failed);
  }
  return {};
}

std::expected<std::unique_ptr<sqlite::ImmediateTransaction>, StoreError> begin_immediate(SQLite::Database& db) {
  try {
    return std::make_unique<sqlite::ImmediateTransaction>(db);
  } catch (const SQLite::Exception&) {
    return fail(Error::vellum_store_failed);
  }
}

// ===========================================================================
// Database

namespace {

// Producers ingest one event per call, many a second: the log's index
// stays mapped between their connections.
constexpr sqlite::StoreFile kStoreFile{
    .schema = kSchema, .user_version = kSchemaVersion, .options = {.create = false, .keep_warm = true}};
// Run while one of its indexes is missing, whatever the version says.
constexpr sqlite::StoreFile kAddedIndexFile{.schema = kAddedIndexes, .user_version = 0};

// The store's schema step under the module's codes: a version above this
// program's (or a negative one) is vellum_version_unsupported.
template <class Body>
std::expected<Connection, StoreError> opened(Body&& body) {
  return guarded([&]() -> std::expected<Connection, StoreError> {
    Connection db;
    try {
      db = body();
    } catch (const sqlite::UnknownSchemaVersion&) {
      return fail(Error::vellum_version_unsupported);
    }
    sqlite::ensure_schema(*db, kAddedIndexFile);
    if (const auto env = env::current(); env->ledger_connection) env->ledger_connection(*db);
    return db;
  });
}

}  // namespace

std::expected<void, StoreError> initialize_schema(SQLite::Database& db) {
  return guarded([&]() -> std::expected<void, StoreError> {
    try {
      sqlite::ensure_schema(db, kStoreFile);
    } catch (const sqlite::UnknownSchemaVersion&) {
      return fail(Error::vellum_version_unsupported);
    }
    sqlite::ensure_schema(db, kAddedIndexFile);
    return {};
  });
}

std::expected<Connection, StoreError> open_connection() {
  return opened([] { return sqlite::open_connection(ProfileStore::user_database_path(kDatabaseFile), kStoreFile); });
}

std::expected<Connection, StoreError> open_connection(const std::filesystem::path& path) {
  return opened([&] { return sqlite::open_connection(path, kStoreFile); });
}

std::expected<std::filesystem::path, ProfileError> database_location() {
  // Only so that the per-user folders exist and are safe; the handle goes
  // at once.
  if (auto store = ProfileStore::for_current_user(); !store) return std::unexpected(store.error());
  auto home = profile_store::native_home();
  if (!home) return std::unexpected(ProfileError::profile_home_unavailable);
  return profile_layout::profiles_dir(*home) / kDatabaseFile;
}

std::expected<Connection, StoreError> open_existing_connection() {
  return guarded([&]() -> std::expected<Connection, StoreError> {
    auto path = database_location();
    if (!path) return fail(Error::vellum_store_failed);
    return sqlite::open(*path, sqlite::OpenOptions{.create = false});
  });
}

// ===========================================================================
// Ingestion

namespace {

// Whatever the query projection needs to convert must hold before an event
// is stored, or a single event would block the project's projection for ever.
bool projectable(const CanonicalEventInput& input) {
  const std::string* kind = string_member(input.producer, "kind");
  if (kind == nullptr || trim(*kind).empty()) return false;
  return occurred_at_unix_ms(input.occurred_at).has_value();
}

std::expected<void, StoreError> validate(const CanonicalEventInput& in) {
  const bool ok = valid_text(in.event_id, 256) && text::valid_project_id(in.project_id) && valid_text(in.occurred_at, 128) &&
                  valid_text(in.recorded_at, 128) && valid_text(in.action, 256) &&
                  one_of(in.result, {"success", "failed", "blocked", "unknown"}) &&
                  one_of(in.sensitivity, {"sensitive", "internal", "public"}) &&
                  valid_text(in.identity.producer_type, 128) && valid_text(in.identity.producer_instance_id, 256) &&
                  valid_text(in.identity.producer_event_id, 256) && projectable(in);
  if (!ok) return fail(Error::vellum_invalid);
  return {};
}

// Where the `integrity` member goes in a canonical truth text: before the
// top-level member whose separator (or, when it is the first, whose key)
// starts at `at`, or at the end when there is none.
struct IntegritySplice {
  std::optional<std::size_t> at;
  bool first = false;
};

// The canonical immutable text of the canonical truth text `truth` with the
// binding spliced in at its sorted place: the same bytes as serialising the
// immutable object, without serialising anything again.
std::string spliced_immutable(std::string_view truth, const IntegritySplice& splice, std::string_view binding) {
  std::string out;
  out.reserve(truth.size() + binding.size() + 1);
  if (splice.at) {
    out.append(truth.substr(0, *splice.at));
    if (!splice.first) out += ',';
    out.append(binding);
    if (splice.first) out += ',';
    out.append(truth.substr(*splice.at));
  } else {
    out.append(truth.substr(0, truth.size() - 1));
    if (truth.size() > 2) out += ',';
    out.append(binding);
    out += '}';
  }
  return out;
}

// The canonical text of the truth of `input`, written member by member in
// key order: the bytes of the canonical JSON of `truth_value(input)`,
// without building that value first. Fails as that does, on a string that
// is not valid UTF-8.
std::expected<std::string, StoreError> truth_text_of(const CanonicalEventInput& input) {
  std::string out;
  out.reserve(1024);
  bool ok = true;
  auto key = [&](std::string_view name) {
    out += out.size() > 1 ? "," : "";
    json::append_escaped_string(out, name);
    out += ':';
  };
  auto string = [&](std::string_view name, std::string_view value) {
    key(name);
    if (!text::valid_utf8(value)) ok = false;
    json::append_escaped_string(out, value);
  };
  auto value = [&](const Json& v) {
    auto text = json::canonical_json(v);
    if (!text) {
      ok = false;
      return;
    }
    out += *text;
  };
  auto list = [&](std::string_view name, const JsonList& values) {
    key(name);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      value(values[i]);
    }
    out += ']';
  };
  out += '{';
  string("action", input.action);
  key("actor");
  value(input.actor);
  list("artifact_refs", input.artifact_refs);
  string("event_id", input.event_id);
  list("evidence_refs", input.evidence_refs);
  string("occurred_at", input.occurred_at);
  key("producer");
  value(input.producer);
  string("project_id", input.project_id);
  string("recorded_at", input.recorded_at);
  list("relations", input.relations);
  string("result", input.result);
  string("schema_version", kEventSchemaVersion);
  string("sensitivity", input.sensitivity);
  list("state_refs", input.state_refs);
  list("target_refs", input.target_refs);
  out += '}';
  if (!ok) return fail(Error::vellum_invalid);
  return out;
}

// The workspace checkpoints that `input` references, as
// `add_referenced_checkpoints` finds them in its truth.
void add_input_checkpoints(const CanonicalEventInput& input, std::vector<std::string>& ids) {
  for (const JsonList* refs : {&input.state_refs, &input.evidence_refs}) {
    for (const Json& element : *refs) add_checkpoint_ref(element, ids);
  }
}

// An event validated and canonicalised before any connection is opened.
struct PreparedEvent {
  const CanonicalEventInput* input = nullptr;
  std::string truth_text;
  // Known when the truth text is in the narrow shape the scan reads.
  std::optional<IntegritySplice> splice;

  // The truth as a value, built when a replay is compared or the immutable
  // text cannot be spliced.
  const Json& truth() const {
    if (!truth_) truth_ = truth_value(*input);
    return *truth_;
  }

 private:
  mutable std::optional<Json> truth_;
};

std::expected<PreparedEvent, StoreError> prepare_event(const CanonicalEventInput& input) {
  if (auto v = validate(input); !v) return fail(v.error());
  PreparedEvent out;
  out.input = &input;
  // The truth text does not depend on the predecessor; the immutable text
  // is finished inside the transaction once the chain head is known.
  auto truth_text = truth_text_of(input);
  if (!truth_text) return fail(truth_text.error());
  if (truth_text->size() > kMaxCanonicalBytes) return fail(Error::vellum_invalid);
  // Every reader of stored events (verification, projection, checkpoints,
  // chronicle, restore history) parses the truth with the strict reader
  // and its nesting limit: an event it could not read back would break the
  // project's history for good. The immutable text nests no deeper. A text
  // the scan accepts (one object, keys ascending, printable ASCII without
  // escapes, short integers, shallow) the strict reader accepts too; the
  // scan also finds where the immutable text takes its binding.
  CanonicalScan scan;
  if (scan.scan(*truth_text)) {
    out.splice = IntegritySplice{scan.integrity_at, scan.integrity_first};
  } else if (!json::read_strict(*truth_text)) {
    return fail(Error::vellum_invalid);
  }
  out.truth_text = std::move(*truth_text);
  return out;
}

// The statements of an ingestion, prepared once per connection.
struct IngestStatements {
  explicit IngestStatements(SQLite::Database& db)
      : replay(db,
               "SELECT truth_json, sequence, project_id, chain_position, predecessor_hash, event_hash, "
               "canonical_immutable_json FROM vellum_events WHERE producer_type=?1 AND "
               "producer_instance_id=?2 AND producer_event_id=?3"),
        taken(db, kEventIdTakenSql),
        head(db,
             "SELECT chain_position, event_hash FROM vellum_events WHERE project_id=?1 "
             "ORDER BY chain_position DESC LIMIT 1"),
        insert(db, kInsertEventSql) {}
  SQLite::Statement replay;
  SQLite::Statement taken;
  SQLite::Statement head;
  SQLite::Statement insert;
  // The chain head of each project this transaction appended to. The write
  // lock is held from the first read to the commit, so no other writer can
  // move it; a batch stops at its first failure, so a head whose event was
  // undone is never asked for again.
  struct Head {
    std::int64_t position;
    std::string hash;
  };
  std::unordered_map<std::string, Head> appended_heads;
};

// Binds a text that stays in place, unchanged, until the statement has run
// (the statement keeps the pointer until the parameter is bound again).
void bind_held(SQLite::Statement& st, int index, const std::string& value) { st.bindNoCopy(index, value); }

// The stored event of the identity of `input`, or a conflict when its id
// is taken by another; nothing when neither is stored.
std::optional<std::expected<StoredEvent, StoreError>> replay_of(IngestStatements& st, const CanonicalEventInput& input,
                                                                const PreparedEvent& prepared) {
  {
    SQLite::Statement& replay = st.replay;
    replay.reset();
    bind_held(replay, 1, input.identity.producer_type);
    bind_held(replay, 2, input.identity.producer_instance_id);
    bind_held(replay, 3, input.identity.producer_event_id);
    if (replay.executeStep()) {
      auto stored_truth = json::read_strict(text_column(replay, 0));
      if (!stored_truth) return fail(Error::vellum_integrity_failed);
      auto matches = identity_truth_matches(*stored_truth, prepared.truth());
      if (!matches) return fail(matches.error());
      if (!*matches) return fail(Error::vellum_integrity_conflict);
      StoredEvent stored;
      stored.sequence = int_column(replay, 1);
      stored.project_id = std::string(text_column(replay, 2));
      stored.chain_position = int_column(replay, 3);
      stored.predecessor_hash = std::string(text_column(replay, 4));
      stored.event_hash = std::string(text_column(replay, 5));
      stored.canonical_immutable_json = std::string(text_column(replay, 6));
      replay.reset();
      return stored;
    }
    replay.reset();
  }
  SQLite::Statement& taken = st.taken;
  taken.reset();
  bind_held(taken, 1, input.event_id);
  const bool is_taken = taken.executeStep();
  taken.reset();
  if (is_taken) return fail(Error::vellum_integrity_conflict);
  return std::nullopt;
}

// Replays or appends one prepared event inside the caller's transaction.
// `appended` tells a new event from a replay. A stored identity or a taken
// id shows in the insert's unique constraints, so the lookups that tell
// them apart run only when something stops the insert; a replay answers
// before any error of the append would.
std::expected<StoredEvent, StoreError> ingest_within(SQLite::Database& db, IngestStatements& st,
                                                     const CanonicalEventInput& input, const PreparedEvent& prepared,
                                                     bool& appended) {
  appended = false;
  auto refused = [&](StoreError error) -> std::expected<StoredEvent, StoreError> {
    if (auto earlier = replay_of(st, input, prepared)) return std::move(*earlier);
    return fail(error);
  };
  std::int64_t position = 1;
  std::string predecessor(kGenesisPredecessor);
  if (auto known = st.appended_heads.find(input.project_id); known != st.appended_heads.end()) {
    if (__builtin_add_overflow(known->second.position, std::int64_t{1}, &position)) {
      return refused(Error::vellum_integrity_failed);
    }
    predecessor = known->second.hash;
  } else {
    SQLite::Statement& head = st.head;
    head.reset();
    bind_held(head, 1, input.project_id);
    if (head.executeStep()) {
      const std::int64_t last = int_column(head, 0);
      std::string_view last_hash = text_column(head, 1);
      if (!hash::valid_hash_text(last_hash)) return refused(Error::vellum_integrity_failed);
      if (__builtin_add_overflow(last, std::int64_t{1}, &position)) return refused(Error::vellum_integrity_failed);
      predecessor = std::string(last_hash);
    }
    head.reset();
  }
  std::string immutable;
  if (prepared.splice) {
    immutable = spliced_immutable(prepared.truth_text, *prepared.splice, integrity_binding(predecessor));
  } else {
    auto texts = event_texts(prepared.truth(), predecessor);
    if (!texts) return refused(texts.error());
    immutable = std::move(texts->canonical_immutable_json);
  }
  if (immutable.size() > kMaxCanonicalBytes) return refused(Error::vellum_invalid);
  const std::string hash = event_hash(predecessor, immutable);
  if (!hash::valid_hash_text(hash)) return refused(Error::vellum_integrity_failed);

  SQLite::Statement& insert = st.insert;
  insert.reset();
  bind_held(insert, 1, input.event_id);
  bind_held(insert, 2, input.project_id);
  bind_held(insert, 3, input.occurred_at);
  bind_held(insert, 4, input.recorded_at);
  bind_held(insert, 5, input.identity.producer_type);
  bind_held(insert, 6, input.identity.producer_instance_id);
  bind_held(insert, 7, input.identity.producer_event_id);
  bind_held(insert, 8, prepared.truth_text);
  bind_held(insert, 9, immutable);
  bind_int(insert, 10, position);
  bind_held(insert, 11, predecessor);
  bind_held(insert, 12, hash);
  try {
    insert.exec();
  } catch (const SQLite::Exception& e) {
    // The constraint failure undid the insert alone; the statement keeps
    // its error until it is reset.
    if ((e.getErrorCode() & 0xFF) != SQLITE_CONSTRAINT) throw;
    (void)insert.tryReset();
    if (auto earlier = replay_of(st, input, prepared)) return std::move(*earlier);
    throw;
  }
  st.appended_heads.insert_or_assign(input.project_id, IngestStatements::Head{position, hash});
  StoredEvent stored;
  stored.sequence = db.getLastInsertRowid();
  stored.project_id = input.project_id;
  stored.chain_position = position;
  stored.predecessor_hash = std::move(predecessor);
  stored.event_hash = hash;
  stored.canonical_immutable_json = std::move(immutable);
  appended = true;
  return stored;
}

}  // namespace

std::expected<StoredEvent, StoreError> ingest(const CanonicalEventInput& input) {
  return guarded([&]() -> std::expected<StoredEvent, StoreError> {
    auto prepared = prepare_event(input);
    if (!prepared) return fail(prepared.error());
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());
    IngestStatements statements(**db);
    bool appended = false;
    auto stored = ingest_within(**db, statements, input, *prepared, appended);
    if (!stored) return fail(stored.error());
    if (appended && projects_pending_at(stored->chain_position)) project_while_ingesting(**db, input.project_id);
    if (auto c = commit(**tx, "ingest:before_commit"); !c) return fail(c.error());
    if (appended && remembers_events_of((*db)->getFilename())) {
      try {
        AppendedEvent event{&stored->project_id, stored->chain_position, &stored->predecessor_hash,
                            &stored->event_hash, {}};
        add_input_checkpoints(input, event.checkpoint_ids);
        remember_appended((*db)->getFilename(), std::span(&event, 1));
      } catch (...) {
        // Remembering only saves a later lookup some reading.
      }
    }
    return stored;
  });
}

namespace {

// Batches of at least this many events are written with a larger page cache.
constexpr std::size_t kLargeBatchEvents = 256;
constexpr const char* kLargeBatchCache = "PRAGMA cache_size=-32768";  // KiB

// The larger cache for one batch; the connection's own size again after it.
class BatchCache {
 public:
  explicit BatchCache(SQLite::Database& db) : db_(db) {
    SQLite::Statement size(db, "PRAGMA cache_size");
    if (size.executeStep()) before_ = size.getColumn(0).getInt64();
    db.exec(kLargeBatchCache);
  }
  ~BatchCache() {
    try {
      db_.exec("PRAGMA cache_size=" + std::to_string(before_));
    } catch (...) {
      // The cache's size is no part of what was stored.
    }
  }
  BatchCache(const BatchCache&) = delete;
  BatchCache& operator=(const BatchCache&) = delete;

 private:
  SQLite::Database& db_;
  std::int64_t before_ = -2000;
};

}  // namespace

IngestBatch ingest_all(std::span<const CanonicalEventInput> inputs) {
  IngestBatch out;
  if (inputs.empty()) return out;
  out.stored.reserve(inputs.size());
  bool committed = false;
  auto body = guarded([&]() -> std::expected<void, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // Each event's savepoint journals the pages it changes. Kept in memory,
    // that journal is emptied when the savepoint is released; once it grew
    // into a temporary file it stayed there, and every event after it paid
    // two writes per page it touched.
    (*db)->exec("PRAGMA temp_store=MEMORY");
    // A large batch changes more pages than the default cache holds: spilled
    // to the log between their changes, the event indexes' pages were written
    // again and again (about a tenth of a 5,000-event batch's time). The
    // larger cache is this batch's only: the connection may be kept warm.
    std::optional<BatchCache> cache;
    if (inputs.size() >= kLargeBatchEvents) {
      cache.emplace(**db);
      // The log such a batch leaves is copied into the database after the
      // commit has returned (the commit is durable in the log already): the
      // copy took about as long as the batch's own writes.
      sqlite::fold_after_commit_in_background(**db);
    }
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());
    IngestStatements statements(**db);
    SQLite::Statement savepoint(**db, "SAVEPOINT ingest_one");
    SQLite::Statement undo(**db, "ROLLBACK TO ingest_one");
    SQLite::Statement release(**db, "RELEASE ingest_one");
    auto run = [](SQLite::Statement& st) {
      st.reset();
      st.exec();
    };
    // Each event in its own savepoint: a failing one is undone alone and the
    // events before it are committed, as separate calls would have left them.
    std::optional<StoreError> failed;
    // The checkpoints that the appended events reference, by their place in
    // `stored`, noted while some lookup remembers events of this database.
    const bool note_appended = remembers_events_of((*db)->getFilename());
    std::vector<std::pair<std::size_t, std::vector<std::string>>> appended_refs;
    std::vector<std::string> to_project;
    for (const CanonicalEventInput& input : inputs) {
      auto prepared = prepare_event(input);
      if (!prepared) {
        failed = prepared.error();
        break;
      }
      run(savepoint);
      std::expected<StoredEvent, StoreError> stored = fail(Error::vellum_store_failed);
      bool appended = false;
      try {
        stored = ingest_within(**db, statements, input, *prepared, appended);
      } catch (const SQLite::Exception&) {
        stored = fail(Error::vellum_store_failed);
      }
      std::optional<StoreError> error;
      if (!stored) error = stored.error();
      else if (auto injected = fault_at("ingest:before_commit")) error = *injected;
      if (error) {
        run(undo);
        run(release);
        failed = error;
        break;
      }
      run(release);
      if (appended && projects_pending_at(stored->chain_position) &&
          std::find(to_project.begin(), to_project.end(), input.project_id) == to_project.end()) {
        to_project.push_back(input.project_id);
      }
      if (appended && note_appended) {
        std::vector<std::string> ids;
        add_input_checkpoints(input, ids);
        appended_refs.emplace_back(out.stored.size(), std::move(ids));
      }
      out.stored.push_back(std::move(*stored));
    }
    for (const std::string& project : to_project) project_while_ingesting(**db, project);
    try {
      (*tx)->commit();
    } catch (const SQLite::Exception&) {
      return fail(Error::vellum_store_failed);
    }
    committed = true;
    try {
      std::vector<AppendedEvent> appended;
      appended.reserve(appended_refs.size());
      for (auto& [at, ids] : appended_refs) {
        const StoredEvent& e = out.stored[at];
        appended.push_back(
            AppendedEvent{&e.project_id, e.chain_position, &e.predecessor_hash, &e.event_hash, std::move(ids)});
      }
      remember_appended((*db)->getFilename(), appended);
    } catch (...) {
      // Remembering only saves a later lookup some reading.
    }
    if (failed) return fail(*failed);
    return {};
  });
  // Without the commit nothing of the batch is stored.
  if (!committed) out.stored.clear();
  if (!body) out.error = body.error();
  return out;
}

// ===========================================================================
// Lookups

std::expected<std::optional<Json>, StoreError> event_truth_for_producer_identity(std::string_view producer_type,
                                                                                 std::string_view producer_instance_id,
                                                                                 std::string_view producer_event_id) {
  if (!valid_text(producer_type, 128) || !valid_text(producer_instance_id, 256) ||
      !valid_text(producer_event_id, 256)) {
    return fail(Error::vellum_invalid);
  }
  return guarded([&]() -> std::expected<std::optional<Json>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db,
                         "SELECT truth_json FROM vellum_events WHERE producer_type=?1 AND producer_instance_id=?2 AND "
                         "producer_event_id=?3");
    bind_text(st, 1, producer_type);
    bind_text(st, 2, producer_instance_id);
    bind_text(st, 3, producer_event_id);
    if (!st.executeStep()) return std::optional<Json>();
    auto truth = json::read_strict(text_column(st, 0));
    if (!truth) return fail(Error::vellum_integrity_failed);
    return std::optional<Json>(std::move(*truth));
  });
}

std::expected<bool, StoreError> event_id_recorded(std::string_view event_id) {
  if (!valid_text(event_id, 256)) return fail(Error::vellum_invalid);
  return guarded([&]() -> std::expected<bool, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db, "SELECT 1 FROM vellum_events WHERE event_id=?1");
    bind_text(st, 1, event_id);
    return st.executeStep();
  });
}

std::expected<std::vector<RestoreTruthEvent>, StoreError> recent_restore_events(std::string_view project_id,
                                                                                std::uint64_t limit) {
  if (!text::valid_project_id(project_id) || limit < 1 || limit > 512) return fail(Error::vellum_invalid);
  if (auto projected = ensure_query_projection(project_id); !projected) return fail(projected.error());
  return guarded([&]() -> std::expected<std::vector<RestoreTruthEvent>, StoreError> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    SQLite::Statement st(**db,
                         "SELECT e.sequence, e.event_hash, e.truth_json FROM vellum_events e "
                         "JOIN vellum_query_events q ON q.sequence = e.sequence "
                         "WHERE e.project_id=?1 AND q.project_id=?1 AND q.action LIKE 'restore.%' "
                         "ORDER BY e.sequence DESC LIMIT ?2");
    bind_text(st, 1, project_id);
    bind_int(st, 2, limit);
    std::vector<RestoreTruthEvent> events;
    while (st.executeStep()) {
      RestoreTruthEvent event;
      event.sequence = int_column(st, 0);
      event.event_hash = std::string(text_column(st, 1));
      if (!hash::valid_hash_text(event.event_hash)) return fail(Error::vellum_integrity_failed);
      auto truth = json::read_strict(text_column(st, 2));
      if (!truth) return fail(Error::vellum_integrity_failed);
      const std::string* truth_project = string_member(*truth, "project_id");
      if (truth_project == nullptr || *truth_project != project_id) return fail(Error::vellum_integrity_failed);
      event.truth = std::move(*truth);
      events.push_back(std::move(event));
    }
    return events;
  });
}

}  // namespace vellum_store
}  // namespace pavo
