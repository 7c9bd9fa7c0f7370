// Materialisation of stored states: each file of a state read back from its
// blob row and proven against the entry's length and SHA-256 on every read,
// handed to the caller one file at a time. Nothing is written here, neither
// to the database nor to a folder, and no verification record is consulted.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "states/vellum_state_store.h"
#include "states/vellum_state_store_internal.h"

namespace pavo::vellum_state_store {

// ==== Materialisation =======================================================================

StateResult<void> materialize_state(std::string_view project_id, std::string_view root,
                                    const MaterializeVisitor& visit) {
  return guarded([&]() -> StateResult<void> {
    validate_state_ref(project_id, root);
    auto db = open_or_fail();
    const CanonicalManifest manifest = read_manifest(*db, project_id, root);
    // The reader works on this connection and is declared after it, so it is destroyed first.
    BlobReader reader(*db);
    for (const auto& entry : manifest.entries) {
      // A new record per entry keeps one file's contents in memory at a time. It ends with the
      // iteration, so a visitor must copy or move out what it wants to keep.
      MaterializedStateFile file;
      // The check comes before the visit, so a bad blob is never handed out. The files before it
      // have been visited by then, so a caller must not take them for a complete state until the
      // call succeeds.
      if (reader.check(entry.blob_hash, entry.byte_len, &file.bytes) != BlobCheck::good) {
        fail(Error::integrity_failed);
      }
      file.relative_path = entry.relative_path;
      file.byte_len = entry.byte_len;
      file.blob_hash = entry.blob_hash;
      file.executable = entry.executable;
      // A visitor that returns false ends the walk early. That still counts as success, and the
      // entries after it stay unchecked.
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
    // The path must arrive in normal form already; one that normalising would change is refused,
    // not looked up under another spelling.
    if (!path || *path != relative_path) fail(Error::invalid);
    auto db = open_or_fail();
    const CanonicalManifest manifest = read_manifest(*db, project_id, root);
    // Entries are in strict path order.
    auto it = std::lower_bound(manifest.entries.begin(), manifest.entries.end(), *path,
                               [](const StateManifestEntry& e, const std::string& p) { return e.relative_path < p; });
    // The search stops at the first path not below the one asked for. With entries "a" and "c",
    // asking for "b" lands on "c", so the path is compared again. An absent path is an empty
    // result, not a failure.
    if (it == manifest.entries.end() || it->relative_path != *path) return std::optional<MaterializedStateFile>();
    MaterializedStateFile file;
    BlobReader reader(*db);
    // A file above the limit is still checked, but its bytes are not returned. With a limit of
    // 100, a file of 100 bytes comes back whole and one of 101 with empty `bytes` and its true
    // `byte_len`.
    std::vector<std::uint8_t>* keep = it->byte_len <= keep_limit ? &file.bytes : nullptr;
    if (reader.check(it->blob_hash, it->byte_len, keep) != BlobCheck::good) fail(Error::integrity_failed);
    file.relative_path = it->relative_path;
    file.byte_len = it->byte_len;
    file.blob_hash = it->blob_hash;
    file.executable = it->executable;
    return std::optional<MaterializedStateFile>(std::move(file));
  });
}

// ==== Blobs by hash ===========================================================================

struct BlobSource::Reader {
  // `blobs` is built from the member `db`, since the parameter is empty once moved from.
  explicit Reader(std::unique_ptr<SQLite::Database> connection) : db(std::move(connection)), blobs(*db) {}

  // Must stay declared before `blobs`, which uses this connection: members are built in this order
  // and destroyed in reverse.
  std::unique_ptr<SQLite::Database> db;
  BlobReader blobs;
};

BlobSource::BlobSource(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {}
// A source that was moved from has no reader, and `lengths` and `read` use the reader without
// testing for one.
BlobSource::BlobSource(BlobSource&&) noexcept = default;
BlobSource& BlobSource::operator=(BlobSource&&) noexcept = default;
BlobSource::~BlobSource() = default;

StateResult<BlobSource> BlobSource::open() {
  return guarded([&]() -> StateResult<BlobSource> { return BlobSource(std::make_unique<Reader>(open_or_fail())); });
}

StateResult<std::map<std::string, std::uint64_t>> BlobSource::lengths(const std::set<std::string>& hashes) {
  return guarded([&]() -> StateResult<std::map<std::string, std::uint64_t>> {
    // A hash without a row is simply left out of the map. The lengths are what the rows state; no
    // content is read or proven here.
    return lookup_lengths(*reader_->db, "vellum_state_blobs", hashes);
  });
}

StateResult<std::vector<std::uint8_t>> BlobSource::read(std::string_view blob_hash, std::uint64_t byte_len) {
  return guarded([&]() -> StateResult<std::vector<std::uint8_t>> {
    require_hash(blob_hash);
    std::vector<std::uint8_t> bytes;
    // Every outcome but a good one gives the same error, so a caller cannot tell them apart.
    if (reader_->blobs.check(blob_hash, byte_len, &bytes) != BlobCheck::good) fail(Error::integrity_failed);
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

}  // namespace pavo::vellum_state_store
