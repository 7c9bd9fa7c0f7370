/*
 * Writes a project's hash-chained event rows and integrity checkpoints as a JSON package, and
 * reads such a package back with its contents checked. A package is a manifest plus JSONL texts
 * carried as JSON strings; the full form holds events and checkpoints, the slice form a later
 * stretch of the chain with an optional anchor checkpoint. On the way out, rows become JSONL, the
 * texts' digests go into the manifest, and the manifest is sealed by a tagged hash over its other
 * fields. On the way in, the seal and digests are compared first, then the lines are parsed, the
 * chain is walked from event to event, and the manifest's counts, positions and head are matched
 * with what was found. The length functions predict a package's size without writing its event
 * lines, so they have to follow the writers exactly.
 */
#include "portability/vellum_portability.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "portability/vellum_portability_internal.h"
#include "writes/write_ledger.h"

namespace pavo {

namespace {
// Indexed by the numeric value of HistoryPortabilityError in `code`, without a bounds check. The
// order must follow the enumerators, and a new enumerator needs its text at the same place.
constexpr std::array<std::string_view, 8> kErrorCodes = {
    "vellum_invalid",
    "vellum_version_unsupported",
    "vellum_integrity_conflict",
    "vellum_store_failed",
    "vellum_integrity_failed",
    "vellum_partial_import_missing_anchor",
    "vellum_partial_import_conflict",
    "vellum_export_too_large",
};

// The index of a word is the numeric value of its scope: `parse` casts the index to Value and
// `word` indexes with the value. Reordering one side without the other would silently swap scopes.
// The words are also file format, since a slice manifest whose export_scope is not found here is
// refused.
constexpr std::array<std::string_view, 8> kScopeWords = {
    "FULL_PROJECT", "LAST_100", "LAST_200", "LAST_300", "LAST_500", "LAST_1000", "LAST_2000",
    "SINCE_LATEST_CHECKPOINT",
};
}  // namespace

std::string_view code(HistoryPortabilityError error) { return kErrorCodes[static_cast<std::size_t>(error)]; }

// The match is exact, so case and surrounding spaces count. "LAST_200" is found at index 2 and
// becomes the Value with number 2, which `word` turns back into the same text.
std::optional<HistoryExportScope> HistoryExportScope::parse(std::string_view word) {
  for (std::size_t i = 0; i < kScopeWords.size(); ++i) {
    if (kScopeWords[i] == word) return HistoryExportScope(static_cast<Value>(i));
  }
  return std::nullopt;
}

std::string_view HistoryExportScope::word() const { return kScopeWords[static_cast<std::size_t>(value_)]; }

namespace vellum_portability {

using json::Json;
using json::OrderedJson;

namespace {

// ---- rows as JSON -------------------------------------------------------------

OrderedJson row_to_json(const PortableEventRow& r) {
  // These members have to agree with `text_members` and `kRowKeys`: `package_line_bytes` works out
  // the length of this line from those two lists without building it. A member added only here
  // would make the predicted package length too small.
  OrderedJson j = OrderedJson::object();
  j["event_id"] = r.event_id;
  j["project_id"] = r.project_id;
  j["occurred_at"] = r.occurred_at;
  j["recorded_at"] = r.recorded_at;
  j["producer_type"] = r.producer_type;
  j["producer_instance_id"] = r.producer_instance_id;
  j["producer_event_id"] = r.producer_event_id;
  j["truth_json"] = r.truth_json;
  j["canonical_immutable_json"] = r.canonical_immutable_json;
  j["chain_position"] = r.chain_position;
  j["predecessor_hash"] = r.predecessor_hash;
  j["event_hash"] = r.event_hash;
  return j;
}

// Every member of a row but `chain_position`.
std::array<const std::string*, 11> text_members(const PortableEventRow& r) {
  // Pointers into `r`, valid only as long as the row lives and is not moved. Both the UTF-8 check
  // and the length count go through this list, so a text member missing here would be neither
  // checked nor counted.
  return {&r.event_id,          &r.project_id,         &r.occurred_at,
          &r.recorded_at,       &r.producer_type,      &r.producer_instance_id,
          &r.producer_event_id, &r.truth_json,         &r.canonical_immutable_json,
          &r.predecessor_hash,  &r.event_hash};
}

bool all_text_valid(const PortableEventRow& r) {
  for (const std::string* s : text_members(r)) {
    if (!text::valid_utf8(*s)) return false;
  }
  return true;
}

// The numeric members need no check. A text member added to the checkpoint has to be added here as
// well, or `jsonl_of` would no longer notice ill-formed bytes in it.
bool all_text_valid(const IntegrityCheckpoint& c) {
  for (const std::string* s : {&c.checkpoint_id, &c.project_id, &c.first_event_hash, &c.last_event_hash,
                               &c.previous_checkpoint_hash, &c.schema_version, &c.checkpoint_hash}) {
    if (!text::valid_utf8(*s)) return false;
  }
  return true;
}

// The compact writer would replace ill-formed bytes; a package must carry
// exactly what the ledger holds, so such a text fails the write instead.
template <typename Row>
std::expected<std::string, Error> jsonl_of(std::span<const Row> rows, OrderedJson (*to_json)(const Row&)) {
  // Each row ends in a line feed, the last one too, and no rows give an empty text. The manifest's
  // digests are taken over exactly these bytes, so any change of layout here changes the digest.
  // One bad row fails the whole text; nothing partial is returned.
  std::string out;
  for (const Row& row : rows) {
    if (!all_text_valid(row)) return fail(Error::vellum_invalid);
    out += json::compact(to_json(row));
    out += '\n';
  }
  return out;
}

// The reads are not checked one by one: the reader is asked once, at finish(), whether the object
// was acceptable. Until then the fields of `row` mean nothing, so no decision may be based on them
// earlier.
std::optional<PortableEventRow> row_from_json(const Json& value) {
  json::ObjectReader r(value);
  PortableEventRow row;
  row.event_id = r.string("event_id");
  row.project_id = r.string("project_id");
  row.occurred_at = r.string("occurred_at");
  row.recorded_at = r.string("recorded_at");
  row.producer_type = r.string("producer_type");
  row.producer_instance_id = r.string("producer_instance_id");
  row.producer_event_id = r.string("producer_event_id");
  row.truth_json = r.string("truth_json");
  row.canonical_immutable_json = r.string("canonical_immutable_json");
  row.chain_position = r.i64("chain_position");
  row.predecessor_hash = r.string("predecessor_hash");
  row.event_hash = r.string("event_hash");
  if (!r.finish()) return std::nullopt;
  return row;
}

// The ledger's checkpoint reader also takes the array form; packages carry
// objects only.
std::optional<IntegrityCheckpoint> checkpoint_object(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto c = vellum_store::checkpoint_from_json(value);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// Lets `parse_lines` choose the reader by row type. There is no general definition, so a further
// row type needs its own specialisation before it can be parsed.
template <typename Row>
std::optional<Row> read_row(const Json& value);
template <>
std::optional<PortableEventRow> read_row<PortableEventRow>(const Json& value) {
  return row_from_json(value);
}
template <>
std::optional<IntegrityCheckpoint> read_row<IntegrityCheckpoint>(const Json& value) {
  return checkpoint_object(value);
}

// Splits at line feeds, drops one carriage return before each, and skips empty lines. For
// "a\r\n\nb" the loop takes "a" and goes on at 3, finds an empty line there and goes on at 4, then
// takes "b" as a last line without a line feed. The first line that does not parse or has the
// wrong shape fails the whole text, so a caller never gets a shortened list.
template <typename Row>
std::expected<std::vector<Row>, Error> parse_lines(std::string_view text) {
  std::vector<Row> rows;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(at);
      at = text.size();
    } else {
      line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.empty()) continue;
    auto value = json::read_strict(line);
    if (!value) return fail(Error::vellum_invalid);
    auto row = read_row<Row>(*value);
    if (!row) return fail(Error::vellum_invalid);
    rows.push_back(std::move(*row));
  }
  return rows;
}

// ---- package records ----------------------------------------------------------

// An optional field is written, and hashed, as null; never left out.
template <typename J = Json, typename T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// A manifest field lives in three places: here, in `manifest_from_json` and in `manifest_hash`. A
// field missing from the hash could change without breaking the seal; one missing from the reader
// would be lost on the way in. Only manifest_hash itself stays out of the hash.
OrderedJson manifest_to_json(const HistoryManifest& m) {
  OrderedJson j = OrderedJson::object();
  j["export_schema_version"] = m.export_schema_version;
  j["project_id"] = m.project_id;
  j["canonical_event_schema_versions"] = m.canonical_event_schema_versions;
  j["event_count"] = m.event_count;
  j["first_chain_position"] = or_null<OrderedJson>(m.first_chain_position);
  j["last_chain_position"] = or_null<OrderedJson>(m.last_chain_position);
  j["chain_head_hash"] = or_null<OrderedJson>(m.chain_head_hash);
  j["checkpoint_count"] = m.checkpoint_count;
  j["latest_checkpoint_hash"] = or_null<OrderedJson>(m.latest_checkpoint_hash);
  j["event_payload_file_sha256"] = m.event_payload_file_sha256;
  j["checkpoint_file_sha256"] = m.checkpoint_file_sha256;
  j["exported_at_unix_ms"] = m.exported_at_unix_ms;
  j["integrity_status_at_export"] = m.integrity_status_at_export;
  j["manifest_hash"] = m.manifest_hash;
  return j;
}

// Goes together with `slice_manifest_from_json` and `slice_manifest_hash` in the same way.
// Position fields are plain numbers here, not optional ones, because a verified slice holds at
// least one event.
OrderedJson slice_manifest_to_json(const HistorySliceManifest& m) {
  OrderedJson j = OrderedJson::object();
  j["export_schema_version"] = m.export_schema_version;
  j["project_id"] = m.project_id;
  j["export_scope"] = m.export_scope;
  j["source_chain_head_hash"] = m.source_chain_head_hash;
  j["event_count"] = m.event_count;
  j["first_chain_position"] = m.first_chain_position;
  j["last_chain_position"] = m.last_chain_position;
  j["range_predecessor_hash"] = m.range_predecessor_hash;
  j["anchor_checkpoint"] =
      m.anchor_checkpoint ? vellum_store::checkpoint_to_json(*m.anchor_checkpoint) : OrderedJson(nullptr);
  j["event_payload_file_sha256"] = m.event_payload_file_sha256;
  j["exported_at_unix_ms"] = m.exported_at_unix_ms;
  j["integrity_status_at_export"] = m.integrity_status_at_export;
  j["manifest_hash"] = m.manifest_hash;
  return j;
}

// The JSONL texts go in as strings, so the package writer escapes them as a whole. The digests in
// the manifest are over the texts before that escaping, which is also what the reader gets back
// after parsing.
OrderedJson package_json(const HistoryPackage& package) {
  OrderedJson j = OrderedJson::object();
  j["manifest"] = manifest_to_json(package.manifest);
  j["events_jsonl"] = package.events_jsonl;
  j["checkpoints_jsonl"] = package.checkpoints_jsonl;
  return j;
}

OrderedJson slice_package_json(const HistorySlicePackage& package) {
  OrderedJson j = OrderedJson::object();
  j["manifest"] = slice_manifest_to_json(package.manifest);
  j["events_jsonl"] = package.events_jsonl;
  return j;
}

// The limit is the one `read_document` applies, so a text that passes here is not refused for its
// length when it is read again. A package of exactly kMaxPackageBytes still passes.
std::expected<std::string, Error> pretty_package(const OrderedJson& package) {
  auto text = json::pretty(package);
  if (!text) return fail(Error::vellum_invalid);
  if (text->size() > kMaxPackageBytes) return fail(Error::vellum_export_too_large);
  return std::move(*text);
}

// ---- package lengths ------------------------------------------------------------
//
// An export knows the length of its package before it writes it. The
// manifest is measured as it will be written (its digests and seal are hash
// text, 64 characters whatever they hold); the JSONL texts are counted line
// by line. A JSONL text is a string inside the package, so each text member
// of a line is escaped twice: once in the line, then with the whole line.

// The bytes `text` takes in the package as a text member of a JSONL line,
// quotes not counted.
std::size_t twice_escaped_bytes(std::string_view text) {
  std::size_t n = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      // Two bytes in the line, four in the package.
      case '"':
      case '\\': n += 3; break;
      // The short escapes: two bytes in the line, three in the package.
      case 0x08:
      case 0x09:
      case 0x0A:
      case 0x0C:
      case 0x0D: n += 2; break;
      // Six bytes in the line, seven in the package.
      default: n += 6;
    }
  }
  return n;
}

