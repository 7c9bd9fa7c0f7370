/*
 * Completes a prepared merge result and checks the three places this writes to, in this order: one
 * event in the ledger, a link from that event to the result state, and the record itself, marked
 * completed one revision on. The tests read the ledger and the links with read-only connections of
 * their own and do not rely on the answer alone. They also cover refusals, which must leave no
 * event, and a completion that stops halfway and is finished by calling again with the same time.
 */
#include <string>
#include <vector>

#include "core/json.h"
#include "result_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using E = MergeResultError;
using json::Json;

// Every test starts with a record stored as prepared at revision 1.
class MergeCompletionTest : public MergeResultTest {
 protected:
  void SetUp() override {
    MergeResultTest::SetUp();
    stored_ = prepared(complete_draft());
    merge_id_ = stored_.result.merge_id;
    // Five seconds after the record was prepared, so the completion time cannot be confused with
    // the creation time, and a time before it can be tested separately.
    at_ = stored_.result.created_at_unix_ms + 5000;
  }

  struct Event {
    Json truth;
    std::string hash;
  };

  // Counts only events of the merge producer, whatever else the ledger holds, in the order they
  // were added.
  std::vector<Event> merge_event_rows() {
    std::vector<Event> out;
    SQLite::Database db(ledger_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT truth_json, event_hash FROM vellum_events WHERE producer_type = 'PAVO_MERGE' "
                             "ORDER BY sequence");
    while (st.executeStep()) out.push_back({Json::parse(st.getColumn(0).getString()), st.getColumn(1).getString()});
    return out;
  }

  // The state roots linked to the event hash.
  std::vector<std::string> linked_states(const std::string& event_hash) {
    std::vector<std::string> out;
    SQLite::Database db(state_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT state_root FROM vellum_event_state_links WHERE project_id = ?1 AND "
                             "event_hash = ?2");
    st.bind(1, kProject);
    st.bind(2, event_hash);
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  }

  MergeResultOutcome<StoredMergeResult> complete(std::int64_t revision, std::int64_t at) {
    return mr::complete_prepared_merge_result(kProject, merge_id_, revision, at);
  }

  StoredMergeResult stored_;
  std::string merge_id_;
  std::int64_t at_ = 0;
};

TEST_F(MergeCompletionTest, CompletionRecordsOneEventLinksTheResultAndMarksTheRecord) {
  auto done = complete(1, at_);
  ASSERT_TRUE(done.has_value()) << code(done.error());
  MergePreparedResultV0 expected = stored_.result;
  expected.status = MergePreparedStatus::completed;
  expected.updated_at_unix_ms = at_;
  // Completing changes only the status and the update time; everything else must equal the
  // prepared record.
  EXPECT_EQ(*done, (StoredMergeResult{expected, 2}));
  EXPECT_EQ(stored_result(merge_id_), std::optional<StoredMergeResult>(*done));

  const auto events = merge_event_rows();
  ASSERT_EQ(events.size(), 1u);
  // Both times in the event are the caller's, written as decimal text, and not read from a clock.
  // That is why a second call with the same time describes the same event.
  const std::string time = std::to_string(at_);
  const std::string& result_root = stored_.result.result_state_root;
  const auto ref = [](const char* kind, const std::string& value) { return Json{{"kind", kind}, {"ref", value}}; };
  // The root of ours appears twice, as one side of the merge and as the state that the target
  // timeline had before it. Main is the target and feature the source.
  const Json expected_truth = {
      {"schema_version", "z88_vellum_event_v0"},
      {"event_id", "merge.completed:" + merge_id_},
      {"project_id", kProject},
      {"occurred_at", time},
      {"recorded_at", time},
      {"producer", {{"kind", "PAVO_MERGE"}, {"component", "vellum_merge_result_v0"}}},
      {"actor", {{"kind", "system"}, {"ref", "pavo-vellum-merge"}}},
      {"action", "merge.completed"},
      {"result", "success"},
      {"target_refs", Json::array({ref("timeline", "main")})},
      {"state_refs", Json::array({ref("merge_base", base_), ref("merge_ours", ours_), ref("merge_theirs", theirs_),
                                  ref("merge_result", result_root), ref("pre_merge_state", ours_)})},
      {"evidence_refs", Json::array()},
      {"artifact_refs", Json::array()},
      {"relations", Json::array({ref("merge_source_timeline", "feature"), ref("merge_target_timeline", "main")})},
      {"sensitivity", "internal"},
  };
  EXPECT_EQ(events[0].truth, expected_truth);
  {
    // These two columns identify the event to its producer: one completion per merge within a
    // project. A later call with another time meets this identity and is a conflict.
    SQLite::Database db(ledger_db().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT producer_instance_id, producer_event_id FROM vellum_events "
                             "WHERE producer_type = 'PAVO_MERGE'");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), kProject);
    EXPECT_EQ(st.getColumn(1).getString(), "complete:" + merge_id_);
  }
  // The event names five states, but only the merge result is linked to it.
  EXPECT_EQ(linked_states(events[0].hash), std::vector<std::string>{result_root});

  // Completed: the current revision answers the record as it stands, an
  // older one is a conflict; neither adds an event.
  EXPECT_EQ(complete(2, at_ + 1), done);
  EXPECT_EQ(error_of(complete(1, at_)), E::conflict);
  EXPECT_EQ(merge_events(), 1);
  // The call at revision 2 came with at_ + 1, yet the record keeps the time of the first
  // completion.
  EXPECT_EQ(stored_result(merge_id_), std::optional<StoredMergeResult>(*done));
}

