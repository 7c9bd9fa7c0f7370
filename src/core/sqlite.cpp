#include "core/sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

namespace pavo::sqlite {
namespace {

// The system's VFS: the default one, except that a write-ahead log that
// already exists is opened without the create flag. With that flag the
// default VFS syncs the folder on the first sync of every log it opens, one
// folder sync per connection; the log's name was made durable when the
// connection that created it first synced it, and the log stays in place
// between connections (see `open`).
constexpr const char* kVfsName = "pavo-unix";
// The first connection to open a database rebuilds the log's index by
// reading every frame of the log; a short log keeps that cheap.
constexpr int kFoldFrames = 128;
sqlite3_vfs g_vfs{};
sqlite3_vfs* g_base = nullptr;

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr) {
    if (g_base->xOpen(g_base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) return SQLITE_OK;
  }
  return g_base->xOpen(g_base, name, file, flags, out_flags);
}

// Commit hook in place of the automatic checkpoint. A checkpoint's record of
// what it copied lives in the shared index, which the next connection to
// open the database alone rebuilds from the log: a log that is only copied,
// never emptied, would be copied again and grow for ever. So once the log
// is long, it is copied into the database and truncated; when another
// connection still reads it, the truncation waits for a later commit
// rather than for the reader.
int fold_log(void* busy_timeout_ms, sqlite3* db, const char* name, int frames) {
  if (frames < kFoldFrames) return SQLITE_OK;
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(busy_timeout_ms)));
  return SQLITE_OK;
}

// The VFS name to open with, or nullptr (the default VFS) when there is no
// default to wrap.
const char* vfs_name() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    // No memory statistics: keeping them takes one process-wide lock on
    // every allocation, which serialises connections used on several
    // threads at once. Only possible before SQLite initialises itself (the
    // VFS lookup below does); afterwards it fails and changes nothing.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) return;
    g_vfs = *g_base;
    g_vfs.pNext = nullptr;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = open_file;
    registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

}  // namespace

std::unique_ptr<SQLite::Database> open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLite::OPEN_CREATE;
  // One connection per operation, never shared between threads: SQLite's
  // own per-connection mutex would only cost.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto db = std::make_unique<SQLite::Database>(path.string().c_str(), flags, options.busy_timeout_ms, vfs_name());
  db->setBusyTimeout(options.busy_timeout_ms);
  db->exec(options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  // The journal mode is stored in the file; a read-only connection cannot
  // change it and finds it already set by the writer.
  if (!options.read_only) db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=FULL");
  // Every operation opens and closes its own connection. The close of the
  // last one would checkpoint the whole log into the database and delete
  // it: several syncs and two unlinks per operation, where a commit needs
  // one. The log stays instead (a commit synced to it under synchronous
  // FULL is durable), and the commit that finds it past a few hundred KiB
  // folds it into the database and empties it (see `fold_log`).
  sqlite3* handle = db->getHandle();
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (!options.read_only) {
    sqlite3_wal_hook(handle, fold_log,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(options.busy_timeout_ms)));
  }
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
