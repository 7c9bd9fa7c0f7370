// The restore commands end to end: the built pavo-ipc-driver in a private
// home with an active profile and a write grant of the project folder, on a
// real folder that is captured, changed and restored, FULL and SUBSET.
// Afterwards the folder is compared byte for byte and mode for mode and the
// ledger of that home is read and verified.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "driver_calls.h"
#include "granted_project.h"
#include "ledger/vellum_store.h"
#include "test_support.h"

namespace pavo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::vector<std::string> lines_with(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with(tag)) out.push_back(line);
  }
  return out;
}

// Every entry below the folder: the bytes of files and whether they are
// executable, as a state records them; folders as "<path>/".
std::map<std::string, std::pair<std::string, bool>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::string, bool>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      out[rel + "/"] = {"", false};
    } else {
      out[rel] = {read_file(entry.path()), (st.st_mode & 0111) != 0};
    }
  }
  return out;
}

TEST(RestoreCommands, CaptureChangePreviewExecuteStatusHistoryAndDiscardThroughTheDriver) {
  TempHome home;
  pavo::testing::ScopedHomeVariable home_variable(home.path());
  TempDir folder;
  const fs::path root = fs::canonical(folder.path());
  put_file(root, "README.md", "# demo\n");
  put_file(root, "bin/run.sh", "#!/bin/sh\necho hi\n", true);
  put_file(root, "src/app.c", "int answer(void) { return 41; }\n");
  put_file(root, "src/util/deep.c", "/* deep */\n");

  const Json projection = demo_projection(root);
  const Json demo = {{"projectId", "demo"}};

  // 1. The page maps the project and captures it; the user grants writes.
  const DriverAnswers first = drive_calls(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", projection}}),
      call("pavo_vellum_capture_state", demo),
  });
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 2u) << first.err;
  const std::string target = ok(first, 1).value("state_root", "");
  ASSERT_FALSE(target.empty());
  const auto captured = snapshot(root);
  ASSERT_NO_FATAL_FAILURE(grant_demo_writes(root));

  // 2. Everything a restore undoes: new bytes, a lost file and folder, a new
  // file, a lost executable bit.
  put_file(root, "README.md", "# demo, edited\n");
  fs::remove_all(root / "src/util");
  put_file(root, "src/new.c", "/* new */\n");
  ::chmod((root / "bin/run.sh").c_str(), 0644);
  const auto changed = snapshot(root);

  const Json full = {{"input", {{"projectId", " demo "}, {"targetStateRoot", target}, {"scope", "FULL"},
                                {"selectedPaths", Json::array()}}}};
  const DriverAnswers previewed = drive_calls(home.path(), {
      call("pavo_vellum_restore_status", demo),
      call("pavo_vellum_restore_preview", full),
      call("pavo_vellum_restore_preview",
           {{"input", {{"projectId", "demo"}, {"targetStateRoot", target}, {"scope", "SUBSET"},
                       {"selectedPaths", Json::array()}}}}),
      call("pavo_vellum_restore_preview",
           {{"input", {{"projectId", "demo"}, {"targetStateRoot", target}, {"scope", "PART"},
                       {"selectedPaths", Json::array()}}}}),
      call("pavo_vellum_restore_preview", full),
  });
  ASSERT_EQ(previewed.status, 0) << previewed.err;
  ASSERT_EQ(previewed.lines.size(), 5u) << previewed.err;
  EXPECT_EQ(previewed.raw[0], R"({"ok":null})");
  const Json& plan = ok(previewed, 1)["plan"];
  EXPECT_EQ(ok(previewed, 1)["status"], "PREVIEWED");
  // The record keeps its journal field order on the way to the page.
  EXPECT_TRUE(previewed.raw[1].starts_with(R"({"ok":{"schema_version":"z88_vellum_restore_journal_v1","restore_id":")"))
      << previewed.raw[1];
  EXPECT_EQ(error_text(previewed.lines[2]), "vellum_restore_invalid");
  EXPECT_EQ(error_text(previewed.lines[3]).rfind("invalid args `input` for command `pavo_vellum_restore_preview`", 0),
            0u)
      << previewed.raw[3];
  // A second preview of the same folder replaces the unstarted first.
  const std::string plan_hash = ok(previewed, 4)["plan"].value("plan_hash", "");
  EXPECT_EQ(plan_hash, plan.value("plan_hash", ""));
  EXPECT_NE(ok(previewed, 4).value("restore_id", ""), ok(previewed, 1).value("restore_id", ""));
  EXPECT_EQ(snapshot(root), changed);

  // 3. Refusals, then the confirmed execute and what follows it.
  auto execute = [&](const std::string& hash, bool confirmed) {
    return call("pavo_vellum_restore_execute",
                {{"input", {{"projectId", "demo"}, {"planHash", hash}, {"confirmed", confirmed}}}});
  };
  const DriverAnswers executed = drive_calls(home.path(), {
      execute(plan_hash, false),
      execute(plan_hash + " ", true),
      call("pavo_vellum_restore_execute",
           {{"input", {{"projectId", "demo"}, {"planHash", plan_hash}, {"confirmed", true}, {"extra", 1}}}}),
      execute(plan_hash, true),
      call("pavo_vellum_restore_status", {{"projectId", "\tdemo"}}),
      call("pavo_vellum_restore_history", demo),
      call("pavo_vellum_restore_discard_preview", demo),
      call("pavo_vellum_restore_status", {{"projectId", "elsewhere"}}),
      call("pavo_vellum_restore_discard_preview", {{"projectId", "elsewhere"}}),
  });
  ASSERT_EQ(executed.status, 0) << executed.err;
  ASSERT_EQ(executed.lines.size(), 9u) << executed.err;
  EXPECT_EQ(error_text(executed.lines[0]), "vellum_restore_confirmation_required");
  EXPECT_EQ(error_text(executed.lines[1]), "vellum_restore_plan_stale");
  EXPECT_EQ(error_text(executed.lines[2]).rfind("invalid args `input` for command `pavo_vellum_restore_execute`", 0),
            0u)
      << executed.raw[2];
  const Json& done = ok(executed, 3);
  EXPECT_EQ(done["status"], "COMPLETED") << executed.raw[3] << "\n" << executed.err;
  EXPECT_TRUE(done["terminal_event_hash"].is_string());
  EXPECT_EQ(ok(executed, 4), done);
  const Json& entries = ok(executed, 5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["restore_id"], done["restore_id"]);
  EXPECT_EQ(entries[0]["status"], "COMPLETED");
  EXPECT_EQ(entries[0]["resulting_state_root"], target);
  EXPECT_EQ(error_text(executed.lines[6]), "vellum_restore_conflict");
  EXPECT_EQ(error_text(executed.lines[7]), "vellum_state_workspace_unavailable");
  EXPECT_EQ(executed.raw[8], R"({"ok":false})");
  EXPECT_EQ(lines_with(executed.err, "S8_RESTORE_EXECUTE_TIMING project=demo scope=FULL ").size(), 1u)
      << executed.err;
  EXPECT_EQ(snapshot(root), captured);

  // 4. A SUBSET restore of two paths after new changes leaves the rest alone.
  put_file(root, "README.md", "# demo, edited again\n");
  put_file(root, "src/app.c", "int answer(void) { return 43; }\n");
  ::chmod((root / "bin/run.sh").c_str(), 0644);
  const DriverAnswers subset_preview = drive_calls(home.path(), {
      call("pavo_vellum_restore_preview",
           {{"input", {{"projectId", "demo"}, {"targetStateRoot", target}, {"scope", "SUBSET"},
                       {"selectedPaths", {"README.md", "bin/run.sh"}}}}}),
      call("pavo_vellum_restore_discard_preview", demo),
      call("pavo_vellum_restore_execute", {{"input", {"demo", std::string(64, 'a'), true}}}),
      call("pavo_vellum_restore_preview",
           {{"input", {"demo", target, "SUBSET", {"README.md", "bin/run.sh"}}}}),
  });
  ASSERT_EQ(subset_preview.status, 0) << subset_preview.err;
  ASSERT_EQ(subset_preview.lines.size(), 4u) << subset_preview.err;
  ASSERT_TRUE(subset_preview.lines[0].contains("ok")) << subset_preview.raw[0] << "\n" << subset_preview.err;
  EXPECT_EQ(ok(subset_preview, 0)["plan"]["scope"], "SUBSET");
  EXPECT_EQ(subset_preview.raw[1], R"({"ok":true})");
  EXPECT_EQ(error_text(subset_preview.lines[2]), "vellum_restore_transaction_missing");
  const std::string subset_hash = ok(subset_preview, 3)["plan"].value("plan_hash", "");
  const DriverAnswers subset_done = drive_calls(home.path(), {
      execute(subset_hash, true),
      call("pavo_vellum_restore_history", demo),
  });
  ASSERT_EQ(subset_done.status, 0) << subset_done.err;
  ASSERT_EQ(subset_done.lines.size(), 2u) << subset_done.err;
  EXPECT_EQ(ok(subset_done, 0)["status"], "COMPLETED") << subset_done.raw[0] << "\n" << subset_done.err;
  EXPECT_EQ(ok(subset_done, 1).size(), 2u);
  auto expected = captured;
  expected["src/app.c"] = {"int answer(void) { return 43; }\n", false};
  EXPECT_EQ(snapshot(root), expected);

  // The ledger holds one terminal event per restore and verifies in full.
  const auto actions = ledger_actions(home.path(), "demo", "restore.");
  EXPECT_EQ(actions, (std::vector<std::string>{"restore.completed", "restore.completed"}));
  auto verified = vellum_store::verify_project_full("demo");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
}

}  // namespace
}  // namespace pavo::testing
