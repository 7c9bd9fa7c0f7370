#include "states/vellum_state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <climits>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/parallel.h"
#include "core/home.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "stores/profile_store.h"

namespace pavo {

std::string_view code(StateStoreError error) {
  switch (error) {
    case StateStoreError::invalid: return "vellum_state_invalid";
    case StateStoreError::conflict: return "vellum_state_conflict";
    case StateStoreError::store_failed: return "vellum_state_store_failed";
    case StateStoreError::integrity_failed: return "vellum_state_integrity_failed";
  }
  return "vellum_state_store_failed";
}

std::string_view availability_text(StateAvailability availability) {
  switch (availability) {
    case StateAvailability::restorable: return "RESTORABLE";
    case StateAvailability::not_restorable: return "NOT_RESTORABLE";
    case StateAvailability::integrity_issue: return "INTEGRITY_ISSUE";
  }
  return "INTEGRITY_ISSUE";
}

std::string_view change_kind_text(StateChangeKind kind) {
  switch (kind) {
    case StateChangeKind::added: return "ADDED";
    case StateChangeKind::removed: return "REMOVED";
    case StateChangeKind::changed: return "CHANGED";
    case StateChangeKind::unchanged: return "UNCHANGED";
  }
  return "UNCHANGED";
}

namespace vellum_state_store {
namespace {

using Error = StateStoreError;

// Failures travel as exceptions to the public boundary (`guarded`); anything
// else thrown below means the store failed.
using Fail = guard::Failure<Error>;

[[noreturn]] void fail(Error kind) { guard::fail(kind); }

template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
  return guard::guarded(Error::store_failed, std::forward<Body>(body));
}

// Pieces in which contents move between files, memory, SHA-256 and the
// database. Large enough for throughput, small enough to bound memory.
constexpr std::size_t kPiece = 1 << 20;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A transaction that writes this many bytes of contents runs with a larger
// page cache (see `size_cache_for_write`).
constexpr std::uint64_t kLargeWriteBytes = 64ull << 20;
constexpr const char* kLargeWriteCache = "PRAGMA cache_size=-16384";  // KiB

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vellum_state_blobs (
  blob_hash TEXT PRIMARY KEY,
  byte_len INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS vellum_state_manifest_chunks (
  chunk_hash TEXT PRIMARY KEY,
  chunk_json TEXT NOT NULL,
  entry_count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS vellum_state_manifests (
  project_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  coverage_policy_version TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  file_count INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (project_id, state_root)
);
-- Legacy: per-state entry copies of the first, unchunked state format. Kept
-- so that older databases keep their shape; nothing reads or writes it.
CREATE TABLE IF NOT EXISTS vellum_state_entries (
  project_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  blob_hash TEXT NOT NULL,
  byte_len INTEGER NOT NULL,
  executable INTEGER NOT NULL,
  PRIMARY KEY (project_id, state_root, relative_path),
  FOREIGN KEY (project_id, state_root) REFERENCES vellum_state_manifests (project_id, state_root) ON DELETE CASCADE,
  FOREIGN KEY (blob_hash) REFERENCES vellum_state_blobs (blob_hash)
);
CREATE TABLE IF NOT EXISTS vellum_named_states (
  project_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  display_name TEXT NOT NULL,
  visible INTEGER NOT NULL DEFAULT 1 CHECK (visible IN (0, 1)),
  PRIMARY KEY (project_id, state_root),
  UNIQUE (project_id, sequence),
  FOREIGN KEY (project_id, state_root) REFERENCES vellum_state_manifests (project_id, state_root) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_s7_named_state_project_visible
  ON vellum_named_states (project_id, visible, sequence DESC);
CREATE TABLE IF NOT EXISTS vellum_event_state_links (
  project_id TEXT NOT NULL,
  event_hash TEXT NOT NULL,
  state_root TEXT NOT NULL,
  linked_at_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (project_id, event_hash, state_root),
  FOREIGN KEY (project_id, state_root) REFERENCES vellum_state_manifests (project_id, state_root) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_s7_event_state_link_state
  ON vellum_event_state_links (project_id, state_root);
CREATE INDEX IF NOT EXISTS idx_s7_event_state_link_event
  ON vellum_event_state_links (project_id, event_hash);
CREATE INDEX IF NOT EXISTS idx_s7_state_project_created
  ON vellum_state_manifests (project_id, created_at_unix_ms DESC);
CREATE INDEX IF NOT EXISTS idx_s7_state_blob_ref
  ON vellum_state_entries (blob_hash);
CREATE TABLE IF NOT EXISTS vellum_verified_blobs (
  blob_hash TEXT PRIMARY KEY,
  byte_len INTEGER NOT NULL,
  verified_at_unix_ms INTEGER NOT NULL,
  FOREIGN KEY (blob_hash) REFERENCES vellum_state_blobs (blob_hash) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS vellum_state_verifications (
  project_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  checked_files INTEGER NOT NULL,
  verified_at_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (project_id, state_root),
  FOREIGN KEY (project_id, state_root) REFERENCES vellum_state_manifests (project_id, state_root) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_s7_state_verification_project
  ON vellum_state_verifications (project_id, verified_at_unix_ms DESC);
)sql";

// No recorded version: the schema is in place when its every table and index is.
constexpr sqlite::StoreFile kStoreFile{.schema = kSchema};

// ---- small checks and column readers ---------------------------------------------

void require_text(std::string_view value) {
  if (!valid_text(value)) fail(Error::invalid);
}

void require_hash(std::string_view value) {
  if (!hash::valid_hash_text(value)) fail(Error::invalid);
}

// Strict column reads: another storage class fails the operation as a store failure.
using sqlite::int_column;
using sqlite::text_column;

// A non-negative count from a signed column; a negative one fails the read
// with `negative_kind`.
std::uint64_t count_column(SQLite::Statement& stmt, int index, Error negative_kind) {
  const std::int64_t value = int_column(stmt, index);
  if (value < 0) fail(negative_kind);
  return static_cast<std::uint64_t>(value);
}

std::int64_t to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(kI64Max)) fail(Error::invalid);
  return static_cast<std::int64_t>(value);
}

std::int64_t clock_now() {
  auto now = now_ms();
  if (!now) fail(now.error());
  return *now;
}

std::unique_ptr<SQLite::Database> open_or_fail() {
  auto db = open_connection();
  if (!db) fail(db.error());
  return std::move(*db);
}

// ---- contents: supplied bytes or files read without links ---------------------------

struct Digest {
  std::uint64_t length = 0;
  std::string hex;
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Whether `normalize_relative_path` takes the path (as it is: a path it
// takes is its own normal form), without copying it.
bool relative_path_ok(std::string_view path) {
  // Length, UTF-8 and control characters.
  if (!text::valid_text(path, 4096)) return false;
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A content as the store reads it: bytes in memory, or the file
// `relative_path` below the folder `root`. Views into the caller's records.
struct ContentRef {
  const std::vector<std::uint8_t>* bytes = nullptr;
  const std::filesystem::path* root = nullptr;
  std::string_view relative_path;
};

ContentRef content_ref(const StateContent& content) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&content)) return ContentRef{bytes, nullptr, {}};
  const auto& source = std::get<StateFileSource>(content);
  return ContentRef{nullptr, &source.root, source.relative_path};
}

// Opens a supplied file: the folder without following a link at its end,
// every component below it without following links, a regular file at the
// end. Answers its size too, which bounds the buffer its reads need.
files::UniqueFd open_source(const std::filesystem::path& root, std::string_view relative_path, off_t& size) {
  if (!relative_path_ok(relative_path)) fail(Error::invalid);
  auto dir = files::open_dir(root);
  if (!dir) fail(Error::invalid);
  const auto parts = split_path(relative_path);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(dir->get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) fail(Error::invalid);
    *dir = std::move(*next);
  }
  // Non-blocking so that a FIFO planted under the name cannot hang the open.
  auto file = files::open_at(dir->get(), parts.back(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) fail(Error::invalid);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(Error::invalid);
  size = st.st_size;
  return std::move(*file);
}

// Streams a content to `sink` in pieces of at most kPiece bytes. A supplied
// file that cannot be opened is invalid input; a read error fails the store.
// The buffer grows only as far as the files read need: one more byte than
// the file's size, so that a file is read whole and its end seen at once.
template <class Sink>
void stream_content(const ContentRef& content, std::vector<std::uint8_t>& buffer, Sink&& sink) {
  if (const auto* bytes = content.bytes) {
    for (std::size_t offset = 0; offset < bytes->size(); offset += kPiece) {
      sink(bytes->data() + offset, std::min(kPiece, bytes->size() - offset));
    }
    return;
  }
  off_t size = 0;
  auto fd = open_source(*content.root, content.relative_path, size);
  const std::size_t wanted =
      size < 0 || static_cast<std::uint64_t>(size) >= kPiece ? kPiece : static_cast<std::size_t>(size) + 1;
  if (buffer.size() < wanted) buffer.resize(wanted);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Error::store_failed);
    }
    if (n == 0) return;
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Reads the supplied file of a content of `length` bytes, fewer than a
// piece, whole into `room`, which has one byte more than that: a file that
// grew shows it there. One that is now longer or shorter has changed since
// it was proven.
void read_whole(const ContentRef& content, std::uint64_t length, std::span<std::uint8_t> room) {
  off_t size = 0;
  auto fd = open_source(*content.root, content.relative_path, size);
  std::size_t filled = 0;
  while (filled < room.size()) {
    const ssize_t n = ::read(fd.get(), room.data() + filled, room.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(Error::store_failed);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled != length) fail(Error::integrity_failed);
}

Digest digest_content(const ContentRef& content, std::vector<std::uint8_t>& buffer) {
  hash::Sha256 sha;
  Digest digest;
  stream_content(content, buffer, [&](const std::uint8_t* data, std::size_t size) {
    sha.update(data, size);
    digest.length += size;
  });
  digest.hex = sha.finish_hex();
  return digest;
}

// ---- incremental blob I/O ---------------------------------------------------------

// One open handle on the `content` of a blob row; reads and writes go
// straight to the database pages, so a blob is never held whole in memory.
class BlobHandle {
 public:
  BlobHandle(SQLite::Database& db, sqlite3_int64 rowid, bool writable) : db_(db) {
    const int rc = sqlite3_blob_open(db.getHandle(), "main", "vellum_state_blobs", "content", rowid,
                                     writable ? 1 : 0, &blob_);
    if (rc != SQLITE_OK) {
      blob_ = nullptr;
      throw SQLite::Exception(db.getHandle(), rc);
    }
  }
  ~BlobHandle() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
  }
  BlobHandle(const BlobHandle&) = delete;
  BlobHandle& operator=(const BlobHandle&) = delete;

  std::uint64_t size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(blob_)); }

  // Moves the handle to another row of the table; false when that fails
  // (the handle is then of no further use).
  bool reopen(sqlite3_int64 rowid) { return sqlite3_blob_reopen(blob_, rowid) == SQLITE_OK; }

  void read(void* out, std::size_t size, std::uint64_t offset) {
    const int rc = sqlite3_blob_read(blob_, out, static_cast<int>(size), static_cast<int>(offset));
    if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
  }
  void write(const void* data, std::size_t size, std::uint64_t offset) {
    const int rc = sqlite3_blob_write(blob_, data, static_cast<int>(size), static_cast<int>(offset));
    if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
  }

 private:
  SQLite::Database& db_;
  sqlite3_blob* blob_ = nullptr;
};

enum class BlobCheck { good, missing, wrong_length, wrong_hash };

// Reads stored blobs by hash and proves them against an expected length and
// SHA-256, streaming in pieces (or into `keep` when the caller wants the bytes).
class BlobReader {
 public:
  // With `keep_handle`, for a caller that holds a transaction open around
  // its reads: one blob handle is moved from row to row instead of one
  // being compiled and freed for every blob (an open handle keeps its read
  // transaction open).
  explicit BlobReader(SQLite::Database& db, bool keep_handle = false)
      : db_(db),
        find_(db, "SELECT rowid, typeof(content) FROM vellum_state_blobs WHERE blob_hash = ?1"),
        keep_handle_(keep_handle) {}

