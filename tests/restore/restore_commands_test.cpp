// The restore commands on a real, mapped and watched project folder with a
// real grant, state store, journal and ledger: preview, execute with its
// finalisation, status recovery (the run mark included), discard and
// history, and executions killed at each journal state by a helper process.

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ledger/vellum_store.h"
#include "restore/vellum_restore_commands.h"
#include "restore/vellum_restore_history.h"
#include "restore_fixture.h"
#include "stores/pavo_ignore.h"
#include "stores/project_run_mark.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::restore_test {
namespace {

namespace rc = vellum_restore_commands;

using Folder = std::map<std::string, std::pair<std::string, bool>>;

// The files alone: a restore leaves a folder it emptied in place, since
// states hold no folders.
Folder files_of(Folder folder) {
  std::erase_if(folder, [](const auto& entry) { return entry.first.ends_with("/"); });
  return folder;
}

class RestoreCommandsTest : public RestoreFixture {
 protected:
  // The folder the tests restore to, captured; then changed in every way a
  // restore undoes: replaced bytes, a lost file, a new file, a lost
  // executable bit. `keep.txt` is the same in both and must never be touched.
  void SetUp() override {
    RestoreFixture::SetUp();
    put("a.txt", "alpha");
    put("bin/run", "#!/bin/sh\n", true);
    put("dir/b.txt", "beta");
    put("keep.txt", "same");
    grant();
    target_ = folder();
    target_root_ = captured().state_root;
    ASSERT_FALSE(target_root_.empty());
    put("a.txt", "ALPHA changed");
    remove("dir");
    put("new.txt", "fresh");
    ::chmod((root_ / "bin/run").c_str(), 0644);
    settle();
    changed_ = folder();
    ASSERT_NE(changed_, target_);
  }

  rc::CommandOutcome<RestoreTransactionRecord> preview(RestoreScope scope = RestoreScope::FULL,
                                                       std::vector<std::string> selected = {},
                                                       std::string project = kProject) {
    return rc::pavo_vellum_restore_preview(app_.host, watchers_, {project, target_root_, scope, std::move(selected)});
  }
  RestoreTransactionRecord previewed(RestoreScope scope = RestoreScope::FULL, std::vector<std::string> selected = {}) {
    auto record = preview(scope, std::move(selected));
    EXPECT_TRUE(record.has_value()) << code_of(record) << "\n" << diag_;
    return record ? *record : RestoreTransactionRecord{};
  }
  rc::CommandOutcome<RestoreTransactionRecord> execute(const std::string& plan_hash, bool confirmed = true,
                                                       std::string project = kProject) {
    return rc::pavo_vellum_restore_execute(app_.host, watchers_, {project, plan_hash, confirmed});
  }
  rc::CommandOutcome<std::optional<RestoreTransactionRecord>> status(std::string project = kProject) {
    return rc::pavo_vellum_restore_status(app_.host, watchers_, project);
  }
  std::vector<RestoreHistoryEntry> history() {
    auto entries = rc::pavo_vellum_restore_history(app_.host.runtime(), kProject);
    EXPECT_TRUE(entries.has_value()) << code_of(entries);
    return entries ? *entries : std::vector<RestoreHistoryEntry>{};
  }

  void expect_ledger_verifies() {
    auto verified = vellum_store::verify_project_full(kProject);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
  }

  std::string target_root_;
  Folder target_;
  Folder changed_;
};

TEST_F(RestoreCommandsTest, AFullRestoreBringsTheFolderBackAndClosesWithItsEvent) {
  const RestoreTransactionRecord record = previewed();
  EXPECT_EQ(record.status, Status::PREVIEWED);
  EXPECT_EQ(record.plan.scope, RestoreScope::FULL);
  EXPECT_EQ(record.plan.target_state_root, target_root_);
  EXPECT_FALSE(record.plan.before_restore_state_root.empty());
  EXPECT_EQ(folder(), changed_);  // a preview changes nothing
  EXPECT_EQ(diag_lines("S8_RESTORE_PREVIEW_TIMING project=p1 scope=FULL ").size(), 1u) << diag_;
  for (const auto& op : record.plan.operations) EXPECT_NE(op.relative_path, "keep.txt");

  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  ASSERT_TRUE(done->terminal_event_hash.has_value());
  EXPECT_EQ(folder(), target_);
  EXPECT_EQ(diag_lines("S8_RESTORE_EXECUTE_TIMING project=p1 scope=FULL ").size(), 1u);
  EXPECT_EQ(diag_lines("S8_RESTORE_FINALIZE_TIMING project=p1 scope=FULL ").size(), 1u);
  auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "restore.completed"), 1);
  expect_ledger_verifies();

  // Status answers the finished record as it is; the history lists it.
  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
  EXPECT_EQ(**read, *done);
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].restore_id, done->restore_id);
  EXPECT_EQ(entries[0].status, "COMPLETED");
  EXPECT_EQ(entries[0].resulting_state_root, target_root_);

  // A finished record can be neither executed again nor discarded.
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_plan_stale");
  EXPECT_EQ(code_of(rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), kProject)),
            "vellum_restore_conflict");
  EXPECT_EQ(journal_record(), *done);
}

