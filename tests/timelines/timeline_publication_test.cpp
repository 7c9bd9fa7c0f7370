// Two-phase publication: the timeline events, operation rows, head
// compare-and-set, creation and archiving, and calls stopped between phases.
#include <functional>
#include <string>

#include "test_support.h"
#include "timeline_fixture.h"

using pavo::testing::error_of;

namespace pavo::timeline_test {
namespace {

TEST(TimelineEventInput, BuildsExactlyTheGivenFields) {
  const std::string root(64, 'c');
  CanonicalEventInput e = tl::event_input("timeline.created:tl-2", "project-a", "timeline.created", "tl-2", root,
                                          std::string_view("tl-1"), 1700000000123, "create:tl-2");
  EXPECT_EQ(e.event_id, "timeline.created:tl-2");
  EXPECT_EQ(e.project_id, "project-a");
  EXPECT_EQ(e.occurred_at, "1700000000123");
  EXPECT_EQ(e.recorded_at, "1700000000123");
  EXPECT_EQ(e.action, "timeline.created");
  EXPECT_EQ(e.result, "success");
  EXPECT_EQ(e.target_refs, (JsonList{Json{{"kind", "timeline"}, {"ref", "tl-2"}}}));
  EXPECT_EQ(e.state_refs, (JsonList{Json{{"kind", "state_root"}, {"ref", root}}}));
  EXPECT_TRUE(e.evidence_refs.empty());
  EXPECT_TRUE(e.artifact_refs.empty());
  EXPECT_EQ(e.relations, (JsonList{Json{{"kind", "parent_timeline"}, {"ref", "tl-1"}}}));
  EXPECT_EQ(e.sensitivity, "internal");
  EXPECT_EQ(e.identity.producer_type, "PAVO_TIMELINE");
  EXPECT_EQ(e.identity.producer_instance_id, "project-a");
  EXPECT_EQ(e.identity.producer_event_id, "create:tl-2");
  EXPECT_EQ(e.producer, (Json{{"component", "vellum_timeline_v0"}, {"kind", "PAVO_TIMELINE"}}));
  EXPECT_EQ(e.actor, (Json{{"kind", "system"}, {"ref", "pavo-vellum-timeline"}}));

  CanonicalEventInput plain = tl::event_input("e", "p", "timeline.archived", "t", root, std::nullopt, 5, "archive:o");
  EXPECT_TRUE(plain.relations.empty());
  // No clock: the same arguments give the same canonical truth.
  CanonicalEventInput again = tl::event_input("e", "p", "timeline.archived", "t", root, std::nullopt, 5, "archive:o");
  EXPECT_EQ(vellum_store::canonical_json(vellum_store::truth_value(plain)),
            vellum_store::canonical_json(vellum_store::truth_value(again)));
}

TEST_F(TimelineTest, CreationRulesForRootsChildrenIdsAndLabels) {
  const std::string r1 = state(kProject, "one");
  const std::string other_root = state(kOther, "other");

  // A padded label is stored trimmed; 121 bytes that trim to 120 are accepted.
  const std::string label120(120, 'L');
  const TimelineV0 main = create(kProject, "tl-main", r1, std::nullopt, 1000, " " + label120);
  EXPECT_EQ(main.label, label120);
  EXPECT_EQ(main.parent_timeline_id, std::nullopt);
  EXPECT_EQ(main.current_state_root, r1);
  EXPECT_EQ(main.fork_event_id, "timeline.created:tl-main");
  // The first root timeline became the active one, carrying its creation event.
  auto active = *tl::active_timeline(kProject);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->timeline_id, "tl-main");
  EXPECT_EQ(active->switch_event_hash, timeline_row("tl-main")->second);
  EXPECT_EQ(events_for(kProject, "create:tl-main").size(), 1u);

