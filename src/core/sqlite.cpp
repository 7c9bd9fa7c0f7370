#include "core/sqlite.h"

#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"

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

const char* vfs_name();

// A log this long (64 MiB of 4 KiB pages) is folded after its commit has
// returned, on a thread of its own: copying a large capture's contents into
// the database a second time would hold the capture up by seconds.
constexpr int kBackgroundFoldFrames = 16384;

// Folds running in the background, waited for at exit so that none is cut
// off while static objects are destroyed. Counted per process: a child
// forked while one ran has no such thread and waits for none.
struct BackgroundFolds {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
  std::atomic<pid_t> owner{0};
  std::set<std::string> paths;  // one fold per database at a time

  ~BackgroundFolds() {
    if (owner.load() != ::getpid()) return;
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return running == 0; });
  }
};

BackgroundFolds& background_folds() {
  static BackgroundFolds folds;
  return folds;
}

// Opens a second connection to the database of `db` while `db` is still
// open, so that it finds the log's shared index in place instead of
// rebuilding it from the whole log, and hands it to a thread that copies
// the log into the database and then truncates it. The copy lets writers
// go on; the truncation is tried once and otherwise left to a later
// commit's fold. False when no fold could be started: the caller folds.
bool fold_in_background(sqlite3* db, const char* name) {
  const char* file = sqlite3_db_filename(db, name);
  if (file == nullptr || *file == '\0') return false;
  const std::string path(file);
  BackgroundFolds& folds = background_folds();
  {
    std::lock_guard<std::mutex> lock(folds.mutex);
    if (folds.owner.load() != ::getpid()) {
      folds.owner.store(::getpid());
      folds.running = 0;
      folds.paths.clear();
    }
    // A fold of this database is under way: it or a later commit's takes
    // these frames too.
    if (folds.paths.contains(path)) return true;
  }
  sqlite3* folder = nullptr;
  if (sqlite3_open_v2(path.c_str(), &folder, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      vfs_name()) != SQLITE_OK) {
    sqlite3_close(folder);
    return false;
  }
  sqlite3_db_config(folder, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(folder, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A first read opens the log, now, while the index is still shared.
  if (sqlite3_exec(folder, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(folder);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(folds.mutex);
    folds.paths.insert(path);
    ++folds.running;
  }
  try {
    std::thread([folder, path] {
      sqlite3_wal_checkpoint_v2(folder, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      sqlite3_wal_checkpoint_v2(folder, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      sqlite3_close(folder);
      BackgroundFolds& folds = background_folds();
      // Told under the lock: the waiter at exit cannot see the count fall
      // and go on to destroy this object before the notification is done.
      std::lock_guard<std::mutex> lock(folds.mutex);
      folds.paths.erase(path);
      --folds.running;
      folds.done.notify_all();
    }).detach();
  } catch (...) {
    sqlite3_close(folder);
    std::lock_guard<std::mutex> lock(folds.mutex);
    folds.paths.erase(path);
    --folds.running;
    return false;
  }
  return true;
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
  if (frames >= kBackgroundFoldFrames && fold_in_background(db, name)) return SQLITE_OK;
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

// The tables and indexes a schema batch creates: the name after each
// "CREATE [UNIQUE] TABLE|INDEX IF NOT EXISTS". The batches are the stores'
// own fixed texts, written in that form.
std::vector<std::string_view> schema_names(std::string_view schema) {
  std::vector<std::string_view> names;
  for (std::string_view kind : {std::string_view("CREATE TABLE IF NOT EXISTS "),
                                std::string_view("CREATE INDEX IF NOT EXISTS "),
                                std::string_view("CREATE UNIQUE INDEX IF NOT EXISTS ")}) {
    for (std::size_t at = schema.find(kind); at != std::string_view::npos; at = schema.find(kind, at)) {
      at += kind.size();
      const std::size_t end = schema.find_first_of(" (\n", at);
      names.push_back(schema.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
  }
  return names;
}

std::int64_t user_version(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA user_version");
  if (!st.executeStep()) throw SQLite::Exception("no user_version", SQLITE_ERROR);
  return int_column(st, 0);
}

// Whether every table and index the batch names is in the file. A batch
// that names none is never taken as in place: it runs on every open.
bool schema_present(SQLite::Database& db, std::string_view schema) {
  const std::vector<std::string_view> wanted = schema_names(schema);
  if (wanted.empty()) return false;
  std::vector<std::string> found;
  SQLite::Statement st(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
  while (st.executeStep()) found.push_back(text_column(st, 0));
  return std::ranges::all_of(wanted, [&](std::string_view name) {
    return std::ranges::find(found, name) != found.end();
  });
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

void create_private_file(const std::filesystem::path& path) {
  auto dir = files::open_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  if (!dir) throw std::system_error(dir.error(), std::generic_category(), "store folder");
  auto created = files::open_at(dir->get(), path.filename().string(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (created) {
    if (const int error = files::full_flush(created->get()); error != 0) {
      throw std::system_error(error, std::generic_category(), "store file");
    }
    created->reset();
    // The new name must survive a crash as well as the file.
    if (const int error = files::full_flush(dir->get()); error != 0) {
      throw std::system_error(error, std::generic_category(), "store folder");
    }
  } else if (created.error() != EEXIST) {
    throw std::system_error(created.error(), std::generic_category(), "store file");
  }
}

std::unique_ptr<SQLite::Database> open_store(const std::filesystem::path& path, const StoreFile& store) {
  auto db = open(path, store.options);
  if (!store.options.read_only) ensure_schema(*db, store);
  return db;
}

void ensure_schema(SQLite::Database& db, const StoreFile& store) {
  const auto in_place = [&] {
    if (store.user_version <= 0) return schema_present(db, store.schema);
    const std::int64_t version = user_version(db);
    if (version < 0 || version > store.user_version) throw UnknownSchemaVersion();
    return version == store.user_version;
  };
  if (in_place()) return;
  ImmediateTransaction tx(db);
  // Another connection may have put it in place while this one waited.
  if (in_place()) return;
  db.exec(std::string(store.schema));
  if (store.user_version > 0) db.exec("PRAGMA user_version = " + std::to_string(store.user_version));
  tx.commit();
}

ColumnTypeError::ColumnTypeError() : SQLite::Exception("column of unexpected type", SQLITE_MISMATCH) {}

std::int64_t int_column(SQLite::Statement& st, int index) {
  const SQLite::Column column = st.getColumn(index);
  if (column.getType() != SQLITE_INTEGER) throw ColumnTypeError();
  return column.getInt64();
}

std::string_view text_view_column(SQLite::Statement& st, int index) {
  const SQLite::Column column = st.getColumn(index);
  if (column.getType() != SQLITE_TEXT) throw ColumnTypeError();
  const char* p = column.getText(nullptr);
  if (p == nullptr) throw ColumnTypeError();
  return {p, static_cast<std::size_t>(column.getBytes())};
}

std::string text_column(SQLite::Statement& st, int index) { return std::string(text_view_column(st, index)); }

std::optional<std::string> optional_text_column(SQLite::Statement& st, int index) {
  if (null_column(st, index)) return std::nullopt;
  return text_column(st, index);
}

bool null_column(SQLite::Statement& st, int index) { return st.getColumn(index).getType() == SQLITE_NULL; }

}  // namespace pavo::sqlite
