// Restore execution on real folders, a real journal and real write grants;
// the steps are wrapped only to act or fail at a chosen operation.

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "restore_fixture.h"
#include "stores/pavo_ignore.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::restore_test {
namespace {

using Fs = write_runtime::RestoreFsOperation;

// A built step, or its error, as one comparable text.
std::string step_text(const RestoreResult<Fs>& step) {
  // An error takes the place of the fields, so one string comparison covers a refused step as well
  // as a built one.
  if (!step) return std::string(code(step.error()));
  return std::string(restore_operation_kind_text(step->kind)) + "|" + step->expected_hash + "|" + step->content + "|" +
         (step->executable ? "x" : "-");
}
std::string step_text(const Fs& step) { return step_text(RestoreResult<Fs>(step)); }

// Holds the helpers shared by the execution tests. observed_steps() fills asked and before_step
// while execute_restore runs, so a test reads both once the call has returned.
class RestoreExecutionTest : public RestoreFixture {
 protected:
  // Real steps that note every right asked and the status the journal holds
  // before each file step.
  vr::ExecutionSteps observed_steps() {
    vr::ExecutionSteps steps = vr::real_execution_steps();
    // The init-capture copies the current step before the wrapper is assigned over it. Capturing
    // steps by reference instead would make the wrapper call itself. The same pattern is used
    // wherever a step is wrapped below.
    steps.authorize = [this, real = steps.authorize](std::string_view project, WriteRight right) {
      asked.push_back(right);
      return real(project, right);
    };
    steps.file_step = [this, real = steps.file_step](const fs::path& root, std::string_view path, const Fs& op) {
      // The journal is read before the real step runs, so each entry shows what a crash at that
      // moment would leave on record. An unreadable journal gives UNKNOWN and 99, a count no plan
      // here reaches.
      auto record = journal_record();
      before_step.emplace_back(record ? record->status : Status::UNKNOWN, record ? record->completed_operations : 99);
      return real(root, path, op);
    };
    return steps;
  }

  // Progress journaled by count alone, `every` operations at a time.
  static vr::ExecutionOptions one_batch(std::uint64_t every = 256) {
    // An hour is far longer than a test run, so the count alone closes a batch and a slow machine
    // cannot add a journal write that shifts the expected numbers.
    vr::ExecutionOptions options;
    options.progress_every_operations = every;
    options.progress_every = std::chrono::hours(1);
    return options;
  }

  // Five files to create, in plan order f1..f5.
  RestoreTransactionRecord five_creates() {
    // The files sit directly in the root, so no directory has to be made and the plan needs a
    // single right. Operation index 0 is f1 and index 4 is f5, so a completed count of 3 means f1
    // to f3 are in place.
    return prepared({}, {{"f1", "1"}, {"f2", "2"}, {"f3", "3"}, {"f4", "4"}, {"f5", "5"}});
  }

  // The two counters are checked against one number because they must move together. Passing
  // nullopt for last_error demands that no error was recorded at all.
  void expect_record(Status status, std::uint64_t counters, std::optional<std::string> last_error) {
    auto record = journal_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status, status);
    EXPECT_EQ(record->next_operation_index, counters);
    EXPECT_EQ(record->completed_operations, counters);
    EXPECT_EQ(record->last_error, last_error);
  }

  // An empty folder and no journal, for the next case.
  void fresh_start() {
    // Only the folder and the journal are reset. Entries in asked and before_step stay, so a later
    // case that checks them has to clear them first.
    fs::remove_all(root_);
    fs::create_directory(root_);
    fs::remove(journal_path());
  }

  std::vector<WriteRight> asked;
  std::vector<std::pair<Status, std::uint64_t>> before_step;
};