  const TimelineV0 child = create(kProject, "tl-child", r1, "tl-main", 2000);
  EXPECT_EQ(child.parent_timeline_id, std::optional<std::string>("tl-main"));
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id, "tl-main");  // a child never becomes active
  auto truth = json::read_strict(events_for(kProject, "create:tl-child").at(0).at(2));
  ASSERT_TRUE(truth.has_value());
  EXPECT_EQ((*truth)["relations"], Json::parse(R"([{"kind":"parent_timeline","ref":"tl-main"}])"));

  // Replaying an identical creation answers the timeline and records nothing new.
  const auto events_before = timeline_event_count();
  EXPECT_EQ(*tl::create_timeline({"tl-child", kProject, r1, "  label tl-child ", "tl-main", 2000}), child);
  EXPECT_EQ(timeline_event_count(), events_before);

  struct Case {
    const char* what;
    CreateTimelineInput input;
    TimelineError expected;
  };
  const Case cases[] = {
      {"second root", {"tl-root2", kProject, r1, "r2", std::nullopt, 10}, TimelineError::conflict},
      {"replay with other values", {"tl-child", kProject, r1, "label tl-child", "tl-main", 2001},
       TimelineError::conflict},
      {"missing parent", {"tl-x", kProject, r1, "x", std::string("tl-nowhere"), 10}, TimelineError::invalid},
      {"parent of another project", {"tl-x", kOther, other_root, "x", std::string("tl-main"), 10},
       TimelineError::invalid},
      {"id used by another project", {"tl-main", kOther, other_root, "x", std::nullopt, 10},
       TimelineError::store_failed},
      {"label used after trimming", {"tl-x", kProject, r1, "\t" + label120, std::string("tl-main"), 10},
       TimelineError::store_failed},
      {"empty label", {"tl-x", kProject, r1, " \xE2\x80\x83 ", std::string("tl-main"), 10}, TimelineError::invalid},
      {"label too long", {"tl-x", kProject, r1, std::string(121, 'L'), std::string("tl-main"), 10},
       TimelineError::invalid},
      {"upper-case root", {"tl-x", kProject, std::string(64, 'A'), "x", std::string("tl-main"), 10},
       TimelineError::invalid},
      {"zero time", {"tl-x", kProject, r1, "x", std::string("tl-main"), 0}, TimelineError::invalid},
      {"bad parent id", {"tl-x", kProject, r1, "x", std::string("tl main"), 10}, TimelineError::invalid},
      {"root not stored", {"tl-x", kProject, std::string(64, 'd'), "x", std::string("tl-main"), 10},
       TimelineError::state_unavailable},
      {"root of another project", {"tl-x", kProject, other_root, "x", std::string("tl-main"), 10},
       TimelineError::state_unavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(tl::create_timeline(c.input)), c.expected) << c.what;
  }

  // A child of an archived parent, or of a parent still pending, conflicts;
  // so does a second root when the first one is archived (once the project
  // switched away from it).
  ASSERT_TRUE(tl::archive_timeline("op-archive-child", kProject, "tl-child", 3000).has_value());
  EXPECT_EQ(error_of(tl::create_timeline({"tl-grand", kProject, r1, "g", std::string("tl-child"), 10})),
            TimelineError::conflict);
  create(kProject, "tl-side", r1, std::string("tl-main"), 2500);
  ASSERT_TRUE(tl::commit_verified_switch("sw-away", kProject, "tl-side", r1, 2600).has_value());
  ASSERT_TRUE(tl::archive_timeline("op-archive-main", kProject, "tl-main", 3000).has_value());
  EXPECT_EQ(error_of(tl::create_timeline({"tl-root2", kProject, r1, "r2", std::nullopt, 10})),
            TimelineError::conflict);
  {
    FaultAt stop("create:after_pending");
    EXPECT_FALSE(tl::create_timeline({"tl-pend", kOther, other_root, "p", std::nullopt, 10}).has_value());
  }
  EXPECT_EQ(error_of(tl::create_timeline({"tl-kid", kOther, other_root, "k", std::string("tl-pend"), 10})),
            TimelineError::conflict);
}

