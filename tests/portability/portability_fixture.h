// Shared builders of the portability tests: chains of rows hashed by the
// ledger's own functions, checkpoints over them, and sealed full and slice
// packages that a test may change and seal again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "ledger/vellum_store.h"
#include "portability/vellum_portability.h"

namespace pavo::portability_test {

namespace vp = vellum_portability;
namespace vs = vellum_store;
using json::Json;
using E = HistoryPortabilityError;

inline const std::string kGenesis(64, '0');

inline std::string canonical(const Json& value) {
  auto text = vs::canonical_json(value);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// A row at `position` after `predecessor` whose truth is `truth` as given
// (it should name the project and the event id).
inline PortableEventRow row_for_truth(const Json& truth, std::int64_t position, const std::string& predecessor) {
  PortableEventRow row;
  row.event_id = truth.value("event_id", "");
  row.project_id = truth.value("project_id", "");
  row.occurred_at = "1700000000000";
  row.recorded_at = "1700000000001";
  row.producer_type = "WORKSPACE_WATCHER";
  row.producer_instance_id = "instance-1";
  row.producer_event_id = row.event_id;
  row.truth_json = canonical(truth);
  row.canonical_immutable_json = canonical(vs::immutable_value(truth, predecessor));
  row.chain_position = position;
  row.predecessor_hash = predecessor;
  row.event_hash = vs::event_hash(predecessor, row.canonical_immutable_json);
  return row;
}

inline Json truth_of(std::string_view project, int n) {
  return Json{{"event_id", std::string(project) + "/e" + std::to_string(n)},
              {"project_id", std::string(project)},
              {"schema_version", "z88_vellum_event_v0"},
              {"action", "workspace.file_created"},
              {"target_refs", Json::array({Json{{"kind", "workspace_path"}, {"ref", "src/" + std::to_string(n)}}})},
              {"note", "line\n\"quoted\"\\"}};
}

// Positions 1..count of one project's chain.
inline std::vector<PortableEventRow> make_chain(std::string_view project, int count) {
  std::vector<PortableEventRow> rows;
  std::string previous = kGenesis;
  for (int i = 1; i <= count; ++i) {
    rows.push_back(row_for_truth(truth_of(project, i), i, previous));
    previous = rows.back().event_hash;
  }
  return rows;
}

// A truth that every reader of the ledger reads, for rows built without
// ingestion (`variant` changes the truth, and with it every later hash).
inline Json readable_truth(std::string_view project, int n, int variant = 0) {
  Json truth = Json{{"event_id", std::string(project) + "/r" + std::to_string(n)},
                    {"project_id", std::string(project)},
                    {"schema_version", "z88_vellum_event_v0"},
                    {"occurred_at", "1700000000000"},
                    {"recorded_at", "1700000000001"},
                    {"producer", Json{{"kind", "WORKSPACE_WATCHER"}}},
                    {"actor", nullptr},
                    {"action", "workspace.file_created"},
                    {"result", "success"},
                    {"target_refs", Json::array()},
                    {"state_refs", Json::array()},
                    {"evidence_refs", Json::array()},
                    {"artifact_refs", Json::array()},
                    {"relations", Json::array()},
                    {"sensitivity", "internal"}};
  if (variant != 0) truth["variant"] = variant;
  return truth;
}

// Positions 1..count; from position `differ_at` on, the truths carry a
// variant mark.
inline std::vector<PortableEventRow> readable_chain(std::string_view project, int count, int differ_at = 0) {
  std::vector<PortableEventRow> rows;
  std::string previous = kGenesis;
  for (int i = 1; i <= count; ++i) {
    const int variant = differ_at != 0 && i >= differ_at ? 1 : 0;
    rows.push_back(row_for_truth(readable_truth(project, i, variant), i, previous));
    previous = rows.back().event_hash;
  }
  return rows;
}

// Checkpoints ending at each of `ends` (ascending), sealed in order.
inline std::vector<IntegrityCheckpoint> make_checkpoints(const std::vector<PortableEventRow>& rows,
                                                         const std::vector<std::int64_t>& ends) {
  std::vector<IntegrityCheckpoint> out;
  std::int64_t previous_end = 0;
  std::string previous_hash = kGenesis;
  for (std::int64_t end : ends) {
    IntegrityCheckpoint c;
    c.checkpoint_id = "checkpoint:" + std::string(64, static_cast<char>('a' + out.size()));
    c.project_id = rows.front().project_id;
    c.checkpoint_sequence = static_cast<std::int64_t>(out.size()) + 1;
    c.chain_position_end = end;
    c.event_count_in_segment = end - previous_end;
    c.first_event_hash = rows[static_cast<std::size_t>(previous_end)].event_hash;
    c.last_event_hash = rows[static_cast<std::size_t>(end - 1)].event_hash;
    c.previous_checkpoint_hash = previous_hash;
    c.created_at_unix_ms = 1700000000000 + end;
    c.schema_version = "z88_vellum_checkpoint_v1";
    c.checkpoint_hash = vs::checkpoint_hash(c).value();
    out.push_back(c);
    previous_end = end;
    previous_hash = c.checkpoint_hash;
  }
  return out;
}

// Fills the digests and the seal from the package's own texts.
inline void seal(HistoryPackage& p) {
  p.manifest.event_payload_file_sha256 = vp::sha256_hex(p.events_jsonl);
  p.manifest.checkpoint_file_sha256 = vp::sha256_hex(p.checkpoints_jsonl);
  p.manifest.manifest_hash = vp::manifest_hash(p.manifest).value();
}
inline void seal(HistorySlicePackage& p) {
  p.manifest.event_payload_file_sha256 = vp::sha256_hex(p.events_jsonl);
  p.manifest.manifest_hash = vp::slice_manifest_hash(p.manifest).value();
}

// A valid full package of the rows and checkpoints, as the export fills it.
inline HistoryPackage full_package(std::string_view project, const std::vector<PortableEventRow>& rows,
                                   const std::vector<IntegrityCheckpoint>& checkpoints,
                                   std::int64_t exported_at = 1700000000000) {
  HistoryPackage p;
  HistoryManifest& m = p.manifest;
  m.export_schema_version = "z88_vellum_history_export_v1";
  m.project_id = std::string(project);
  m.canonical_event_schema_versions = {"z88_vellum_event_v0"};
  m.event_count = rows.size();
  if (!rows.empty()) {
    m.first_chain_position = rows.front().chain_position;
    m.last_chain_position = rows.back().chain_position;
    m.chain_head_hash = rows.back().event_hash;
  }
  m.checkpoint_count = checkpoints.size();
  if (!checkpoints.empty()) m.latest_checkpoint_hash = checkpoints.back().checkpoint_hash;
  m.exported_at_unix_ms = exported_at;
  m.integrity_status_at_export = "VERIFIED";
  p.events_jsonl = vp::jsonl(rows).value();
  p.checkpoints_jsonl = vp::jsonl(checkpoints).value();
  seal(p);
  return p;
}

// A valid slice of `rows` from list index `from` to the end.
inline HistorySlicePackage slice_package(const std::vector<PortableEventRow>& rows, std::size_t from,
                                         std::optional<IntegrityCheckpoint> anchor = std::nullopt,
                                         std::string scope = "LAST_100") {
  const std::vector<PortableEventRow> slice(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
  HistorySlicePackage p;
  HistorySliceManifest& m = p.manifest;
  m.export_schema_version = "z88_vellum_history_slice_v1";
  m.project_id = rows.front().project_id;
  m.export_scope = std::move(scope);
  m.source_chain_head_hash = slice.back().event_hash;
  m.event_count = slice.size();
  m.first_chain_position = slice.front().chain_position;
  m.last_chain_position = slice.back().chain_position;
  m.range_predecessor_hash = slice.front().predecessor_hash;
  m.anchor_checkpoint = std::move(anchor);
  m.exported_at_unix_ms = 1700000000000;
  m.integrity_status_at_export = "VERIFIED";
  p.events_jsonl = vp::jsonl(slice).value();
  seal(p);
  return p;
}

inline std::string text_of(const HistoryPackage& p) { return vp::package_text(p).value(); }
inline std::string text_of(const HistorySlicePackage& p) { return vp::slice_package_text(p).value(); }

// The outcome of a reader (or of a ledger call) as a code, "ok" on success.
template <typename T, typename Failure>
std::string outcome(const std::expected<T, Failure>& r) {
  return r ? "ok" : std::string(code(r.error()));
}

// The package text as a JSON value, for changes at the text level.
inline Json value_of(const std::string& text) { return json::read_strict(text).value(); }

}  // namespace pavo::portability_test
