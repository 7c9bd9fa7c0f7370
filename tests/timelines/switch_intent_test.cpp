// The switch intent of a project: every transition of its row, interrupted
// endings, and the discard of a stale intent whatever its operation id.
#include <algorithm>
#include <functional>
#include <string>

#include "stores/project_run_mark.h"
#include "test_support.h"
#include "timeline_fixture.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::timeline_test {
namespace {

enum class Row { none, prepared, completed };

class SwitchIntentTest : public TimelineTest {
 public:
  void SetUp() override {
    r1 = state(kProject, "one");
    r2 = state(kProject, "two");
    r3 = state(kProject, "three");
    create(kProject, "tl-main", r1, std::nullopt, 1000);
    create(kProject, "tl-side", r2, "tl-main", 1100);
  }

  PrepareSwitchIntentInput input(const std::string& op = "sw-1") const {
    return {op, kProject, "tl-main", r1, "tl-side", r2, kRestoreId, kPlanHash, 5000};
  }

  void bring_to(Row row, const std::string& op = "sw-1") {
    if (row == Row::none) return;
    ASSERT_TRUE(tl::prepare_switch_intent(input(op)).has_value());
    if (row == Row::completed) {
      ASSERT_TRUE(tl::mark_switch_restore_completed(kProject, kRestoreId, kPlanHash));
    }
  }

  Row row_now() {
    auto intent = tl::switch_intent(kProject);
    EXPECT_TRUE(intent.has_value());
    if (!intent || !intent->has_value()) return Row::none;
    return (*intent)->status == SwitchIntentStatus::prepared ? Row::prepared : Row::completed;
  }

