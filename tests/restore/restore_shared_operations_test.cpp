// The shared restore operations on a real, mapped and reconciled project
// folder, and the argument records of the restore and switch commands.

#include "core/clock.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "restore_fixture.h"
#include "test_support.h"
#include "workspace/vellum_workspace_reconcile.h"

using pavo::testing::error_of;

namespace pavo::restore_test {
namespace {

namespace rc = vellum_restore_commands;
namespace ws = vellum_workspace;
using json::Json;

// Adds the two steps that most tests start with. watched() makes sure that the project has a
// running watcher, and reconciled() uses it for a full pass and hands back the checkpoint index,
// against which the operations under test compare the folder.
class SharedRestoreOperationsTest : public RestoreFixture {
 protected:
  // Watched, as every restore command makes sure of first.
  bool watched() {
    // The answer has two layers: an error if the watcher could not be set up, and otherwise a bool
    // that says whether it is active. Both must hold.
    auto active = rc::ensure_workspace_watcher(app_.host, watchers_, kProject);
    EXPECT_TRUE(active.has_value() && *active);
    settle();
    return active && *active;
  }

  // Reconciles the folder into a fresh checkpoint and answers its index.
  ws::VerifiedWorkspaceIndex reconciled() {
    // watched() is an argument, so the watcher is running before the pass begins. The first test
    // depends on this, since a pass without a watcher would not allow a later one to skip the
    // scan.
    auto done = ws::reconcile_project(kProject, watched());
    EXPECT_EQ(done.state_completeness, "VERIFIED");
    auto index = ws::verified_checkpoint_index(kProject);
    EXPECT_TRUE(index.has_value());
    // A missing index has already failed the test on the line above. The empty one merely lets the
    // caller go on without reading an absent value.
    return index ? *index : ws::VerifiedWorkspaceIndex{};
  }

  static std::vector<std::string> paths(const std::vector<StateFileInput>& files) { return paths_of(files); }
  // Keeps the order of the list, so a comparison with these paths also checks the sorting.
  static std::vector<std::string> paths(const std::vector<MaterializedStateFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relative_path);
    return out;
  }
};

// A restore skips the scan of an unchanged folder only on the word of
// watchers that ran through the pass that stored the checkpoint.
TEST_F(SharedRestoreOperationsTest, AReconciliationWithoutAScanTrustsOnlyWatchersThatSawTheLastPass) {
  put("a.txt", "alpha");
  ASSERT_TRUE(watched());
  // The watcher is active, but no pass has stored a checkpoint yet, so there is nothing to vouch
  // for.
  EXPECT_FALSE(ws::reconcile_without_scan(kProject, true).has_value());
  const ws::VerifiedWorkspaceIndex first = reconciled();
  auto unchanged = ws::reconcile_without_scan(kProject, true);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->state_completeness, "VERIFIED");
  // The same id shows that the shortcut confirms the old checkpoint and makes no new one.
  EXPECT_EQ(unchanged->last_checkpoint_id, first.checkpoint_id);
  // Nothing in the folder has changed. The refusal comes from the flag alone, which says that no
  // watcher is active.
  EXPECT_FALSE(ws::reconcile_without_scan(kProject, false).has_value());

  // A change waits in the journal.
  put("a.txt", "changed");
  // The change must have reached the journal before the next call, or the shortcut could still
  // take the folder for unchanged.
  settle();
  EXPECT_FALSE(ws::reconcile_without_scan(kProject, true).has_value());
  const ws::VerifiedWorkspaceIndex second = reconciled();
  EXPECT_NE(second.checkpoint_id, first.checkpoint_id);
  // The full pass has taken in the waiting change, so the shortcut is open again, now for the
  // second checkpoint.
  EXPECT_TRUE(ws::reconcile_without_scan(kProject, true).has_value());

  // A change made while no watcher ran is in no journal: a watcher started
  // after it proves nothing, and the full pass finds it.
  watchers_.stop_all();
  put("a.txt", "changed unwatched");
  ASSERT_TRUE(watched());
  // The flag is true and the watcher does run, but it started after the last pass. Being active
  // now is not enough; it must have been active without a break since that pass.
  EXPECT_FALSE(ws::reconcile_without_scan(kProject, true).has_value());
  EXPECT_NE(reconciled().checkpoint_id, second.checkpoint_id);
}