TEST_F(RestoreCommandsTest, ASubsetRestoreTouchesOnlyTheSelectedPaths) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"a.txt", "new.txt"});
  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  // Not selected: the lost bit and the lost folder stay lost.
  Folder expected = changed_;
  expected["a.txt"] = target_["a.txt"];
  expected.erase("new.txt");
  EXPECT_EQ(folder(), expected);
  EXPECT_EQ(diag_lines("S8_RESTORE_FINALIZE_TIMING project=p1 scope=SUBSET checkpoint_id=").size(), 1u) << diag_;
  EXPECT_EQ(diag_lines("S8_RESTORE_FINALIZE_TIMING project=p1 scope=SUBSET post_restore_verify_ms=").size(), 1u);
  expect_ledger_verifies();
}

// A restore's closing event lists the selected paths; a selection whose
// event the ledger cannot take is refused before the folder changes, so no
// record is left that can never be closed.
TEST_F(RestoreCommandsTest, ASelectionTooLargeForItsClosingEventIsRefusedAtPreview) {
  std::string deep;
  for (char c = 'a'; c < 'a' + 15; ++c) deep.append(250, c).append(1, '/');
  std::vector<std::string> selected;
  for (int i = 0; i < 150; ++i) {
    selected.push_back(deep + std::to_string(1000 + i));
    put(selected.back(), "x");
  }
  settle();
  const Folder before = folder();
  EXPECT_EQ(code_of(preview(RestoreScope::SUBSET, selected)), "vellum_restore_invalid");
  EXPECT_EQ(folder(), before);
  EXPECT_FALSE(journal_record().has_value());
  // Nothing is held: the next restore runs.
  const RestoreTransactionRecord record = previewed();
  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done);
  EXPECT_EQ(done->status, Status::COMPLETED);
}

TEST_F(RestoreCommandsTest, ASubsetRestoreRecreatesTheFolderAboveASelectedFile) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"dir/b.txt"});
  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  Folder expected = changed_;
  expected["dir/"] = target_["dir/"];
  expected["dir/b.txt"] = target_["dir/b.txt"];
  EXPECT_EQ(folder(), expected);
}

// A restore deletes files but keeps the folders they leave empty; a later
// state with a file in such a folder's place still restores.
TEST_F(RestoreCommandsTest, AFileTakesThePlaceOfAFolderAnEarlierRestoreLeftEmpty) {
  put("x", "a file now");
  settle();
  const std::string with_file = captured().state_root;
  remove("x");
  settle();
  const std::string without = captured().state_root;
  put("x/y", "why");
  settle();
  ASSERT_FALSE(captured().state_root.empty());

  for (const std::string& root : {without, with_file}) {
    target_root_ = root;
    const RestoreTransactionRecord record = previewed();
    auto done = execute(record.plan.plan_hash);
    ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
    EXPECT_EQ(done->status, Status::COMPLETED);
  }
  EXPECT_EQ(folder()["x"], std::make_pair(std::string("a file now"), false));
  expect_ledger_verifies();
}

TEST_F(RestoreCommandsTest, ASubsetRestoreFinishesUnderAWatcherStartedAfterItsPreview) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"a.txt"});
  // Another window, or the application after a restart, runs the execute.
  watchers_.stop_all();
  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  Folder expected = changed_;
  expected["a.txt"] = target_["a.txt"];
  EXPECT_EQ(folder(), expected);
}

TEST_F(RestoreCommandsTest, ASubsetRestoreRefusesASelectedPathChangedSinceThePreviewThatNeedsNoOperation) {
  // keep.txt already holds its target, so the plan has no operation for it.
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"a.txt", "keep.txt"});
  ASSERT_TRUE(std::none_of(record.plan.operations.begin(), record.plan.operations.end(),
                           [](const RestoreOperation& op) { return op.relative_path == "keep.txt"; }));
  put("keep.txt", "edited since the preview");
  settle();
  const Folder edited = folder();
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_plan_stale");
  EXPECT_EQ(folder(), edited);
  EXPECT_EQ(journal_record(), record);

  remove("keep.txt");
  settle();
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_plan_stale");
  EXPECT_EQ(journal_record(), record);
}

