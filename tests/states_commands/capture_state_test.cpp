// The capture of a project folder as a state: what it reads, what it stores
// and links, how it moves the active timeline's head, and how it refuses a
// folder that changes under it.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/hash.h"
#include "ledger/vellum_store.h"
#include "state_commands_fixture.h"

namespace pavo::state_commands_test {
namespace {

class CaptureTest : public StateCommandsTest {
 protected:
  // The ledger events that refer to a checkpoint, sorted.
  std::vector<std::string> checkpoint_events(const std::string& checkpoint_id) {
    auto events = vellum_store::event_hashes_for_workspace_checkpoint(kProject, checkpoint_id);
    EXPECT_TRUE(events.has_value());
    if (!events) return {};
    std::sort(events->begin(), events->end());
    return *events;
  }
};

bool is_hash(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(CaptureTest, ReadsOnlyWhatTheStoreLacksAndLinksTheCheckpointEvents) {
  put("a.txt", "shared");
  put("copy/a.txt", "shared");
  put("src/main.c", "int main(void) { return 0; }\n");
  put("run.sh", "#!/bin/sh\n", true);
  put("node_modules/dep.js", "ignored");

  const StateCaptureResult first = captured();
  EXPECT_TRUE(watchers_.is_active(kProject));
  EXPECT_EQ(first.project_id, kProject);
  EXPECT_TRUE(is_hash(first.checkpoint_id));
  EXPECT_TRUE(is_hash(first.state_root));
  EXPECT_EQ(first.coverage_policy_version, vellum_workspace::kCoveragePolicyVersion);
  EXPECT_EQ(first.file_count, 4u);
  EXPECT_EQ(first.total_bytes, 6u + 6u + 29u + 10u);
  EXPECT_GT(first.created_at_unix_ms, 0);
  EXPECT_EQ(first.availability, "RESTORABLE");

  // The shared content is read once: three blobs of 6 + 29 + 10 bytes.
  auto timing = diag_lines("S7_STATE_CAPTURE_TIMING ");
  ASSERT_EQ(timing.size(), 1u) << diag_;
  EXPECT_TRUE(timing[0].starts_with("S7_STATE_CAPTURE_TIMING project=p1 files=4 reconcile_ms=")) << timing[0];
  EXPECT_NE(timing[0].find(" missing_blobs=3 missing_bytes=45 state_commit_ms="), std::string::npos) << timing[0];
  EXPECT_TRUE(timing[0].ends_with(" full_snapshot=false")) << timing[0];

  // The stored state is the folder, executable flag included.
  auto file = vellum_state_store::materialize_state_file(kProject, first.state_root, "run.sh");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_TRUE((*file)->executable);

  // Every ledger event of the checkpoint is linked to the state: for a first
  // look at the folder, the reconciliation's own event.
  EXPECT_EQ(ledger_actions(), std::vector<std::string>{"workspace.reconciled"});
  EXPECT_EQ(links_of(first.state_root), checkpoint_events(first.checkpoint_id));

  // Changes become file events, linked to the next state; only the new
  // content is read.
  put("a.txt", "edited");
  put("new.txt", "edited");
  remove("run.sh");
  settle();
  const StateCaptureResult second = captured();
  EXPECT_EQ(second.file_count, 4u);
  const auto actions = ledger_actions();
  EXPECT_EQ(std::vector<std::string>(actions.begin() + 1, actions.end()),
            (std::vector<std::string>{"workspace.file_content_changed", "workspace.file_created",
                                      "workspace.file_removed"}))
      << ::testing::PrintToString(actions);
  EXPECT_EQ(links_of(second.state_root), checkpoint_events(second.checkpoint_id));
  EXPECT_EQ(links_of(second.state_root).size(), 3u);
  timing = diag_lines("S7_STATE_CAPTURE_TIMING ");
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_NE(timing[1].find(" missing_blobs=1 missing_bytes=6 "), std::string::npos) << timing[1];

  // Unchanged: the same state, and not one file read.
  settle();
  const StateCaptureResult third = captured();
  EXPECT_EQ(third.state_root, second.state_root);
  EXPECT_EQ(third.checkpoint_id, second.checkpoint_id);
  EXPECT_GE(third.created_at_unix_ms, second.created_at_unix_ms);
  timing = diag_lines("S7_STATE_CAPTURE_TIMING ");
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_NE(timing[2].find(" missing_blobs=0 missing_bytes=0 "), std::string::npos) << timing[2];
  EXPECT_EQ(stored_state_count(), 2u);
}

// Whatever the capture held in memory, streamed or released early, the state
// is the one the full contents give, and the head advance's fresh check
// passes on it.
TEST_F(CaptureTest, ACapturedStateIsTheStateOfTheFullContents) {
  const std::string large(1536 * 1024, 'L');
  std::vector<StateFileInput> contents;
  auto add = [&](const std::string& path, std::string_view bytes, bool executable = false) {
    put(path, bytes, executable);
    contents.push_back({path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), executable});
  };
  add("big/one.bin", large);
  add("big/two.bin", large);  // a streamed content named twice
  add("a.txt", "same");
  add("z/a.txt", "same");
  add("tool.sh", "#!/bin/sh\n", true);
  const StateCaptureResult first = captured();
  auto expected = vellum_state_store::store_state("check", first.coverage_policy_version, contents);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(first.state_root, expected->state_root);
  EXPECT_EQ(first.total_bytes, expected->total_bytes);

  create_root_timeline("tl-1", first.state_root);
  add("big/two.bin", std::string(1536 * 1024, 'T'));
  add("b.txt", "fresh");
  contents.erase(contents.begin() + 1);  // the first "big/two.bin"
  settle();
  const StateCaptureResult second = captured();
  auto again = vellum_state_store::store_state("check", second.coverage_policy_version, contents);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(second.state_root, again->state_root);
  ASSERT_TRUE(active().has_value());
  EXPECT_EQ(active()->state_root, second.state_root);
  auto verified = vellum_state_store::verify_state_fresh(kProject, second.state_root);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->availability, StateAvailability::restorable);
  EXPECT_EQ(verified->checked_files, 6u);
}

// The root of a known folder, worked out by hand from its files: what the
// scan covers (no links, nothing below the four excluded folders, but a file
// named "target" and a folder "Target"), the byte order of the paths (not the
// order of their text: U+FFFD sorts before U+1F600, a decomposed name before
// the composed one, "a.txt" before "a/b"), any execute bit, an empty file, a
// quotation mark in a path, and 129 entries in two chunks of 128 and 1.
TEST_F(CaptureTest, TheRootOfAKnownFolderIsItsGoldenValue) {
  put("a.txt", "alpha\n");
  put("a b.txt", "space\n");
  put("a-b", "dash\n");
  put("a/b", "nested\n");
  put("A.txt", "upper\n");
  put("caf\xc3\xa9.txt", "nfc\n");
  put("cafe\xcc\x81.txt", "nfd\n");
  put("\xef\xbf\xbd.txt", "replacement\n");
  put("\xf0\x9f\x98\x80.txt", "emoji\n");
  put("\xee\x80\x80.txt", "private use\n");
  put("q\"uote.txt", "quote\n");
  put("empty.txt", "");
  put("run.sh", "#!/bin/sh\n", true);
  put("other-x.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root_ / "other-x.sh").c_str(), 0601), 0);  // executable for others only
  put("node_modules/x.js", "nm\n");
  put("src/target/out.bin", "tgt\n");
  put("docs/.git/config", "git\n");
  put(".next/a", "next\n");
  put("target", "a file named target\n");
  put("Target/in.txt", "walked\n");
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_directories(root_ / "emptydir" / "inner");
  for (int i = 0; i < 113; ++i) {
    const std::string number = std::to_string(i);
    put("fill/" + std::string(3 - number.size(), '0') + number, "fill " + number + "\n");
  }

  const StateCaptureResult state = captured();
  EXPECT_EQ(state.file_count, 129u);
  EXPECT_EQ(state.total_bytes, 1028u);
  EXPECT_EQ(state.state_root, "acf559d40a966fc63918f13da6c07c958a8d53f0f6b560a230b6c6090d085297");
}

// The head of the active timeline follows every capture, also when the folder
// comes back to an earlier content, and in a second project whose contents
// are the same.
TEST_F(CaptureTest, TheActiveHeadFollowsCapturesBackAndForthAndAcrossProjects) {
  testing::TempDir other_folder;
  const fs::path other = fs::canonical(other_folder.path());
  map_projects({{kProject, root_}, {"p2", other}});

  put("notes.txt", "content A");
  const std::string a = captured().state_root;
  // No timeline yet: the state is stored and there is no head to move.
  EXPECT_EQ(active(), std::nullopt);
  create_root_timeline("tl-main", a);

  put("notes.txt", "content B");
  settle();
  const std::string b = captured().state_root;
  ASSERT_NE(a, b);
  EXPECT_EQ(active()->state_root, b);

  for (const std::string* root : {&a, &b, &a}) {
    put("notes.txt", *root == a ? "content A" : "content B");
    settle();
    auto again = capture();
    ASSERT_TRUE(again.has_value()) << error_of(again);
    EXPECT_EQ(again->state_root, *root);
    EXPECT_EQ(active()->state_root, *root);
    EXPECT_EQ(active()->timeline_id, "tl-main");
  }
  auto history = tl::list_timeline_head_history(kProject, "tl-main");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ(history->at(0).state_root, b);
  EXPECT_EQ(history->at(3).state_root, a);
  EXPECT_TRUE(history->at(0).operation_id.starts_with("capture-head-")) << history->at(0).operation_id;
  const auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "timeline.head.updated"), 4);

