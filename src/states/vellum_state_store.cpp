// The state database: `vellum-states.v1.sqlite3` in the per-user profiles
// folder (`.corvana/pavo-connect/profiles` in the home the password database
// gives), or a staging copy at a path of the caller's. The file is created
// exclusively with mode 0600 and flushed before SQLite opens it, without its
// create flag; there is no schema version, and the schema batch below runs
// whenever one of its tables or indexes is missing.
//
// Tables: file contents as blobs named by their SHA-256 and manifest chunks,
// both shared by every project and state; one manifest row per stored state
// of a project, whose state root names it; a display name and visibility per
// state; links from ledger event hashes to states; and records of verified
// blobs and verified states. The legacy entries table of the first state
// format keeps its shape and is neither read nor written. No row is ever
// deleted: a state leaves the catalogue by being hidden.
//
// Locks: none of the process's own. Every operation opens a connection of
// its own (without SQLite's mutex; never shared between threads) and closes
// it before it returns; the write-ahead log lets readers run beside the one
// writer, a write of several rows takes the write lock with BEGIN
// IMMEDIATE, a single-statement write (a rename, a hide, one event link) in
// autocommit, and the 2-second busy timeout bounds every wait. Across
// databases the order is timeline, then ledger, then states: a caller may
// hold a transaction of the other two while it writes here, never the other
// way round.
//
// Write order: storing writes the blobs a state lacks, then its chunks, then
// its manifest row, the row that makes the state exist (and, from
// identities, the verification records), in one transaction committed with
// synchronous FULL; a crash leaves the state stored whole or not at all,
// never a manifest without its chunks and blobs. Verification records are
// written, in one transaction, only after every blob they name was proven;
// name rows are added whenever a project's names are next read or changed,
// so a crash between storing and naming only delays the name; event links
// point only at stored manifests (foreign keys are on).
#include "states/vellum_state_store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/clock.h"
#include "core/guard.h"
#include "core/hash.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "states/vellum_state_store_internal.h"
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

namespace vellum_state_store {
namespace {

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
-- The length beside the hash: a lookup of which contents are stored, and at
-- what length, reads this index alone rather than one page of each blob's row.
CREATE INDEX IF NOT EXISTS idx_s7_state_blob_length
  ON vellum_state_blobs (blob_hash, byte_len);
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

}  // namespace

// ---- what the store's files share (vellum_state_store_internal.h) ------------------------

[[noreturn]] void fail(Error kind) { guard::fail(kind); }

void require_text(std::string_view value) {
  if (!valid_text(value)) fail(Error::invalid);
}

void require_hash(std::string_view value) {
  if (!hash::valid_hash_text(value)) fail(Error::invalid);
}

void validate_state_ref(std::string_view project_id, std::string_view root) {
  require_text(project_id);
  require_hash(root);
}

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

ReadTransaction::ReadTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN"); }

ReadTransaction::~ReadTransaction() {
  if (sqlite3_get_autocommit(db_.getHandle()) != 0) return;
  try {
    db_.exec("COMMIT");
  } catch (...) {
  }
}

SQLite::Database& HelperConnection::get() {
  if (!snapshot_) {
    auto opened = open_or_fail();
    opened->exec("PRAGMA cache_size=-256");
    auto snapshot = std::make_unique<ReadTransaction>(*opened);
    db_ = std::move(opened);
    snapshot_ = std::move(snapshot);
  }
  return *db_;
}

// ==== Database ============================================================================

StateResult<std::unique_ptr<SQLite::Database>> open_connection() {
  return guarded([]() -> StateResult<std::unique_ptr<SQLite::Database>> {
    return sqlite::open_connection(ProfileStore::user_database_path(kStateDatabaseFile), kStoreFile);
  });
}

StateResult<std::unique_ptr<SQLite::Database>> open_connection(const std::filesystem::path& path) {
  return guarded([&]() -> StateResult<std::unique_ptr<SQLite::Database>> {
    return sqlite::open_connection(path, kStoreFile);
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

StateResult<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(Error::invalid);
  return *now;
}

}  // namespace vellum_state_store
}  // namespace pavo
