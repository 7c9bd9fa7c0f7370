// Reconciliation against a real folder, real observation files, the real
// ledger and the real write ledger in a temporary home. The watcher's journal
// is written line by line here so that each case says exactly what the
// watcher saw; the watcher tests drive the same paths with real inotify.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ledger/vellum_store.h"
#include "project_fixture.h"
#include "test_support.h"
#include "workspace/vellum_workspace_reconcile.h"

using pavo::testing::error_of;

namespace pavo::vellum_workspace::test {
namespace {

namespace fs = std::filesystem;

// The cursor file maps a watcher's instance id to the highest sequence taken from it, so this
// string appears both in the journal lines and as the key of consumer.cursor.json.
constexpr const char* kWatcher = "workspace-watcher:p1:1700000000000";
// Unix time in milliseconds that the test clock starts at: the first pass stores it as
// last_complete_at_unix_ms. Journal lines are stamped relative to it, so an expected time can be
// written as kT plus a number.
constexpr std::uint64_t kT = 1700000000000;

// Returns 0 for a file that does not exist. Comparing inodes shows that a file was replaced by a
// new one even where the new bytes equal the old, which comparing contents would miss.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Cases follow one pattern: store a baseline, change the folder, write the journal lines the
// watcher would have left, run a pass, then compare the answer, the stored files and the ledger.
class ReconcileTest : public ProjectTest {
 protected:
  // A first pass: the folder becomes the checkpoint, without file events.
  WorkspaceCheckpoint baseline() {
    // The checks here are EXPECT, not ASSERT, because a fatal assertion needs a function returning
    // void. If the pass stored nothing, the caller gets an empty checkpoint and the test still
    // fails.
    auto answer = reconcile_project(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED") << answer.to_bytes();
    auto cp = stored();
    EXPECT_TRUE(cp.has_value());
    return cp.value_or(WorkspaceCheckpoint{});
  }

  // The inodes of the three files a reconciled pass replaces.
  std::vector<ino_t> written_files() const {
    return {inode_of(file("checkpoint.json")), inode_of(file("consumer.cursor.json")), inode_of(file("state.json"))};
  }

  // The time follows from the sequence: line(2, {"a.txt"}) is stamped kT + 2, so a ledger event
  // that carries a line's time shows which line it came from. A rescan line is written with no
  // paths.
  std::string line(std::uint64_t sequence, std::vector<std::string> paths, bool rescan = false) const {
    return journal_line(kProject, kWatcher, sequence, kT + sequence, std::move(paths), rescan,
                        rescan ? "WATCHER_STARTED" : "Modify(Data(Content))");
  }
};

TEST_F(ReconcileTest, WatcherStoppedAnswersFromTheStoredFilesAlone) {
  put("a.txt", "a");
  const WorkspaceCheckpoint cp = baseline();
  diag_.clear();
  put("b.txt", "not looked at");

  // The new b.txt makes the folder differ from the checkpoint, yet the answer still names the old
  // checkpoint id. With the watcher stopped, that id is all that can be reported, and the state is
  // DEGRADED rather than VERIFIED.
  const auto degraded = completeness("unavailable", "DEGRADED", "UNKNOWN", 0, 0, cp.checkpoint_id, false);
  EXPECT_EQ(reconcile_project(kProject, false), degraded);
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, false), degraded);

  // JSON cut off in the middle. There is no longer a checkpoint id to report, so the answer drops
  // from DEGRADED to INCOMPLETE with no id.
  testing::write_file(file("checkpoint.json"), "{\"schema_version\":");
  const auto unreadable = completeness("unavailable", "INCOMPLETE", "INCOMPLETE", 0, 0, std::nullopt, false);
  EXPECT_EQ(reconcile_project(kProject, false), unreadable);
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, false), unreadable);

  // No scan timing line means the folder was never walked, and no S7_ line means the capture entry
  // point did not even begin an incremental attempt.
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), 0u);
  EXPECT_EQ(count_of(diag_, "S7_"), 0u);
  EXPECT_TRUE(ledger_events().empty());
}

TEST_F(ReconcileTest, FirstPassStoresTheFolderWithoutEvents) {
  put("a.txt", "a");
  const auto answer = reconcile_project(kProject, true);
  const auto cp = stored();
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(answer, completeness("healthy", "VERIFIED", "COMPLETE", 0, 0, cp->checkpoint_id, true));
  // Pins the exact text, including field order and spacing, which the comparison of the structs
  // above cannot see.
  EXPECT_EQ(answer.to_bytes(),
            "{\"status\":\"healthy\",\"state_completeness\":\"VERIFIED\",\"event_completeness\":\"COMPLETE\","
            "\"coverage_policy_version\":\"workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache\","
            "\"reconciled\":0,\"correlated_write_echoes\":0,\"last_checkpoint_id\":\"" +
                cp->checkpoint_id + "\",\"watcher_active\":true}");
  EXPECT_EQ(cp->entries, (ScanEntries{{"a.txt", hash::sha256_hex("a")}}));
  // No journal line was there to take, so the cursor is an empty object. The file is written all
  // the same, together with the checkpoint and the state.
  EXPECT_EQ(contents("consumer.cursor.json"), "{}\n");
  EXPECT_EQ(contents("state.json"), "{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,"
                                    "\"last_checkpoint_id\":\"" + cp->checkpoint_id +
                                        "\",\"last_complete_at_unix_ms\":1700000000000}\n");
  EXPECT_TRUE(ledger_events().empty());
}

TEST_F(ReconcileTest, FirstPassWithObservationsPendingMarksTheHistoryIncompleteForGood) {
  put("a.txt", "a");
  // This line is pending before any checkpoint exists. The pass has nothing to compare the folder
  // with, so the observed change cannot become an event: reconciled stays 0, the cursor still
  // moves to 1, and the gap is kept as history_incomplete.
  append_journal(line(1, {"a.txt"}));
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  EXPECT_EQ(answer.reconciled, 0u);
  EXPECT_EQ(contents("consumer.cursor.json"), std::string("{\"") + kWatcher + "\":1}\n");
  auto state = read_json(file("state.json"));
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->history_incomplete);

  // This change is an ordinary one that the pass can compare with its checkpoint, but the answer
  // remains INCOMPLETE because the flag in state.json carries over from pass to pass.
  put("a.txt", "changed");
  EXPECT_EQ(reconcile_project(kProject, true).event_completeness, "INCOMPLETE");
}