// The bytes `text` takes inside a JSON string, quotes not counted.
std::size_t escaped_bytes(std::string_view text) {
  std::size_t n = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
  return n;
}

// The start value covers the first digit and, for a negative number, the sign; each division by
// ten adds one digit, so 1234 gives 1 + 3 = 4. The magnitude is formed in unsigned arithmetic
// because negating the smallest int64 would overflow; that value gives 20 bytes.
std::size_t decimal_bytes(std::int64_t value) {
  std::size_t n = value < 0 ? 2 : 1;
  std::uint64_t rest = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (; rest >= 10; rest /= 10) ++n;
  return n;
}

// The member names of an event line, as `row_to_json` writes them.
constexpr std::array<std::string_view, 12> kRowKeys = {
    "event_id",          "project_id",     "occurred_at",
    "recorded_at",       "producer_type",  "producer_instance_id",
    "producer_event_id", "truth_json",     "canonical_immutable_json",
    "chain_position",    "predecessor_hash", "event_hash",
};

// The raw sizes are enough because no key contains a character that JSON escapes. The twelve keys
// add up to 164 bytes.
constexpr std::size_t row_key_bytes() {
  std::size_t n = 0;
  for (std::string_view key : kRowKeys) n += key.size();
  return n;
}

}  // namespace

