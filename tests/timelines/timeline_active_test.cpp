// The active timeline: switch commits, reconciliation with the folder's
// root, head advances after captures, and head histories.
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "timeline_fixture.h"

using pavo::testing::error_of;

namespace pavo::timeline_test {
namespace {

class ActiveTimelineTest : public TimelineTest {
 protected:
  void SetUp() override {
    r1 = state(kProject, "one");
    r2 = state(kProject, "two");
    r3 = state(kProject, "three");
  }

  Json truth_of(const std::string& producer_event_id) {
    auto rows = events_for(kProject, producer_event_id);
    EXPECT_EQ(rows.size(), 1u);
    if (rows.empty()) return Json();
    return json::read_strict(rows[0][2]).value_or(Json());
  }

  // Timeline events of the project whose producer event id starts with `prefix`.
  std::vector<std::vector<std::string>> capture_events(const std::string& prefix) {
    return query(ledger_db(),
                 "SELECT event_id FROM vellum_events WHERE producer_type = 'PAVO_TIMELINE' AND "
                 "producer_instance_id = ?1 AND substr(producer_event_id, 1, length(?2)) = ?2",
                 {kProject, prefix});
  }

  std::string r1, r2, r3;
};

TEST_F(ActiveTimelineTest, ReadingTheActiveTimeline) {
  EXPECT_EQ(*tl::active_timeline(kProject), std::nullopt);
  EXPECT_EQ(error_of(tl::active_timeline(std::string(257, 'p'))), TimelineError::invalid);
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  const auto active = tl::active_timeline(kProject)->value();
  EXPECT_EQ(active.project_id, kProject);
  EXPECT_EQ(active.timeline_id, "tl-main");
  EXPECT_EQ(active.state_root, r1);
  EXPECT_EQ(active.switched_at_unix_ms, 1000);
  EXPECT_EQ(active.switch_event_hash, events_for(kProject, "create:tl-main").at(0).at(1));
}

TEST_F(ActiveTimelineTest, SwitchCommitsRecordTheirPredecessor) {
  // With no active row, the first switch has no predecessor to name.
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  create(kProject, "tl-side", r2, "tl-main", 1100);
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");

  auto first = tl::commit_verified_switch("sw-1", kProject, "tl-side", r2, 2000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->timeline_id, "tl-side");
  EXPECT_EQ(first->state_root, r2);
  EXPECT_EQ(first->switched_at_unix_ms, 2000);
  EXPECT_EQ(truth_of("switch:sw-1")["relations"], Json::array());
  EXPECT_EQ(first->switch_event_hash, events_for(kProject, "switch:sw-1").at(0).at(1));

  auto second = tl::commit_verified_switch("sw-2", kProject, "tl-main", r1, 3000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(truth_of("switch:sw-2")["relations"],
            Json::parse(R"([{"kind":"previous_timeline","ref":"tl-side"},)"
                        R"({"kind":"previous_state_root","ref":")" + r2 + R"("}])"));

  // A repeat with nothing changed answers the same record and records nothing.
  const auto events = timeline_event_count();
  EXPECT_EQ(*tl::commit_verified_switch("sw-2", kProject, "tl-main", r1, 3000), *second);
  EXPECT_EQ(timeline_event_count(), events);
  EXPECT_EQ(error_of(tl::commit_verified_switch("sw-2", kProject, "tl-main", r1, 3001)), TimelineError::conflict);
  // After another switch replaced it, the published switch no longer stands.
  EXPECT_EQ(error_of(tl::commit_verified_switch("sw-1", kProject, "tl-side", r2, 2000)),
            TimelineError::integrity_failed);
  // After the target's head moved, the repeat conflicts at the head check.
  move_head("op-main-r3", kProject, "tl-main", r3, 4000);
  EXPECT_EQ(error_of(tl::commit_verified_switch("sw-2", kProject, "tl-main", r1, 3000)), TimelineError::conflict);

  struct Case {
    const char* what;
    std::string timeline;
    std::string root;
    TimelineError expected;
  };
  const Case cases[] = {
      {"head differs", "tl-side", r1, TimelineError::conflict},
      {"no such timeline", "tl-none", r1, TimelineError::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(tl::commit_verified_switch("sw-x", kProject, c.timeline, c.root, 5000)), c.expected) << c.what;
  }
  ASSERT_TRUE(tl::archive_timeline("op-arch", kProject, "tl-side", 5000).has_value());
  EXPECT_EQ(error_of(tl::commit_verified_switch("sw-x", kProject, "tl-side", r2, 5000)), TimelineError::conflict);
  EXPECT_EQ(operation("sw-x"), std::nullopt);
}

TEST_F(ActiveTimelineTest, ReconcileKeepsAdoptsOrBootstrapsTheActiveTimeline) {
  // An active timeline at the observed root is answered unchanged, with any id.
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  const auto active = tl::active_timeline(kProject)->value();
  const auto events = timeline_event_count();
  EXPECT_EQ(*tl::reconcile_active_timeline("rec-fresh", kProject, r1, 2000), active);
  EXPECT_EQ(timeline_event_count(), events);
  EXPECT_EQ(error_of(tl::reconcile_active_timeline("rec-fresh", kProject, r2, 2000)), TimelineError::conflict);

  // Without an active row, the one timeline whose head is the root is adopted.
  create(kProject, "tl-side", r2, "tl-main", 1100);
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");
  auto adopted = tl::reconcile_active_timeline("rec-adopt", kProject, r2, 3000);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->timeline_id, "tl-side");
  EXPECT_EQ(events_for(kProject, "switch:rec-adopt").size(), 1u);

  // Two candidates at the root conflict.
  create(kProject, "tl-twin", r2, "tl-main", 1200);
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");
  EXPECT_EQ(error_of(tl::reconcile_active_timeline("rec-two", kProject, r2, 3000)), TimelineError::conflict);

  // No candidate: the single root timeline is moved to the root, then made
  // active; a 192-byte id keeps the head move's id within the limit.
  const std::string long_id(192, 'k');
  auto boot = tl::reconcile_active_timeline(long_id, kProject, r3, 4000);
  ASSERT_TRUE(boot.has_value()) << code(boot.error());
  EXPECT_EQ(boot->timeline_id, "tl-main");
  EXPECT_EQ(boot->state_root, r3);
  const std::string head_op = "bootstrap-head:" + long_id.substr(0, 177);
  EXPECT_EQ(events_for(kProject, "head:" + head_op).size(), 1u);
  EXPECT_EQ(events_for(kProject, "switch:" + long_id).size(), 1u);
  EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().current_state_root, r3);