TEST_F(RestoreCommandsTest, RefusalsComeBeforeAnythingIsStartedOrWritten) {
  watchers_.stop_all();
  // Confirmation first, whatever the project id.
  for (const std::string id : {"", "  ", "nobody", kProject}) {
    EXPECT_EQ(code_of(execute(hex64('d'), false, id)), "vellum_restore_confirmation_required") << id;
  }
  // An empty SUBSET before the folder is looked at.
  EXPECT_EQ(code_of(preview(RestoreScope::SUBSET, {}, "nobody")), "vellum_restore_invalid");
  EXPECT_FALSE(watchers_.is_active(kProject));
  // A project the projection does not map; discard and history answer from
  // the journal and the ledger alone.
  EXPECT_EQ(code_of(preview(RestoreScope::FULL, {}, "nobody")), "vellum_state_workspace_unavailable");
  EXPECT_EQ(code_of(execute(hex64('d'), true, "nobody")), "vellum_state_workspace_unavailable");
  EXPECT_EQ(code_of(status("nobody")), "vellum_state_workspace_unavailable");
  auto discarded = rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), "nobody");
  ASSERT_TRUE(discarded.has_value());
  EXPECT_FALSE(*discarded);
  // No record yet.
  EXPECT_EQ(code_of(execute(hex64('d'))), "vellum_restore_transaction_missing");
  auto none = status();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A FULL preview with selected paths is refused by the plan.
  EXPECT_EQ(code_of(preview(RestoreScope::FULL, {"a.txt"})), "vellum_restore_invalid");
  EXPECT_EQ(diag_lines("S8_RESTORE_PREVIEW_FAILED project=p1 scope=FULL ").size(), 1u);
  // A target the project never stored.
  auto missing = rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, hex64('e'), RestoreScope::FULL, {}});
  EXPECT_EQ(code_of(missing), "vellum_restore_target_missing");
  EXPECT_EQ(diag_lines("S8_RESTORE_PREVIEW_PHASE_FAILED phase=target_state error=vellum_restore_target_missing")
                .size(),
            1u);
  EXPECT_FALSE(journal_record().has_value());
  EXPECT_EQ(folder(), changed_);
}

TEST_F(RestoreCommandsTest, IdsAreTrimmedButThePlanHashIsNot) {
  const RestoreTransactionRecord record = previewed();
  // A trailing blank in the hash is another hash.
  EXPECT_EQ(code_of(execute(record.plan.plan_hash + " ")), "vellum_restore_plan_stale");
  EXPECT_EQ(code_of(execute(hex64('d'))), "vellum_restore_plan_stale");
  EXPECT_EQ(journal_record(), record);
  // Blanks around the project id name the same project in all commands.
  auto read = status(" p1\t");
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
  EXPECT_EQ(**read, record);
  auto discarded = rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), "\u00a0p1 ");
  ASSERT_TRUE(discarded.has_value()) << code_of(discarded);
  EXPECT_TRUE(*discarded);
  auto again = rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), kProject);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_transaction_missing");

  const RestoreTransactionRecord next = previewed();
  auto done = execute(next.plan.plan_hash, true, "  p1  ");
  ASSERT_TRUE(done.has_value()) << code_of(done);
  EXPECT_EQ(folder(), target_);
}

// Files outside the selection are the user's to change: a SUBSET restore
// whose other files moved on while it ran completes, with the folder as it
// then stands as its result, instead of being refused until something else
// reconciles the folder.
TEST_F(RestoreCommandsTest, ASubsetRestoreCompletesAfterUnselectedFilesChangedWhileItRan) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"a.txt"});
  rc::ExecuteHooks hooks;
  hooks.after_journal_state = [&](Status s) {
    if (s != Status::RECONCILING) return;
    ASSERT_EQ(::rename((root_ / "keep.txt").c_str(), (root_ / "kept.txt").c_str()), 0);
    put("new.txt", "edited meanwhile");
    settle();
  };
  auto done = rc::execute_restore_body(kProject, record.plan.plan_hash, true, hooks);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  ASSERT_TRUE(done->terminal_event_hash.has_value());
  Folder expected = changed_;
  expected["a.txt"] = target_["a.txt"];
  expected["kept.txt"] = expected["keep.txt"];
  expected.erase("keep.txt");
  expected["new.txt"].first = "edited meanwhile";
  EXPECT_EQ(folder(), expected);
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].resulting_state_root.has_value());
  EXPECT_EQ(*entries[0].resulting_state_root, captured().state_root);
  expect_ledger_verifies();
}