// One event line in the package, its line feed included: the braces, a
// comma between members, each key as \"key\": and each text as \"...\",
// the position as digits, and the line feed as \n.
std::size_t package_line_bytes(const PortableEventRow& row) {
  // With twelve keys the fixed part is 2 braces + 11 commas + 164 key bytes + 12 * 5 for the
  // escaped quotes and colons + 2 for the line feed = 239. Each of the eleven texts then adds 4
  // bytes of escaped quotes besides its content, so a row of empty texts at position 7 takes 239 +
  // 44 + 1 = 284 bytes.
  std::size_t n = 2 + (kRowKeys.size() - 1) + row_key_bytes() + kRowKeys.size() * 5 + 2;
  for (const std::string* member : text_members(row)) n += 4 + twice_escaped_bytes(*member);
  return n + decimal_bytes(row.chain_position);
}

// One checkpoint line in the package, its line feed included; checkpoints
// are few, so the line is written to be measured.
std::size_t package_line_bytes(const IntegrityCheckpoint& checkpoint) {
  // The compact line already holds the first escaping, so counting it once more gives its size in
  // the package. The 2 is the line feed, written as \n inside the string.
  return escaped_bytes(json::compact(vellum_store::checkpoint_to_json(checkpoint))) + 2;
}

// The length of the full package with manifest `m`, event lines that take
// `event_bytes` and these checkpoints; `m`'s digests and seal need not be
// filled yet.
std::expected<std::size_t, Error> full_package_bytes(HistoryManifest m, std::size_t event_bytes,
                                                     std::span<const IntegrityCheckpoint> checkpoints) {
  // Any text of 64 characters would do for the three hashes, as only the length matters. All other
  // fields must already hold their final values: the digits of the counts, positions and time, and
  // whether the optional fields are null, change the size. The empty JSONL texts contribute their
  // quotes to the skeleton, so just their escaped content is added. `m` is a copy, so the caller's
  // manifest keeps its own hashes.
  m.event_payload_file_sha256 = m.checkpoint_file_sha256 = m.manifest_hash = std::string(kGenesis);
  auto skeleton = json::pretty(package_json(HistoryPackage{std::move(m), {}, {}}));
  if (!skeleton) return fail(Error::vellum_invalid);
  std::size_t n = skeleton->size() + event_bytes;
  for (const IntegrityCheckpoint& c : checkpoints) n += package_line_bytes(c);
  return n;
}

