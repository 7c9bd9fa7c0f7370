// The state store: captured states of project folders in one per-user SQLite
// database. File contents are content-addressed blobs (named by their
// SHA-256), a state's entries are kept in shared manifest chunks of up to 128
// entries, and a state is named by its state root, the hash of a small
// manifest that lists the chunk hashes. The store also keeps display names,
// links from ledger events to states and records of verified blobs and states.
//
// Memory stays bounded whatever the folder: contents are streamed through
// SHA-256 and into or out of the database with SQLite's incremental blob I/O,
// one blob at a time. Callers supply contents either as bytes or as a file
// below a folder that the store reads itself, and receive materialised files
// one at a time.
//
// Every operation opens its own connection and closes it before it returns.
// Nothing outside this module issues SQL against the state database.
//
// The operations are defined in vellum_state_store*.cpp, one file per
// concern: the database (which says what the file holds, its locks and its
// write order), blobs, manifests, storing, names, verification,
// materialisation and comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace SQLite {
class Database;
}

namespace pavo {

// The single error of the state store, one byte; `code` gives its text.
enum class StateStoreError : std::uint8_t {
  invalid = 0,           // an input fails a check, or the state is not stored
  conflict = 1,          // a stored manifest differs from the one being stored
  store_failed = 2,      // the database (or a supplied file) cannot be used
  integrity_failed = 3,  // stored or supplied data contradicts its hash, length or count
};

// "vellum_state_invalid", "vellum_state_conflict", "vellum_state_store_failed",
// "vellum_state_integrity_failed".
std::string_view code(StateStoreError error);

template <class T>
using StateResult = std::expected<T, StateStoreError>;

inline constexpr std::string_view kStateDatabaseFile = "vellum-states.v1.sqlite3";
inline constexpr std::string_view kStateSchemaVersion = "z88_vellum_state_v0_chunked";
inline constexpr std::string_view kManifestChunkTag = "z88_vellum_manifest_chunk_v0";
inline constexpr std::string_view kStateRootTag = "z88_vellum_state_root_v0_chunked";
inline constexpr std::size_t kManifestChunkEntries = 128;
// Hashes per IN (...) lookup statement.
inline constexpr std::size_t kBlobLookupBatch = 900;
// SQLite's length limit. It bounds the whole blob row, so the longest content
// that can be stored is 77 bytes shorter; a longer one fails the store.
inline constexpr std::uint64_t kMaxBlobBytes = 1'000'000'000;
// Display names given by the user, in bytes after trimming.
inline constexpr std::size_t kMaxDisplayNameBytes = 120;

// One file of a state.
struct StateManifestEntry {
  std::string relative_path;
  std::string blob_hash;  // SHA-256 of the content, 64 lowercase hex digits
  std::uint64_t byte_len = 0;
  bool executable = false;

  bool operator==(const StateManifestEntry&) const = default;
};

// One manifest chunk as stored: its hash, its compact JSON and its size.
struct ManifestChunk {
  std::string chunk_hash;
  std::string chunk_json;
  std::uint64_t entry_count = 0;
};

struct ManifestParts {
  std::string manifest_json;
  std::vector<ManifestChunk> chunks;
};

// A stored state read back: every entry in path order.
struct CanonicalManifest {
  std::string schema_version;
  std::string coverage_policy_version;
  std::vector<StateManifestEntry> entries;
};

// A content that the store reads itself: the file `relative_path` below the
// folder `root`. The folder is opened without following a link at its end,
// every component below it without following links, and the file must be a
// regular file; otherwise the input is invalid, and a read error fails the
// store. It may be read more than once (hashed first, written later); a
// content that changes in between is refused as an integrity failure.
struct StateFileSource {
  std::filesystem::path root;
  std::string relative_path;
};

// Content of one file: bytes held by the caller, or a file to read.
using StateContent = std::variant<std::vector<std::uint8_t>, StateFileSource>;

// One file stored from its full content.
struct StateFileInput {
  std::string relative_path;
  StateContent content;
  bool executable = false;
};

// One file stored by identity: its content is either stored already or
// supplied among the missing blobs.
struct StateIdentityInput {
  std::string relative_path;
  std::string blob_hash;
  std::uint64_t byte_len = 0;
  bool executable = false;
};

// The contents that the store lacks, by blob hash (ascending).
using MissingBlobs = std::map<std::string, StateContent>;

// A content that the store lacks, named by the identity whose file holds it:
// the bytes the caller read from that file, or none, and the store reads the
// file `identity->relative_path` below the folder of the call as it reads a
// `StateFileSource`. The identity is one of the call's own.
struct MissingBlobInput {
  const StateIdentityInput* identity = nullptr;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The result of storing, and the summary of a stored state.
struct StoredState {
  std::string project_id;
  std::string state_root;
  std::string coverage_policy_version;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t created_at_unix_ms = 0;