  // Presence and length alone, without reading the content.
  BlobCheck check_length(std::string_view blob_hash, std::uint64_t expected_length) {
    find_.reset();
    find_.bind(1, std::string(blob_hash));
    if (!find_.executeStep()) return BlobCheck::missing;
    const sqlite3_int64 rowid = int_column(find_, 0);
    const std::string type = text_column(find_, 1);
    find_.reset();
    if (type != "blob" && type != "text") return BlobCheck::wrong_length;
    std::optional<BlobHandle> local;
    BlobHandle& blob = open_row(rowid, local);
    return blob.size() == expected_length ? BlobCheck::good : BlobCheck::wrong_length;
  }

  BlobCheck check(std::string_view blob_hash, std::uint64_t expected_length,
                  std::vector<std::uint8_t>* keep = nullptr) {
    find_.reset();
    find_.bind(1, std::string(blob_hash));
    if (!find_.executeStep()) return BlobCheck::missing;
    const sqlite3_int64 rowid = int_column(find_, 0);
    const std::string type = text_column(find_, 1);
    find_.reset();
    // A content that is not a byte string cannot equal any file.
    if (type != "blob" && type != "text") return BlobCheck::wrong_length;

    std::optional<BlobHandle> local;
    BlobHandle& blob = open_row(rowid, local);
    const std::uint64_t size = blob.size();
    if (size != expected_length) return BlobCheck::wrong_length;
    hash::Sha256 sha;
    std::uint8_t* target = nullptr;
    if (keep != nullptr) {
      keep->resize(size);
      target = keep->data();
    } else if (buffer_.size() < std::min<std::uint64_t>(kPiece, size)) {
      // Only as large as the blobs read so far need.
      buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size)));
    }
    const std::uint64_t piece = keep != nullptr ? kPiece : std::max<std::uint64_t>(buffer_.size(), 1);
    for (std::uint64_t offset = 0; offset < size; offset += piece) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - offset));
      std::uint8_t* out = keep != nullptr ? target + offset : buffer_.data();
      blob.read(out, n, offset);
      sha.update(out, n);
    }
    return sha.finish_hex() == blob_hash ? BlobCheck::good : BlobCheck::wrong_hash;
  }

 private:
  BlobHandle& open_row(sqlite3_int64 rowid, std::optional<BlobHandle>& local) {
    if (!keep_handle_) return local.emplace(db_, rowid, false);
    if (held_ && held_->reopen(rowid)) return *held_;
    held_.reset();
    return held_.emplace(db_, rowid, false);
  }

  SQLite::Database& db_;
  SQLite::Statement find_;
  std::vector<std::uint8_t> buffer_;
  const bool keep_handle_;
  std::optional<BlobHandle> held_;
};