// One plan that needs every kind of operation, checked from four sides: the plan's order, the
// journal before each step, the rights asked for, and the folder at the end.
TEST_F(RestoreExecutionTest, AllSixKindsBringTheFolderToTheTargetJournalingEachStep) {
  const std::vector<FileSpec> current = {
      {"gone.txt", "old"}, {"a/b/c.txt", "deep"}, {"same.txt", "before"}, {"mode.sh", "#!/bin/sh\n"}};
  // The name "a" turns from a folder into a file, which forces its contents and directories out
  // before the new file can be created. mode.sh keeps its bytes and changes only its executable
  // flag, so it must become a MODE_UPDATE and not a REPLACE.
  const std::vector<FileSpec> target = {{"a", "file where a folder was"},
                                        {"new/dir/file.txt", "fresh"},
                                        {"same.txt", "after"},
                                        {"mode.sh", "#!/bin/sh\n", true}};
  put_all(current);
  grant();
  auto record = prepared(current, target);
  // Order matters here: files are deleted first, then emptied directories from the deepest up,
  // then new directories from the top down, then files are written. CREATE "a" would fail if
  // REMOVE_DIRECTORY "a" had not run before it.
  std::vector<std::pair<Kind, std::string>> expected_ops = {{Kind::DELETE, "a/b/c.txt"},
                                                            {Kind::DELETE, "gone.txt"},
                                                            {Kind::REMOVE_DIRECTORY, "a/b"},
                                                            {Kind::REMOVE_DIRECTORY, "a"},
                                                            {Kind::ENSURE_DIRECTORY, "new"},
                                                            {Kind::ENSURE_DIRECTORY, "new/dir"},
                                                            {Kind::CREATE, "a"},
                                                            {Kind::MODE_UPDATE, "mode.sh"},
                                                            {Kind::REPLACE, "same.txt"},
                                                            {Kind::CREATE, "new/dir/file.txt"}};
  ASSERT_EQ(ops_of(record.plan), expected_ops);

  // The default batch of 256 is larger than the ten operations, so no progress is journaled in the
  // middle of the run.
  auto done = vr::execute_restore(kProject, record.plan.plan_hash, observed_steps(), one_batch());
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->status, Status::RECONCILING);
  EXPECT_EQ(done->next_operation_index, 10U);
  EXPECT_EQ(done->completed_operations, 10U);
  EXPECT_EQ(done->last_error, std::nullopt);
  // The returned record must equal the stored one, so a caller can rely on it without reading the
  // journal again.
  EXPECT_EQ(journal_record(), done);

  // The ten steps form one batch: the journal said MUTATING with nothing
  // done before each, and the end wrote all ten at once.
  ASSERT_EQ(before_step.size(), 10U);
  for (std::uint64_t i = 0; i < before_step.size(); ++i) {
    EXPECT_EQ(before_step[i], std::make_pair(Status::MUTATING, std::uint64_t{0})) << i;
  }
  // One grant question per distinct right in order of first need, then one
  // before every operation.
  std::vector<WriteRight> expected_asks = {WriteRight::delete_file, WriteRight::mkdir, WriteRight::create_file,
                                           WriteRight::code_edit};
  // Four questions up front and ten rechecks make fourteen. Directory removal and the mode change
  // add no right beyond the four listed.
  for (const auto& op : record.plan.operations) expected_asks.push_back(vr::required_right(op.kind));
  EXPECT_EQ(asked, expected_asks);

  // Directories are keyed with a trailing slash and empty content, so the key "a" without one
  // proves that the old folder is now a file. The map is compared whole, so a leftover such as
  // "gone.txt" would fail the test too.
  const std::map<std::string, std::pair<std::string, bool>> expected_folder = {
      {"a", {"file where a folder was", false}},
      {"mode.sh", {"#!/bin/sh\n", true}},
      {"new/", {"", false}},
      {"new/dir/", {"", false}},
      {"new/dir/file.txt", {"fresh", false}},
      {"same.txt", {"after", false}}};
  EXPECT_EQ(folder(), expected_folder);
}