// There is no checkpoint sum here: the anchor is part of the manifest and is measured with it, so
// it must be set before the call.
std::expected<std::size_t, Error> slice_package_bytes(HistorySliceManifest m, std::size_t event_bytes) {
  m.event_payload_file_sha256 = m.manifest_hash = std::string(kGenesis);
  auto skeleton = json::pretty(slice_package_json(HistorySlicePackage{std::move(m), {}}));
  if (!skeleton) return fail(Error::vellum_invalid);
  return skeleton->size() + event_bytes;
}

namespace {

// Checks shape only. Whether the positions, hashes and counts agree with the events is decided in
// `parse_verified_package`, so a manifest straight from here must not be relied on.
std::optional<HistoryManifest> manifest_from_json(const Json& value) {
  json::ObjectReader r(value);
  HistoryManifest m;
  m.export_schema_version = r.string("export_schema_version");
  m.project_id = r.string("project_id");
  m.canonical_event_schema_versions = r.string_list("canonical_event_schema_versions");
  m.event_count = r.u64("event_count");
  m.first_chain_position = r.opt_i64("first_chain_position");
  m.last_chain_position = r.opt_i64("last_chain_position");
  m.chain_head_hash = r.opt_string("chain_head_hash");
  m.checkpoint_count = r.u64("checkpoint_count");
  m.latest_checkpoint_hash = r.opt_string("latest_checkpoint_hash");
  m.event_payload_file_sha256 = r.string("event_payload_file_sha256");
  m.checkpoint_file_sha256 = r.string("checkpoint_file_sha256");
  m.exported_at_unix_ms = r.i64("exported_at_unix_ms");
  m.integrity_status_at_export = r.string("integrity_status_at_export");
  m.manifest_hash = r.string("manifest_hash");
  if (!r.finish()) return std::nullopt;
  return m;
}

std::optional<HistorySliceManifest> slice_manifest_from_json(const Json& value) {
  json::ObjectReader r(value);
  HistorySliceManifest m;
  m.export_schema_version = r.string("export_schema_version");
  m.project_id = r.string("project_id");
  m.export_scope = r.string("export_scope");
  m.source_chain_head_hash = r.string("source_chain_head_hash");
  m.event_count = r.u64("event_count");
  m.first_chain_position = r.i64("first_chain_position");
  m.last_chain_position = r.i64("last_chain_position");
  m.range_predecessor_hash = r.string("range_predecessor_hash");
  // Optional: absent or null is no anchor; anything else must be a
  // checkpoint object.
  if (r.has("anchor_checkpoint")) {
    const Json anchor = r.value("anchor_checkpoint");
    if (!anchor.is_null()) {
      auto checkpoint = checkpoint_object(anchor);
      if (!checkpoint) return std::nullopt;
      m.anchor_checkpoint = std::move(*checkpoint);
    }
  }
  m.event_payload_file_sha256 = r.string("event_payload_file_sha256");
  m.exported_at_unix_ms = r.i64("exported_at_unix_ms");
  m.integrity_status_at_export = r.string("integrity_status_at_export");
  m.manifest_hash = r.string("manifest_hash");
  if (!r.finish()) return std::nullopt;
  return m;
}

// Reads the text before anything else looks at it; too long is refused
// unparsed.
std::expected<Json, Error> read_document(std::string_view text) {
  // The limit applies before trailing white space is dropped, so a text that is too long only
  // because of trailing spaces is refused too.
  if (text.size() > kMaxPackageBytes) return fail(Error::vellum_invalid);
  // White space after the value is allowed; dropping it here costs a tight
  // loop instead of the parser's character-by-character walk.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t')) {
    --end;
  }
  text = text.substr(0, end);
  auto value = json::read_strict(text);
  if (!value) return fail(Error::vellum_invalid);
  return std::move(*value);
}

// ---- hashing ------------------------------------------------------------------

std::expected<std::string, Error> sealed_hash(std::string_view tag, const Json& body) {
  // The hashed bytes are the tag, one line feed and the canonical text of the body. The tag keeps
  // the two manifest kinds apart: the same body sealed under the other schema version gives a
  // different hash. Changing any of the three parts makes existing packages fail their seal check.
  auto text = vellum_store::canonical_json(body);
  if (!text) return fail(from_store(text.error()));
  hash::Sha256 h;
  h.update(tag);
  h.update("\n", 1);
  h.update(*text);
  return h.finish_hex();
}