// The history found incomplete stays so although the process ends after
// any of the files a pass stores.
TEST_F(ReconcileTest, AnIncompleteHistoryOutlivesAPassStoppedBetweenItsFiles) {
  for (const char* point : {"reconcile:persist:checkpoint", "reconcile:persist:cursor", "reconcile:persist:state"}) {
    SCOPED_TRACE(point);
    // Without its observation folder the project has no checkpoint, so each round starts as a
    // first pass with one pending line, the situation that makes a history incomplete.
    fs::remove_all(observation_dir(kProject));
    put("a.txt", "a");
    append_journal(line(1, {"a.txt"}));
    // An exception thrown at the named point stands in for the end of the process. The pass
    // catches it and answers INCOMPLETE, leaving on disk whatever it had stored up to that point.
    env_.observe([point](std::string_view at) {
      if (at == point) throw std::runtime_error("the process ends here");
    });
    EXPECT_EQ(reconcile_project(kProject, true).state_completeness, "INCOMPLETE");
    env_.observe({});
    // By now a checkpoint may already be stored, so this pass need not be a first pass any more
    // and could take the history for complete. It must still find the incompleteness, whichever of
    // the three files were written.
    const auto answer = reconcile_project(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED");
    EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  }
}

TEST_F(ReconcileTest, DifferencesBecomeFileEventsAndAnUnchangedFolderWritesNothing) {
  put("a.txt", "a");
  put("b.txt", "b");
  // Files under node_modules are outside the coverage. This one is changed below together with
  // three covered paths, and the pass must still count 3 differences, not 4.
  put("node_modules/x.js", "x");
  baseline();

  remove("a.txt");
  put("b.txt", "changed");
  put("c/new.txt", "new");
  put("node_modules/x.js", "not covered");
  auto answer = reconcile_project(kProject, true);
  const auto cp = stored();
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(answer, completeness("healthy", "VERIFIED", "COMPLETE", 3, 0, cp->checkpoint_id, true));
  // The events come in path order, not in the order the changes were made or by kind of change.
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_removed", "a.txt"},
                                                     {"workspace.file_content_changed", "b.txt"},
                                                     {"workspace.file_created", "c/new.txt"}}));

  const auto files_before = written_files();
  const std::string checkpoint_before = contents("checkpoint.json");
  clock_ms_ = *clock_ms_ + 60000;  // a rewrite would carry another time
  answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer, completeness("healthy", "VERIFIED", "COMPLETE", 0, 0, cp->checkpoint_id, true));
  // Equal inodes show that none of the three files was replaced. Since the clock has moved on by a
  // minute, an unneeded rewrite would also show in the bytes of the checkpoint.
  EXPECT_EQ(written_files(), files_before);
  EXPECT_EQ(contents("checkpoint.json"), checkpoint_before);
  EXPECT_EQ(ledger_events().size(), 3u);
}

// The process ends after the pass recorded its file events but before it
// stored the new checkpoint: the next pass, later, meets the same changes
// against the same stored checkpoint and must take them as recorded.
TEST_F(ReconcileTest, APassStoppedBeforeItsCheckpointIsCompletedLater) {
  put("a.txt", "a");
  put("b.txt", "b");
  baseline();
  remove("a.txt");
  put("b.txt", "changed");
  put("new.txt", "new");
  // Keeps the bytes of the three stored files as they were before the changes, to be put back
  // after a complete pass.
  std::vector<std::pair<std::string, std::string>> before;
  for (const char* name : {"checkpoint.json", "consumer.cursor.json", "state.json"}) {
    before.emplace_back(name, contents(name));
  }
  clock_ms_ = *clock_ms_ + 1000;
  ASSERT_EQ(reconcile_project(kProject, true).state_completeness, "VERIFIED");
  const auto recorded = ledger_events();
  ASSERT_EQ(recorded.size(), 3u);
  // Putting the old files back beside a ledger that already holds the three events gives the same
  // state on disk as a process that ended between recording the events and storing the checkpoint.
  for (const auto& [name, bytes] : before) testing::write_file(file(name), bytes);

  // The repeated pass runs a minute after the first. If an event were recognised by the time of
  // the pass that recorded it, the three events would be recorded a second time here.
  clock_ms_ = *clock_ms_ + 60000;
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED") << answer.to_bytes();
  EXPECT_EQ(ledger_events(), recorded);
}

TEST_F(ReconcileTest, OwnWritesWithinTheEchoWindowAreCountedNotRecorded) {
  put("b.txt", "old");
  put("c.txt", "to delete");
  put("d.txt", "old");
  baseline();
  put("b.txt", "new");
  remove("c.txt");
  put("d.txt", "new");
  // Without observations the echo time is the new checkpoint's time, kT.
  record_own_write("b.txt", hash::sha256_hex("new"), "code_edit", kT - 5000);
  // A deletion has no hash after the write, so it is matched with the file being absent. This one
  // lies 5000 ms after the echo time and b.txt 5000 ms before it: the window reaches both ways and
  // includes its ends.
  record_own_write("c.txt", std::nullopt, "delete_file", kT + 5000);
  // The hash matches the file just as for b.txt, but kT - 5001 is one millisecond outside the
  // window. So d.txt becomes the one recorded event, while b.txt and c.txt are the 2 echoes.
  record_own_write("d.txt", hash::sha256_hex("new"), "code_edit", kT - 5001);

  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.reconciled, 1u);
  EXPECT_EQ(answer.correlated_write_echoes, 2u);
  EXPECT_EQ(answer.event_completeness, "COMPLETE");
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_content_changed", "d.txt"}}));
}

