#include "core/sqlite.h"

#include <sqlite3.h>

namespace pavo::sqlite {

std::unique_ptr<SQLite::Database> open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLite::OPEN_CREATE;
  // One connection per operation, never shared between threads: SQLite's
  // own per-connection mutex would only cost.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto db = std::make_unique<SQLite::Database>(path.string(), flags, options.busy_timeout_ms);
  db->setBusyTimeout(options.busy_timeout_ms);
  db->exec(options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  // The journal mode is stored in the file; a read-only connection cannot
  // change it and finds it already set by the writer.
  if (!options.read_only) db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=FULL");
  return db;
}

ImmediateTransaction::ImmediateTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

ImmediateTransaction::~ImmediateTransaction() {
  if (!open_) return;
  // SQLite ends a transaction by itself after some errors; rolling back then
  // would fail, or worse, end a transaction someone else began.
  if (sqlite3_get_autocommit(db_.getHandle()) != 0) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
  }
}

void ImmediateTransaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

bool is_busy(const SQLite::Exception& e) {
  const int primary = e.getErrorCode() & 0xFF;
  const int extended = e.getExtendedErrorCode() & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || extended == SQLITE_BUSY || extended == SQLITE_LOCKED;
}

}  // namespace pavo::sqlite