// History imported from another home can hold the creation event of a
// timeline id that this home's timeline database has never seen. The ledger
// refuses a creation with other values under that id for good; the refused
// creation must not keep its row, which would hold the project's one root
// (and the id and label) so that no timeline could ever be created.
TEST_F(TimelineTest, CreationTheLedgerRefusesForGoodLeavesNoRowBehind) {
  const std::string r1 = state(kProject, "one");
  const std::string r0 = state(kProject, "elsewhere");
  ASSERT_TRUE(vellum_store::ingest(tl::event_input("timeline.created:main", kProject, "timeline.created", "main", r0,
                                                   std::nullopt, 500, "create:main"))
                  .has_value());

  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(tl::create_timeline({"main", kProject, r1, "Main", std::nullopt, 1000})),
              TimelineError::conflict)
        << attempt;
    EXPECT_EQ(timeline_row("main"), std::nullopt) << attempt;
  }
  EXPECT_EQ(tl::active_timeline(kProject)->has_value(), false);

  // Another root timeline, even under the refused label, is created and becomes the active one.
  const TimelineV0 trunk = create(kProject, "trunk", r1, std::nullopt, 1000, "Main");
  EXPECT_EQ(trunk.current_state_root, r1);
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id, "trunk");
  EXPECT_EQ(events_for(kProject, "create:main").size(), 1u);

  // A child whose creation event the ledger refuses leaves no row either.
  const std::string r2 = state(kProject, "two");
  ASSERT_TRUE(vellum_store::ingest(tl::event_input("timeline.created:side", kProject, "timeline.created", "side", r0,
                                                   std::nullopt, 500, "create:side"))
                  .has_value());
  EXPECT_EQ(error_of(tl::create_timeline({"side", kProject, r2, "Side", std::string("trunk"), 2000})),
            TimelineError::conflict);
  EXPECT_EQ(timeline_row("side"), std::nullopt);
  create(kProject, "side-2", r2, std::string("trunk"), 2000, "Side");
}

TEST_F(TimelineTest, ArchivingKeepsHeadAndActiveTimelineAndHappensOnce) {
  const std::string r1 = state(kProject, "one");
  create(kProject, "tl-main", r1);
  create(kProject, "tl-side", r1, std::string("tl-main"), 1100);
  const auto active_before = *tl::active_timeline(kProject);

  auto archived = tl::archive_timeline("op-arch", kProject, "tl-side", 5000);
  ASSERT_TRUE(archived.has_value());
  EXPECT_EQ(archived->status, TimelineStatus::archived);
  EXPECT_EQ(archived->current_state_root, r1);
  EXPECT_EQ(*tl::active_timeline(kProject), active_before);
  auto events = events_for(kProject, "archive:op-arch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0], "timeline.archived:op-arch");
  EXPECT_EQ(operation("op-arch"), std::make_pair(std::string("PUBLISHED"), events[0][1]));
  EXPECT_TRUE(linked(kProject, events[0][1], r1));

  EXPECT_EQ(error_of(tl::archive_timeline("op-arch", kProject, "tl-side", 5000)), TimelineError::conflict);
  EXPECT_EQ(error_of(tl::archive_timeline("op-arch-2", kProject, "tl-side", 5000)), TimelineError::conflict);
  EXPECT_EQ(events_for(kProject, "archive:op-arch").size(), 1u);
  EXPECT_EQ(events_for(kProject, "archive:op-arch-2").size(), 0u);
  EXPECT_EQ(error_of(tl::archive_timeline("op-x", kProject, "tl-none", 5000)), TimelineError::invalid);
  // A head move of an archived timeline conflicts already in its first phase.
  const std::string r2 = state(kProject, "two");
  EXPECT_EQ(error_of(tl::update_timeline_head("op-h", kProject, "tl-side", r2, 6000)), TimelineError::conflict);
  EXPECT_EQ(operation("op-h"), std::nullopt);
}

// The active timeline's head moves with every capture; archived, it could
// never move again. Its archive is refused without a trace, and goes
// through once the project has switched away.
TEST_F(TimelineTest, TheActiveTimelineIsNotArchivedUntilTheProjectSwitchedAway) {
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  create(kProject, "tl-main", r1);
  create(kProject, "tl-side", r1, std::string("tl-main"), 1100);
  const auto events_before = timeline_event_count();

  EXPECT_EQ(error_of(tl::archive_timeline("op-arch", kProject, "tl-main", 5000)),
            TimelineError::active_archive_refused);
  EXPECT_EQ(code(TimelineError::active_archive_refused), "vellum_timeline_active_archive_refused");
  EXPECT_EQ(operation("op-arch"), std::nullopt);
  EXPECT_EQ(timeline_event_count(), events_before);
  EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().status, TimelineStatus::active);
  // Its head still moves, and the active row with it.
  move_head("op-h", kProject, "tl-main", r2, 6000);
  EXPECT_EQ(tl::active_timeline(kProject)->value().state_root, r2);

  ASSERT_TRUE(tl::commit_verified_switch("sw-away", kProject, "tl-side", r1, 7000).has_value());
  auto archived = tl::archive_timeline("op-arch", kProject, "tl-main", 8000);
  ASSERT_TRUE(archived.has_value()) << code(archived.error());
  EXPECT_EQ(archived->status, TimelineStatus::archived);
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id, "tl-side");
}