TEST_F(ReconcileTest, AnUnreadableWriteLedgerLeavesTheOriginUnknown) {
  put("a.txt", "a");
  baseline();
  put("a.txt", "b");
  put("n.txt", "n");
  // Without the write ledger a pass cannot tell its own writes from changes made by others. It
  // records both differences as change_origin_unknown, whether the file was changed or created,
  // and calls the events INCOMPLETE. The folder itself was scanned in full, so the state is still
  // VERIFIED.
  block_write_ledger();
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  EXPECT_EQ(answer.reconciled, 2u);
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.change_origin_unknown", "a.txt"},
                                                     {"workspace.change_origin_unknown", "n.txt"}}));
}

TEST_F(ReconcileTest, ARescanObservationAddsTheReconciledEventAfterTheFileEvents) {
  put("a.txt", "a");
  baseline();
  put("a.txt", "changed");
  // A rescan line says that changes may have been missed without naming a path. The pass answers
  // with one workspace.reconciled event that has no target, so reconciled is 2: one file event and
  // this one.
  append_journal(line(1, {}, true));
  auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.reconciled, 2u);
  EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                     {"workspace.reconciled", ""}}));
  // The incompleteness stays on record, but an unchanged folder still writes nothing.
  const auto files_before = written_files();
  // Here INCOMPLETE comes from the stored state, not from a new rescan line: the earlier pass has
  // already moved the cursor past that line.
  answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer, completeness("healthy", "VERIFIED", "INCOMPLETE", 0, 0, stored()->checkpoint_id, true));
  EXPECT_EQ(written_files(), files_before);
}

TEST_F(ReconcileTest, AHealthMarkerIsClearedByTheNextCompletePass) {
  put("a.txt", "a");
  baseline();
  // Leaves a health.json marker while the folder stays as it was. The next pass therefore has no
  // file difference to store, yet it must still write state.json.
  mark_capture_incomplete(kProject, "workspace_observation_too_large");
  ASSERT_TRUE(exists("health.json"));
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  EXPECT_FALSE(exists("health.json"));
  // What the marker said must not be lost with it: the pass deletes health.json and keeps the fact
  // as history_incomplete in state.json.
  auto state = read_json(file("state.json"));
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->history_incomplete);
}

TEST_F(ReconcileTest, WhatCannotBeReadAnswersIncomplete) {
  const auto incomplete = completeness("incomplete", "INCOMPLETE", "INCOMPLETE", 0, 0, std::nullopt, true);
  // The first id contains a slash and the second has no folder in the projection. Both give the
  // same answer, without a checkpoint id.
  EXPECT_EQ(reconcile_project("a/b", true), incomplete);
  EXPECT_EQ(reconcile_project("unmapped", true), incomplete);
  put("a.txt", "a");
  baseline();

  // Valid JSON, but an array where the cursor has to be an object. The checkpoint beside it is
  // intact, and even so the answer carries no checkpoint id.
  testing::write_file(file("consumer.cursor.json"), "[]");
  EXPECT_EQ(reconcile_project(kProject, true), incomplete);
  // The cursor is made valid again so that the next failure can come from state.json alone.
  testing::write_file(file("consumer.cursor.json"), "{}");
  testing::write_file(file("state.json"), "{\"schema_version\":\"x\",\"history_incomplete\":false,\"extra\":1}");
  EXPECT_EQ(reconcile_project(kProject, true), incomplete);
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true), incomplete);
}

// ---- settling against a journal that grows during the scan ----------------------

TEST_F(ReconcileTest, ADesktopMetadataAppendDuringTheScanIsHashedWithoutASecondScan) {
  put("a.txt", "a");
  put("sub/.DS_Store", "old");
  baseline();
  append_journal(line(1, {"a.txt"}));
  put("a.txt", "b");
  // The observation point may be reached once for each scan. The flag limits the append to the
  // first time, so that the journal settles afterwards.
  bool appended = false;
  env_.observe([&](std::string_view point) {
    if (point != "reconcile:full:after_scan" || appended) return;
    appended = true;
    put("sub/.DS_Store", "new");
    append_journal(line(2, {"sub/.DS_Store"}));
  });
  diag_.clear();
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  // A single scan timing line shows that the late path was hashed by itself. Compare the test
  // below, where late lines naming a.txt lead to one scan after another.
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), 1u);
  // The scan had already passed over the old bytes when the file changed. The new hash in the
  // checkpoint shows that the file was read again after the scan.
  EXPECT_EQ(stored()->entries.at("sub/.DS_Store"), hash::sha256_hex("new"));
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                     {"workspace.file_content_changed", "sub/.DS_Store"}}));
}

// A pass takes the observations of the journal as it settled, not as first
// read: a line appended during the scan is taken too (the cursor moves past
// it) and the event of its path names it as its origin.
TEST_F(ReconcileTest, ALineAppendedDuringTheScanIsTakenWithTheOthers) {
  put("a.txt", "a");
  put("sub/.DS_Store", "old");
  baseline();
  append_journal(line(1, {"a.txt"}));
  put("a.txt", "b");
  env_.observe([&, appended = false](std::string_view point) mutable {
    if (point != "reconcile:full:after_scan" || appended) return;
    appended = true;
    put("sub/.DS_Store", "new");
    append_journal(line(2, {"sub/.DS_Store"}));
  });
  ASSERT_EQ(reconcile_project(kProject, true).state_completeness, "VERIFIED");
  env_.observe({});
  EXPECT_EQ(json::Json::parse(contents("consumer.cursor.json")), (json::Json{{kWatcher, 2}}));
  const auto path = home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3";
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  // The ledger is read directly because FileEvent keeps only the action and the path, while this
  // test is about occurred_at.
  SQLite::Statement q(db, "SELECT truth_json FROM vellum_events WHERE project_id = ? ORDER BY chain_position");
  q.bind(1, kProject);
  std::vector<std::string> occurred;
  while (q.executeStep()) occurred.push_back(json::Json::parse(q.getColumn(0).getString()).at("occurred_at"));
  // Each event carries the time of the line that named its path: kT + 1 for a.txt and kT + 2 for
  // sub/.DS_Store. Had the second line been left out of the pass, its event could not have this
  // time.
  EXPECT_EQ(occurred, (std::vector<std::string>{std::to_string(kT + 1), std::to_string(kT + 2)}));
}

