// Merge materialisation end to end: the built pavo-ipc-driver in a private
// home with an active profile and a write grant of a real project folder,
// two timelines whose heads conflict in one file and merge by lines in
// another, the draft previewed and resolved through the merge commands, then
// prepared and executed into the folder. Afterwards the folder, the stores
// and the ledger of that home are read and the ledger is verified in full.
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "driver_calls.h"
#include "granted_project.h"
#include "ledger/vellum_store.h"
#include "merge/vellum_merge_result.h"
#include "restore/vellum_restore_commands.h"
#include "states/vellum_state_store.h"
#include "stores/project_run_mark.h"
#include "test_support.h"
#include "timelines/vellum_timeline.h"

namespace pavo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

const std::map<std::string, std::string> kBase = {
    {"notes.txt", "a\nb\nc\n"}, {"lines.txt", "1\n2\n3\n4\n5\n"}, {"keep/same.txt", "same\n"}};
const std::map<std::string, std::string> kOurs = {
    {"notes.txt", "a\nB\nc\n"}, {"lines.txt", "1\nX\n3\n4\n5\n"}, {"keep/same.txt", "same\n"}};
const std::map<std::string, std::string> kMerged = {
    {"notes.txt", "a\nB\nC\n"}, {"lines.txt", "1\nX\n3\nY\n5\n"}, {"keep/same.txt", "same\n"},
    {"theirs-only.txt", "new\n"}};

// A project folder at the ours state, on the active timeline "main", with a
// timeline "feature" whose head conflicts in notes.txt, merges by lines in
// lines.txt and adds a file; the merge of feature into main is previewed and
// its one conflict resolved by hand.
struct MergeFixture {
  // The theirs side and the resolution of notes.txt: by default lines.txt
  // merges by lines, a file is added and the conflict is resolved by hand.
  std::map<std::string, std::string> theirs_files = {{"notes.txt", "a\nb\nC\n"},
                                                     {"lines.txt", "1\n2\n3\nY\n5\n"},
                                                     {"keep/same.txt", "same\n"},
                                                     {"theirs-only.txt", "new\n"}};
  Json resolution = {{"resolution", "MANUAL_UTF8"}, {"manualUtf8", "a\nB\nC\n"}, {"manualExecutable", false}};
  std::size_t auto_merged = 1;

  TempHome home;
  pavo::testing::ScopedHomeVariable home_variable{home.path()};
  TempDir folder;
  fs::path root = fs::canonical(folder.path());
  std::string ours;
  std::string merge_id;
  std::int64_t draft_revision = 0;

  // Fatal assertions end only this function; the test checks for them.
  void build() {
    for (const auto& [path, bytes] : kBase) put_file(root, path, bytes);
    const Json projection = demo_projection(root);
    const Json demo = {{"projectId", "demo"}};
    const DriverAnswers first = drive_calls(home.path(), {
        call("pavo_project_runtime_projection_write", {{"input", projection}}),
        call("pavo_vellum_capture_state", demo),
    });
    ASSERT_EQ(first.lines.size(), 2u) << first.err;
    const std::string base = ok(first, 1).value("state_root", "");
    ASSERT_FALSE(base.empty()) << first.raw[1];

    ASSERT_NO_FATAL_FAILURE(grant_demo_writes(root));

    std::vector<StateFileInput> theirs_inputs;
    for (const auto& [path, bytes] : theirs_files) {
      theirs_inputs.push_back({path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), false});
    }
    auto theirs = vellum_state_store::store_state("demo", ok(first, 1).value("coverage_policy_version", "policy-v1"),
                                                  theirs_inputs);
    ASSERT_TRUE(theirs.has_value());

    auto timeline = [&](const std::string& id, const Json& parent, std::int64_t at) {
      return call("pavo_vellum_create_timeline", {{"input",
                                                   {{"timelineId", id},
                                                    {"projectId", "demo"},
                                                    {"parentTimelineId", parent},
                                                    {"forkStateRoot", base},
                                                    {"label", "Label " + id},
                                                    {"createdAtUnixMs", at}}}});
    };
    const DriverAnswers second = drive_calls(home.path(), {
        timeline("main", nullptr, 1000),
        timeline("feature", "main", 1500),
        call("pavo_vellum_update_timeline_head", {{"input",
                                                   {{"operationId", "op-feature"},
                                                    {"projectId", "demo"},
                                                    {"timelineId", "feature"},
                                                    {"stateRoot", theirs->state_root},
                                                    {"occurredAtUnixMs", 2500}}}}),
    });
    ASSERT_EQ(second.lines.size(), 3u) << second.err;
    for (std::size_t i = 0; i < 3; ++i) ok(second, i);