// A switch to the timeline committed while its archive recorded itself: the
// archive is refused at its commit, and completed by its repetition once the
// project switched away again.
std::optional<std::string> switch_to_side_meanwhile(std::string_view point) {
  if (point == "timeline:archive:after_link") {
    auto switched = tl::commit_verified_switch("sw-meanwhile", kProject, "tl-side",
                                               tl::get_timeline(kProject, "tl-side")->value().current_state_root,
                                               2500);
    EXPECT_TRUE(switched.has_value());
  }
  return std::nullopt;
}

TEST_F(TimelineTest, AnArchiveOvertakenByASwitchToItsTimelineIsRefusedAtItsCommit) {
  const std::string r1 = state(kProject, "one");
  create(kProject, "tl-main", r1);
  create(kProject, "tl-side", r1, std::string("tl-main"), 1100);
  auto refused = testing::run_with(testing::with_fault(&switch_to_side_meanwhile),
                                   [&] { return tl::archive_timeline("op-arch", kProject, "tl-side", 2000); });
  EXPECT_EQ(error_of(refused), TimelineError::active_archive_refused);
  EXPECT_EQ(tl::get_timeline(kProject, "tl-side")->value().status, TimelineStatus::active);
  EXPECT_EQ(tl::active_timeline(kProject)->value().timeline_id, "tl-side");
  EXPECT_EQ(operation("op-arch")->first, "PENDING");

  ASSERT_TRUE(tl::commit_verified_switch("sw-back", kProject, "tl-main", r1, 3000).has_value());
  auto archived = tl::archive_timeline("op-arch", kProject, "tl-side", 2000);
  ASSERT_TRUE(archived.has_value()) << code(archived.error());
  EXPECT_EQ(events_for(kProject, "archive:op-arch").size(), 1u);
  EXPECT_EQ(operation("op-arch")->first, "PUBLISHED");
}

// An archive stopped once its event was in the ledger, repeated after the
// head moved on: the repetition completes it with the head it recorded, so
// the ledger's archive event does not stand for a change that never happens.
TEST_F(TimelineTest, ArchiveStoppedAfterItsEventIsCompletedAfterTheHeadMoved) {
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  create(kProject, "tl-main", r1);
  create(kProject, "tl-side", r1, std::string("tl-main"), 1100);
  {
    FaultAt stop("archive:after_link");
    EXPECT_FALSE(tl::archive_timeline("op-arch", kProject, "tl-side", 5000).has_value());
  }
  move_head("op-h", kProject, "tl-side", r2, 6000);

  auto archived = tl::archive_timeline("op-arch", kProject, "tl-side", 5000);
  ASSERT_TRUE(archived.has_value()) << code(archived.error());
  EXPECT_EQ(archived->status, TimelineStatus::archived);
  EXPECT_EQ(archived->current_state_root, r2);
  auto events = events_for(kProject, "archive:op-arch");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(operation("op-arch"), std::make_pair(std::string("PUBLISHED"), events[0][1]));
  auto verified = vellum_store::verify_project_full(kProject);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->status, "VERIFIED");
}