  // The same contents in another project: its own head moves the same way.
  put_at(other, "notes.txt", "content A");
  ASSERT_EQ(captured("p2").state_root, a);
  create_root_timeline("tl-p2", a, "p2");
  put_at(other, "notes.txt", "content B");
  settle("p2");
  auto moved = capture("p2");
  ASSERT_TRUE(moved.has_value()) << error_of(moved);
  EXPECT_EQ(active("p2")->state_root, b);
  EXPECT_EQ(active("p2")->timeline_id, "tl-p2");
  EXPECT_EQ(active()->state_root, a);
}

TEST_F(CaptureTest, AProjectWithoutAFolderIsRefusedBeforeAnyWatcherStarts) {
  EXPECT_EQ(error_of(capture("unmapped")), "vellum_state_workspace_unavailable");
  EXPECT_FALSE(watchers_.is_active("unmapped"));
  fs::remove_all(root_);
  EXPECT_EQ(error_of(capture()), "vellum_state_workspace_unavailable");
  EXPECT_FALSE(watchers_.is_active(kProject));
}

TEST_F(CaptureTest, AFolderThatCannotBeReconciledIsUnverified) {
  put("a.txt", "a");
  // The body alone, after the folder went away: the reconciliation cannot
  // vouch for anything.
  fs::remove_all(root_);
  EXPECT_EQ(error_of(sc::capture_state_job(checked_id(), false)), "vellum_state_workspace_unverified");
  EXPECT_EQ(stored_state_count(), 0u);
}