TEST_F(RestoreCommandsTest, AFolderChangedSincePreviewIsStale) {
  const RestoreTransactionRecord full = previewed();
  put("a.txt", "edited after the preview");
  settle();
  EXPECT_EQ(code_of(execute(full.plan.plan_hash)), "vellum_restore_plan_stale");
  EXPECT_EQ(journal_record()->status, Status::PREVIEWED);

  // SUBSET: a selected path created after the preview.
  const RestoreTransactionRecord subset = previewed(RestoreScope::SUBSET, {"dir/b.txt"});
  put("dir/b.txt", "made meanwhile");
  EXPECT_EQ(code_of(execute(subset.plan.plan_hash)), "vellum_restore_plan_stale");
  EXPECT_EQ(journal_record()->status, Status::PREVIEWED);
}

// A folder of the target that is now a link to a folder elsewhere: the scan
// sees no file below the link, so the plan makes the folder and creates the
// file in it. The file steps refuse the link; a SUBSET restore ends as a FULL
// one does instead of being refused as stale at every execute.
TEST_F(RestoreCommandsTest, ARestoreThroughAFolderThatBecameALinkEndsFailedInEitherScope) {
  // Only dir/b.txt differs from the target.
  put("a.txt", "alpha");
  remove("new.txt");
  ::chmod((root_ / "bin/run").c_str(), 0755);
  testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root_ / "dir");
  settle();
  const std::vector<std::pair<Kind, std::string>> through_link = {{Kind::ENSURE_DIRECTORY, "dir"},
                                                                  {Kind::CREATE, "dir/b.txt"}};
  for (const RestoreScope scope : {RestoreScope::FULL, RestoreScope::SUBSET}) {
    SCOPED_TRACE(restore_scope_text(scope));
    const RestoreTransactionRecord record =
        scope == RestoreScope::FULL ? previewed() : previewed(scope, {"dir/b.txt"});
    ASSERT_EQ(ops_of(record.plan), through_link);
    EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_conflict") << diag_;
    auto ended = journal_record();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, Status::FAILED);
    EXPECT_EQ(ended->last_error, "write_target_type_denied");
    EXPECT_TRUE(ended->terminal_event_hash.has_value());
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::is_symlink(root_ / "dir"));
  }
}

TEST_F(RestoreCommandsTest, AProtectedPathBlocksExecutionAndKeepsThePreview) {
  auto entry = pavo_ignore::canonical_entry(PavoIgnoreKind::File, root_ / "a.txt");
  ASSERT_TRUE(entry.has_value());
  auto ignore = PavoIgnoreStore::for_current_user();
  ASSERT_TRUE(ignore.has_value());
  std::uint64_t revision = 0;
  {
    auto held = ignore->lock();
    ASSERT_TRUE(held.has_value());
    revision = ignore->read_unlocked()->revision;
  }
  ASSERT_TRUE(ignore->add(revision, *entry).has_value());
  const RestoreTransactionRecord record = previewed();
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "pavo_protected_path_blocked");
  EXPECT_EQ(journal_record(), record);
  EXPECT_EQ(folder(), changed_);
}

TEST_F(RestoreCommandsTest, AResultThatMissesTheTargetEndsPartial) {
  const RestoreTransactionRecord record = previewed();
  rc::ExecuteHooks hooks;
  // Someone writes into the folder while the restore reconciles.
  hooks.after_journal_state = [&](Status s) {
    if (s == Status::RECONCILING) put("intruder.txt", "x");
  };
  auto done = rc::execute_restore_body(kProject, record.plan.plan_hash, true, hooks);
  EXPECT_EQ(code_of(done), "vellum_restore_post_verify_failed");
  auto kept = journal_record();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, Status::PARTIAL);
  EXPECT_TRUE(kept->terminal_event_hash.has_value());
  auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "restore.partial"), 1);
  EXPECT_EQ(history().at(0).status, "PARTIAL");
}

TEST_F(RestoreCommandsTest, ASubsetFileWithTheWrongExecutableBitEndsPartial) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"bin/run"});
  rc::ExecuteHooks hooks;
  hooks.after_journal_state = [&](Status s) {
    if (s == Status::RECONCILING) ::chmod((root_ / "bin/run").c_str(), 0644);
  };
  EXPECT_EQ(code_of(rc::execute_restore_body(kProject, record.plan.plan_hash, true, hooks)),
            "vellum_restore_post_verify_failed");
  EXPECT_EQ(journal_record()->status, Status::PARTIAL);
}