TEST_F(TimelineTest, CompareAndSetMovesOnlyFromTheExpectedHead) {
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  const std::string r3 = state(kProject, "three");
  create(kProject, "tl-main", r1);

  // To the head it already has: recorded and published all the same.
  auto same = tl::compare_and_set_timeline_head({"op-same", kProject, "tl-main", r1, r1, 1500});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(operation("op-same")->first, "PUBLISHED");
  EXPECT_EQ(events_for(kProject, "head:op-same").size(), 1u);

  // A wrong expected head leaves the operation pending; the right one completes it.
  EXPECT_EQ(error_of(tl::compare_and_set_timeline_head({"op-1", kProject, "tl-main", r2, r2, 2000})),
            TimelineError::conflict);
  EXPECT_EQ(operation("op-1")->first, "PENDING");
  EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().current_state_root, r1);
  auto moved = tl::compare_and_set_timeline_head({"op-1", kProject, "tl-main", r1, r2, 2000});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->current_state_root, r2);
  auto events = events_for(kProject, "head:op-1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0], "timeline.head.updated:op-1");
  EXPECT_EQ(operation("op-1"), std::make_pair(std::string("PUBLISHED"), events[0][1]));
  EXPECT_TRUE(linked(kProject, events[0][1], r2));
  // The active timeline's row moved along with its head.
  auto active = *tl::active_timeline(kProject);
  EXPECT_EQ(active->state_root, r2);
  EXPECT_EQ(active->switched_at_unix_ms, 2000);
  EXPECT_EQ(active->switch_event_hash, events[0][1]);

  // Replays: the head update answers the timeline again; the old expected root conflicts.
  EXPECT_EQ(*tl::update_timeline_head("op-1", kProject, "tl-main", r2, 2000), *moved);
  EXPECT_EQ(error_of(tl::compare_and_set_timeline_head({"op-1", kProject, "tl-main", r1, r2, 2000})),
            TimelineError::conflict);
  EXPECT_EQ(events_for(kProject, "head:op-1").size(), 1u);

  struct Case {
    const char* what;
    CompareAndSetTimelineHeadInput input;
    TimelineError expected;
  };
  const std::string foreign = state(kOther, "foreign");
  const Case cases[] = {
      {"same id, other root", {"op-1", kProject, "tl-main", r2, r3, 2000}, TimelineError::conflict},
      {"same id, other kind", {"op-switch", kProject, "tl-main", r2, r2, 2500}, TimelineError::conflict},
      {"same id, other project", {"op-1", kOther, "tl-other", foreign, foreign, 2000}, TimelineError::conflict},
      {"new head not stored", {"op-2", kProject, "tl-main", r2, std::string(64, 'e'), 1}, TimelineError::state_unavailable},
      {"new head of another project", {"op-2", kProject, "tl-main", r2, foreign, 1}, TimelineError::state_unavailable},
      {"unknown timeline", {"op-2", kProject, "tl-none", r2, r3, 1}, TimelineError::invalid},
      {"bad expected root", {"op-2", kProject, "tl-main", "nope", r3, 1}, TimelineError::invalid},
      {"bad operation id", {"op 2", kProject, "tl-main", r2, r3, 1}, TimelineError::invalid},
      {"zero time", {"op-2", kProject, "tl-main", r2, r3, 0}, TimelineError::invalid},
  };
  create(kOther, "tl-other", foreign);
  // A switch that re-points the project at its own timeline holds "op-switch".
  ASSERT_TRUE(tl::commit_verified_switch("op-switch", kProject, "tl-main", r2, 2500).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(tl::compare_and_set_timeline_head(c.input)), c.expected) << c.what;
  }
  EXPECT_EQ(operation("op-2"), std::nullopt);  // refused before any row was written

  // A timeline whose creation is still pending cannot move.
  {
    FaultAt stop("create:after_ingest");
    EXPECT_FALSE(tl::create_timeline({"tl-pend", kProject, r1, "pending", std::string("tl-main"), 10}).has_value());
  }
  EXPECT_EQ(error_of(tl::compare_and_set_timeline_head({"op-p", kProject, "tl-pend", r1, r2, 10})),
            TimelineError::invalid);
}