TEST_F(CaptureTest, AFileGoneBeforeItsBytesAreReadStoresNothing) {
  put("a.txt", "a");
  put("b.txt", "b");
  env_.observe([this](std::string_view point) {
    if (point == "capture:before_blob_read") remove("b.txt");
  });
  EXPECT_EQ(error_of(capture()), "vellum_state_workspace_changed");
  EXPECT_EQ(stored_state_count(), 0u);
  EXPECT_TRUE(diag_lines("S7_STATE_CAPTURE_TIMING ").empty());

  // A new call reconciles again and captures what is there now.
  env_.observe({});
  settle();
  EXPECT_EQ(captured().file_count, 1u);
}

// Large contents are not held in memory: they are proven by a streamed hash
// and the store streams them from the folder itself. One that changes before
// the store reads it is a changed folder, not a damaged store.
TEST_F(CaptureTest, LargeFilesAreStreamedAndAChangeBeforeStoringIsNoticed) {
  const std::string large(1536 * 1024, 'L');
  put("large.bin", large);
  put("small.txt", "small");
  env_.observe([this](std::string_view point) {
    if (point == "capture:before_store") put("large.bin", std::string(1536 * 1024, 'M'));
  });
  EXPECT_EQ(error_of(capture()), "vellum_state_workspace_changed");
  EXPECT_EQ(stored_state_count(), 0u);

  env_.observe({});
  settle();
  const StateCaptureResult result = captured();
  EXPECT_EQ(result.total_bytes, large.size() + 5);
  auto file = vellum_state_store::materialize_state_file(kProject, result.state_root, "large.bin");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ((*file)->bytes, std::vector<std::uint8_t>(large.size(), 'M'));
}