  std::string r1, r2, r3;
};

struct Transition {
  const char* what;
  Row from;
  std::function<std::optional<TimelineError>(SwitchIntentTest&)> call;
  std::optional<TimelineError> expected;
  Row to;
};

std::optional<TimelineError> prepare_at(SwitchIntentTest& f, std::int64_t created_at) {
  auto in = f.input();
  in.created_at_unix_ms = created_at;
  return outcome_of(tl::prepare_switch_intent(in));
}

const std::string kOtherPlan(64, 'c');

const std::vector<Transition>& transitions() {
  static const std::vector<Transition> table = {
      {"prepare", Row::none, [](auto& f) { return prepare_at(f, 5000); }, std::nullopt, Row::prepared},
      {"prepare_again_prepared", Row::prepared, [](auto& f) { return prepare_at(f, 5000); }, std::nullopt,
       Row::prepared},
      {"prepare_again_completed", Row::completed, [](auto& f) { return prepare_at(f, 5000); }, std::nullopt,
       Row::completed},
      {"prepare_other_values_prepared", Row::prepared, [](auto& f) { return prepare_at(f, 5001); },
       TimelineError::conflict, Row::prepared},
      {"prepare_other_values_completed", Row::completed, [](auto& f) { return prepare_at(f, 5001); },
       TimelineError::conflict, Row::completed},
      {"mark", Row::prepared,
       [](auto&) { return outcome_of(tl::mark_switch_restore_completed(kProject, kRestoreId, kPlanHash)); },
       std::nullopt, Row::completed},
      {"mark_again", Row::completed,
       [](auto&) { return outcome_of(tl::mark_switch_restore_completed(kProject, kRestoreId, kPlanHash)); },
       std::nullopt, Row::completed},
      {"mark_other_plan", Row::prepared,
       [](auto&) { return outcome_of(tl::mark_switch_restore_completed(kProject, kRestoreId, kOtherPlan)); },
       TimelineError::conflict, Row::prepared},
      {"mark_without_intent", Row::none,
       [](auto&) { return outcome_of(tl::mark_switch_restore_completed(kProject, kRestoreId, kPlanHash)); },
       TimelineError::invalid, Row::none},
      {"finish", Row::completed, [](auto&) { return outcome_of(tl::finish_switch_intent(kProject, "sw-1", 7000)); },
       std::nullopt, Row::none},
      {"finish_prepared", Row::prepared,
       [](auto&) { return outcome_of(tl::finish_switch_intent(kProject, "sw-1", 7000)); }, TimelineError::conflict,
       Row::prepared},
      {"finish_other_operation", Row::completed,
       [](auto&) { return outcome_of(tl::finish_switch_intent(kProject, "sw-9", 7000)); }, TimelineError::conflict,
       Row::completed},
      {"finish_without_intent", Row::none,
       [](auto&) { return outcome_of(tl::finish_switch_intent(kProject, "sw-1", 7000)); }, TimelineError::invalid,
       Row::none},
      {"cancel", Row::prepared,
       [](auto&) { return outcome_of(tl::cancel_prepared_switch_intent(kProject, "sw-1", kRestoreId, kPlanHash)); },
       std::nullopt, Row::none},
      {"cancel_completed", Row::completed,
       [](auto&) { return outcome_of(tl::cancel_prepared_switch_intent(kProject, "sw-1", kRestoreId, kPlanHash)); },
       TimelineError::conflict, Row::completed},
      {"cancel_other_restore", Row::prepared,
       [](auto&) { return outcome_of(tl::cancel_prepared_switch_intent(kProject, "sw-1", kRestoreId, kOtherPlan)); },
       TimelineError::conflict, Row::prepared},
      {"cancel_without_intent", Row::none,
       [](auto&) { return outcome_of(tl::cancel_prepared_switch_intent(kProject, "sw-1", kRestoreId, kPlanHash)); },
       std::nullopt, Row::none},
      {"discard_at_source_prepared", Row::prepared,
       [](auto& f) { return outcome_of(tl::discard_stale_switch_intent_at_source(kProject, f.r1)); }, std::nullopt,
       Row::none},
      {"discard_at_source_completed", Row::completed,
       [](auto& f) { return outcome_of(tl::discard_stale_switch_intent_at_source(kProject, f.r1)); }, std::nullopt,
       Row::none},
      {"discard_at_third_root", Row::completed,
       [](auto& f) { return outcome_of(tl::discard_stale_switch_intent_at_source(kProject, f.r3)); }, std::nullopt,
       Row::none},
      {"discard_at_target_root", Row::prepared,
       [](auto& f) { return outcome_of(tl::discard_stale_switch_intent_at_source(kProject, f.r2)); },
       TimelineError::conflict, Row::prepared},
      {"discard_without_intent", Row::none,
       [](auto& f) { return outcome_of(tl::discard_stale_switch_intent_at_source(kProject, f.r1)); }, std::nullopt,
       Row::none},
  };
  return table;
}

class IntentTransition : public SwitchIntentTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IntentTransition, LeadsToItsState) {
  const Transition& t = transitions().at(GetParam());
  bring_to(t.from);
  EXPECT_EQ(t.call(*this), t.expected);
  EXPECT_EQ(row_now(), t.to);
  // A finished switch leaves the target active at its root.
  if (std::string_view(t.what) == "finish") {
    const auto active = tl::active_timeline(kProject)->value();
    EXPECT_EQ(active.timeline_id, "tl-side");
    EXPECT_EQ(active.state_root, r2);
  }
}

INSTANTIATE_TEST_SUITE_P(StateTable, IntentTransition, ::testing::Range<std::size_t>(0, transitions().size()),
                         [](const auto& info) { return std::string(transitions().at(info.param).what); });

TEST_F(SwitchIntentTest, PrepareChecksSourceTargetAndTexts) {
  struct Case {
    const char* what;
    std::function<void(PrepareSwitchIntentInput&)> change;
    TimelineError expected;
  };
  const Case cases[] = {
      {"same source and target", [](auto& in) { in.target_timeline_id = in.source_timeline_id; }, TimelineError::invalid},
      {"upper-case restore id", [](auto& in) { in.restore_id = std::string(64, 'A'); }, TimelineError::invalid},
      {"short plan hash", [](auto& in) { in.restore_plan_hash = "abc"; }, TimelineError::invalid},
      {"zero time", [](auto& in) { in.created_at_unix_ms = 0; }, TimelineError::invalid},
      {"source is not active", [](auto& in) { in.source_timeline_id = "tl-other"; }, TimelineError::conflict},
      {"source at another root", [this](auto& in) { in.source_state_root = r3; }, TimelineError::conflict},
      {"target head differs", [this](auto& in) { in.target_state_root = r3; }, TimelineError::conflict},
      {"target missing", [](auto& in) { in.target_timeline_id = "tl-none"; }, TimelineError::invalid},
  };
  for (const auto& c : cases) {
    auto in = input();
    c.change(in);
    EXPECT_EQ(error_of(tl::prepare_switch_intent(in)), c.expected) << c.what;
  }
  ASSERT_TRUE(tl::archive_timeline("op-arch", kProject, "tl-side", 2000).has_value());
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input())), TimelineError::conflict);
  EXPECT_EQ(*tl::switch_intent(kProject), std::nullopt);
}