  // An archived root timeline is never bootstrapped.
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");
  ASSERT_TRUE(tl::archive_timeline("op-arch", kProject, "tl-main", 5000).has_value());
  const std::string r4 = state(kProject, "four");
  EXPECT_EQ(error_of(tl::reconcile_active_timeline("rec-arch", kProject, r4, 6000)), TimelineError::conflict);
  EXPECT_EQ(error_of(tl::reconcile_active_timeline("rec-x", kProject, std::string(64, 'e'), 6000)),
            TimelineError::state_unavailable);
}

TEST_F(ActiveTimelineTest, AnInterruptedBootstrapIsFinishedByRepeatingTheReconciliation) {
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");
  {
    FaultAt stop("switch:after_ingest");
    EXPECT_EQ(error_of(tl::reconcile_active_timeline("rec-1", kProject, r2, 2000)), TimelineError::store_failed);
  }
  // The head move went through; the switch did not.
  EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().current_state_root, r2);
  EXPECT_EQ(*tl::active_timeline(kProject), std::nullopt);
  auto done = tl::reconcile_active_timeline("rec-1", kProject, r2, 2000);
  ASSERT_TRUE(done.has_value()) << code(done.error());
  EXPECT_EQ(done->timeline_id, "tl-main");
  EXPECT_EQ(done->switch_event_hash, events_for(kProject, "switch:rec-1").at(0).at(1));
  EXPECT_EQ(events_for(kProject, "head:bootstrap-head:rec-1").size(), 1u);
}