// Inserts a blob row with a zero-filled content of the right length and then
// writes the content into it piece by piece, hashing as it goes. A content
// that no longer has the length and hash it had when it was checked is an
// integrity failure (the transaction is rolled back). Answers false when the
// row existed already (only with INSERT OR IGNORE).
class BlobWriter {
 public:
  BlobWriter(SQLite::Database& db, bool ignore_existing) : db_(db) {
    const char* sql = ignore_existing
                          ? "INSERT OR IGNORE INTO vellum_state_blobs (blob_hash, byte_len, content) VALUES (?1, ?2, ?3)"
                          : "INSERT INTO vellum_state_blobs (blob_hash, byte_len, content) VALUES (?1, ?2, ?3)";
    const int rc = sqlite3_prepare_v2(db.getHandle(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
  }
  ~BlobWriter() { sqlite3_finalize(stmt_); }
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // Bytes the caller proved against `blob_hash` within this same operation:
  // written as they are, without a second hash.
  bool insert_proven(const std::string& blob_hash, std::span<const std::uint8_t> bytes) {
    return insert_row(blob_hash, bytes.size(), bytes.empty() ? nullptr : bytes.data());
  }

  bool insert(const std::string& blob_hash, std::uint64_t length, const ContentRef& content,
              std::vector<std::uint8_t>& buffer) {
    if (!insert_row(blob_hash, length, nullptr)) return false;
    sqlite3* handle = db_.getHandle();
    BlobHandle blob(db_, sqlite3_last_insert_rowid(handle), true);
    hash::Sha256 sha;
    std::uint64_t written = 0;
    stream_content(content, buffer, [&](const std::uint8_t* data, std::size_t size) {
      if (size > length - written) fail(Error::integrity_failed);
      blob.write(data, size, written);
      sha.update(data, size);
      written += size;
    });
    if (written != length || sha.finish_hex() != blob_hash) fail(Error::integrity_failed);
    return true;
  }

 private:
  // Inserts the row with `bytes` as its content, or with a zero-filled
  // content of `length` bytes to be written in place when `bytes` is null.
  // False when the row existed already (only with INSERT OR IGNORE).
  bool insert_row(const std::string& blob_hash, std::uint64_t length, const std::uint8_t* bytes) {
    sqlite3* handle = db_.getHandle();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int rc = sqlite3_bind_text(stmt_, 1, blob_hash.data(), static_cast<int>(blob_hash.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, 2, to_i64(length));
    // Too long for SQLite's length limit: the statement fails (store failed).
    if (rc == SQLITE_OK) {
      rc = bytes != nullptr ? sqlite3_bind_blob64(stmt_, 3, bytes, length, SQLITE_STATIC)
                            : sqlite3_bind_zeroblob64(stmt_, 3, length);
    }
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
    rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      throw SQLite::Exception(handle, rc);
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return sqlite3_changes(handle) != 0;
  }

  SQLite::Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Files a transaction writes (or only proves), read and proven a window at
// a time on several threads, each into its own part of one buffer, then
// written in order by the writing thread: a capture's reads and hashes no
// longer wait for the database's page writes, nor these for them. Only
// files shorter than a piece go through it; the buffer is the writing
// thread's own.
class FileWindow {
 public:
  explicit FileWindow(BlobWriter& writer) : writer_(writer) {}

  static bool takes(const ContentRef& content, std::uint64_t length) {
    return content.bytes == nullptr && length < kPiece;
  }

  // A file whose blob the store has already is only proven (`write` false).
  void add(const std::string& blob_hash, std::uint64_t length, const ContentRef& content, bool write) {
    if (!items_.empty() && used_ + length + 1 > kBytes) flush();
    items_.push_back(Item{&blob_hash, length, content, write, used_, nullptr});
    used_ += length + 1;
  }

  // Writes the window's files in the order they were added; the first that
  // failed, in that order, fails the store as it would have one by one.
  void flush() {
    if (items_.empty()) return;
    if (buffer_.size() < used_) buffer_.resize(used_);
    parallel::for_each_index(items_.size(), parallel::worker_count_for(items_.size(), 16),
                             [&](std::size_t, std::size_t i) {
                               Item& item = items_[i];
                               try {
                                 const std::span<std::uint8_t> room(buffer_.data() + item.offset, item.length + 1);
                                 read_whole(item.content, item.length, room);
                                 if (hash::sha256_hex(room.first(item.length)) != *item.blob_hash) {
                                   fail(Error::integrity_failed);
                                 }
                               } catch (...) {
                                 item.thrown = std::current_exception();
                               }
                               return !item.thrown;
                             });
    for (const Item& item : items_) {
      if (item.thrown) std::rethrow_exception(item.thrown);
      if (item.write) writer_.insert_proven(*item.blob_hash, {buffer_.data() + item.offset, item.length});
    }
    items_.clear();
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBytes = 4u << 20;
  struct Item {
    const std::string* blob_hash;
    std::uint64_t length;
    ContentRef content;
    bool write;
    std::size_t offset;
    std::exception_ptr thrown;
  };
  BlobWriter& writer_;
  std::vector<Item> items_;
  std::size_t used_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// ---- manifest writing --------------------------------------------------------------

// A manifest entry's fields, from the entry itself or from the identity a
// capture builds it from (both name them alike), held or pointed to.
template <class Entry>
const Entry& fields_of(const Entry& entry) {
  return entry;
}
template <class Entry>
const Entry& fields_of(const Entry* entry) {
  return *entry;
}

template <class Entry>
void append_entry(std::string& out, const Entry& entry) {
  out += "{\"relative_path\":";
  json::append_escaped_string(out, entry.relative_path);
  out += ",\"blob_hash\":";
  json::append_escaped_string(out, entry.blob_hash);
  out += ",\"byte_len\":";
  out += std::to_string(entry.byte_len);
  out += ",\"executable\":";
  out += entry.executable ? "true" : "false";
  out += '}';
}

// The chunk text of `n` entries from `offset` on, in `out`.
template <class Entries>
void chunk_text(const Entries& entries, std::size_t offset, std::size_t n, std::string& out) {
  out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    append_entry(out, fields_of(entries[offset + i]));
  }
  out += ']';
}

// Calls `on_chunk(text, n)` for each run of up to 128 entries, in order; the
// texts are built one after the other in one buffer.
template <class Entries, class OnChunk>
void for_each_chunk(const Entries& entries, OnChunk&& on_chunk) {
  std::string text;
  for (std::size_t offset = 0; offset < entries.size(); offset += kManifestChunkEntries) {
    const std::size_t n = std::min(kManifestChunkEntries, entries.size() - offset);
    chunk_text(entries, offset, n, text);
    on_chunk(text, n);
  }
}

// The texts of a manifest must be valid UTF-8 to be JSON at all.
template <class Entries>
void require_utf8_texts(std::string_view coverage_policy_version, const Entries& entries) {
  if (!text::valid_utf8(coverage_policy_version)) fail(Error::invalid);
  for (const auto& item : entries) {
    const auto& entry = fields_of(item);
    if (!text::valid_utf8(entry.relative_path) || !text::valid_utf8(entry.blob_hash)) fail(Error::invalid);
  }
}

// The manifest text of a state whose chunk hashes, each as a JSON string
// and separated by commas, are `chunk_hashes`.
std::string manifest_text(std::string_view coverage_policy_version, std::uint64_t file_count,
                          std::uint64_t total_bytes, std::string_view chunk_hashes) {
  std::string out = "{\"schema_version\":";
  json::append_escaped_string(out, kStateSchemaVersion);
  out += ",\"coverage_policy_version\":";
  json::append_escaped_string(out, coverage_policy_version);
  out += ",\"file_count\":";
  out += std::to_string(file_count);
  out += ",\"total_bytes\":";
  out += std::to_string(total_bytes);
  out += ",\"chunk_hashes\":[";
  out += chunk_hashes;
  out += "]}";
  return out;
}

std::string tagged_hash(std::string_view tag, std::string_view body) {
  hash::Sha256 sha;
  sha.update(tag);
  sha.update("\n", 1);
  sha.update(body);
  return sha.finish_hex();
}

// ---- manifest reading --------------------------------------------------------------

// Reads a chunk text in exactly the form `chunk_json` writes: an array of
// objects with the four keys in their order, no space, strings without
// escapes, lengths of at most 19 digits without leading zeros. On such text
// the strict reader yields the same entries. Answers false, with `out` as
// it was, for any other text (which the strict reader then judges).
bool read_written_chunk(std::string_view text, std::vector<StateManifestEntry>& out) {
  const std::size_t before = out.size();
  std::size_t pos = 0;
  auto literal = [&](std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  };
  auto string_value = [&](std::string& value) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const std::size_t start = ++pos;
    while (pos < text.size()) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ++pos;
    }
    if (pos >= text.size()) return false;
    const std::string_view body = text.substr(start, pos - start);
    ++pos;
    if (!text::valid_utf8(body)) return false;
    value.assign(body);
    return true;
  };
  auto number_value = [&](std::uint64_t& value) {
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    return digits >= 1 && digits <= 19 && (digits == 1 || text[start] != '0');
  };
  auto parse = [&]() {
    if (!literal("[")) return false;
    for (bool first = true;; first = false) {
      if (!first && !literal(",")) return false;
      StateManifestEntry entry;
      if (!literal("{\"relative_path\":") || !string_value(entry.relative_path) || !literal(",\"blob_hash\":") ||
          !string_value(entry.blob_hash) || !literal(",\"byte_len\":") || !number_value(entry.byte_len) ||
          !literal(",\"executable\":")) {
        return false;
      }
      if (literal("true")) {
        entry.executable = true;
      } else if (!literal("false")) {
        return false;
      }
      if (!literal("}")) return false;
      out.push_back(std::move(entry));
      if (literal("]")) return pos == text.size();
    }
  };
  if (parse()) return true;
  out.resize(before);
  return false;
}

CanonicalManifest read_manifest(SQLite::Database& db, std::string_view project_id, std::string_view root) {
  std::string manifest_json;
  {
    SQLite::Statement select(db, "SELECT manifest_json FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
    select.bind(1, std::string(project_id));
    select.bind(2, std::string(root));
    if (!select.executeStep()) fail(Error::invalid);
    manifest_json = text_column(select, 0);
  }
  if (state_root(manifest_json) != root) fail(Error::integrity_failed);

  auto parsed = json::read_strict(manifest_json);
  if (!parsed) fail(Error::integrity_failed);
  json::ObjectReader reader(*parsed);
  CanonicalManifest manifest;
  manifest.schema_version = reader.string("schema_version");
  manifest.coverage_policy_version = reader.string("coverage_policy_version");
  const std::uint64_t file_count = reader.u64("file_count");
  const std::uint64_t total_bytes = reader.u64("total_bytes");
  const json::Json* chunk_hashes = reader.array("chunk_hashes");
  if (!reader.finish() || chunk_hashes == nullptr) fail(Error::integrity_failed);
  for (const auto& item : *chunk_hashes) {
    if (!item.is_string()) fail(Error::integrity_failed);
  }
  if (manifest.schema_version != kStateSchemaVersion || !valid_text(manifest.coverage_policy_version)) {
    fail(Error::integrity_failed);
  }

  // Room for the entries the chunks can hold at most, and no more than the
  // manifest claims: the vector is not grown (and copied) chunk by chunk.
  manifest.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(file_count, static_cast<std::uint64_t>(chunk_hashes->size()) * kManifestChunkEntries)));
  SQLite::Statement chunk_select(db, "SELECT chunk_json, entry_count FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1");
  for (const auto& item : *chunk_hashes) {
    const auto& chunk_hash = item.get_ref<const std::string&>();
    if (!hash::valid_hash_text(chunk_hash)) fail(Error::integrity_failed);
    chunk_select.reset();
    chunk_select.bind(1, chunk_hash);
    if (!chunk_select.executeStep()) fail(Error::integrity_failed);
    const std::string chunk = text_column(chunk_select, 0);
    const std::int64_t entry_count = int_column(chunk_select, 1);
    chunk_select.reset();
    if (manifest_chunk_hash(chunk) != chunk_hash) fail(Error::integrity_failed);

    // A chunk in the form this store writes is read without building a
    // document; anything else goes through the strict reader.
    const std::size_t before = manifest.entries.size();
    if (read_written_chunk(chunk, manifest.entries)) {
      const auto n = static_cast<std::int64_t>(manifest.entries.size() - before);
      if (n < 1 || n > static_cast<std::int64_t>(kManifestChunkEntries) || n != entry_count) {
        fail(Error::integrity_failed);
      }
      continue;
    }
    auto entries = json::read_strict(chunk);
    if (!entries || !entries->is_array()) fail(Error::integrity_failed);
    const auto n = static_cast<std::int64_t>(entries->size());
    if (n < 1 || n > static_cast<std::int64_t>(kManifestChunkEntries) || n != entry_count) {
      fail(Error::integrity_failed);
    }
    for (const auto& value : *entries) {
      json::ObjectReader entry_reader(value);
      StateManifestEntry entry;
      entry.relative_path = entry_reader.string("relative_path");
      entry.blob_hash = entry_reader.string("blob_hash");
      entry.byte_len = entry_reader.u64("byte_len");
      entry.executable = entry_reader.boolean("executable");
      if (!entry_reader.finish()) fail(Error::integrity_failed);
      manifest.entries.push_back(std::move(entry));
    }
  }
  if (manifest.entries.size() != file_count) fail(Error::integrity_failed);

  std::uint64_t total = 0;
  const StateManifestEntry* previous = nullptr;
  for (const auto& entry : manifest.entries) {
    if (!relative_path_ok(entry.relative_path)) fail(Error::integrity_failed);
    if (!hash::valid_hash_text(entry.blob_hash)) fail(Error::integrity_failed);
    if (entry.byte_len > std::numeric_limits<std::uint64_t>::max() - total) fail(Error::integrity_failed);
    total += entry.byte_len;
    if (previous != nullptr && !(previous->relative_path < entry.relative_path)) fail(Error::integrity_failed);
    previous = &entry;
  }
  if (total != total_bytes) fail(Error::integrity_failed);
  return manifest;
}

// ---- storing ------------------------------------------------------------------------

// A large write spills pages from the cache to the log as it goes. With the
// default cache the blob table's inner pages, changed again whenever a leaf
// splits, are spilled between their changes as well; a page rewritten in
// the log within its transaction makes SQLite re-checksum every frame after
// it at the commit, reading and rewriting hundreds of MiB once more. A
// cache large enough to keep those pages through the write costs its size
// only for writes this large, and only for the one connection.
SQLite::Database& size_cache_for_write(SQLite::Database& db, std::uint64_t content_bytes) {
  if (content_bytes >= kLargeWriteBytes) db.exec(kLargeWriteCache);
  return db;
}

// One read transaction around many reads of one connection: each read on
// its own would begin and end a transaction, taking and releasing the
// log's shared locks (system calls under a process-wide lock) every time.
class ReadTransaction {
 public:
  explicit ReadTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTransaction() {
    if (sqlite3_get_autocommit(db_.getHandle()) != 0) return;
    try {
      db_.exec("COMMIT");
    } catch (...) {
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SQLite::Database& db_;
};

// The connection of a helper thread that reads beside the caller's, opened
// by that thread on its first use, in a read transaction. Rows and blobs are
// read once each, so the page cache is kept small: a full one per helper
// would only raise a capture's peak memory.
class HelperConnection {
 public:
  SQLite::Database& get() {
    if (!snapshot_) {
      auto opened = open_or_fail();
      opened->exec("PRAGMA cache_size=-256");
      auto snapshot = std::make_unique<ReadTransaction>(*opened);
      db_ = std::move(opened);
      snapshot_ = std::move(snapshot);
    }
    return *db_;
  }

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<ReadTransaction> snapshot_;  // ends before its connection closes
};

// Chunks and the manifest row, each written with INSERT OR IGNORE and read
// back: a shared chunk written by anyone must be exactly ours.
class ChunkWriter {
 public:
  explicit ChunkWriter(SQLite::Database& db)
      : insert_(db, "INSERT OR IGNORE INTO vellum_state_manifest_chunks (chunk_hash, chunk_json, entry_count) VALUES (?1, ?2, ?3)"),
        select_(db, "SELECT chunk_json, entry_count FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1") {}

  void write(const std::string& chunk_hash, const std::string& chunk_json, std::uint64_t entry_count) {
    const std::int64_t count = to_i64(entry_count);
    insert_.reset();
    insert_.bindNoCopy(1, chunk_hash);
    insert_.bindNoCopy(2, chunk_json);
    insert_.bind(3, count);
    insert_.exec();
    select_.reset();
    select_.bindNoCopy(1, chunk_hash);
    if (!select_.executeStep()) fail(Error::integrity_failed);
    const auto stored_count = select_.getColumn(1);
    if (select_.getColumn(0).getType() != SQLITE_TEXT || sqlite::text_view_column(select_, 0) != chunk_json ||
        stored_count.getType() != SQLITE_INTEGER || stored_count.getInt64() != count) {
      fail(Error::integrity_failed);
    }
    select_.reset();
  }

 private:
  SQLite::Statement insert_;
  SQLite::Statement select_;
};

void write_chunks(SQLite::Database& db, const std::vector<ManifestChunk>& chunks) {
  ChunkWriter writer(db);
  for (const auto& chunk : chunks) writer.write(chunk.chunk_hash, chunk.chunk_json, chunk.entry_count);
}

void write_manifest(SQLite::Database& db, std::string_view project_id, const std::string& root,
                    std::string_view policy, const std::string& manifest_json, std::uint64_t file_count,
                    std::uint64_t total_bytes, std::int64_t created_at) {
  const std::int64_t total = to_i64(total_bytes);
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO vellum_state_manifests (project_id, state_root, schema_version, "
                           "coverage_policy_version, manifest_json, file_count, total_bytes, created_at_unix_ms) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, std::string(project_id));
  insert.bind(2, root);
  insert.bind(3, std::string(kStateSchemaVersion));
  insert.bind(4, std::string(policy));
  insert.bind(5, manifest_json);
  insert.bind(6, to_i64(file_count));
  insert.bind(7, total);
  insert.bind(8, created_at);
  insert.exec();
  SQLite::Statement select(db, "SELECT manifest_json FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
  select.bind(1, std::string(project_id));
  select.bind(2, root);
  if (!select.executeStep()) fail(Error::store_failed);
  if (text_column(select, 0) != manifest_json) fail(Error::conflict);
}

// Looks up the rows of `count` hashes (`hash_at(i)`, in ascending order) in
// `table`, handing each row's hash and length to `on_row`. A negative
// length is an integrity failure.
template <class HashAt, class OnRow>
void lookup_rows(SQLite::Database& db, std::string_view table, std::size_t count, HashAt&& hash_at, OnRow&& on_row) {
  // One statement for every full batch, prepared once; the last, shorter
  // batch has its own.
  auto statement = [&](std::size_t batch) {
    std::string sql = "SELECT blob_hash, byte_len FROM ";
    sql += table;
    sql += " WHERE blob_hash IN (";
    for (std::size_t i = 0; i < batch; ++i) {
      if (i > 0) sql += ',';
      sql += '?';
    }
    sql += ')';
    return std::make_unique<SQLite::Statement>(db, sql);
  };
  std::unique_ptr<SQLite::Statement> full;
  std::size_t next = 0;
  while (next < count) {
    const std::size_t batch = std::min(kBlobLookupBatch, count - next);
    std::unique_ptr<SQLite::Statement> partial;
    if (batch == kBlobLookupBatch && !full) full = statement(batch);
    if (batch < kBlobLookupBatch) partial = statement(batch);
    SQLite::Statement& select = batch == kBlobLookupBatch ? *full : *partial;
    select.reset();
    for (std::size_t i = 0; i < batch; ++i, ++next) {
      const std::string& hash = hash_at(next);
      select.bindNoCopy(static_cast<int>(i + 1), hash);
    }
    while (select.executeStep()) {
      const std::string_view blob_hash = sqlite::text_view_column(select, 0);
      const std::uint64_t length = count_column(select, 1, Error::integrity_failed);
      on_row(blob_hash, length);
    }
  }
}

std::map<std::string, std::uint64_t> lookup_lengths(SQLite::Database& db, std::string_view table,
                                                    const std::set<std::string>& hashes) {
  std::map<std::string, std::uint64_t> found;
  auto it = hashes.begin();
  lookup_rows(
      db, table, hashes.size(), [&](std::size_t) -> const std::string& { return *it++; },
      [&](std::string_view blob_hash, std::uint64_t length) {
        if (!found.emplace(std::string(blob_hash), length).second) fail(Error::integrity_failed);
      });
  return found;
}

// The first eight characters of a hash as one number, in the order of the
// text: sorting by it first compares most hashes without comparing texts.
std::uint64_t hash_prefix(std::string_view hash) {
  std::uint64_t prefix = 0;
  for (std::size_t k = 0; k < 8; ++k) prefix = prefix << 8 | (k < hash.size() ? static_cast<unsigned char>(hash[k]) : 0);
  return prefix;
}

// One distinct content named by a list of identities: its hash (the
// identity's own text), the length of the first identity naming it, and
// what the store's lookups found for it.
struct DistinctBlob {
  const std::string* hash = nullptr;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> stored_length;
  std::optional<std::uint64_t> verified_length;
};

struct CheckedIdentities {
  std::vector<const StateIdentityInput*> by_path;  // path order (only when storing)
  std::vector<DistinctBlob> distinct;              // ascending by hash
};

// The distinct blob of a hash, or none.
DistinctBlob* find_blob(std::span<DistinctBlob> distinct, std::string_view hash) {
  auto it = std::lower_bound(distinct.begin(), distinct.end(), hash,
                             [](const DistinctBlob& blob, std::string_view h) { return *blob.hash < h; });
  return it != distinct.end() && *it->hash == hash ? &*it : nullptr;
}

// Looks up the stored (or verified) length of every distinct blob; a hash
// found twice is an integrity failure. Rows come back in ascending order of
// the hash as a rule, so each is looked for just after the last one found.
void lookup_distinct(SQLite::Database& db, std::string_view table, std::span<DistinctBlob> distinct,
                     std::optional<std::uint64_t> DistinctBlob::*found) {
  std::size_t next = 0;
  lookup_rows(
      db, table, distinct.size(), [&](std::size_t i) -> const std::string& { return *distinct[i].hash; },
      [&](std::string_view blob_hash, std::uint64_t length) {
        DistinctBlob* blob = nullptr;
        for (std::size_t i = next; i < distinct.size() && i < next + 4; ++i) {
          if (*distinct[i].hash == blob_hash) {
            blob = &distinct[i];
            break;
          }
        }
        if (blob == nullptr) blob = find_blob(distinct, blob_hash);
        if (blob == nullptr) return;
        next = static_cast<std::size_t>(blob - distinct.data()) + 1;
        if ((blob->*found).has_value()) fail(Error::integrity_failed);
        blob->*found = length;
      });
}

// From this many distinct hashes on, a lookup is spread over several
// connections: every row found costs a page read of its own (rows hold the
// content), a system call each; for fewer, opening the helpers' connections
// would cost about what they save.
constexpr std::size_t kSpreadLookupHashes = 4 * kBlobLookupBatch;

// `lookup_distinct` with the hashes cut into shares of whole batches, looked
// up several shares at a time: the caller's thread on `db` as it stands, each
// helper thread on a connection of its own, in a read transaction, opened by
// the helper itself. A share runs exactly the statements that one connection
// walking all batches would run for those hashes, and each hash lies in one
// share, so the rows found are the same. A failure belongs to its share (a
// helper's connection that cannot be opened or read fails the share it was
// taken for), and the earliest failing share decides, as the batches taken
// one by one would: shares are handed out in ascending order, so every share
// before a failing one runs to its end.
// Helpers see the last commit, so `db` must see exactly that as well:
// outside a transaction, in a read transaction, or in a write transaction
// that has written nothing yet.
void lookup_distinct_spread(SQLite::Database& db, std::string_view table, std::vector<DistinctBlob>& distinct,
                            std::optional<std::uint64_t> DistinctBlob::*found) {
  const std::size_t batches = (distinct.size() + kBlobLookupBatch - 1) / kBlobLookupBatch;
  const std::size_t workers = distinct.size() < kSpreadLookupHashes ? 1 : parallel::worker_count_for(batches, 2);
  if (workers <= 1) {
    lookup_distinct(db, table, distinct, found);
    return;
  }
  // A few shares per thread, so that the caller's thread, whose connection
  // is open already, takes more of them while the helpers open theirs.
  const std::size_t shares = std::min(batches, workers * 4);
  auto share = [&](std::size_t k) {
    const std::size_t begin = k * batches / shares * kBlobLookupBatch;
    const std::size_t end = std::min(distinct.size(), (k + 1) * batches / shares * kBlobLookupBatch);
    return std::span<DistinctBlob>(distinct).subspan(begin, end - begin);
  };
  std::vector<HelperConnection> helpers(workers);
  std::vector<std::exception_ptr> errors(shares);
  parallel::for_each_index(shares, workers, [&](std::size_t worker, std::size_t k) {
    try {
      SQLite::Database& conn = worker == 0 ? db : helpers[worker].get();
      lookup_distinct(conn, table, share(k), found);
      return true;
    } catch (...) {
      errors[k] = std::current_exception();
      return false;
    }
  });
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// The per-identity checks shared by storing from identities and the
// missing-blob lookup (the repeat check and the total only where
// `for_storing`). Identities are checked one after the other and the first
// failing one decides, each in this order: its path, its hash, a path seen
// before, a hash seen before with another length, the total. The records
// built are views into `identities`.
CheckedIdentities check_identities(const std::vector<StateIdentityInput>& identities, bool for_storing,
                                   std::uint64_t* total) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t count = identities.size();
  // Every identity before the first malformed one has a usable path and
  // hash; what fails later than that one never decides.
  std::size_t malformed = kNone;
  std::size_t overflow = kNone;
  bool in_path_order = true;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& identity = identities[i];
    if (!relative_path_ok(identity.relative_path) || !hash::valid_hash_text(identity.blob_hash)) {
      malformed = i;
      break;
    }
    if (i > 0 && !(identities[i - 1].relative_path < identity.relative_path)) in_path_order = false;
    if (total != nullptr && overflow == kNone) {
      if (identity.byte_len > std::numeric_limits<std::uint64_t>::max() - sum) {
        overflow = i;
      } else {
        sum += identity.byte_len;
      }
    }
  }
  const std::size_t usable = malformed == kNone ? count : malformed;
  std::vector<const StateIdentityInput*> order(usable);
  for (std::size_t i = 0; i < usable; ++i) order[i] = &identities[i];
  auto index_of = [&](const StateIdentityInput* identity) { return static_cast<std::size_t>(identity - identities.data()); };

  // A repeated path: the earliest identity whose path an earlier one has.
  std::size_t repeated = kNone;
  if (for_storing && !in_path_order) {
    std::stable_sort(order.begin(), order.end(),
                     [](const StateIdentityInput* a, const StateIdentityInput* b) { return a->relative_path < b->relative_path; });
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (order[i - 1]->relative_path == order[i]->relative_path) repeated = std::min(repeated, index_of(order[i]));
    }
  }

  // Distinct hashes; a conflict is the earliest identity whose hash an
  // earlier one has with another length.
  // Sorted by the hash's first eight characters as one number first (the
  // same order as the text's), the whole text only where those agree.
  struct ByHash {
    std::uint64_t prefix = 0;
    const StateIdentityInput* identity = nullptr;
  };
  std::vector<ByHash> by_hash(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) by_hash[i] = ByHash{hash_prefix(order[i]->blob_hash), order[i]};
  std::sort(by_hash.begin(), by_hash.end(), [](const ByHash& a, const ByHash& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.identity->blob_hash != b.identity->blob_hash) return a.identity->blob_hash < b.identity->blob_hash;
    return a.identity < b.identity;
  });
  CheckedIdentities checked;
  std::size_t conflict = kNone;
  for (std::size_t i = 0; i < by_hash.size(); ++i) {
    const StateIdentityInput* identity = by_hash[i].identity;
    if (!checked.distinct.empty() && *checked.distinct.back().hash == identity->blob_hash) {
      if (identity->byte_len != checked.distinct.back().length) conflict = std::min(conflict, index_of(identity));
      continue;
    }
    checked.distinct.push_back(DistinctBlob{&identity->blob_hash, identity->byte_len, std::nullopt, std::nullopt});
  }
  by_hash = decltype(by_hash)();

  const std::size_t first = std::min({malformed, repeated, conflict, overflow});
  if (first != kNone) {
    if (first == malformed || first == repeated) fail(Error::invalid);
    if (first == conflict) fail(Error::integrity_failed);
    fail(Error::invalid);
  }
  if (total != nullptr) *total = sum;
  if (for_storing) {
    if (in_path_order) {
      // The given order, already the path order.
      for (std::size_t i = 0; i < count; ++i) order[i] = &identities[i];
    }
    checked.by_path = std::move(order);
  }
  return checked;
}

void sort_by_path(std::vector<StateManifestEntry>& entries) {
  const auto by_path = [](const StateManifestEntry& a, const StateManifestEntry& b) {
    return a.relative_path < b.relative_path;
  };
  // A checkpoint lists its files in path order already.
  if (std::is_sorted(entries.begin(), entries.end(), by_path)) return;
  std::stable_sort(entries.begin(), entries.end(), by_path);
}

// ---- names ---------------------------------------------------------------------------

StoredState read_summary(SQLite::Statement& row, std::string_view project_id) {
  StoredState state;
  state.project_id = std::string(project_id);
  state.state_root = text_column(row, 0);
  state.coverage_policy_version = text_column(row, 1);
  state.file_count = count_column(row, 2, Error::store_failed);
  state.total_bytes = count_column(row, 3, Error::store_failed);
  state.created_at_unix_ms = int_column(row, 4);
  return state;
}

void ensure_names(SQLite::Database& db, std::string_view project_id) {
  const std::string project(project_id);
  std::vector<std::string> roots;
  {
    SQLite::Statement unnamed(db,
                              "SELECT state_root FROM vellum_state_manifests WHERE project_id = ?1 AND state_root NOT IN "
                              "( SELECT state_root FROM vellum_named_states WHERE project_id = ?1 ) "
                              "ORDER BY created_at_unix_ms DESC, state_root DESC");
    unnamed.bind(1, project);
    while (unnamed.executeStep()) roots.push_back(text_column(unnamed, 0));
  }
  if (roots.empty()) return;
  std::int64_t n = 0;
  {
    SQLite::Statement highest(db, "SELECT COALESCE(MAX(sequence), 0) FROM vellum_named_states WHERE project_id = ?1");
    highest.bind(1, project);
    if (!highest.executeStep()) fail(Error::store_failed);
    n = int_column(highest, 0);
  }
  sqlite::ImmediateTransaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT OR IGNORE INTO vellum_named_states (project_id, state_root, sequence, display_name, visible) "
                           "VALUES (?1, ?2, ?3, ?4, 1)");
  for (const auto& root : roots) {
    if (n == kI64Max) fail(Error::store_failed);
    ++n;
    insert.reset();
    insert.bind(1, project);
    insert.bind(2, root);
    insert.bind(3, n);
    insert.bind(4, "Snapshot " + std::to_string(n));
    insert.exec();
  }
  tx.commit();
}

// ---- verification --------------------------------------------------------------------

// Loads the manifest for a verification: a manifest that fails its checks is
// an answer (INTEGRITY_ISSUE), every other failure an error.
std::optional<CanonicalManifest> manifest_for_verification(SQLite::Database& db, std::string_view project_id,
                                                           std::string_view root) {
  try {
    return read_manifest(db, project_id, root);
  } catch (const Fail& f) {
    if (f.kind == Error::integrity_failed) return std::nullopt;
    throw;
  }
}

StateVerification issue(std::string_view root, std::uint64_t checked, StateAvailability availability,
                        std::optional<std::string> problem = std::nullopt) {
  return {std::string(root), std::move(problem), checked, availability};
}

// Contents proven by one call are hashed several at a time (in a
// verification each worker reads on a connection of its own); below this
// many bytes to hash the caller's thread does it alone.
constexpr std::uint64_t kParallelCheckBytes = 4u << 20;

// The blobs a walk read and found sound, each hash once with its length,
// ascending by hash.
using ReadBlobRecords = std::vector<std::pair<const std::string*, std::uint64_t>>;

// Walks the entries; blobs recorded as verified with the entry's length are
// taken as they are (when `verified` is given), every other blob is read and
// proven. When every entry passes, the blobs that were read land in
// `read_ok`. The blobs are read ahead of the walk, several at once; the walk
// then takes their answers in entry order, so the first failing entry
// decides as if they had been read one by one.
std::optional<StateVerification> walk_entries(SQLite::Database& db, std::string_view root,
                                              const std::vector<StateManifestEntry>& entries,
                                              const std::map<std::string, std::uint64_t>* verified,
                                              ReadBlobRecords& read_ok,
                                              const std::set<std::string>* proven = nullptr) {
  struct Check {
    const StateManifestEntry* entry = nullptr;
    bool hash_it = true;
    bool done = false;
    BlobCheck result = BlobCheck::missing;
    std::exception_ptr error;
  };
  // One check per distinct (hash, length), in the order of the first entry
  // that names it: entries grouped by sorting their positions, by the
  // hash's first eight characters as one number first (the same order as
  // the text's), the whole hash and the length only where those agree.
  constexpr std::uint32_t kNoCheck = std::numeric_limits<std::uint32_t>::max();
  if (entries.size() >= kNoCheck) fail(Error::store_failed);
  std::vector<std::uint32_t> first_of(entries.size(), kNoCheck);
  std::vector<std::uint32_t> owners;  // the first entry of each check, ascending by hash
  {
    struct Key {
      std::uint64_t prefix = 0;
      std::uint32_t index = 0;
    };
    std::vector<Key> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& hash = entries[i].blob_hash;
      if (verified != nullptr && verified->contains(hash)) continue;
      order.push_back(Key{hash_prefix(hash), static_cast<std::uint32_t>(i)});
    }
    std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const auto& x = entries[a.index];
      const auto& y = entries[b.index];
      if (x.blob_hash != y.blob_hash) return x.blob_hash < y.blob_hash;
      if (x.byte_len != y.byte_len) return x.byte_len < y.byte_len;
      return a.index < b.index;
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::uint32_t i = order[k].index;
      const std::uint32_t before = k > 0 ? order[k - 1].index : kNoCheck;
      const bool same = before != kNoCheck && entries[i].blob_hash == entries[before].blob_hash &&
                        entries[i].byte_len == entries[before].byte_len;
      first_of[i] = same ? first_of[before] : i;
      if (!same) owners.push_back(i);
    }
  }
  std::vector<Check> checks;
  std::vector<std::uint32_t> check_index(entries.size(), kNoCheck);
  std::uint64_t hash_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (first_of[i] == kNoCheck) continue;
    if (first_of[i] != i) {
      check_index[i] = check_index[first_of[i]];
      continue;
    }
    const auto& entry = entries[i];
    Check check;
    check.entry = &entry;
    check.hash_it = proven == nullptr || !proven->contains(entry.blob_hash);
    if (check.hash_it) hash_bytes += entry.byte_len;
    check_index[i] = static_cast<std::uint32_t>(checks.size());
    checks.push_back(std::move(check));
  }
  first_of = decltype(first_of)();

  auto run_check = [](BlobReader& reader, Check& check) {
    try {
      const auto& entry = *check.entry;
      check.result = check.hash_it ? reader.check(entry.blob_hash, entry.byte_len)
                                   : reader.check_length(entry.blob_hash, entry.byte_len);
    } catch (...) {
      check.error = std::current_exception();
    }
    check.done = true;
    return !check.error && check.result == BlobCheck::good;
  };
  ReadTransaction snapshot(db);
  BlobReader reader(db, true);
  const std::size_t workers = hash_bytes < kParallelCheckBytes ? 1 : parallel::worker_count();
  if (workers > 1) {
    // Each helper's own connection and reader, opened by the helper itself.
    struct Helper {
      HelperConnection connection;
      std::unique_ptr<BlobReader> reader;  // ends before its connection
    };
    std::vector<Helper> helpers(workers);
    parallel::for_each_index(checks.size(), workers, [&](std::size_t worker, std::size_t i) {
      if (worker == 0) return run_check(reader, checks[i]);
      Helper& helper = helpers[worker];
      if (!helper.reader) helper.reader = std::make_unique<BlobReader>(helper.connection.get(), true);
      return run_check(*helper.reader, checks[i]);
    });
  }

  std::uint64_t passed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (check_index[i] == kNoCheck) {
      if (verified->at(entry.blob_hash) != entry.byte_len) return issue(root, passed, StateAvailability::integrity_issue);
      ++passed;
      continue;
    }
    Check& check = checks[check_index[i]];
    // Not read ahead (the readers stopped at an earlier failure): read here.
    // A blob shared by several entries is read once; its answer holds for
    // each of them.
    if (!check.done) run_check(reader, check);
    if (check.error) std::rethrow_exception(check.error);
    switch (check.result) {
      case BlobCheck::missing:
        return issue(root, passed, StateAvailability::not_restorable, entry.blob_hash);
      case BlobCheck::wrong_length:
      case BlobCheck::wrong_hash:
        return issue(root, passed, StateAvailability::integrity_issue);
      case BlobCheck::good:
        break;
    }
    ++passed;
  }
  // Every check passed; a hash has one stored length, so each hash has one
  // check here.
  read_ok.clear();
  read_ok.reserve(owners.size());
  for (const std::uint32_t i : owners) {
    if (!read_ok.empty() && *read_ok.back().first == entries[i].blob_hash) continue;
    read_ok.emplace_back(&entries[i].blob_hash, entries[i].byte_len);
  }
  return std::nullopt;
}

