// Fixtures of the restore tests: file inputs for the plan builder, a small
// valid plan per project, and SHA-256 computed independently of the module
// (OpenSSL's one-shot digest).
#pragma once


#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "restore/vellum_restore.h"
#include "test_support.h"

namespace pavo::restore_test {

namespace vr = pavo::vellum_restore;
using Kind = RestoreOperationKind;
using Status = RestoreTransactionStatus;

using pavo::testing::sha256_hex;

inline std::string hex64(char c) { return std::string(64, c); }

inline const std::string kTargetRoot = hex64('a');
inline const std::string kCheckpoint = hex64('b');
inline const std::string kBeforeRoot = hex64('c');
inline const std::string kPolicy = "policy-v1";

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline StateFileInput current(std::string path, std::string_view content, bool executable = false) {
  return {std::move(path), bytes_of(content), executable};
}

inline MaterializedStateFile target(std::string path, std::string_view content, bool executable = false) {
  return {std::move(path), content.size(), bytes_of(content), sha256_hex(content), executable};
}

// The workspace paths of a set of current files.
inline std::vector<std::string> paths_of(const std::vector<StateFileInput>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.relative_path);
  return paths;
}

// A current file as the folder's checkpoint lists it: its SHA-256 and length.
inline StateManifestEntry current_entry(const StateFileInput& file) {
  const auto& bytes = std::get<std::vector<std::uint8_t>>(file.content);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {file.relative_path, sha256_hex(text), bytes.size(), file.executable};
}

// A target file as the target state's manifest lists it.
inline StateManifestEntry target_entry(const MaterializedStateFile& file) {
  return {file.relative_path, file.blob_hash, file.byte_len, file.executable};
}

// The plan of the given files, built from their identities as a preview
// builds it; the workspace is the current files unless given.
inline RestoreResult<RestorePlanV0> build(const std::vector<StateFileInput>& current_files,
                                          const std::vector<MaterializedStateFile>& target_files,
                                          RestoreScope scope = RestoreScope::FULL,
                                          const std::vector<std::string>& selected = {},
                                          std::optional<std::vector<std::string>> workspace = std::nullopt,
                                          std::string_view project_id = "proj") {
  std::vector<StateManifestEntry> current_entries;
  for (const auto& file : current_files) current_entries.push_back(current_entry(file));
  std::vector<StateManifestEntry> target_entries;
  for (const auto& file : target_files) target_entries.push_back(target_entry(file));
  return vr::build_restore_plan_from_manifests(project_id, kTargetRoot, kPolicy, kPolicy, kCheckpoint, kBeforeRoot,
                                               current_entries, target_entries, scope, selected,
                                               workspace ? *workspace : paths_of(current_files));
}

// A valid FULL plan of one CREATE for `project_id`; `content` varies the hash.
inline RestorePlanV0 small_plan(std::string_view project_id, std::string_view content = "new") {
  auto plan = build({}, {target("file.txt", content)}, RestoreScope::FULL, {}, std::nullopt, project_id);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : code(plan.error()));
  return plan ? *plan : RestorePlanV0{};
}

inline std::vector<std::pair<Kind, std::string>> ops_of(const RestorePlanV0& plan) {
  std::vector<std::pair<Kind, std::string>> ops;
  for (const auto& op : plan.operations) ops.emplace_back(op.kind, op.relative_path);
  return ops;
}

using pavo::testing::error_of;

}  // namespace pavo::restore_test