    // The folder moves on; its capture moves the active head with it.
    for (const auto& [path, bytes] : kOurs) put_file(root, path, bytes);
    const DriverAnswers third = drive_calls(home.path(), {
        call("pavo_vellum_capture_state", demo),
        call("pavo_vellum_merge_preview",
             {{"input", {{"projectId", "demo"}, {"sourceTimelineId", "feature"}, {"targetTimelineId", "main"}}}}),
    });
    ASSERT_EQ(third.lines.size(), 2u) << third.err;
    ours = ok(third, 0).value("state_root", "");
    const Json& draft = ok(third, 1)["draft"];
    ASSERT_EQ(draft["ours_state_root"], ours) << third.raw[1];
    merge_id = draft.value("merge_id", "");
    ASSERT_EQ(draft["conflicts"].size(), 1u) << third.raw[1];
    ASSERT_EQ(draft["auto_resolutions"].size(), auto_merged) << third.raw[1];

    Json input = {{"projectId", "demo"},
                  {"mergeId", merge_id},
                  {"conflictId", draft["conflicts"][0]["conflict_id"]},
                  {"expectedRevision", 1}};
    input.update(resolution);
    const DriverAnswers resolved = drive_calls(home.path(), {call("pavo_vellum_merge_resolve", {{"input", input}})});
    ASSERT_EQ(resolved.lines.size(), 1u) << resolved.err;
    draft_revision = ok(resolved, 0).value("revision", 0);
    ASSERT_EQ(draft_revision, 2);
  }

  std::string plan_hash;
  std::string result_root;

  // Prepares the merge at the draft's revision and keeps the restore plan's
  // hash and the result state's root. Fatal assertions end only this
  // function; the test checks for them.
  void prepare_merge() {
    const DriverAnswers prepared = drive_calls(home.path(), {prepare(draft_revision)});
    ASSERT_EQ(prepared.lines.size(), 1u) << prepared.err;
    plan_hash = ok(prepared, 0)["restore"]["plan"].value("plan_hash", "");
    result_root = ok(prepared, 0)["prepared"].value("result_state_root", "");
  }

  // Builds and prepares; fatal assertions end only this function.
  void build_and_prepare() {
    build();
    if (::testing::Test::HasFatalFailure()) return;
    prepare_merge();
  }

  std::string prepare(std::int64_t revision, const std::string& merge = "") const {
    return call("pavo_vellum_merge_materialization_prepare",
                {{"input", {{"projectId", " demo "},
                            {"mergeId", merge.empty() ? merge_id : merge},
                            {"expectedDraftRevision", revision}}}});
  }

  std::string execute(std::int64_t result_revision, const std::string& hash, bool confirmed,
                      std::int64_t revision = 0) const {
    return call("pavo_vellum_merge_materialization_execute",
                {{"input", {{"projectId", "demo"},
                            {"mergeId", " " + merge_id + "\n"},
                            {"expectedDraftRevision", revision == 0 ? draft_revision : revision},
                            {"expectedResultRevision", result_revision},
                            {"restorePlanHash", hash},
                            {"confirmed", confirmed}}}});
  }
};

// The project's ledger verifies in full.
void expect_ledger_sound() {
  auto verified = vellum_store::verify_project_full("demo");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
}

// The head of "main" moved to `root` under the merge's operation, and the
// ledger holds the merge's one completion event.
void expect_merge_recorded(const MergeFixture& f, const std::string& root) {
  auto history = vellum_timeline::list_timeline_head_history("demo", "main");
  ASSERT_TRUE(history.has_value());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->back().operation_id, "merge-head:" + f.merge_id);
  EXPECT_EQ(history->back().state_root, root);
  EXPECT_EQ(ledger_actions(f.home.path(), "demo", "merge."), std::vector<std::string>{"merge.completed"});
}

// Nothing of the merge recorded: its result PREPARED, the head of "main" at
// the ours state, no merge event.
void expect_merge_unrecorded(const MergeFixture& f) {
  auto stored = vellum_merge_result::load_prepared_merge_result("demo", f.merge_id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->result.status, MergePreparedStatus::prepared);
  auto head = vellum_timeline::get_timeline("demo", "main");
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->current_state_root, f.ours);
  EXPECT_TRUE(ledger_actions(f.home.path(), "demo", "merge.").empty());
}