// ---- verification -------------------------------------------------------------

// Checks 6 to 12 of one row: its truth is one canonical object naming the
// project and the row's event, its immutable text is that truth with the
// predecessor bound in, and its event hash is recomputed.
std::expected<void, Error> verify_row_content(std::string_view project_id, const PortableEventRow& row) {
  // An empty object is refused along with anything that is not an object. `row.truth_json` is the
  // text under test; `truth` is its parsed form, which is used up further down.
  auto truth = json::read_strict(row.truth_json);
  if (!truth || !truth->is_object() || truth->empty()) return fail(Error::vellum_integrity_failed);
  if (vellum_store::json_object_text(*truth, "project_id") != project_id) return fail(Error::vellum_integrity_failed);
  if (vellum_store::json_object_text(*truth, "event_id") != row.event_id) return fail(Error::vellum_integrity_failed);
  // Writing the parsed value again and comparing it with the stored text admits one spelling only:
  // the same members in a different order parse to an equal object but fail here. This has to come
  // before `truth` is moved into `immutable_value`.
  auto canonical = vellum_store::canonical_json(*truth);
  if (!canonical) return fail(from_store(canonical.error()));
  if (*canonical != row.truth_json) return fail(Error::vellum_integrity_failed);
  auto immutable = vellum_store::canonical_json(vellum_store::immutable_value(std::move(*truth), row.predecessor_hash));
  if (!immutable) return fail(from_store(immutable.error()));
  if (*immutable != row.canonical_immutable_json) return fail(Error::vellum_integrity_failed);
  // The hash covers the predecessor's hash as well as the row's own text. Altering an early row
  // therefore changes its hash, and the next row's predecessor no longer matches in `walk`.
  if (vellum_store::event_hash(row.predecessor_hash, row.canonical_immutable_json) != row.event_hash) {
    return fail(Error::vellum_integrity_failed);
  }
  return {};
}

// Walks rows from `expected_position` after `expected_predecessor`.
// `check_predecessor_text` also checks each predecessor's characters; a
// slice skips it, its start having been checked before the walk and every
// later predecessor being equal to a checked event hash.
std::expected<std::optional<std::string>, Error> walk(std::string_view project_id, std::int64_t expected_position,
                                                      std::string_view expected_predecessor,
                                                      std::span<const PortableEventRow> rows,
                                                      bool check_predecessor_text) {
  // Returns the hash of the last row, or nothing when there are no rows; an empty span is a
  // success at this level. Starting at position 5, the rows must be 5, 6, 7 and so on: a gap, a
  // repeat or a changed order fails at the first row that is not the expected one.
  std::string expected_prev(expected_predecessor);
  std::optional<std::string> head;
  for (const PortableEventRow& row : rows) {
    // The plain comparisons come before `verify_row_content`, which parses and hashes, so a row in
    // the wrong place is refused without that work.
    if (row.project_id != project_id) return fail(Error::vellum_integrity_failed);
    if (row.chain_position != expected_position) return fail(Error::vellum_integrity_failed);
    if (row.predecessor_hash != expected_prev) return fail(Error::vellum_integrity_failed);
    if (check_predecessor_text && !hash::valid_hash_text(row.predecessor_hash)) {
      return fail(Error::vellum_integrity_failed);
    }
    if (!hash::valid_hash_text(row.event_hash)) return fail(Error::vellum_integrity_failed);
    if (auto ok = verify_row_content(project_id, row); !ok) return fail(ok.error());
    // Moved on only after the row's content has been verified, so the next row is compared with a
    // recomputed hash and not with a merely claimed one.
    expected_prev = row.event_hash;
    head = row.event_hash;
    // A row at the largest position leaves no next position: the chain
    // cannot be continued, and the row itself fails.
    if (expected_position == std::numeric_limits<std::int64_t>::max()) {
      return fail(Error::vellum_integrity_failed);
    }
    ++expected_position;
  }
  return head;
}

}  // namespace

// Translates the ledger's errors one to one. There is no default label, so a compiler that warns
// about unhandled enumerators points to a missing case; the return after the switch covers a value
// outside the enumeration.
HistoryPortabilityError from_store(StoreError error) {
  switch (error) {
    case StoreError::vellum_invalid: return Error::vellum_invalid;
    case StoreError::vellum_version_unsupported: return Error::vellum_version_unsupported;
    case StoreError::vellum_integrity_conflict: return Error::vellum_integrity_conflict;
    case StoreError::vellum_store_failed: return Error::vellum_store_failed;
    case StoreError::vellum_integrity_failed: return Error::vellum_integrity_failed;
  }
  return Error::vellum_store_failed;
}

// ---- texts --------------------------------------------------------------------

std::expected<std::string, Error> jsonl(std::span<const PortableEventRow> rows) {
  return jsonl_of<PortableEventRow>(rows, &row_to_json);
}

std::expected<std::string, Error> jsonl(std::span<const IntegrityCheckpoint> checkpoints) {
  return jsonl_of<IntegrityCheckpoint>(checkpoints, &vellum_store::checkpoint_to_json);
}