TEST_F(RestoreCommandsTest, ASubsetFileChangedAgainStaysReconcilingUntilTheNextStatusRead) {
  const RestoreTransactionRecord record = previewed(RestoreScope::SUBSET, {"a.txt"});
  rc::ExecuteHooks hooks;
  hooks.after_journal_state = [&](Status s) {
    if (s == Status::RECONCILING) put("a.txt", "someone else's bytes");
  };
  EXPECT_EQ(code_of(rc::execute_restore_body(kProject, record.plan.plan_hash, true, hooks)),
            "vellum_state_workspace_changed");
  EXPECT_EQ(journal_record()->status, Status::RECONCILING);
  // Still other bytes: the status read answers the same code and keeps it.
  EXPECT_EQ(code_of(status()), "vellum_state_workspace_changed");
  EXPECT_EQ(journal_record()->status, Status::RECONCILING);
  put("a.txt", "alpha");
  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read) << "\n" << diag_;
  EXPECT_EQ((*read)->status, Status::COMPLETED);
  EXPECT_TRUE((*read)->terminal_event_hash.has_value());
}

TEST_F(RestoreCommandsTest, AMutatingRecordIsLeftAloneWhileItsRunIsLiveAndEndedOnceItIsNot) {
  const RestoreTransactionRecord record = previewed();
  const std::string& hash = record.plan.plan_hash;
  for (Status s : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING}) {
    ASSERT_TRUE(vr::transition_restore_transaction(kProject, hash, s).has_value());
  }
  {
    auto mark = project_run_mark::take(kProject);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(project_run_mark::is_held(kProject), true);
    auto read = status();
    ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
    EXPECT_EQ((*read)->status, Status::MUTATING);
    // A second execution of the project cannot start meanwhile either.
    EXPECT_EQ(error_of(project_run_mark::take(kProject)), RunMarkError::busy);
  }
  EXPECT_EQ(project_run_mark::is_held(kProject), false);
  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
  EXPECT_EQ((*read)->status, Status::UNKNOWN);
  EXPECT_TRUE((*read)->terminal_event_hash.has_value());
  auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "restore.unknown"), 1);
  // The project can be restored again.
  const RestoreTransactionRecord next = previewed();
  auto done = execute(next.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done);
  EXPECT_EQ(folder(), target_);
}

TEST_F(RestoreCommandsTest, StatusGivesAStoppedRecordItsEventOnce) {
  const RestoreTransactionRecord record = previewed();
  const std::string& hash = record.plan.plan_hash;
  for (Status s : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING}) {
    ASSERT_TRUE(vr::transition_restore_transaction(kProject, hash, s).has_value());
  }
  ASSERT_TRUE(vr::persist_progress(kProject, hash, 0, 0, Status::FAILED, "authorization_denied").has_value());
  auto first = status();
  ASSERT_TRUE(first.has_value() && first->has_value()) << code_of(first);
  EXPECT_EQ((*first)->status, Status::FAILED);
  ASSERT_TRUE((*first)->terminal_event_hash.has_value());
  auto second = status();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, **first);
  auto actions = ledger_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "restore.failed"), 1);
}

// A page polls the status while a restore's journal writes take the profile
// store's lock after every operation: a poll that meets the lock held waits
// for it instead of failing.
TEST_F(RestoreCommandsTest, AStatusReadWaitsOutABriefHoldOfTheStoreLock) {
  const RestoreTransactionRecord record = previewed();
  auto store = ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  auto held = store->lock();
  ASSERT_TRUE(held.has_value());
  // The holder lets go once another opener of the lock file has closed it
  // again: the status read tried the lock and found it held.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (profiles() / ".profile.lock").c_str(), IN_CLOSE), 0);
  std::thread holder([watch, lock = std::move(*held)]() mutable {
    pollfd tried{watch, POLLIN, 0};
    ::poll(&tried, 1, 30000);
    files::FileLock released = std::move(lock);
  });
  auto read = status();
  holder.join();
  ::close(watch);
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read);
  EXPECT_EQ(**read, record);
}

TEST_F(RestoreCommandsTest, APreviewKeepsAFinishedRestoreInTheHistory) {
  // A FAILED record without its event, as a crash before the event leaves it.
  const RestoreTransactionRecord failed = previewed();
  for (Status s : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING}) {
    ASSERT_TRUE(vr::transition_restore_transaction(kProject, failed.plan.plan_hash, s).has_value());
  }
  ASSERT_TRUE(vr::persist_progress(kProject, failed.plan.plan_hash, 0, 0, Status::FAILED, "x").has_value());
  const RestoreTransactionRecord next = previewed();
  EXPECT_NE(next.restore_id, failed.restore_id);
  auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].restore_id, failed.restore_id);
  EXPECT_EQ(entries[0].status, "FAILED");

  // A COMPLETED record without its event whose result the folder no longer
  // shows cannot get its event: the preview answers and the record stays.
  for (Status s : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED, Status::MUTATING, Status::RECONCILING,
                   Status::VERIFIED, Status::COMPLETED}) {
    ASSERT_TRUE(vr::transition_restore_transaction(kProject, next.plan.plan_hash, s).has_value());
  }
  const auto kept = journal_record();
  EXPECT_EQ(code_of(preview()), "vellum_restore_conflict");
  EXPECT_EQ(journal_record(), kept);
}