  bool operator==(const StoredState&) const = default;
};

// A visible state with its name.
struct NamedStoredState {
  StoredState state;
  std::string display_name;
};

// A named state, visible or hidden.
struct StateCatalogItem {
  StoredState state;
  std::string display_name;
  bool visible = true;
};

struct EventStateLink {
  std::string project_id;
  std::string event_hash;
  std::string state_root;
  std::int64_t linked_at_unix_ms = 0;  // time of the first link of this triple
};

enum class StateAvailability { restorable, not_restorable, integrity_issue };
// "RESTORABLE", "NOT_RESTORABLE", "INTEGRITY_ISSUE".
std::string_view availability_text(StateAvailability availability);

struct StateVerification {
  std::string state_root;
  std::optional<std::string> problem;  // the first missing blob, with NOT_RESTORABLE only
  std::uint64_t checked_files = 0;
  StateAvailability availability = StateAvailability::restorable;

  bool operator==(const StateVerification&) const = default;
};

// One file of a stored state, its bytes proven against the entry's length
// and SHA-256.
struct MaterializedStateFile {
  std::string relative_path;
  std::uint64_t byte_len = 0;
  std::vector<std::uint8_t> bytes;
  std::string blob_hash;
  bool executable = false;
};

// Receives the files of a state one at a time, in manifest order; the record
// is the visitor's to keep or move from. Returning false stops the walk.
using MaterializeVisitor = std::function<bool(MaterializedStateFile&)>;

enum class StateChangeKind { added, removed, changed, unchanged };
// "ADDED", "REMOVED", "CHANGED", "UNCHANGED".
std::string_view change_kind_text(StateChangeKind kind);

struct StateChange {
  std::string relative_path;
  StateChangeKind kind = StateChangeKind::unchanged;
  std::optional<std::string> source_hash;  // absent for ADDED
  std::optional<std::string> target_hash;  // absent for REMOVED

