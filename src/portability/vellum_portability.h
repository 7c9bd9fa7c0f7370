// History packages: a project's verified ledger history as one JSON text
// that proves itself without any database, full (every event from chain
// position 1 and every integrity checkpoint) or as a slice (the newest
// events, with the hash of the event before them and, where one ends there,
// that checkpoint as an anchor).
//
// The package text is pretty JSON of the package record: `manifest`, then
// `events_jsonl` (and `checkpoints_jsonl` for a full package), the JSONL
// texts carried as JSON strings. The manifest seals itself with a hash over
// its other fields under the package's schema tag, and covers the JSONL
// texts through their SHA-256 digests. Every hash over JSON, the event hash
// and the checkpoint hash are the ledger's own functions, so rows read out
// of the ledger verify here unchanged and rows read from a package verify in
// the ledger unchanged.
//
// The texts, hashes, verification and readers are pure functions of values
// in memory (only `now_unix_ms` reads the clock); readers take objects only
// (never the array form of a record) and refuse a package that contradicts
// itself anywhere.
//
// The export and the imports work on the user's ledger database through
// the ledger's own functions (the imports' rows go in verbatim through the
// ledger's inserter, inside a transaction the import holds), each on
// connections of its own, on the caller's thread; nothing is kept between
// calls. An export
// only reads, except that a full export first appends an integrity
// checkpoint when the newest one does not cover the last event. An import
// inserts the package's rows verbatim (hashes, positions and texts as they
// stand) inside one immediate transaction, verifies the chain it leaves
// before the commit, and only then brings the query projection up to date:
// before the commit any failure rolls everything back, so a crash or a
// refusal leaves the ledger as it was. A commit that answers a failure is
// not taken at its word: the import reads the ledger again on a new
// connection and goes on when the rows stand there after all (a flush that
// failed after the log took the transaction).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/vellum_store.h"

namespace pavo {

// The error kind of every portability function. The first five are the
// ledger's store errors, passed through under the same name; the last is
// the export's alone.
enum class HistoryPortabilityError : std::uint8_t {
  vellum_invalid,
  vellum_version_unsupported,
  vellum_integrity_conflict,
  vellum_store_failed,
  vellum_integrity_failed,
  vellum_partial_import_missing_anchor,
  vellum_partial_import_conflict,
  vellum_export_too_large,  // the package would pass the package limit
};

std::string_view code(HistoryPortabilityError error);

// Which part of a project's history an export covers; every scope but the
// full project is a slice scope, and its word is a slice manifest's
// `export_scope`.
class HistoryExportScope {
 public:
  enum Value : std::uint8_t {
    full_project,
    last_100,
    last_200,
    last_300,
    last_500,
    last_1000,
    last_2000,
    since_latest_checkpoint,
  };

  constexpr HistoryExportScope(Value value) : value_(value) {}

  // The scope whose word equals `word` exactly (case-sensitive, nothing
  // trimmed), or none.
  static std::optional<HistoryExportScope> parse(std::string_view word);

  constexpr Value value() const { return value_; }
  std::string_view word() const;
  constexpr bool is_slice() const { return value_ != full_project; }
  constexpr bool operator==(const HistoryExportScope&) const = default;

 private:
  Value value_;
};

// One ledger event as it travels in a package: the ledger's stored row
// without its local row number. Member order is the JSONL member order.
using PortableEventRow = EventRow;

namespace vellum_portability {

inline constexpr std::string_view kExportSchemaVersion = "z88_vellum_history_export_v1";
inline constexpr std::string_view kSliceSchemaVersion = "z88_vellum_history_slice_v1";
inline constexpr std::string_view kIntegrityStatusVerified = "VERIFIED";
// A package text is never longer: the export does not write one, the
// readers do not parse one.
inline constexpr std::size_t kMaxPackageBytes = 268435456;

}  // namespace vellum_portability

// The full package's manifest, fields in writing order.
struct HistoryManifest {
  std::string export_schema_version;
  std::string project_id;
  std::vector<std::string> canonical_event_schema_versions;
  std::uint64_t event_count = 0;
  std::optional<std::int64_t> first_chain_position;  // null exactly without events
  std::optional<std::int64_t> last_chain_position;
  std::optional<std::string> chain_head_hash;
  std::uint64_t checkpoint_count = 0;
  std::optional<std::string> latest_checkpoint_hash;  // null exactly without checkpoints
  std::string event_payload_file_sha256;
  std::string checkpoint_file_sha256;
  std::int64_t exported_at_unix_ms = 0;
  std::string integrity_status_at_export;
  std::string manifest_hash;  // the seal over the fields above