TEST_F(ReconcileTest, AJournalThatKeepsGrowingAnswersReconcilingAndWritesNothing) {
  put("a.txt", "a");
  baseline();
  std::uint64_t sequence = 0;
  // Adds a line after each scan, so the journal is always longer than when that scan began and the
  // pass can never match the two.
  env_.observe([&](std::string_view point) {
    if (point == "reconcile:full:after_scan") append_journal(line(++sequence, {"a.txt"}));
  });
  const auto files_before = written_files();
  diag_.clear();
  const auto answer = reconcile_project(kProject, true);
  EXPECT_EQ(answer, completeness("reconciling", "RECONCILING", "UNKNOWN", 0, 0, stored()->checkpoint_id, true));
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), 4u);  // the first scan and three rescans
  // The cursor stays where it was although lines were appended, so those lines remain pending for
  // a later pass instead of being skipped.
  EXPECT_EQ(written_files(), files_before);
}

TEST_F(ReconcileTest, APartlyWrittenLineAppearingDuringTheScanAnswersIncomplete) {
  put("a.txt", "a");
  baseline();
  env_.observe([&](std::string_view point) {
    if (point == "reconcile:full:after_scan") {
      // Dropping the last character and then half of the rest leaves text that has no line ending
      // and is not complete JSON, as when the journal is read in the middle of a write.
      std::string partial = line(1, {"a.txt"});
      partial.pop_back();
      append_journal(partial.substr(0, partial.size() / 2));
    }
  });
  EXPECT_EQ(reconcile_project(kProject, true).status, "incomplete");
}

// ---- incremental reconciliation for a capture ----------------------------------------

class CaptureTest : public ReconcileTest {
 protected:
  void SetUp() override {
    ReconcileTest::SetUp();
    put("a.txt", "a");
    put("b.txt", "b");
    put("dir/one.txt", "1");
    put("dir/two.txt", "2");
    base_ = baseline();
    // The watcher's start was taken by an earlier pass.
    ASSERT_TRUE(write_json(*cursor_path(kProject), ConsumerCursor{{kWatcher, 1}}).has_value());
    writer_ = fake_writer(kWatcher);
    // The baseline's own scan has left a timing line, which would otherwise be counted by
    // took_incremental_path().
    diag_.clear();
  }

  // Both conditions are needed: a timing line alone would not rule out a full scan in the same
  // pass. The counts are totals, so diag_ has to be cleared before the pass being judged.
  bool took_incremental_path() const {
    return count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_TIMING") == 1 &&
           count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING") == 0;
  }

  WorkspaceCheckpoint base_;
  std::shared_ptr<FakeWriter> writer_;
};

TEST_F(CaptureTest, OnlyTheObservedPathsAreVerified) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string observed;
    std::vector<FileEvent> events;
  };
  const std::vector<Case> cases = {
      {"changed", [this] { put("a.txt", "changed"); }, "a.txt",
       {{"workspace.file_content_changed", "a.txt"}}},
      {"removed", [this] { remove("a.txt"); }, "a.txt", {{"workspace.file_removed", "a.txt"}}},
      {"created", [this] { put("dir/three.txt", "3"); }, "dir/three.txt",
       {{"workspace.file_created", "dir/three.txt"}}},
      {"same bytes again", [this] { put("dir/one.txt", "1"); }, "dir/one.txt", {}},
  };
  std::uint64_t sequence = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ledger_events().size();
    const auto files_before = written_files();
    c.change();
    append_journal(line(++sequence, {c.observed}));
    // An unseen change elsewhere shows that nothing but the observed path was read.
    put("b.txt", "unseen " + std::to_string(sequence));
    clock_ms_ = *clock_ms_ + 1000;
    diag_.clear();

    const auto answer = reconcile_project_for_state_capture(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED");
    EXPECT_EQ(answer.event_completeness, "COMPLETE");
    // The case that writes the same bytes again expects 0 here: its line is taken and the path
    // hashed, but equal hashes make no event.
    EXPECT_EQ(answer.reconciled, c.events.size());
    EXPECT_TRUE(took_incremental_path()) << diag_;
    EXPECT_NE(diag_.find("S7_STATE_INCREMENTAL_RECONCILE_TIMING project=p1 paths=1 changed_events=" +
                         std::to_string(c.events.size()) + " "),
              std::string::npos)
        << diag_;
    EXPECT_EQ(events_since(before), c.events);
    EXPECT_EQ(contents("consumer.cursor.json"),
              std::string("{\"") + kWatcher + "\":" + std::to_string(sequence) + "}\n");
    // b.txt still has its baseline hash although it was rewritten in each round. Had the pass
    // scanned the folder, the unseen bytes would be in the checkpoint and in an event.
    EXPECT_EQ(stored()->entries.at("b.txt"), base_.entries.at("b.txt"));
    EXPECT_EQ(stored()->created_at_unix_ms, static_cast<std::uint64_t>(*clock_ms_));
    // Holds for the unchanged bytes as well: the cursor has to move past the new line, so files
    // are written even when there is no event.
    EXPECT_NE(written_files(), files_before);
    EXPECT_FALSE(exists("health.json"));
  }
}

