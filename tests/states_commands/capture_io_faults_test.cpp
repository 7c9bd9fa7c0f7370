// A capture (the project's first, into stores that do not exist yet, and a
// later one) with each of its file-system and database calls failed in turn
// (and, in a second pass, with every call after it failed too, as a crash
// there would leave the stores): the folder is never touched, no store is
// left with a half-written file, the ledger verifies in full, the active
// timeline's head names either the state before or a stored, verified new
// one, and the next capture succeeds with the state the untouched run made.
#include <gmock/gmock.h>

#include "io_fault_enumeration.h"
#include "ledger_verification.h"
#include "state_commands_fixture.h"

namespace pavo::state_commands_test {
namespace {

struct CaptureCase {
  bool crash;
  bool first;  // the project's first capture, into stores that do not exist yet
  std::size_t shard;  // of two: each test runs half the failed calls
};

class CaptureIoFaultTest : public StateCommandsTest, public ::testing::WithParamInterface<CaptureCase> {
 protected:
  // A captured folder on an active timeline, then changed in each way a
  // capture records: an edit, a new file, a removal.
  void prepare() {
    put("a.txt", "alpha");
    put("bin/run", "#!/bin/sh\n", true);
    put("dir/b.txt", "beta");
    if (GetParam().first) {
      files_ = testing::folder_files(root_);
      return;
    }
    auto first = sc::capture_state_job(checked_id(), true);
    ASSERT_TRUE(first.has_value()) << first.error();
    before_root_ = first->state_root;
    create_root_timeline("main-line", before_root_);
    put("a.txt", "alpha, edited");
    put("dir/c.txt", "gamma");
    remove("dir/b.txt");
    files_ = testing::folder_files(root_);
  }


  std::string before_root_;
  std::map<std::string, std::string> files_;
};

TEST_P(CaptureIoFaultTest, EveryFailedCallLeavesTheStoresWholeAndTheNextCaptureSucceeds) {
  std::optional<sc::CommandOutcome<StateCaptureResult>> outcome;
  std::string untouched_root;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path(), root_}, .crash = GetParam().crash, .shard = GetParam().shard, .shards = 2},
      [&] { prepare(); },
      [&] {
        outcome = sc::capture_state_job(checked_id(), true);
        if (untouched_root.empty()) {
          ASSERT_TRUE(outcome->has_value()) << outcome->error();
          untouched_root = (*outcome)->state_root;
        }
      },
      [&](const testing::IoFault&) {
        EXPECT_EQ(testing::folder_files(root_), files_);
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::damaged_databases(home_.path()), std::vector<std::string>{});
        testing::expect_ledger_verifies(kProject);
        // The head moved only to a state that is stored whole.
        if (!GetParam().first) {
          const auto head = active();
          ASSERT_TRUE(head.has_value());
          EXPECT_THAT(head->state_root, ::testing::AnyOf(before_root_, untouched_root));
          auto verified = vellum_state_store::verify_state_fresh(kProject, head->state_root);
          ASSERT_TRUE(verified.has_value());
          EXPECT_EQ(verified->availability, StateAvailability::restorable);
        }
        if (outcome->has_value()) {
          EXPECT_EQ((*outcome)->state_root, untouched_root);
        }

        auto again = sc::capture_state_job(checked_id(), true);
        ASSERT_TRUE(again.has_value()) << again.error() << "\n" << diag_;
        EXPECT_EQ(again->state_root, untouched_root);
        if (!GetParam().first) {
          EXPECT_EQ(active()->state_root, untouched_root);
        }
        testing::expect_ledger_verifies(kProject);
      });
  EXPECT_GT(runs.runs, 0U);
}

// One suite each, so that each runs as a test of its own.
INSTANTIATE_TEST_SUITE_P(Later1, CaptureIoFaultTest, ::testing::Values(CaptureCase{false, false, 0}));
INSTANTIATE_TEST_SUITE_P(Later2, CaptureIoFaultTest, ::testing::Values(CaptureCase{false, false, 1}));
INSTANTIATE_TEST_SUITE_P(LaterCrashed1, CaptureIoFaultTest, ::testing::Values(CaptureCase{true, false, 0}));
INSTANTIATE_TEST_SUITE_P(LaterCrashed2, CaptureIoFaultTest, ::testing::Values(CaptureCase{true, false, 1}));
INSTANTIATE_TEST_SUITE_P(First1, CaptureIoFaultTest, ::testing::Values(CaptureCase{false, true, 0}));
INSTANTIATE_TEST_SUITE_P(First2, CaptureIoFaultTest, ::testing::Values(CaptureCase{false, true, 1}));
INSTANTIATE_TEST_SUITE_P(FirstCrashed1, CaptureIoFaultTest, ::testing::Values(CaptureCase{true, true, 0}));
INSTANTIATE_TEST_SUITE_P(FirstCrashed2, CaptureIoFaultTest, ::testing::Values(CaptureCase{true, true, 1}));

}  // namespace
}  // namespace pavo::state_commands_test