  bool operator==(const StateChange&) const = default;
};

struct StateComparison {
  std::string source_root;
  std::optional<std::string> target_root;  // absent when compared with the folder
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::vector<StateChange> changes;  // the union of both sides, ascending by path
};

namespace vellum_state_store {

// ---- Database -------------------------------------------------------------

// Opens the state database of the effective user (creating it with mode 0600
// and the schema when missing; the schema batch runs only while one of its
// tables or indexes is missing).
StateResult<std::unique_ptr<SQLite::Database>> open_connection();
// The same on a state database at another place (a staging database); its
// folder must exist, a missing file is created 0600.
StateResult<std::unique_ptr<SQLite::Database>> open_connection(const std::filesystem::path& path);
// Applies the whole schema (IF NOT EXISTS) to a connection whose file lacks part of it.
StateResult<void> initialize_schema(SQLite::Database& db);

// 1 to 256 bytes of UTF-8 without U+0000..U+001F and U+007F..U+009F.
bool valid_text(std::string_view text);
// The path unchanged when it is a project-relative path in normal form, else
// nothing: 1 to 4096 bytes, no control characters, no leading "/", no "\",
// no empty, "." or ".." segment.
std::optional<std::string> normalize_relative_path(std::string_view path);
// Milliseconds since the epoch; `invalid` before 1970 or out of range.
StateResult<std::int64_t> now_ms();

// SHA-256 (hash text) of a content, streamed as the store reads it: a
// supplied file that cannot be opened is `invalid`, a read error
// `store_failed`.
StateResult<std::string> content_sha256(const StateContent& content);

// ---- Manifest and state root ------------------------------------------------

// Compact JSON of one chunk: the entries, keys in field order.
std::string chunk_json(std::span<const StateManifestEntry> entries);
// SHA-256 over the chunk tag, a line feed and the chunk JSON.
std::string manifest_chunk_hash(std::string_view chunk_json);
// SHA-256 over the state root tag, a line feed and the manifest JSON.
std::string state_root(std::string_view manifest_json);
// The chunks and the manifest JSON of entries already sorted and checked.
StateResult<ManifestParts> manifest_parts(std::string_view coverage_policy_version,
                                          std::span<const StateManifestEntry> entries,
                                          std::uint64_t total_bytes);
// Reads a stored state back with every check of its texts, hashes, counts,
// paths and totals.
StateResult<CanonicalManifest> load_manifest(SQLite::Database& db, std::string_view project_id,
                                             std::string_view state_root);

// ---- Storing ------------------------------------------------------------------

// What a capture's lookup of missing blobs works out once for the store
// that follows it (see `missing_state_blob_hashes`).
struct IdentityPlan;

StateResult<StoredState> store_state(std::string_view project_id, std::string_view coverage_policy_version,
                                     const std::vector<StateFileInput>& files);
StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const MissingBlobs& missing_blobs);
// The same with the missing contents as a list, ascending by blob hash and
// each hash once (otherwise the input is invalid), that refers to the
// identities instead of copying their hashes and paths: a capture of a large
// folder holds one record per missing content, not a map of copies.
// With `plan` from the lookup of the same identities (see below), they are
// not checked, ordered and cut into chunks a second time.
StateResult<StoredState> store_state_from_identities(std::string_view project_id,
                                                     std::string_view coverage_policy_version,
                                                     const std::vector<StateIdentityInput>& identities,
                                                     const std::filesystem::path& root,
                                                     std::span<const MissingBlobInput> missing_blobs,
                                                     std::shared_ptr<IdentityPlan> plan = nullptr);
// The blob hashes of the identities that the store lacks; writes nothing.
StateResult<std::set<std::string>> missing_state_blob_hashes(const std::vector<StateIdentityInput>& identities);
// The same for a capture of `project_id` under a coverage policy: the blobs
// that a verified state of the project names (the state these identities
// make, when it is stored and verified, else the one verified last) are
// known to be stored and are not looked up, so a recapture looks up only
// contents new to it.
// With `plan`, the lookup also hands on what the store of the same
// identities under the same policy would work out again (the identities
// checked and ordered, the state's chunks): nothing when the store's own
// checks would refuse them. The plan refers to the identities, which must
// stay as they are, where they are, until the store.
StateResult<std::set<std::string>> missing_state_blob_hashes(std::string_view project_id,
                                                             std::string_view coverage_policy_version,
                                                             const std::vector<StateIdentityInput>& identities,
                                                             std::shared_ptr<IdentityPlan>* plan = nullptr);
// Stored (or verified) byte lengths of the hashes that have a row.
StateResult<std::map<std::string, std::uint64_t>> existing_blob_lengths(SQLite::Database& db,
                                                                       const std::set<std::string>& hashes);
StateResult<std::map<std::string, std::uint64_t>> existing_verified_blob_lengths(
    SQLite::Database& db, const std::set<std::string>& hashes);

// ---- Names, catalogue and event links ------------------------------------------

StateResult<std::optional<StoredState>> get_stored_state(std::string_view project_id, std::string_view state_root);
// Gives every unnamed state of the project a "Snapshot N" row.
StateResult<void> ensure_named_state_rows(SQLite::Database& db, std::string_view project_id);
StateResult<std::vector<NamedStoredState>> list_named_states(std::string_view project_id);
StateResult<std::vector<StateCatalogItem>> list_state_catalog(std::string_view project_id);
StateResult<void> rename_named_state(std::string_view project_id, std::string_view state_root,
                                     std::string_view display_name);
StateResult<void> hide_named_state(std::string_view project_id, std::string_view state_root);
StateResult<EventStateLink> link_state_to_event_hash(std::string_view project_id, std::string_view event_hash,
                                                     std::string_view state_root);
// `link_state_to_event_hash` for each hash, in one transaction, all or none;
// nothing is opened for no hashes.
StateResult<void> link_state_to_event_hashes(std::string_view project_id, std::span<const std::string> event_hashes,
                                             std::string_view state_root);

// ---- Verification ---------------------------------------------------------------

// Answers from a recorded verification, else reads the blobs never verified.
StateResult<StateVerification> verify_state(std::string_view project_id, std::string_view state_root);
// Reads and hashes every blob of the state.
StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view state_root);
// The same, except that the blobs in `proven_blobs` (contents the caller
// itself hashed on their way into the store moments before, in this same
// operation) are only looked up for their presence and length.
StateResult<StateVerification> verify_state_fresh(std::string_view project_id, std::string_view state_root,
                                                  const std::set<std::string>& proven_blobs);
// The recorded answer alone.
StateResult<std::optional<StateVerification>> cached_state_verification(std::string_view project_id,
                                                                        std::string_view state_root);

// ---- Materialisation ---------------------------------------------------------------

// Hands every file of the state to `visit`, in manifest order, one at a time;
// each blob is read and proven before it is handed over. A failing blob ends
// the call with its error; files handed over before it were sound. When the
// visitor returns false the call ends successfully at once.
StateResult<void> materialize_state(std::string_view project_id, std::string_view state_root,
                                    const MaterializeVisitor& visit);
// One file of the state by its exact path; none when the state has no such
// path. A blob longer than `keep_limit` bytes is still proven, in pieces, but
// its bytes are not kept (`bytes` stays empty; `byte_len` says how long).
StateResult<std::optional<MaterializedStateFile>> materialize_state_file(
    std::string_view project_id, std::string_view state_root, std::string_view relative_path,
    std::uint64_t keep_limit = std::numeric_limits<std::uint64_t>::max());

// Blobs read by hash, one at a time, over a longer span (a restore that
// writes file after file): one connection, held open between reads without
// a transaction, so the store stays free for writers meanwhile.
class BlobSource {
 public:
  static StateResult<BlobSource> open();
  BlobSource(BlobSource&&) noexcept;
  BlobSource& operator=(BlobSource&&) noexcept;
  ~BlobSource();