// Inserts the verification row of each blob, or gives the row that exists
// these values in place: the same row as replacing it, without deleting
// (with secure delete, zeroing) and inserting it again.
class VerifiedBlobWriter {
 public:
  VerifiedBlobWriter(SQLite::Database& db, std::int64_t now)
      : blob_(db,
              "INSERT INTO vellum_verified_blobs (blob_hash, byte_len, verified_at_unix_ms) VALUES (?1, ?2, ?3) "
              "ON CONFLICT (blob_hash) DO UPDATE SET byte_len = excluded.byte_len, "
              "verified_at_unix_ms = excluded.verified_at_unix_ms") {
    blob_.bind(3, now);
  }

  void write(const std::string& blob_hash, std::uint64_t length) {
    blob_.bindNoCopy(1, blob_hash);
    blob_.bind(2, to_i64(length));
    blob_.exec();
    blob_.reset();
  }

 private:
  SQLite::Statement blob_;
};

void record_verification(SQLite::Database& db, std::string_view project_id, std::string_view root,
                         const ReadBlobRecords& blobs, std::uint64_t checked_files) {
  const std::int64_t now = clock_now();
  sqlite::ImmediateTransaction tx(db);
  {
    VerifiedBlobWriter writer(db, now);
    for (const auto& [blob_hash, length] : blobs) writer.write(*blob_hash, length);
  }
  SQLite::Statement state(db,
                          "INSERT OR REPLACE INTO vellum_state_verifications (project_id, state_root, checked_files, "
                          "verified_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
  state.bind(1, std::string(project_id));
  state.bind(2, std::string(root));
  state.bind(3, to_i64(checked_files));
  state.bind(4, now);
  state.exec();
  tx.commit();
}

std::optional<StateVerification> cached(std::string_view project_id, std::string_view root) {
  auto db = open_or_fail();
  SQLite::Statement select(*db, "SELECT checked_files FROM vellum_state_verifications WHERE project_id = ?1 AND state_root = ?2");
  select.bind(1, std::string(project_id));
  select.bind(2, std::string(root));
  if (!select.executeStep()) return std::nullopt;
  return issue(root, count_column(select, 0, Error::integrity_failed), StateAvailability::restorable);
}

void validate_state_ref(std::string_view project_id, std::string_view root) {
  require_text(project_id);
  require_hash(root);
}

}  // namespace