// Repeating an old, published head move after the head moved on must not
// carry the head back to the old root: the ledger would not know of it.
TEST_F(TimelineTest, ReplayOfAnOldHeadMoveDoesNotRewindTheHead) {
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  create(kProject, "tl-main", r1);
  move_head("op-to-r2", kProject, "tl-main", r2, 2000);
  move_head("op-back-to-r1", kProject, "tl-main", r1, 3000);
  const auto active = *tl::active_timeline(kProject);
  EXPECT_EQ(error_of(tl::update_timeline_head("op-to-r2", kProject, "tl-main", r2, 2000)), TimelineError::conflict);
  EXPECT_EQ(tl::get_timeline(kProject, "tl-main")->value().current_state_root, r1);
  EXPECT_EQ(*tl::active_timeline(kProject), active);
}

TEST_F(TimelineTest, EnsureRestorableStateRefusesForeignAndDamagedStates) {
  const std::string r1 = state(kProject, "one");
  const std::string foreign = state(kOther, "foreign only");
  EXPECT_TRUE(tl::ensure_restorable_state(kProject, r1).has_value());
  EXPECT_EQ(error_of(tl::ensure_restorable_state(kProject, foreign)), TimelineError::state_unavailable);
  EXPECT_EQ(error_of(tl::ensure_restorable_state(kProject, "ABC")), TimelineError::invalid);
  execute(state_db(), "DELETE FROM vellum_state_blobs WHERE blob_hash = ?1", {sha256_hex("one")});
  EXPECT_EQ(error_of(tl::ensure_restorable_state(kProject, r1)), TimelineError::state_unavailable);
}

// ---- calls stopped between the phases of a publication -----------------------------------

struct Publication {
  const char* name;
  // Brings the stores to the point before the call.
  std::function<void(TimelineTest&, const std::string& r1, const std::string& r2)> setup;
  // The call itself; answers whether it succeeded.
  std::function<bool(const std::string& r1, const std::string& r2)> call;
  // What readers must show while the call is unfinished, and once it is done.
  std::function<bool(const std::string& r1, const std::string& r2)> done;
  const char* operation_id;     // its row, or nothing for a creation
  const char* producer_event;   // the ledger identity of its event
  const char* timeline_id;      // the row of a creation
};

class PublicationCrash : public TimelineTest,
                         public ::testing::WithParamInterface<std::tuple<int, const char*>> {};