TEST_F(ActiveTimelineTest, AdvanceAfterCaptureMovesTheActiveHead) {
  // No active timeline: the capture reconciles (bootstrapping the root timeline).
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  execute(timeline_db(), "DELETE FROM vellum_active_timeline");
  auto first = tl::advance_captured_state(kProject, r2, 2000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state_root, r2);
  EXPECT_EQ(capture_events("switch:capture-reconcile-").size(), 1u);

  // Already there: nothing is written.
  const auto events = timeline_event_count();
  EXPECT_EQ(*tl::advance_captured_state(kProject, r2, 2500), *first);
  EXPECT_EQ(timeline_event_count(), events);

  auto moved = tl::advance_captured_state(kProject, r3, 3000);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->timeline_id, "tl-main");
  EXPECT_EQ(moved->state_root, r3);
  EXPECT_EQ(moved->switched_at_unix_ms, 3000);
  EXPECT_EQ(capture_events("head:capture-head-").size(), 1u);

  EXPECT_EQ(error_of(tl::advance_captured_state(kProject, std::string(64, 'e'), 4000)),
            TimelineError::state_unavailable);
  EXPECT_EQ(error_of(tl::advance_captured_state(kProject, r3, 0)), TimelineError::invalid);
}

// A capture that stopped inside its head move is repeated by the next
// capture, at that capture's own time: it completes the recorded move rather
// than recording a second event for the same move beside the first. Without
// an active timeline the move is the root timeline's bootstrap and a switch.
TEST_F(ActiveTimelineTest, AnInterruptedCaptureMoveIsCompletedByTheNextCapture) {
  struct Case {
    const char* point;
    bool active;
  };
  for (const Case c : {Case{"head:after_pending", true}, Case{"head:after_ingest", true},
                       Case{"head:after_link", true}, Case{"head:before_commit", true},
                       Case{"head:after_ingest", false}, Case{"switch:after_pending", false},
                       Case{"switch:after_ingest", false}}) {
    SCOPED_TRACE(std::string(c.point) + (c.active ? " active" : " no active timeline"));
    // A project of its own per case: the ledger keeps what each case recorded.
    const std::string project = "case-" + std::to_string(timeline_event_count());
    ASSERT_EQ(state(project, "one"), r1);
    ASSERT_EQ(state(project, "two"), r2);
    create(project, "tl-" + project, r1, std::nullopt, 1000);
    if (!c.active) execute(timeline_db(), "DELETE FROM vellum_active_timeline WHERE project_id = ?1", {project});
    auto events = [&](const std::string& prefix) {
      return query(ledger_db(),
                   "SELECT 1 FROM vellum_events WHERE producer_instance_id = ?1 AND "
                   "substr(producer_event_id, 1, length(?2)) = ?2",
                   {project, prefix})
          .size();
    };
    {
      FaultAt stop(c.point);
      EXPECT_EQ(error_of(tl::advance_captured_state(project, r2, 2000)), TimelineError::store_failed);
    }
    auto moved = tl::advance_captured_state(project, r2, 2600);
    ASSERT_TRUE(moved.has_value()) << code(moved.error());
    EXPECT_EQ(moved->state_root, r2);
    EXPECT_EQ(moved->switched_at_unix_ms, 2000);
    EXPECT_EQ(events("head:"), 1u);
    EXPECT_EQ(events("switch:"), c.active ? 0u : 1u);
    EXPECT_TRUE(query(timeline_db(),
                      "SELECT 1 FROM vellum_timeline_operations WHERE project_id = ?1 AND publication_status = "
                      "'PENDING'",
                      {project})
                    .empty());
    auto history = tl::list_timeline_head_history(project, "tl-" + project);
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->at(0).occurred_at_unix_ms, 2000);
  }
}

TEST_F(ActiveTimelineTest, AdvanceToAnEarlierRootAndAcrossProjectsMovesTheHead) {
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  // The folder goes r1 -> r2 -> r1 -> r2: every capture is a move of its own.
  const std::vector<std::pair<std::string, std::int64_t>> captures = {{r2, 2000}, {r1, 3000}, {r2, 4000}};
  for (const auto& [root, at] : captures) {
    auto moved = tl::advance_captured_state(kProject, root, at);
    ASSERT_TRUE(moved.has_value()) << code(moved.error());
    EXPECT_EQ(moved->state_root, root);
  }
  auto history = tl::list_timeline_head_history(kProject, "tl-main");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_NE(history->at(0).operation_id, history->at(2).operation_id);
  // Another project with the same contents moves its own head.
  const std::string o1 = state(kOther, "one");
  const std::string o2 = state(kOther, "two");
  ASSERT_EQ(o2, r2);
  create(kOther, "tl-other", o1, std::nullopt, 1000);
  auto other = tl::advance_captured_state(kOther, o2, 2000);
  ASSERT_TRUE(other.has_value()) << code(other.error());
  EXPECT_EQ(other->timeline_id, "tl-other");
  EXPECT_EQ(other->state_root, r2);
}

