/*
 * Keeps JSON records in SQLite, one row for each merge id, in whichever table the given `RowTable`
 * names. A caller opens a connection, makes sure of the schema, and gets a record's text and
 * revision from `load`. It hands that revision back to `persist`, which compares it with the
 * stored one under the write lock, so that two writers starting from the same revision can't both
 * replace the row. `record_text` makes the text to store.
 */
#include "merge/merge_row_store.h"

#include <limits>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "stores/profile_store.h"

namespace pavo::merge_row_store {

namespace {

using guard::fail;

constexpr guard::Boundary guarded{RowStoreError::store_failed};

// The names come from the two fixed tables of the merge modules, never from
// input, so they may be spliced into the statements.
std::string schema_sql(const RowTable& t) {
  const std::string table(t.table);
  // The merge id alone is the primary key, so one id can't stand under two projects at once. Both
  // statements do nothing when their table or index already exists. The index serves listing a
  // project's rows newest first.
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (\n"
         "  merge_id TEXT PRIMARY KEY,\n"
         "  project_id TEXT NOT NULL,\n"
         "  " + std::string(t.json_column) +
         " TEXT NOT NULL,\n"
         "  revision INTEGER NOT NULL,\n"
         "  updated_at_unix_ms INTEGER NOT NULL\n"
         ");\n"
         "CREATE INDEX IF NOT EXISTS " + std::string(t.index) + " ON " + table +
         " (project_id, updated_at_unix_ms DESC);\n";
}

// No recorded version: the schema is in place when the table and its index are.
sqlite::StoreFile store_file(std::string_view schema) {
  return {.schema = schema, .options = {.foreign_keys = false, .create = false}};
}

// The keys are the records' own ASCII names; only values need the test.
bool strings_are_utf8(const json::OrderedJson& value) {
  // Reads the string by reference, so the test copies no text. Numbers, booleans, null and empty
  // containers fall through to true.
  if (value.is_string()) return text::valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (!strings_are_utf8(element)) return false;
    }
  }
  return true;
}

}  // namespace

// A single string value that is not valid UTF-8, however deeply nested, refuses the whole record
// with an empty optional, before any text is made.
std::optional<std::string> record_text(const json::OrderedJson& record) {
  if (!strings_are_utf8(record)) return std::nullopt;
  return json::compact(record);
}

std::expected<Connection, RowStoreError> open_connection(const RowTable& table) {
  return guarded([&]() -> std::expected<Connection, RowStoreError> {
    // `store_file` takes the schema as a view, so the text stays in a named local until the call
    // is done.
    const std::string schema = schema_sql(table);
    return sqlite::open_connection(ProfileStore::user_database_path(table.file_name), store_file(schema));
  });
}

std::expected<void, RowStoreError> initialize_schema(SQLite::Database& db, const RowTable& table) {
  return guarded([&]() -> std::expected<void, RowStoreError> {
    const std::string schema = schema_sql(table);
    sqlite::ensure_schema(db, store_file(schema));
    return {};
  });
}

// Both ids must match: a merge id stored under another project answers empty, the same as one that
// is not stored at all.
std::expected<std::optional<StoredRow>, RowStoreError> load(SQLite::Database& db, const RowTable& table,
                                                            std::string_view project_id, std::string_view merge_id) {
  return guarded([&]() -> std::expected<std::optional<StoredRow>, RowStoreError> {
    SQLite::Statement st(db, "SELECT " + std::string(table.json_column) + ", revision FROM " +
                                 std::string(table.table) + " WHERE project_id = ?1 AND merge_id = ?2");
    st.bind(1, std::string(project_id));
    st.bind(2, std::string(merge_id));
    if (!st.executeStep()) return std::optional<StoredRow>();
    // The revision goes out with the text because `persist` needs it as `expected_revision` for
    // the next write.
    return std::optional<StoredRow>(StoredRow{sqlite::text_column(st, 0), sqlite::int_column(st, 1)});
  });
}

// An empty `expected_revision` says that no row may exist yet. With nothing stored and nothing
// expected the new row gets revision 1; with 4 stored and 4 expected it becomes 5.
std::expected<std::int64_t, RowStoreError> persist(SQLite::Database& db, const RowTable& table, const RowWrite& row,
                                                   std::optional<std::int64_t> expected_revision) {
  return guarded([&]() -> std::expected<std::int64_t, RowStoreError> {
    // The write lock is taken before the revision is read; the transaction
    // rolls back on every way out but the commit.
    sqlite::ImmediateTransaction tx(db);
    // Looks the row up by merge id alone, as the upsert's conflict rule does, so a row under
    // another project counts as the current one.
    SQLite::Statement current(db, "SELECT revision FROM " + std::string(table.table) + " WHERE merge_id = ?1");
    current.bind(1, std::string(row.merge_id));
    std::optional<std::int64_t> stored;
    if (current.executeStep()) stored = sqlite::int_column(current, 0);
    // Comparing the optionals covers each case at once: two empty ones agree, two equal numbers
    // agree, and a row that appeared, vanished or moved on since the caller's read does not.
    if (stored != expected_revision) fail(RowStoreError::revision_conflict);
    // Adding one to the largest value would be signed overflow, which is undefined in C++.
    if (stored && *stored == std::numeric_limits<std::int64_t>::max()) fail(RowStoreError::integrity_failed);
    const std::int64_t next = stored ? *stored + 1 : 1;

    const std::string json_column(table.json_column);
    // One statement serves both the first write and a later one. `excluded` is the row offered for
    // insertion, so on a conflict everything but the merge id is replaced, the project id
    // included.
    SQLite::Statement upsert(db, "INSERT INTO " + std::string(table.table) + " (merge_id, project_id, " +
                                     json_column +
                                     ", revision, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5) "
                                     "ON CONFLICT(merge_id) DO UPDATE SET project_id = excluded.project_id, " +
                                     json_column + " = excluded." + json_column +
                                     ", revision = excluded.revision, "
                                     "updated_at_unix_ms = excluded.updated_at_unix_ms");
    upsert.bind(1, std::string(row.merge_id));
    upsert.bind(2, std::string(row.project_id));
    upsert.bind(3, std::string(row.json));
    upsert.bind(4, next);
    upsert.bind(5, row.updated_at_unix_ms);
    upsert.exec();
    tx.commit();
    // Returned only after the commit, so the caller can use it as the expected revision of its
    // next write.
    return next;
  });
}

}  // namespace pavo::merge_row_store