// History imported from another home can hold a switch event under an
// operation id this home never used. Finishing a switch under that id could
// never record it, and its intent, left with the folder already restored,
// would hold every later switch; so the intent is refused before anything
// of the switch happens. An id this home began itself is not affected.
TEST_F(SwitchIntentTest, AnOperationIdWhoseSwitchAnotherHistoryRecordedIsRefused) {
  ASSERT_TRUE(vellum_store::ingest(tl::event_input("timeline.switched:sw-1", kProject, "timeline.switched", "tl-side",
                                                   r2, std::nullopt, 700, "switch:sw-1"))
                  .has_value());
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input("sw-1"))), TimelineError::conflict);
  EXPECT_EQ(row_now(), Row::none);

  bring_to(Row::completed, "sw-2");
  auto finished = tl::finish_switch_intent(kProject, "sw-2", 6000);
  ASSERT_TRUE(finished.has_value()) << code(finished.error());
  EXPECT_EQ(finished->timeline_id, "tl-side");
  EXPECT_EQ(row_now(), Row::none);
}

// Operation ids are keys over every project of the home, and a page may
// use one again. A switch under an id that already names another operation
// (a head move of another project, or a switch of this project finished
// long ago) could never record itself once its folder was restored, and its
// intent would hold every later switch; so it is refused before anything
// of the switch happens, and another id still switches.
TEST_F(SwitchIntentTest, AnOperationIdThatNamesAnotherOperationIsRefused) {
  const std::string other_root = state(kOther, "other one");
  const std::string other_next = state(kOther, "other two");
  create(kOther, "tl-other", other_root, std::nullopt, 1000);
  move_head("sw-taken", kOther, "tl-other", other_next, 1200);
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input("sw-taken"))), TimelineError::conflict);
  EXPECT_EQ(row_now(), Row::none);

  bring_to(Row::completed, "sw-1");
  ASSERT_TRUE(tl::finish_switch_intent(kProject, "sw-1", 6000).has_value());
  ASSERT_TRUE(tl::prepare_switch_intent({"sw-2", kProject, "tl-side", r2, "tl-main", r1, kRestoreId, kPlanHash, 7000})
                  .has_value());
  ASSERT_TRUE(tl::mark_switch_restore_completed(kProject, kRestoreId, kPlanHash));
  ASSERT_TRUE(tl::finish_switch_intent(kProject, "sw-2", 7500).has_value());
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input("sw-1"))), TimelineError::conflict);
  EXPECT_EQ(row_now(), Row::none);

  bring_to(Row::completed, "sw-3");
  auto finished = tl::finish_switch_intent(kProject, "sw-3", 8000);
  ASSERT_TRUE(finished.has_value()) << code(finished.error());
  EXPECT_EQ(finished->timeline_id, "tl-side");
}

// Event ids are keys over the whole ledger, and a switch's event id holds
// only its operation id: history of another project, imported from another
// home, can hold it under that project's identity. Such a switch could
// never be recorded either, so it is refused before anything happens.
TEST_F(SwitchIntentTest, AnOperationIdWhoseSwitchEventIdAnotherProjectHoldsIsRefused) {
  ASSERT_TRUE(vellum_store::ingest(tl::event_input("timeline.switched:sw-1", kOther, "timeline.switched", "tl-q",
                                                   std::string(64, 'd'), std::nullopt, 700, "switch:sw-1"))
                  .has_value());
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input("sw-1"))), TimelineError::conflict);
  EXPECT_EQ(row_now(), Row::none);

  bring_to(Row::completed, "sw-2");
  auto finished = tl::finish_switch_intent(kProject, "sw-2", 6000);
  ASSERT_TRUE(finished.has_value()) << code(finished.error());
  EXPECT_EQ(finished->timeline_id, "tl-side");
}

