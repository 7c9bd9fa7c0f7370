// The git coexistence command as the page reaches it: the built
// pavo-ipc-driver in a private home, a project folder that is a real git
// repository, before and after the project has an active timeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "driver_calls.h"
#include "granted_project.h"
#include "platform/child_process.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::call;
using testing::drive;
using testing::error_text;
using testing::ok;

// Runs git in dir and fails the test when it cannot start or exits non-zero. The two environment
// entries shut out the user's and the machine's git configuration, so a local default or hook
// setting cannot change the outcome. A fatal assertion here ends only this helper: the calling
// test runs on to its next step.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::ChildSpec spec;
  spec.program = "git";
  // These options stand before the subcommand because git reads -c only there. A commit needs a
  // name and an address, and the emptied configuration supplies neither.
  spec.arguments = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false"};
  spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
  spec.working_folder = dir;
  spec.environment = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = platform::run_child(spec);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->exited_with(0)) << r->error_output;
}

TEST(GitCommands, CoexistenceThroughTheDriverBeforeAndAfterATimeline) {
  testing::TempHome home;
  testing::TempDir folder;
  const fs::path root = fs::canonical(folder.path());
  testing::write_file(root / "README.md", "# demo\n");
  git(root, {"init", "-q", "-b", "main"});
  git(root, {"add", "README.md"});
  git(root, {"commit", "-q", "-m", "first"});
  // Written after the commit and never added, this file alone makes untracked_count 1 and
  // worktree_dirty true, while index_dirty stays false.
  testing::write_file(root / "notes.txt", "untracked\n");

  const Json projection = testing::demo_projection(root);
  // Answers are matched by position. The projection write must come first, since it ties "demo" to
  // the folder; "other" is in no projection and so has no workspace to inspect.
  const auto first = drive(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", projection}}),
      call("pavo_vellum_git_coexistence", {{"projectId", "demo"}}),
      call("pavo_vellum_git_coexistence", {{"projectId", "other"}}),
      call("pavo_vellum_git_coexistence", Json::object()),
      call("pavo_vellum_git_coexistence", {{"projectId", 7}}),
      call("pavo_vellum_capture_state", {{"projectId", "demo"}}),
  });
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 6u) << first.err;
  const Json& observed = ok(first, 1);
  // The commit id depends on the commit's time and differs from run to run, so it is taken from
  // the answer, checked for its 40 digits, and spliced into the expected text.
  const std::string head = observed["git"].value("head_oid", "");
  EXPECT_EQ(head.size(), 40u);
  // The record keeps its field order on the way to the page.
  EXPECT_EQ(first.raw[1],
            R"({"ok":{"project_id":"demo","pavo_active_timeline_id":null,"pavo_state_root":null,)"
            R"("truth_model":"PAVO_STATE_AND_GIT_ARE_INDEPENDENT","git":{"status":"AVAILABLE",)"
            R"("git_metadata_kind":"DIRECTORY","head_oid":")" +
                head +
                R"(","head_ref":"main","detached":false,"upstream_ref":null,"ahead_count":0,)"
                R"("behind_count":0,"staged_count":0,"unstaged_count":0,"untracked_count":1,)"
                R"("conflicted_count":0,"index_dirty":false,"worktree_dirty":true}}})");
  EXPECT_EQ(error_text(first.lines[2]), "vellum_git_workspace_unavailable");
  EXPECT_EQ(error_text(first.lines[3]),
            "invalid args `projectId` for command `pavo_vellum_git_coexistence`: command "
            "pavo_vellum_git_coexistence missing required key projectId");
  EXPECT_EQ(error_text(first.lines[4]),
            "invalid args `projectId` for command `pavo_vellum_git_coexistence`: invalid type: integer `7`, "
            "expected a string");
  // The captured state root becomes the fork point of the timeline created in the second run.
  const std::string state_root = ok(first, 5).value("state_root", "");
  ASSERT_EQ(state_root.size(), 64u);

  // A second driver process on the same home: it finds "demo" only because the first run's
  // projection was stored there. The timeline must exist before the coexistence call reads it.
  const auto second = drive(home.path(), {
      call("pavo_vellum_create_timeline",
           {{"input", {{"timelineId", "tl-main"}, {"projectId", "demo"}, {"forkStateRoot", state_root},
                       {"label", "Main"}, {"createdAtUnixMs", 1000}}}}),
      call("pavo_vellum_git_coexistence", {{"projectId", "demo"}}),
  });
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(second.lines.size(), 2u) << second.err;
  const Json& beside = ok(second, 1);
  EXPECT_EQ(beside["pavo_active_timeline_id"], "tl-main");
  EXPECT_EQ(beside["pavo_state_root"], state_root);
  // Creating a timeline must leave the git half of the record exactly as it was.
  EXPECT_EQ(beside["git"], observed["git"]);
}

}  // namespace
}  // namespace pavo
