// A FULL restore next to git on an identical copy of the tree:
// a generated project of source-like text (10,000 files, about 200 MB) is
// stored as a state and committed; then 1,000 files change in both trees
// (the watcher running in this process has journalled the changes before the
// clock starts, as it does while the user edits). The restore back to the
// stored state (preview, then the confirmed execute with its finalisation)
// is timed against `git checkout -- .` of the same change in the copy.
// Prints the preview, execute and total times, git's time and the ratio
// (total / git).
//
// Usage: restore_bench [--files N] [--mb M] [--changed K]
// Runs in a temporary home and temporary folders; nothing touches the real home.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"
#include "restore/vellum_restore_commands.h"
#include "stores/connect_profile.h"
#include "stores/pavo_project_runtime_projection.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"
#include "writes/write_authorization.h"

namespace {

namespace fs = std::filesystem;
using pavo::bench::relative_name;
using pavo::bench::seconds_since;
using pavo::bench::settle;
using pavo::bench::timed_shell;
using pavo::bench::write;
namespace rc = pavo::vellum_restore_commands;

// Deterministic bytes that look like source text.
std::string source_text(std::uint64_t seed, std::size_t bytes) {
  static const char* const kWords[] = {"int",   "return", "const",  "static", "value", "count", "index",
                                       "buffer", "result", "if",    "else",   "for",   "while", "struct"};
  std::uint64_t state = seed * 2654435761u + 1;
  std::string out;
  out.reserve(bytes + 40);
  while (out.size() < bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out += kWords[(state >> 33) % std::size(kWords)];
    out += ((state >> 40) % 8 == 0) ? ";\n" : " ";
  }
  return out;
}

template <class T>
T or_exit(rc::CommandOutcome<T> outcome, const char* what) {
  if (!outcome) {
    std::fprintf(stderr, "%s failed: %s\n", what, outcome.error().c_str());
    std::exit(1);
  }
  return std::move(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 10000;
  std::size_t megabytes = 200;
  std::size_t changed = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--changed") == 0) changed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (files == 0 || changed == 0 || changed > files) return 2;

  pavo::testing::TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  pavo::testing::TempDir project_dir;
  pavo::testing::TempDir git_dir;
  const fs::path project = fs::canonical(project_dir.path());
  const fs::path repo = fs::canonical(git_dir.path());
  const std::string project_id = "bench";

  const std::size_t mean = megabytes * 1000000 / files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string bytes = source_text(i, mean / 2 + (i * 7919) % (mean + 1));
    write(project / relative_name(i), bytes);
    write(repo / relative_name(i), bytes);
    total += bytes.size();
  }
  std::printf("tree files=%zu mb=%.1f changed=%zu\n", files, static_cast<double>(total) / 1e6, changed);
  timed_shell(repo, "git init -q && git config user.name bench && git config user.email bench@example.invalid && "
                    "git config gc.auto 0 && git add -A && git commit -q -m first");

  const pavo::json::Json projection = {
      {"projects", pavo::json::Json::array({{{"project_id", project_id},
                                             {"display_name", project_id},
                                             {"source_type", "directory"},
                                             {"source_path", project.string()}}})},
      {"current_file_snapshots", pavo::json::Json::object()}};
  if (!pavo::pavo_project_runtime_projection::pavo_project_runtime_projection_write(projection)) return 1;
  {
    const char* profile_id = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
    auto store = pavo::ProfileStore::for_current_user();
    auto profile = pavo::Profile::create(profile_id, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    if (!store || !profile ||
        !store->transaction([&](pavo::LockedProfiles& locked) { return locked.save(*profile, std::nullopt); })) {
      return 1;
    }
    if (!pavo::write_authorization::activate(profile_id, project_id, project.string(),
                                             {pavo::WriteRight::code_edit, pavo::WriteRight::create_file,
                                              pavo::WriteRight::delete_file, pavo::WriteRight::mkdir})) {
      std::fprintf(stderr, "grant failed\n");
      return 1;
    }
  }

  pavo::platform::HeadlessHost host;
  pavo::platform::HostSettings settings;
  pavo::platform::WindowSettings window;
  window.label = "main";
  settings.windows.push_back(window);
  if (!host.build(std::move(settings))) return 1;
  std::thread loop([&] { host.run(); });
  while (!host.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pavo::WorkspaceWatcherState watchers;

  // The state to restore to: the folder as generated.
  const bool active = or_exit(rc::ensure_workspace_watcher(host, watchers, project_id), "watcher");
  if (pavo::vellum_workspace::reconcile_project(project_id, active).state_completeness != "VERIFIED") return 1;
  const std::string target = or_exit(rc::persist_verified_result_state(project_id), "state");

  // The change, in both trees.
  settle(project_id);
  for (std::size_t k = 0; k < changed; ++k) {
    const std::string name = relative_name((k * files) / changed);
    const std::string bytes = source_text(1000000 + k, mean);
    write(project / name, bytes);
    write(repo / name, bytes);
  }
  settle(project_id);

  auto start = std::chrono::steady_clock::now();
  const pavo::RestoreTransactionRecord previewed = or_exit(
      rc::pavo_vellum_restore_preview(host, watchers, {project_id, target, pavo::RestoreScope::FULL, {}}), "preview");
  const double preview_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  const pavo::RestoreTransactionRecord done = or_exit(
      rc::pavo_vellum_restore_execute(host, watchers, {project_id, previewed.plan.plan_hash, true}), "execute");
  const double execute_s = seconds_since(start);
  if (done.status != pavo::RestoreTransactionStatus::COMPLETED) return 1;
  const double git_s = timed_shell(repo, "git checkout -q -- .");

  std::printf("restore operations=%zu preview_s=%.3f execute_s=%.3f total_s=%.3f git_checkout_s=%.3f ratio=%.2f\n",
              previewed.plan.operations.size(), preview_s, execute_s, preview_s + execute_s, git_s,
              (preview_s + execute_s) / git_s);
  std::fflush(stdout);

  watchers.stop_all();
  host.request_exit(0);
  loop.join();
  return 0;
}