  // The stored length of each hash that has a blob row.
  StateResult<std::map<std::string, std::uint64_t>> lengths(const std::set<std::string>& hashes);
  // The blob's bytes, proven against its length and SHA-256; a blob that is
  // missing or fails either is `integrity_failed`.
  StateResult<std::vector<std::uint8_t>> read(std::string_view blob_hash, std::uint64_t byte_len);

  // The connection and its reader, defined where they are used.
  struct Reader;

 private:
  explicit BlobSource(std::unique_ptr<Reader> reader);
  std::unique_ptr<Reader> reader_;
};

// The manifest of a stored state with every check of `load_manifest`, on a
// connection of its own.
StateResult<CanonicalManifest> state_manifest(std::string_view project_id, std::string_view state_root);

// ---- Comparison -------------------------------------------------------------------

StateResult<StateComparison> compare_states(std::string_view project_id, std::string_view source_root,
                                            std::string_view target_root);
StateResult<StateComparison> compare_state_to_index(std::string_view project_id, std::string_view source_root,
                                                    std::string_view coverage_policy_version,
                                                    const std::vector<StateManifestEntry>& current_entries);
StateComparison compare_entries(std::string_view source_root, std::optional<std::string_view> target_root,
                                std::span<const StateManifestEntry> source_entries,
                                std::span<const StateManifestEntry> target_entries);

// The answer form of a comparison: keys in field order, absent values null.
json::OrderedJson to_json(const StateComparison& comparison);

}  // namespace vellum_state_store
}  // namespace pavo
