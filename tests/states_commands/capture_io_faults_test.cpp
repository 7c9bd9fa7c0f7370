// A capture with each of its file-system and database calls failed in turn
// (and, in a second pass, with every call after it failed too, as a crash
// there would leave the stores): the folder is never touched, no store is
// left with a half-written file, the ledger verifies in full, the active
// timeline's head names either the state before or a stored, verified new
// one, and the next capture succeeds with the state the untouched run made.
#include <gmock/gmock.h>

#include "io_fault_enumeration.h"
#include "ledger/vellum_store.h"
#include "state_commands_fixture.h"

namespace pavo::state_commands_test {
namespace {

class CaptureIoFaultTest : public StateCommandsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A captured folder on an active timeline, then changed in each way a
  // capture records: an edit, a new file, a removal.
  void prepare() {
    put("a.txt", "alpha");
    put("bin/run", "#!/bin/sh\n", true);
    put("dir/b.txt", "beta");
    auto first = sc::capture_state_job(kProject, true);
    ASSERT_TRUE(first.has_value()) << first.error();
    before_root_ = first->state_root;
    create_root_timeline("main-line", before_root_);
    put("a.txt", "alpha, edited");
    put("dir/c.txt", "gamma");
    remove("dir/b.txt");
    files_ = testing::folder_files(root_);
  }

  void expect_ledger_verifies() {
    auto verified = vellum_store::verify_project_full(kProject);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
  }

  std::string before_root_;
  std::map<std::string, std::string> files_;
};

TEST_P(CaptureIoFaultTest, EveryFailedCallLeavesTheStoresWholeAndTheNextCaptureSucceeds) {
  std::optional<sc::CommandOutcome<StateCaptureResult>> outcome;
  std::string untouched_root;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path(), root_}, .crash = GetParam()}, [&] { prepare(); },
      [&] {
        outcome = sc::capture_state_job(kProject, true);
        if (untouched_root.empty()) {
          ASSERT_TRUE(outcome->has_value()) << outcome->error();
          untouched_root = (*outcome)->state_root;
        }
      },
      [&](const testing::IoFault&) {
        EXPECT_EQ(testing::folder_files(root_), files_);
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        expect_ledger_verifies();
        // The head moved only to a state that is stored whole.
        const auto head = active();
        ASSERT_TRUE(head.has_value());
        EXPECT_THAT(head->state_root, ::testing::AnyOf(before_root_, untouched_root));
        auto verified = vellum_state_store::verify_state_fresh(kProject, head->state_root);
        ASSERT_TRUE(verified.has_value());
        EXPECT_EQ(verified->availability, StateAvailability::restorable);
        if (outcome->has_value()) {
          EXPECT_EQ((*outcome)->state_root, untouched_root);
        }

        auto again = sc::capture_state_job(kProject, true);
        ASSERT_TRUE(again.has_value()) << again.error() << "\n" << diag_;
        EXPECT_EQ(again->state_root, untouched_root);
        EXPECT_EQ(active()->state_root, untouched_root);
        expect_ledger_verifies();
      });
  EXPECT_GT(runs.runs, 0U);
}

INSTANTIATE_TEST_SUITE_P(FailedCallAlone, CaptureIoFaultTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailedCallAndAllAfter, CaptureIoFaultTest, ::testing::Values(true));

}  // namespace
}  // namespace pavo::state_commands_test