template <>
std::expected<std::vector<PortableEventRow>, Error> parse_jsonl<PortableEventRow>(std::string_view text) {
  return parse_lines<PortableEventRow>(text);
}

template <>
std::expected<std::vector<IntegrityCheckpoint>, Error> parse_jsonl<IntegrityCheckpoint>(std::string_view text) {
  return parse_lines<IntegrityCheckpoint>(text);
}

// Fails with vellum_export_too_large when the finished text is over the limit. It writes the
// manifest as given, so the digests and the seal must have been filled in before.
std::expected<std::string, Error> package_text(const HistoryPackage& package) {
  return pretty_package(package_json(package));
}

std::expected<std::string, Error> slice_package_text(const HistorySlicePackage& package) {
  return pretty_package(slice_package_json(package));
}

// Takes the package apart without verifying it: neither seal, digests nor chain are looked at
// here. `parse_verified_package` builds on this and adds those checks.
std::expected<HistoryPackage, Error> read_package(std::string_view text) {
  auto value = read_document(text);
  if (!value) return fail(value.error());
  json::ObjectReader r(*value);
  HistoryPackage package;
  const Json* manifest = r.object("manifest");
  package.events_jsonl = r.string("events_jsonl");
  package.checkpoints_jsonl = r.string("checkpoints_jsonl");
  // `manifest` may be followed only after this check, which rules out a package without a manifest
  // object. `value` has to stay alive until the manifest has been read.
  if (!r.finish()) return fail(Error::vellum_invalid);
  auto m = manifest_from_json(*manifest);
  if (!m) return fail(Error::vellum_invalid);
  package.manifest = std::move(*m);
  return package;
}

std::expected<HistorySlicePackage, Error> read_slice_package(std::string_view text) {
  auto value = read_document(text);
  if (!value) return fail(value.error());
  json::ObjectReader r(*value);
  HistorySlicePackage package;
  const Json* manifest = r.object("manifest");
  package.events_jsonl = r.string("events_jsonl");
  if (!r.finish()) return fail(Error::vellum_invalid);
  auto m = slice_manifest_from_json(*manifest);
  if (!m) return fail(Error::vellum_invalid);
  package.manifest = std::move(*m);
  return package;
}

// ---- hashes and the clock -------------------------------------------------------

std::string sha256_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

// Covers each field except manifest_hash, which holds the result. The two file digests must be set
// before this is called, since through them the seal also binds the JSONL texts. Absent optional
// fields are hashed as null, so "no head" is itself a sealed statement.
std::expected<std::string, Error> manifest_hash(const HistoryManifest& m) {
  Json body = Json::object();
  body["export_schema_version"] = m.export_schema_version;
  body["project_id"] = m.project_id;
  body["canonical_event_schema_versions"] = m.canonical_event_schema_versions;
  body["event_count"] = m.event_count;
  body["first_chain_position"] = or_null(m.first_chain_position);
  body["last_chain_position"] = or_null(m.last_chain_position);
  body["chain_head_hash"] = or_null(m.chain_head_hash);
  body["checkpoint_count"] = m.checkpoint_count;
  body["latest_checkpoint_hash"] = or_null(m.latest_checkpoint_hash);
  body["event_payload_file_sha256"] = m.event_payload_file_sha256;
  body["checkpoint_file_sha256"] = m.checkpoint_file_sha256;
  body["exported_at_unix_ms"] = m.exported_at_unix_ms;
  body["integrity_status_at_export"] = m.integrity_status_at_export;
  return sealed_hash(kExportSchemaVersion, body);
}

// The same rule as for `manifest_hash`, under the slice's own tag: all fields but the seal go in,
// so the event digest has to be filled first.
std::expected<std::string, Error> slice_manifest_hash(const HistorySliceManifest& m) {
  Json body = Json::object();
  body["export_schema_version"] = m.export_schema_version;
  body["project_id"] = m.project_id;
  body["export_scope"] = m.export_scope;
  body["source_chain_head_hash"] = m.source_chain_head_hash;
  body["event_count"] = m.event_count;
  body["first_chain_position"] = m.first_chain_position;
  body["last_chain_position"] = m.last_chain_position;
  body["range_predecessor_hash"] = m.range_predecessor_hash;
  // The whole anchor, its own hash included: changing any of it breaks the
  // seal. Member order does not matter, the hashed text is canonical.
  body["anchor_checkpoint"] =
      m.anchor_checkpoint ? Json(vellum_store::checkpoint_to_json(*m.anchor_checkpoint)) : Json(nullptr);
  body["event_payload_file_sha256"] = m.event_payload_file_sha256;
  body["exported_at_unix_ms"] = m.exported_at_unix_ms;
  body["integrity_status_at_export"] = m.integrity_status_at_export;
  return sealed_hash(kSliceSchemaVersion, body);
}

// A clock that cannot be read is reported as a store failure, so that no manifest gets a made-up
// export time.
std::expected<std::int64_t, Error> now_unix_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return fail(Error::vellum_store_failed);
  return *now;
}

// ---- verification -----------------------------------------------------------------