TEST_F(MergeCompletionTest, BadArgumentsAreRefusedBeforeTheResultsDatabaseIsOpened) {
  // With the file gone, an opening that creates the database shows up in the exists check below.
  // The -wal and -shm files belong to the removed database and go with it.
  fs::remove(results_db());
  fs::remove(profiles() / "vellum-merge-results.v0.sqlite3-wal");
  fs::remove(profiles() / "vellum-merge-results.v0.sqlite3-shm");
  // One character short of a full id of 64.
  const std::string short_id = merge_id_.substr(1);
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result(kProject, merge_id_, 0, at_)), E::invalid);
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result(kProject, merge_id_, 1, 0)), E::invalid);
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result("", merge_id_, 1, at_)), E::invalid);
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result(kProject, short_id, 1, at_)), E::invalid);
  EXPECT_FALSE(fs::exists(results_db()));
  // No stored result for the merge, or for the project.
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result(kProject, std::string(64, 'e'), 1, at_)), E::invalid);
  EXPECT_EQ(error_of(mr::complete_prepared_merge_result("project-b", merge_id_, 1, at_)), E::invalid);
  // These last two calls have well-formed arguments but no record, and they must not reach the
  // ledger either.
  EXPECT_EQ(merge_events(), 0);
}

TEST_F(MergeCompletionTest, RefusalsWriteNoEvent) {
  // Another revision than the stored one.
  EXPECT_EQ(error_of(complete(2, at_)), E::conflict);
  // A time before the record was prepared would never be written: refused
  // before the ledger is touched.
  EXPECT_EQ(error_of(complete(1, stored_.result.created_at_unix_ms - 1)), E::invalid);
  EXPECT_EQ(merge_events(), 0);

  // An aborted record is final.
  MergePreparedResultV0 aborted = stored_.result;
  aborted.status = MergePreparedStatus::aborted;
  {
    auto db = mr::open_connection();
    ASSERT_TRUE(db.has_value());
    // Stored directly, expecting revision 1 and giving 2.
    ASSERT_EQ(mr::persist_with_connection(**db, aborted, 1), 2);
  }
  // Revision 2 is the current one, so the conflict comes from the status. A completed record asked
  // at its current revision is answered instead.
  EXPECT_EQ(error_of(complete(2, at_)), E::conflict);
  EXPECT_EQ(merge_events(), 0);
  EXPECT_EQ(stored_result(merge_id_),
            std::optional<StoredMergeResult>(StoredMergeResult{aborted, 2}));
}

TEST_F(MergeCompletionTest, CompletionStoppedAfterItsEventIsFinishedByTheSameTimeOnly) {
  {
    // The link to the result state cannot be written.
    SQLite::Database holder(state_db().string(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the completion can still read this
    // database but cannot write its link.
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(error_of(complete(1, at_)), E::state_unavailable);
    holder.exec("ROLLBACK");
  }
  auto events = merge_event_rows();
  // The event was written before the link was tried, and it stays when the link fails.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(linked_states(events[0].hash).empty());
  {
    // Then the record cannot be written.
    SQLite::Database holder(results_db().string(), SQLite::OPEN_READWRITE);
    // Now the results database is locked. The second call finds its event, adds the missing link
    // and fails only at the record.
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(error_of(complete(1, at_)), E::store_failed);
    holder.exec("ROLLBACK");
  }
  // The event stands once, linked now; the record is still PREPARED at revision 1.
  events = merge_event_rows();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(linked_states(events[0].hash), std::vector<std::string>{stored_.result.result_state_root});
  EXPECT_EQ(stored_result(merge_id_), std::optional<StoredMergeResult>(stored_));

  // Another time would be another event of the same producer identity.
  EXPECT_EQ(error_of(complete(1, at_ + 1)), E::conflict);
  // With the first time again the event matches and the link is there, so only the record remains
  // to be written.
  auto done = complete(1, at_);
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->revision, 2);
  EXPECT_EQ(done->result.status, MergePreparedStatus::completed);
  EXPECT_EQ(done->result.updated_at_unix_ms, at_);
  events = merge_event_rows();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].truth.at("occurred_at"), std::to_string(at_));
}

}  // namespace
}  // namespace pavo::merge_test
