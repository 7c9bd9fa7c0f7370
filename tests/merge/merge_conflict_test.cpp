/*
 * Checks how conflicts are named, found and ordered, and how the first draft of a merge is built
 * from them. The early tests work on plans written by hand, without any stored state, so that
 * single rules can be reached one by one. DraftBuildTest then stores three states, plans a real
 * merge and passes the plan to create_merge_draft, which reads file contents where it needs them,
 * merges lines where it can and stores the draft at revision 1. Failures on the way must leave no
 * draft behind.
 */
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "draft_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using D = MergePathDecision;
using T = MergeConflictType;
// Path, type and related paths of a conflict, for comparing lists.
using Shape = std::tuple<std::string, T, std::vector<std::string>>;

// Leaves out ids and file versions, so an expected list can be written by hand. The ids are
// checked on their own.
std::vector<Shape> shapes(const std::vector<MergeConflictV0>& conflicts) {
  std::vector<Shape> out;
  for (const auto& c : conflicts) out.emplace_back(c.relative_path, c.conflict_type, c.related_paths);
  return out;
}

// The result is empty unless given, as it is for a conflicting path, whose outcome is not yet
// known.
MergePathPlan entry(std::string path, D decision, std::optional<MergeFileIdentity> base,
                    std::optional<MergeFileIdentity> ours, std::optional<MergeFileIdentity> theirs,
                    std::optional<MergeFileIdentity> result = std::nullopt) {
  return {std::move(path), decision, std::move(base), std::move(ours), std::move(theirs), std::move(result)};
}

