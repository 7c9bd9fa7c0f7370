// The git coexistence command: a project's active timeline and state root as
// the ledger knows them, beside a read-only observation of the git
// repository in the same folder. The constant truth model says the two are
// separate records; nothing reconciles them.
//
// The body resolves the project's folder on the calling task, then reads the
// active timeline and observes git as one job on the runtime's blocking pool
// and waits for it. The page's task row and the ledger broker's thread call
// the same body, each with the runtime it has, and get the same values and
// codes. Nothing is written, except that the timeline store sets up its
// database when it is missing, as its opener always does.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chronicle/vellum_git.h"
#include "core/json.h"
#include "platform/runtime.h"

namespace pavo {

struct GitCoexistenceResult {
  std::string project_id;  // as the request gave it, not trimmed
  std::optional<std::string> pavo_active_timeline_id;
  std::optional<std::string> pavo_state_root;
  std::string truth_model;
  GitCoexistenceObservation git;

  bool operator==(const GitCoexistenceResult&) const = default;
};

namespace vellum_git_commands {

inline constexpr std::string_view kTruthModel = "PAVO_STATE_AND_GIT_ARE_INDEPENDENT";
inline constexpr std::string_view kWorkspaceUnavailable = "vellum_git_workspace_unavailable";
inline constexpr std::string_view kTaskFailed = "vellum_git_task_failed";

// A value, or the error code that rejects the page's call.
template <class T>
using CommandOutcome = std::expected<T, std::string>;

// The blocking job: the active timeline (a failure answers its timeline
// code), then the observation of `root` (a failure answers its git code).
CommandOutcome<GitCoexistenceResult> git_coexistence_job(const std::string& project_id,
                                                         const std::filesystem::path& root,
                                                         std::chrono::milliseconds time_limit = vellum_git::kTimeLimit);

// The command body. The project id goes unchanged to the folder lookup,
// whose every failure answers "vellum_git_workspace_unavailable"; a job that
// threw or was dropped answers "vellum_git_task_failed".
CommandOutcome<GitCoexistenceResult> pavo_vellum_git_coexistence(platform::Runtime& runtime, std::string project_id);

// The result's JSON fields in their fixed order.
json::OrderedJson to_json(const GitCoexistenceResult& result);

}  // namespace vellum_git_commands
}  // namespace pavo