TEST_F(CaptureTest, AChangeObservedWhileStoringLeavesTheStateUnlinkedAndTheHeadWhereItWas) {
  put("a.txt", "first");
  const std::string first = captured().state_root;
  create_root_timeline("tl-main", first);
  put("a.txt", "second");
  settle();

  env_.observe([this](std::string_view point) {
    if (point != "capture:after_store") return;
    const auto before = journal_size();
    put("late.txt", "written while the state was stored");
    EXPECT_TRUE(eventually([&] { return journal_size() > before; }));
  });
  EXPECT_EQ(error_of(capture()), "vellum_state_workspace_changed");
  env_.observe({});

  auto catalog = vellum_state_store::list_state_catalog(kProject);
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->size(), 2u);
  const std::string stored = catalog->at(0).state.state_root == first ? catalog->at(1).state.state_root
                                                                      : catalog->at(0).state.state_root;
  EXPECT_TRUE(links_of(stored).empty());
  EXPECT_EQ(active()->state_root, first);
}

TEST_F(CaptureTest, ASwitchIntentIsDiscardedWhenStaleAndOtherwiseBlocksTheHead) {
  put("a.txt", "main");
  const std::string main_root = captured().state_root;
  create_root_timeline("tl-main", main_root);
  put("a.txt", "side");
  settle();
  // Captured while the head is elsewhere, for the side timeline to fork from.
  const std::string side_root = captured().state_root;
  ASSERT_TRUE(tl::update_timeline_head("op-back", kProject, "tl-main", main_root, 9000).has_value());
  ASSERT_TRUE(tl::create_timeline({"tl-side", kProject, side_root, "side", "tl-main", 9001}).has_value());
  ASSERT_TRUE(tl::prepare_switch_intent({"sw-1", kProject, "tl-main", main_root, "tl-side", side_root,
                                         std::string(64, 'a'), std::string(64, 'b'), 9002})
                  .has_value());

  // The folder shows the switch's target: the switch must be recovered, not
  // overwritten. The state is stored and linked; the head stays.
  auto blocked = capture();
  EXPECT_EQ(error_of(blocked), "vellum_timeline_switch_recovery_required");
  EXPECT_FALSE(links_of(side_root).empty());
  EXPECT_EQ(active()->state_root, main_root);
  EXPECT_TRUE(tl::switch_intent(kProject)->has_value());

  // At a third content the intent is stale: discarded, and the head moves.
  put("a.txt", "third");
  settle();
  const StateCaptureResult third = captured();
  EXPECT_FALSE(tl::switch_intent(kProject)->has_value());
  EXPECT_EQ(active()->timeline_id, "tl-main");
  EXPECT_EQ(active()->state_root, third.state_root);
}

// The head moves only onto a state that verifies afresh: a blob damaged in
// the store since the state was first stored keeps the head where it is.
TEST_F(CaptureTest, ACaptureNeverMovesTheHeadOntoADamagedState) {
  put("notes.txt", "one");
  const std::string one = captured().state_root;
  create_root_timeline("tl-main", one);
  put("notes.txt", "two");
  settle();
  const std::string two = captured().state_root;
  ASSERT_EQ(active()->state_root, two);

  execute("vellum-states.v1.sqlite3", "UPDATE vellum_state_blobs SET content = ?1 WHERE blob_hash = ?2",
          {"ONE", hash::sha256_hex(std::string_view("one"))});
  put("notes.txt", "one");
  settle();
  EXPECT_EQ(error_of(capture()), "vellum_timeline_state_unavailable");
  EXPECT_EQ(active()->state_root, two);

  // Blobs this capture read and stored itself are not hashed twice, and a
  // sound state still moves the head.
  put("notes.txt", "three");
  put("more.txt", "more");
  settle();
  const StateCaptureResult three = captured();
  EXPECT_EQ(active()->state_root, three.state_root);
}

// Each capture in an application run of its own: the watcher starts after
// the change, so no observation names it, and the content goes back and forth.
TEST_F(CaptureTest, ContentGoingBackAndForthIsCapturedAcrossRestarts) {
  std::vector<std::string> roots;
  for (const char* content : {"one", "two", "one", "two"}) {
    put("notes.txt", content);
    WorkspaceWatcherState run;
    auto result = sc::pavo_vellum_capture_state(app_.host, run, checked_id());
    ASSERT_TRUE(result.has_value()) << content << ": " << error_of(result) << "\n" << diag_;
    roots.push_back(result->state_root);
    run.stop_all();
    // The next run starts a watcher of its own, named by the millisecond.
    const auto stopped_at = clock::now_unix_ms();
    ASSERT_TRUE(eventually([&] { return clock::now_unix_ms() > stopped_at; }));
  }
  EXPECT_EQ(roots[0], roots[2]);
  EXPECT_EQ(roots[1], roots[3]);
  const auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "workspace.file_content_changed"), 3)
      << ::testing::PrintToString(actions);
}