TEST_F(SwitchIntentTest, StoredIntentReadsBackAndRefusesAnUnknownStatus) {
  auto prepared = tl::prepare_switch_intent(input());
  ASSERT_TRUE(prepared.has_value());
  const SwitchIntentV0 expected{"sw-1", kProject, "tl-main", r1, "tl-side", r2, kRestoreId, kPlanHash,
                                SwitchIntentStatus::prepared, 5000};
  EXPECT_EQ(*prepared, expected);
  EXPECT_EQ(*tl::switch_intent(kProject), expected);
  // One switch per project: another operation is refused while it lasts.
  EXPECT_EQ(error_of(tl::prepare_switch_intent(input("sw-2"))), TimelineError::conflict);
  execute(timeline_db(), "UPDATE vellum_switch_intent SET status = 'HALF_DONE'");
  EXPECT_EQ(error_of(tl::switch_intent(kProject)), TimelineError::store_failed);
}

// A finish stopped while it recorded its switch (operation row written, event
// stored, linked, publication rolled back) or after it, before it deleted the
// intent. A later finish, whatever its time, completes it at the first one's.
class FinishStoppedTest : public SwitchIntentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FinishStoppedTest, ALaterFinishCompletesItAtTheFirstTime) {
  const std::string point = GetParam();
  bring_to(Row::completed);
  {
    FaultAt stop(point);
    EXPECT_EQ(error_of(tl::finish_switch_intent(kProject, "sw-1", 7000)), TimelineError::store_failed);
  }
  // The intent still waits; the switch is in place only once it was recorded.
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id,
            point == "finish:after_commit" ? "tl-side" : "tl-main");
  EXPECT_EQ(row_now(), Row::completed);
  auto finished = tl::finish_switch_intent(kProject, "sw-1", 7001);
  ASSERT_TRUE(finished.has_value()) << point;
  EXPECT_EQ(finished->timeline_id, "tl-side");
  EXPECT_EQ(finished->state_root, r2);
  EXPECT_EQ(finished->switched_at_unix_ms, 7000);
  EXPECT_EQ(row_now(), Row::none);
  EXPECT_EQ(events_for(kProject, "switch:sw-1").size(), 1u);
  // Once the target is active, an intent left at the source is not stale.
  ASSERT_TRUE(tl::prepare_switch_intent({"sw-2", kProject, "tl-side", r2, "tl-main", r1, kRestoreId, kPlanHash, 8000})
                  .has_value());
  ASSERT_TRUE(tl::commit_verified_switch("sw-3", kProject, "tl-main", r1, 8500).has_value());
  EXPECT_EQ(error_of(tl::discard_stale_switch_intent_at_source(kProject, r3)), TimelineError::conflict);
}

INSTANTIATE_TEST_SUITE_P(EachPoint, FinishStoppedTest,
                         ::testing::Values("switch:after_pending", "switch:after_ingest", "switch:after_link",
                                           "switch:before_commit", "finish:after_commit"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ':', '_');
                           return name;
                         });

// An operation of another kind under the intent's id is not taken for its
// switch: its time is not borrowed, and the finish is refused.
TEST_F(SwitchIntentTest, AFinishBorrowsNoTimeFromAnotherKindOfOperation) {
  create(kProject, "tl-other", r3, "tl-main", 1200);
  bring_to(Row::completed);
  ASSERT_TRUE(tl::archive_timeline("sw-1", kProject, "tl-other", 6500).has_value());
  EXPECT_EQ(error_of(tl::finish_switch_intent(kProject, "sw-1", 7000)), TimelineError::conflict);
  EXPECT_EQ(row_now(), Row::completed);
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id, "tl-main");
}

