// Stored rows as they stand: a project's event and checkpoint rows read
// verbatim, and the verbatim inserts of a history import, which runs them
// inside its own immediate transaction and commits past its fault point.
// Nothing here checks a chain; the import verifies what it inserted with the
// ledger's walk before it commits.
#include "ledger/vellum_store_internal.h"

namespace pavo::vellum_store {

// Feeds one project's rows to `take`, lowest chain position first, holding one row at a time. A
// project without rows is a success in which `take` is not called.
std::expected<void, StoreError> read_event_rows(SQLite::Database& db, std::string_view project_id,
                                                const std::function<bool(EventRow&&)>& take) {
  return guarded([&]() -> std::expected<void, StoreError> {
    // The loop below reads these columns by index, 0 for event_id up to 11 for event_hash, so a
    // change to this list has to move the indices with it.
    SQLite::Statement st(db,
                         "SELECT event_id, project_id, occurred_at, recorded_at, producer_type, producer_instance_id, "
                         "producer_event_id, truth_json, canonical_immutable_json, chain_position, predecessor_hash, "
                         "event_hash FROM vellum_events WHERE project_id=?1 ORDER BY chain_position ASC");
    bind_text(st, 1, project_id);
    while (st.executeStep()) {
      EventRow row;
      row.event_id = text_column(st, 0);
      row.project_id = text_column(st, 1);
      row.occurred_at = text_column(st, 2);
      row.recorded_at = text_column(st, 3);
      row.producer_type = text_column(st, 4);
      row.producer_instance_id = text_column(st, 5);
      row.producer_event_id = text_column(st, 6);
      row.truth_json = text_column(st, 7);
      row.canonical_immutable_json = text_column(st, 8);
      row.chain_position = int_column(st, 9);
      row.predecessor_hash = text_column(st, 10);
      row.event_hash = text_column(st, 11);
      // A false from `take` ends the read as a success: the caller can't tell from the result
      // whether the rows ran out or it stopped them itself.
      if (!take(std::move(row))) break;
    }
    return {};
  });
}

// Gathers the whole chain in memory through `read_event_rows`; the callback keeps answering true,
// so no row is left out. For a long chain, the streaming form holds far less at once.
std::expected<std::vector<EventRow>, StoreError> event_rows(SQLite::Database& db, std::string_view project_id) {
  std::vector<EventRow> rows;
  auto read = read_event_rows(db, project_id, [&](EventRow&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  // Rows gathered before a failure are dropped with the vector, so a caller sees the complete list
  // or an error, not a part.
  if (!read) return fail(read.error());
  return rows;
}

std::expected<std::vector<IntegrityCheckpoint>, StoreError> checkpoint_rows(SQLite::Database& db,
                                                                            std::string_view project_id) {
  return guarded([&]() -> std::expected<std::vector<IntegrityCheckpoint>, StoreError> {
    // The column list is the constant that `insert_checkpoint_row` also writes with, and
    // `row_to_checkpoint` reads the result, so all three depend on one column order.
    SQLite::Statement st(db, std::string("SELECT ") + kCheckpointColumns +
                                 " FROM vellum_integrity_checkpoints WHERE project_id=?1 "
                                 "ORDER BY checkpoint_sequence ASC");
    bind_text(st, 1, project_id);
    std::vector<IntegrityCheckpoint> checkpoints;
    while (st.executeStep()) checkpoints.push_back(row_to_checkpoint(st));
    return checkpoints;
  });
}

// Keeps three outcomes apart: an error when the read fails, an empty optional when the project has
// no event at that position, and otherwise the stored hash as it stands.
std::expected<std::optional<std::string>, StoreError> event_hash_at(SQLite::Database& db,
                                                                   std::string_view project_id,
                                                                   std::int64_t position) {
  return guarded([&]() -> std::expected<std::optional<std::string>, StoreError> {
    SQLite::Statement st(db, "SELECT event_hash FROM vellum_events WHERE project_id=?1 AND chain_position=?2");
    bind_text(st, 1, project_id);
    bind_int(st, 2, position);
    if (!st.executeStep()) return std::optional<std::string>();
    // SQLite's column text does not outlive its statement, which ends with this lambda, so the
    // hash leaves as a string of its own.
    return std::optional<std::string>(std::string(text_column(st, 0)));
  });
}

// ---- a history import's transaction ---------------------------------------------

struct ImportTransaction::Open {
  // Owns the running transaction. It rolls back if it is destroyed without a commit, so an import
  // that returns early with an error leaves none of its inserts behind.
  std::unique_ptr<sqlite::ImmediateTransaction> tx;
};

ImportTransaction::ImportTransaction(std::unique_ptr<Open> open) : open_(std::move(open)) {}
// The moves and the destructor are defaulted here, where `Open` is a complete type, because the
// `unique_ptr` needs that to delete it. A moved-from object holds null, and `commit` must not be
// called on it.
ImportTransaction::ImportTransaction(ImportTransaction&&) noexcept = default;
ImportTransaction& ImportTransaction::operator=(ImportTransaction&&) noexcept = default;
ImportTransaction::~ImportTransaction() = default;

// An immediate transaction takes SQLite's write lock at the start, so a competing writer shows up
// here and not halfway through the inserts. The database must outlive the returned object, which
// ends its transaction on it.
std::expected<ImportTransaction, StoreError> ImportTransaction::begin(SQLite::Database& db) {
  return guarded([&]() -> std::expected<ImportTransaction, StoreError> {
    auto tx = begin_immediate(db);
    if (!tx) return fail(tx.error());
    return ImportTransaction(std::make_unique<Open>(Open{std::move(*tx)}));
  });
}

// The call inside is qualified because the plain name `commit` would find this member, which takes
// no arguments, and not the namespace's function.
std::expected<void, StoreError> ImportTransaction::commit() {
  return guarded(
      [&]() -> std::expected<void, StoreError> { return vellum_store::commit(*open_->tx, "import:before_commit"); });
}

// ---- verbatim inserts -------------------------------------------------------------

struct EventRowInserter::Statements {
  // Compiles the three statements once, so that a long import only resets and rebinds them for
  // each row. They belong to `db`, which must outlive the inserter.
  explicit Statements(SQLite::Database& db)
      : by_id(db, kEventIdTakenSql),
        by_producer(db,
                    "SELECT 1 FROM vellum_events WHERE producer_type=?1 AND producer_instance_id=?2 AND "
                    "producer_event_id=?3"),
        insert(db, kInsertEventSql) {}
  SQLite::Statement by_id;
  SQLite::Statement by_producer;
  SQLite::Statement insert;
};

// Private state arrives ready made from `prepare`, so an inserter starts out with its three
// statements compiled.
EventRowInserter::EventRowInserter(std::unique_ptr<Statements> statements) : statements_(std::move(statements)) {}
EventRowInserter::EventRowInserter(EventRowInserter&&) noexcept = default;
EventRowInserter& EventRowInserter::operator=(EventRowInserter&&) noexcept = default;
EventRowInserter::~EventRowInserter() = default;

// SQLite checks table and column names when it compiles a statement, so the events table must
// exist by now; a missing one fails here, before the first row.
std::expected<EventRowInserter, StoreError> EventRowInserter::prepare(SQLite::Database& db) {
  return guarded([&]() -> std::expected<EventRowInserter, StoreError> {
    return EventRowInserter(std::make_unique<Statements>(db));
  });
}

// Tests the row first and writes last: truth text, then event id, then producer identity, then the
// insert. A refusal at one of the first three steps leaves the table as it was. Neither lookup
// compares the stored row with the new one, so even an identical duplicate is a conflict and not a
// replay.
std::expected<void, StoreError> EventRowInserter::insert(const EventRow& row) {
  return guarded([&]() -> std::expected<void, StoreError> {
    if (!truth_readable(row.project_id, row.truth_json)) return fail(Error::vellum_invalid);
    Statements& st = *statements_;
    // SQLite refuses to bind a statement that has been stepped and not reset. Resetting before
    // use, not after, also covers a previous call that returned early: one that found the event id
    // taken left `by_id` standing on its row.
    st.by_id.reset();
    st.by_id.bind(1, row.event_id);
    if (st.by_id.executeStep()) return fail(Error::vellum_integrity_conflict);
    st.by_producer.reset();
    st.by_producer.bind(1, row.producer_type);
    st.by_producer.bind(2, row.producer_instance_id);
    st.by_producer.bind(3, row.producer_event_id);
    // The query has no project in its condition, so a producer identity already stored under
    // another project is a conflict as well.
    if (st.by_producer.executeStep()) return fail(Error::vellum_integrity_conflict);
    st.insert.reset();
    // A reset keeps the old bindings, so a parameter skipped here would silently carry the
    // previous row's value. The order is that of the SELECT in `read_event_rows`, shifted by one:
    // event_hash is read at index 11 and bound at 12.
    st.insert.bind(1, row.event_id);
    st.insert.bind(2, row.project_id);
    st.insert.bind(3, row.occurred_at);
    st.insert.bind(4, row.recorded_at);
    st.insert.bind(5, row.producer_type);
    st.insert.bind(6, row.producer_instance_id);
    st.insert.bind(7, row.producer_event_id);
    st.insert.bind(8, row.truth_json);
    st.insert.bind(9, row.canonical_immutable_json);
    st.insert.bind(10, row.chain_position);
    st.insert.bind(11, row.predecessor_hash);
    st.insert.bind(12, row.event_hash);
    st.insert.exec();
    return {};
  });
}

// Writes the checkpoint's own sequence, hashes and creation time and derives none of them. Unlike
// the event inserter it compiles its statement on each call and does no lookup for a duplicate
// first.
std::expected<void, StoreError> insert_checkpoint_row(SQLite::Database& db, const IntegrityCheckpoint& c) {
  return guarded([&]() -> std::expected<void, StoreError> {
    // The eleven placeholders are filled by position, so the binds below must follow the order of
    // `kCheckpointColumns`; two swapped text columns would raise no error here.
    SQLite::Statement insert(db, std::string("INSERT INTO vellum_integrity_checkpoints (") + kCheckpointColumns +
                                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    bind_text(insert, 1, c.checkpoint_id);
    bind_text(insert, 2, c.project_id);
    bind_int(insert, 3, c.checkpoint_sequence);
    bind_int(insert, 4, c.chain_position_end);
    bind_int(insert, 5, c.event_count_in_segment);
    bind_text(insert, 6, c.first_event_hash);
    bind_text(insert, 7, c.last_event_hash);
    bind_text(insert, 8, c.previous_checkpoint_hash);
    bind_int(insert, 9, c.created_at_unix_ms);
    bind_text(insert, 10, c.schema_version);
    bind_text(insert, 11, c.checkpoint_hash);
    insert.exec();
    return {};
  });
}

}  // namespace pavo::vellum_store