std::expected<std::optional<std::string>, Error> verify_events(std::string_view project_id,
                                                               std::span<const PortableEventRow> rows) {
  // A full history starts at position 1 with kGenesis as predecessor. A project without events is
  // valid and gives an empty head, which the manifest then has to show as null.
  return walk(project_id, 1, kGenesis, rows, /*check_predecessor_text=*/true);
}

std::expected<std::string, Error> verify_event_slice(std::string_view project_id, std::int64_t first_chain_position,
                                                     std::string_view range_predecessor_hash,
                                                     std::span<const PortableEventRow> rows) {
  // These are faults of the request, not of the chain, hence vellum_invalid. The start hash must
  // be checked here because the walk is told not to check predecessor texts. Refusing an empty
  // span also guarantees that the walk returns a head, which the double dereference below depends
  // on.
  if (!hash::valid_hash_text(range_predecessor_hash) || first_chain_position < 1 || rows.empty()) {
    return fail(Error::vellum_invalid);
  }
  auto head = walk(project_id, first_chain_position, range_predecessor_hash, rows,
                   /*check_predecessor_text=*/false);
  if (!head) return fail(head.error());
  return std::move(**head);
}

std::expected<void, Error> verify_checkpoints(std::string_view project_id, std::span<const PortableEventRow> rows,
                                              std::span<const IntegrityCheckpoint> checkpoints) {
  // Expects `rows` to have passed `verify_events`, so that position p is at index p - 1. With
  // checkpoints ending at 100 and 250, the second must have sequence 2 and count 150, and its
  // first and last hashes are those of rows[100] and rows[249], positions 101 and 250. Events
  // after the last checkpoint are allowed, and so is having no checkpoint.
  std::string expected_previous(kGenesis);
  std::int64_t previous_end = 0;
  std::int64_t sequence = 0;
  for (const IntegrityCheckpoint& c : checkpoints) {
    ++sequence;
    if (c.project_id != project_id) return fail(Error::vellum_integrity_failed);
    if (c.schema_version != vellum_store::kCheckpointSchemaVersion) return fail(Error::vellum_integrity_failed);
    if (c.checkpoint_sequence != sequence) return fail(Error::vellum_integrity_failed);
    if (c.previous_checkpoint_hash != expected_previous) return fail(Error::vellum_integrity_failed);
    if (c.chain_position_end <= previous_end) return fail(Error::vellum_integrity_failed);
    // previous_end >= 0 and the end is above it, so the difference fits.
    if (c.event_count_in_segment != c.chain_position_end - previous_end) return fail(Error::vellum_integrity_failed);
    auto recomputed = vellum_store::checkpoint_hash(c);
    if (!recomputed) return fail(from_store(recomputed.error()));
    if (*recomputed != c.checkpoint_hash) return fail(Error::vellum_integrity_failed);
    // Must come before the rows are indexed: once the end is within the rows, previous_end, which
    // is smaller, is a valid index as well. The end is above zero at this point, so the cast keeps
    // its value.
    if (static_cast<std::uint64_t>(c.chain_position_end) > rows.size()) return fail(Error::vellum_integrity_failed);
    if (c.first_event_hash != rows[static_cast<std::size_t>(previous_end)].event_hash) {
      return fail(Error::vellum_integrity_failed);
    }
    if (c.last_event_hash != rows[static_cast<std::size_t>(c.chain_position_end - 1)].event_hash) {
      return fail(Error::vellum_integrity_failed);
    }
    expected_previous = c.checkpoint_hash;
    previous_end = c.chain_position_end;
  }
  return {};
}

// ---- verified reading ---------------------------------------------------------------

