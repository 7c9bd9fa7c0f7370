/*
 * Joins a project's active timeline and a git observation of its folder into one result, or
 * answers an error code as text. The command body finds the folder, then gives the job its own
 * copies of the id and path. The job asks for the timeline before it looks at git, so a timeline
 * failure means that git is not run.
 */
#include "chronicle/vellum_git_commands.h"

#include "stores/pavo_project_runtime_projection.h"
#include "timelines/vellum_timeline.h"

namespace pavo::vellum_git_commands {

CommandOutcome<GitCoexistenceResult> git_coexistence_job(const std::string& project_id,
                                                         const std::filesystem::path& root,
                                                         std::chrono::milliseconds time_limit) {
  auto active = vellum_timeline::active_timeline(project_id);
  if (!active) return std::unexpected(std::string(code(active.error())));
  auto observed = vellum_git::observe_git(root, time_limit);
  if (!observed) return std::unexpected(std::string(code(observed.error())));
  GitCoexistenceResult result;
  result.project_id = project_id;
  // Having no active timeline is not an error: both optional fields stay empty and the git
  // observation is still returned.
  if (*active) {
    result.pavo_active_timeline_id = (*active)->timeline_id;
    result.pavo_state_root = (*active)->state_root;
  }
  result.truth_model = kTruthModel;
  result.git = std::move(*observed);
  return result;
}

CommandOutcome<GitCoexistenceResult> pavo_vellum_git_coexistence(platform::Runtime& runtime, std::string project_id) {
  auto root = pavo_project_runtime_projection::resolve_project_root(project_id);
  if (!root) return std::unexpected(std::string(kWorkspaceUnavailable));
  auto outcome = runtime.run_blocking(
      [id = std::move(project_id), root = std::move(*root)] { return git_coexistence_job(id, root); });
  // Two layers of failure are kept apart: the outer one means the job gave no answer, while the
  // inner one is the job's own code and is passed on unchanged.
  if (!outcome) return std::unexpected(std::string(kTaskFailed));
  return std::move(*outcome);
}

json::OrderedJson to_json(const GitCoexistenceResult& result) {
  auto optional = [](const std::optional<std::string>& s) { return s ? json::OrderedJson(*s) : json::OrderedJson(); };
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = result.project_id;
  out["pavo_active_timeline_id"] = optional(result.pavo_active_timeline_id);
  out["pavo_state_root"] = optional(result.pavo_state_root);
  out["truth_model"] = result.truth_model;
  out["git"] = vellum_git::to_json(result.git);
  return out;
}

}  // namespace pavo::vellum_git_commands