TEST_F(SwitchIntentTest, DiscardingAtTheSourceMovesTheSourceHeadWhenTheFolderLeftIt) {
  bring_to(Row::prepared);
  // At the source root: deleted, nothing recorded.
  const auto events = timeline_event_count();
  EXPECT_EQ(*tl::discard_stale_switch_intent_at_source(kProject, r1), true);
  EXPECT_EQ(timeline_event_count(), events);

  // At a third root that is not stored: refused, the intent stays.
  bring_to(Row::prepared);
  EXPECT_EQ(error_of(tl::discard_stale_switch_intent_at_source(kProject, std::string(64, 'e'))),
            TimelineError::state_unavailable);
  EXPECT_EQ(row_now(), Row::prepared);

  // At a stored third root, interrupted after the head move: the repeat
  // finds the active row at the observed root and deletes the intent.
  {
    FaultAt stop("discard:after_recover");
    EXPECT_EQ(error_of(tl::discard_stale_switch_intent_at_source(kProject, r3)), TimelineError::store_failed);
  }
  EXPECT_EQ(row_now(), Row::prepared);
  EXPECT_EQ(*tl::discard_stale_switch_intent_at_source(kProject, r3), true);
  EXPECT_EQ(row_now(), Row::none);
  auto events_of_recovery = events_for(kProject, "head:recover-sw-1");
  ASSERT_EQ(events_of_recovery.size(), 1u);
  EXPECT_EQ(tl::list_timeline_head_history(kProject, "tl-main")->back(),
            (TimelineHeadHistoryPoint{"recover-sw-1", r3, 5001}));
  const auto active = tl::active_timeline(kProject)->value();
  EXPECT_EQ(active.state_root, r3);
  EXPECT_EQ(active.switch_event_hash, events_of_recovery[0][1]);
}

TEST_F(SwitchIntentTest, TheIntentOfARunningSwitchIsNeverDiscarded) {
  bring_to(Row::prepared);
  {
    // A switch runs: it holds the project's claim.
    auto claim = project_run_mark::take(kProject, RunMarkKind::switch_claim);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(error_of(tl::discard_stale_switch_intent_at_source(kProject, r1)), TimelineError::conflict);
    EXPECT_EQ(row_now(), Row::prepared);
    // The holder itself may discard it; the claim stays its own.
    EXPECT_EQ(*tl::discard_stale_switch_intent_at_source(kProject, r1, *claim), true);
    EXPECT_EQ(row_now(), Row::none);
    EXPECT_EQ(project_run_mark::is_held(kProject, RunMarkKind::switch_claim), true);
    // The restore's run mark is another file.
    EXPECT_EQ(project_run_mark::is_held(kProject), false);
  }
  // Without a switch, an intent at the source is stale.
  bring_to(Row::prepared);
  EXPECT_EQ(*tl::discard_stale_switch_intent_at_source(kProject, r1), true);
}

// The switch accepts operation ids of up to 192 bytes; "recover-" and such an
// id would pass the identifier limit, yet the stale intent must still leave.
TEST_F(SwitchIntentTest, AnIntentWithTheLongestOperationIdCanBeDiscarded) {
  for (std::size_t length : {184u, 185u, 192u}) {
    SCOPED_TRACE(length);
    const std::string op(length, 'q');
    const std::string root = state(kProject, "third " + std::to_string(length));
    auto in = input(op);
    in.source_state_root = tl::active_timeline(kProject)->value().state_root;
    ASSERT_TRUE(tl::prepare_switch_intent(in).has_value());
    EXPECT_EQ(*tl::discard_stale_switch_intent_at_source(kProject, root), true);
    EXPECT_EQ(row_now(), Row::none);
    const std::string recovery = tl::recovery_operation_id(kProject, op);
    EXPECT_TRUE(tl::valid_identifier(recovery));
    EXPECT_EQ(events_for(kProject, "head:" + recovery).size(), 1u);
    EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().current_state_root, root);
  }
  EXPECT_EQ(tl::recovery_operation_id(kProject, std::string(184, 'q')), "recover-" + std::string(184, 'q'));
  // A long id's recovery is derived from the whole id and the project.
  const std::string long_a = std::string(191, 'q') + "a";
  const std::string long_b = std::string(191, 'q') + "b";
  EXPECT_NE(tl::recovery_operation_id(kProject, long_a), tl::recovery_operation_id(kProject, long_b));
  EXPECT_NE(tl::recovery_operation_id(kProject, long_a), tl::recovery_operation_id(kOther, long_a));
  EXPECT_EQ(tl::recovery_operation_id(kProject, long_a).rfind("recover-", 0), 0u);
}

}  // namespace
}  // namespace pavo::timeline_test