TEST(ConflictId, IsTheHashOfTheTagMergeTypePathAndRelatedPaths) {
  const std::string merge =
      vm::merge_id("proj1", std::string(64, 'b'), "main", std::string(64, 'a'), "feature", std::string(64, 'c'));
  const std::string id = mc::conflict_id(merge, T::content, "src/a.txt", {});
  // Without related paths the text ends with the line feed after the path.
  EXPECT_EQ(id, sha256_hex("z88_vellum_merge_conflict_v0\n" + merge + "\nContent\nsrc/a.txt\n"));
  // The comparison above takes the merge id as given. These fixed digits also pin how that id is
  // made, so a change there is noticed as well.
  EXPECT_EQ(id.substr(0, 8), "76a7bfef");
  EXPECT_EQ(id.substr(60), "23d1");
  // Related paths are joined by line feeds with none after the last, in the order given.
  EXPECT_EQ(mc::conflict_id(merge, T::rename_modify, "p", {"x", "y"}),
            sha256_hex("z88_vellum_merge_conflict_v0\n" + merge + "\nRenameModify\np\nx\ny"));

  // conflict_from_path sorts and dedupes before hashing, and copies the versions.
  const auto made = mc::conflict_from_path(merge, entry("p", D::conflict, id_of("b"), std::nullopt, id_of("t")),
                                           T::rename_modify, {"y", "x", "y"});
  // The id is therefore the same in whatever order, and however often, a caller names the related
  // paths.
  EXPECT_EQ(made.conflict_id, mc::conflict_id(merge, T::rename_modify, "p", {"x", "y"}));
  EXPECT_EQ(made.related_paths, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(made.base, id_of("b"));
  EXPECT_EQ(made.ours, std::nullopt);
  EXPECT_EQ(made.theirs, id_of("t"));
  EXPECT_EQ(made.resolution_state, MergeResolutionState::open);
  EXPECT_EQ(made.resolution, std::nullopt);
}

TEST(RenameTargets, OnlyNewPathsHoldingExactlyTheBaseVersionOnThatSide) {
  const MergeFileIdentity v = id_of("v");
  const std::vector<MergePathPlan> paths = {
      entry("p", D::conflict, v, std::nullopt, id_of("v2")),
      entry("moved-b", D::ours, std::nullopt, v, std::nullopt, v),
      entry("moved-a", D::ours, std::nullopt, v, std::nullopt, v),
      entry("in-base", D::ours, id_of("old"), v, id_of("old"), v),           // the base has the path
      entry("flag", D::ours, std::nullopt, id_of("v", true), std::nullopt),  // another flag is no copy
      entry("theirs-copy", D::theirs, std::nullopt, std::nullopt, v, v),
  };
  // moved-b comes first in the plan, so the answer is sorted and not in plan order. A path must be
  // new, hold the same content with the same flag, and be on the side asked for.
  EXPECT_EQ(mc::base_rename_targets(paths, "p", v, MergeSide::ours), (std::vector<std::string>{"moved-a", "moved-b"}));
  EXPECT_EQ(mc::base_rename_targets(paths, "p", v, MergeSide::theirs), (std::vector<std::string>{"theirs-copy"}));
  // Only entries that carry a result count: "p" is in conflict and "flag" was given none, which
  // leaves four of the six.
  EXPECT_EQ(mc::planned_result_paths(paths),
            (std::vector<std::string>{"in-base", "moved-a", "moved-b", "theirs-copy"}));
}

// A plan made by hand, reaching every pass-1 row that needs no file contents,
// moves away on both sides, and files below files.
TEST(BuildConflicts, ThreePassesOrderedAndDeduplicated) {
  MergePlanV0 plan;
  // No state is stored for the roots below, so each conflict has to be told from the identities in
  // the plan alone.
  plan.merge_id = std::string(64, 'e');
  plan.project_id = kProject;
  plan.base_state_root = std::string(64, '0');
  plan.ours_state_root = std::string(64, '1');
  plan.theirs_state_root = std::string(64, '2');
  const auto x = [](const char* s, bool exec = false) { return id_of(s, exec); };
  // "a" is a file and has "a/b" and "a/c" below it. "a-b" and "ab/c" only begin with the same
  // letter and must not count. In byte order "a-b" even falls between "a" and "a/b", because "-"
  // comes before "/", so a search that stops at the first path not below "a" would miss both.
  plan.paths = {
      entry("a", D::ours, std::nullopt, x("a"), std::nullopt, x("a")),
      entry("a-b", D::ours, std::nullopt, x("a-b"), std::nullopt, x("a-b")),
      entry("a/c", D::theirs, std::nullopt, std::nullopt, x("ac"), x("ac")),
      entry("a/b", D::ours, std::nullopt, x("ab"), std::nullopt, x("ab")),
      entry("ab/c", D::ours, std::nullopt, x("abc"), std::nullopt, x("abc")),
      // A conflicting path never takes part in pass 3.
      entry("c", D::conflict, std::nullopt, x("c1"), x("c2")),
      entry("c/d", D::theirs, std::nullopt, std::nullopt, x("cd"), x("cd")),
      entry("collide", D::conflict, std::nullopt, x("o"), x("t")),
      entry("del", D::conflict, x("del"), std::nullopt, x("del2")),
      // Moved away on both sides: passes 1 and 2 make the same conflict once.
      entry("gone", D::conflict, x("gone"), std::nullopt, std::nullopt),
      entry("gone-o", D::ours, std::nullopt, x("gone"), std::nullopt, x("gone")),
      entry("gone-t", D::theirs, std::nullopt, std::nullopt, x("gone"), x("gone")),
      entry("gone2", D::conflict, x("gone2"), std::nullopt, std::nullopt),
      // The same hash with the flags set differently; the lengths are not compared.
      entry("mode", D::conflict, x("m"), MergeFileIdentity{sha256_hex("m"), 99, true}, x("m", false)),
      entry("moved", D::both_same, x("mv"), std::nullopt, std::nullopt),
      entry("moved-o", D::ours, std::nullopt, x("mv"), std::nullopt, x("mv")),
      entry("moved-t", D::theirs, std::nullopt, std::nullopt, x("mv"), x("mv")),
      entry("one-place", D::both_same, x("op"), std::nullopt, std::nullopt),
      entry("one-place-new", D::both_same, std::nullopt, x("op"), x("op"), x("op")),
      entry("only-ours", D::conflict, std::nullopt, x("oo"), std::nullopt),
      entry("ren", D::conflict, x("ren"), std::nullopt, x("ren2")),
      entry("ren-exec", D::conflict, x("rx"), std::nullopt, x("rx2")),
      entry("ren-exec-new", D::ours, std::nullopt, x("rx", true), std::nullopt, x("rx", true)),
      entry("ren-new", D::ours, std::nullopt, x("ren"), std::nullopt, x("ren")),
      entry("theirs-moved", D::conflict, x("tm"), x("tm2"), std::nullopt),
      entry("tm-new", D::theirs, std::nullopt, std::nullopt, x("tm"), x("tm")),
  };
  plan.path_count = plan.paths.size();

  auto conflicts = mc::build_conflicts(plan);
  ASSERT_TRUE(conflicts.has_value()) << code(conflicts.error());
  using V = std::vector<std::string>;
  // Which hash is smaller cannot be seen from the paths, so the test computes both ids and derives
  // the expected order from them.
  const std::string ab = mc::conflict_id(plan.merge_id, T::directory_file, "a", {"a/b"});
  const std::string ac = mc::conflict_id(plan.merge_id, T::directory_file, "a", {"a/c"});
  // Two conflicts at one path and type go by id, not by related path.
  const Shape first{"a", T::directory_file, ab < ac ? V{"a/b"} : V{"a/c"}};
  const Shape second{"a", T::directory_file, ab < ac ? V{"a/c"} : V{"a/b"}};
  // "moved" is no conflict in the plan, as both sides removed it, but they moved it to different
  // places and so it becomes one. "one-place" went to the same place on both sides and gives none.
  // For "ren-exec" the new file has the base content but another flag, so it is no move and the
  // path counts as deleted. "c/d" gives nothing because "c" is itself in conflict.
  EXPECT_EQ(shapes(*conflicts), (std::vector<Shape>{
                                    first,
                                    second,
                                    {"c", T::path_collision, {}},
                                    {"collide", T::path_collision, {}},
                                    {"del", T::delete_modify, {}},
                                    {"gone", T::rename_rename, {"gone-o", "gone-t"}},
                                    {"gone2", T::unknown, {}},
                                    {"mode", T::mode_or_symlink, {}},
                                    {"moved", T::rename_rename, {"moved-o", "moved-t"}},
                                    {"only-ours", T::unknown, {}},
                                    {"ren", T::rename_modify, {"ren-new"}},
                                    {"ren-exec", T::delete_modify, {}},
                                    {"theirs-moved", T::rename_modify, {"tm-new"}},
                                }));
  // Computes each id again from the conflict's own fields, which would reveal a path or list
  // changed after the id was made.
  for (const auto& c : *conflicts) {
    EXPECT_EQ(c.merge_id, plan.merge_id);
    EXPECT_EQ(c.conflict_id, mc::conflict_id(plan.merge_id, c.conflict_type, c.relative_path, c.related_paths));
    EXPECT_EQ(c.resolution_state, MergeResolutionState::open);
    // This conflict is between two paths, so no set of three versions belongs to it.
    if (c.conflict_type == T::directory_file) {
      EXPECT_FALSE(c.base || c.ours || c.theirs);
    }
  }
}

// The first draft of a real merge of every kind of conflict a plan of states
// produces.
class DraftBuildTest : public MergeTest {
 protected:
  void SetUp() override {
    base_ = state(Files{{"text.txt", {"a\nb\nc\nd\n"}},
                        {"moved.txt", {"m\n"}},
                        {"deleted.txt", {"del\n"}},
                        {"both-moved.txt", {"bm\n"}},
                        {"same.txt", {"same\n"}}});
    ours_ = state(Files{{"text.txt", {"a\nB\nc\nd\n"}},
                        {"moved-to.txt", {"m\n"}},
                        {"collide.txt", {"ours\n"}},
                        {"bm-ours", {"bm\n"}},
                        {"nest", {"file\n"}},
                        {"same.txt", {"same\n"}}});
    theirs_ = state(Files{{"text.txt", {"a\nb\nc\nD\n"}},
                          {"moved.txt", {"m2\n"}},
                          {"deleted.txt", {"del2\n"}},
                          {"collide.txt", {"theirs\n"}},
                          {"bm-theirs", {"bm\n"}},
                          {"nest/inner", {"inner\n"}},
                          {"same.txt", {"same\n"}}});
    create("main", base_, std::nullopt, 1000);
    move_head("main", ours_, 2000);
    create("feature", base_, "main", 1500);
    move_head("feature", theirs_, 2500);
    auto plan = vm::plan_virtual_merge(kProject, "main", "feature");
    ASSERT_TRUE(plan.has_value()) << code(plan.error());
    plan_ = *plan;
  }

  // Empty both for a missing draft and for a failed load, but a failed load also fails the test.
  std::optional<StoredMergeDraft> stored() {
    auto db = mc::open_connection();
    EXPECT_TRUE(db.has_value());
    auto loaded = mc::load_draft_with_connection(**db, kProject, plan_.merge_id);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  std::string base_, ours_, theirs_;
  MergePlanV0 plan_;
};

TEST_F(DraftBuildTest, StoresRevisionOneOnceAndASecondBuildMeetsTheRevisionConflict) {
  auto built = mc::create_merge_draft(plan_);
  ASSERT_TRUE(built.has_value()) << code(built.error());
  EXPECT_EQ(built->revision, 1);
  const MergeDraftV0& d = built->draft;
  EXPECT_EQ(d.schema_version, "z88_vellum_merge_draft_v0");
  EXPECT_EQ(d.merge_id, plan_.merge_id);
  EXPECT_EQ(d.base_state_root, base_);
  EXPECT_EQ(d.ours_state_root, ours_);
  EXPECT_EQ(d.theirs_state_root, theirs_);
  EXPECT_EQ(d.ours_timeline_id, "main");
  EXPECT_EQ(d.theirs_timeline_id, "feature");
  EXPECT_EQ(d.plan_path_count, plan_.path_count);
  EXPECT_EQ(d.paths, plan_.paths);
  ASSERT_EQ(d.auto_resolutions.size(), 1u);
  // The merged text holds both edits and is kept in the draft with its identity, although neither
  // side has such a file.
  EXPECT_EQ(d.auto_resolutions[0], (MergeAutoResolutionV0{"text.txt", id_of("a\nB\nc\nD\n"), "a\nB\nc\nD\n"}));
  EXPECT_EQ(shapes(d.conflicts), (std::vector<Shape>{
                                     {"both-moved.txt", T::rename_rename, {"bm-ours", "bm-theirs"}},
                                     {"collide.txt", T::path_collision, {}},
                                     {"deleted.txt", T::delete_modify, {}},
                                     {"moved.txt", T::rename_modify, {"moved-to.txt"}},
                                     {"nest", T::directory_file, {"nest/inner"}},
                                 }));
  // All five conflicts listed above are open. text.txt is not counted, as its lines merged.
  EXPECT_EQ(d.unresolved_required_conflicts, 5u);
  EXPECT_GT(d.created_at_unix_ms, 0);
  EXPECT_EQ(d.updated_at_unix_ms, d.created_at_unix_ms);

  // Building does not return a draft that already exists, as preview_job does; it refuses and
  // leaves the stored one alone.
  auto again = mc::create_merge_draft(plan_);
  EXPECT_EQ(error_of(again), MergeConflictError::revision_conflict);
  auto kept = stored();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->revision, 1);
  EXPECT_EQ(kept->draft, d);
}

TEST_F(DraftBuildTest, ReadFailuresAndTheClockStoreNothing) {
  {
    // Before the epoch: refused before any file is read.
    env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
    EXPECT_EQ(error_of(mc::create_merge_draft(plan_)), MergeConflictError::store_failed);
    // Exactly the epoch gives a creation time that validation refuses.
    env::Scoped epoch(testing::with_clock(testing::fixed_clock(0)));
    // The second clock takes over while the first object still lives. The block ends both before
    // the cases below, which need a usable time to get as far as reading files.
    EXPECT_EQ(error_of(mc::create_merge_draft(plan_)), MergeConflictError::invalid);
  }
  // A state the store does not hold.
  MergePlanV0 unknown = plan_;
  // Only the root changes and the merge id stays, so the last check of this test would also find a
  // draft stored by this call.
  unknown.theirs_state_root = std::string(64, 'f');
  EXPECT_EQ(error_of(mc::create_merge_draft(unknown)), MergeConflictError::state_unavailable);
  // The theirs version of the line-merged path is damaged.
  damage_blob("a\nb\nc\nD\n");
  // Here the state is known but one of its files is not intact, which gets a different error from
  // a state that is missing.
  EXPECT_EQ(error_of(mc::create_merge_draft(plan_)), MergeConflictError::integrity_failed);
  // After four failures the merge has no draft at all, not even a partial one.
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DraftBuildTest, APlanWithoutConflictsGivesAnEmptyDraft) {
  // The base plus one new file, merged with main, which changed everything else.
  const std::string next = state(Files{{"text.txt", {"a\nb\nc\nd\n"}},
                                       {"moved.txt", {"m\n"}},
                                       {"deleted.txt", {"del\n"}},
                                       {"both-moved.txt", {"bm\n"}},
                                       {"same.txt", {"same\n"}},
                                       {"extra", {"extra\n"}}});
  // Side differs from the base only by "extra". For each other path just main has changed
  // something, or nobody has, so its version is taken without a conflict, moves and deletions
  // included.
  create("side", base_, "main", 1200);
  move_head("side", next, 1300);
  auto plan = vm::plan_virtual_merge(kProject, "side", "main");
  ASSERT_TRUE(plan.has_value()) << code(plan.error());
  ASSERT_EQ(plan->conflict_count, 0u);
  auto built = mc::create_merge_draft(*plan);
  ASSERT_TRUE(built.has_value()) << code(built.error());
  EXPECT_EQ(built->revision, 1);
  // text.txt was edited by main alone and is taken whole, so no lines had to be merged. The draft
  // is stored at revision 1 even with nothing to resolve.
  EXPECT_TRUE(built->draft.auto_resolutions.empty());
  EXPECT_TRUE(built->draft.conflicts.empty());
  EXPECT_EQ(built->draft.unresolved_required_conflicts, 0u);
}

}  // namespace
}  // namespace pavo::merge_test
