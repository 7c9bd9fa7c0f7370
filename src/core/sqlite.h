// The one way to open a SQLite database of the system: WAL, synchronous FULL,
// busy timeout 2 s, foreign keys as the database wants. Writes use BEGIN
// IMMEDIATE through ImmediateTransaction; a failed transaction rolls back
// only while it is still open.
//
// Lock order across databases: timeline, then ledger, then states. A step
// that holds a timeline transaction may write the ledger and then the state
// database (compare_and_set_head does both), never the other way round; a
// caller that takes them out of order waits out the busy timeout against
// another that keeps it, and fails.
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
  // A store that pre-creates its file itself (exclusively, mode 0600) opens
  // it without the create flag, so SQLite never makes a file of its own.
  bool create = true;
};

// Opens without SQLite's per-connection mutex (a connection serves one
// operation on one thread), then sets the busy timeout and the pragmas in
// this order: foreign_keys, journal_mode WAL (not when read_only),
// synchronous FULL. The closing connection leaves the write-ahead log in
// place for the next one (no checkpoint on close, the log persists).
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