TEST_F(CaptureTest, AChangeDuringTheAttemptFallsBackToAFullPass) {
  struct Case {
    const char* point;
    std::function<void()> race;
    std::vector<FileEvent> events;
  };
  const std::vector<Case> cases = {
      // The watcher journals another change between the probe and the attempt.
      {"reconcile:after_probe",
       [this] {
         put("b.txt", "raced");
         append_journal(line(3, {"b.txt"}));
       },
       {{"workspace.file_content_changed", "a.txt"}, {"workspace.file_content_changed", "b.txt"}}},
      // The file changes again between the two verification passes.
      {"reconcile:between_passes", [this] { put("a.txt", "second"); },
       {{"workspace.file_content_changed", "a.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::size_t before = ledger_events().size();
    // The text contains the name of the point, so that it differs from what the previous case left
    // in a.txt and always makes a change.
    put("a.txt", std::string("first ") + c.point);
    append_journal(line(2, {"a.txt"}));
    bool raced = false;
    env_.observe([&](std::string_view point) {
      // Only the first arrival at the point triggers the race, and the check of raced below proves
      // that the point was reached at all.
      if (point == c.point && !raced) {
        raced = true;
        c.race();
      }
    });
    diag_.clear();
    const auto answer = reconcile_project_for_state_capture(kProject, true);
    env_.observe({});
    EXPECT_TRUE(raced);
    EXPECT_EQ(answer.state_completeness, "VERIFIED");
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK project=p1 reason=eligibility_or_race"), 1u)
        << diag_;
    // An abandoned attempt writes a fallback line and no timing line, so the two diagnostics tell
    // the outcomes apart.
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_TIMING"), 0u);
    EXPECT_EQ(events_since(before), c.events);
    // A fresh watcher instance for the next case.
    testing::write_file(journal(kProject), "");
    // The cursor goes back to 1 beside an emptied journal, so that the next case can use sequences
    // 2 and 3 again.
    ASSERT_TRUE(write_json(*cursor_path(kProject), ConsumerCursor{{kWatcher, 1}}).has_value());
  }
}

// Each case leaves an unseen change in b.txt beside an observed one in
// a.txt: an answer that trusted the journal would miss b.txt.
TEST_F(CaptureTest, AJournalThatCannotBeTrustedLeadsToAFullPass) {
  testing::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> setup;
    // When false, the journal or the watcher was turned down before an attempt began, so the full
    // pass runs without a fallback line.
    bool fallback_line;  // the attempt began and was abandoned
    std::vector<FileEvent> extra_events = {};
  };
  const std::vector<Case> cases = {
      {"a pending rescan", [this] { append_journal(line(3, {}, true)); }, false,
       {{"workspace.reconciled", ""}}},
      {"a health marker", [] { mark_capture_incomplete(kProject, "workspace_observation_invalid"); },
       false},
      {"a watcher that no longer runs", [this] { writer_.reset(); }, false},
      {"a watcher that missed something", [this] { writer_->complete = false; }, false},
      {"a watcher of another folder",
       [this, &elsewhere] { writer_->root_ = std::filesystem::canonical(elsewhere.path()); }, true},
      {"a watcher still busy", [this] { writer_->is_drained = false; }, true},
      {"a folder named by the journal",
       [this] {
         // The journal names the existing folder, not the new file inside it. Verifying the path
         // "dir" cannot tell which file below it changed, so a scan has to find dir/three.txt.
         put("dir/three.txt", "3");
         append_journal(line(3, {"dir"}));
       },
       true, {{"workspace.file_created", "dir/three.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(journal(kProject), "");
    ASSERT_TRUE(write_json(*cursor_path(kProject), ConsumerCursor{{kWatcher, 1}}).has_value());
    writer_ = fake_writer(kWatcher);
    const std::size_t before = ledger_events().size();
    put("a.txt", std::string("observed ") + c.name);
    append_journal(line(2, {"a.txt"}));
    put("b.txt", std::string("unseen ") + c.name);
    c.setup();
    diag_.clear();

    const auto answer = reconcile_project_for_state_capture(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED");
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), c.fallback_line ? 1u : 0u) << diag_;
    EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), 1u);
    std::vector<FileEvent> expected = {{"workspace.file_content_changed", "a.txt"},
                                       {"workspace.file_content_changed", "b.txt"}};
    for (const auto& e : c.extra_events) {
      // An event without a path is workspace.reconciled, which follows the file events. An event
      // with a path goes after a.txt and b.txt, at index 2, because dir/three.txt sorts after
      // both.
      if (e.path.empty()) {
        expected.push_back(e);
      } else {
        expected.insert(expected.begin() + 2, e);
      }
    }
    EXPECT_EQ(events_since(before), expected);
    // A marker left behind would turn the next case down for the wrong reason. Removing a file
    // that is not there does nothing, so this line serves all the cases.
    std::filesystem::remove(file("health.json"));
  }
}

TEST_F(CaptureTest, AFolderMovedAwayAsAWholeIsFoundByAFullPass) {
  testing::TempDir outside;
  std::filesystem::rename(root_path_ / "dir", outside.path() / "dir");
  // After the move the journal names only the folder. The checkpoint still holds two files below
  // it that no line mentions, so the attempt is given up and the scan reports each file as
  // removed.
  append_journal(line(2, {"dir"}));
  const auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), 1u);
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_removed", "dir/one.txt"},
                                                     {"workspace.file_removed", "dir/two.txt"}}));
  EXPECT_FALSE(stored()->entries.contains("dir/one.txt"));
}

// A gone folder is taken from the journal only when every file the
// checkpoint holds below it was journalled too and found absent.
TEST_F(CaptureTest, AGoneFolderIsTakenFromTheJournalOnlyWhenEachOfItsFilesWasNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> observed;
    bool incremental;
  };
  const std::vector<Case> cases = {
      {"every file named", {"dir/one.txt", "dir/two.txt", "dir"}, true},
      {"one file not named", {"dir/one.txt", "dir"}, false},
      {"only the folder named", {"dir"}, false},
  };
  std::uint64_t sequence = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ms_ = *clock_ms_ + 1000;
    put("dir/one.txt", "1");
    put("dir/two.txt", "2");
    // Takes the files put back after the previous round into the checkpoint. The count of events
    // is read after this pass, so the events for their return are not compared.
    ASSERT_TRUE(reconcile_project(kProject, true).state_completeness == "VERIFIED");
    testing::write_file(journal(kProject), "");
    ASSERT_TRUE(write_json(*cursor_path(kProject), ConsumerCursor{{kWatcher, sequence}}).has_value());
    const std::size_t before = ledger_events().size();
    std::filesystem::remove_all(root_path_ / "dir");
    for (const auto& path : c.observed) append_journal(line(++sequence, {path}));
    diag_.clear();

    const auto answer = reconcile_project_for_state_capture(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED");
    EXPECT_EQ(took_incremental_path(), c.incremental) << diag_;
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), c.incremental ? 0u : 1u) << diag_;
    // The events and the checkpoint come out the same by either path. Only the diagnostics show
    // which of the two was used.
    EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_removed", "dir/one.txt"},
                                                            {"workspace.file_removed", "dir/two.txt"}}));
    EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("a")}, {"b.txt", hash::sha256_hex("b")}}));
  }
}

