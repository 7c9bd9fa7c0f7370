#include "core/sqlite.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/files.h"

namespace pavo::sqlite {
namespace {

// The system's VFS: the default one, except that the write-ahead log's
// writes are gathered per transaction (see below), that opens, writes,
// syncs, truncations and deletions ask the I/O fault of the current Env
// first (see "injected faults" below), and that a log that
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

// ---- the log file: one write per transaction --------------------------------
//
// SQLite writes each frame of the log with two writes, the frame's header
// and then its page: two system calls per page of every transaction. The
// log file of this VFS gathers appends that follow on from each other in
// memory and hands them to the default VFS as one write once the commit
// frame of the transaction is complete, and before anything else is done
// with the file (a read, a sync, a truncation, its size, its close). SQLite
// makes a transaction's frames visible to other connections only after the
// write of its commit frame returns, and durable only by the sync after it,
// so other connections read the same bytes, and a crash leaves the same
// log, as without the gathering; a write that fails fails the call that
// wrote, or the call that flushes, and SQLite abandons the transaction.

// Frame headers are this long; a commit frame's header names the database
// size after the commit in its second 32-bit field, other frames' zero.
constexpr int kFrameHeaderBytes = 24;
// Gathered beyond this, the writes go out before the next one is taken.
// The default VFS writes at most 128 KiB per call (it cuts the length to 17
// bits), and a write that would lose its tail that way fails as a full disk.
constexpr sqlite3_int64 kGatherBytes = 96 << 10;

struct LogFile {
  sqlite3_file file;     // methods: kLogMethods
  sqlite3_file* base;    // the default VFS's file, behind this struct
  char* gathered;        // sqlite3_malloc'ed
  sqlite3_int64 size;    // bytes gathered
  sqlite3_int64 capacity;
  sqlite3_int64 offset;  // where in the file the gathered bytes go
  sqlite3_int64 end;     // the end of what this file was given to write
  bool commit_frame;     // the last write was a commit frame's header
  // Where the page of the frame whose header was written last goes: that
  // write is part of the frame, and only the frame's first write asks the
  // I/O fault.
  sqlite3_int64 page_at;
  // A write of gathered bytes that failed. Every later call answers it, so
  // that no caller takes lost bytes for written ones.
  int failed;
};

constexpr int kLogFileBytes = (sizeof(LogFile) + 7) & ~7;

// ---- injected faults ----------------------------------------------------------
//
// Before each open, write, sync, truncation and deletion, the I/O fault of
// the current Env is asked with "sqlite:open", "sqlite:write" and so on; an
// answer fails that call with the engine's I/O error for it, before the
// default VFS sees it (a frame of the log asks once, for its header and
// page together). Reads are not asked. Without an I/O fault the
// question is one atomic load, and a database or journal file is the
// default VFS's own; only a file opened while an I/O fault is set is
// wrapped (FaultFile) so that its writes can be asked.

// SQLITE_OK, or `code` when the I/O fault answers `call`.
int injected(std::string_view call, int code) { return env::io_fault_at(call) != 0 ? code : SQLITE_OK; }

LogFile* log_file(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

// The buffer of the last log file closed on this thread, for the next one
// opened: every operation opens and closes its own connection, and a fresh
// buffer each time costs the allocator's trips to the kernel.
// A connection closed while the thread ends, after the spare went, frees
// its buffer.
thread_local bool t_spare_gone = false;
struct SpareBuffer {
  char* data = nullptr;
  sqlite3_int64 capacity = 0;
  SpareBuffer() = default;
  SpareBuffer(const SpareBuffer&) = delete;
  SpareBuffer& operator=(const SpareBuffer&) = delete;
  ~SpareBuffer() {
    sqlite3_free(data);
    t_spare_gone = true;
  }
};
thread_local SpareBuffer t_spare;

int flush(LogFile* log) {
  log->commit_frame = false;
  if (log->failed != SQLITE_OK || log->size == 0) return log->failed;
  log->failed = log->base->pMethods->xWrite(log->base, log->gathered, static_cast<int>(log->size), log->offset);
  log->size = 0;
  return log->failed;
}

int log_close(sqlite3_file* file) {
  LogFile* log = log_file(file);
  const int flushed = flush(log);
  if (!t_spare_gone && t_spare.data == nullptr) {
    t_spare.data = log->gathered;
    t_spare.capacity = log->capacity;
  } else {
    sqlite3_free(log->gathered);
  }
  log->gathered = nullptr;
  const int closed = log->base->pMethods->xClose(log->base);
  return flushed != SQLITE_OK ? flushed : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile* log = log_file(file);
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  return log->base->pMethods->xRead(log->base, out, amount, offset);
}

// Writes the bytes through at once.
int write_through(LogFile* log, const void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  return log->base->pMethods->xWrite(log->base, data, amount, offset);
}

// Only appends are gathered. SQLite also writes over frames of the
// transaction it is writing (a page changed again, checksums written anew
// after the commit frame); those go through at once, as without gathering.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* log = log_file(file);
  if (log->failed != SQLITE_OK) return log->failed;
  if (offset != log->page_at) {
    if (const int rc = injected("sqlite:write", SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
  }
  log->page_at = amount == kFrameHeaderBytes ? offset + amount : -1;
  const bool appends = offset >= log->end;
  log->end = std::max(log->end, offset + amount);
  if (!appends) return write_through(log, data, amount, offset);
  const bool completes_commit = log->commit_frame;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool commit_header = amount == kFrameHeaderBytes && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  if (log->size > 0 && (offset != log->offset + log->size || log->size + amount > kGatherBytes)) {
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  }
  if (log->gathered == nullptr && !t_spare_gone && t_spare.data != nullptr) {
    log->gathered = std::exchange(t_spare.data, nullptr);
    log->capacity = t_spare.capacity;
  }
  if (log->size + amount > log->capacity) {
    const sqlite3_int64 wanted =
        std::max({log->size + amount, 2 * log->capacity, kGatherBytes});
    void* grown =
        amount > kGatherBytes ? nullptr : sqlite3_realloc64(log->gathered, static_cast<sqlite3_uint64>(wanted));
    if (grown == nullptr) {
      // Too large to gather, or no memory for it: written as it comes.
      const int rc = write_through(log, data, amount, offset);
      log->commit_frame = rc == SQLITE_OK && commit_header;
      return rc;
    }
    log->gathered = static_cast<char*>(grown);
    log->capacity = wanted;
  }
  if (log->size == 0) log->offset = offset;
  std::memcpy(log->gathered + log->size, data, static_cast<std::size_t>(amount));
  log->size += amount;
  if (completes_commit) return flush(log);
  log->commit_frame = commit_header;
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* log = log_file(file);
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  if (const int rc = injected("sqlite:truncate", SQLITE_IOERR_TRUNCATE); rc != SQLITE_OK) return rc;
  log->end = std::min(log->end, size);
  return log->base->pMethods->xTruncate(log->base, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile* log = log_file(file);
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  if (const int rc = injected("sqlite:sync", SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
  return log->base->pMethods->xSync(log->base, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* log = log_file(file);
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  return log->base->pMethods->xFileSize(log->base, size);
}

int log_lock(sqlite3_file* file, int level) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xLock(base, level);
}

int log_unlock(sqlite3_file* file, int level) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xUnlock(base, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xCheckReservedLock(base, out);
}

// Hints and questions about the file: none depends on the gathered bytes.
int log_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xFileControl(base, op, arg);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xSectorSize(base);
}

int log_device_characteristics(sqlite3_file* file) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xDeviceCharacteristics(base);
}

// The shared-memory and mapping methods belong to database files; the log
// file gets those of the default VFS only so that the table is complete.
int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xShmMap(base, region, size, extend, out);
}

int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xShmLock(base, offset, n, flags);
}

void log_shm_barrier(sqlite3_file* file) {
  sqlite3_file* base = log_file(file)->base;
  base->pMethods->xShmBarrier(base);
}

int log_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xShmUnmap(base, delete_flag);
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  LogFile* log = log_file(file);
  *out = nullptr;
  if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  return log->base->pMethods->xFetch(log->base, offset, amount, out);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* base = log_file(file)->base;
  return base->pMethods->xUnfetch(base, offset, page);
}

constexpr sqlite3_io_methods kLogMethods{
    3,         log_close,      log_read,          log_write,     log_truncate,
    log_sync,  log_file_size,  log_lock,          log_unlock,    log_check_reserved_lock,
    log_file_control,          log_sector_size,   log_device_characteristics,
    log_shm_map, log_shm_lock, log_shm_barrier,   log_shm_unmap, log_fetch,
    log_unfetch,
};

// A database or journal file opened while an I/O fault is set: the default
// VFS's file behind it, at the same place as behind a log file.
struct FaultFile {
  sqlite3_file file;  // methods: kFaultMethods
  sqlite3_file* base;
};
static_assert(sizeof(FaultFile) <= kLogFileBytes);

sqlite3_file* fault_base(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->base; }

constexpr sqlite3_io_methods kFaultMethods{
    3,
    [](sqlite3_file* f) { return fault_base(f)->pMethods->xClose(fault_base(f)); },
    [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      return fault_base(f)->pMethods->xRead(fault_base(f), out, n, at);
    },
    [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      if (const int rc = injected("sqlite:write", SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
      return fault_base(f)->pMethods->xWrite(fault_base(f), in, n, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      if (const int rc = injected("sqlite:truncate", SQLITE_IOERR_TRUNCATE); rc != SQLITE_OK) return rc;
      return fault_base(f)->pMethods->xTruncate(fault_base(f), size);
    },
    [](sqlite3_file* f, int flags) {
      if (const int rc = injected("sqlite:sync", SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
      return fault_base(f)->pMethods->xSync(fault_base(f), flags);
    },
    [](sqlite3_file* f, sqlite3_int64* size) { return fault_base(f)->pMethods->xFileSize(fault_base(f), size); },
    [](sqlite3_file* f, int level) { return fault_base(f)->pMethods->xLock(fault_base(f), level); },
    [](sqlite3_file* f, int level) { return fault_base(f)->pMethods->xUnlock(fault_base(f), level); },
    [](sqlite3_file* f, int* out) { return fault_base(f)->pMethods->xCheckReservedLock(fault_base(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return fault_base(f)->pMethods->xFileControl(fault_base(f), op, arg); },
    [](sqlite3_file* f) { return fault_base(f)->pMethods->xSectorSize(fault_base(f)); },
    [](sqlite3_file* f) { return fault_base(f)->pMethods->xDeviceCharacteristics(fault_base(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return fault_base(f)->pMethods->xShmMap(fault_base(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return fault_base(f)->pMethods->xShmLock(fault_base(f), offset, n, flags);
    },
    [](sqlite3_file* f) { fault_base(f)->pMethods->xShmBarrier(fault_base(f)); },
    [](sqlite3_file* f, int delete_flag) { return fault_base(f)->pMethods->xShmUnmap(fault_base(f), delete_flag); },
    [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return fault_base(f)->pMethods->xFetch(fault_base(f), at, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* page) {
      return fault_base(f)->pMethods->xUnfetch(fault_base(f), at, page);
    },
};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (const int rc = injected("sqlite:open", SQLITE_CANTOPEN); rc != SQLITE_OK) {
    file->pMethods = nullptr;
    return rc;
  }
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    if (!env::current()->io_fault) return g_base->xOpen(g_base, name, file, flags, out_flags);
    auto* wrapped = new (file) FaultFile{};
    wrapped->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLogFileBytes);
    const int rc = g_base->xOpen(g_base, name, wrapped->base, flags, out_flags);
    wrapped->file.pMethods = rc == SQLITE_OK && wrapped->base->pMethods != nullptr ? &kFaultMethods : nullptr;
    return rc;
  }
  auto* log = new (file) LogFile{};
  log->page_at = -1;
  log->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kLogFileBytes);
  int rc = SQLITE_CANTOPEN;
  if ((flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr) {
    rc = g_base->xOpen(g_base, name, log->base, flags & ~SQLITE_OPEN_CREATE, out_flags);
  }
  if (rc != SQLITE_OK) rc = g_base->xOpen(g_base, name, log->base, flags, out_flags);
  // SQLite closes only a file whose methods are set.
  log->file.pMethods = rc == SQLITE_OK && log->base->pMethods != nullptr ? &kLogMethods : nullptr;
  return rc;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_dir) {
  if (const int rc = injected("sqlite:delete", SQLITE_IOERR_DELETE); rc != SQLITE_OK) return rc;
  return g_base->xDelete(g_base, name, sync_dir);
}

const char* vfs_name();

// A closing connection leaves the log as it is (see `open`).
void leave_log_on_close(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// A connection of this process's own beside one that has the database at
// `path` open, with the log opened and its shared index mapped by a first
// read (which ends with the statement: no transaction stays), so that it
// never rebuilds the index from the whole log. Null when that fails.
sqlite3* open_beside(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &db, flags, vfs_name()) == SQLITE_OK) {
    leave_log_on_close(db);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) return db;
  }
  sqlite3_close(db);
  return nullptr;
}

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

  // The fold of `path` is over, or its thread never started. Told under
  // the lock: the waiter at exit cannot see the count fall and go on to
  // destroy this object before the notification is done.
  void end(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    paths.erase(path);
    --running;
    done.notify_all();
  }

  // Returns once no fold of this process runs.
  void wait() {
    if (owner.load() != ::getpid()) return;
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return running == 0; });
  }

  ~BackgroundFolds() { wait(); }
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
  // No busy wait: a fold never holds up a writer.
  sqlite3* folder = open_beside(path, 0);
  if (folder == nullptr) return false;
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
      background_folds().end(path);
    }).detach();
  } catch (...) {
    sqlite3_close(folder);
    folds.end(path);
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

// The same for a database kept warm (see `keep`): its index is rebuilt only
// by the first connection of a process, not by every operation, so its log
// may grow longer before it is folded. Each fold syncs the database file,
// truncates the log and restarts it with a synced header: with many small
// commits, folding seldom saves most of that, and a fold copies each page
// once however often the log holds it.
constexpr int kKeptFoldFrames = 1024;

int fold_kept_log(void* busy_timeout_ms, sqlite3* db, const char* name, int frames) {
  if (frames < kKeptFoldFrames) return SQLITE_OK;
  return fold_log(busy_timeout_ms, db, name, frames);
}

// The hook of a connection that has just written a large batch (see
// `fold_after_commit_in_background`): a log as long as a kept database's
// fold waits for is folded on a thread of its own whatever its length.
int fold_batch_log(void* busy_timeout_ms, sqlite3* db, const char* name, int frames) {
  if (frames < kKeptFoldFrames) return SQLITE_OK;
  if (fold_in_background(db, name)) return SQLITE_OK;
  return fold_log(busy_timeout_ms, db, name, frames);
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
    g_vfs.xDelete = delete_file;
    g_vfs.szOsFile = kLogFileBytes + g_base->szOsFile;
    registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

// ---- keepers ----------------------------------------------------------------
//
// The first connection that a process opens to a database maps SQLite's
// shared index of the write-ahead log (the -shm file); when no other
// process has the database open either, it also clears that index and
// rebuilds it by reading every frame of the log. Every operation opens a
// connection of its own, so each one was that first connection. A keeper is
// an idle connection per recently used database that keeps the index mapped
// and built between operations; the operations' own connections then join
// it as any second connection would.
//
// A keeper runs no statement after its first read and so holds no
// transaction and no read lock: checkpoints, and `fold_log`'s truncation of
// the log, proceed as without it. What it does hold:
// - a SHARED lock on the database file, and the read lock on the -shm that
//   tells other processes the index is in use. POSIX locks belong to the
//   process and are all dropped when any descriptor of the file is closed.
//   SQLite guards its own descriptors: it keeps one record per file inode
//   for the whole process, and while any connection holds a lock there, the
//   descriptor of a closing connection is parked and reused rather than
//   closed; the -shm has one descriptor per process, closed with the last
//   connection. No lock is ever taken on the -wal file. Nothing of ours
//   opens these files besides SQLite: the stores' exclusive pre-creation of
//   a database file gets a descriptor only when the file did not exist.
// - descriptors of the three files. A file removed or replaced at its path
//   (a test's temporary home, a file swapped by hand) must never be mixed
//   with a keeper of the old one: a connection to a new database file whose
//   -shm file is the keeper's would rebuild the index under it, and the
//   keeper's close would later drop that connection's locks. So before any
//   connection opens a path, a keeper for that path whose database, -wal or
//   -shm file is no longer the one at the path is closed first. A keeper
//   pins its files' inodes, so a new file never takes the old identity.
// - state that a child after fork() must not use: the child holds none of
//   the parent's locks. The child closes inherited keepers (which releases
//   nothing of the parent's) before it opens any database.
// The keepers are never destroyed: at exit they go with the process as a
// killed process's connections do (nothing is lost: no checkpoint runs on
// close), and no thread still opening a database meets a destroyed list.

constexpr std::size_t kKeepers = 4;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The identities of a database file and of its -wal and -shm files.
struct FileIds {
  std::optional<FileId> database, log, index;
  bool operator==(const FileIds&) const = default;
  bool complete() const { return database && log && index; }
};

FileIds file_ids(const std::string& path) {
  return FileIds{file_id(path), file_id(path + "-wal"), file_id(path + "-shm")};
}

struct Keeper {
  std::string path;
  FileIds ids;
  sqlite3* db = nullptr;
};

struct Keepers {
  std::mutex mutex;
  std::vector<Keeper> list;  // least recently used first
  bool inherited = false;    // this process is a child of the one that opened them
};

Keepers& keepers() {
  static Keepers* const all = [] {
    auto* made = new Keepers;
    made->list.reserve(kKeepers + 1);
    // Around fork(): the list is not in the middle of a change, and the
    // child knows its keepers are inherited.
    ::pthread_atfork([] { keepers().mutex.lock(); }, [] { keepers().mutex.unlock(); },
                     [] {
                       keepers().inherited = true;
                       keepers().mutex.unlock();
                     });
    return made;
  }();
  return *all;
}

// Caller holds the mutex.
void close_all(Keepers& all) {
  for (Keeper& keeper : all.list) sqlite3_close(keeper.db);
  all.list.clear();
}

// Caller holds the mutex. Closes every keeper a child inherited.
void close_inherited(Keepers& all) {
  if (!all.inherited) return;
  close_all(all);
  all.inherited = false;
}

// Closes the keeper of `path` when a file it holds is no longer the one at
// the path; after this returns, no keeper of the old files is open.
void drop_stale_keeper(const std::string& path) {
  Keepers& all = keepers();
  FileIds held;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    close_inherited(all);
    auto it = std::ranges::find(all.list, path, &Keeper::path);
    if (it == all.list.end()) return;
    held = it->ids;
  }
  const FileIds now = file_ids(path);
  if (now == held) return;
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = std::ranges::find(all.list, path, &Keeper::path);
  // Another thread may have put a keeper of the new files in place since.
  if (it == all.list.end() || it->ids == now) return;
  // Closed under the lock: a thread that opens the path waits here until
  // the old files' descriptors are gone.
  sqlite3_close(it->db);
  all.list.erase(it);
}

// A new idle connection to `path`, which the calling operation's connection
// has open, or nothing when the files moved while it opened.
std::optional<Keeper> open_keeper(const std::string& path, int busy_timeout_ms) noexcept {
  sqlite3* db = nullptr;
  try {
    const FileIds before = file_ids(path);
    if (!before.complete()) return std::nullopt;
    db = open_beside(path, busy_timeout_ms);
    int moved = 1;
    const bool ready = db != nullptr &&
                       sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved == 0 &&
                       sqlite3_get_autocommit(db) != 0 && file_ids(path) == before;
    if (ready) return Keeper{path, before, std::exchange(db, nullptr)};
  } catch (...) {
  }
  sqlite3_close(db);
  return std::nullopt;
}

// Whether this process keeps databases warm (see `keep_databases_warm`).
std::atomic<bool> g_keeping{false};

// Makes sure the process keeps an idle connection to `path`, the most
// recently used one; the least recently used beyond the few kept goes.
// Only saves work: it fails quietly.
void keep(const std::string& path, int busy_timeout_ms) noexcept {
  Keepers& all = keepers();
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    close_inherited(all);
    auto it = std::ranges::find(all.list, path, &Keeper::path);
    if (it != all.list.end()) {
      std::rotate(it, it + 1, all.list.end());
      return;
    }
  }
  std::optional<Keeper> made = open_keeper(path, busy_timeout_ms);
  if (!made) return;
  std::lock_guard<std::mutex> lock(all.mutex);
  if (all.inherited || std::ranges::find(all.list, path, &Keeper::path) != all.list.end()) {
    // Another thread kept it first (or this is a child now).
    sqlite3_close(made->db);
    return;
  }
  // The list has room for one more than are kept: the push never allocates.
  all.list.push_back(std::move(*made));
  if (all.list.size() > kKeepers) {
    sqlite3_close(all.list.front().db);
    all.list.erase(all.list.begin());
  }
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
  const std::string name = path.string();
  drop_stale_keeper(name);
  int flags = options.read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
  if (!options.read_only && options.create) flags |= SQLite::OPEN_CREATE;
  // One connection per operation, never shared between threads: SQLite's
  // own per-connection mutex would only cost.
  flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto db = std::make_unique<SQLite::Database>(name.c_str(), flags, options.busy_timeout_ms, vfs_name());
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
  leave_log_on_close(handle);
  if (!options.read_only) {
    const bool kept = options.keep_warm && g_keeping.load();
    sqlite3_wal_hook(handle, kept ? fold_kept_log : fold_log,
                     reinterpret_cast<void*>(static_cast<std::intptr_t>(options.busy_timeout_ms)));
    if (kept) keep(name, options.busy_timeout_ms);
  }
  return db;
}

void keep_databases_warm(bool on) {
  g_keeping.store(on);
  if (on) return;
  {
    Keepers& all = keepers();
    std::lock_guard<std::mutex> lock(all.mutex);
    close_all(all);
  }
  // A fold started while databases were kept warm may still hold a file.
  background_folds().wait();
}

void fold_after_commit_in_background(SQLite::Database& db, int busy_timeout_ms) {
  if (!g_keeping.load()) return;
  sqlite3_wal_hook(db.getHandle(), fold_batch_log, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_timeout_ms)));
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

std::unique_ptr<SQLite::Database> open_connection(const std::optional<std::filesystem::path>& made_sure,
                                                  const StoreFile& store) {
  if (!made_sure) throw NoStorePlace();
  return open_store(*made_sure, store);
}

std::unique_ptr<SQLite::Database> open_connection(const std::filesystem::path& path, const StoreFile& store) {
  create_private_file(path);
  return open_store(path, store);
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
