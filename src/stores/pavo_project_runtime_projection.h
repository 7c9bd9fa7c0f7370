// The page's map from project ids to local folders. The hosted page is the
// authority on which projects exist; it hands the map over with a write
// command and the native side keeps it as one JSON file below
// `.corvana/pavo-connect/runtime` of the HOME-or-password-database home.
// `resolve_project_root` reads that file afresh on every call and is how
// every other subsystem finds a project's folder.
//
// The small helpers below (the home rule, Unicode white-space trimming, the
// nanosecond generation and the atomic JSON write) are shared by the
// materialization projection and the semantic store, which keep their files
// the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace pavo::pavo_project_runtime_projection {

inline constexpr std::string_view kSchemaVersion = "pavo_project_runtime_projection_v1";
inline constexpr std::string_view kFileName = "project_runtime_projection_v1.json";

// HOME when it is set, not empty and absolute; otherwise the home that the
// password database records for the real user id. Nothing when neither
// gives one.
std::optional<std::filesystem::path> platform_home();

// `<home>/.corvana/pavo-connect/runtime`, where both projections live.
std::optional<std::filesystem::path> runtime_dir();

// The projection file's path; creates nothing.
std::optional<std::filesystem::path> projection_path();

// Removes characters with the Unicode White_Space property from both ends
// of UTF-8 text (invalid sequences are left alone).
std::string_view trim_white_space(std::string_view text);

// Nanoseconds since the epoch in decimal; nothing when the clock stands
// before the epoch.
std::optional<std::string> generation_now();

// The whole file, following links; nothing on any failure (missing, a
// folder, unreadable).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Pretty JSON: two-space indent, object keys in byte order at every level,
// one line feed at the end. Nothing when a string is not valid UTF-8.
std::optional<std::string> pretty_json(const nlohmann::json& value);

// The steps of an atomic JSON write that can fail; each caller prefixes the
// word with its own code family.
enum class AtomicWriteError {
  parent_missing,
  create_dir_failed,
  clock_failed,
  filename_invalid,
  serialize_failed,
  tmp_open_failed,
  tmp_write_failed,
  tmp_sync_failed,
  replace_failed,
  dir_sync_failed,  // the new file is already in place
};
std::string_view word(AtomicWriteError error);

// Creates the missing parent folders 0700, writes the pretty
// text to `.<name>.tmp.<pid>.<nanoseconds>` created exclusively with mode
// 0600, flushes it, renames it over `target` and flushes the folder. The
// temporary file never outlives a failure.
std::expected<void, AtomicWriteError> atomic_write_json(const std::filesystem::path& target,
                                                        const nlohmann::json& value);

// The write command: validates `input` and replaces the file. Answers
// {generation, schema_version, status "STORED"} or an error code.
std::expected<nlohmann::ordered_json, std::string> pavo_project_runtime_projection_write(
    const nlohmann::json& input);

// A project id to the canonical absolute path of its folder, or one of the
// codes "pavo_project_runtime_projection_home_missing",
// "pavo_write_project_mapping_missing", "..._mapping_invalid",
// "..._mapping_ambiguous", "pavo_write_project_root_unavailable",
// "pavo_write_project_root_invalid".
std::expected<std::filesystem::path, std::string> resolve_project_root(std::string_view project_id);
// The same for an id checked already, which is looked up as it stands.
std::expected<std::filesystem::path, std::string> resolve_project_root(const text::ProjectId& project_id);

}  // namespace pavo::pavo_project_runtime_projection
