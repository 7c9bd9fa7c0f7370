#include <string>
#include <vector>

#include "merge_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using Points = std::vector<AncestryPoint>;

class BaseTest : public MergeTest {
 protected:
  void SetUp() override {
    for (auto* root : {&s0_, &s1_, &s2_, &s3_, &a1_, &b1_}) {
      *root = state("content " + std::to_string(root - &s0_));
    }
  }
  std::string s0_, s1_, s2_, s3_, a1_, b1_;
};

TEST_F(BaseTest, TwoForksOfTheParentsHeadHaveThatStateAsBase) {
  create("main", s0_, std::nullopt, 1000);
  move_head("main", s1_, 2000);
  create("child-a", s1_, "main", 3000);
  move_head("child-a", a1_, 4000);
  create("child-b", s1_, "main", 3500);
  move_head("child-b", b1_, 4500);

  EXPECT_EQ(vm::ancestry_points_at_state(kProject, "child-a", a1_),
            (Points{{a1_, 4000, 0}, {s1_, 3000, 0}, {s0_, 1000, 1}}));
  auto base = vm::resolve_merge_base_for_states(kProject, "child-a", a1_, "child-b", b1_);
  ASSERT_TRUE(base.has_value()) << code(base.error());
  EXPECT_EQ(*base, s1_);
  // A side may also name an older state of its timeline.
  EXPECT_EQ(vm::resolve_merge_base_for_states(kProject, "child-a", s1_, "child-b", b1_), s1_);
}

TEST_F(BaseTest, ParentContributesWhatItsHeadReachedUntilTheChildWasCreated) {
  create("main", s0_, std::nullopt, 1000);
  move_head("main", s1_, 2000);
  move_head("main", s2_, 3000);
  move_head("main", s3_, 5000);  // after the child: not in its ancestry
  create("child", s1_, "main", 4000);

  // No head move of its own: the head is dated at the creation. S2 is there
  // although the child forked from the older S1: the cutoff is a time.
  const Points expected{{s1_, 4000, 0}, {s2_, 3000, 1}, {s1_, 2000, 1}, {s0_, 1000, 1}};
  EXPECT_EQ(vm::ancestry_points(kProject, "child", s1_), expected);
  EXPECT_EQ(vm::ancestry_points_at_state(kProject, "child", s1_), expected);
  EXPECT_EQ(error_of(vm::ancestry_points_at_state(kProject, "child", s3_)), MergeError::timeline_unavailable);
  EXPECT_EQ(error_of(vm::ancestry_points(kProject, "child", "ABC")), MergeError::invalid);
}

TEST_F(BaseTest, SelectedStateReachedTwiceIsCutAtItsLatestOccurrence) {
  create("main", s0_, std::nullopt, 1000);
  move_head("main", s1_, 2000);
  move_head("main", s2_, 3000);
  move_head("main", s1_, 4000);
  move_head("main", s3_, 5000);

  EXPECT_EQ(vm::ancestry_points(kProject, "main", s1_),
            (Points{{s3_, 5000, 0}, {s1_, 4000, 0}, {s2_, 3000, 0}, {s1_, 2000, 0}, {s0_, 1000, 0}}));
  EXPECT_EQ(vm::ancestry_points_at_state(kProject, "main", s1_),
            (Points{{s1_, 4000, 0}, {s2_, 3000, 0}, {s1_, 2000, 0}, {s0_, 1000, 0}}));
}

TEST_F(BaseTest, CutKeepsEveryPointOfFartherTimelines) {
  // Points of a parent later than the selected point of the child stay.
  const Points points{{a1_, 900, 0}, {s3_, 800, 1}, {s2_, 700, 0}, {s1_, 600, 1}};
  EXPECT_EQ(vm::ancestry_at_selected_state(points, s2_), (Points{{s3_, 800, 1}, {s2_, 700, 0}, {s1_, 600, 1}}));
  // Dropping points can bring two of one root together: one stays.
  const Points repeated{{s1_, 900, 1}, {a1_, 800, 0}, {s1_, 700, 1}, {b1_, 600, 0}};
  EXPECT_EQ(vm::ancestry_at_selected_state(repeated, b1_), (Points{{s1_, 900, 1}, {b1_, 600, 0}}));
}

TEST_F(BaseTest, ParentChainThatLoopsIsAnIntegrityFailure) {
  create("main", s0_, std::nullopt, 1000);
  create("child", s0_, "main", 2000);
  execute(timeline_db(), "UPDATE vellum_timelines SET parent_timeline_id = 'child' WHERE timeline_id = 'main'");
  EXPECT_EQ(error_of(vm::ancestry_points(kProject, "child", s0_)), MergeError::integrity_failed);
  EXPECT_EQ(error_of(vm::resolve_merge_base_for_states(kProject, "child", s0_, "main", s1_)),
            MergeError::integrity_failed);
}

TEST_F(BaseTest, MissingParentIsTimelineUnavailable) {
  create("main", s0_, std::nullopt, 1000);
  create("child", s0_, "main", 2000);
  execute(timeline_db(), "UPDATE vellum_timelines SET parent_timeline_id = 'gone' WHERE timeline_id = 'child'");
  EXPECT_EQ(error_of(vm::ancestry_points(kProject, "child", s0_)), MergeError::timeline_unavailable);
}

TEST(ChooseCommonBase, NewestThenNearestAndNeverAGuess) {
  const std::string x(64, '1'), y(64, '2'), z(64, '3'), w(64, '4');
  struct Case {
    std::string name;
    Points ours, theirs;
    MergeResult<std::string> base;
  };
  const std::vector<Case> cases = {
      {"the newer common state", {{x, 300, 0}, {y, 200, 0}}, {{z, 400, 0}, {x, 300, 0}, {y, 200, 0}}, x},
      {"the time of a candidate is the older side's",
       {{x, 500, 0}, {y, 300, 0}},
       {{y, 400, 0}, {x, 100, 0}},
       y},
      {"equal time: the smaller total distance", {{x, 100, 0}, {y, 100, 1}}, {{x, 100, 1}, {y, 100, 1}}, x},
      {"equal time and distance", {{x, 100, 0}, {y, 100, 0}}, {{x, 100, 0}, {y, 100, 0}},
       std::unexpected(MergeError::base_ambiguous)},
      {"nothing in common", {{x, 100, 0}}, {{y, 100, 0}}, std::unexpected(MergeError::base_missing)},
      {"an empty side", {}, {{y, 100, 0}}, std::unexpected(MergeError::base_missing)},
      // Theirs holds x twice: its last occurrence (older) is the one used,
      // so w, dated 300 on both sides, wins over x at 200.
      {"theirs indexed by the last occurrence",
       {{x, 500, 0}, {w, 300, 0}},
       {{x, 400, 0}, {w, 300, 0}, {x, 200, 0}},
       w},
      // Ours holds x twice, giving two candidates of one root: no ambiguity.
      {"two candidates of one root", {{x, 500, 0}, {y, 400, 0}, {x, 100, 0}}, {{x, 100, 0}}, x},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vm::choose_common_base(c.ours, c.theirs), c.base);
  }
}

}  // namespace
}  // namespace pavo::merge_test