  bool operator==(const HistoryManifest&) const = default;
};

// The slice package's manifest, fields in writing order.
struct HistorySliceManifest {
  std::string export_schema_version;
  std::string project_id;
  std::string export_scope;
  std::string source_chain_head_hash;
  std::uint64_t event_count = 0;
  std::int64_t first_chain_position = 0;
  std::int64_t last_chain_position = 0;
  std::string range_predecessor_hash;  // hash of the event before the slice
  std::optional<IntegrityCheckpoint> anchor_checkpoint;  // the checkpoint ending just before it
  std::string event_payload_file_sha256;
  std::int64_t exported_at_unix_ms = 0;
  std::string integrity_status_at_export;
  std::string manifest_hash;

  bool operator==(const HistorySliceManifest&) const = default;
};

struct HistoryPackage {
  HistoryManifest manifest;
  std::string events_jsonl;
  std::string checkpoints_jsonl;

  bool operator==(const HistoryPackage&) const = default;
};

struct HistorySlicePackage {
  HistorySliceManifest manifest;
  std::string events_jsonl;

  bool operator==(const HistorySlicePackage&) const = default;
};

// A project's verified history: events in chain order from position 1,
// checkpoints in sequence order, and the head that the chain walk computed.
struct HistorySnapshot {
  std::string project_id;
  std::vector<PortableEventRow> events;
  std::vector<IntegrityCheckpoint> checkpoints;
  std::optional<std::string> chain_head_hash;  // none without events