TEST_F(RestoreExecutionTest, ProgressIsJournaledInBatchesOnlyAfterTheBatchIsFlushed) {
  grant();
  auto record = five_creates();
  vr::ExecutionSteps steps = observed_steps();
  // What the journal counted whenever the batch was flushed, and which
  // files existed then.
  std::vector<std::uint64_t> at_flush;
  // The count is read before the real flush, so it must still exclude the batch being flushed. If
  // progress were journaled first, a power cut could leave the journal claiming changes that never
  // reached the disk.
  steps.flush = [&, real = steps.flush]() {
    auto now = journal_record();
    at_flush.push_back(now ? now->completed_operations : 99);
    return real();
  };
  auto done = vr::execute_restore(kProject, record.plan.plan_hash, steps, one_batch(2));
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->status, Status::RECONCILING);
  EXPECT_EQ(done->completed_operations, 5U);
  // Two steps to a batch; every batch flushed before the journal counts it.
  const std::vector<std::pair<Status, std::uint64_t>> expected_before = {
      {Status::MUTATING, 0}, {Status::MUTATING, 0}, {Status::MUTATING, 2}, {Status::MUTATING, 2},
      {Status::MUTATING, 4}};
  EXPECT_EQ(before_step, expected_before);
  // With two steps to a batch, the flushes come after f2, f4 and f5, when the journal still says
  // 0, 2 and 4. The last batch holds one step and is flushed all the same.
  EXPECT_EQ(at_flush, (std::vector<std::uint64_t>{0, 2, 4}));

  // A stop in the middle of a batch counts exactly the steps done.
  fresh_start();
  record = five_creates();
  steps = observed_steps();
  steps.file_step = [real = steps.file_step](const fs::path& root, std::string_view path,
                                             const Fs& op) -> write_runtime::RestoreFsResult {
    // Returning before the real step is called leaves f4 untouched. It has index 3, the second
    // step of the second batch: the journal last counted 2, f3 is done but not yet counted, and
    // the stop has to bring the record to 3.
    if (path == "f4") return std::unexpected(WriteError::io_failed);
    return real(root, path, op);
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps, one_batch(2))),
            RestoreError::mutation_failed);
  expect_record(Status::PARTIAL, 3, "write_io_failed");
  EXPECT_TRUE(fs::exists(root_ / "f3"));
  EXPECT_FALSE(fs::exists(root_ / "f4"));
}

TEST_F(RestoreExecutionTest, RecordStateAndPlanHashMustMatchAndLeaveTheJournalAlone) {
  grant();
  auto record = prepared({}, {{"f", "x"}}, Status::AUTHORIZED);
  // The record is still AUTHORIZED. Execution starts only from BEFORE_STATE_CAPTURED, so even the
  // right plan hash is refused.
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::conflict);
  ASSERT_TRUE(vr::transition_restore_transaction(kProject, record.plan.plan_hash, Status::BEFORE_STATE_CAPTURED));
  // The raw bytes are kept, so any rewrite of the journal by the refused calls below would show,
  // even one that left the status and the counters alone.
  const std::string captured = testing::read_file(journal_path());
  EXPECT_EQ(error_of(vr::execute_restore(kProject, hex64('e'))), RestoreError::conflict);
  // One trailing space is enough for a conflict: the hash is compared as given, without trimming.
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash + " ")), RestoreError::conflict);
  EXPECT_EQ(testing::read_file(journal_path()), captured);
  // Progress already recorded.
  ASSERT_TRUE(vr::persist_progress(kProject, record.plan.plan_hash, 0, 1, Status::BEFORE_STATE_CAPTURED, std::nullopt));
  // State and hash both match now, so the recorded progress alone causes the conflict. Execution
  // does not pick up a restore that has already begun.
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::conflict);
  EXPECT_EQ(error_of(vr::execute_restore("other", record.plan.plan_hash)), RestoreError::invalid);
  EXPECT_EQ(error_of(vr::execute_restore("", record.plan.plan_hash)), RestoreError::invalid);
  EXPECT_FALSE(fs::exists(root_ / "f"));
}

TEST_F(RestoreExecutionTest, AnEmptyPlanReachesReconcilingWithoutAskingTheGrant) {
  put("same.txt", "x");
  auto record = prepared({{"same.txt", "x"}}, {{"same.txt", "x"}});
  ASSERT_TRUE(record.plan.operations.empty());
  // No grant exists at all: none is asked for.
  auto done = vr::execute_restore(kProject, record.plan.plan_hash, observed_steps());
  // Execution has to treat an empty plan apart from others, because preauthorize_plan answers
  // authorization_denied for a plan without operations.
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->status, Status::RECONCILING);
  EXPECT_EQ(done->completed_operations, 0U);
  EXPECT_TRUE(asked.empty());
}

