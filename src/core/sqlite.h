// The one way to open a SQLite database of the system: WAL, synchronous FULL,
// busy timeout 2 s, foreign keys as the database wants. Writes use BEGIN
// IMMEDIATE through ImmediateTransaction; a failed transaction rolls back
// only while it is still open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace pavo::sqlite {

struct OpenOptions {
  bool foreign_keys = true;
  bool read_only = false;
  int busy_timeout_ms = 2000;
  // Off for a file that its owner pre-creates private: a missing file is
  // then an error instead of a new file with the process's default mode.
  bool create = true;
  // Off for a connection that only ever one thread uses at a time.
  bool connection_mutex = true;
};

// Opens (creating when missing, unless read_only or !create) and applies the
// pragmas.
// Throws SQLite::Exception like SQLiteCpp; callers catch at their module
// boundary and map to their own codes.
std::unique_ptr<SQLite::Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
// The rollback is skipped when SQLite already ended the transaction itself.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(SQLite::Database& db);
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  void commit();

 private:
  SQLite::Database& db_;
  bool open_ = true;
};

// True when the error is SQLITE_BUSY or SQLITE_LOCKED (another writer).
bool is_busy(const SQLite::Exception& e);

}  // namespace pavo::sqlite