// ==== Database ============================================================================

StateResult<std::unique_ptr<SQLite::Database>> open_connection() {
  return guarded([]() -> StateResult<std::unique_ptr<SQLite::Database>> {
    // Creates or checks the per-user folders; only its success matters,
    // and its descriptor serves the exclusive creation of the file.
    auto store = ProfileStore::for_current_user();
    if (!store) fail(Error::store_failed);
    auto path = store->database_path(kStateDatabaseFile);
    if (!path) fail(Error::store_failed);
    return sqlite::open_store(*path, kStoreFile);
  });
}

StateResult<std::unique_ptr<SQLite::Database>> open_connection(const std::filesystem::path& path) {
  return guarded([&]() -> StateResult<std::unique_ptr<SQLite::Database>> {
    sqlite::create_private_file(path);
    return sqlite::open_store(path, kStoreFile);
  });
}

StateResult<void> initialize_schema(SQLite::Database& db) {
  return guarded([&]() -> StateResult<void> {
    sqlite::ensure_schema(db, kStoreFile);
    return {};
  });
}

bool valid_text(std::string_view value) { return text::valid_text(value, 256); }

std::optional<std::string> normalize_relative_path(std::string_view path) {
  if (!relative_path_ok(path)) return std::nullopt;
  return std::string(path);
}

StateResult<std::string> content_sha256(const StateContent& content) {
  return guarded([&]() -> StateResult<std::string> {
    std::vector<std::uint8_t> buffer;
    return digest_content(content_ref(content), buffer).hex;
  });
}

StateResult<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(Error::invalid);
  return *now;
}

// ==== Manifest and state root =============================================================

std::string chunk_json(std::span<const StateManifestEntry> entries) {
  std::string out;
  chunk_text(entries, 0, entries.size(), out);
  return out;
}

std::string manifest_chunk_hash(std::string_view chunk) { return tagged_hash(kManifestChunkTag, chunk); }

std::string state_root(std::string_view manifest_json) { return tagged_hash(kStateRootTag, manifest_json); }

StateResult<ManifestParts> manifest_parts(std::string_view coverage_policy_version,
                                          std::span<const StateManifestEntry> entries, std::uint64_t total_bytes) {
  return guarded([&]() -> StateResult<ManifestParts> {
    require_utf8_texts(coverage_policy_version, entries);
    ManifestParts parts;
    std::string hashes;
    for_each_chunk(entries, [&](const std::string& text, std::size_t n) {
      ManifestChunk chunk;
      chunk.chunk_json = text;
      chunk.chunk_hash = manifest_chunk_hash(chunk.chunk_json);
      chunk.entry_count = n;
      if (!hashes.empty()) hashes += ',';
      json::append_escaped_string(hashes, chunk.chunk_hash);
      parts.chunks.push_back(std::move(chunk));
    });
    parts.manifest_json = manifest_text(coverage_policy_version, entries.size(), total_bytes, hashes);
    return parts;
  });
}

StateResult<CanonicalManifest> load_manifest(SQLite::Database& db, std::string_view project_id,
                                             std::string_view root) {
  return guarded([&]() -> StateResult<CanonicalManifest> { return read_manifest(db, project_id, root); });
}

// ==== Storing =============================================================================