TEST_F(RestoreExecutionTest, PreauthorizationAsksEachRightOnceInOrderOfFirstNeed) {
  grant();
  // Builds a plan and asks for its rights without executing it. The preview is discarded so that
  // the next call can prepare its own, and asked is cleared so that each check sees one plan's
  // questions only.
  auto plan_of = [&](const std::vector<FileSpec>& current, const std::vector<FileSpec>& target) {
    RestorePlanV0 plan = prepared(current, target, Status::PREVIEWED).plan;
    ASSERT_TRUE(vr::discard_restore_preview(kProject));
    asked.clear();
    auto granted = vr::preauthorize_plan(plan, observed_steps());
    ASSERT_TRUE(granted.has_value()) << code(granted.error());
    EXPECT_EQ(granted->root, root_);
  };
  plan_of({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {});
  EXPECT_EQ(asked, std::vector<WriteRight>{WriteRight::delete_file});
  // Three operations need two rights: the directory x calls for mkdir, and its two files share
  // create_file.
  plan_of({}, {{"x/y", "1"}, {"x/z", "2"}});
  EXPECT_EQ(asked, (std::vector<WriteRight>{WriteRight::mkdir, WriteRight::create_file}));

  // A plan without operations is never authorised.
  EXPECT_EQ(error_of(vr::preauthorize_plan(RestorePlanV0{})), RestoreError::authorization_denied);
}

TEST_F(RestoreExecutionTest, AGrantWithoutANeededRightStopsBeforeAnyChange) {
  grant({WriteRight::create_file});
  // The plan has to make the directory x before the file y, but the grant covers only create_file.
  // The missing mkdir is found before the run starts, so the journal keeps its state and records
  // no error.
  auto record = prepared({}, {{"x/y", "1"}});
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::authorization_denied);
  expect_record(Status::BEFORE_STATE_CAPTURED, 0, std::nullopt);
  EXPECT_TRUE(folder().empty());
}

TEST_F(RestoreExecutionTest, AGrantRevokedAfterTheSecondOfFiveOperationsEndsPartial) {
  grant();
  auto record = five_creates();
  vr::ExecutionSteps steps = vr::real_execution_steps();
  int done = 0;
  steps.file_step = [&, real = steps.file_step](const fs::path& root, std::string_view path, const Fs& op) {
    auto result = real(root, path, op);
    // The grant is revoked after f2 has taken effect, so the recheck before f3 is the first to
    // notice. Two files are already in place, hence PARTIAL with a count of 2.
    if (++done == 2) {
      EXPECT_TRUE(wa::revoke(kProfile, kProject).has_value());
    }
    return result;
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), RestoreError::authorization_denied);
  expect_record(Status::PARTIAL, 2, "authorization_denied");
  EXPECT_TRUE(fs::exists(root_ / "f2"));
  EXPECT_FALSE(fs::exists(root_ / "f3"));
}

TEST_F(RestoreExecutionTest, AGrantReactivatedBeforeTheFirstOperationEndsFailed) {
  grant();
  auto record = five_creates();
  vr::ExecutionSteps steps = vr::real_execution_steps();
  int calls = 0;
  steps.authorize = [&, real = steps.authorize](std::string_view project, WriteRight right) {
    // The first call is the plan's one right; the second the first recheck.
    if (++calls == 2) grant();
    return real(project, right);
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), RestoreError::conflict);
  expect_record(Status::FAILED, 0, "authorization_changed");
  EXPECT_TRUE(folder().empty());
}

