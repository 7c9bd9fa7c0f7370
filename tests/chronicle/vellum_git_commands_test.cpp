// The git coexistence command body in process: the project's folder from the
// page's projection in a temporary home, the active timeline from the
// timeline store there, and the real git.
#include "chronicle/vellum_git_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "git_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::git_test {
namespace {

using vellum_git_commands::pavo_vellum_git_coexistence;

class GitCommandBody : public ::testing::Test {
 protected:
  // `home_` is declared before `home_variable_`, so its path exists when HOME is set. Destruction
  // runs the other way, and HOME is restored before the folder's object goes.
  GitCommandBody() : home_variable_("HOME", home_.path().string()) {}

  // Maps each project id to its folder in the page's projection file.
  void map(const std::vector<std::pair<std::string, fs::path>>& projects) {
    json::Json list = json::Json::array();
    for (const auto& [id, folder] : projects) {
      list.push_back({{"project_id", id}, {"display_name", "P"}, {"source_type", "local"},
                      {"source_path", folder.string()}});
    }
    const fs::path runtime = home_.path() / ".corvana" / "pavo-connect" / "runtime";
    fs::create_directories(runtime);
    testing::write_file(runtime / "project_runtime_projection_v1.json",
                        json::Json({{"schema_version", "pavo_project_runtime_projection_v1"},
                                    {"generation", "1"},
                                    {"projects", list},
                                    {"current_file_snapshots", json::Json::object()}})
                            .dump());
  }

  // Only the parent is made canonical, since fs::canonical fails on a path that does not exist and
  // some tests name a folder before making it, or never make it. Resolving the parent keeps a
  // linked temporary path from differing from the one git reports.
  fs::path folder(const std::string& name) const { return fs::canonical(projects_.path()) / name; }

  testing::TempHome home_;
  ScopedEnv home_variable_;
  testing::TempDir projects_;
  platform::Runtime runtime_;
};

TEST_F(GitCommandBody, AnswersTheUntrimmedIdWithoutATimelineBesideTheObservation) {
  make_repository(folder("demo"));
  map({{"demo", folder("demo")}});
  // The padded id still finds the project mapped as "demo", so the lookup trims it, yet the answer
  // carries the id as it was given.
  auto r = pavo_vellum_git_coexistence(runtime_, "  demo  ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->project_id, "  demo  ");
  // No timeline was stored in this home. That is an answer with nothing in it, not a failure.
  EXPECT_EQ(r->pavo_active_timeline_id, std::nullopt);
  EXPECT_EQ(r->pavo_state_root, std::nullopt);
  EXPECT_EQ(r->git.status, GitRepositoryStatus::available);
  // Compared as text so that key order and explicit nulls are fixed too; comparing parsed values
  // would let both change unnoticed.
  EXPECT_EQ(json::compact(vellum_git_commands::to_json(*r)),
            R"({"project_id":"  demo  ","pavo_active_timeline_id":null,"pavo_state_root":null,)"
            R"("truth_model":"PAVO_STATE_AND_GIT_ARE_INDEPENDENT","git":{"status":"AVAILABLE",)"
            R"("git_metadata_kind":"DIRECTORY","head_oid":")" +
                head_of(folder("demo")) +
                R"(","head_ref":"main","detached":false,"upstream_ref":null,"ahead_count":0,)"
                R"("behind_count":0,"staged_count":0,"unstaged_count":0,"untracked_count":0,)"
                R"("conflicted_count":0,"index_dirty":false,"worktree_dirty":false}})");
}

TEST_F(GitCommandBody, EachStepAnswersItsOwnCode) {
  // The repository must be made before PATH is emptied further down, because setting it up runs
  // git as well.
  fs::create_directories(folder("plain"));
  make_repository(folder("linked-target"));
  fs::create_directories(folder("linked"));
  fs::create_directory_symlink(folder("linked-target") / ".git", folder("linked") / ".git");
  // This id is mapped to a folder that exists, so the project lookup succeeds and the refusal can
  // only come from the next step, the timeline store.
  const std::string long_id(257, 'p');
  map({{"plain", folder("plain")}, {"linked", folder("linked")}, {long_id, folder("plain")},
       {"gone", folder("gone")}});

  // An unknown project, or a folder that is gone, never reaches git.
  ScopedEnv path("PATH", "");
  // "unknown" and the empty id have no entry in the projection, while "gone" has one whose folder
  // was never made. All three end in the same code.
  for (const char* id : {"unknown", "gone", ""}) {
    auto r = pavo_vellum_git_coexistence(runtime_, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(error_of(r), "vellum_git_workspace_unavailable") << id;
  }
  // The timeline store refuses the id before git is looked at.
  auto refused = pavo_vellum_git_coexistence(runtime_, long_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), "vellum_timeline_invalid");

  // PATH is still empty, so this code shows that the linked .git is refused before git is started;
  // otherwise a missing command would be reported.
  auto linked = pavo_vellum_git_coexistence(runtime_, "linked");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(error_of(linked), "vellum_git_metadata_unsafe");

  // A folder without .git succeeds even with no git to run, and its observation is the default
  // one.
  auto plain = pavo_vellum_git_coexistence(runtime_, "plain");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->git, GitCoexistenceObservation{});
  EXPECT_EQ(plain->truth_model, "PAVO_STATE_AND_GIT_ARE_INDEPENDENT");

  // The call that just succeeded is repeated after shutdown, so only the stopped runtime differs.
  // It comes last because `runtime_` is of no use to this test afterwards.
  runtime_.shutdown();
  auto stopped = pavo_vellum_git_coexistence(runtime_, "plain");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(error_of(stopped), "vellum_git_task_failed");
}

}  // namespace
}  // namespace pavo::git_test