// ---- executions killed at each journal state ------------------------------------------------------------

struct CrashCase {
  const char* point;
  Status after_status;  // what the next status read answers
  bool restored;        // whether the folder ends as the target
};

class RestoreCrashTest : public RestoreCommandsTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(RestoreCrashTest, TheNextStatusReadEndsTheRestoreWithItsEvent) {
  const CrashCase c = GetParam();
  const RestoreTransactionRecord record = previewed();
  struct stat kept_before {};
  ASSERT_EQ(::stat((root_ / "keep.txt").c_str(), &kept_before), 0);

  const testing::ProcessResult run = testing::run_process(
      {PAVO_RESTORE_CRASH_HELPER_PATH, home_.path().string(), kProject, record.plan.plan_hash, c.point});
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  auto left = journal_record();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(restore_status_text(left->status), c.point);
  EXPECT_EQ(project_run_mark::is_held(kProject), false);

  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read) << "\n" << diag_;
  EXPECT_EQ((*read)->status, c.after_status);
  if (is_terminal(c.after_status)) {
    EXPECT_TRUE((*read)->terminal_event_hash.has_value());
    std::string action = "restore." + std::string(restore_status_text(c.after_status));
    std::transform(action.begin(), action.end(), action.begin(), [](unsigned char ch) { return std::tolower(ch); });
    auto actions = ledger_actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), action), 1) << action;
  } else {
    // Nothing changed yet: the record was never started and may be
    // discarded or replaced.
    EXPECT_EQ(folder(), changed_);
    auto discarded = rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), kProject);
    ASSERT_TRUE(discarded.has_value());
    EXPECT_TRUE(*discarded);
  }
  if (c.restored) {
    EXPECT_EQ(folder(), target_);
  }

  // Nothing outside the plan was touched.
  struct stat kept_after {};
  ASSERT_EQ(::stat((root_ / "keep.txt").c_str(), &kept_after), 0);
  EXPECT_EQ(kept_after.st_ino, kept_before.st_ino);
  EXPECT_EQ(kept_after.st_mtim.tv_nsec, kept_before.st_mtim.tv_nsec);
  EXPECT_EQ(testing::read_file(root_ / "keep.txt"), "same");
  expect_ledger_verifies();
}

TEST_F(RestoreCommandsTest, AFolderChangedAfterAnInterruptedVerificationIsAChangeNotADamagedStore) {
  const RestoreTransactionRecord record = previewed();
  const testing::ProcessResult run = testing::run_process(
      {PAVO_RESTORE_CRASH_HELPER_PATH, home_.path().string(), kProject, record.plan.plan_hash, "VERIFIED"});
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  // Edited after the run verified the folder, before its result was stored.
  put("a.txt", "edited after the verification");

  EXPECT_EQ(code_of(status()), "vellum_state_workspace_changed");
  auto left = journal_record();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->status, Status::VERIFIED);
  EXPECT_FALSE(left->terminal_event_hash.has_value());
}

TEST_F(RestoreCommandsTest, AKillInsideABatchLeavesCountsNoHigherThanWhatWasDone) {
  const RestoreTransactionRecord record = previewed();
  ASSERT_EQ(record.plan.operations.size(), 5u);
  const testing::ProcessResult run = testing::run_process(
      {PAVO_RESTORE_CRASH_HELPER_PATH, home_.path().string(), kProject, record.plan.plan_hash, "BATCH"});
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  // Three operations took effect; the journal counts the first batch of two.
  auto left = journal_record();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->status, Status::MUTATING);
  EXPECT_EQ(left->completed_operations, 2u);
  EXPECT_EQ(left->next_operation_index, 2u);
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  EXPECT_EQ(testing::read_file(root_ / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(root_ / "dir/b.txt"));

  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read) << "\n" << diag_;
  EXPECT_EQ((*read)->status, Status::UNKNOWN);
  EXPECT_EQ((*read)->completed_operations, 2u);
  EXPECT_TRUE((*read)->terminal_event_hash.has_value());
  expect_ledger_verifies();
}

