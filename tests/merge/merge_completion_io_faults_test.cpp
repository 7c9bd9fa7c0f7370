// A merge completion with each of its file-system and database calls failed
// in turn (and, in a second pass, with every call after it failed too, as a
// crash there would leave the files): the result record is either still
// prepared at its revision or completed one revision on, a completed record
// has its one event and its link, the ledger verifies in full, nothing
// half-written stays in the stores, and completing again with the same time
// succeeds with exactly one completion event.
#include <gtest/gtest.h>

#include "io_fault_enumeration.h"
#include "ledger_verification.h"
#include "result_fixture.h"

namespace pavo::merge_test {
namespace {

class MergeCompletionIoFaultTest : public MergeResultTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> completion_event_hashes() {
    std::vector<std::string> out;
    SQLite::Database db(ledger_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT event_hash FROM vellum_events WHERE producer_type = 'PAVO_MERGE'");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }

  bool linked(const std::string& event_hash, const std::string& state_root) {
    SQLite::Database db(state_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT count(*) FROM vellum_event_state_links WHERE project_id = ?1 AND "
                             "event_hash = ?2 AND state_root = ?3");
    st.bind(1, kProject);
    st.bind(2, event_hash);
    st.bind(3, state_root);
    return st.executeStep() && st.getColumn(0).getInt64() == 1;
  }

};

TEST_P(MergeCompletionIoFaultTest, EveryFailedCallLeavesTheRecordPreparedOrCompletedWhole) {
  StoredMergeResult stored;
  std::int64_t at = 0;
  std::optional<MergeResultOutcome<StoredMergeResult>> outcome;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path()}, .crash = GetParam()},
      [&] {
        stored = prepared(complete_draft());
        at = stored.result.created_at_unix_ms + 5000;
      },
      [&] { outcome = mr::complete_prepared_merge_result(kProject, stored.result.merge_id, 1, at); },
      [&](const testing::IoFault&) {
        const std::string& merge_id = stored.result.merge_id;
        const std::string& result_root = stored.result.result_state_root;
        const auto now = stored_result(merge_id);
        ASSERT_TRUE(now.has_value());
        const auto events = completion_event_hashes();
        EXPECT_LE(events.size(), 1U);
        if (now->result.status == MergePreparedStatus::completed) {
          EXPECT_EQ(now->revision, 2);
          ASSERT_EQ(events.size(), 1U);
          EXPECT_TRUE(linked(events[0], result_root));
        } else {
          EXPECT_EQ(*now, stored);
          EXPECT_FALSE(outcome->has_value());
        }
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::damaged_databases(home_.path()), std::vector<std::string>{});
        testing::expect_ledger_verifies(kProject);

        auto again = mr::complete_prepared_merge_result(kProject, merge_id, now->revision, at);
        ASSERT_TRUE(again.has_value()) << code(again.error());
        EXPECT_EQ(again->result.status, MergePreparedStatus::completed);
        EXPECT_EQ(again->revision, 2);
        EXPECT_EQ(again->result.updated_at_unix_ms, at);
        const auto after = completion_event_hashes();
        ASSERT_EQ(after.size(), 1U);
        EXPECT_TRUE(linked(after[0], result_root));
        testing::expect_ledger_verifies(kProject);
      });
  EXPECT_GT(runs.runs, 0U);
}

INSTANTIATE_TEST_SUITE_P(FailedCallAlone, MergeCompletionIoFaultTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailedCallAndAllAfter, MergeCompletionIoFaultTest, ::testing::Values(true));

}  // namespace
}  // namespace pavo::merge_test