StateResult<StoredState> store_state(std::string_view project_id, std::string_view coverage_policy_version,
                                     const std::vector<StateFileInput>& files) {
  return guarded([&]() -> StateResult<StoredState> {
    require_text(project_id);
    require_text(coverage_policy_version);

    struct Item {
      StateManifestEntry entry;
      const StateContent* content;
    };
    std::vector<Item> items;
    items.reserve(files.size());
    for (const auto& file : files) {
      auto path = normalize_relative_path(file.relative_path);
      if (!path) fail(Error::invalid);
      items.push_back({{std::move(*path), {}, 0, file.executable}, &file.content});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.entry.relative_path < b.entry.relative_path; });
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (items[i - 1].entry.relative_path == items[i].entry.relative_path) fail(Error::invalid);
    }

    // Cheap checks first; then every content is hashed once, streaming.
    std::vector<std::uint8_t> buffer;
    std::uint64_t total = 0;
    for (auto& item : items) {
      Digest digest = digest_content(content_ref(*item.content), buffer);
      item.entry.blob_hash = std::move(digest.hex);
      item.entry.byte_len = digest.length;
      if (digest.length > std::numeric_limits<std::uint64_t>::max() - total) fail(Error::invalid);
      total += digest.length;
    }

    std::vector<StateManifestEntry> entries;
    entries.reserve(items.size());
    for (const auto& item : items) entries.push_back(item.entry);
    auto parts = manifest_parts(coverage_policy_version, entries, total);
    if (!parts) fail(parts.error());
    const std::string root = state_root(parts->manifest_json);
    const std::int64_t created_at = clock_now();

    auto db = open_or_fail();
    size_cache_for_write(*db, total);
    sqlite::ImmediateTransaction tx(*db);
    {
      BlobWriter writer(*db, true);
      BlobReader reader(*db);
      // Entries sharing one content are settled once: within this
      // transaction the row cannot change after its read-back.
      std::set<std::string> settled;
      for (const auto& item : items) {
        const auto& entry = item.entry;
        if (settled.contains(entry.blob_hash)) continue;
        writer.insert(entry.blob_hash, entry.byte_len, content_ref(*item.content), buffer);
        // Read back what is stored under the hash, whoever wrote it: a
        // corrupt earlier blob must not be taken for these bytes.
        if (reader.check(entry.blob_hash, entry.byte_len) != BlobCheck::good) fail(Error::integrity_failed);
        settled.insert(entry.blob_hash);
      }
    }
    write_chunks(*db, parts->chunks);
    write_manifest(*db, project_id, root, coverage_policy_version, parts->manifest_json, entries.size(), total,
                   created_at);
    tx.commit();
    return StoredState{std::string(project_id), root, std::string(coverage_policy_version), entries.size(), total,
                       created_at};
  });
}

namespace {

// A content supplied for a blob the store lacks.
struct Supplied {
  const std::string* blob_hash = nullptr;
  ContentRef content;
};

// A supplied content and what proving it found.
struct Proof {
  const Supplied* supplied = nullptr;
  std::uint64_t length = 0;
  std::optional<Error> error;
  std::exception_ptr thrown;
};

// Proves the supplied contents that `selected` takes, several at a time;
// the first failing one in hash order decides, as one by one.
template <class Selected>
void prove(std::vector<Proof>& proofs, Selected&& selected) {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  for (auto& proof : proofs) {
    if (!selected(proof)) continue;
    proof.error.reset();
    proof.thrown = nullptr;
    bytes += proof.length;
    ++count;
  }
  if (count == 0) return;
  const std::size_t workers = bytes < kParallelCheckBytes ? 1 : parallel::worker_count_for(count, 16);
  std::vector<std::vector<std::uint8_t>> buffers(workers);
  parallel::for_each_index(proofs.size(), workers, [&](std::size_t worker, std::size_t i) {
    Proof& proof = proofs[i];
    if (!selected(proof)) return true;
    try {
      const ContentRef& content = proof.supplied->content;
      // Wrong length: refused without hashing.
      if (content.bytes != nullptr && content.bytes->size() != proof.length) {
        proof.error = Error::integrity_failed;
        return false;
      }
      const Digest digest = digest_content(content, buffers[worker]);
      if (digest.length != proof.length || digest.hex != *proof.supplied->blob_hash) proof.error = Error::integrity_failed;
    } catch (...) {
      proof.thrown = std::current_exception();
    }
    return !proof.error && !proof.thrown;
  });
  buffers = decltype(buffers)();
  for (const auto& proof : proofs) {
    if (proof.thrown) std::rethrow_exception(proof.thrown);
    if (proof.error) fail(*proof.error);
  }
}

// The manifest of a state from identities: its chunks' hashes, its text and
// root, and its creation time.
struct PlannedManifest {
  std::vector<std::string> chunk_hashes;
  std::string manifest_json;
  std::string root;
  std::int64_t created_at = 0;
};

PlannedManifest plan_manifest(std::string_view coverage_policy_version,
                              const std::vector<const StateIdentityInput*>& entries, std::uint64_t total) {
  // The chunks' texts are built twice, for their hashes now and again as
  // they are written, rather than all held at once.
  require_utf8_texts(coverage_policy_version, entries);
  PlannedManifest planned;
  planned.chunk_hashes.reserve((entries.size() + kManifestChunkEntries - 1) / kManifestChunkEntries);
  std::string hashes;
  for_each_chunk(entries, [&](const std::string& text, std::size_t) {
    planned.chunk_hashes.push_back(manifest_chunk_hash(text));
    if (!hashes.empty()) hashes += ',';
    json::append_escaped_string(hashes, planned.chunk_hashes.back());
  });
  planned.manifest_json = manifest_text(coverage_policy_version, entries.size(), total, hashes);
  planned.root = state_root(planned.manifest_json);
  planned.created_at = clock_now();
  return planned;
}

// The write transaction of a store from identities, on a connection of its
// own, with each distinct blob's stored length looked up while nothing is
// written yet: the write lock keeps every other writer out, so readers on
// other connections see what this transaction sees.
class StoreWrite {
 public:
  StoreWrite(std::vector<DistinctBlob>& distinct, std::uint64_t content_bytes)
      : db_(open_or_fail()), tx_(size_cache_for_write(*db_, content_bytes)) {
    lookup_distinct_spread(*db_, "vellum_state_blobs", distinct, &DistinctBlob::stored_length);
  }
  SQLite::Database& db() { return *db_; }
  sqlite::ImmediateTransaction& tx() { return tx_; }

 private:
  std::unique_ptr<SQLite::Database> db_;
  sqlite::ImmediateTransaction tx_;
};

// What a store from identities writes after the blobs: chunks, manifest,
// the proven blobs as verified, and the state as verified when all of its
// blobs are; then the commit.
StoredState finish_store(StoreWrite& store, std::string_view project_id, std::string_view coverage_policy_version,
                         const std::vector<const StateIdentityInput*>& entries, std::uint64_t total,
                         std::vector<DistinctBlob>& distinct, const std::vector<Proof>& proofs,
                         const PlannedManifest& planned) {
  SQLite::Database& db = store.db();
  {
    ChunkWriter writer(db);
    std::size_t k = 0;
    for_each_chunk(entries,
                   [&](const std::string& text, std::size_t n) { writer.write(planned.chunk_hashes[k++], text, n); });
  }
  write_manifest(db, project_id, planned.root, coverage_policy_version, planned.manifest_json, entries.size(), total,
                 planned.created_at);

  const std::int64_t verified_at = clock_now();
  {
    VerifiedBlobWriter writer(db, verified_at);
    for (const auto& proof : proofs) writer.write(*proof.supplied->blob_hash, proof.length);
  }
  lookup_distinct(db, "vellum_verified_blobs", distinct, &DistinctBlob::verified_length);
  const bool all_verified = std::all_of(distinct.begin(), distinct.end(), [](const DistinctBlob& blob) {
    return blob.verified_length == blob.length;
  });
  if (all_verified) {
    SQLite::Statement state(db,
                            "INSERT OR REPLACE INTO vellum_state_verifications (project_id, state_root, checked_files, "
                            "verified_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    state.bind(1, std::string(project_id));
    state.bind(2, planned.root);
    state.bind(3, to_i64(entries.size()));
    state.bind(4, verified_at);
    state.exec();
  }
  StoredState stored{std::string(project_id), planned.root, std::string(coverage_policy_version), entries.size(),
                     total, planned.created_at};
  store.tx().commit();
  return stored;
}

const Supplied* supplied_for(const std::vector<Supplied>& supplied, const std::string& blob_hash) {
  auto it = std::lower_bound(supplied.begin(), supplied.end(), blob_hash,
                             [](const Supplied& item, const std::string& h) { return *item.blob_hash < h; });
  return it != supplied.end() && *it->blob_hash == blob_hash ? &*it : nullptr;
}

// Writes, in hash order, the blobs the store lacks from the supplied
// contents (bytes in memory proven already, files proven as they are read to
// be written). With `prove_stored_files`, a file supplied for a blob the store
// has is proven too, without being written. The first disagreement in hash
// order fails the store, after what comes before it, as one by one.
void write_blobs(SQLite::Database& db, const std::vector<DistinctBlob>& distinct, const std::vector<Supplied>& supplied,
                 bool prove_stored_files) {
  BlobWriter writer(db, false);
  FileWindow window(writer);
  std::vector<std::uint8_t> buffer;
  auto disagree = [&] {
    window.flush();
    fail(Error::integrity_failed);
  };
  for (const auto& blob : distinct) {
    if (blob.stored_length && *blob.stored_length != blob.length) disagree();
    const bool write = !blob.stored_length;
    if (!write && !prove_stored_files) continue;
    const Supplied* content = supplied_for(supplied, *blob.hash);
    if (content == nullptr) {
      if (write) disagree();
      continue;
    }
    if (FileWindow::takes(content->content, blob.length)) {
      window.add(*blob.hash, blob.length, content->content, write);
      continue;
    }
    window.flush();
    if (content->content.bytes != nullptr) {
      if (write) writer.insert_proven(*blob.hash, *content->content.bytes);
    } else if (write) {
      writer.insert(*blob.hash, blob.length, content->content, buffer);
    } else {
      const Digest digest = digest_content(content->content, buffer);
      if (digest.length != blob.length || digest.hex != *blob.hash) fail(Error::integrity_failed);
    }
  }
  window.flush();
}

// The way of storing when all goes well: each supplied file is read once,
// proven as it is read to be written (or only proven, where the store has
// its blob already). Nothing when anything fails or does not agree: the
// transaction is rolled back, and the careful way below, which proves every
// content before it writes, decides which failure is answered.
std::optional<StoredState> store_proving_files_as_written(std::string_view project_id,
                                                          std::string_view coverage_policy_version,
                                                          CheckedIdentities& checked, std::uint64_t total,
                                                          const std::vector<Supplied>& supplied,
                                                          std::vector<Proof>& proofs, std::uint64_t proof_bytes) {
  try {
    prove(proofs, [](const Proof& proof) { return proof.supplied->content.bytes != nullptr; });
    const PlannedManifest planned = plan_manifest(coverage_policy_version, checked.by_path, total);
    StoreWrite store(checked.distinct, proof_bytes);
    write_blobs(store.db(), checked.distinct, supplied, true);
    return finish_store(store, project_id, coverage_policy_version, checked.by_path, total, checked.distinct, proofs,
                        planned);
  } catch (...) {
    return std::nullopt;
  }
}

// Storing from identities, with the supplied contents ascending by hash,
// each hash once.
StoredState store_from_identities(std::string_view project_id, std::string_view coverage_policy_version,
                                  const std::vector<StateIdentityInput>& identities,
                                  const std::vector<Supplied>& supplied) {
  require_text(project_id);
  require_text(coverage_policy_version);
  std::uint64_t total = 0;
  CheckedIdentities checked = check_identities(identities, true, &total);
  const std::vector<const StateIdentityInput*>& entries = checked.by_path;

  std::vector<Proof> proofs;
  proofs.reserve(supplied.size());
  std::uint64_t proof_bytes = 0;
  for (const auto& item : supplied) {
    const DistinctBlob* named =
        hash::valid_hash_text(*item.blob_hash) ? find_blob(checked.distinct, *item.blob_hash) : nullptr;
    if (named == nullptr) {
      // Supplied contents are judged in hash order: one before this that
      // does not prove its hash decides first.
      prove(proofs, [](const Proof&) { return true; });
      fail(Error::invalid);
    }
    proofs.push_back(Proof{&item, named->length, std::nullopt, nullptr});
    proof_bytes += named->length;
  }
  if (auto stored = store_proving_files_as_written(project_id, coverage_policy_version, checked, total, supplied,
                                                   proofs, proof_bytes)) {
    return std::move(*stored);
  }

  // What the attempt looked up is looked up afresh.
  for (auto& blob : checked.distinct) {
    blob.stored_length.reset();
    blob.verified_length.reset();
  }
  // Every supplied content is proven before the database is touched.
  prove(proofs, [](const Proof&) { return true; });
  const PlannedManifest planned = plan_manifest(coverage_policy_version, entries, total);
  StoreWrite store(checked.distinct, proof_bytes);
  write_blobs(store.db(), checked.distinct, supplied, false);
  return finish_store(store, project_id, coverage_policy_version, entries, total, checked.distinct, proofs, planned);
}

}  // namespace

StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const MissingBlobs& missing_blobs) {
  return guarded([&]() -> StateResult<StoredState> {
    std::vector<Supplied> supplied;
    supplied.reserve(missing_blobs.size());
    for (const auto& [blob_hash, content] : missing_blobs) supplied.push_back(Supplied{&blob_hash, content_ref(content)});
    return store_from_identities(project_id, coverage_policy_version, identities, supplied);
  });
}

StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const std::filesystem::path& root,
                                                     std::span<const MissingBlobInput> missing_blobs) {
  return guarded([&]() -> StateResult<StoredState> {
    std::vector<Supplied> supplied;
    supplied.reserve(missing_blobs.size());
    for (const auto& missing : missing_blobs) {
      if (missing.identity == nullptr) fail(Error::invalid);
      const std::string& blob_hash = missing.identity->blob_hash;
      if (!supplied.empty() && !(*supplied.back().blob_hash < blob_hash)) fail(Error::invalid);
      supplied.push_back(Supplied{&blob_hash, missing.bytes ? ContentRef{&*missing.bytes, nullptr, {}}
                                                            : ContentRef{nullptr, &root, missing.identity->relative_path}});
    }
    return store_from_identities(project_id, coverage_policy_version, identities, supplied);
  });
}

StateResult<std::set<std::string>> missing_state_blob_hashes(const std::vector<StateIdentityInput>& identities) {
  return guarded([&]() -> StateResult<std::set<std::string>> {
    CheckedIdentities checked = check_identities(identities, false, nullptr);
    auto db = open_or_fail();
    {
      ReadTransaction snapshot(*db);
      lookup_distinct_spread(*db, "vellum_state_blobs", checked.distinct, &DistinctBlob::stored_length);
    }
    std::set<std::string> missing;
    for (const auto& blob : checked.distinct) {
      if (blob.stored_length) {
        if (*blob.stored_length != blob.length) fail(Error::integrity_failed);
        continue;
      }
      missing.insert(missing.end(), *blob.hash);
    }
    return missing;
  });
}

StateResult<std::map<std::string, std::uint64_t>> existing_blob_lengths(SQLite::Database& db,
                                                                       const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    return lookup_lengths(db, "vellum_state_blobs", hashes);
  });
}

StateResult<std::map<std::string, std::uint64_t>> existing_verified_blob_lengths(SQLite::Database& db,
                                                                                const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    return lookup_lengths(db, "vellum_verified_blobs", hashes);
  });
}

// ==== Names, catalogue and event links =====================================================

StateResult<std::optional<StoredState>> get_stored_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<std::optional<StoredState>> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    SQLite::Statement select(*db,
                             "SELECT state_root, coverage_policy_version, file_count, total_bytes, created_at_unix_ms "
                             "FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
    select.bind(1, std::string(project_id));
    select.bind(2, std::string(root));
    if (!select.executeStep()) return std::optional<StoredState>();
    return std::optional<StoredState>(read_summary(select, project_id));
  });
}

StateResult<void> ensure_named_state_rows(SQLite::Database& db, std::string_view project_id) {
  return guarded([&]() -> StateResult<void> {
    ensure_names(db, project_id);
    return {};
  });
}

StateResult<std::vector<NamedStoredState>> list_named_states(std::string_view project_id) {
  return guarded([&]() -> StateResult<std::vector<NamedStoredState>> {
    require_text(project_id);
    auto db = open_or_fail();
    ensure_names(*db, project_id);
    SQLite::Statement select(*db,
                             "SELECT m.state_root, m.coverage_policy_version, m.file_count, m.total_bytes, "
                             "m.created_at_unix_ms, n.display_name FROM vellum_state_manifests m "
                             "JOIN vellum_named_states n ON n.project_id = m.project_id AND n.state_root = m.state_root "
                             "WHERE m.project_id = ?1 AND n.visible = 1 "
                             "ORDER BY m.created_at_unix_ms DESC, m.state_root DESC");
    select.bind(1, std::string(project_id));
    std::vector<NamedStoredState> states;
    while (select.executeStep()) {
      NamedStoredState named;
      named.state = read_summary(select, project_id);
      named.display_name = text_column(select, 5);
      states.push_back(std::move(named));
    }
    return states;
  });
}

StateResult<std::vector<StateCatalogItem>> list_state_catalog(std::string_view project_id) {
  return guarded([&]() -> StateResult<std::vector<StateCatalogItem>> {
    require_text(project_id);
    auto db = open_or_fail();
    ensure_names(*db, project_id);
    SQLite::Statement select(*db,
                             "SELECT m.state_root, m.coverage_policy_version, m.file_count, m.total_bytes, "
                             "m.created_at_unix_ms, n.display_name, n.visible FROM vellum_state_manifests m "
                             "JOIN vellum_named_states n ON n.project_id = m.project_id AND n.state_root = m.state_root "
                             "WHERE m.project_id = ?1 "
                             "ORDER BY m.created_at_unix_ms DESC, m.state_root DESC");
    select.bind(1, std::string(project_id));
    std::vector<StateCatalogItem> items;
    while (select.executeStep()) {
      StateCatalogItem item;
      item.state = read_summary(select, project_id);
      item.display_name = text_column(select, 5);
      const std::int64_t visible = int_column(select, 6);
      if (visible != 0 && visible != 1) fail(Error::store_failed);
      item.visible = visible == 1;
      items.push_back(std::move(item));
    }
    return items;
  });
}

StateResult<void> rename_named_state(std::string_view project_id, std::string_view root,
                                     std::string_view display_name) {
  return guarded([&]() -> StateResult<void> {
    const std::string_view name = text::trim_white_space(display_name, text::Utf8Decoding::lenient);
    validate_state_ref(project_id, root);
    if (!text::valid_text(name, kMaxDisplayNameBytes)) fail(Error::invalid);
    auto db = open_or_fail();
    ensure_names(*db, project_id);
    SQLite::Statement update(*db,
                             "UPDATE vellum_named_states SET display_name = ?3 "
                             "WHERE project_id = ?1 AND state_root = ?2 AND visible = 1");
    update.bind(1, std::string(project_id));
    update.bind(2, std::string(root));
    update.bind(3, std::string(name));
    if (update.exec() != 1) fail(Error::invalid);
    return {};
  });
}

StateResult<void> hide_named_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<void> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    ensure_names(*db, project_id);
    SQLite::Statement update(*db,
                             "UPDATE vellum_named_states SET visible = 0 "
                             "WHERE project_id = ?1 AND state_root = ?2 AND visible = 1");
    update.bind(1, std::string(project_id));
    update.bind(2, std::string(root));
    if (update.exec() != 1) fail(Error::invalid);
    return {};
  });
}

namespace {

// Links are made only to a state whose manifest is stored.
void require_stored_state(SQLite::Database& db, const std::string& project, const std::string& state) {
  SQLite::Statement exists(db, "SELECT 1 FROM vellum_state_manifests WHERE project_id = ?1 AND state_root = ?2");
  exists.bind(1, project);
  exists.bind(2, state);
  if (!exists.executeStep()) fail(Error::invalid);
}

}  // namespace

StateResult<EventStateLink> link_state_to_event_hash(std::string_view project_id, std::string_view event_hash,
                                                     std::string_view root) {
  return guarded([&]() -> StateResult<EventStateLink> {
    require_text(project_id);
    require_hash(event_hash);
    require_hash(root);
    const std::string project(project_id);
    const std::string event(event_hash);
    const std::string state(root);
    auto db = open_or_fail();
    require_stored_state(*db, project, state);
    const std::int64_t now = clock_now();
    SQLite::Statement insert(*db,
                             "INSERT OR IGNORE INTO vellum_event_state_links (project_id, event_hash, state_root, "
                             "linked_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, project);
    insert.bind(2, event);
    insert.bind(3, state);
    insert.bind(4, now);
    insert.exec();
    SQLite::Statement select(*db,
                             "SELECT linked_at_unix_ms FROM vellum_event_state_links "
                             "WHERE project_id = ?1 AND event_hash = ?2 AND state_root = ?3");
    select.bind(1, project);
    select.bind(2, event);
    select.bind(3, state);
    if (!select.executeStep()) fail(Error::store_failed);
    return EventStateLink{project, event, state, int_column(select, 0)};
  });
}

namespace {

// The links written by the last call, per project: a capture that finds the
// same events of the same checkpoint again (nothing changed since) need not
// write them again. Trusted only while the state still has exactly that many
// links, the last of them among them (otherwise the database is another one).
struct LinkedEvents {
  std::string database;
  std::string project_id;
  std::string state_root;
  std::vector<std::string> hashes;
};

std::mutex& linked_events_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<LinkedEvents>& linked_events_memo() {
  static std::vector<LinkedEvents> memo;
  return memo;
}
constexpr std::size_t kLinkedEventsProjects = 8;

// How many of `event_hashes`, from the front, are known to be linked.
std::size_t known_links(SQLite::Database& db, std::string_view project_id, std::string_view root,
                        std::span<const std::string> event_hashes) {
  LinkedEvents known;
  {
    std::lock_guard<std::mutex> lock(linked_events_mutex());
    for (const auto& entry : linked_events_memo()) {
      if (entry.database == db.getFilename() && entry.project_id == project_id && entry.state_root == root) {
        known = entry;
      }
    }
  }
  if (known.hashes.empty() || known.hashes.size() > event_hashes.size() ||
      !std::equal(known.hashes.begin(), known.hashes.end(), event_hashes.begin())) {
    return 0;
  }
  // The count comes from the state's index alone and the last link from the
  // primary key: no row of the table is read.
  SQLite::Statement count(db,
                          "SELECT COUNT(*), EXISTS (SELECT 1 FROM vellum_event_state_links WHERE project_id = ?1 AND "
                          "event_hash = ?3 AND state_root = ?2) FROM vellum_event_state_links "
                          "WHERE project_id = ?1 AND state_root = ?2");
  count.bind(1, std::string(project_id));
  count.bind(2, std::string(root));
  count.bind(3, known.hashes.back());
  if (!count.executeStep()) return 0;
  if (int_column(count, 0) != static_cast<std::int64_t>(known.hashes.size()) || int_column(count, 1) != 1) return 0;
  return known.hashes.size();
}

void remember_links(SQLite::Database& db, std::string_view project_id, std::string_view root,
                    std::span<const std::string> event_hashes) {
  std::lock_guard<std::mutex> lock(linked_events_mutex());
  auto& memo = linked_events_memo();
  std::erase_if(memo, [&](const LinkedEvents& e) { return e.database == db.getFilename() && e.project_id == project_id; });
  if (memo.size() >= kLinkedEventsProjects) memo.erase(memo.begin());
  memo.push_back(LinkedEvents{db.getFilename(), std::string(project_id), std::string(root),
                              std::vector<std::string>(event_hashes.begin(), event_hashes.end())});
}

}  // namespace

StateResult<void> link_state_to_event_hashes(std::string_view project_id, std::span<const std::string> event_hashes,
                                             std::string_view root) {
  return guarded([&]() -> StateResult<void> {
    require_text(project_id);
    require_hash(root);
    for (const std::string& event : event_hashes) require_hash(event);
    if (event_hashes.empty()) return {};
    const std::string project(project_id);
    const std::string state(root);
    auto db = open_or_fail();
    const std::size_t linked = known_links(*db, project_id, root, event_hashes);
    if (linked == event_hashes.size()) return {};
    sqlite::ImmediateTransaction tx(*db);
    require_stored_state(*db, project, state);
    const std::int64_t now = clock_now();
    // A link that exists keeps its row and its time.
    SQLite::Statement insert(*db,
                             "INSERT OR IGNORE INTO vellum_event_state_links (project_id, event_hash, state_root, "
                             "linked_at_unix_ms) VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, project);
    insert.bind(3, state);
    insert.bind(4, now);
    for (const std::string& event : event_hashes.subspan(linked)) {
      insert.bind(2, event);
      insert.exec();
      insert.reset();
    }
    tx.commit();
    try {
      remember_links(*db, project_id, root, event_hashes);
    } catch (const std::exception&) {
      // Remembering only saves work.
    }
    return {};
  });
}

// ==== Verification =========================================================================

StateResult<std::optional<StateVerification>> cached_state_verification(std::string_view project_id,
                                                                        std::string_view root) {
  return guarded([&]() -> StateResult<std::optional<StateVerification>> {
    validate_state_ref(project_id, root);
    return cached(project_id, root);
  });
}

StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view root) {
  return verify_state_fresh(project_id, root, {});
}

StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view root,
                                                  const std::set<std::string>& proven_blobs) {
  return guarded([&]() -> StateResult<StateVerification> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    auto manifest = manifest_for_verification(*db, project_id, root);
    if (!manifest) return issue(root, 0, StateAvailability::integrity_issue);
    ReadBlobRecords read_ok;
    if (auto failed = walk_entries(*db, root, manifest->entries, nullptr, read_ok, &proven_blobs)) return *failed;
    record_verification(*db, project_id, root, read_ok, manifest->entries.size());
    return issue(root, manifest->entries.size(), StateAvailability::restorable);
  });
}