TEST(MergeMaterializationCommands, PrepareAndExecuteWriteTheMergeIntoTheFolderAndMoveTheHead) {
  MergeFixture f;
  f.build();
  if (::testing::Test::HasFatalFailure()) return;

  const DriverAnswers prepared = drive_calls(f.home.path(), {
      f.prepare(0),
      f.prepare(f.draft_revision + 1),
      f.prepare(f.draft_revision, std::string(64, 'e')),
      f.prepare(f.draft_revision),
      f.prepare(f.draft_revision),
  });
  ASSERT_EQ(prepared.lines.size(), 5u) << prepared.err;
  EXPECT_EQ(error_text(prepared.lines[0]), "vellum_merge_materialization_invalid");
  EXPECT_EQ(error_text(prepared.lines[1]), "vellum_merge_draft_stale");
  EXPECT_EQ(error_text(prepared.lines[2]), "vellum_merge_draft_missing");
  const Json& first = ok(prepared, 3);
  EXPECT_TRUE(prepared.raw[3].starts_with(R"({"ok":{"prepared":{"schema_version":"z88_vellum_merge_result_v0",)"))
      << prepared.raw[3];
  EXPECT_EQ(first["prepared"]["status"], "PREPARED");
  EXPECT_EQ(first["prepared"]["pre_merge_state_root"], f.ours);
  EXPECT_EQ(first["result_revision"], 1);
  EXPECT_EQ(first["restore"]["status"], "PREVIEWED");
  EXPECT_EQ(first["restore"]["plan"]["scope"], "FULL");
  EXPECT_EQ(first["restore"]["plan"]["target_state_root"], first["prepared"]["result_state_root"]);
  // Prepared again: the same result, a new preview in the journal.
  const Json& second = ok(prepared, 4);
  EXPECT_EQ(second["prepared"], first["prepared"]);
  EXPECT_EQ(second["result_revision"], 1);
  EXPECT_NE(second["restore"]["restore_id"], first["restore"]["restore_id"]);
  EXPECT_EQ(folder_files(f.root), kOurs);

  const std::string result_root = second["prepared"].value("result_state_root", "");
  const std::string hash = second["restore"]["plan"].value("plan_hash", "");
  const DriverAnswers executed = drive_calls(f.home.path(), {
      // Confirmation first, before invalid revisions and hash.
      call("pavo_vellum_merge_materialization_execute", {{"input", {"demo", f.merge_id, 0, 0, "  ", false}}}),
      f.execute(1, "   ", true),
      f.execute(0, hash, true),
      call("pavo_vellum_merge_materialization_execute", {{"input", {"demo", f.merge_id, 2, 1, hash}}}),
      f.execute(1, hash + " ", true),
      f.execute(2, hash, true),
      f.execute(1, hash, true, f.draft_revision + 1),
      f.execute(1, hash, true),
      // Once more: the completed merge answers as it stands.
      f.execute(1, hash, true),
      f.execute(std::numeric_limits<std::int64_t>::max(), hash, true),
      f.prepare(f.draft_revision),
  });
  ASSERT_EQ(executed.lines.size(), 11u) << executed.err;
  EXPECT_EQ(error_text(executed.lines[0]), "vellum_merge_confirmation_required");
  EXPECT_EQ(error_text(executed.lines[1]), "vellum_merge_materialization_invalid");
  EXPECT_EQ(error_text(executed.lines[2]), "vellum_merge_materialization_invalid");
  EXPECT_NE(error_text(executed.lines[3]).find("struct MergeMaterializationExecuteInput with 6 elements"),
            std::string::npos)
      << executed.raw[3];
  EXPECT_EQ(error_text(executed.lines[4]), "vellum_merge_materialization_preview_stale");
  EXPECT_EQ(error_text(executed.lines[5]), "vellum_merge_result_conflict");
  EXPECT_EQ(error_text(executed.lines[6]), "vellum_merge_draft_stale");
  const Json& done = ok(executed, 7);
  EXPECT_TRUE(executed.raw[7].starts_with(R"({"ok":{"prepared":{)")) << executed.raw[7];
  EXPECT_EQ(done["prepared"]["status"], "COMPLETED");
  EXPECT_EQ(done["result_revision"], 2);
  EXPECT_EQ(done["restore"]["status"], "COMPLETED");
  EXPECT_EQ(done["restore"]["plan"]["plan_hash"], hash);
  EXPECT_EQ(done["timeline"]["timeline_id"], "main");
  EXPECT_EQ(done["timeline"]["current_state_root"], result_root);
  // The completion carries the restore's last journal update.
  EXPECT_EQ(done["prepared"]["updated_at_unix_ms"], done["restore"]["updated_at_unix_ms"]);
  EXPECT_EQ(ok(executed, 8), done);
  EXPECT_EQ(error_text(executed.lines[9]), "vellum_merge_result_conflict");
  EXPECT_EQ(error_text(executed.lines[10]), "vellum_merge_preview_stale");

  EXPECT_EQ(folder_files(f.root), kMerged);
  auto stored = vellum_merge_result::load_prepared_merge_result("demo", f.merge_id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->result.status, MergePreparedStatus::completed);
  EXPECT_EQ((*stored)->revision, 2);
  auto active = vellum_timeline::active_timeline("demo");
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->timeline_id, "main");
  EXPECT_EQ((*active)->state_root, result_root);
  expect_merge_recorded(f, result_root);
  expect_ledger_sound();
}

