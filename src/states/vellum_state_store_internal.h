// What the state store's source files share, and nothing for its callers:
// failures that travel as exceptions to each public function, the small
// checks and column readers, the connections that read beside the caller's,
// contents and blob I/O, the manifest text, the lookups of blob rows and the
// verification records. Each group names the file that defines it. What
// only one file uses stays in that file's anonymous namespace; as the files
// are compiled in batches, those names too differ from file to file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/guard.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "states/vellum_state_store.h"

namespace pavo::vellum_state_store {

// ---- failures and small checks (vellum_state_store.cpp) ------------------------------

using Error = StateStoreError;

// Failures travel as exceptions to the public boundary (`guarded`); anything
// else thrown below means the store failed.
using Fail = guard::Failure<Error>;

[[noreturn]] void fail(Error kind);

inline constexpr guard::Boundary guarded{Error::store_failed};

inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

void require_text(std::string_view value);
void require_hash(std::string_view value);
// A project id and a state root, as every operation on one state takes them.
void validate_state_ref(std::string_view project_id, std::string_view root);

// Strict column reads: another storage class fails the operation as a store failure.
using sqlite::int_column;
using sqlite::text_column;

// A non-negative count from a signed column; a negative one fails the read
// with `negative_kind`.
std::uint64_t count_column(SQLite::Statement& stmt, int index, Error negative_kind);

// A count or length for a signed 64-bit column; `invalid` above its maximum.
std::int64_t to_i64(std::uint64_t value);
// `now_ms` and `open_connection`, their failure thrown.
std::int64_t clock_now();
std::unique_ptr<SQLite::Database> open_or_fail();

// Whether `normalize_relative_path` takes the path (as it is: a path it
// takes is its own normal form), without copying it.
bool relative_path_ok(std::string_view path);

// ---- connections beside the caller's (vellum_state_store.cpp) ------------------------

// One read transaction around many reads of one connection: each read on
// its own would begin and end a transaction, taking and releasing the
// log's shared locks (system calls under a process-wide lock) every time.
class ReadTransaction {
 public:
  explicit ReadTransaction(SQLite::Database& db);
  ~ReadTransaction();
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
  SQLite::Database& get();

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<ReadTransaction> snapshot_;  // ends before its connection closes
};

// ---- contents and blob I/O (vellum_state_store_blobs.cpp) ----------------------------

struct Digest {
  std::uint64_t length = 0;
  std::string hex;
};

// A content as the store reads it: bytes in memory, or the file
// `relative_path` below the folder `root`. Views into the caller's records.
struct ContentRef {
  const std::vector<std::uint8_t>* bytes = nullptr;
  const std::filesystem::path* root = nullptr;
  std::string_view relative_path;
};

ContentRef content_ref(const StateContent& content);
// Length and SHA-256 of a content, streamed in pieces through `buffer`.
Digest digest_content(const ContentRef& content, std::vector<std::uint8_t>& buffer);

// One open handle on the `content` of a blob row; reads and writes go
// straight to the database pages, so a blob is never held whole in memory.
class BlobHandle {
 public:
  BlobHandle(SQLite::Database& db, sqlite3_int64 rowid, bool writable);
  ~BlobHandle();
  BlobHandle(const BlobHandle&) = delete;
  BlobHandle& operator=(const BlobHandle&) = delete;

  std::uint64_t size() const;

  // Moves the handle to another row of the table; false when that fails
  // (the handle is then of no further use).
  bool reopen(sqlite3_int64 rowid);

  void read(void* out, std::size_t size, std::uint64_t offset);
  void write(const void* data, std::size_t size, std::uint64_t offset);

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
  explicit BlobReader(SQLite::Database& db, bool keep_handle = false);

  // Presence and length alone, without reading the content.
  BlobCheck check_length(std::string_view blob_hash, std::uint64_t expected_length);

  BlobCheck check(std::string_view blob_hash, std::uint64_t expected_length,
                  std::vector<std::uint8_t>* keep = nullptr);

 private:
  // The blob's row, or the check's answer when there is none to read: a
  // missing row, or a content that is not a byte string (it cannot equal
  // any file).
  std::expected<sqlite3_int64, BlobCheck> find_row(std::string_view blob_hash);
  BlobHandle& open_row(sqlite3_int64 rowid, std::optional<BlobHandle>& local);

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
  BlobWriter(SQLite::Database& db, bool ignore_existing);
  ~BlobWriter();
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;