TEST_F(ActiveTimelineTest, HeadHistoryListsPublishedMovesInOrder) {
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  EXPECT_TRUE(tl::list_timeline_head_history(kProject, "tl-main")->empty());
  move_head("op-b", kProject, "tl-main", r2, 2000);
  move_head("op-a", kProject, "tl-main", r3, 2000);
  move_head("op-c", kProject, "tl-main", r1, 1500);
  // Neither the archive nor a pending move is listed.
  EXPECT_EQ(error_of(tl::compare_and_set_timeline_head({"op-pending", kProject, "tl-main", r3, r2, 9000})),
            TimelineError::conflict);
  create(kProject, "tl-side", r2, "tl-main", 1100);
  ASSERT_TRUE(tl::commit_verified_switch("sw-away", kProject, "tl-side", r2, 9400).has_value());
  ASSERT_TRUE(tl::archive_timeline("op-arch", kProject, "tl-main", 9500).has_value());

  auto history = tl::list_timeline_head_history(kProject, "tl-main");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(*history, (std::vector<TimelineHeadHistoryPoint>{{"op-c", r1, 1500}, {"op-a", r3, 2000}, {"op-b", r2, 2000}}));
  EXPECT_TRUE(tl::list_timeline_head_history(kProject, "tl-none")->empty());
  EXPECT_EQ(error_of(tl::list_timeline_head_history(kProject, "bad id")), TimelineError::invalid);

  execute(timeline_db(), "UPDATE vellum_timeline_operations SET occurred_at_unix_ms = 0 WHERE operation_id = 'op-a'");
  EXPECT_EQ(error_of(tl::list_timeline_head_history(kProject, "tl-main")), TimelineError::integrity_failed);
  execute(timeline_db(), "UPDATE vellum_timeline_operations SET occurred_at_unix_ms = 'x' WHERE operation_id = 'op-a'");
  EXPECT_EQ(error_of(tl::list_timeline_head_history(kProject, "tl-main")), TimelineError::store_failed);
}

// Two writers of one project that both read the same active row: the switch
// that applies second must not replace the active timeline with an event
// that names a predecessor which is no longer there.
std::string& meanwhile_root() {
  static std::string root;
  return root;
}

std::optional<std::string> move_main_meanwhile(std::string_view point) {
  if (point == "timeline:switch:after_link") {
    EXPECT_TRUE(tl::update_timeline_head("op-meanwhile", kProject, "tl-main", meanwhile_root(), 2500).has_value());
  }
  return std::nullopt;
}

TEST_F(ActiveTimelineTest, ASwitchIsNotAppliedOverAChangeMadeSinceItsEvent) {
  create(kProject, "tl-main", r1, std::nullopt, 1000);
  create(kProject, "tl-side", r2, "tl-main", 1100);
  meanwhile_root() = r3;
  auto switched = testing::run_with(testing::with_fault(&move_main_meanwhile),
                                    [&] { return tl::commit_verified_switch("sw-1", kProject, "tl-side", r2, 2000); });
  EXPECT_EQ(error_of(switched), TimelineError::conflict);
  ASSERT_EQ(operation("op-meanwhile")->first, "PUBLISHED");
  const auto active = tl::active_timeline(kProject)->value();
  EXPECT_EQ(active.timeline_id, "tl-main");
  EXPECT_EQ(active.state_root, r3);
  EXPECT_EQ(operation("sw-1")->first, "PENDING");
  // Repeated now, the switch's event would name another predecessor than
  // the one already in the ledger: the ledger refuses it.
  EXPECT_EQ(error_of(tl::commit_verified_switch("sw-1", kProject, "tl-side", r2, 2000)), TimelineError::conflict);
}

}  // namespace
}  // namespace pavo::timeline_test