// A merge whose result is the folder as it stands (theirs changed only what
// the resolution turns down) still completes as a merge: the head move is
// recorded under the merge's operation id, with the completion event before it.
TEST(MergeMaterializationCommands, AResultEqualToTheFolderStillRecordsTheHeadMove) {
  MergeFixture f;
  f.theirs_files = {{"notes.txt", "a\nb\nC\n"}, {"lines.txt", "1\n2\n3\n4\n5\n"}, {"keep/same.txt", "same\n"}};
  f.resolution = {{"resolution", "OURS"}};
  f.auto_merged = 0;
  f.build();
  if (::testing::Test::HasFatalFailure()) return;

  const DriverAnswers prepared = drive_calls(f.home.path(), {f.prepare(f.draft_revision)});
  ASSERT_EQ(prepared.lines.size(), 1u) << prepared.err;
  ASSERT_EQ(ok(prepared, 0)["prepared"]["result_state_root"], f.ours) << prepared.raw[0];
  const std::string hash = ok(prepared, 0)["restore"]["plan"].value("plan_hash", "");

  const DriverAnswers executed = drive_calls(f.home.path(), {f.execute(1, hash, true), f.execute(1, hash, true)});
  ASSERT_EQ(executed.lines.size(), 2u) << executed.err;
  const Json& done = ok(executed, 0);
  EXPECT_EQ(done["prepared"]["status"], "COMPLETED");
  EXPECT_EQ(done["timeline"]["current_state_root"], f.ours);
  EXPECT_EQ(ok(executed, 1), done);
  EXPECT_EQ(folder_files(f.root), kOurs);
  expect_merge_recorded(f, f.ours);
}

// A conflict resolved again after a result was prepared: the next prepare
// makes the result anew over the earlier one (its revision raised), and the
// folder receives the resolution the draft holds now.
TEST(MergeMaterializationCommands, AConflictResolvedAgainIsPreparedAnew) {
  MergeFixture f;
  f.build();
  if (::testing::Test::HasFatalFailure()) return;

  const DriverAnswers first = drive_calls(f.home.path(), {f.prepare(f.draft_revision)});
  ASSERT_EQ(first.lines.size(), 1u) << first.err;
  const Json& earlier = ok(first, 0);
  ASSERT_EQ(earlier["result_revision"], 1) << first.raw[0];

  const DriverAnswers previewed = drive_calls(f.home.path(), {call("pavo_vellum_merge_preview", {{"input",
      {{"projectId", "demo"}, {"sourceTimelineId", "feature"}, {"targetTimelineId", "main"}}}})});
  ASSERT_EQ(previewed.lines.size(), 1u) << previewed.err;
  const Json conflict_id = ok(previewed, 0)["draft"]["conflicts"][0]["conflict_id"];
  const DriverAnswers resolved = drive_calls(f.home.path(), {call("pavo_vellum_merge_resolve", {{"input",
      {{"projectId", "demo"}, {"mergeId", f.merge_id}, {"conflictId", conflict_id},
       {"expectedRevision", f.draft_revision}, {"resolution", "MANUAL_UTF8"}, {"manualUtf8", "a\nB2\nC\n"},
       {"manualExecutable", false}}}})});
  ASSERT_EQ(resolved.lines.size(), 1u) << resolved.err;
  const std::int64_t revision = ok(resolved, 0).value("revision", 0);
  ASSERT_EQ(revision, f.draft_revision + 1) << resolved.raw[0];

  const DriverAnswers again = drive_calls(f.home.path(), {
      f.execute(1, earlier["restore"]["plan"].value("plan_hash", ""), true),
      f.prepare(revision),
      f.prepare(revision),
  });
  ASSERT_EQ(again.lines.size(), 3u) << again.err;
  EXPECT_EQ(error_text(again.lines[0]), "vellum_merge_draft_stale");
  const Json& anew = ok(again, 1);
  EXPECT_EQ(anew["result_revision"], 2) << again.raw[1];
  EXPECT_EQ(anew["prepared"]["status"], "PREPARED");
  EXPECT_NE(anew["prepared"]["result_state_root"], earlier["prepared"]["result_state_root"]);
  EXPECT_EQ(anew["restore"]["plan"]["target_state_root"], anew["prepared"]["result_state_root"]);
  // Prepared once more from the same draft: the result stands.
  EXPECT_EQ(ok(again, 2)["prepared"], anew["prepared"]);
  EXPECT_EQ(ok(again, 2)["result_revision"], 2);

  const std::string hash = ok(again, 2)["restore"]["plan"].value("plan_hash", "");
  const DriverAnswers executed = drive_calls(f.home.path(), {f.execute(2, hash, true, revision)});
  ASSERT_EQ(executed.lines.size(), 1u) << executed.err;
  EXPECT_EQ(ok(executed, 0)["prepared"]["status"], "COMPLETED") << executed.raw[0];
  std::map<std::string, std::string> expected = kMerged;
  expected["notes.txt"] = "a\nB2\nC\n";
  EXPECT_EQ(folder_files(f.root), expected);
}