TEST_F(RestoreExecutionTest, AFileStepFailureRecordsItsCodeAndMapsIt) {
  // failing_step is a zero-based index and therefore also the number of steps done before it. It
  // serves below as the expected counters and as the expected number of files.
  struct Case {
    int failing_step;
    WriteError error;
    Status status;
    RestoreError answer;
  };
  // The status depends on what was done before and not on the error: a failure at index 0 gives
  // FAILED, while one at 1, 2 or 3 gives PARTIAL. The journal keeps the write error's own code,
  // and the caller gets the broader restore error.
  for (const Case& c :
       {Case{3, WriteError::io_failed, Status::PARTIAL, RestoreError::mutation_failed},
        Case{0, WriteError::target_busy, Status::FAILED, RestoreError::conflict},
        Case{1, WriteError::sensitive_target_denied, Status::PARTIAL, RestoreError::conflict},
        Case{2, WriteError::authorization_denied, Status::PARTIAL, RestoreError::authorization_denied}}) {
    fresh_start();
    grant();
    auto record = five_creates();
    vr::ExecutionSteps steps = vr::real_execution_steps();
    int step = 0;
    steps.file_step = [&, real = steps.file_step](
                          const fs::path& root, std::string_view path,
                          const Fs& op) -> write_runtime::RestoreFsResult {
      if (step++ == c.failing_step) return std::unexpected(c.error);
      return real(root, path, op);
    };
    EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), c.answer) << code(c.error);
    expect_record(c.status, static_cast<std::uint64_t>(c.failing_step), std::string(code(c.error)));
    EXPECT_EQ(folder().size(), static_cast<std::size_t>(c.failing_step));
  }
}

// What the record says of a step that failed after it changed the folder:
// a step whose change is in place though its flush failed counts as done; one
// that changed the folder in part leaves the restore PARTIAL, not FAILED.
TEST_F(RestoreExecutionTest, AStepThatFailedAfterItsChangeIsNeverReportedAsNotRun) {
  put_all({{"a.txt", "first"}, {"b.txt", "second"}});
  grant();
  auto record = prepared({{"a.txt", "first"}, {"b.txt", "second"}}, {});
  ASSERT_EQ(ops_of(record.plan), (std::vector<std::pair<Kind, std::string>>{{Kind::DELETE, "a.txt"},
                                                                           {Kind::DELETE, "b.txt"}}));
  // The folder flush after the first DELETE fails: the file is gone.
  vr::ExecutionSteps steps = vr::real_execution_steps();
  int step = 0;
  steps.file_step = [&, real = steps.file_step](const fs::path& root, std::string_view path, const Fs& op) {
    // Only the first DELETE gets the failing flush. A second step would run normally and remove
    // b.txt, so finding b.txt afterwards proves that the run stopped.
    if (step++ > 0) return real(root, path, op);
    return write_runtime::execute_restore_fs(root, path, op, {}, [](int) { return EIO; });
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), RestoreError::mutation_failed);
  // The count is 1 although the step returned an error, because a.txt is really gone. A count of 0
  // would tell a reader of the journal that the file is still there.
  expect_record(Status::PARTIAL, 1, "write_io_failed");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(fs::exists(root_ / "b.txt"));

  // The first step changed the folder, but not wholly.
  fresh_start();
  put_all({{"a.txt", "first"}, {"b.txt", "second"}});
  record = prepared({{"a.txt", "first"}, {"b.txt", "second"}}, {});
  // This step touches nothing and only reports a partial change, so the test depends on how
  // execution reads the failure's change field and not on the folder.
  steps.file_step = [](const fs::path&, std::string_view, const Fs&) -> write_runtime::RestoreFsResult {
    return std::unexpected(
        write_runtime::RestoreFsFailure(WriteError::io_failed, write_runtime::RestoreFsChange::partial));
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), RestoreError::mutation_failed);
  // No step counts as done, yet the status is PARTIAL. A failure at the first step that reports no
  // change, like target_busy in the test above, ends as FAILED instead.
  expect_record(Status::PARTIAL, 0, "write_io_failed");
}

TEST_F(RestoreExecutionTest, ADeleteOfAFileChangedSincePreviewIsAVersionConflict) {
  put("doomed.txt", "as previewed");
  grant();
  auto record = prepared({{"doomed.txt", "as previewed"}}, {});
  // The plan's DELETE carries the hash of the previewed content. The edit makes the file differ
  // from it, so the step must refuse and leave the newer text alone.
  put("doomed.txt", "edited since");
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::conflict);
  expect_record(Status::FAILED, 0, "write_version_conflict");
  EXPECT_EQ(testing::read_file(root_ / "doomed.txt"), "edited since");
}