StateResult<StateVerification> verify_state(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<StateVerification> {
    validate_state_ref(project_id, root);
    if (auto recorded = cached(project_id, root)) return *recorded;
    auto db = open_or_fail();
    auto manifest = manifest_for_verification(*db, project_id, root);
    if (!manifest) return issue(root, 0, StateAvailability::integrity_issue);
    std::set<std::string> distinct;
    for (const auto& entry : manifest->entries) distinct.insert(entry.blob_hash);
    const auto verified = lookup_lengths(*db, "vellum_verified_blobs", distinct);
    ReadBlobRecords read_ok;
    if (auto failed = walk_entries(*db, root, manifest->entries, &verified, read_ok)) return *failed;
    record_verification(*db, project_id, root, read_ok, manifest->entries.size());
    return issue(root, manifest->entries.size(), StateAvailability::restorable);
  });
}

// ==== Materialisation =======================================================================

StateResult<void> materialize_state(std::string_view project_id, std::string_view root,
                                    const MaterializeVisitor& visit) {
  return guarded([&]() -> StateResult<void> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    const CanonicalManifest manifest = read_manifest(*db, project_id, root);
    BlobReader reader(*db);
    for (const auto& entry : manifest.entries) {
      MaterializedStateFile file;
      if (reader.check(entry.blob_hash, entry.byte_len, &file.bytes) != BlobCheck::good) {
        fail(Error::integrity_failed);
      }
      file.relative_path = entry.relative_path;
      file.byte_len = entry.byte_len;
      file.blob_hash = entry.blob_hash;
      file.executable = entry.executable;
      if (!visit(file)) break;
    }
    return {};
  });
}

StateResult<std::optional<MaterializedStateFile>> materialize_state_file(std::string_view project_id,
                                                                         std::string_view root,
                                                                         std::string_view relative_path,
                                                                         std::uint64_t keep_limit) {
  return guarded([&]() -> StateResult<std::optional<MaterializedStateFile>> {
    validate_state_ref(project_id, root);
    auto path = normalize_relative_path(relative_path);
    if (!path || *path != relative_path) fail(Error::invalid);
    auto db = open_or_fail();
    const CanonicalManifest manifest = read_manifest(*db, project_id, root);
    // Entries are in strict path order.
    auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), *path,
                               [](const StateManifestEntry& e, const std::string& p) { return e.relative_path < p; });
    if (it == manifest.entries.end() || it->relative_path != *path) return std::optional<MaterializedStateFile>();
    MaterializedStateFile file;
    BlobReader reader(*db);
    std::vector<std::uint8_t>* keep = it->byte_len <= keep_limit ? &file.bytes : nullptr;
    if (reader.check(it->blob_hash, it->byte_len, keep) != BlobCheck::good) fail(Error::integrity_failed);
    file.relative_path = it->relative_path;
    file.byte_len = it->byte_len;
    file.blob_hash = it->blob_hash;
    file.executable = it->executable;
    return std::optional<MaterializedStateFile>(std::move(file));
  });
}

// Opaque to the header; the reader proper uses this file's own types.
struct BlobSource::Reader {
  virtual ~Reader() = default;
};

namespace {

struct SourceReader final : BlobSource::Reader {
  explicit SourceReader(std::unique_ptr<SQLite::Database> connection) : db(std::move(connection)), blobs(*db) {}

  std::unique_ptr<SQLite::Database> db;
  BlobReader blobs;
};

SourceReader& source_reader(const std::unique_ptr<BlobSource::Reader>& reader) {
  return static_cast<SourceReader&>(*reader);
}

}  // namespace

BlobSource::BlobSource(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
BlobSource::BlobSource(BlobSource&&) noexcept = default;
BlobSource& BlobSource::operator=(BlobSource&&) noexcept = default;
BlobSource::~BlobSource() = default;

StateResult<BlobSource> BlobSource::open() {
  return guarded([&]() -> StateResult<BlobSource> { return BlobSource(std::make_unique<SourceReader>(open_or_fail())); });
}

StateResult<std::map<std::string, std::uint64_t>> BlobSource::lengths(const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    return lookup_lengths(*source_reader(reader_).db, "vellum_state_blobs", hashes);
  });
}

StateResult<std::vector<std::uint8_t>> BlobSource::read(std::string_view blob_hash, std::uint64_t byte_len) {
  return guarded([&]() -> StateResult<std::vector<std::uint8_t>> {
    require_hash(blob_hash);
    std::vector<std::uint8_t> bytes;
    if (source_reader(reader_).blobs.check(blob_hash, byte_len, &bytes) != BlobCheck::good) {
      fail(Error::integrity_failed);
    }
    return bytes;
  });
}

StateResult<CanonicalManifest> state_manifest(std::string_view project_id, std::string_view root) {
  return guarded([&]() -> StateResult<CanonicalManifest> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    return read_manifest(*db, project_id, root);
  });
}

// ==== Comparison ==============================================================================

StateComparison compare_entries(std::string_view source_root, std::optional<std::string_view> target_root,
                                std::span<const StateManifestEntry> source_entries,
                                std::span<const StateManifestEntry> target_entries) {
  std::map<std::string_view, const StateManifestEntry*> source;
  std::map<std::string_view, const StateManifestEntry*> target;
  for (const auto& entry : source_entries) source.emplace(entry.relative_path, &entry);
  for (const auto& entry : target_entries) target.emplace(entry.relative_path, &entry);

  StateComparison comparison;
  comparison.source_root = std::string(source_root);
  if (target_root) comparison.target_root = std::string(*target_root);
  comparison.changes.reserve(std::max(source.size(), target.size()));

  // Merge the two ordered indexes: the union of paths, ascending by bytes.
  auto s = source.begin();
  auto t = target.begin();
  while (s != source.end() || t != target.end()) {
    StateChange change;
    if (t == target.end() || (s != source.end() && s->first < t->first)) {
      change = {std::string(s->first), StateChangeKind::removed, s->second->blob_hash, std::nullopt};
      ++comparison.removed;
      ++s;
    } else if (s == source.end() || t->first < s->first) {
      change = {std::string(t->first), StateChangeKind::added, std::nullopt, t->second->blob_hash};
      ++comparison.added;
      ++t;
    } else {
      const auto& a = *s->second;
      const auto& b = *t->second;
      const bool same = a.blob_hash == b.blob_hash && a.byte_len == b.byte_len && a.executable == b.executable;
      change = {std::string(s->first), same ? StateChangeKind::unchanged : StateChangeKind::changed, a.blob_hash,
                b.blob_hash};
      ++(same ? comparison.unchanged : comparison.changed);
      ++s;
      ++t;
    }
    comparison.changes.push_back(std::move(change));
  }
  return comparison;
}

StateResult<StateComparison> compare_states(std::string_view project_id, std::string_view source_root,
                                            std::string_view target_root) {
  return guarded([&]() -> StateResult<StateComparison> {
    for (auto root : {source_root, target_root}) {
      auto verification = verify_state(project_id, root);
      if (!verification) fail(verification.error());
      if (verification->availability != StateAvailability::restorable) fail(Error::integrity_failed);
    }
    auto db = open_or_fail();
    const CanonicalManifest source = read_manifest(*db, project_id, source_root);
    const CanonicalManifest target = read_manifest(*db, project_id, target_root);
    if (source.coverage_policy_version != target.coverage_policy_version) fail(Error::conflict);
    return compare_entries(source_root, target_root, source.entries, target.entries);
  });
}

StateResult<StateComparison> compare_state_to_index(std::string_view project_id, std::string_view source_root,
                                                    std::string_view coverage_policy_version,
                                                    const std::vector<StateManifestEntry>& current_entries) {
  return guarded([&]() -> StateResult<StateComparison> {
    validate_state_ref(project_id, source_root);
    auto db = open_or_fail();
    const CanonicalManifest source = read_manifest(*db, project_id, source_root);
    if (source.coverage_policy_version != coverage_policy_version) fail(Error::conflict);
    for (const auto& entry : current_entries) {
      auto path = normalize_relative_path(entry.relative_path);
      if (!path || *path != entry.relative_path) fail(Error::invalid);
      require_hash(entry.blob_hash);
    }
    std::vector<StateManifestEntry> current = current_entries;
    sort_by_path(current);
    for (std::size_t i = 1; i < current.size(); ++i) {
      if (current[i - 1].relative_path == current[i].relative_path) fail(Error::invalid);
    }
    return compare_entries(source_root, std::nullopt, source.entries, current);
  });
}

json::OrderedJson to_json(const StateComparison& comparison) {
  auto optional_text = [](const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
  };
  json::OrderedJson changes = json::OrderedJson::array();
  for (const auto& change : comparison.changes) {
    json::OrderedJson item = json::OrderedJson::object();
    item["relative_path"] = change.relative_path;
    item["kind"] = std::string(change_kind_text(change.kind));
    item["source_hash"] = optional_text(change.source_hash);
    item["target_hash"] = optional_text(change.target_hash);
    changes.push_back(std::move(item));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["source_root"] = comparison.source_root;
  out["target_root"] = optional_text(comparison.target_root);
  out["added"] = comparison.added;
  out["removed"] = comparison.removed;
  out["changed"] = comparison.changed;
  out["unchanged"] = comparison.unchanged;
  out["changes"] = std::move(changes);
  return out;
}

}  // namespace vellum_state_store
}  // namespace pavo