// A run that stopped once the restore had finished, before the merge was
// completed, or after the completion but before the head moved: the next
// execute with the same arguments carries it to its end, and the event is
// recorded once.
void carry_on_after_stop(bool completed_before_stop) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string& hash = f.plan_hash;
  const std::string& result_root = f.result_root;

  // The restore runs to its end on its own, as in a run killed after it.
  const DriverAnswers restored = drive_calls(f.home.path(), {
      call("pavo_vellum_restore_execute",
           {{"input", {{"projectId", "demo"}, {"planHash", hash}, {"confirmed", true}}}}),
  });
  ASSERT_EQ(restored.lines.size(), 1u) << restored.err;
  EXPECT_EQ(ok(restored, 0)["status"], "COMPLETED");
  EXPECT_EQ(folder_files(f.root), kMerged);
  if (completed_before_stop) {
    auto completed = vellum_merge_result::complete_prepared_merge_result(
        "demo", f.merge_id, 1, ok(restored, 0)["updated_at_unix_ms"].get<std::int64_t>());
    ASSERT_TRUE(completed.has_value()) << code(completed.error());
  }

  const DriverAnswers resumed = drive_calls(f.home.path(), {
      f.execute(1, hash, true),
      f.execute(1, hash, true),
  });
  ASSERT_EQ(resumed.lines.size(), 2u) << resumed.err;
  const Json& done = ok(resumed, 0);
  EXPECT_EQ(done["prepared"]["status"], "COMPLETED");
  EXPECT_EQ(done["restore"], ok(restored, 0));
  EXPECT_EQ(done["prepared"]["updated_at_unix_ms"], ok(restored, 0)["updated_at_unix_ms"]);
  EXPECT_EQ(done["timeline"]["current_state_root"], result_root);
  EXPECT_EQ(ok(resumed, 1), done);
  EXPECT_EQ(ledger_actions(f.home.path(), "demo", "merge."), std::vector<std::string>{"merge.completed"});
  expect_ledger_sound();
}

TEST(MergeMaterializationCommands, ExecuteCarriesOnAMergeWhoseRestoreFinished) { carry_on_after_stop(false); }

// The application killed after the restore rewrote the folder, while its
// record was still being finished: the next execute finishes the restore
// first and then the merge, without a status read of its own by the page.
TEST(MergeMaterializationCommands, ExecuteCarriesOnAMergeKilledWhileItsRestoreWasFinishing) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string& hash = f.plan_hash;
  const std::string& result_root = f.result_root;

  const ProcessResult killed =
      run_process({PAVO_RESTORE_CRASH_HELPER_PATH, f.home.path().string(), "demo", hash, "RECONCILING"});
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(folder_files(f.root), kMerged);

  const DriverAnswers resumed = drive_calls(f.home.path(), {f.execute(1, hash, true)});
  ASSERT_EQ(resumed.lines.size(), 1u) << resumed.err;
  const Json& done = ok(resumed, 0);
  ASSERT_TRUE(done.contains("prepared")) << resumed.raw[0];
  EXPECT_EQ(done["prepared"]["status"], "COMPLETED");
  EXPECT_EQ(done["restore"]["status"], "COMPLETED");
  EXPECT_EQ(done["timeline"]["current_state_root"], result_root);
  EXPECT_EQ(folder_files(f.root), kMerged);
  EXPECT_EQ(ledger_actions(f.home.path(), "demo", "merge."), std::vector<std::string>{"merge.completed"});
  EXPECT_EQ(ledger_actions(f.home.path(), "demo", "restore."), std::vector<std::string>{"restore.completed"});
  expect_ledger_sound();
}

TEST(MergeMaterializationCommands, ExecuteCarriesOnAMergeCompletedBeforeItsHeadMoved) { carry_on_after_stop(true); }

// Where a materialisation's restore stops short of the result: killed at a
// journal state of its own (with its run mark gone, as after a crash), killed
// while it changed the folder and then read by the page as UNKNOWN, or ended
// by a file step that failed before (FAILED) or after (PARTIAL) one change.
enum class MergeRestoreStop { authorized, before_state_captured, mutating, unknown, partial, failed };

