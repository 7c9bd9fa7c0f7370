// A project for the benchmarks that restore, switch and merge beside git: a
// temporary home (the test seam; HOME points there too, for git), a project
// folder mapped by the runtime projection, an active connector profile with
// a write grant of the folder, a headless application whose loop runs on a
// thread of its own, and the watcher registry; plus an empty folder for the
// git copy. Nothing touches the real home.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "bench_tree.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"
#include "restore/vellum_restore_commands.h"
#include "stores/connect_profile.h"
#include "stores/pavo_project_runtime_projection.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "workspace/pavo_workspace_watcher.h"
#include "writes/write_authorization.h"

namespace pavo::bench {

// Deterministic bytes that look like source text.
inline std::string source_text(std::uint64_t seed, std::size_t bytes) {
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

template <class T, class E>
T or_exit(std::expected<T, E> outcome, const char* what) {
  if (!outcome) {
    if constexpr (std::is_same_v<E, std::string>) {
      std::fprintf(stderr, "%s failed: %s\n", what, outcome.error().c_str());
    } else {
      std::fprintf(stderr, "%s failed\n", what);
    }
    std::exit(1);
  }
  return std::move(*outcome);
}

class BenchProject {
 public:
  explicit BenchProject(std::string project_id = "bench")
      : project_id_(std::move(project_id)),
        project_(std::filesystem::canonical(project_dir_.path())),
        repo_(std::filesystem::canonical(git_dir_.path())) {
    ::setenv("HOME", home_.path().c_str(), 1);
    const json::Json projection = {
        {"projects", json::Json::array({{{"project_id", project_id_},
                                         {"display_name", project_id_},
                                         {"source_type", "directory"},
                                         {"source_path", project_.string()}}})},
        {"current_file_snapshots", json::Json::object()}};
    if (!pavo_project_runtime_projection::pavo_project_runtime_projection_write(projection)) fail("projection");
    const char* profile_id = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
    auto store = ProfileStore::for_current_user();
    auto profile = Profile::create(profile_id, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    if (!store || !profile ||
        !store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); })) {
      fail("profile");
    }
    if (!write_authorization::activate(profile_id, project_id_, project_.string(),
                                       {WriteRight::code_edit, WriteRight::create_file, WriteRight::delete_file,
                                        WriteRight::mkdir})) {
      fail("grant");
    }
    platform::HostSettings settings;
    platform::WindowSettings window;
    window.label = "main";
    settings.windows.push_back(window);
    if (!host_.build(std::move(settings))) fail("host");
    loop_ = std::thread([this] { host_.run(); });
    while (!host_.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ~BenchProject() {
    watchers_.stop_all();
    host_.request_exit(0);
    loop_.join();
  }

  BenchProject(const BenchProject&) = delete;
  BenchProject& operator=(const BenchProject&) = delete;

  const std::string& id() const { return project_id_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& project() const { return project_; }
  const std::filesystem::path& repo() const { return repo_; }
  platform::HeadlessHost& host() { return host_; }
  WorkspaceWatcherState& watchers() { return watchers_; }

  // The same bytes in the project and in the git copy.
  void put(const std::string& relative, const std::string& bytes) const {
    write(project_ / relative, bytes);
    write(repo_ / relative, bytes);
  }

  // Starts the folder's watcher and waits until it is quiet.
  bool watch() {
    auto active = vellum_restore_commands::ensure_workspace_watcher(host_, watchers_, project_id_);
    settle(project_id_);
    return active && *active;
  }

  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "set-up failed: %s\n", what);
    std::exit(1);
  }

 private:
  std::string project_id_;
  testing::TempHome home_;
  testing::TempDir project_dir_;
  testing::TempDir git_dir_;
  std::filesystem::path project_;
  std::filesystem::path repo_;
  platform::HeadlessHost host_;
  std::thread loop_;
  WorkspaceWatcherState watchers_;
};

// A generated tree of `files` files of `megabytes` in all, in the project and
// the git copy, committed there; answers the mean file size.
inline std::size_t generate_tree(const BenchProject& project, std::size_t files, std::size_t megabytes) {
  const std::size_t mean = megabytes * 1000000 / files;
  for (std::size_t i = 0; i < files; ++i) {
    project.put(relative_name(i), source_text(i, mean / 2 + (i * 7919) % (mean + 1)));
  }
  timed_shell(project.repo(),
              "git init -q -b main && git config user.name bench && git config user.email bench@example.invalid && "
              "git config gc.auto 0 && git add -A && git commit -q -m first && git tag A");
  return mean;
}

// `count` files of the tree, spread evenly from `offset`, rewritten with
// contents of `seed`, in both trees.
inline void change_files(const BenchProject& project, std::size_t files, std::size_t count, std::size_t offset,
                         std::uint64_t seed, std::size_t bytes) {
  for (std::size_t k = 0; k < count; ++k) {
    project.put(relative_name((offset + (k * files) / count) % files), source_text(seed + k, bytes));
  }
}

}  // namespace pavo::bench
