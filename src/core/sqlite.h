// The one way to open a SQLite database of the system: WAL, synchronous FULL,
// busy timeout 2 s, foreign keys as the database wants. Writes use BEGIN
// IMMEDIATE through ImmediateTransaction; a failed transaction rolls back
// only while it is still open. A store opens its file through `open_store`,
// which adds the store's schema and runs it only where it is missing.
//
// Lock order across databases: timeline, then ledger, then states. A step
// that holds a timeline transaction may write the ledger and then the state
// database (compare_and_set_head does both), never the other way round; a
// caller that takes them out of order waits out the busy timeout against
// another that keeps it, and fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
  // Keeps the database's log index mapped between operations (see `open`),
  // and lets its log grow longer before a commit folds it: for a store whose
  // operations each open a connection of their own many times a second.
  // Ignored for read-only connections.
  bool keep_warm = false;
};

// Opens without SQLite's per-connection mutex (a connection serves one
// operation on one thread), then sets the busy timeout and the pragmas in
// this order: foreign_keys, journal_mode WAL (not when read_only),
// synchronous FULL. The closing connection leaves the write-ahead log in
// place for the next one (no checkpoint on close, the log persists). A
// commit that leaves a long log folds it into the database; past 64 MiB that
// fold runs on a thread of its own after the commit has returned, and the
// process waits for it at exit.
// With `keep_warm`, the process also keeps one idle connection of its own
// to each of the few databases so opened last, so that the next
// operation's connection finds SQLite's index of the log already built.
// That connection carries no operation and holds no transaction; it is
// dropped before any connection opens a file that is gone or was replaced
// under it, and in a child after fork(). Throws SQLite::Exception like
// SQLiteCpp; callers catch at their module boundary and map to their own
// codes.
std::unique_ptr<SQLite::Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

// Whether stores opened with `keep_warm` are kept warm by this process; off
// until turned on. Only a process that reaches its databases through SQLite
// alone may hold connections between its operations: one that also
// rewrites a database file in place, or deletes its log and index beside a
// connection of its own (as tests that tamper with a ledger do), would leave
// a held connection looking at files that are no longer there. The
// application turns it on at start. Turning it off closes the kept
// connections and waits for the folds running in the background.
void keep_databases_warm(bool on);

// For a connection that is about to commit a large batch: its commits fold
// a log of a few MiB on a thread of its own after they have returned, as
// any commit does past 64 MiB (see `open`), so the writer does not wait
// for the copy into the database; the commit itself stays as durable.
// Only while databases are kept warm (a process that also tampers with its
// files must not find a fold still holding them); otherwise nothing.
void fold_after_commit_in_background(SQLite::Database& db, int busy_timeout_ms = 2000);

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

// ---- store files ------------------------------------------------------------

// What a store's database file holds and how it is opened.
struct StoreFile {
  // The schema as one batch of CREATE TABLE / CREATE INDEX ... IF NOT EXISTS
  // statements, safe to run again over a file that has part of it.
  std::string_view schema;
  // Above 0: the file records its schema version in `user_version`; the
  // batch runs while it is lower, and a higher one is refused. 0: the file
  // has no version, and the batch runs while one of the tables or indexes
  // the batch names is missing.
  std::int64_t user_version = 0;
  OpenOptions options{.create = false};
};

// The file records a schema version above the store's `user_version`, or a
// negative one.
struct UnknownSchemaVersion : std::runtime_error {
  UnknownSchemaVersion() : std::runtime_error("unknown schema version") {}
};

// Makes sure a store file exists before SQLite opens it without its create
// flag: a missing file is created exclusively, 0600, without following a
// link, and flushed with its folder, so that the engine never makes a file
// of its own mode. The folder must exist. Throws std::system_error.
void create_private_file(const std::filesystem::path& path);

// Opens the store file at `path` with the store's options (see `open`) and
// brings its schema into place (see `ensure_schema`). An up-to-date file
// costs one read of its version or its schema names, no DDL.
std::unique_ptr<SQLite::Database> open_store(const std::filesystem::path& path, const StoreFile& store);

// The per-user folders could not be had, so a store file has no place.
struct NoStorePlace : std::runtime_error {
  NoStorePlace() : std::runtime_error("no place for the store file") {}
};

// A store's connection in the per-user folders: `made_sure` is the path they
// answered once they made sure of the file (a missing one created private
// there); nothing throws NoStorePlace. Then as open_store.
std::unique_ptr<SQLite::Database> open_connection(const std::optional<std::filesystem::path>& made_sure,
                                                  const StoreFile& store);
// A store's connection at a place of the caller's (a staging database): the
// folder must exist, a missing file is created first (create_private_file).
std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path, const StoreFile& store);

// Runs the store's schema batch, and records its version, in one immediate
// transaction when the schema is not yet in place; does nothing otherwise.
// Throws UnknownSchemaVersion or SQLite::Exception.
void ensure_schema(SQLite::Database& db, const StoreFile& store);

// ---- strict column reads ---------------------------------------------------

// A column whose storage class is not the one the schema promises. It is an
// engine error like any other to the module boundaries that catch them.
struct ColumnTypeError : SQLite::Exception {
  ColumnTypeError();  // SQLITE_MISMATCH
};

// Each reads column `index` of the current row and throws ColumnTypeError
// when its storage class is another.
std::int64_t int_column(SQLite::Statement& st, int index);
std::string text_column(SQLite::Statement& st, int index);
// The text stays valid until the statement steps again or is reset.
std::string_view text_view_column(SQLite::Statement& st, int index);
// NULL is nothing; any other class than text throws.
std::optional<std::string> optional_text_column(SQLite::Statement& st, int index);
bool null_column(SQLite::Statement& st, int index);

}  // namespace pavo::sqlite