// Stops the restore of the journaled plan `hash` at `stop`. Fatal assertions
// end only this function; the test checks for them.
void stop_merge_restore(const MergeFixture& f, MergeRestoreStop stop, const std::string& hash) {
  using Stop = MergeRestoreStop;
  std::string status;
  switch (stop) {
    case Stop::authorized: status = "AUTHORIZED"; break;
    case Stop::before_state_captured: status = "BEFORE_STATE_CAPTURED"; break;
    case Stop::mutating: status = "MUTATING"; break;
    case Stop::unknown: status = "UNKNOWN"; break;
    case Stop::partial: status = "PARTIAL"; break;
    case Stop::failed: status = "FAILED"; break;
  }
  if (stop == Stop::partial || stop == Stop::failed) {
    vellum_restore_commands::ExecuteHooks hooks;
    int steps = 0;
    const int failing = stop == Stop::partial ? 2 : 1;
    hooks.steps.file_step = [&, real = hooks.steps.file_step](const fs::path& root, std::string_view path,
                                                              const write_runtime::RestoreFsOperation& op)
        -> write_runtime::RestoreFsResult {
      if (++steps == failing) return std::unexpected(WriteError::target_busy);
      return real(root, path, op);
    };
    auto ended = vellum_restore_commands::execute_restore_body("demo", hash, true, hooks);
    ASSERT_FALSE(ended.has_value());
  } else {
    const std::string point = stop == Stop::unknown ? "MUTATING" : status;
    const ProcessResult killed =
        run_process({PAVO_RESTORE_CRASH_HELPER_PATH, f.home.path().string(), "demo", hash, point});
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  }
  if (stop == Stop::unknown) {
    const DriverAnswers read =
        drive_calls(f.home.path(), {call("pavo_vellum_restore_status", {{"projectId", "demo"}})});
    ASSERT_EQ(read.lines.size(), 1u) << read.err;
    ASSERT_EQ(ok(read, 0)["status"], "UNKNOWN") << read.raw[0];
  }
  auto record = vellum_restore::load_restore_transaction("demo");
  ASSERT_TRUE(record.has_value() && record->has_value());
  ASSERT_EQ(restore_status_text((*record)->status), status);
  const bool changed = stop == Stop::mutating || stop == Stop::unknown || stop == Stop::partial;
  if (changed) {
    ASSERT_NE(folder_files(f.root), kOurs);
    ASSERT_NE(folder_files(f.root), kMerged);
  } else {
    ASSERT_EQ(folder_files(f.root), kOurs);
  }
}

// The merge finished as a first run finishes it: the folder at the result,
// the head moved under the merge's operation, one completion event, the
// ledger sound; the same execute once more answers the same.
void expect_merge_finished(const MergeFixture& f, const DriverAnswers& executed) {
  ASSERT_EQ(executed.lines.size(), 2u) << executed.err;
  ASSERT_TRUE(executed.lines[0].contains("ok")) << executed.raw[0];
  const Json& done = ok(executed, 0);
  EXPECT_EQ(done["prepared"]["status"], "COMPLETED");
  EXPECT_EQ(done["result_revision"], 2);
  EXPECT_EQ(done["restore"]["status"], "COMPLETED");
  EXPECT_EQ(done["restore"]["plan"]["target_state_root"], f.result_root);
  EXPECT_EQ(done["timeline"]["current_state_root"], f.result_root);
  EXPECT_EQ(ok(executed, 1), done);
  EXPECT_EQ(folder_files(f.root), kMerged);
  expect_merge_recorded(f, f.result_root);
  const std::vector<std::string> restores = ledger_actions(f.home.path(), "demo", "restore.");
  ASSERT_FALSE(restores.empty());
  EXPECT_EQ(restores.back(), "restore.completed");
  expect_ledger_sound();
}

struct MergeResumeCase {
  const char* name;
  MergeRestoreStop stop;
  bool prepare_again;  // a new prepare and an execute of its plan; else the same execute again
};

void PrintTo(const MergeResumeCase& c, std::ostream* out) { *out << c.name; }

class MergeMaterializationResume : public ::testing::TestWithParam<MergeResumeCase> {};

// After the application stopped the restore short, the next application
// (no status read of its own) plans afresh from the folder as it was left
// and finishes the merge.
TEST_P(MergeMaterializationResume, AMergeWhoseRestoreStoppedShortIsFinished) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  stop_merge_restore(f, GetParam().stop, f.plan_hash);
  if (::testing::Test::HasFatalFailure()) return;

  std::string hash = f.plan_hash;
  if (GetParam().prepare_again) {
    const DriverAnswers prepared = drive_calls(f.home.path(), {f.prepare(f.draft_revision)});
    ASSERT_EQ(prepared.lines.size(), 1u) << prepared.err;
    ASSERT_TRUE(prepared.lines[0].contains("ok")) << prepared.raw[0];
    const Json& again = ok(prepared, 0);
    EXPECT_EQ(again["result_revision"], 1);
    EXPECT_EQ(again["prepared"]["result_state_root"], f.result_root);
    EXPECT_EQ(again["restore"]["status"], "PREVIEWED");
    EXPECT_EQ(again["restore"]["plan"]["target_state_root"], f.result_root);
    hash = again["restore"]["plan"].value("plan_hash", "");
  }
  expect_merge_finished(f, drive_calls(f.home.path(), {f.execute(1, hash, true), f.execute(1, hash, true)}));
}

