#include "portability/vellum_portability.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "core/clock.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/guard.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "stores/profile_layout.h"
#include "stores/profile_store.h"
#include "writes/write_ledger.h"

namespace pavo {

namespace {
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

constexpr std::array<std::string_view, 8> kScopeWords = {
    "FULL_PROJECT", "LAST_100", "LAST_200", "LAST_300", "LAST_500", "LAST_1000", "LAST_2000",
    "SINCE_LATEST_CHECKPOINT",
};
}  // namespace

std::string_view code(HistoryPortabilityError error) { return kErrorCodes[static_cast<std::size_t>(error)]; }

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

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

constexpr std::string_view kGenesis = vellum_store::kGenesisPredecessor;

// ---- rows as JSON -------------------------------------------------------------

OrderedJson row_to_json(const PortableEventRow& r) {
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
  std::string out;
  for (const Row& row : rows) {
    if (!all_text_valid(row)) return fail(Error::vellum_invalid);
    out += json::compact(to_json(row));
    out += '\n';
  }
  return out;
}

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

constexpr std::size_t row_key_bytes() {
  std::size_t n = 0;
  for (std::string_view key : kRowKeys) n += key.size();
  return n;
}

// One event line in the package, its line feed included: the braces, a
// comma between members, each key as \"key\": and each text as \"...\",
// the position as digits, and the line feed as \n.
std::size_t package_line_bytes(const PortableEventRow& row) {
  std::size_t n = 2 + (kRowKeys.size() - 1) + row_key_bytes() + kRowKeys.size() * 5 + 2;
  for (const std::string* member : text_members(row)) n += 4 + twice_escaped_bytes(*member);
  return n + decimal_bytes(row.chain_position);
}

// One checkpoint line in the package, its line feed included; checkpoints
// are few, so the line is written to be measured.
std::size_t package_line_bytes(const IntegrityCheckpoint& checkpoint) {
  return escaped_bytes(json::compact(vellum_store::checkpoint_to_json(checkpoint))) + 2;
}

// The length of the full package with manifest `m`, event lines that take
// `event_bytes` and these checkpoints; `m`'s digests and seal need not be
// filled yet.
std::expected<std::size_t, Error> full_package_bytes(HistoryManifest m, std::size_t event_bytes,
                                                     std::span<const IntegrityCheckpoint> checkpoints) {
  m.event_payload_file_sha256 = m.checkpoint_file_sha256 = m.manifest_hash = std::string(kGenesis);
  auto skeleton = json::pretty(package_json(HistoryPackage{std::move(m), {}, {}}));
  if (!skeleton) return fail(Error::vellum_invalid);
  std::size_t n = skeleton->size() + event_bytes;
  for (const IntegrityCheckpoint& c : checkpoints) n += package_line_bytes(c);
  return n;
}

std::expected<std::size_t, Error> slice_package_bytes(HistorySliceManifest m, std::size_t event_bytes) {
  m.event_payload_file_sha256 = m.manifest_hash = std::string(kGenesis);
  auto skeleton = json::pretty(slice_package_json(HistorySlicePackage{std::move(m), {}}));
  if (!skeleton) return fail(Error::vellum_invalid);
  return skeleton->size() + event_bytes;
}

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
  auto truth = json::read_strict(row.truth_json);
  if (!truth || !truth->is_object() || truth->empty()) return fail(Error::vellum_integrity_failed);
  if (vellum_store::json_object_text(*truth, "project_id") != project_id) return fail(Error::vellum_integrity_failed);
  if (vellum_store::json_object_text(*truth, "event_id") != row.event_id) return fail(Error::vellum_integrity_failed);
  auto canonical = vellum_store::canonical_json(*truth);
  if (!canonical) return fail(from_store(canonical.error()));
  if (*canonical != row.truth_json) return fail(Error::vellum_integrity_failed);
  auto immutable = vellum_store::canonical_json(vellum_store::immutable_value(std::move(*truth), row.predecessor_hash));
  if (!immutable) return fail(from_store(immutable.error()));
  if (*immutable != row.canonical_immutable_json) return fail(Error::vellum_integrity_failed);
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
  std::string expected_prev(expected_predecessor);
  std::optional<std::string> head;
  for (const PortableEventRow& row : rows) {
    if (row.project_id != project_id) return fail(Error::vellum_integrity_failed);
    if (row.chain_position != expected_position) return fail(Error::vellum_integrity_failed);
    if (row.predecessor_hash != expected_prev) return fail(Error::vellum_integrity_failed);
    if (check_predecessor_text && !hash::valid_hash_text(row.predecessor_hash)) {
      return fail(Error::vellum_integrity_failed);
    }
    if (!hash::valid_hash_text(row.event_hash)) return fail(Error::vellum_integrity_failed);
    if (auto ok = verify_row_content(project_id, row); !ok) return fail(ok.error());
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

std::expected<std::string, Error> package_text(const HistoryPackage& package) {
  return pretty_package(package_json(package));
}

std::expected<std::string, Error> slice_package_text(const HistorySlicePackage& package) {
  return pretty_package(slice_package_json(package));
}

std::expected<HistoryPackage, Error> read_package(std::string_view text) {
  auto value = read_document(text);
  if (!value) return fail(value.error());
  json::ObjectReader r(*value);
  HistoryPackage package;
  const Json* manifest = r.object("manifest");
  package.events_jsonl = r.string("events_jsonl");
  package.checkpoints_jsonl = r.string("checkpoints_jsonl");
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

std::expected<std::int64_t, Error> now_unix_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return fail(Error::vellum_store_failed);
  return *now;
}

// ---- verification -----------------------------------------------------------------

std::expected<std::optional<std::string>, Error> verify_events(std::string_view project_id,
                                                               std::span<const PortableEventRow> rows) {
  return walk(project_id, 1, kGenesis, rows, /*check_predecessor_text=*/true);
}

std::expected<std::string, Error> verify_event_slice(std::string_view project_id, std::int64_t first_chain_position,
                                                     std::string_view range_predecessor_hash,
                                                     std::span<const PortableEventRow> rows) {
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
  auto package = read_package(text);
  if (!package) return fail(package.error());
  const HistoryManifest& m = package->manifest;
  if (m.export_schema_version != kExportSchemaVersion) return fail(Error::vellum_integrity_failed);
  if (m.integrity_status_at_export != kIntegrityStatusVerified) return fail(Error::vellum_integrity_failed);
  if (!text::valid_text(m.project_id, 256)) return fail(Error::vellum_integrity_failed);
  auto seal = manifest_hash(m);
  if (!seal) return fail(seal.error());
  if (*seal != m.manifest_hash) return fail(Error::vellum_integrity_failed);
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
  if (events->empty()) {
    if (m.first_chain_position || m.last_chain_position) return fail(Error::vellum_integrity_failed);
  } else if (m.first_chain_position != events->front().chain_position ||
             m.last_chain_position != events->back().chain_position) {
    return fail(Error::vellum_integrity_failed);
  }
  if (m.chain_head_hash != *head) return fail(Error::vellum_integrity_failed);
  const std::optional<std::string> latest =
      checkpoints->empty() ? std::nullopt : std::optional<std::string>(checkpoints->back().checkpoint_hash);
  if (m.latest_checkpoint_hash != latest) return fail(Error::vellum_integrity_failed);
  if (m.canonical_event_schema_versions.size() != 1 ||
      m.canonical_event_schema_versions.front() != vellum_store::kEventSchemaVersion) {
    return fail(Error::vellum_integrity_failed);
  }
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
  auto scope = HistoryExportScope::parse(m.export_scope);
  if (!scope || !scope->is_slice()) return fail(Error::vellum_integrity_failed);
  auto seal = slice_manifest_hash(m);
  if (!seal) return fail(seal.error());
  if (*seal != m.manifest_hash) return fail(Error::vellum_integrity_failed);
  if (sha256_hex(package->events_jsonl) != m.event_payload_file_sha256) return fail(Error::vellum_integrity_failed);
  auto events = parse_jsonl<PortableEventRow>(package->events_jsonl);
  if (!events) return fail(events.error());
  if (events->empty() || m.event_count != events->size()) return fail(Error::vellum_integrity_failed);
  if (events->front().chain_position != m.first_chain_position ||
      events->back().chain_position != m.last_chain_position) {
    return fail(Error::vellum_integrity_failed);
  }
  auto head = verify_event_slice(m.project_id, m.first_chain_position, m.range_predecessor_hash, *events);
  if (!head) return fail(head.error());
  if (*head != m.source_chain_head_hash) return fail(Error::vellum_integrity_failed);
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
  return std::move(*package);
}


// ---- the ledger ---------------------------------------------------------------------

namespace {

constexpr std::string_view kImportFaultPoint = "import:before_commit";

// Strict column reads: a column of another type fails the read.
using sqlite::int_column;
using sqlite::text_column;

// Runs a body that touches the database; whatever the engine or a library
// throws becomes vellum_store_failed at this boundary.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  return guard::guarded(Error::vellum_store_failed, std::forward<F>(body));
}

std::expected<std::unique_ptr<sqlite::ImmediateTransaction>, Error> begin_immediate(SQLite::Database& db) {
  try {
    return std::make_unique<sqlite::ImmediateTransaction>(db);
  } catch (const std::exception&) {
    return fail(Error::vellum_store_failed);
  }
}

std::expected<void, Error> commit(sqlite::ImmediateTransaction& tx) {
  // A fault leaves the transaction open; its owner rolls it back.
  if (auto injected = vellum_store::injected_fault(kImportFaultPoint)) return fail(from_store(*injected));
  try {
    tx.commit();
  } catch (const std::exception&) {
    return fail(Error::vellum_store_failed);
  }
  return {};
}

// The ledger's full walk, which must end VERIFIED (else `not_verified`).
std::expected<IntegrityVerification, Error> verified_walk(std::string_view project_id, Error not_verified) {
  auto walk = vellum_store::verify_project_full(project_id);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED") return fail(not_verified);
  return std::move(*walk);
}

std::uint64_t saturating_increment(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

// Inserts new events verbatim on one connection, its three statements
// prepared once for the whole import. A taken event id or producer identity
// is `taken` (the importer's conflict kind); a row that a reader of the
// ledger could not read back is refused before anything is written.
class EventInserter {
 public:
  EventInserter(SQLite::Database& db, Error taken)
      : taken_(taken),
        by_id_(db, "SELECT 1 FROM vellum_events WHERE event_id=?1"),
        by_producer_(db,
                     "SELECT 1 FROM vellum_events WHERE producer_type=?1 AND producer_instance_id=?2 AND "
                     "producer_event_id=?3"),
        insert_(db,
                "INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
                "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, chain_position, "
                "predecessor_hash, event_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)") {}

  std::expected<void, Error> insert(const PortableEventRow& row) {
    if (!vellum_store::truth_readable(row.project_id, row.truth_json)) return fail(Error::vellum_invalid);
    by_id_.reset();
    by_id_.bind(1, row.event_id);
    if (by_id_.executeStep()) return fail(taken_);
    by_producer_.reset();
    by_producer_.bind(1, row.producer_type);
    by_producer_.bind(2, row.producer_instance_id);
    by_producer_.bind(3, row.producer_event_id);
    if (by_producer_.executeStep()) return fail(taken_);
    insert_.reset();
    insert_.bind(1, row.event_id);
    insert_.bind(2, row.project_id);
    insert_.bind(3, row.occurred_at);
    insert_.bind(4, row.recorded_at);
    insert_.bind(5, row.producer_type);
    insert_.bind(6, row.producer_instance_id);
    insert_.bind(7, row.producer_event_id);
    insert_.bind(8, row.truth_json);
    insert_.bind(9, row.canonical_immutable_json);
    insert_.bind(10, row.chain_position);
    insert_.bind(11, row.predecessor_hash);
    insert_.bind(12, row.event_hash);
    insert_.exec();
    return {};
  }

 private:
  Error taken_;
  SQLite::Statement by_id_;
  SQLite::Statement by_producer_;
  SQLite::Statement insert_;
};

void insert_checkpoint(SQLite::Database& db, const IntegrityCheckpoint& c) {
  SQLite::Statement insert(db,
                           "INSERT INTO vellum_integrity_checkpoints (checkpoint_id, project_id, checkpoint_sequence, "
                           "chain_position_end, event_count_in_segment, first_event_hash, last_event_hash, "
                           "previous_checkpoint_hash, created_at_unix_ms, schema_version, checkpoint_hash) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  insert.bind(1, c.checkpoint_id);
  insert.bind(2, c.project_id);
  insert.bind(3, c.checkpoint_sequence);
  insert.bind(4, c.chain_position_end);
  insert.bind(5, c.event_count_in_segment);
  insert.bind(6, c.first_event_hash);
  insert.bind(7, c.last_event_hash);
  insert.bind(8, c.previous_checkpoint_hash);
  insert.bind(9, c.created_at_unix_ms);
  insert.bind(10, c.schema_version);
  insert.bind(11, c.checkpoint_hash);
  insert.exec();
}

// The ledger's own walk over the rows as this transaction now holds them:
// what commits must verify in the ledger exactly as it will be read.
std::expected<void, Error> ledger_walk_in_transaction(SQLite::Database& db, std::string_view project_id,
                                                      const std::optional<std::string>& head) {
  auto walk =
      vellum_store::verify_event_rows(db, project_id, 1, vellum_store::kGenesisPredecessor, "FULL", std::nullopt);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED" || walk->chain_head_hash != head) return fail(Error::vellum_integrity_failed);
  return {};
}

// The `event_hash` of the project's event at `position`, if there is one.
std::expected<std::optional<std::string>, Error> event_hash_at(std::string_view project_id, std::uint64_t position) {
  auto db = open_existing_connection();
  if (!db) return fail(db.error());
  return guarded([&]() -> std::expected<std::optional<std::string>, Error> {
    SQLite::Statement st(**db, "SELECT event_hash FROM vellum_events WHERE project_id=?1 AND chain_position=?2");
    st.bind(1, std::string(project_id));
    st.bind(2, static_cast<std::int64_t>(position));
    if (!st.executeStep()) return std::optional<std::string>();
    return std::optional<std::string>(text_column(st, 0));
  });
}

// Whether the ledger holds `events` from chain position `first` on, and
// `checkpoints` as the project's first checkpoints, read on a connection of
// its own. A commit that answered a failure may have landed all the same: a
// flush that fails after the log took the whole transaction leaves it for
// the next reader to find committed.
std::expected<bool, Error> rows_stand(std::string_view project_id, std::uint64_t first,
                                      std::span<const PortableEventRow> events,
                                      std::span<const IntegrityCheckpoint> checkpoints) {
  auto db = open_existing_connection();
  if (!db) return fail(db.error());
  auto local_events = events_on(**db, project_id);
  if (!local_events) return fail(local_events.error());
  auto local_checkpoints = checkpoints_on(**db, project_id);
  if (!local_checkpoints) return fail(local_checkpoints.error());
  // Positions start at 1, so `first` - 1 events stand before the rows.
  const std::size_t before = static_cast<std::size_t>(first - 1);
  if (local_events->size() < before || local_events->size() - before < events.size()) return false;
  if (local_checkpoints->size() < checkpoints.size()) return false;
  return std::ranges::equal(events, std::span(*local_events).subspan(before, events.size())) &&
         std::ranges::equal(checkpoints, std::span(*local_checkpoints).first(checkpoints.size()));
}

// What a failed commit left: success when the rows stand after all, else the
// commit's own failure (also when the ledger cannot be read to tell).
std::expected<void, Error> settle_failed_commit(Error failure, std::string_view project_id, std::uint64_t first,
                                                std::span<const PortableEventRow> events,
                                                std::span<const IntegrityCheckpoint> checkpoints) {
  auto landed = rows_stand(project_id, first, events, checkpoints);
  if (!landed || !*landed) return fail(failure);
  return {};
}

// After the commit: the projection, then the chain walked once more, which
// must run through `head`, the last of the `count` events committed. Other
// producers may append to the project as soon as the commit is done, so the
// walk may find events beyond it.
std::expected<void, Error> after_commit(std::string_view project_id, const std::optional<std::string>& head,
                                        std::uint64_t count) {
  if (auto projected = vellum_store::ensure_query_projection(project_id); !projected) {
    return fail(from_store(projected.error()));
  }
  auto walk = vellum_store::verify_project_full(project_id);
  if (!walk) return fail(from_store(walk.error()));
  if (walk->status != "VERIFIED") return fail(Error::vellum_integrity_failed);
  if (walk->chain_head_hash == head) return {};
  if (walk->checked_event_count <= count) return fail(Error::vellum_integrity_failed);
  if (count == 0) return {};
  auto at = event_hash_at(project_id, count);
  if (!at) return fail(at.error());
  if (*at != head) return fail(Error::vellum_integrity_failed);
  return {};
}

// A full export's event lines, counted against the package limit while
// they are read, so that a history too long for one package stops the read
// at the row that passes it. `rest` is at most what the rest of the package
// takes.
struct PackageBudget {
  std::size_t limit = kMaxPackageBytes;
  std::size_t rest = 0;
  std::size_t event_bytes = 0;
};

std::expected<std::vector<PortableEventRow>, Error> read_events(SQLite::Database& db, std::string_view project_id,
                                                                PackageBudget* budget) {
  return guarded([&]() -> std::expected<std::vector<PortableEventRow>, Error> {
    SQLite::Statement st(db,
                         "SELECT event_id, project_id, occurred_at, recorded_at, producer_type, producer_instance_id, "
                         "producer_event_id, truth_json, canonical_immutable_json, chain_position, predecessor_hash, "
                         "event_hash FROM vellum_events WHERE project_id=?1 ORDER BY chain_position ASC");
    st.bind(1, std::string(project_id));
    if (budget != nullptr) budget->event_bytes = 0;
    std::vector<PortableEventRow> rows;
    while (st.executeStep()) {
      PortableEventRow row;
      row.event_id = text_column(st, 0);
      row.project_id = text_column(st, 1);
      row.occurred_at = text_column(st, 2);
      row.recorded_at = text_column(st, 3);
      row.producer_type = text_column(st, 4);
      row.producer_instance_id = text_column(st, 5);
      row.producer_event_id = text_column(st, 6);
      row.truth_json = text_column(st, 7);
      row.canonical_immutable_json = text_column(st, 8);
      row.chain_position = int_column(st, 9);
      row.predecessor_hash = text_column(st, 10);
      row.event_hash = text_column(st, 11);
      if (budget != nullptr) {
        budget->event_bytes += package_line_bytes(row);
        if (budget->event_bytes > budget->limit - std::min(budget->limit, budget->rest)) {
          return fail(Error::vellum_export_too_large);
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

std::expected<HistorySnapshot, Error> snapshot_of(std::string_view project_id, PackageBudget* budget) {
  if (!text::valid_text(project_id, 256)) return fail(Error::vellum_invalid);
  auto walk = verified_walk(project_id, Error::vellum_integrity_failed);
  if (!walk) return fail(walk.error());
  HistorySnapshot snapshot;
  snapshot.project_id = std::string(project_id);
  {
    auto db = open_existing_connection();
    if (!db) return fail(db.error());
    auto events = read_events(**db, project_id, budget);
    if (!events) return fail(events.error());
    auto checkpoints = checkpoints_on(**db, project_id);
    if (!checkpoints) return fail(checkpoints.error());
    snapshot.events = std::move(*events);
    snapshot.checkpoints = std::move(*checkpoints);
  }
  auto head = verify_events(project_id, snapshot.events);
  if (!head) return fail(head.error());
  if (auto ok = verify_checkpoints(project_id, snapshot.events, snapshot.checkpoints); !ok) return fail(ok.error());
  if (*head != walk->chain_head_hash) return fail(Error::vellum_integrity_failed);
  snapshot.chain_head_hash = std::move(*head);
  return snapshot;
}

// Every row held to the rule that an import holds the rows it inserts to,
// so that no package is handed out that an import would refuse.
std::expected<void, Error> all_readable(std::span<const PortableEventRow> rows) {
  for (const PortableEventRow& row : rows) {
    if (!vellum_store::truth_readable(row.project_id, row.truth_json)) return fail(Error::vellum_invalid);
  }
  return {};
}

// A full package's manifest over these rows, its digests and seal left
// empty.
HistoryManifest full_manifest(std::string_view project_id, std::span<const PortableEventRow> events,
                              std::span<const IntegrityCheckpoint> checkpoints,
                              const std::optional<std::string>& head, std::int64_t now) {
  HistoryManifest m;
  m.export_schema_version = std::string(kExportSchemaVersion);
  m.project_id = std::string(project_id);
  m.canonical_event_schema_versions = {std::string(vellum_store::kEventSchemaVersion)};
  m.event_count = events.size();
  if (!events.empty()) {
    m.first_chain_position = events.front().chain_position;
    m.last_chain_position = events.back().chain_position;
  }
  m.chain_head_hash = head;
  m.checkpoint_count = checkpoints.size();
  if (!checkpoints.empty()) m.latest_checkpoint_hash = checkpoints.back().checkpoint_hash;
  m.exported_at_unix_ms = now;
  m.integrity_status_at_export = std::string(kIntegrityStatusVerified);
  return m;
}

// The checkpoint that sealing the snapshot's events appends, as long as it
// will be written: its id and its own hash are hash text, its time is now.
IntegrityCheckpoint next_checkpoint(const HistorySnapshot& snapshot, std::int64_t now) {
  const std::int64_t previous_end = snapshot.checkpoints.empty() ? 0 : snapshot.checkpoints.back().chain_position_end;
  IntegrityCheckpoint c;
  c.checkpoint_id = "checkpoint:" + std::string(kGenesis);
  c.project_id = snapshot.project_id;
  c.checkpoint_sequence = static_cast<std::int64_t>(snapshot.checkpoints.size()) + 1;
  c.chain_position_end = snapshot.events.back().chain_position;
  c.event_count_in_segment = c.chain_position_end - previous_end;
  c.first_event_hash = snapshot.events[static_cast<std::size_t>(previous_end)].event_hash;
  c.last_event_hash = snapshot.events.back().event_hash;
  c.previous_checkpoint_hash =
      snapshot.checkpoints.empty() ? std::string(kGenesis) : snapshot.checkpoints.back().checkpoint_hash;
  c.created_at_unix_ms = now;
  c.schema_version = std::string(vellum_store::kCheckpointSchemaVersion);
  c.checkpoint_hash = std::string(kGenesis);
  return c;
}

std::expected<VerifiedExport, Error> full_export(std::string_view project_id, std::size_t limit) {
  // Until the rows are read, the rest of the package is counted at its
  // least: a manifest over no rows.
  auto least = full_package_bytes(full_manifest(project_id, {}, {}, std::nullopt, 0), 0, {});
  if (!least) return fail(least.error());
  PackageBudget budget{.limit = limit, .rest = *least};
  auto snapshot = snapshot_of(project_id, &budget);
  if (!snapshot) return fail(snapshot.error());
  if (auto ok = all_readable(snapshot->events); !ok) return fail(ok.error());
  const std::size_t n = snapshot->events.size();
  const bool seal_first = n > 0 && (snapshot->checkpoints.empty() ||
                                    snapshot->checkpoints.back().chain_position_end < static_cast<std::int64_t>(n));
  {
    // The whole package, the checkpoint that sealing appends included,
    // before anything is recorded.
    auto now = now_unix_ms();
    if (!now) return fail(now.error());
    std::vector<IntegrityCheckpoint> checkpoints = snapshot->checkpoints;
    if (seal_first) checkpoints.push_back(next_checkpoint(*snapshot, *now));
    auto length = full_package_bytes(
        full_manifest(project_id, snapshot->events, checkpoints, snapshot->chain_head_hash, *now),
        budget.event_bytes, checkpoints);
    if (!length) return fail(length.error());
    if (*length > limit) return fail(Error::vellum_export_too_large);
  }
  if (seal_first) {
    auto created = vellum_store::create_integrity_checkpoint(project_id);
    if (!created && created.error() != StoreError::vellum_integrity_conflict) return fail(from_store(created.error()));
    snapshot = snapshot_of(project_id, &budget);
    if (!snapshot) return fail(snapshot.error());
    // Only events appended since the first read are new to the rule.
    const std::span<const PortableEventRow> events(snapshot->events);
    if (auto ok = all_readable(events.subspan(std::min(n, events.size()))); !ok) return fail(ok.error());
  }
  const std::vector<PortableEventRow>& events = snapshot->events;
  const std::vector<IntegrityCheckpoint>& checkpoints = snapshot->checkpoints;

  HistoryPackage package;
  auto events_text = jsonl(events);
  if (!events_text) return fail(events_text.error());
  package.events_jsonl = std::move(*events_text);
  auto checkpoints_text = jsonl(checkpoints);
  if (!checkpoints_text) return fail(Error::vellum_invalid);
  package.checkpoints_jsonl = std::move(*checkpoints_text);

  auto now = now_unix_ms();
  if (!now) return fail(now.error());
  HistoryManifest& m = package.manifest;
  m = full_manifest(project_id, events, checkpoints, snapshot->chain_head_hash, *now);
  m.event_payload_file_sha256 = sha256_hex(package.events_jsonl);
  m.checkpoint_file_sha256 = sha256_hex(package.checkpoints_jsonl);
  auto seal = manifest_hash(m);
  if (!seal) return fail(seal.error());
  m.manifest_hash = std::move(*seal);

  auto bytes = package_text(package);
  if (!bytes) return fail(bytes.error());
  // Counted before, unless the ledger grew since.
  if (bytes->size() > limit) return fail(Error::vellum_export_too_large);
  auto reread = parse_verified_package(*bytes);
  if (!reread) return fail(reread.error());
  VerifiedExport out;
  out.scope = std::string(HistoryExportScope(HistoryExportScope::full_project).word());
  out.chain_head_hash = std::move(reread->chain_head_hash);
  out.event_count = reread->events.size();
  out.package_bytes = std::move(*bytes);
  return out;
}

std::size_t last_n_size(HistoryExportScope scope) {
  switch (scope.value()) {
    case HistoryExportScope::last_100: return 100;
    case HistoryExportScope::last_200: return 200;
    case HistoryExportScope::last_300: return 300;
    case HistoryExportScope::last_500: return 500;
    case HistoryExportScope::last_1000: return 1000;
    case HistoryExportScope::last_2000: return 2000;
    default: return 0;
  }
}

std::expected<VerifiedExport, Error> slice_export(std::string_view project_id, HistoryExportScope scope,
                                                  std::size_t limit) {
  auto snapshot = snapshot_of(project_id, nullptr);
  if (!snapshot) return fail(snapshot.error());
  const std::vector<PortableEventRow>& events = snapshot->events;
  const std::size_t n = events.size();
  if (n == 0) return fail(Error::vellum_invalid);
  std::size_t start = 0;
  if (scope.value() == HistoryExportScope::since_latest_checkpoint) {
    if (snapshot->checkpoints.empty()) return fail(Error::vellum_invalid);
    // Verified checkpoints end inside the chain, at position 1 or later.
    start = static_cast<std::size_t>(snapshot->checkpoints.back().chain_position_end);
  } else {
    const std::size_t size = last_n_size(scope);
    start = n >= size ? n - size : 0;
  }
  if (start >= n) return fail(Error::vellum_invalid);
  const std::span<const PortableEventRow> slice(events.begin() + static_cast<std::ptrdiff_t>(start), events.end());

  HistorySlicePackage package;
  HistorySliceManifest& m = package.manifest;
  m.range_predecessor_hash = slice.front().predecessor_hash;
  for (auto it = snapshot->checkpoints.rbegin(); it != snapshot->checkpoints.rend(); ++it) {
    // Chain positions start at 1, so the one before the slice exists.
    if (it->chain_position_end == slice.front().chain_position - 1) {
      m.anchor_checkpoint = *it;
      break;
    }
  }
  auto head = verify_event_slice(project_id, slice.front().chain_position, m.range_predecessor_hash, slice);
  if (!head) return fail(head.error());
  if (*head != snapshot->chain_head_hash) return fail(Error::vellum_integrity_failed);
  if (auto ok = all_readable(slice); !ok) return fail(ok.error());

  m.export_schema_version = std::string(kSliceSchemaVersion);
  m.project_id = snapshot->project_id;
  m.export_scope = std::string(scope.word());
  m.source_chain_head_hash = *snapshot->chain_head_hash;
  m.event_count = slice.size();
  m.first_chain_position = slice.front().chain_position;
  m.last_chain_position = slice.back().chain_position;
  auto now = now_unix_ms();
  if (!now) return fail(now.error());
  m.exported_at_unix_ms = *now;
  m.integrity_status_at_export = std::string(kIntegrityStatusVerified);
  {
    std::size_t event_bytes = 0;
    for (const PortableEventRow& row : slice) event_bytes += package_line_bytes(row);
    auto length = slice_package_bytes(m, event_bytes);
    if (!length) return fail(length.error());
    if (*length > limit) return fail(Error::vellum_export_too_large);
  }

  auto events_text = jsonl(slice);
  if (!events_text) return fail(events_text.error());
  package.events_jsonl = std::move(*events_text);
  m.event_payload_file_sha256 = sha256_hex(package.events_jsonl);
  auto seal = slice_manifest_hash(m);
  if (!seal) return fail(seal.error());
  m.manifest_hash = std::move(*seal);

  auto bytes = slice_package_text(package);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > limit) return fail(Error::vellum_export_too_large);
  auto reread = parse_verified_slice_package(*bytes);
  if (!reread) return fail(reread.error());
  VerifiedExport out;
  out.scope = std::move(reread->manifest.export_scope);
  out.chain_head_hash = std::move(reread->manifest.source_chain_head_hash);
  out.event_count = reread->manifest.event_count;
  out.package_bytes = std::move(*bytes);
  return out;
}

// A slice import never answers the full import's conflict: every conflict
// it meets is a conflict of the partial import.
Error as_slice_error(Error e) {
  return e == Error::vellum_integrity_conflict ? Error::vellum_partial_import_conflict : e;
}

}  // namespace

std::expected<vellum_store::Connection, Error> open_existing_connection() {
  return guarded([&]() -> std::expected<vellum_store::Connection, Error> {
    // Only so that the per-user folders exist and are safe; the handle goes
    // at once.
    if (!ProfileStore::for_current_user()) return fail(Error::vellum_store_failed);
    auto home = profile_store::native_home();
    if (!home) return fail(Error::vellum_store_failed);
    const std::filesystem::path path = profile_layout::profiles_dir(*home) / vellum_store::kDatabaseFile;
    return sqlite::open(path, sqlite::OpenOptions{.create = false});
  });
}

std::expected<std::vector<PortableEventRow>, Error> events_on(SQLite::Database& db, std::string_view project_id) {
  return read_events(db, project_id, nullptr);
}

std::expected<std::vector<IntegrityCheckpoint>, Error> checkpoints_on(SQLite::Database& db,
                                                                      std::string_view project_id) {
  return guarded([&]() -> std::expected<std::vector<IntegrityCheckpoint>, Error> {
    SQLite::Statement st(db,
                         "SELECT checkpoint_id, project_id, checkpoint_sequence, chain_position_end, "
                         "event_count_in_segment, first_event_hash, last_event_hash, previous_checkpoint_hash, "
                         "created_at_unix_ms, schema_version, checkpoint_hash FROM vellum_integrity_checkpoints "
                         "WHERE project_id=?1 ORDER BY checkpoint_sequence ASC");
    st.bind(1, std::string(project_id));
    std::vector<IntegrityCheckpoint> checkpoints;
    while (st.executeStep()) checkpoints.push_back(vellum_store::row_to_checkpoint(st));
    return checkpoints;
  });
}

std::expected<HistorySnapshot, Error> export_snapshot(std::string_view project_id) {
  return snapshot_of(project_id, nullptr);
}

std::expected<VerifiedExport, Error> build_verified_export(std::string_view project_id, HistoryExportScope scope,
                                                           std::size_t limit) {
  return scope.is_slice() ? slice_export(project_id, scope, limit) : full_export(project_id, limit);
}

std::expected<ImportOutcome, Error> import_verified_package(std::string_view text) {
  auto package = parse_verified_package(text);
  if (!package) return fail(package.error());
  const std::string& project_id = package->project_id;
  if (auto walk = verified_walk(project_id, Error::vellum_integrity_conflict); !walk) return fail(walk.error());

  auto db = open_existing_connection();
  if (!db) return fail(db.error());
  ImportOutcome outcome;
  bool committing = false;
  auto inserted = guarded([&]() -> std::expected<void, Error> {
    auto tx = begin_immediate(**db);
    if (!tx) return fail(tx.error());
    auto local_events = events_on(**db, project_id);
    if (!local_events) return fail(local_events.error());
    if (local_events->size() > package->events.size()) return fail(Error::vellum_integrity_conflict);
    for (std::size_t i = 0; i < local_events->size(); ++i) {
      if ((*local_events)[i] != package->events[i]) return fail(Error::vellum_integrity_conflict);
    }
    auto local_checkpoints = checkpoints_on(**db, project_id);
    if (!local_checkpoints) return fail(local_checkpoints.error());
    if (local_checkpoints->size() > package->checkpoints.size()) return fail(Error::vellum_integrity_conflict);
    for (std::size_t i = 0; i < local_checkpoints->size(); ++i) {
      if ((*local_checkpoints)[i] != package->checkpoints[i]) return fail(Error::vellum_integrity_conflict);
    }
    {
      EventInserter inserter(**db, Error::vellum_integrity_conflict);
      for (std::size_t i = local_events->size(); i < package->events.size(); ++i) {
        if (auto ok = inserter.insert(package->events[i]); !ok) return fail(ok.error());
        outcome.inserted_event_count = saturating_increment(outcome.inserted_event_count);
      }
    }
    for (std::size_t i = local_checkpoints->size(); i < package->checkpoints.size(); ++i) {
      insert_checkpoint(**db, package->checkpoints[i]);
    }

    auto events = events_on(**db, project_id);
    if (!events) return fail(events.error());
    auto checkpoints = checkpoints_on(**db, project_id);
    if (!checkpoints) return fail(checkpoints.error());
    if (*events != package->events || *checkpoints != package->checkpoints) {
      return fail(Error::vellum_integrity_failed);
    }
    auto head = verify_events(project_id, *events);
    if (!head) return fail(head.error());
    if (*head != package->chain_head_hash) return fail(Error::vellum_integrity_failed);
    if (auto ok = verify_checkpoints(project_id, *events, *checkpoints); !ok) return fail(ok.error());
    if (auto ok = ledger_walk_in_transaction(**db, project_id, *head); !ok) return fail(ok.error());
    committing = true;
    return commit(**tx);
  });
  // Closed first: the look after a failed commit must read the ledger as a
  // new connection finds it.
  db->reset();
  if (!inserted) {
    if (!committing) return fail(inserted.error());
    if (auto settled = settle_failed_commit(inserted.error(), project_id, 1, package->events, package->checkpoints);
        !settled) {
      return fail(settled.error());
    }
  }
  if (auto ok = after_commit(project_id, package->chain_head_hash, package->events.size()); !ok) {
    return fail(ok.error());
  }
  outcome.chain_head_hash = package->chain_head_hash;
  outcome.event_count = package->events.size();
  return outcome;
}

std::expected<ImportOutcome, Error> import_verified_slice(std::string_view text) {
  auto run = [&]() -> std::expected<ImportOutcome, Error> {
    auto package = parse_verified_slice_package(text);
    if (!package) return fail(package.error());
    auto rows = parse_jsonl<PortableEventRow>(package->events_jsonl);
    if (!rows) return fail(rows.error());
    const HistorySliceManifest& m = package->manifest;
    const std::string& project_id = m.project_id;
    const std::size_t s = rows->size();
    // The reader accepted the slice's walk, so its start is position 1 or
    // later.
    const std::uint64_t first = static_cast<std::uint64_t>(m.first_chain_position);
    if (auto walk = verified_walk(project_id, Error::vellum_partial_import_conflict); !walk) {
      return fail(walk.error());
    }

    auto db = open_existing_connection();
    if (!db) return fail(db.error());
    ImportOutcome outcome;
    bool wrote = false;
    auto imported = guarded([&]() -> std::expected<void, Error> {
      auto tx = begin_immediate(**db);
      if (!tx) return fail(tx.error());
      auto local = events_on(**db, project_id);
      if (!local) return fail(local.error());
      const std::uint64_t n = local->size();
      if (n < first - 1) return fail(Error::vellum_partial_import_missing_anchor);
      if (first == 1) {
        if (m.range_predecessor_hash != kGenesis) return fail(Error::vellum_partial_import_missing_anchor);
      } else if ((*local)[first - 2].event_hash != m.range_predecessor_hash) {
        return fail(Error::vellum_partial_import_conflict);
      }
      const std::uint64_t k = n >= first ? n - first + 1 : 0;
      const std::uint64_t shared = std::min<std::uint64_t>(k, s);
      for (std::uint64_t i = 0; i < shared; ++i) {
        if ((*local)[first - 1 + i] != (*rows)[i]) return fail(Error::vellum_partial_import_conflict);
      }
      if (s <= k) {
        // Every row is here already: nothing to write, the transaction is
        // rolled back as it goes.
        outcome.chain_head_hash = local->back().event_hash;
        outcome.event_count = n;
        return {};
      }
      {
        EventInserter inserter(**db, Error::vellum_partial_import_conflict);
        for (std::size_t i = shared; i < s; ++i) {
          if (auto ok = inserter.insert((*rows)[i]); !ok) return fail(ok.error());
          outcome.inserted_event_count = saturating_increment(outcome.inserted_event_count);
        }
      }
      auto events = events_on(**db, project_id);
      if (!events) return fail(events.error());
      auto head = verify_events(project_id, *events);
      if (!head) return fail(head.error());
      if (auto ok = ledger_walk_in_transaction(**db, project_id, *head); !ok) return fail(ok.error());
      outcome.chain_head_hash = std::move(*head);
      outcome.event_count = events->size();
      wrote = true;
      return commit(**tx);
    });
    db->reset();
    if (!imported) {
      if (!wrote) return fail(imported.error());
      if (auto settled = settle_failed_commit(imported.error(), project_id, first, *rows, {}); !settled) {
        return fail(settled.error());
      }
    }
    if (wrote) {
      if (auto ok = after_commit(project_id, outcome.chain_head_hash, outcome.event_count); !ok) {
        return fail(ok.error());
      }
    }
    return outcome;
  };
  auto result = run();
  if (!result) return fail(as_slice_error(result.error()));
  return result;
}

}  // namespace vellum_portability
}  // namespace pavo
