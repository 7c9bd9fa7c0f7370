/*
 * Validates a map of project bundles, rebuilds it as one document and replaces the stored file
 * with it. Each bundle passes the project, snapshot and materialization checks in that order and
 * is copied into `projects`; the finished document then goes to the runtime projection's atomic
 * writer. The first fault ends the call, so a single bad bundle leaves the file as it was. The
 * bundle's key ties the parts together, as all three must name it in `project_id`.
 */
#include "stores/pavo_project_materialization_projection.h"

#include <cstdint>
#include <utility>

#include "core/json.h"
#include "stores/pavo_project_runtime_projection.h"

namespace pavo::pavo_project_materialization_projection {

namespace fs = std::filesystem;
namespace runtime = pavo_project_runtime_projection;
using json::Json;
using json::OrderedJson;

namespace {

constexpr std::string_view kCodePrefix = "pavo_project_materialization_projection_";

std::string err(std::string_view word) { return std::string(kCodePrefix) + std::string(word); }

// An absent member, one that is not a string and a blank one all give nothing, so callers cannot
// tell them apart.
std::optional<std::string> trimmed_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto trimmed = runtime::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A `project_id` member whose trimmed text equals the bundle's key.
bool id_matches(const Json& object, const std::string& key) {
  // Only the member is trimmed: the key "p1" fits the member " p1 ", but a key with outer spaces
  // fits nothing.
  auto id = trimmed_string(object, "project_id");
  return id && *id == key;
}

// A JSON integer from 0 to 2^64-1; a fraction, an exponent or a sign refuses.
bool is_counter(const Json& value) {
  if (value.is_number_unsigned()) return true;
  // Unsigned values were accepted above, so the signed read never meets one beyond its range.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// Builds a new object from the four trimmed strings, which drops other members. One missing or
// blank string refuses the project.
std::optional<Json> validate_project(const Json& project, const std::string& key) {
  if (!project.is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view field : {"project_id", "display_name", "source_type", "source_path"}) {
    auto value = trimmed_string(project, field);
    if (!value) return std::nullopt;
    out[std::string(field)] = std::move(*value);
  }
  if (out["project_id"].get_ref<const std::string&>() != key) return std::nullopt;
  return out;
}

// `files` may be empty, and its elements are not looked at.
bool valid_snapshot(const Json& snapshot, const std::string& key) {
  if (!snapshot.is_object() || !id_matches(snapshot, key)) return false;
  auto files = snapshot.find("files");
  return files != snapshot.end() && files->is_array();
}

// Empty, `materialization_invalid` or `entry_invalid`.
std::string validate_materialization(const Json& materialization, const std::string& key) {
  if (!materialization.is_object() || !id_matches(materialization, key))
    return "materialization_invalid";
  // The counters are checked one by one, not against each other or the number of entries.
  for (std::string_view counter : {"indexed", "failed", "pending", "exported"}) {
    auto it = materialization.find(counter);
    if (it == materialization.end() || !is_counter(*it)) return "materialization_invalid";
  }
  auto entries = materialization.find("entries");
  if (entries == materialization.end() || !entries->is_array()) return "materialization_invalid";
  // An empty list passes, but an entry without members does not.
  for (const auto& entry : *entries) {
    if (!entry.is_object() || entry.empty()) return "entry_invalid";
    if (!trimmed_string(entry, "source_ref")) return "entry_invalid";
    auto payload = entry.find("semantic_payload");
    if (payload == entry.end() || !payload->is_object()) return "entry_invalid";
  }
  return {};
}

}  // namespace

std::optional<fs::path> projection_path() {
  auto dir = runtime::runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::expected<OrderedJson, std::string> pavo_project_materialization_projection_write(
    const Json& input) {
  if (!input.is_object()) return std::unexpected(err("input_invalid"));
  auto projects_in = input.find("projects");
  if (projects_in == input.end() || !projects_in->is_object())
    return std::unexpected(err("projects_invalid"));

  Json projects = Json::object();
  // The JSON library keeps plain objects sorted by key, so of several bad bundles the one with the
  // lowest key is reported. An empty map passes and stores an empty `projects`.
  for (auto it = projects_in->begin(); it != projects_in->end(); ++it) {
    const std::string& key = it.key();
    const Json& bundle = it.value();
    if (runtime::trim_white_space(key).empty()) return std::unexpected(err("project_invalid"));
    if (!bundle.is_object() || bundle.empty()) return std::unexpected(err("bundle_invalid"));

    auto project_in = bundle.find("project");
    if (project_in == bundle.end()) return std::unexpected(err("bundle_invalid"));
    auto project = validate_project(*project_in, key);
    if (!project) return std::unexpected(err("project_invalid"));

    auto snapshot = bundle.find("snapshot");
    if (snapshot == bundle.end()) return std::unexpected(err("bundle_invalid"));
    if (!valid_snapshot(*snapshot, key)) return std::unexpected(err("snapshot_invalid"));

    auto materialization = bundle.find("materialization");
    if (materialization == bundle.end()) return std::unexpected(err("bundle_invalid"));
    if (auto fault = validate_materialization(*materialization, key); !fault.empty())
      return std::unexpected(err(fault));

    // The project goes in trimmed and reduced, while the other two parts are copied as sent, with
    // members not checked here and an untrimmed `project_id`.
    Json record = Json::object();
    record["materialization"] = *materialization;
    record["project"] = std::move(*project);
    record["snapshot"] = *snapshot;
    projects[key] = std::move(record);
  }

  // Read once and used in both the document and the answer, so the caller learns the exact value
  // stored.
  auto generation = runtime::generation_now();
  if (!generation) return std::unexpected(err("clock_failed"));
  Json document = Json::object();
  document["generation"] = *generation;
  document["projects"] = std::move(projects);
  document["schema_version"] = std::string(kSchemaVersion);

  auto path = projection_path();
  if (!path) return std::unexpected(err("home_missing"));
  if (auto written = runtime::atomic_write_json(*path, document); !written)
    return std::unexpected(err(runtime::word(written.error())));

  // The ordered type keeps its members as set here, unlike `document`, whose keys are sorted.
  OrderedJson answer = OrderedJson::object();
  answer["generation"] = *generation;
  answer["schema_version"] = std::string(kSchemaVersion);
  answer["status"] = "STORED";
  return answer;
}

}  // namespace pavo::pavo_project_materialization_projection