const MergeResumeCase kMergeResumeCases[] = {
    {"KilledAuthorized", MergeRestoreStop::authorized, false},
    {"KilledBeforeStateCaptured", MergeRestoreStop::before_state_captured, false},
    {"KilledMutating", MergeRestoreStop::mutating, false},
    {"ReadUnknown", MergeRestoreStop::unknown, false},
    {"EndedPartial", MergeRestoreStop::partial, false},
    {"EndedFailed", MergeRestoreStop::failed, false},
    {"KilledBeforeStateCapturedThenPrepared", MergeRestoreStop::before_state_captured, true},
    {"KilledMutatingThenPrepared", MergeRestoreStop::mutating, true},
    {"ReadUnknownThenPrepared", MergeRestoreStop::unknown, true},
    {"EndedPartialThenPrepared", MergeRestoreStop::partial, true},
    {"EndedFailedThenPrepared", MergeRestoreStop::failed, true},
};

INSTANTIATE_TEST_SUITE_P(Stops, MergeMaterializationResume, ::testing::ValuesIn(kMergeResumeCases),
                         [](const ::testing::TestParamInfo<MergeResumeCase>& info) { return info.param.name; });

// The restore that a new prepare planned from the left folder is killed in
// turn: the page's first execute, repeated, still finishes the merge.
TEST(MergeMaterializationCommands, AMergeStoppedAgainInItsFreshRestoreIsFinished) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  stop_merge_restore(f, MergeRestoreStop::mutating, f.plan_hash);
  if (::testing::Test::HasFatalFailure()) return;

  const DriverAnswers prepared = drive_calls(f.home.path(), {f.prepare(f.draft_revision)});
  ASSERT_EQ(prepared.lines.size(), 1u) << prepared.err;
  ASSERT_TRUE(prepared.lines[0].contains("ok")) << prepared.raw[0];
  const std::string fresh = ok(prepared, 0)["restore"]["plan"].value("plan_hash", "");
  stop_merge_restore(f, MergeRestoreStop::mutating, fresh);
  if (::testing::Test::HasFatalFailure()) return;

  expect_merge_finished(f, drive_calls(f.home.path(), {f.execute(1, f.plan_hash, true),
                                                       f.execute(1, f.plan_hash, true)}));
  EXPECT_EQ(ledger_actions(f.home.path(), "demo", "restore."),
            (std::vector<std::string>{"restore.unknown", "restore.unknown", "restore.completed"}));
}

// While a live run holds the restore (its run mark taken), neither command
// takes it over; once the run is gone, the same execute finishes the merge.
TEST(MergeMaterializationCommands, ARestoreThatALiveRunHoldsIsLeftToIt) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  stop_merge_restore(f, MergeRestoreStop::mutating, f.plan_hash);
  if (::testing::Test::HasFatalFailure()) return;
  const std::map<std::string, std::string> left = folder_files(f.root);
  {
    auto mark = project_run_mark::take("demo");
    ASSERT_TRUE(mark.has_value());
    const DriverAnswers refused =
        drive_calls(f.home.path(), {f.execute(1, f.plan_hash, true), f.prepare(f.draft_revision)});
    ASSERT_EQ(refused.lines.size(), 2u) << refused.err;
    EXPECT_EQ(error_text(refused.lines[0]), "vellum_restore_conflict") << refused.raw[0];
    EXPECT_EQ(error_text(refused.lines[1]), "vellum_restore_conflict") << refused.raw[1];
    auto record = vellum_restore::load_restore_transaction("demo");
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->status, RestoreTransactionStatus::MUTATING);
    EXPECT_EQ(folder_files(f.root), left);
  }
  expect_merge_finished(f, drive_calls(f.home.path(), {f.execute(1, f.plan_hash, true),
                                                       f.execute(1, f.plan_hash, true)}));
}