// A folder replaced by a file of the same name: the journal names the new
// file alone, so the files that left with the folder are found by a scan.
TEST_F(CaptureTest, AFolderReplacedByAFileIsFoundByAFullPass) {
  std::filesystem::remove_all(root_path_ / "dir");
  put("dir", "now a file");
  append_journal(line(2, {"dir"}));
  const auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), 1u) << diag_;
  // "dir" is a prefix of the other two paths and so sorts first: the new file's creation comes
  // before the removal of the files that once stood below the same name.
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_created", "dir"},
                                                     {"workspace.file_removed", "dir/one.txt"},
                                                     {"workspace.file_removed", "dir/two.txt"}}));
  EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("a")},
                                            {"b.txt", hash::sha256_hex("b")},
                                            {"dir", hash::sha256_hex("now a file")}}));
}

// Names that are not valid UTF-8 or hold a backslash are left out of both
// paths alike: neither enters them in a checkpoint, so neither records an
// event for them, and a journal line that names one (the watcher writes
// none) is not taken as the whole story.
TEST_F(CaptureTest, FilesOfUnobservableNamesAreLeftOutOfBothPaths) {
  // The byte 0xff never occurs in valid UTF-8. The other name holds a single backslash, written
  // twice in the source.
  testing::write_file(root_path_ / "bad\xff.txt", "one");
  testing::write_file(root_path_ / "back\\slash.txt", "one");
  put("a.txt", "changed");
  append_journal(line(2, {"a.txt"}));
  auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_TRUE(took_incremental_path()) << diag_;
  EXPECT_EQ(ledger_events(), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"}}));

  diag_.clear();
  testing::write_file(root_path_ / "bad\xff.txt", "two");
  // The changed file is bad\xff.txt, while the line names the one with the backslash. The line is
  // turned down before an attempt begins, so there is a full scan but no fallback line.
  append_journal(line(3, {"back\\slash.txt"}));
  answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), 0u);
  // The scan reports one skipped name for each of the two files. Neither gets an entry or an
  // event, so the ledger still holds only the change of a.txt.
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED"), 2u) << diag_;
  EXPECT_EQ(ledger_events().size(), 1u);
  EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("changed")},
                                            {"b.txt", hash::sha256_hex("b")},
                                            {"dir/one.txt", hash::sha256_hex("1")},
                                            {"dir/two.txt", hash::sha256_hex("2")}}));
}

// A watcher that lost changes and recovered (an overflow) is trusted again
// only after a full pass that looked at the folder after the loss.
TEST_F(CaptureTest, AfterARecoveredLossOnlyALaterFullPassRestoresTrust) {
  // One loss against a covered count of 0 makes sees_everything() false, since covered must be at
  // least lost.
  writer_->lost = 1;
  put("a.txt", "one");
  append_journal(line(2, {"a.txt"}));
  bool lost_again = true;
  env_.observe([&](std::string_view point) {
    // The pass may vouch only for losses from before its scan. It reports 1, the count it began
    // with, and since lost is now 2 the watcher is still not trusted.
    if (point == "reconcile:full:after_scan" && lost_again) writer_->lost = 2;  // a loss during the pass's own scan
  });
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_FALSE(took_incremental_path());
  EXPECT_EQ(writer_->covered, 1u);

  // The observer is still installed and reads this flag by reference, so from here on the scans
  // see no further loss. The second pass reports 2, and the third finds 2 >= 2 and may use the
  // journal.
  lost_again = false;
  diag_.clear();
  put("a.txt", "two");
  append_journal(line(3, {"a.txt"}));
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_FALSE(took_incremental_path());
  EXPECT_EQ(writer_->covered, 2u);

  diag_.clear();
  put("a.txt", "three");
  append_journal(line(4, {"a.txt"}));
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_TRUE(took_incremental_path()) << diag_;
}