TEST_F(RestoreExecutionTest, AProtectedPathBlocksBeforeAnyChange) {
  put("keep/secret.txt", "mine");
  put("other.txt", "x");
  grant();
  auto entry = pavo_ignore::canonical_entry(PavoIgnoreKind::Directory, root_ / "keep");
  ASSERT_TRUE(entry.has_value());
  auto ignore = PavoIgnoreStore::for_current_user();
  ASSERT_TRUE(ignore.has_value());
  std::uint64_t revision = 0;
  {
    // The revision is read under the lock, and the inner scope releases that lock before add() is
    // called with the revision.
    auto held = ignore->lock();
    ASSERT_TRUE(held.has_value());
    revision = ignore->read_unlocked()->revision;
  }
  ASSERT_TRUE(ignore->add(revision, *entry).has_value());
  const auto before = folder();
  // The change to other.txt would be allowed by itself. The folder must still come out unchanged,
  // because one protected path blocks the whole plan and not just its own operation.
  auto record = prepared({{"keep/secret.txt", "mine"}, {"other.txt", "x"}}, {{"other.txt", "y"}});
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::protected_path_blocked);
  expect_record(Status::BEFORE_STATE_CAPTURED, 0, std::nullopt);
  EXPECT_EQ(folder(), before);
}

TEST_F(RestoreExecutionTest, ABusyGrantStoreIsWaitedOutAndNeverReadAsADenial) {
  grant();
  auto record = five_creates();
  // A hold of the profile store's lock during the run is waited out.
  vr::ExecutionSteps steps = vr::real_execution_steps();
  int step = 0;
  std::thread holder;
  steps.file_step = [&, real = steps.file_step](const fs::path& root, std::string_view path, const Fs& op) {
    // The lock is taken during the second operation, so a later recheck of the grant meets a busy
    // store. The thread shares ownership of the lock; this block's own reference ends with the
    // block, and the reset after 500 ms drops the last one and frees the lock.
    if (step++ == 1) {
      auto store = ProfileStore::for_current_user();
      auto held = std::make_shared<std::expected<files::FileLock, ProfileError>>(store->lock());
      EXPECT_TRUE(held->has_value());
      holder = std::thread([held]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held.reset();
      });
    }
    return real(root, path, op);
  };
  auto done = vr::execute_restore(kProject, record.plan.plan_hash, steps);
  // The thread is joined before the assertion, because a failed ASSERT returns at once and
  // destroying a std::thread that is still joinable ends the process.
  holder.join();
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->status, Status::RECONCILING);

  // A store still busy after the wait stops the run as a store failure.
  fresh_start();
  record = five_creates();
  steps = vr::real_execution_steps();
  int calls = 0;
  steps.authorize = [&, real = steps.authorize](
                        std::string_view project,
                        WriteRight right) -> std::expected<ProjectGrantAuthorization, WriteAuthError> {
    // Call 1 asks for the plan's one right, call 2 is the recheck before f1 and call 3 the one
    // before f2. The run therefore stops with one file done, and the answer is store_failed
    // because a busy store says nothing about the grant.
    if (++calls == 3) return std::unexpected(WriteAuthError::write_registry_conflict);
    return real(project, right);
  };
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash, steps)), RestoreError::store_failed);
  expect_record(Status::PARTIAL, 1, "write_registry_conflict");
}