  bool operator==(const HistorySnapshot&) const = default;
};

namespace vellum_portability {

using Error = HistoryPortabilityError;

// A ledger store error as the portability kind of the same name.
HistoryPortabilityError from_store(StoreError error);

// ---- texts ------------------------------------------------------------------

// One compact JSON line per row, members in declaration order, each line
// ended by a line feed; no rows give the empty text. Fails (vellum_invalid)
// only on a text member that is not valid UTF-8.
std::expected<std::string, Error> jsonl(std::span<const PortableEventRow> rows);
std::expected<std::string, Error> jsonl(std::span<const IntegrityCheckpoint> checkpoints);

// The rows of a JSONL text in line order. Lines end at a line feed (a
// carriage return before it goes with it); empty lines are skipped; every
// other line must be one whole row object (checkpoint lines skip unknown
// keys, event lines refuse them). The first line that does not read fails
// the whole text with vellum_invalid.
template <typename Row>
std::expected<std::vector<Row>, Error> parse_jsonl(std::string_view text);
template <>
std::expected<std::vector<PortableEventRow>, Error> parse_jsonl<PortableEventRow>(std::string_view text);
template <>
std::expected<std::vector<IntegrityCheckpoint>, Error> parse_jsonl<IntegrityCheckpoint>(std::string_view text);

// The package's bytes: pretty JSON, members in record order, no final line
// feed. vellum_invalid on a text that is not valid UTF-8,
// vellum_export_too_large for a result longer than kMaxPackageBytes.
std::expected<std::string, Error> package_text(const HistoryPackage& package);
std::expected<std::string, Error> slice_package_text(const HistorySlicePackage& package);

// Form only (keys, types, presence): every check of values is made by the
// verified readers below. vellum_invalid for anything that does not read.
std::expected<HistoryPackage, Error> read_package(std::string_view text);
std::expected<HistorySlicePackage, Error> read_slice_package(std::string_view text);

// ---- hashes and the clock ---------------------------------------------------

std::string sha256_hex(std::string_view bytes);
// The seals: SHA-256 over the schema tag, a line feed and the canonical JSON
// of every other manifest field (absent ones as null).
std::expected<std::string, Error> manifest_hash(const HistoryManifest& manifest);
std::expected<std::string, Error> slice_manifest_hash(const HistorySliceManifest& manifest);
// Milliseconds since the epoch from the core clock; vellum_store_failed
// before the epoch or beyond the signed 64-bit range.
std::expected<std::int64_t, Error> now_unix_ms();

// ---- verification -----------------------------------------------------------

// The rows must be the project's chain from position 1; answers the last
// row's event hash (none for no rows). vellum_integrity_failed at the first
// row that does not verify.
std::expected<std::optional<std::string>, Error> verify_events(std::string_view project_id,
                                                               std::span<const PortableEventRow> rows);
// The rows must continue the chain after `range_predecessor_hash` at
// `first_chain_position`; answers the last row's event hash. A start that
// no walk can begin from (a predecessor that is not hash text, a position
// below 1, no rows) is vellum_invalid.
std::expected<std::string, Error> verify_event_slice(std::string_view project_id, std::int64_t first_chain_position,
                                                     std::string_view range_predecessor_hash,
                                                     std::span<const PortableEventRow> rows);
// The checkpoint chain over rows that verify_events accepted (the row at
// index p - 1 holds chain position p).
std::expected<void, Error> verify_checkpoints(std::string_view project_id, std::span<const PortableEventRow> rows,
                                              std::span<const IntegrityCheckpoint> checkpoints);

// ---- verified reading -------------------------------------------------------

// A full package accepted only when its seal, digests, counts, positions,
// hash chain and checkpoint chain all hold; the project is the manifest's.
std::expected<HistorySnapshot, Error> parse_verified_package(std::string_view text);
// A slice package accepted only when its seal, digest, counts, positions,
// chain from its range predecessor and its anchor all hold; answered as read.
std::expected<HistorySlicePackage, Error> parse_verified_slice_package(std::string_view text);

// ---- the ledger ----------------------------------------------------------------

// The project's history after the ledger's full walk, read back and
// verified again; an event appended between the walk and the read makes the
// heads differ and fails with vellum_integrity_failed.
std::expected<HistorySnapshot, Error> export_snapshot(std::string_view project_id);

}  // namespace vellum_portability

// What an export hands to its caller. The head, the count and the scope are
// those of the package as the self-check read it back.
struct VerifiedExport {
  std::string package_bytes;  // pretty JSON, at most kMaxPackageBytes
  std::string scope;          // "FULL_PROJECT" or the slice's export scope
  std::optional<std::string> chain_head_hash;  // slice: the source chain head
  std::uint64_t event_count = 0;               // events in the package
};

struct ImportOutcome {
  std::optional<std::string> chain_head_hash;  // the project's head after the import
  std::uint64_t inserted_event_count = 0;      // events this import inserted (0: all were there)
  std::uint64_t event_count = 0;               // the project's events after the import
};

namespace vellum_portability {

// A full package (with an integrity checkpoint appended first when the
// newest does not cover the last event) or a slice of the newest events,
// written and then read back by the verified readers before it is handed
// out.
//
// Two refusals come before anything is recorded or written. Every row of
// the package is held to `vellum_store::truth_readable`, as an import holds
// the rows it inserts: one that an import would refuse fails the export
// with vellum_invalid. And the package's length is known before it is
// written: a full export counts the event lines against `limit` while it
// reads them and stops at the one that passes it, then counts the whole
// package, the checkpoint it would append included; a package longer than
// `limit` is vellum_export_too_large. `limit` is the package limit; tests
// pass a smaller one.
std::expected<VerifiedExport, Error> build_verified_export(std::string_view project_id, HistoryExportScope scope,
                                                           std::size_t limit = kMaxPackageBytes);

// A full package whose project's local history is a prefix of it: what the
// package has beyond is appended (events, then checkpoints). A local history
// that is longer or differs is vellum_integrity_conflict.
std::expected<ImportOutcome, Error> import_verified_package(std::string_view text);
// A slice that attaches at its range predecessor: the rows it shares with
// the local chain must be equal, the rest is appended. A ledger that does
// not reach the slice is vellum_partial_import_missing_anchor; every
// conflict is vellum_partial_import_conflict.
std::expected<ImportOutcome, Error> import_verified_slice(std::string_view text);

// Both imports hold every new row to `vellum_store::truth_readable` before
// the commit: one row that the projection or the chronicle could not read
// refuses the whole package with vellum_invalid.

}  // namespace vellum_portability
}  // namespace pavo
