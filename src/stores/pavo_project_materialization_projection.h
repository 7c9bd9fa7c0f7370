// What the page has materialised per project (identity, file snapshot,
// counters and semantic entries), handed over by a write command and kept
// as one JSON file beside the runtime projection. The native side only
// writes it; nothing here reads it back.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pavo::pavo_project_materialization_projection {

inline constexpr std::string_view kSchemaVersion = "pavo_project_materialization_projection_v1";
inline constexpr std::string_view kFileName = "project_materialization_projection_v1.json";

// `<home>/.corvana/pavo-connect/runtime/project_materialization_projection_v1.json`
// with the home of the runtime projection; creates nothing.
std::optional<std::filesystem::path> projection_path();

// Validates the whole of `input.projects` before anything touches the disk,
// then replaces the file. Answers {generation, schema_version, status
// "STORED"} or an error code "pavo_project_materialization_projection_*".
std::expected<nlohmann::ordered_json, std::string> pavo_project_materialization_projection_write(
    const nlohmann::json& input);

}  // namespace pavo::pavo_project_materialization_projection