std::expected<HistorySnapshot, Error> parse_verified_package(std::string_view text) {
  // The order matters. The seal shows that the manifest is intact, its digests then vouch for the
  // JSONL texts, and only after that are the lines parsed and the chain walked. Malformed input
  // gives vellum_invalid, while well-formed input that contradicts itself gives
  // vellum_integrity_failed.
  auto package = read_package(text);
  if (!package) return fail(package.error());
  const HistoryManifest& m = package->manifest;
  if (m.export_schema_version != kExportSchemaVersion) return fail(Error::vellum_integrity_failed);
  if (m.integrity_status_at_export != kIntegrityStatusVerified) return fail(Error::vellum_integrity_failed);
  if (!text::valid_text(m.project_id, 256)) return fail(Error::vellum_integrity_failed);
  auto seal = manifest_hash(m);
  if (!seal) return fail(seal.error());
  if (*seal != m.manifest_hash) return fail(Error::vellum_integrity_failed);
  // Compares bytes, not rows: JSONL with an added blank line would still parse to the same events
  // but is refused here.
  if (sha256_hex(package->events_jsonl) != m.event_payload_file_sha256) return fail(Error::vellum_integrity_failed);
  if (sha256_hex(package->checkpoints_jsonl) != m.checkpoint_file_sha256) {
    return fail(Error::vellum_integrity_failed);
  }
  auto events = parse_jsonl<PortableEventRow>(package->events_jsonl);
  if (!events) return fail(events.error());
  auto checkpoints = parse_jsonl<IntegrityCheckpoint>(package->checkpoints_jsonl);
  if (!checkpoints) return fail(checkpoints.error());
  auto head = verify_events(m.project_id, *events);
  if (!head) return fail(head.error());
  if (auto ok = verify_checkpoints(m.project_id, *events, *checkpoints); !ok) return fail(ok.error());
  if (m.event_count != events->size() || m.checkpoint_count != checkpoints->size()) {
    return fail(Error::vellum_integrity_failed);
  }
  // No events means that both positions must be null; a manifest claiming position 1 for an empty
  // history fails. For other histories an absent position differs from any number, so the
  // comparisons below also catch a null.
  if (events->empty()) {
    if (m.first_chain_position || m.last_chain_position) return fail(Error::vellum_integrity_failed);
  } else if (m.first_chain_position != events->front().chain_position ||
             m.last_chain_position != events->back().chain_position) {
    return fail(Error::vellum_integrity_failed);
  }
  // Both sides are optional, so an empty history matches only a null head.
  if (m.chain_head_hash != *head) return fail(Error::vellum_integrity_failed);
  const std::optional<std::string> latest =
      checkpoints->empty() ? std::nullopt : std::optional<std::string>(checkpoints->back().checkpoint_hash);
  if (m.latest_checkpoint_hash != latest) return fail(Error::vellum_integrity_failed);
  // Exactly one version is expected, even for a history without events; a list naming the right
  // version twice fails.
  if (m.canonical_event_schema_versions.size() != 1 ||
      m.canonical_event_schema_versions.front() != vellum_store::kEventSchemaVersion) {
    return fail(Error::vellum_integrity_failed);
  }
  // The project id is copied because `m` is a const reference into the package. The events and
  // checkpoints are moved, so they must not be read through the old variables after this.
  HistorySnapshot snapshot;
  snapshot.project_id = m.project_id;
  snapshot.events = std::move(*events);
  snapshot.checkpoints = std::move(*checkpoints);
  snapshot.chain_head_hash = std::move(*head);
  return snapshot;
}

std::expected<HistorySlicePackage, Error> parse_verified_slice_package(std::string_view text) {
  auto package = read_slice_package(text);
  if (!package) return fail(package.error());
  const HistorySliceManifest& m = package->manifest;
  if (m.export_schema_version != kSliceSchemaVersion) return fail(Error::vellum_integrity_failed);
  if (m.integrity_status_at_export != kIntegrityStatusVerified) return fail(Error::vellum_integrity_failed);
  if (!text::valid_text(m.project_id, 256)) return fail(Error::vellum_integrity_failed);
  if (!write_ledger::valid_hash(m.source_chain_head_hash) || !write_ledger::valid_hash(m.range_predecessor_hash)) {
    return fail(Error::vellum_integrity_failed);
  }
  // Being a known word is not enough: the scope must also count as a slice.
  auto scope = HistoryExportScope::parse(m.export_scope);
  if (!scope || !scope->is_slice()) return fail(Error::vellum_integrity_failed);
  auto seal = slice_manifest_hash(m);
  if (!seal) return fail(seal.error());
  if (*seal != m.manifest_hash) return fail(Error::vellum_integrity_failed);
  if (sha256_hex(package->events_jsonl) != m.event_payload_file_sha256) return fail(Error::vellum_integrity_failed);
  auto events = parse_jsonl<PortableEventRow>(package->events_jsonl);
  if (!events) return fail(events.error());
  // Emptiness is tested first because front() and back() below need at least one row.
  if (events->empty() || m.event_count != events->size()) return fail(Error::vellum_integrity_failed);
  if (events->front().chain_position != m.first_chain_position ||
      events->back().chain_position != m.last_chain_position) {
    return fail(Error::vellum_integrity_failed);
  }
  auto head = verify_event_slice(m.project_id, m.first_chain_position, m.range_predecessor_hash, *events);
  if (!head) return fail(head.error());
  // The last row must be the head of the source chain, so a slice always runs to the end of the
  // history it was taken from; a stretch from the middle is refused.
  if (*head != m.source_chain_head_hash) return fail(Error::vellum_integrity_failed);
  // The anchor has to end right before the slice. If the first event is at position 101, the
  // anchor must end at 100 and its last event hash must equal range_predecessor_hash. Its own hash
  // is then recomputed from its fields. A slice without an anchor is accepted too.
  if (m.anchor_checkpoint) {
    const IntegrityCheckpoint& anchor = *m.anchor_checkpoint;
    // The slice walk accepted first_chain_position >= 1, so the position
    // before it is representable.
    if (anchor.project_id != m.project_id || anchor.schema_version != vellum_store::kCheckpointSchemaVersion ||
        anchor.chain_position_end != m.first_chain_position - 1 ||
        anchor.last_event_hash != m.range_predecessor_hash) {
      return fail(Error::vellum_integrity_failed);
    }
    auto recomputed = vellum_store::checkpoint_hash(anchor);
    if (!recomputed) return fail(from_store(recomputed.error()));
    if (*recomputed != anchor.checkpoint_hash) return fail(Error::vellum_integrity_failed);
  }
  // Returns the package itself, not a snapshot, so a caller still has the manifest with its range
  // and anchor but has to parse the event lines again to get rows.
  return std::move(*package);
}

}  // namespace vellum_portability
}  // namespace pavo