INSTANTIATE_TEST_SUITE_P(EachJournalState, RestoreCrashTest,
                         ::testing::Values(CrashCase{"AUTHORIZED", Status::AUTHORIZED, false},
                                           CrashCase{"BEFORE_STATE_CAPTURED", Status::BEFORE_STATE_CAPTURED, false},
                                           CrashCase{"MUTATING", Status::UNKNOWN, false},
                                           CrashCase{"RECONCILING", Status::COMPLETED, true},
                                           CrashCase{"VERIFIED", Status::COMPLETED, true}),
                         [](const auto& info) { return std::string(info.param.point); });

// ---- what a run reads of the state store --------------------------------------------------------

// Four files of 8 KiB each, captured as a target, then all rewritten: a
// plan of four REPLACE operations in the order p/1 .. p/4.
class RestoreContentTest : public RestoreCommandsTest {
 protected:
  void SetUp() override {
    RestoreCommandsTest::SetUp();
    for (int i = 1; i <= 4; ++i) put("p/" + std::to_string(i), content(i, 'a'));
    settle();
    wide_target_ = captured().state_root;
    ASSERT_FALSE(wide_target_.empty());
    wide_target_folder_ = folder();
    for (int i = 1; i <= 4; ++i) put("p/" + std::to_string(i), content(i, 'b'));
    settle();
  }

  static std::string content(int i, char fill) { return std::string(8192, fill) + std::to_string(i); }

  RestoreTransactionRecord wide_preview() {
    auto record =
        rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, wide_target_, RestoreScope::FULL, {}});
    EXPECT_TRUE(record.has_value()) << code_of(record) << "\n" << diag_;
    return record ? *record : RestoreTransactionRecord{};
  }

  // Overwrites the stored blob of `bytes` with as many other bytes.
  void damage_blob(const std::string& bytes) {
    SQLite::Database db((profiles() / std::string(kStateDatabaseFile)).string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement update(db, "UPDATE vellum_state_blobs SET content = ?1 WHERE blob_hash = ?2");
    const std::string damaged(bytes.size(), '#');
    update.bind(1, damaged.data(), static_cast<int>(damaged.size()));
    update.bind(2, sha256_hex(bytes));
    ASSERT_EQ(update.exec(), 1);
  }

  rc::CommandOutcome<RestoreTransactionRecord> execute_with_budget(const std::string& plan_hash,
                                                                   std::uint64_t budget) {
    rc::ExecuteHooks hooks;
    hooks.options.content_budget_bytes = budget;
    return rc::execute_restore_body(kProject, plan_hash, true, hooks);
  }

  std::string wide_target_;
  Folder wide_target_folder_;
};

TEST_F(RestoreContentTest, ABudgetOfAFewKibibytesReadsEveryContentAtItsStep) {
  const RestoreTransactionRecord record = wide_preview();
  ASSERT_EQ(record.plan.replace_count, 4u);
  auto done = execute_with_budget(record.plan.plan_hash, 4096);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  EXPECT_EQ(files_of(folder()), files_of(wide_target_folder_));
}

TEST_F(RestoreContentTest, AContentDamagedAfterThePreviewStopsTheRunAtItsStep) {
  const RestoreTransactionRecord record = wide_preview();
  damage_blob(content(3, 'a'));
  // Read at its step: the two before it are written, it and those after
  // are not.
  EXPECT_EQ(code_of(execute_with_budget(record.plan.plan_hash, 4096)), "vellum_restore_integrity_failed");
  auto left = journal_record();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->status, Status::PARTIAL);
  EXPECT_EQ(left->last_error, "vellum_restore_integrity_failed");
  EXPECT_EQ(left->completed_operations, 2u);
  EXPECT_TRUE(left->terminal_event_hash.has_value());
  EXPECT_EQ(testing::read_file(root_ / "p/1"), content(1, 'a'));
  EXPECT_EQ(testing::read_file(root_ / "p/2"), content(2, 'a'));
  EXPECT_EQ(testing::read_file(root_ / "p/3"), content(3, 'b'));
  EXPECT_EQ(testing::read_file(root_ / "p/4"), content(4, 'b'));
}

TEST_F(RestoreContentTest, WithinTheBudgetADamagedContentIsFoundBeforeAnyChange) {
  const RestoreTransactionRecord record = wide_preview();
  const Folder before = folder();
  damage_blob(content(3, 'a'));
  EXPECT_EQ(code_of(execute_with_budget(record.plan.plan_hash, vellum_restore::kContentBudgetBytes)),
            "vellum_restore_integrity_failed");
  EXPECT_EQ(folder(), before);
  auto left = journal_record();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->status, Status::BEFORE_STATE_CAPTURED);
  EXPECT_EQ(left->completed_operations, 0u);
}

// ---- plans kept beside the journal -------------------------------------------------------------