const Publication& publication(int index) {
  static const Publication all[] = {
      {"create",
       [](TimelineTest&, const std::string&, const std::string&) {},
       [](const std::string& r1, const std::string&) {
         return tl::create_timeline({"tl-main", kProject, r1, "Main", std::nullopt, 1000}).has_value();
       },
       [](const std::string& r1, const std::string&) {
         auto t = tl::get_timeline(kProject, "tl-main");
         auto a = tl::active_timeline(kProject);
         return t && t->has_value() && a && a->has_value() && (*a)->state_root == r1;
       },
       nullptr, "create:tl-main", "tl-main"},
      {"archive",
       [](TimelineTest&, const std::string& r1, const std::string&) {
         ASSERT_TRUE(tl::create_timeline({"tl-main", kProject, r1, "Main", std::nullopt, 1000}).has_value());
         ASSERT_TRUE(tl::create_timeline({"tl-side", kProject, r1, "Side", "tl-main", 1100}).has_value());
       },
       [](const std::string&, const std::string&) {
         return tl::archive_timeline("op-arch", kProject, "tl-side", 2000).has_value();
       },
       [](const std::string&, const std::string&) {
         return tl::get_timeline(kProject, "tl-side")->value().status == TimelineStatus::archived;
       },
       "op-arch", "archive:op-arch", nullptr},
      {"head",
       [](TimelineTest&, const std::string& r1, const std::string&) {
         ASSERT_TRUE(tl::create_timeline({"tl-main", kProject, r1, "Main", std::nullopt, 1000}).has_value());
       },
       [](const std::string&, const std::string& r2) {
         return tl::update_timeline_head("op-head", kProject, "tl-main", r2, 2000).has_value();
       },
       [](const std::string&, const std::string& r2) {
         return tl::get_timeline(kProject, "tl-main")->value().current_state_root == r2 &&
                tl::active_timeline(kProject)->value().state_root == r2 &&
                tl::list_timeline_head_history(kProject, "tl-main")->size() == 1;
       },
       "op-head", "head:op-head", nullptr},
      {"switch",
       [](TimelineTest&, const std::string& r1, const std::string& r2) {
         ASSERT_TRUE(tl::create_timeline({"tl-main", kProject, r1, "Main", std::nullopt, 1000}).has_value());
         ASSERT_TRUE(tl::create_timeline({"tl-side", kProject, r2, "Side", "tl-main", 1100}).has_value());
       },
       [](const std::string&, const std::string& r2) {
         return tl::commit_verified_switch("op-switch", kProject, "tl-side", r2, 2000).has_value();
       },
       [](const std::string&, const std::string& r2) {
         auto a = tl::active_timeline(kProject)->value();
         return a.timeline_id == "tl-side" && a.state_root == r2;
       },
       "op-switch", "switch:op-switch", nullptr},
  };
  return all[index];
}

TEST_P(PublicationCrash, RepeatingTheCallCompletesItOnce) {
  const Publication& p = publication(std::get<0>(GetParam()));
  const std::string point = std::get<1>(GetParam());
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  p.setup(*this, r1, r2);
  const auto events_before = timeline_event_count();

  {
    FaultAt stop(point == "ledger" ? point : std::string(p.name) + ":" + point);
    EXPECT_FALSE(p.call(r1, r2));
  }
  EXPECT_FALSE(p.done(r1, r2)) << "readers see an unfinished change";
  if (p.operation_id) {
    EXPECT_EQ(operation(p.operation_id)->first, "PENDING");
  } else {
    EXPECT_EQ(timeline_row(p.timeline_id)->first, "PENDING");
  }
  const bool event_expected = point != "ledger" && point != std::string("after_pending");
  EXPECT_EQ(events_for(kProject, p.producer_event).size(), event_expected ? 1u : 0u);

  ASSERT_TRUE(p.call(r1, r2));
  EXPECT_TRUE(p.done(r1, r2));
  auto events = events_for(kProject, p.producer_event);
  ASSERT_EQ(events.size(), 1u);
  const std::string hash = events[0][1];
  if (p.operation_id) {
    EXPECT_EQ(operation(p.operation_id), std::make_pair(std::string("PUBLISHED"), hash));
  } else {
    EXPECT_EQ(timeline_row(p.timeline_id), std::make_pair(std::string("PUBLISHED"), hash));
  }
  EXPECT_EQ(timeline_event_count(), events_before + 1);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, PublicationCrash,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3),
                                            ::testing::Values("after_pending", "ledger", "after_ingest",
                                                              "after_link", "before_commit")),
                         [](const auto& info) {
                           return std::string(publication(std::get<0>(info.param)).name) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
}  // namespace pavo::timeline_test