TEST(RestoreFsOperation, BuiltFromThePlanAndProvenAgainstTheTarget) {
  // The body is four bytes long and executable. The operations below have to agree with its length
  // of 4, its flag and its blob hash, or they are refused.
  const MaterializedStateFile file = target("t.sh", "body", true);
  const std::map<std::string, MaterializedStateFile> targets = {{"t.sh", file}};
  const std::string h = hex64('d');
  auto op = [&](Kind kind, std::optional<std::string> expected, std::optional<std::string> blob,
                std::optional<std::uint64_t> len, std::optional<bool> exec) {
    return RestoreOperation{"t.sh", kind, std::move(expected), std::move(blob), len, exec};
  };
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::REMOVE_DIRECTORY, {}, {}, {}, {}), targets)),
            step_text(Fs::remove_directory()));
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::ENSURE_DIRECTORY, {}, {}, {}, {}), targets)),
            step_text(Fs::ensure_directory()));
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::DELETE, h, {}, {}, {}), targets)), step_text(Fs::delete_file(h)));
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::CREATE, {}, file.blob_hash, 4, true), targets)),
            step_text(Fs::create("body", true)));
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::REPLACE, h, file.blob_hash, 4, true), targets)),
            step_text(Fs::replace(h, "body", true)));
  // A mode change carries the expected hash and the new flag but no content, although the plan's
  // operation names a blob that is checked against the target.
  EXPECT_EQ(step_text(vr::fs_operation(op(Kind::MODE_UPDATE, h, file.blob_hash, 4, true), targets)),
            step_text(Fs::mode_update(h, true)));

  struct Bad {
    RestoreOperation operation;
    RestoreError error;
  };
  // The first three cases lack a usable expected hash, which makes the operation itself invalid.
  // The others are well formed but disagree with the target: a length of 5 instead of 4, another
  // blob hash, the wrong flag, no length, and a path the targets do not contain.
  for (const Bad& bad :
       {Bad{op(Kind::DELETE, {}, {}, {}, {}), RestoreError::invalid},
        Bad{op(Kind::REPLACE, {}, file.blob_hash, 4, true), RestoreError::invalid},
        Bad{op(Kind::MODE_UPDATE, "ABC", file.blob_hash, 4, true), RestoreError::invalid},
        Bad{op(Kind::CREATE, {}, file.blob_hash, 5, true), RestoreError::integrity_failed},
        Bad{op(Kind::CREATE, {}, h, 4, true), RestoreError::integrity_failed},
        Bad{op(Kind::REPLACE, h, file.blob_hash, 4, false), RestoreError::integrity_failed},
        Bad{op(Kind::CREATE, {}, file.blob_hash, {}, true), RestoreError::integrity_failed},
        Bad{RestoreOperation{"u.sh", Kind::CREATE, {}, file.blob_hash, 4, true}, RestoreError::integrity_failed}}) {
    EXPECT_EQ(error_of(vr::fs_operation(bad.operation, targets)), bad.error) << bad.operation.relative_path;
  }
}

TEST(RestoreFileStepErrors, PreflightAndExecutionDifferOnlyForSensitiveTargets) {
  // Walking the codes by number relies on their values running from 0 without gaps and on
  // kWriteErrorCount matching them. A new code is then compared without a change here.
  for (std::size_t i = 0; i < kWriteErrorCount; ++i) {
    const auto error = static_cast<WriteError>(i);
    if (error == WriteError::sensitive_target_denied) {
      EXPECT_EQ(vr::preflight_error(error), RestoreError::protected_path_blocked);
      EXPECT_EQ(vr::execution_error(error), RestoreError::conflict);
    } else {
      EXPECT_EQ(vr::preflight_error(error), vr::execution_error(error)) << code(error);
    }
  }
  // The loop only compares the two mappings with each other, so these lines pin actual answers.
  // Note that delete_right_required counts as a failed mutation and not as a denied authorization.
  EXPECT_EQ(vr::execution_error(WriteError::authorization_denied), RestoreError::authorization_denied);
  EXPECT_EQ(vr::execution_error(WriteError::pending_unresolved), RestoreError::conflict);
  EXPECT_EQ(vr::execution_error(WriteError::ledger_write_failed), RestoreError::mutation_failed);
  EXPECT_EQ(vr::execution_error(WriteError::path_denied), RestoreError::conflict);
  EXPECT_EQ(vr::execution_error(WriteError::delete_right_required), RestoreError::mutation_failed);
}

TEST_F(RestoreExecutionTest, APreflightRefusalStopsBeforeAnyChange) {
  grant();
  // A target the file steps never write: the system's own state folder.
  auto record = prepared({}, {{"ok.txt", "1"}, {".corvana/x", "2"}});
  EXPECT_EQ(error_of(vr::execute_restore(kProject, record.plan.plan_hash)), RestoreError::protected_path_blocked);
  expect_record(Status::BEFORE_STATE_CAPTURED, 0, std::nullopt);
  EXPECT_TRUE(folder().empty());
}

}  // namespace
}  // namespace pavo::restore_test
