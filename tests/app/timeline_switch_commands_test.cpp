// The timeline switch, the current-timeline recovery and the undo preview
// end to end: the built pavo-ipc-driver in a private home with an active
// profile and a write grant of a real project folder with two timelines.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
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

// Takes one project folder through capture, timeline creation, switch, restore and undo, and
// checks the folder's files and the ledger after the steps that change them. The calls go out in
// batches because later ones need values from earlier answers: the state roots, the restore id and
// the plan hash. What one batch leaves in the home and the folder is what the next one starts
// from, so the batches can't be reordered. The switch helper writes the object form of the input,
// and other calls use the array form, so both are exercised.
Json switch_args(const std::string& operation, const std::string& target, bool confirmed = true) {
  return {{"input", {{"operationId", operation}, {"projectId", "demo"}, {"targetTimelineId", target},
                     {"confirmed", confirmed}}}};
}

TEST(TimelineSwitchCommands, SwitchRecoverAndUndoThroughTheDriver) {
  TempHome home;
  ScopedHomeVariable home_variable(home.path());
  TempDir folder;
  const fs::path root = fs::canonical(folder.path());
  put_file(root, "README.md", "# demo\n");
  put_file(root, "src/app.c", "int answer(void) { return 41; }\n");

  const Json projection = demo_projection(root);
  const Json demo = {{"projectId", "demo"}};

  // State A becomes main's first head; main moves on to B with the next capture.
  const DriverAnswers first = drive_calls(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", projection}}),
      call("pavo_vellum_capture_state", demo),
  });
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 2u) << first.err;
  const std::string root_a = ok(first, 1).value("state_root", "");
  // Taken before the edits below, so it can later prove that the switch brought exactly these
  // files back.
  const auto files_a = folder_files(root);
  // A fatal assertion inside a helper only leaves the helper; this wrapper makes the test stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(grant_demo_writes(root));
  // The array form goes by position: timeline id, project, parent, fork state, label, creation
  // time. The null parent makes main the root timeline.
  const DriverAnswers made = drive_calls(home.path(), {
      call("pavo_vellum_create_timeline",
           {{"input", {"main", "demo", nullptr, root_a, "Main", 1000}}}),
  });
  ASSERT_EQ(made.status, 0) << made.err;
  // B differs from A by one changed and one added file, so going back to A means rewriting
  // README.md and removing src/new.c, and the undo has to reverse both.
  put_file(root, "README.md", "# demo, edited\n");
  put_file(root, "src/new.c", "/* new */\n");
  const auto files_b = folder_files(root);
  // Although the folder is at B by now, alt is forked from state A, so switching to it has real
  // work to do.
  const DriverAnswers second = drive_calls(home.path(), {
      call("pavo_vellum_capture_state", demo),
      call("pavo_vellum_create_timeline", {{"input", {"alt", "demo", "main", root_a, "Alt", 2000}}}),
  });
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(second.lines.size(), 2u) << second.err;
  const std::string root_b = ok(second, 0).value("state_root", "");
  // With equal roots the later folder comparisons could pass without anything having been
  // restored.
  ASSERT_NE(root_a, root_b);
  ok(second, 1);

  // The switch: the folder follows, the active timeline and its event change;
  // the same request again answers the active timeline without a restore.
  const DriverAnswers switched = drive_calls(home.path(), {
      call("pavo_vellum_switch_timeline", switch_args("", "", false)),
      call("pavo_vellum_switch_timeline", {{"input", {{"operationId", "op-1"}, {"projectId", "demo"}}}}),
      call("pavo_vellum_switch_timeline", switch_args("op-1", "nothing")),
      call("pavo_vellum_switch_timeline", switch_args(" op-1", "alt ")),
      call("pavo_vellum_active_timeline", demo),
      call("pavo_vellum_switch_timeline", {{"input", {"op-1", "demo", "alt", true}}}),
      call("pavo_vellum_recover_current_timeline", {{"input", {{"projectId", "demo"}, {"displayName", "Snapshot 9"}}}}),
      call("pavo_vellum_recover_current_timeline", {{"input", {"demo", " Kept "}}}),
  });
  ASSERT_EQ(switched.status, 0) << switched.err;
  ASSERT_EQ(switched.lines.size(), 8u) << switched.err;
  // This request also has empty ids, so the answer shows that the confirmation is checked before
  // them.
  EXPECT_EQ(error_text(switched.lines[0]), "vellum_timeline_switch_confirmation_required");
  EXPECT_EQ(error_text(switched.lines[1]).rfind("invalid args `input` for command `pavo_vellum_switch_timeline`", 0),
            0u)
      << switched.raw[1];
  // The refused request does not use up its operation id: op-1 succeeds in the next call.
  EXPECT_EQ(error_text(switched.lines[2]), "vellum_timeline_invalid");
  // Both the operation id and the target were sent with a stray blank, and the answer names plain
  // "alt".
  const Json& active = ok(switched, 3);
  EXPECT_TRUE(switched.raw[3].starts_with(R"({"ok":{"project_id":"demo","timeline_id":"alt","state_root":")"))
      << switched.raw[3];
  EXPECT_EQ(active["state_root"], root_a);
  EXPECT_EQ(ok(switched, 4), active);
  // The repeat uses the array form and the unpadded ids, and still counts as the same request.
  EXPECT_EQ(ok(switched, 5), active);
  // Nothing awaits recovery in this call either, so the name is judged before the intent is looked
  // for; " Kept " passes that check and gets the intent code.
  EXPECT_EQ(error_text(switched.lines[6]), "vellum_timeline_recovery_name_invalid");
  EXPECT_EQ(error_text(switched.lines[7]), "vellum_timeline_recovery_intent_missing");
  EXPECT_EQ(folder_files(root), files_a);
  // Two accepted switch requests leave a single restore and a single switch event, which is what
  // makes the repeat harmless.
  EXPECT_EQ(ledger_actions(home.path(), "demo", "restore."), std::vector<std::string>{"restore.completed"});
  EXPECT_EQ(ledger_actions(home.path(), "demo", "timeline.switched").size(), 1u);

  // Undo that restore: B comes back; a second undo is refused and recorded.
  const DriverAnswers history = drive_calls(home.path(), {call("pavo_vellum_restore_history", demo)});
  ASSERT_EQ(history.status, 0) << history.err;
  // The switch caused the only restore so far, so entry 0 must be it.
  const std::string restore_id = ok(history, 0).at(0).value("restore_id", "");
  const Json undo = {{"input", {{"projectId", "demo"}, {"restoreId", " " + restore_id}}}};
  const DriverAnswers undone = drive_calls(home.path(), {
      call("pavo_vellum_restore_undo_preview", undo),
      call("pavo_vellum_restore_undo_preview", undo),
      call("pavo_vellum_restore_undo_preview", {{"input", {"demo", std::string(64, 'f')}}}),
  });
  ASSERT_EQ(undone.status, 0) << undone.err;
  ASSERT_EQ(undone.lines.size(), 3u) << undone.err;
  const Json& preview = ok(undone, 0);
  EXPECT_EQ(preview["status"], "PREVIEWED");
  EXPECT_EQ(preview["undoes_restore_id"], restore_id);
  // The first preview already stands for this restore, so asking again is refused.
  EXPECT_EQ(error_text(undone.lines[1]), "vellum_restore_undo_unavailable");
  // An id of the usual length that matches no restore has its own code, and it adds no ledger
  // entry: the list below holds just one blocked undo.
  EXPECT_EQ(error_text(undone.lines[2]), "vellum_restore_history_missing");
  // The execution names the previewed plan by its hash alone, so the preview's answer must be read
  // first.
  const DriverAnswers executed = drive_calls(home.path(), {
      call("pavo_vellum_restore_execute",
           {{"input", {{"projectId", "demo"}, {"planHash", preview["plan"]["plan_hash"]}, {"confirmed", true}}}}),
      call("pavo_vellum_restore_history", demo),
  });
  ASSERT_EQ(executed.status, 0) << executed.err;
  ASSERT_EQ(executed.lines.size(), 2u) << executed.err;
  EXPECT_EQ(ok(executed, 0)["status"], "COMPLETED");
  EXPECT_EQ(folder_files(root), files_b);
  const Json& entries = ok(executed, 1);
  // Looked up by id, since the undo may have added an entry of its own and moved this one.
  auto listed = std::find_if(entries.begin(), entries.end(),
                             [&](const Json& e) { return e.value("restore_id", "") == restore_id; });
  ASSERT_NE(listed, entries.end());
  EXPECT_EQ((*listed)["status"], "UNDONE");
  EXPECT_EQ(ledger_actions(home.path(), "demo", "restore."),
            (std::vector<std::string>{"restore.completed", "restore.undo.blocked", "restore.undo.completed"}));

  // Runs in the test's own process, after the driver batches, over the ledger they wrote.
  auto verified = vellum_store::verify_project_full("demo");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
}

}  // namespace
}  // namespace pavo::testing