// A file that changes between the reconciliation's scan and the checkpoint
// index reaches the store with the checkpoint's hash but its new length. The
// store's refusal is a changed folder, not a damaged store.
TEST_F(CaptureTest, AFileChangedWhileTheCaptureReadsIsAChangedFolder) {
  put("a.txt", "first");
  put("b.txt", "same");
  put("c.txt", "same");
  ASSERT_TRUE(sc::capture_state_job(checked_id(), true).has_value());

  struct Case {
    const char* name;
    const char* file;
    const char* content;
  };
  for (const Case& c : {Case{"stored blob, other length", "a.txt", "first, but longer"},
                        Case{"one hash, two lengths", "c.txt", "no longer the same"}}) {
    bool changed = false;
    env_.observe([&](std::string_view point) {
      if (point != "reconcile:full:after_scan" || changed) return;
      changed = true;
      put(c.file, c.content);
    });
    EXPECT_EQ(error_of(sc::capture_state_job(checked_id(), true)), "vellum_state_workspace_changed") << c.name;
    env_.observe({});
    EXPECT_EQ(stored_state_count(), 1u) << c.name;
  }
  // A damaged store still answers as one, when the capture looks the
  // damaged row up: a content that neither the last verified state nor a
  // state of the same folder has.
  ASSERT_TRUE(sc::capture_state_job(checked_id(), true).has_value());
  put("a.txt", "between");
  ASSERT_TRUE(sc::capture_state_job(checked_id(), true).has_value());
  execute("vellum-states.v1.sqlite3", "UPDATE vellum_state_blobs SET byte_len = 99 WHERE blob_hash = ?1",
          {hash::sha256_hex(std::string_view("first, but longer"))});
  put("a.txt", "first, but longer");
  put("d.txt", "new beside it");
  EXPECT_EQ(error_of(sc::capture_state_job(checked_id(), true)), "vellum_state_integrity_failed");
}

// The page may pass the id with blanks around it; the projection and the
// watcher know it trimmed, and so does everything the capture touches.
TEST_F(CaptureTest, AProjectIdWithBlanksAroundItIsCapturedAsTheTrimmedId) {
  put("a.txt", "a");
  auto first = capture(" p1 ");
  ASSERT_TRUE(first.has_value()) << error_of(first) << "\n" << diag_;
  EXPECT_EQ(first->project_id, kProject);
  EXPECT_TRUE(watchers_.is_active(kProject));
  put("a.txt", "changed");
  settle();
  auto second = capture("\tp1 ");
  ASSERT_TRUE(second.has_value()) << error_of(second);
  EXPECT_NE(second->state_root, first->state_root);
  auto now = sc::pavo_vellum_compare_state_to_now(app_.host, watchers_, text::ProjectId::from(" p1"), first->state_root);
  ASSERT_TRUE(now.has_value()) << error_of(now);
  EXPECT_EQ(now->changed, 1u);
  EXPECT_EQ(stored_state_count(), 2u);
}

// A project id of the longest valid length cannot name a folder: its
// observation folder is named by the id's hash, and captures work as for any id.
TEST_F(CaptureTest, AProjectIdOfTheLongestLengthIsCaptured) {
  const std::string long_id(256, 'x');
  map_projects({{long_id, root_}});
  put("a.txt", "a");
  const StateCaptureResult first = captured(long_id);
  EXPECT_EQ(first.project_id, long_id);
  const fs::path producers = home_.path() / ".corvana" / "pavo-connect" / "state" / "vellum-producers";
  EXPECT_TRUE(fs::exists(producers / hash::sha256_hex(long_id) / "workspace" / "checkpoint.json"));
  put("a.txt", "b");
  settle(long_id);
  EXPECT_NE(captured(long_id).state_root, first.state_root);
}

