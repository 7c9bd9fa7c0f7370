// A restore's execution with each of its file-system and database calls
// failed in turn (and, in a second pass, with every call after it failed
// too, as a crash there would leave the files): every file of the plan
// holds either what it held before or its target, nothing outside the plan
// changes, no store or folder keeps a half-written file, the next status
// read settles the journal record (completed with the target in place, or
// ended with its terminal event, or not started), the ledger verifies in
// full, and a new preview and execute then bring the folder to the target.
#include <gmock/gmock.h>

#include "io_fault_enumeration.h"
#include "ledger_verification.h"
#include "restore/vellum_restore_commands.h"
#include "restore_fixture.h"

namespace pavo::restore_test {
namespace {

namespace rc = vellum_restore_commands;
using Folder = std::map<std::string, std::pair<std::string, bool>>;

struct RestoreCase {
  bool crash;
  std::size_t shard;  // of two: each test runs half the failed calls
};

class RestoreIoFaultTest : public RestoreFixture, public ::testing::WithParamInterface<RestoreCase> {
 protected:
  // A captured folder, then changed in each way a restore undoes: replaced
  // bytes, a lost folder with its file, a new file, a lost executable bit.
  // `keep.txt` is the same on both sides.
  void prepare() {
    put("a.txt", "alpha");
    put("bin/run", "#!/bin/sh\n", true);
    put("dir/b.txt", "beta");
    put("keep.txt", "same");
    grant();
    target_ = files_of(folder());
    auto captured = vellum_state_commands::capture_state_job(checked_id(), true);
    ASSERT_TRUE(captured.has_value()) << captured.error();
    target_root_ = captured->state_root;
    put("a.txt", "ALPHA changed");
    remove("dir");
    put("new.txt", "fresh");
    ::chmod((root_ / "bin/run").c_str(), 0644);
    before_ = files_of(folder());
    plan_hash_ = previewed();
  }

  std::string previewed() {
    auto record = rc::preview_restore_body(kProject, target_root_, RestoreScope::FULL, {}, true);
    EXPECT_TRUE(record.has_value()) << code_of(record);
    return record ? record->plan.plan_hash : std::string();
  }

  static Folder files_of(Folder folder) {
    std::erase_if(folder, [](const auto& entry) { return entry.first.ends_with("/"); });
    return folder;
  }


  std::string target_root_;
  std::string plan_hash_;
  Folder target_;
  Folder before_;
};

TEST_P(RestoreIoFaultTest, EveryFailedCallLeavesEachFileBeforeOrAfterAndTheRecordSettles) {
  std::optional<rc::CommandOutcome<RestoreTransactionRecord>> outcome;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path(), root_}, .crash = GetParam().crash, .shard = GetParam().shard, .shards = 2},
      [&] { prepare(); },
      [&] { outcome = rc::execute_restore_body(kProject, plan_hash_, true); },
      [&](const testing::IoFault&) {
        // Each path holds what it held before or its target, and no other
        // path appeared; only the file of the step that failed may hold
        // part of its target (created or truncated, then written in part).
        const Folder now = files_of(folder());
        int partial = 0;
        for (const auto& [path, content] : now) {
          const auto before = before_.find(path);
          const auto target = target_.find(path);
          if ((before != before_.end() && before->second == content) ||
              (target != target_.end() && target->second == content))
            continue;
          ++partial;
          EXPECT_TRUE(target != target_.end() && target->second.first.starts_with(content.first))
              << path << " holds " << ::testing::PrintToString(content);
        }
        EXPECT_LE(partial, 1);
        // Only what the target lacks may be gone.
        for (const auto& [path, content] : before_) {
          if (!now.contains(path)) {
            EXPECT_FALSE(target_.contains(path)) << path << " is gone";
          }
        }
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::damaged_databases(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::leftover_temporaries(root_), std::vector<std::string>{});
        if (outcome->has_value()) {
          EXPECT_EQ((*outcome)->status, Status::COMPLETED);
          EXPECT_EQ(now, target_);
        }

        // The next status read carries the record to where it stays.
        auto settled = rc::restore_status_body(kProject, true);
        ASSERT_TRUE(settled.has_value()) << code_of(settled);
        ASSERT_TRUE(settled->has_value());
        const RestoreTransactionRecord& record = **settled;
        const bool started = static_cast<int>(record.status) >= static_cast<int>(Status::MUTATING);
        if (started) {
          EXPECT_THAT(record.status, ::testing::AnyOf(Status::COMPLETED, Status::PARTIAL, Status::FAILED,
                                                      Status::UNKNOWN));
          EXPECT_TRUE(record.terminal_event_hash.has_value());
        } else {
          EXPECT_EQ(record.completed_operations, 0U);
          EXPECT_EQ(now, before_);
        }
        if (record.status == Status::COMPLETED) {
          EXPECT_EQ(now, target_);
        }
        auto again = rc::restore_status_body(kProject, true);
        ASSERT_TRUE(again.has_value()) << code_of(again);
        EXPECT_EQ(*again, *settled);
        testing::expect_ledger_verifies(kProject);

        // A new restore reaches the target.
        if (record.status != Status::COMPLETED) {
          const std::string plan_hash = previewed();
          auto done = rc::execute_restore_body(kProject, plan_hash, true);
          ASSERT_TRUE(done.has_value()) << code_of(done) << "\n" << diag_;
          EXPECT_EQ(done->status, Status::COMPLETED);
        }
        EXPECT_EQ(files_of(folder()), target_);
        testing::expect_ledger_verifies(kProject);
      });
  EXPECT_GT(runs.runs, 0U);
}

// One suite each, so that each runs as a test of its own.
INSTANTIATE_TEST_SUITE_P(FailedCallAlone1, RestoreIoFaultTest, ::testing::Values(RestoreCase{false, 0}));
INSTANTIATE_TEST_SUITE_P(FailedCallAlone2, RestoreIoFaultTest, ::testing::Values(RestoreCase{false, 1}));
INSTANTIATE_TEST_SUITE_P(FailedCallAndAllAfter1, RestoreIoFaultTest, ::testing::Values(RestoreCase{true, 0}));
INSTANTIATE_TEST_SUITE_P(FailedCallAndAllAfter2, RestoreIoFaultTest, ::testing::Values(RestoreCase{true, 1}));

}  // namespace
}  // namespace pavo::restore_test
