// The bodies of the timeline commands: answers, lists with head histories,
// failures and the task-failure code.
#include <string>

#include "test_support.h"
#include "timeline_fixture.h"
#include "timelines/vellum_timeline_commands.h"

using pavo::testing::error_of;

namespace pavo::timeline_test {
namespace {

namespace tc = vellum_timeline_commands;

// Drives each command through a runtime against the temporary home and real stores of
// TimelineTest, and checks the answer as a struct, as compact JSON or as an error code. States are
// stored first, because a timeline can only point at a root the project has stored. Writers are
// tested for their answers, the list for its histories, and a shut-down runtime for the one code
// that does not come from the store.
class TimelineCommandsTest : public TimelineTest {
 protected:
  // As a member of the derived class it is destroyed before the base's temporary home, so the
  // runtime is gone before its files are. Each test builds its own, which lets one test shut it
  // down without touching the others.
  platform::Runtime runtime_{1, 2};
};

TEST_F(TimelineCommandsTest, WritersAnswerWithAnEmptyHeadHistory) {
  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  // The command takes parent, root, label, time in this order, while tl::create_timeline takes
  // root, label, parent, time. The padded label comes back trimmed as "Main".
  auto created = tc::pavo_vellum_create_timeline(runtime_, {"tl-main", kProject, std::nullopt, r1, " Main ", 1000});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(json::compact(tc::to_json(*created)),
            R"({"timeline_id":"tl-main","project_id":"project-a","parent_timeline_id":null,"fork_state_root":")" + r1 +
                R"(","fork_event_id":"timeline.created:tl-main","created_at_unix_ms":1000,"label":"Main",)"
                R"("status":"ACTIVE","current_state_root":")" + r1 + R"(","head_history":[]})");
  auto moved = tc::pavo_vellum_update_timeline_head(runtime_, {"op-1", kProject, "tl-main", r2, 2000});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->current_state_root, r2);
  // The move to r2 has just been published, yet a writer's answer leaves the history empty; the
  // list is where moves are read back.
  EXPECT_TRUE(moved->head_history.empty());
  // A child is needed for the archive: tl-main, as the first root timeline, is the active one and
  // would be refused.
  auto child = tc::pavo_vellum_create_timeline(runtime_, {"tl-side", kProject, "tl-main", r1, "Side", 1100});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto archived = tc::pavo_vellum_archive_timeline(runtime_, {"op-2", kProject, "tl-side", 3000});
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_EQ(archived->status, "ARCHIVED");
  EXPECT_TRUE(archived->head_history.empty());

  // Store failures are their codes.
  EXPECT_EQ(error_of(tc::pavo_vellum_archive_timeline(runtime_, {"op-2", kProject, "tl-side", 3000})),
            "vellum_timeline_conflict");
  // The unused operation id makes the active timeline the only ground for refusal.
  EXPECT_EQ(error_of(tc::pavo_vellum_archive_timeline(runtime_, {"op-4", kProject, "tl-main", 3000})),
            "vellum_timeline_active_archive_refused");
  // 64 times 'e' is a well-formed root, so it passes the form check and fails because no such
  // state is stored.
  EXPECT_EQ(error_of(tc::pavo_vellum_create_timeline(runtime_, {"tl-x", kProject, "tl-main", std::string(64, 'e'), "x", 1})),
            "vellum_timeline_state_unavailable");
  EXPECT_EQ(error_of(tc::pavo_vellum_update_timeline_head(runtime_, {"op-3", kProject, "tl-none", r1, 1})),
            "vellum_timeline_invalid");
}

TEST_F(TimelineCommandsTest, ListCarriesHeadHistoriesAndIsCompleteOrAnError) {
  EXPECT_EQ(tc::pavo_vellum_list_timelines(runtime_, kProject)->size(), 0u);
  EXPECT_EQ(json::compact(tc::to_json(std::vector<TimelineResult>())), "[]");
  // Two layers: the call succeeds, and the optional inside it is empty. Having no active timeline
  // is not an error.
  EXPECT_EQ(*tc::pavo_vellum_active_timeline(runtime_, kProject), std::nullopt);

  const std::string r1 = state(kProject, "one");
  const std::string r2 = state(kProject, "two");
  create(kProject, "tl-a", r1, std::nullopt, 1000);
  create(kProject, "tl-b", r1, "tl-a", 2000);
  create(kProject, "tl-c", r1, "tl-a", 3000);
  move_head("op-b", kProject, "tl-b", r2, 2500);
  ASSERT_TRUE(tl::archive_timeline("op-c", kProject, "tl-c", 3500).has_value());

  auto listed = tc::pavo_vellum_list_timelines(runtime_, kProject);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE((*listed)[0].head_history.empty());
  // Creation adds no point, so tl-b has just the one from op-b: its id, the new root and the time.
  EXPECT_EQ((*listed)[1].head_history, (std::vector<TimelineHeadHistoryPoint>{{"op-b", r2, 2500}}));
  EXPECT_EQ((*listed)[2].status, "ARCHIVED");
  // Cuts the text at the head_history key; the expected rest ends with the closing brace, which
  // shows that this field comes last.
  EXPECT_EQ(json::compact(tc::to_json((*listed)[1])).substr(json::compact(tc::to_json((*listed)[1])).find("\"head")),
            R"("head_history":[{"operation_id":"op-b","state_root":")" + r2 + R"(","occurred_at_unix_ms":2500}]})");

  auto active = tc::pavo_vellum_active_timeline(runtime_, kProject);
  ASSERT_TRUE(active.has_value() && active->has_value());
  EXPECT_EQ((*active)->timeline_id, "tl-a");

  // A broken head history of the second timeline fails the whole list.
  execute(timeline_db(), "UPDATE vellum_timeline_operations SET occurred_at_unix_ms = 0 WHERE operation_id = 'op-b'");
  // One bad row yields a code, not the two timelines that could still be read.
  EXPECT_EQ(error_of(tc::pavo_vellum_list_timelines(runtime_, kProject)), "vellum_timeline_integrity_failed");
  EXPECT_EQ(error_of(tc::pavo_vellum_list_timelines(runtime_, "")), "vellum_timeline_invalid");
  EXPECT_EQ(error_of(tc::pavo_vellum_active_timeline(runtime_, std::string(257, 'p'))), "vellum_timeline_invalid");
}

TEST_F(TimelineCommandsTest, AJobThatCannotRunIsAFailedTask) {
  runtime_.shutdown();
  EXPECT_EQ(error_of(tc::pavo_vellum_list_timelines(runtime_, kProject)), "vellum_timeline_task_failed");
  EXPECT_EQ(error_of(tc::pavo_vellum_active_timeline(runtime_, kProject)), "vellum_timeline_task_failed");
  // On a running runtime an unknown timeline answers vellum_timeline_invalid, so this code shows
  // that the job never reached the store.
  EXPECT_EQ(error_of(tc::pavo_vellum_archive_timeline(runtime_, {"op", kProject, "tl", 1})),
            "vellum_timeline_task_failed");
}

}  // namespace
}  // namespace pavo::timeline_test