  // Bytes the caller proved against `blob_hash` within this same operation:
  // written as they are, without a second hash.
  bool insert_proven(const std::string& blob_hash, std::span<const std::uint8_t> bytes);

  bool insert(const std::string& blob_hash, std::uint64_t length, const ContentRef& content,
              std::vector<std::uint8_t>& buffer);

 private:
  // Inserts the row with `bytes` as its content, or with a zero-filled
  // content of `length` bytes to be written in place when `bytes` is null.
  // False when the row existed already (only with INSERT OR IGNORE).
  bool insert_row(const std::string& blob_hash, std::uint64_t length, const std::uint8_t* bytes);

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

  static bool takes(const ContentRef& content, std::uint64_t length);

  // A file whose blob the store has already is only proven (`write` false).
  void add(const std::string& blob_hash, std::uint64_t length, const ContentRef& content, bool write);

  // Writes the window's files in the order they were added; the first that
  // failed, in that order, fails the store as it would have one by one.
  void flush();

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

// ---- manifest text (vellum_state_store_manifests.cpp) --------------------------------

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
                          std::uint64_t total_bytes, std::string_view chunk_hashes);

// Reads a stored state back with every check (see `load_manifest`); a state
// not stored for the project is `invalid`, one that fails a check
// `integrity_failed`.
CanonicalManifest read_manifest(SQLite::Database& db, std::string_view project_id, std::string_view root);

// ---- lookups that storing and verification share (vellum_state_store_storing.cpp) --------

// The stored (or verified) length of each hash that has a row in `table`; a
// hash found twice, or a negative length, is an integrity failure.
std::map<std::string, std::uint64_t> lookup_lengths(SQLite::Database& db, std::string_view table,
                                                    const std::set<std::string>& hashes);

// The first eight characters of a hash as one number, in the order of the
// text: sorting by it first compares most hashes without comparing texts.
std::uint64_t hash_prefix(std::string_view hash);

// ---- verification records (vellum_state_store_verification.cpp) ----------------------

// Contents proven by one call are hashed several at a time (in a
// verification each worker reads on a connection of its own); below this
// many bytes to hash the caller's thread does it alone.
inline constexpr std::uint64_t kParallelCheckBytes = 4u << 20;

// Inserts the verification row of each blob, or gives the row that exists
// these values in place: the same row as replacing it, without deleting
// (with secure delete, zeroing) and inserting it again.
class VerifiedBlobWriter {
 public:
  VerifiedBlobWriter(SQLite::Database& db, std::int64_t now);

  void write(const std::string& blob_hash, std::uint64_t length);

 private:
  SQLite::Statement update_;
  SQLite::Statement insert_;
};

// ---- the verified parent of a new state (vellum_state_store_parent.cpp) ----------------

// What a capture knows without looking it up, from a parent: a state of the
// project recorded as verified. A chunk row is only ever written with the
// blobs of its entries, each at the entry's length, in the same
// transaction; a state is recorded as verified only once every one of its
// blobs is recorded so at its entry's length; and no row is deleted. So every
// blob that a chunk of the parent names is stored and verified at the length
// the chunk gives it. A new state that shares a chunk with the parent need
// neither look up its blobs nor write the chunk again; a blob of another
// chunk that the parent names is known too. Recapturing a folder so looks up
// only contents that are new to it.
struct Parent {
  std::set<std::string> chunks;
  // The texts of the parent's chunks that the new state does not share, and
  // the blob hash (a view into them) and length of each of their entries,
  // ascending by hash.
  std::vector<std::string> texts;
  std::vector<std::pair<std::string_view, std::uint64_t>> blobs;

  std::optional<std::uint64_t> length_of(std::string_view hash) const {
    auto it = std::lower_bound(blobs.begin(), blobs.end(), hash,
                               [](const auto& blob, std::string_view h) { return blob.first < h; });
    if (it == blobs.end() || it->first != hash) return std::nullopt;
    return it->second;
  }
};

// Whether the project has any state recorded as verified.
bool has_verified_state(SQLite::Database& db, std::string_view project_id);
// The parent of a new state whose chunk hashes are `chunk_hashes`: the state
// `root` itself when it is stored and verified already, else the project's
// state verified last. Nothing is known (no chunks) when there is none, or
// when its manifest or a chunk text does not hash to its name.
Parent verified_parent(SQLite::Database& db, std::string_view project_id, const std::vector<std::string>& chunk_hashes,
                       std::optional<std::string_view> root);

}  // namespace pavo::vellum_state_store