// A file whose name is not UTF-8 or holds a backslash or a control character
// is left out of the state, as a file in an excluded folder is, and blocks no
// capture.
TEST_F(CaptureTest, FilesOfOddNamesAreLeftOutOfTheState) {
  put("a.txt", "a");
  put("back\\slash.txt", "b");
  put("bad\xff.txt", "c");
  put("new\nline.txt", "d");
  const StateCaptureResult first = captured();
  EXPECT_EQ(first.file_count, 1u);
  EXPECT_EQ(diag_lines("VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=new\\x0aline.txt").size(), 1u) << diag_;
  EXPECT_EQ(diag_lines("VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=back\\\\slash.txt").size(), 1u) << diag_;
  EXPECT_EQ(diag_lines("VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=bad\\xff.txt").size(), 1u) << diag_;

  put("back\\slash.txt", "changed, unobserved");
  put("a.txt", "a2");
  settle();
  const StateCaptureResult second = captured();
  EXPECT_EQ(second.file_count, 1u);
  EXPECT_EQ(diag_lines("S7_STATE_INCREMENTAL_RECONCILE_TIMING project=p1 paths=1 changed_events=1 ").size(), 1u)
      << diag_;
}

// A page captures right after an assistant turn: many files rewritten, then
// a capture at once, while the watcher is still journalling the burst. The
// capture waits for the journal to be complete and records every change.
TEST_F(CaptureTest, ACaptureRightAfterABurstOfChangesRecordsEveryChange) {
  constexpr int kFiles = 2000;
  auto file = [](int i) { return "src/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) put(file(i), "first " + std::to_string(i));
  const StateCaptureResult first = captured();
  ASSERT_EQ(first.file_count, static_cast<std::uint64_t>(kFiles));
  settle();

  struct Case {
    const char* name;
    int rewritten;
  };
  int round = 0;
  for (const Case& c : {Case{"100 of 2,000 files", 100}, Case{"100 files once more", 100},
                        Case{"every file", kFiles}}) {
    ++round;
    const std::size_t events_before = ledger_actions().size();
    const std::string content = "round " + std::to_string(round) + " of ";
    for (int i = 0; i < c.rewritten; ++i) put(file(i), content + std::to_string(i));
    auto result = capture();
    ASSERT_TRUE(result.has_value()) << c.name << ": " << error_of(result);
    EXPECT_EQ(result->file_count, static_cast<std::uint64_t>(kFiles)) << c.name;
    const auto actions = ledger_actions();
    EXPECT_EQ(std::count(actions.begin() + static_cast<std::ptrdiff_t>(events_before), actions.end(),
                         "workspace.file_content_changed"),
              c.rewritten)
        << c.name;
    for (const int i : {0, c.rewritten - 1}) {
      auto stored = vellum_state_store::materialize_state_file(kProject, result->state_root, file(i));
      ASSERT_TRUE(stored.has_value() && stored->has_value()) << c.name;
      const std::string expected = content + std::to_string(i);
      EXPECT_EQ((*stored)->bytes, std::vector<std::uint8_t>(expected.begin(), expected.end())) << c.name;
    }
  }
}

// Edits that go on while the capture reconciles keep the journal growing
// through every settle cycle of the pass. The capture waits for the watcher
// to journal them and reconciles again, rather than refuse the folder.
TEST_F(CaptureTest, EditsGoingOnWhileTheCaptureReconcilesAreWaitedFor) {
  put("a.txt", "a");
  captured();
  settle();

  int edits = 0;
  env_.observe([&](std::string_view point) {
    // A full pass scans once and once more in each of its three settle
    // cycles: an edit after each scan leaves it still reconciling.
    if (point != "reconcile:full:after_scan" || edits == 4) return;
    const auto before = journal_size();
    put("late-" + std::to_string(++edits) + ".txt", "written while the capture reconciles");
    EXPECT_TRUE(eventually([&] { return journal_size() > before; }));
  });
  auto result = capture();
  env_.observe({});
  ASSERT_TRUE(result.has_value()) << error_of(result) << "\n" << diag_;
  EXPECT_EQ(edits, 4);
  EXPECT_EQ(result->file_count, 5u);
  const auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "workspace.file_created"), 4)
      << ::testing::PrintToString(actions);
}

TEST_F(CaptureTest, ABodyThatEndsAbnormallyIsAFailedTask) {
  put("a.txt", "a");
  env_.observe([](std::string_view point) {
    if (point == "capture:before_blob_read") throw std::runtime_error("the body broke down");
  });
  EXPECT_EQ(error_of(capture()), "vellum_state_task_failed");
  EXPECT_EQ(stored_state_count(), 0u);
}

}  // namespace
}  // namespace pavo::state_commands_test
