// The revisioned JSON-row store under both merge databases (drafts and
// prepared results). Each is a per-user SQLite file in the profile store's
// `profiles` folder with one table of the same shape:
//
//   merge_id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
//   <record>_json TEXT NOT NULL, revision INTEGER NOT NULL,
//   updated_at_unix_ms INTEGER NOT NULL
//
// and an index on (project_id, updated_at_unix_ms DESC). The JSON text is the
// only copy of the record; the other columns repeat three of its values for
// lookups. Rows are never deleted.
//
// The file is created empty, exclusively, 0600 and flushed before SQLite opens
// it without its create flag, in WAL mode with synchronous FULL and foreign
// keys off; the schema batch runs when the table or its index is missing. A
// write names the revision it read (none for a new row) and runs in one BEGIN
// IMMEDIATE transaction that reads the stored revision before it changes
// anything, so of two writers that read the same revision only the first
// succeeds. Loads read outside any transaction and see the last committed row.
// Nothing is written on a failure.
//
// The store knows nothing of the records: callers parse and validate the
// text, and map the store's three error kinds to their own codes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace SQLite {
class Database;
}

namespace pavo {

enum class RowStoreError : std::uint8_t {
  store_failed = 0,       // the profile store, the file or SQLite failed, or the lock wait ran out
  revision_conflict = 1,  // the expected revision is not the stored one
  integrity_failed = 2,   // the stored revision cannot be raised any further
};

namespace merge_row_store {

// One merge database: its file in `profiles` and the names in its schema.
struct RowTable {
  std::string_view file_name;    // "vellum-merge-drafts.v0.sqlite3"
  std::string_view table;        // "vellum_merge_drafts"
  std::string_view json_column;  // "draft_json"
  std::string_view index;        // "idx_s10_merge_draft_project_updated"
};

using Connection = std::unique_ptr<SQLite::Database>;

// The record text of a row and its revision.
struct StoredRow {
  std::string json;
  std::int64_t revision = 0;
};

// What a write puts into the row's columns.
struct RowWrite {
  std::string_view merge_id;
  std::string_view project_id;
  std::string_view json;
  std::int64_t updated_at_unix_ms = 0;
};

// The compact text of a typed record, or nothing when one of its strings is
// not UTF-8 (the writer would replace the bytes, and the text would no longer
// hold the record).
std::optional<std::string> record_text(const json::OrderedJson& record);

// A ready connection for one thread: the per-user folders made sure of, the
// file pre-created, busy timeout 2 s, WAL, synchronous FULL, schema in place.
std::expected<Connection, RowStoreError> open_connection(const RowTable& table);
std::expected<void, RowStoreError> initialize_schema(SQLite::Database& db, const RowTable& table);

// The row of the merge id within the project, or nothing (a row of the same
// merge id under another project is not found).
std::expected<std::optional<StoredRow>, RowStoreError> load(SQLite::Database& db, const RowTable& table,
                                                            std::string_view project_id, std::string_view merge_id);

// Writes the row when the stored revision of its merge id (looked at alone,
// not with the project) is `expected_revision` (absent: no row may exist);
// answers the new revision, 1 for a new row, else one more than before.
std::expected<std::int64_t, RowStoreError> persist(SQLite::Database& db, const RowTable& table, const RowWrite& row,
                                                   std::optional<std::int64_t> expected_revision);

}  // namespace merge_row_store
}  // namespace pavo