// The journal keeps only what no stored cursor covers yet: a journal at its
// limit frees up once a pass has taken its lines, and from then on changes
// are recorded again and the incremental path serves again.
TEST_F(CaptureTest, LinesThatAStoredCursorCoversAreDroppedFromTheJournal) {
  // Lines of long paths fill the journal to within a few hundred bytes.
  std::uint64_t sequence = 1;
  std::string filler;
  for (;;) {
    const std::size_t room = kMaxJournalBytes - filler.size();
    if (room < 600) break;
    // Seven paths share the room that is left after 400 bytes are set aside for the rest of the
    // line. With 10000 bytes of room each path gets 1371, together 9597. The cap of 4000 applies
    // while there is plenty of room.
    const std::size_t length = std::min<std::size_t>(4000, (room - 400) / 7);
    filler += line(sequence + 1, {std::string(length, 'p'), std::string(length, 'q'), std::string(length, 'r'),
                                  std::string(length, 's'), std::string(length, 't'), std::string(length, 'u'),
                                  std::string(length, 'v')});
    ++sequence;
  }
  append_journal(filler);
  ASSERT_GT(filler.size(), kMaxJournalBytes - 1024);
  // Two hundred names of 8 bytes each, counting quotes and comma, take about 1600 bytes, while at
  // most 1024 are free. The line has to be refused.
  const auto refused = record_observation(kProject, kWatcher, sequence + 1, kT + sequence + 1, "Modify(Data(Content))",
                                          std::vector<std::string>(200, "a.txt"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), ObservationError::capacity_exceeded);

  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  // The stored cursor covers every line of the one watcher, so trimming leaves an empty file
  // rather than removing it.
  EXPECT_EQ(std::filesystem::file_size(journal(kProject)), 0u);
  EXPECT_FALSE(exists("health.json"));

  // The refused line left a gap in the sequence: the watcher's next line
  // comes after it.
  put("b.txt", "changed too");
  // The sequence follows directly on the stored cursor, and the emptied journal has room again, so
  // the line is accepted and the incremental path can use it.
  ASSERT_TRUE(record_observation(kProject, kWatcher, sequence + 1, kT + sequence + 1, "Modify(Data(Content))",
                                 std::vector<std::string>{"b.txt"}, false)
                  .has_value());
  diag_.clear();
  const std::size_t before = ledger_events().size();
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_TRUE(took_incremental_path()) << diag_;
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "b.txt"}}));
  EXPECT_EQ(std::filesystem::file_size(journal(kProject)), 0u);

  // Lines the cursor does not cover stay: another watcher's, and what follows.
  append_journal(journal_line(kProject, "other-watcher", 1, kT, {"a.txt"}));
  put("a.txt", "third");
  ASSERT_TRUE(record_observation(kProject, kWatcher, sequence + 2, kT + sequence + 2, "Modify(Data(Content))",
                                 std::vector<std::string>{"a.txt"}, false)
                  .has_value());
  const std::string pending = contents("events.jsonl");
  ASSERT_EQ(write_json(*cursor_path(kProject), ConsumerCursor{{kWatcher, sequence + 1}}).has_value(), true);
  // Nothing is dropped: the cursor has no entry for other-watcher, and this watcher's pending line
  // is sequence + 2, one beyond what is covered.
  ASSERT_TRUE(trim_observations(kProject, ConsumerCursor{{kWatcher, sequence + 1}}).has_value());
  EXPECT_EQ(contents("events.jsonl"), pending);
  // The cursor passed in is one ahead of the stored one, and trimming goes by the argument. Only
  // this watcher's line goes. The other watcher's stays although its sequence is just 1, because
  // sequences are compared per watcher.
  ASSERT_TRUE(trim_observations(kProject, ConsumerCursor{{kWatcher, sequence + 2}}).has_value());
  EXPECT_EQ(contents("events.jsonl"), journal_line(kProject, "other-watcher", 1, kT, {"a.txt"}));
}

// Two passes begin from the same stored checkpoint; the second stores its
// own (and drops the journal lines its cursor covers) while the first is
// still recording its events. The first must not then store its older view
// and cursor: the change only the second saw would be gone from both the
// checkpoint and the journal, and the next pass would find lines missing
// and mark the history incomplete for good.
TEST_F(CaptureTest, APassOvertakenByAnotherDoesNotStoreItsOlderView) {
  put("a.txt", "first");
  append_journal(line(2, {"a.txt"}));
  // Static so that the connection hook, a lambda without captures, can reach it.
  static std::function<void()> overtake;
  overtake = [this] {
    put("b.txt", "changed meanwhile");
    append_journal(line(3, {"b.txt"}));
    EXPECT_EQ(reconcile_project(kProject, true).state_completeness, "VERIFIED");
  };
  // The first ledger connection of the pass opens when it records its events.
  const auto answer = testing::run_with(testing::with_ledger_connection([](SQLite::Database&) {
                                         // The function is taken out before it is run. The pass it
                                         // starts opens a ledger connection too and would
                                         // otherwise enter the hook again and start yet another
                                         // pass.
                                         if (auto run = std::exchange(overtake, nullptr)) run();
                                       }),
                                       [] { return reconcile_project(kProject, true); });
  // An empty function shows that the hook did run, so the two passes really overlapped.
  ASSERT_FALSE(overtake);

  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(answer.event_completeness, "COMPLETE");
  // The overtaken pass answers with the id of the checkpoint that is stored, which is the other
  // pass's, and not with one for the view it gave up.
  EXPECT_EQ(answer.last_checkpoint_id, stored()->checkpoint_id);
  EXPECT_EQ(stored()->entries, *scan_tree(root_path_));
  EXPECT_EQ(contents("consumer.cursor.json"), std::string("{\"") + kWatcher + "\":3}\n");

  // What the incremental path builds on is the folder as it is.
  put("dir/one.txt", "later");
  append_journal(line(4, {"dir/one.txt"}));
  diag_.clear();
  const auto later = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(later.state_completeness, "VERIFIED");
  EXPECT_EQ(later.event_completeness, "COMPLETE");
  EXPECT_TRUE(took_incremental_path()) << diag_;
  EXPECT_EQ(stored()->entries, *scan_tree(root_path_));
}

// ---- after a restore -----------------------------------------------------------------

class RestoreReconcileTest : public ReconcileTest {
 protected:
  void SetUp() override {
    ReconcileTest::SetUp();
    put("a.txt", "a");
    put("b.txt", "b");
    put("c.txt", "c");
    base_ = baseline();
    // Left pending on purpose: a restore must neither take this line nor record an event for it.
    // Since it names a.txt, it also decides which selections a subset restore accepts.
    append_journal(line(1, {"a.txt"}));
    cursor_before_ = contents("consumer.cursor.json");
    state_before_ = contents("state.json");
    diag_.clear();
  }

  // A restore stores a new checkpoint only. The pending line stays uncovered by the cursor, and
  // the restored files make no ledger events.
  void expect_only_the_checkpoint_changed() {
    EXPECT_EQ(contents("consumer.cursor.json"), cursor_before_);
    EXPECT_EQ(contents("state.json"), state_before_);
    EXPECT_TRUE(ledger_events().empty());
  }

  WorkspaceCheckpoint base_;
  std::string cursor_before_;
  std::string state_before_;
};

using E = VerifiedReadError;


TEST_F(RestoreReconcileTest, AFullRestoreStoresTheRescannedFolder) {
  EXPECT_EQ(error_of(reconcile_full_restore(kProject, false)), E::workspace_unverified);
  EXPECT_EQ(error_of(reconcile_full_restore("unmapped", true)), E::workspace_unavailable);
  // Both refusals come before any scan of the folder.
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), 0u);

  put("a.txt", "restored");
  remove("c.txt");
  auto id = reconcile_full_restore(kProject, true);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, stored()->checkpoint_id);
  EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("restored")}, {"b.txt", hash::sha256_hex("b")}}));
  EXPECT_NE(diag_.find("S8_RESTORE_FULL_RECONCILE project=p1 attempt=1 checkpoint_id=" + *id + " full_scan=true"),
            std::string::npos);
  expect_only_the_checkpoint_changed();
}

