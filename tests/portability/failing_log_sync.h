// A commit whose flush fails after its bytes reached the write-ahead log:
// while an object of this type is armed, the next sync of a log that holds
// frames (not the sync of a fresh log's header) is carried out and then
// reported as failed, once. SQLite answers the commit with an I/O error,
// yet the log holds the whole transaction with its commit frame, and the
// next connection that rebuilds the log's index finds it committed.
//
// It wraps the system's SQLite file layer under its own name for the life
// of the object, so that every connection the code under test opens goes
// through it; everything but that one sync passes through unchanged.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include "core/sqlite.h"

namespace pavo::portability_test {

class FailingLogSync {
 public:
  FailingLogSync() {
    // The system's layer is registered by the first database opened.
    sqlite::open(":memory:");
    base_ = sqlite3_vfs_find(kName);
    if (base_ == nullptr) {
      ADD_FAILURE() << "no SQLite file layer named " << kName;
      return;
    }
    vfs_ = *base_;
    vfs_.zName = kName;
    vfs_.szOsFile = kHeaderBytes + base_->szOsFile;
    vfs_.xOpen = &open_file;
    vfs_.pAppData = this;
    sqlite3_vfs_unregister(base_);
    sqlite3_vfs_register(&vfs_, 0);
  }
  ~FailingLogSync() {
    if (base_ == nullptr) return;
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 0);
  }
  FailingLogSync(const FailingLogSync&) = delete;
  FailingLogSync& operator=(const FailingLogSync&) = delete;

  void arm() { armed_.store(true); }
  // Whether the armed failure was reported.
  bool fired() const { return fired_.load(); }

 private:
  static constexpr const char* kName = "pavo-unix";

  struct File {
    sqlite3_file file;
    sqlite3_file* base;
    FailingLogSync* owner;
  };
  static constexpr int kHeaderBytes = (sizeof(File) + 7) & ~7;
  // A log's header alone; its first sync carries no frame.
  static constexpr sqlite3_int64 kLogHeaderBytes = 32;

  static sqlite3_file* base_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->base; }

  static int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<FailingLogSync*>(vfs->pAppData);
    if ((flags & SQLITE_OPEN_WAL) == 0) return self->base_->xOpen(self->base_, name, file, flags, out_flags);
    auto* wrapped = new (file) File{};
    wrapped->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderBytes);
    wrapped->owner = self;
    const int rc = self->base_->xOpen(self->base_, name, wrapped->base, flags, out_flags);
    wrapped->file.pMethods = rc == SQLITE_OK && wrapped->base->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int sync(sqlite3_file* f, int flags) {
    auto* wrapped = reinterpret_cast<File*>(f);
    sqlite3_file* base = wrapped->base;
    const int rc = base->pMethods->xSync(base, flags);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 size = 0;
    if (base->pMethods->xFileSize(base, &size) != SQLITE_OK || size <= kLogHeaderBytes) return SQLITE_OK;
    if (!wrapped->owner->armed_.exchange(false)) return SQLITE_OK;
    wrapped->owner->fired_.store(true);
    return SQLITE_IOERR_FSYNC;
  }

  static constexpr sqlite3_io_methods kMethods{
      3,
      [](sqlite3_file* f) {
        sqlite3_file* base = base_of(f);
        const int rc = base->pMethods->xClose(base);
        f->pMethods = nullptr;
        return rc;
      },
      [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return base_of(f)->pMethods->xRead(base_of(f), out, n, at); },
      [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
        return base_of(f)->pMethods->xWrite(base_of(f), in, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return base_of(f)->pMethods->xTruncate(base_of(f), size); },
      &sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return base_of(f)->pMethods->xFileSize(base_of(f), size); },
      [](sqlite3_file* f, int level) { return base_of(f)->pMethods->xLock(base_of(f), level); },
      [](sqlite3_file* f, int level) { return base_of(f)->pMethods->xUnlock(base_of(f), level); },
      [](sqlite3_file* f, int* out) { return base_of(f)->pMethods->xCheckReservedLock(base_of(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return base_of(f)->pMethods->xFileControl(base_of(f), op, arg); },
      [](sqlite3_file* f) { return base_of(f)->pMethods->xSectorSize(base_of(f)); },
      [](sqlite3_file* f) { return base_of(f)->pMethods->xDeviceCharacteristics(base_of(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return base_of(f)->pMethods->xShmMap(base_of(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return base_of(f)->pMethods->xShmLock(base_of(f), offset, n, flags);
      },
      [](sqlite3_file* f) { base_of(f)->pMethods->xShmBarrier(base_of(f)); },
      [](sqlite3_file* f, int delete_flag) { return base_of(f)->pMethods->xShmUnmap(base_of(f), delete_flag); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return base_of(f)->pMethods->xFetch(base_of(f), at, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 at, void* page) { return base_of(f)->pMethods->xUnfetch(base_of(f), at, page); },
  };

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
};

}  // namespace pavo::portability_test