// A target of enough files that the plan's operations pass the journal's
// inline bound, and a folder that lost them all.
class RestorePlanFileTest : public RestoreCommandsTest {
 protected:
  void SetUp() override {
    RestoreCommandsTest::SetUp();
    for (int i = 0; i < 300; ++i) put("many/" + std::string(150, 'n') + std::to_string(1000 + i), std::to_string(i));
    settle();
    many_target_ = captured().state_root;
    ASSERT_FALSE(many_target_.empty());
    many_folder_ = folder();
    remove("many");
    settle();
  }

  RestoreTransactionRecord many_preview() {
    auto record =
        rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, many_target_, RestoreScope::FULL, {}});
    EXPECT_TRUE(record.has_value()) << code_of(record) << "\n" << diag_;
    return record ? *record : RestoreTransactionRecord{};
  }

  fs::path plan_file(const RestoreTransactionRecord& record) const {
    return profiles() / ("vellum-restore-plan." + record.plan.plan_hash + ".json");
  }

  std::vector<std::string> plan_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(profiles())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("vellum-restore-plan.")) names.push_back(name);
    }
    return names;
  }

  std::string many_target_;
  Folder many_folder_;
};

TEST_F(RestorePlanFileTest, ALargePlanLivesBesideTheJournalAndGoesWithItsRecord) {
  const RestoreTransactionRecord record = many_preview();
  ASSERT_GT(record.plan.operations.size(), 300u);
  ASSERT_TRUE(fs::exists(plan_file(record)));
  struct stat st {};
  ASSERT_EQ(::stat(plan_file(record).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string journal = testing::read_file(journal_path());
  EXPECT_NE(journal.find("\"operations\":null"), std::string::npos);
  EXPECT_LT(journal.size(), 4096u);
  EXPECT_EQ(journal_record(), record);

  auto done = execute(record.plan.plan_hash);
  ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
  EXPECT_EQ(done->status, Status::COMPLETED);
  EXPECT_EQ(done->plan, record.plan);
  EXPECT_EQ(files_of(folder()), files_of(many_folder_));
  EXPECT_LT(testing::read_file(journal_path()).size(), 4096u);

  // The next restore replaces the record, and the plan file goes with it.
  put("many/extra", "x");
  settle();
  auto next = rc::pavo_vellum_restore_preview(app_.host, watchers_, {kProject, target_root_, RestoreScope::FULL, {}});
  ASSERT_TRUE(next.has_value()) << code_of(next);
  EXPECT_FALSE(fs::exists(plan_file(record)));
  EXPECT_EQ(plan_files().size(), next->plan.operations.size() > 300 ? 1u : 0u);
}

TEST_F(RestorePlanFileTest, AMissingOrAlteredPlanFileIsRefusedAndTheFolderIsLeftAlone) {
  const RestoreTransactionRecord record = many_preview();
  const Folder before = folder();
  const std::string kept = testing::read_file(plan_file(record));

  fs::remove(plan_file(record));
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_integrity_failed");
  EXPECT_EQ(code_of(status()), "vellum_restore_integrity_failed");

  // Another plan's valid operations in its place.
  testing::write_file(plan_file(record), "[]");
  ::chmod(plan_file(record).c_str(), 0600);
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_integrity_failed");
  std::string altered = kept;
  altered.replace(altered.find("CREATE"), 6, "DELETE");
  testing::write_file(plan_file(record), altered);
  EXPECT_EQ(code_of(execute(record.plan.plan_hash)), "vellum_restore_integrity_failed");
  EXPECT_EQ(folder(), before);

  // The record can still be discarded; its plan file goes with it.
  auto discarded = rc::pavo_vellum_restore_discard_preview(app_.host.runtime(), kProject);
  ASSERT_TRUE(discarded.has_value()) << code_of(discarded);
  EXPECT_TRUE(*discarded);
  EXPECT_TRUE(plan_files().empty());
}

TEST_F(RestorePlanFileTest, AKillWithThePlanApartIsCarriedToItsEnd) {
  const RestoreTransactionRecord record = many_preview();
  const testing::ProcessResult run = testing::run_process(
      {PAVO_RESTORE_CRASH_HELPER_PATH, home_.path().string(), kProject, record.plan.plan_hash, "RECONCILING"});
  ASSERT_EQ(run.exit_code, 128 + SIGKILL) << run.err;
  auto read = status();
  ASSERT_TRUE(read.has_value() && read->has_value()) << code_of(read) << "\n" << diag_;
  EXPECT_EQ((*read)->status, Status::COMPLETED);
  EXPECT_EQ((*read)->plan, record.plan);
  EXPECT_EQ(files_of(folder()), files_of(many_folder_));
}

}  // namespace
}  // namespace pavo::restore_test