// A restore to the result state that the merge did not start, from a folder
// changed by hand, is not the merge's: stopped short, it is not taken up,
// and the folder that does not hold the pre-merge state is refused.
TEST(MergeMaterializationCommands, ARestoreToTheResultThatTheMergeDidNotStartIsNotTakenUp) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  put_file(f.root, "notes.txt", "edited by hand\n");
  const Json by_hand_input = {
      {"projectId", "demo"}, {"targetStateRoot", f.result_root}, {"scope", "FULL"}, {"selectedPaths", Json::array()}};
  const DriverAnswers previewed =
      drive_calls(f.home.path(), {call("pavo_vellum_restore_preview", {{"input", by_hand_input}})});
  ASSERT_EQ(previewed.lines.size(), 1u) << previewed.err;
  ASSERT_TRUE(previewed.lines[0].contains("ok")) << previewed.raw[0];
  const std::string by_hand = ok(previewed, 0)["plan"].value("plan_hash", "");
  const ProcessResult killed =
      run_process({PAVO_RESTORE_CRASH_HELPER_PATH, f.home.path().string(), "demo", by_hand, "MUTATING"});
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;

  const DriverAnswers refused = drive_calls(f.home.path(), {
      f.execute(1, f.plan_hash, true),
      f.execute(1, by_hand, true),
      f.prepare(f.draft_revision),
  });
  ASSERT_EQ(refused.lines.size(), 3u) << refused.err;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(error_text(refused.lines[i]), "vellum_merge_preview_stale") << refused.raw[i];
  }
  auto record = vellum_restore::load_restore_transaction("demo");
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->status, RestoreTransactionStatus::MUTATING);
  expect_merge_unrecorded(f);
}

// An archived target timeline may still be the active one in a home's
// stored timelines (archives of the active timeline were once accepted), but
// its head no longer moves: a merge into it is refused before the folder is
// touched, not after the folder was rewritten and the merge recorded as
// completed.
TEST(MergeMaterializationCommands, AMergeIntoAnArchivedActiveTimelineIsRefusedBeforeTheFolderChanges) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string& hash = f.plan_hash;
  {
    SQLite::Database db((f.home.path() / ".corvana/pavo-connect/profiles/vellum-timelines.v0.sqlite3").string(),
                        SQLite::OPEN_READWRITE);
    db.exec("UPDATE vellum_timelines SET status = 'ARCHIVED' WHERE project_id = 'demo' AND timeline_id = 'main'");
  }
  const DriverAnswers refused = drive_calls(f.home.path(), {
      f.execute(1, hash, true),
      f.prepare(f.draft_revision),
  });
  ASSERT_EQ(refused.lines.size(), 2u) << refused.err;
  EXPECT_EQ(error_text(refused.lines[0]), "vellum_merge_target_timeline_inactive");
  EXPECT_EQ(error_text(refused.lines[1]), "vellum_merge_target_timeline_inactive");

  EXPECT_EQ(folder_files(f.root), kOurs);
  auto stored = vellum_merge_result::load_prepared_merge_result("demo", f.merge_id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->result.status, MergePreparedStatus::prepared);
  EXPECT_TRUE(ledger_actions(f.home.path(), "demo", "merge.").empty());
  auto active = vellum_timeline::active_timeline("demo");
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->state_root, f.ours);
}

// A merge's ids are derived from its project, timelines and states, so
// history imported from another home that made the same merge already holds
// its completion or its head move, recorded at another time. The execute is
// refused before the folder changes: the merge could never be recorded, and
// the folder would be left at a result no head names.
void refused_when_ledger_holds(bool completion) {
  MergeFixture f;
  f.build_and_prepare();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string& hash = f.plan_hash;
  const std::string& result_root = f.result_root;

  CanonicalEventInput foreign = vellum_timeline::event_input(
      "timeline.head.updated:merge-head:" + f.merge_id, "demo", "timeline.head.updated", "main", result_root,
      std::nullopt, 1234, "head:merge-head:" + f.merge_id);
  if (completion) {
    foreign.event_id = "merge.completed:" + f.merge_id;
    foreign.action = "merge.completed";
    foreign.identity.producer_type = "PAVO_MERGE";
    foreign.identity.producer_event_id = "complete:" + f.merge_id;
  }
  ASSERT_TRUE(vellum_store::ingest(foreign).has_value());

  const DriverAnswers executed = drive_calls(f.home.path(), {f.execute(1, hash, true)});
  ASSERT_EQ(executed.lines.size(), 1u) << executed.err;
  EXPECT_EQ(error_text(executed.lines[0]), "vellum_merge_result_conflict") << executed.raw[0];
  EXPECT_EQ(folder_files(f.root), kOurs);
  auto head = vellum_timeline::get_timeline("demo", "main");
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->current_state_root, f.ours);
  auto stored = vellum_merge_result::load_prepared_merge_result("demo", f.merge_id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->result.status, MergePreparedStatus::prepared);
  expect_ledger_sound();
}

TEST(MergeMaterializationCommands, ExecuteIsRefusedWhenTheLedgerHoldsItsCompletion) { refused_when_ledger_holds(true); }

TEST(MergeMaterializationCommands, ExecuteIsRefusedWhenTheLedgerHoldsItsHeadMove) { refused_when_ledger_holds(false); }

}  // namespace
}  // namespace pavo::testing
