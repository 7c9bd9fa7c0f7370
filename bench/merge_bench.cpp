// A merge of two timelines next to `git merge`, on identical copies of one
// generated tree of source-like text (10,000 files, about 100 MB), in one
// run: each side changed 100 other files since their common state, so the
// merge has no conflict. Timed from the merge preview through prepare to
// the executed materialisation (the folder holds the merged state, the
// merge is recorded and the target head moved), against `git merge` of the
// same branches. Prints both times and the ratio (ours / git's).
//
// Usage: merge_bench [--files N] [--mb M] [--changed K]
// Runs in a temporary home and temporary folders; nothing touches the real home.
#include <cstring>
#include <vector>

#include "bench_project.h"
#include "merge/vellum_merge_commands.h"
#include "merge/vellum_merge_materialization_commands.h"
#include "states/commands/vellum_state_commands.h"
#include "states/vellum_state_store.h"
#include "timelines/vellum_timeline.h"

namespace {

namespace fs = std::filesystem;
namespace mc = pavo::vellum_merge_commands;
namespace mm = pavo::vellum_merge_materialization_commands;
namespace sc = pavo::vellum_state_commands;
namespace tl = pavo::vellum_timeline;
using pavo::bench::BenchProject;
using pavo::bench::or_exit;
using pavo::bench::relative_name;
using pavo::bench::seconds_since;
using pavo::bench::timed_shell;

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 10000;
  std::size_t megabytes = 100;
  std::size_t changed = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--changed") == 0) changed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (files == 0 || changed == 0 || 2 * changed > files) return 2;

  BenchProject project;
  const std::size_t mean = pavo::bench::generate_tree(project, files, megabytes);
  if (!project.watch()) BenchProject::fail("watcher");
  auto capture = [&] {
    return or_exit(sc::pavo_vellum_capture_state(project.host(), project.watchers(), pavo::text::ProjectId::from(project.id())), "capture");
  };
  const pavo::StateCaptureResult base = capture();
  if (!tl::create_timeline({"main", project.id(), base.state_root, "main", std::nullopt, 1000}) ||
      !tl::create_timeline({"feature", project.id(), base.state_root, "feature", std::string("main"), 1500})) {
    BenchProject::fail("timelines");
  }

  // Theirs: `changed` files of the even hundreds, stored as a state of
  // their own (the folder's other files read from it as they are) and made
  // the feature head; the git copy commits the same on its branch.
  std::vector<std::pair<std::string, std::string>> theirs;
  for (std::size_t k = 0; k < changed; ++k) {
    theirs.emplace_back(relative_name((2 * k * files) / (2 * changed)), pavo::bench::source_text(5000000 + k, mean));
  }
  {
    std::vector<pavo::StateFileInput> inputs;
    std::map<std::string, const std::string*> replaced;
    for (const auto& [path, bytes] : theirs) replaced.emplace(path, &bytes);
    for (std::size_t i = 0; i < files; ++i) {
      const std::string path = relative_name(i);
      if (auto it = replaced.find(path); it != replaced.end()) {
        inputs.push_back({path, std::vector<std::uint8_t>(it->second->begin(), it->second->end()), false});
      } else {
        inputs.push_back({path, pavo::StateFileSource{project.project(), path}, false});
      }
    }
    auto stored = pavo::vellum_state_store::store_state(project.id(), base.coverage_policy_version, inputs);
    if (!stored || !tl::update_timeline_head("op-feature", project.id(), "feature", stored->state_root, 2500)) {
      BenchProject::fail("theirs");
    }
  }
  timed_shell(project.repo(), "git switch -q -c feature");
  for (const auto& [path, bytes] : theirs) pavo::bench::write(project.repo() / path, bytes);
  timed_shell(project.repo(), "git commit -q -am theirs && git switch -q main");

  // Ours: as many other files, changed in the folder; the capture moves the
  // main head.
  for (std::size_t k = 0; k < changed; ++k) {
    project.put(relative_name((((2 * k + 1) * files) / (2 * changed)) % files),
                pavo::bench::source_text(6000000 + k, mean));
  }
  pavo::bench::settle(project.id());
  capture();
  timed_shell(project.repo(), "git commit -q -am ours");

  const auto start = std::chrono::steady_clock::now();
  const pavo::MergePreviewResult preview = or_exit(
      mc::pavo_vellum_merge_preview(project.host().runtime(), {project.id(), "feature", "main"}), "merge preview");
  if (!preview.draft.conflicts.empty()) BenchProject::fail("the merge has conflicts");
  const double preview_s = seconds_since(start);
  const pavo::MergeMaterializationPrepared prepared =
      or_exit(mm::pavo_vellum_merge_materialization_prepare(
                  project.host(), project.watchers(), {project.id(), preview.draft.merge_id, preview.revision}),
              "prepare");
  const double prepare_s = seconds_since(start) - preview_s;
  const pavo::MergeMaterializationCompleted completed =
      or_exit(mm::pavo_vellum_merge_materialization_execute(
                  project.host(), project.watchers(),
                  {project.id(), preview.draft.merge_id, preview.revision, prepared.result_revision,
                   prepared.restore.plan.plan_hash, true}),
              "execute");
  const double merge_s = seconds_since(start);
  if (completed.restore.status != pavo::RestoreTransactionStatus::COMPLETED) BenchProject::fail("not completed");
  const double git_s = timed_shell(project.repo(), "git merge -q --no-edit feature");
  std::printf(
      "merge files=%zu mb=%zu changed_each=%zu operations=%zu preview_s=%.3f prepare_s=%.3f execute_s=%.3f "
      "merge_s=%.3f git_merge_s=%.3f ratio=%.2f\n",
      files, megabytes, changed, prepared.restore.plan.operations.size(), preview_s, prepare_s,
      merge_s - preview_s - prepare_s, merge_s, git_s, merge_s / git_s);
  return 0;
}