TEST_F(RestoreReconcileTest, AFullRestoreRetriesWhileTheWatcherAppends) {
  std::uint64_t sequence = 1;
  int appends = 1;
  env_.observe([&](std::string_view point) {
    // The counter gives the number of appends: with 1, the first scan is disturbed and the second
    // is not, so the restore succeeds at attempt 2.
    if (point == "reconcile:restore:after_scan" && appends-- > 0) append_journal(line(++sequence, {"a.txt"}));
  });
  auto id = reconcile_full_restore(kProject, true);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(count_of(diag_, "S8_RESTORE_FULL_RECONCILE_RETRY project=p1 attempt=1 reason=observation_append"), 1u);
  EXPECT_NE(diag_.find("S8_RESTORE_FULL_RECONCILE project=p1 attempt=2 "), std::string::npos);

  diag_.clear();
  // More appends than the restore has attempts. After three retry lines it gives up with
  // workspace_changed instead of storing a checkpoint it could not confirm.
  appends = 100;
  EXPECT_EQ(error_of(reconcile_full_restore(kProject, true)), E::workspace_changed);
  EXPECT_EQ(count_of(diag_, "S8_RESTORE_FULL_RECONCILE_RETRY"), 3u);

  diag_.clear();
  env_.observe([&](std::string_view point) {
    // Replaces the journal instead of adding to it, so what was read before the scan is no longer
    // its beginning. That is not an append to wait out, and the restore fails at once without a
    // retry.
    if (point == "reconcile:restore:after_scan") testing::write_file(journal(kProject), line(1, {"b.txt"}));
  });
  EXPECT_EQ(error_of(reconcile_full_restore(kProject, true)), E::workspace_changed);
  EXPECT_EQ(count_of(diag_, "RETRY"), 0u);
}

TEST_F(RestoreReconcileTest, AFullRestoreIsNotDisturbedByAnotherPassTakingThePendingLines) {
  // Another pass (a chronicle request, say) takes the pending line and
  // stores its cursor while the restore scans: the lines it took stay in
  // the journal until the restore has compared its two reads.
  bool once = true;
  env_.observe([&](std::string_view point) {
    if (point == "reconcile:restore:after_scan" && once) {
      once = false;
      // If this pass dropped the line it takes, the restore would see a journal that no longer
      // begins with what it had read, the situation that ends in workspace_changed in the test
      // above.
      EXPECT_EQ(reconcile_project(kProject, true).state_completeness, "VERIFIED");
    }
  });
  const std::string journal_before = contents("events.jsonl");
  auto id = reconcile_full_restore(kProject, true);
  env_.observe({});
  ASSERT_TRUE(id.has_value()) << code(id.error());
  EXPECT_EQ(count_of(diag_, "RETRY"), 0u);
  EXPECT_EQ(contents("events.jsonl"), journal_before);

  // Without a restore under way, the next pass that stores a cursor drops
  // them.
  put("b.txt", "changed");
  // The next pass stores a cursor at 2, which covers both this line and the one kept back during
  // the restore, so the journal ends up empty.
  append_journal(line(2, {"b.txt"}));
  EXPECT_EQ(reconcile_project(kProject, true).state_completeness, "VERIFIED");
  EXPECT_EQ(contents("events.jsonl"), "");
}

TEST_F(RestoreReconcileTest, ASubsetRestoreRewritesOnlyTheSelectedEntries) {
  put("a.txt", "restored");
  remove("b.txt");
  put("c.txt", "changed but not selected");
  // The selection need not be sorted, and it may name a file that is now absent: b.txt loses its
  // entry. It includes a.txt, the path of the pending line, without which the call would be
  // refused.
  const std::vector<std::string> selected = {"b.txt", "a.txt"};
  auto id = reconcile_subset_paths(kProject, true, selected);
  ASSERT_TRUE(id.has_value()) << code(id.error());
  EXPECT_EQ(*id, stored()->checkpoint_id);
  // c.txt keeps its old hash although the file has changed. The difference stays visible to the
  // next full pass, which can then record it as an event.
  EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("restored")}, {"c.txt", hash::sha256_hex("c")}}));
  EXPECT_NE(diag_.find("S8_RESTORE_SUBSET_RECONCILE_TIMING project=p1 selected_paths=2 attempt=1 "), std::string::npos);
  EXPECT_NE(diag_.find(" full_scan=false cursor_advanced=false global_state_mutated=false"), std::string::npos);
  expect_only_the_checkpoint_changed();
}

TEST_F(RestoreReconcileTest, ASubsetRestoreRefusesWhatItCannotVouchFor) {
  struct Case {
    const char* name;
    bool watcher;
    std::vector<std::string> paths;
    E error;
  };
  // The empty selection and the node_modules path also leave out the observed a.txt, yet they
  // expect workspace_unverified: the selection itself is checked before it is compared with the
  // journal.
  const std::vector<Case> cases = {
      {"watcher not running", false, {"a.txt"}, E::workspace_unverified},
      {"empty selection", true, {}, E::workspace_unverified},
      {"a path twice", true, {"a.txt", "a.txt"}, E::workspace_unverified},
      {"under node_modules", true, {"node_modules/a.js"}, E::workspace_unverified},
      {"not in the scan's form", true, {"./a.txt"}, E::workspace_unverified},
      // The pending observation names a.txt, which is not selected.
      {"another path observed", true, {"b.txt"}, E::workspace_changed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(reconcile_subset_paths(kProject, c.watcher, c.paths)), c.error) << c.name;
  }
  // A subset is written into the entries of the stored checkpoint. Without one there is nothing to
  // keep for the other paths, so even a valid selection is refused.
  std::filesystem::remove(file("checkpoint.json"));
  EXPECT_EQ(error_of(reconcile_subset_paths(kProject, true, std::vector<std::string>{"a.txt"})),
            E::workspace_unverified);
  EXPECT_TRUE(ledger_events().empty());
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