// The state is stored from the checkpoint, with the folder as the source of the bytes. The root
// therefore has to equal that of the same files stored directly, and a folder that has moved on
// has to be refused.
TEST_F(SharedRestoreOperationsTest, PersistVerifiedResultStateStoresTheCheckpointAsItStands) {
  put("a.txt", "alpha");
  put("bin/run", "#!/bin/sh\n", true);
  put("same1", "twin");
  put("same2", "twin");
  reconciled();
  auto root = rc::persist_verified_result_state(kProject);
  ASSERT_TRUE(root.has_value()) << code_of(root);
  // The same files stored from their contents give the same root.
  auto policy = ws::verified_checkpoint_index(kProject)->coverage_policy_version;
  // The coverage version is taken from the checkpoint so that files and version are the same on
  // both sides. "same1" and "same2" share their content but remain two entries.
  auto again = vellum_state_store::store_state(kProject, policy,
                                               {{"a.txt", bytes_of("alpha"), false},
                                                {"bin/run", bytes_of("#!/bin/sh\n"), true},
                                                {"same1", bytes_of("twin"), false},
                                                {"same2", bytes_of("twin"), false}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*root, again->state_root);
  // A repeat on an unchanged folder gives the same root, so the call can be made again.
  EXPECT_EQ(rc::persist_verified_result_state(kProject), *root);

  // Content that no longer matches the checkpoint is never stored.
  put("c.txt", "new");
  reconciled();
  put("c.txt", "changed after the checkpoint");
  // Counted before the refused call, to show that the refusal leaves no new state behind.
  const std::size_t states = stored_state_count();
  EXPECT_EQ(code_of(rc::persist_verified_result_state(kProject)), "vellum_state_workspace_changed");
  EXPECT_EQ(stored_state_count(), states);
  // A project without a checkpoint is unverified.
  map_projects({{kProject, root_}, {"p2", root_}});
  // "p2" is mapped to the very folder that has a checkpoint under the other project. The
  // checkpoint belongs to the project id and is not found through the folder.
  EXPECT_EQ(code_of(rc::persist_verified_result_state("p2")), "vellum_state_workspace_unverified");
}

TEST_F(SharedRestoreOperationsTest, FillMissingBlobsReadsEachHashOnce) {
  put("one", "shared");
  put("two", "shared");
  put("solo", "solo");
  // The index is a snapshot. It keeps the paths and hashes of this moment while the files below
  // are removed and changed.
  auto index = reconciled();
  // Nothing missing: no file is read, not even one that has gone.
  fs::remove(root_ / "solo");
  auto none = rc::fill_missing_before_blobs(kProject, index.files, {});
  ASSERT_TRUE(none.has_value()) << code_of(none);
  EXPECT_TRUE(none->empty());
  // The same removed file now matters, because its hash is asked for. A file that is gone counts
  // as a changed workspace.
  EXPECT_EQ(code_of(rc::fill_missing_before_blobs(kProject, index.files, {sha256_hex("solo")})),
            "vellum_state_workspace_changed");

  // Two files share the missing hash: only the first is read, so a change
  // to the second goes unseen.
  put("two", "changed");
  auto filled = rc::fill_missing_before_blobs(kProject, index.files, {sha256_hex("shared")});
  ASSERT_TRUE(filled.has_value()) << code_of(filled);
  ASSERT_EQ(filled->size(), 1U);
  // The result is keyed by hash, not by path, so two files with one content give one entry.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(filled->at(sha256_hex("shared"))), bytes_of("shared"));
  // A hash that no index file has cannot be filled.
  EXPECT_EQ(code_of(rc::fill_missing_before_blobs(kProject, index.files, {hex64('f')})),
            "vellum_state_workspace_changed");
}

// Each of the reads meets the same four selected paths, of which one is in both places, one only
// in the folder, one only in the target state and one in neither. "c.txt" is in both places but
// not selected, so it must not turn up anywhere.
TEST_F(SharedRestoreOperationsTest, SubsetReadsTakeOnlyTheSelectedPaths) {
  put("a.txt", "a-now");
  put("b.txt", "b-now", true);
  put("c.txt", "c-now");
  auto index = reconciled();
  // The contents differ from those in the folder, so a read from the wrong side shows in the bytes
  // or the hash.
  const std::string target = store_files({{"a.txt", "a-then"}, {"d.txt", "d-then"}, {"c.txt", "c-then"}});
  // "zz" is in neither the folder nor the target state.
  const std::vector<std::string> selected = {"zz", "d.txt", "b.txt", "a.txt"};

  auto current = rc::selected_current_files(kProject, index.files, selected);
  ASSERT_TRUE(current.has_value()) << code_of(current);
  // "zz" and "d.txt" are not in the index and are passed over without an error. The result is
  // sorted, although the selection was not.
  EXPECT_EQ(paths(*current), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(current->at(1).executable);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(current->at(1).content), bytes_of("b-now"));

  auto targets = rc::subset_target_files(kProject, target, selected);
  ASSERT_TRUE(targets.has_value()) << code_of(targets);
  EXPECT_EQ(paths(*targets), (std::vector<std::string>{"a.txt", "d.txt"}));
  // The hash of "a-then" proves that the file came from the stored state and not from the folder,
  // which holds "a-now".
  EXPECT_EQ(targets->at(0).blob_hash, sha256_hex("a-then"));

  // Takes no index from the caller, unlike selected_current_files, and reaches the same two files.
  auto live = rc::subset_current_files(kProject, selected);
  ASSERT_TRUE(live.has_value()) << code_of(live);
  EXPECT_EQ(paths(*live), (std::vector<std::string>{"a.txt", "b.txt"}));

  // Succeeds although "zz" and "b.txt" are not in that state and "a.txt" differs from the folder.
  EXPECT_TRUE(rc::verify_subset_before_state(kProject, target, selected).has_value());
  EXPECT_EQ(code_of(rc::verify_subset_before_state(kProject, "NOT-A-ROOT", selected)), "vellum_state_invalid");
  EXPECT_EQ(code_of(rc::subset_target_files(kProject, "NOT-A-ROOT", selected)), "vellum_state_invalid");

  // A selected file changed since the checkpoint.
  put("a.txt", "edited");
  // The index still has the hash of "a-now", and the bytes on disk no longer match it.
  EXPECT_EQ(code_of(rc::selected_current_files(kProject, index.files, selected)), "vellum_state_workspace_changed");
  fs::remove(root_ / "a.txt");
  // A path that the index knows and the folder has lost is an error. Only a path that the index
  // never had, such as "zz", is skipped.
  EXPECT_EQ(code_of(rc::selected_current_files(kProject, index.files, selected)), "vellum_state_workspace_changed");
}

TEST_F(SharedRestoreOperationsTest, VerifiedWorkspaceAndTheWatcher) {
  put("a.txt", "alpha");
  // The folder is mapped and readable; the flag for an inactive watcher is enough to refuse it.
  EXPECT_EQ(code_of(rc::verified_workspace(kProject, false)), "vellum_state_workspace_unverified");
  auto snapshot = rc::verified_workspace(kProject, watched());
  ASSERT_TRUE(snapshot.has_value()) << code_of(snapshot);
  ASSERT_EQ(snapshot->files.size(), 1U);
  EXPECT_EQ(snapshot->files[0].bytes, "alpha");

  EXPECT_EQ(code_of(rc::ensure_workspace_watcher(app_.host, watchers_, "unmapped")),
            "vellum_state_workspace_unavailable");
  // Asking again while the watcher runs is no error and gives the same answer, so commands can ask
  // without checking first.
  EXPECT_EQ(rc::ensure_workspace_watcher(app_.host, watchers_, kProject), true);
  EXPECT_EQ(rc::ensure_workspace_watcher(app_.host, watchers_, kProject), true);
  EXPECT_TRUE(watchers_.is_active(kProject));
}

// A restore that stopped with a failure still owes the ledger its closing event. The call looks at
// the journal record, writes the event and notes its hash in the record, and that hash is what
// keeps a second event from being written.
TEST_F(SharedRestoreOperationsTest, PersistTerminalFailureGivesAStoppedRestoreItsEvent) {
  put("a.txt", "old");
  auto record = prepared({{"a.txt", "old"}}, {{"a.txt", "new"}});
  // Not stopped: nothing happens.
  rc::persist_terminal_failure(kProject);
  EXPECT_EQ(journal_record()->terminal_event_hash, std::nullopt);
  // Brings the record to FAILED with an error code, the state in which the call has something to
  // do.
  ASSERT_TRUE(vr::persist_progress(kProject, record.plan.plan_hash, 0, 0, Status::FAILED, "write_io_failed"));
  rc::persist_terminal_failure(kProject);
  auto settled = journal_record();
  ASSERT_TRUE(settled && settled->terminal_event_hash);
  EXPECT_EQ(ledger_actions(), std::vector<std::string>{"restore.failed"});
  // Once settled, a repeat writes nothing; a project without record neither.
  rc::persist_terminal_failure(kProject);
  // An unknown and an empty project id are both passed over. The call returns nothing, so the
  // unchanged ledger is the evidence.
  rc::persist_terminal_failure("none");
  rc::persist_terminal_failure("");
  EXPECT_EQ(ledger_actions().size(), 1U);
}

// The cleanup may drop a journal record only while it is the very preview that the switch made.
// Restore id, plan hash and the PREVIEWED status must all fit; otherwise the answer is false and
// the record stays.
TEST_F(SharedRestoreOperationsTest, SwitchCleanupOnlyForTheUntouchedPreview) {
  auto record = prepared({}, {{"a", "1"}}, Status::PREVIEWED);
  const std::string op = "switch-1";
  EXPECT_EQ(rc::cleanup_pre_mutation_timeline_switch_failure(kProject, op, hex64('e'), record.plan.plan_hash), false);
  EXPECT_EQ(rc::cleanup_pre_mutation_timeline_switch_failure(kProject, op, record.restore_id, hex64('e')), false);
  ASSERT_TRUE(vr::transition_restore_transaction(kProject, record.plan.plan_hash, Status::AUTHORIZED));
  // Both ids are right this time. The status has moved on to AUTHORIZED, and from there the record
  // may no longer be dropped.
  EXPECT_EQ(rc::cleanup_pre_mutation_timeline_switch_failure(kProject, op, record.restore_id, record.plan.plan_hash),
            false);
  EXPECT_TRUE(journal_record().has_value());

  // Clears the authorized record by hand, so that a new preview can be prepared.
  fs::remove(journal_path());
  record = prepared({}, {{"a", "1"}}, Status::PREVIEWED);
  EXPECT_EQ(rc::cleanup_pre_mutation_timeline_switch_failure(kProject, op, record.restore_id, record.plan.plan_hash),
            true);
  EXPECT_FALSE(journal_record().has_value());
  // The record is gone after the first cleanup, so a repeat finds nothing and says false. An empty
  // project id below is different: it is an error and not a false.
  EXPECT_EQ(rc::cleanup_pre_mutation_timeline_switch_failure(kProject, op, record.restore_id, record.plan.plan_hash),
            false);
  EXPECT_EQ(code_of(rc::cleanup_pre_mutation_timeline_switch_failure("", op, record.restore_id, record.plan.plan_hash)),
            "vellum_restore_invalid");
}

TEST_F(SharedRestoreOperationsTest, TheSwitchClockAndTheCodeTables) {
  {
    env::Scoped fixed(testing::with_clock(testing::fixed_clock(1234)));
    EXPECT_EQ(rc::timeline_switch_now_ms(), 1234);
    // Covers the fixed clock until the block ends. After the block the last check sees a working
    // clock again.
    env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
    EXPECT_EQ(code_of(rc::timeline_switch_now_ms()), "vellum_timeline_time_failed");
  }
  EXPECT_TRUE(rc::timeline_switch_now_ms().has_value());

  // These texts leave the program as error codes, so each enum value is tied to its exact
  // spelling.
  EXPECT_EQ(rc::state_store_error_code(StateStoreError::invalid), "vellum_state_invalid");
  EXPECT_EQ(rc::state_store_error_code(StateStoreError::conflict), "vellum_state_conflict");
  EXPECT_EQ(rc::state_store_error_code(StateStoreError::store_failed), "vellum_state_store_failed");
  EXPECT_EQ(rc::state_store_error_code(StateStoreError::integrity_failed), "vellum_state_integrity_failed");
}

TEST(RestoreArgumentRecords, ObjectsArraysAndTheirRefusals) {
  // Generic because each record function returns a reader for its own struct. The text is parsed
  // first, so the refusals below concern the shape of valid JSON.
  auto read = [](const auto& record, std::string_view text) { return record.read(Json::parse(text)); };
  auto execute = read(rc::restore_execute_input(), R"(["p", "h", true])");
  ASSERT_TRUE(execute.has_value()) << execute.error();
  EXPECT_EQ(execute->project_id, "p");
  EXPECT_EQ(execute->plan_hash, "h");
  EXPECT_TRUE(execute->confirmed);
  // An array is read by position, an object by its camelCase names, and the order of those names
  // does not matter.
  auto same = read(rc::restore_execute_input(), R"({"confirmed": true, "planHash": "h", "projectId": "p"})");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->plan_hash, "h");

  auto preview = read(rc::restore_preview_input(), R"({"projectId":"p","targetStateRoot":"r","scope":"SUBSET",
                                                       "selectedPaths":["a","b"]})");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->scope, RestoreScope::SUBSET);
  EXPECT_EQ(preview->selected_paths, (std::vector<std::string>{"a", "b"}));
  auto switched = read(rc::timeline_switch_input(), R"(["op", "p", "t", false])");
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->target_timeline_id, "t");
  EXPECT_TRUE(read(rc::restore_undo_preview_input(), R"({"projectId":"p","restoreId":"r"})").has_value());
  EXPECT_TRUE(read(rc::timeline_recovery_input(), R"(["p", "name"])").has_value());

  struct Refusal {
    std::string text;
    std::string message;
  };
  // The messages are compared in full. They cover a short array, an unknown field, a missing
  // field, a value of the wrong type and a text in place of the record; a wrong type also names
  // the field.
  const std::vector<Refusal> execute_refusals = {
      {R"(["p", "h"])", "invalid length 2, expected struct RestoreExecuteInput with 3 elements"},
      {R"({"projectId":"p","planHash":"h","confirmed":true,"extra":1})",
       "unknown field `extra`, expected one of `projectId`, `planHash`, `confirmed`"},
      {R"({"projectId":"p","planHash":"h"})", "missing field `confirmed`"},
      {R"({"projectId":"p","planHash":"h","confirmed":"yes"})",
       "invalid field `confirmed`: invalid type: string \"yes\", expected a boolean"},
      {R"("p")", "invalid type: string \"p\", expected struct RestoreExecuteInput"},
  };
  for (const auto& r : execute_refusals) {
    auto got = read(rc::restore_execute_input(), r.text);
    ASSERT_FALSE(got.has_value()) << r.text;
    EXPECT_EQ(error_of(got), r.message);
  }
  // Scope names are case-sensitive, so "full" is not taken for FULL.
  auto lower = read(rc::restore_preview_input(), R"(["p", "r", "full", []])");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(error_of(lower), "invalid field `scope`: unknown variant `full`, expected `FULL` or `SUBSET`");
  // The 1 in "[1]" is no project id either, but the message that comes back is the one about the
  // length.
  const std::vector<std::pair<std::string, std::string>> lengths = {
      {"struct RestorePreviewInput with 4 elements", read(rc::restore_preview_input(), "[]").error()},
      {"struct RestoreUndoPreviewInput with 2 elements", read(rc::restore_undo_preview_input(), "[1]").error()},
      {"struct TimelineSwitchInput with 4 elements", read(rc::timeline_switch_input(), "[]").error()},
      {"struct TimelineRecoveryInput with 2 elements", read(rc::timeline_recovery_input(), "[]").error()},
  };
  for (const auto& [ending, message] : lengths) EXPECT_TRUE(message.ends_with(ending)) << message;
}

}  // namespace
}  // namespace pavo::restore_test
