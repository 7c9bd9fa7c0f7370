/*
 * Pins how two texts that come from one base are merged by whole lines, first on bare strings and
 * then on stored states. A text is cut into lines, each side is reduced to a single edit against
 * the base, and the two edits are joined only when an untouched base line lies between them. The
 * draft tests send the same merge through a plan made from two real timelines, where size, kind of
 * content and the executable flag also decide whether a conflict is settled.
 */
#include <optional>
#include <string>
#include <vector>

#include "draft_fixture.h"

namespace pavo::merge_test {
namespace {

using Lines = std::vector<std::string_view>;

// Joined in order, the pieces give the input back, which a merge needs to rebuild a text byte for
// byte. An empty text has no lines at all, not one empty line, and a last line without a feed
// still counts as a line.
TEST(SplitLines, EachLineKeepsItsLineFeedAndCarriageReturnIsAnOrdinaryByte) {
  EXPECT_EQ(mc::split_lines(""), Lines{});
  EXPECT_EQ(mc::split_lines("a"), Lines{"a"});
  EXPECT_EQ(mc::split_lines("a\n"), Lines{"a\n"});
  EXPECT_EQ(mc::split_lines("a\n\nb"), (Lines{"a\n", "\n", "b"}));
  EXPECT_EQ(mc::split_lines("a\r\nb\r"), (Lines{"a\r\n", "b\r"}));
}

// An edit is the replacement lines and then a half-open range of base lines: 3, 3 inserts after
// the third line and removes nothing, while 1, 2 with no replacement drops the second line. Equal
// texts give no edit, not an empty one.
TEST(SingleTextEdit, LeadingThenTrailingLines) {
  const Lines base{"a\n", "b\n", "c\n"};
  EXPECT_EQ(mc::single_text_edit(base, base), std::nullopt);
  EXPECT_EQ(mc::single_text_edit({}, {}), std::nullopt);
  // An append is an insertion at the end.
  EXPECT_EQ(mc::single_text_edit(base, {"a\n", "b\n", "c\n", "d\n"}), (TextEdit{{"d\n"}, 3, 3}));
  // A removal in the middle.
  EXPECT_EQ(mc::single_text_edit(base, {"a\n", "c\n"}), (TextEdit{{}, 1, 2}));
  // A line that could be leading or trailing counts as leading.
  EXPECT_EQ(mc::single_text_edit({"a\n", "a\n"}, {"a\n"}), (TextEdit{{}, 1, 2}));
  // Everything replaced.
  EXPECT_EQ(mc::single_text_edit(base, {"x\n"}), (TextEdit{{"x\n"}, 0, 3}));
}

// A side without an edit gives nullopt, as do two equal edits. A plan has already decided such
// paths by taking the changed side or the common result, so the line merge has nothing to add.
TEST(NonOverlappingTextMerge, TableOfSeparateAndTouchingEdits) {
  const std::string base = "a\nb\nc\nd\ne\n";
  struct Case {
    const char* name;
    std::string base, ours, theirs;
    std::optional<std::string> merged;
  };
  // As base ranges, "b and d changed" is [1,2) and [3,4), with c left between. "adjacent lines" is
  // [1,2) and [2,3), which meet at 2, and two appends both sit at [5,5). Appending after a last
  // line without feed also rewrites that line, "c" to "c\n", so its range is [2,3) and touches the
  // change of b.
  const std::vector<Case> cases = {
      {"b and d changed", base, "a\nB\nc\nd\ne\n", "a\nb\nc\nD\ne\n", "a\nB\nc\nD\ne\n"},
      {"sides swapped", base, "a\nb\nc\nD\ne\n", "a\nB\nc\nd\ne\n", "a\nB\nc\nD\ne\n"},
      {"two removals", base, "a\nc\nd\ne\n", "a\nb\nc\ne\n", "a\nc\ne\n"},
      {"adjacent lines", base, "a\nB\nc\nd\ne\n", "a\nb\nC\nd\ne\n", std::nullopt},
      {"insertion touching a change", base, "a\nX\nb\nc\nd\ne\n", "a\nB\nc\nd\ne\n", std::nullopt},
      {"both append", base, base + "x\n", base + "y\n", std::nullopt},
      {"append and first line", "a\nb\n", "a\nb\nc\n", "A\nb\n", "A\nb\nc\n"},
      {"append after a last line without feed", "a\nb\nc", "a\nb\nc\nd\n", "a\nB\nc", std::nullopt},
      {"carriage returns change every line", base, "a\r\nb\r\nc\r\nd\r\ne\r\n", "a\nb\nc\nD\ne\n", std::nullopt},
      {"ours unchanged", base, base, "a\nb\nc\nD\ne\n", std::nullopt},
      {"theirs unchanged", base, "a\nB\nc\nd\ne\n", base, std::nullopt},
      {"empty base, two additions", "", "x\n", "y\n", std::nullopt},
      {"same change on both sides", base, "a\nB\nc\nd\ne\n", "a\nB\nc\nd\ne\n", std::nullopt},
      {"both ends of a text without final feed", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC"},
      {"carriage returns kept on every line", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n",
       "A\r\nb\r\nC\r\n"},
      {"insertion at the start, removal at the end", "a\nb\nc\n", "x\na\nb\nc\n", "a\nb\n", "x\na\nb\n"},
      {"multi-byte lines", "\xc3\xa9\n\xf0\x9f\x98\x80\n\xc3\xbc\n", "\xc3\x89\n\xf0\x9f\x98\x80\n\xc3\xbc\n",
       "\xc3\xa9\n\xf0\x9f\x98\x80\n\xc3\x9c\n", "\xc3\x89\n\xf0\x9f\x98\x80\n\xc3\x9c\n"},
      {"one side empties the text", "a\nb\nc\n", "", "a\nb\nC\n", std::nullopt},
      {"final feed added on one side", "a\nb\nc", "a\nb\nc\n", "A\nb\nc", "A\nb\nc\n"},
      {"empty lines, leading ones counted first", "\n\n\n", "x\n\n\n", "\n\ny\n", "x\n\ny\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc::try_non_overlapping_text_merge(c.base, c.ours, c.theirs), c.merged) << c.name;
  }
  const auto merged = mc::try_non_overlapping_text_merge(base, "a\nB\nc\nd\ne\n", "a\nb\nc\nD\ne\n");
  ASSERT_TRUE(merged.has_value());
  // Five lines of two bytes. The literal digest ends pin the merged bytes apart from the table
  // above.
  EXPECT_EQ(merged->size(), 10u);
  EXPECT_EQ(sha256_hex(*merged).substr(0, 8), "515514bb");
  EXPECT_EQ(sha256_hex(*merged).substr(60), "dcb7");
}

// Auto-resolutions over a real plan: ours is "main" at the ours state, theirs
// "feature" at the theirs state, both from the base.
class AutoMergeTest : public MergeTest {
 protected:
  // Fatal assertions need a function returning void, so a failed plan is reported here and an
  // empty one returned; the callers' ASSERT on the conflict count then ends the test.
  MergePlanV0 plan_for(const Files& base, const Files& ours, const Files& theirs) {
    const std::string b = state(base), o = state(ours), t = state(theirs);
    create("main", b, std::nullopt, 1000);
    move_head("main", o, 2000);
    // Forks at the base root although the head of main already stands at ours, so the base is the
    // state the two histories share.
    create("feature", b, "main", 1500);
    move_head("feature", t, 2500);
    auto plan = vm::plan_virtual_merge(kProject, "main", "feature");
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : code(plan.error()));
    return plan.value_or(MergePlanV0{});
  }
};

TEST_F(AutoMergeTest, SettlesSeparateEditsWithinTheSizeLimitAndLeavesTheRest) {
  const std::string five = "a\nb\nc\nd\ne\n";
  // 65,536 lines of 16 bytes: exactly 1 MiB.
  std::string mib;
  for (int i = 0; i < 65536; ++i) mib += "xxxxxxxxxxxxxxx\n";
  ASSERT_EQ(mib.size(), 1'048'576u);
  // One side swaps the first 16-byte line and the other the last, so the edits are far apart and
  // both texts stay exactly at 1 MiB.
  const std::string mib_ours = "yyyyyyyyyyyyyyy\n" + mib.substr(16);
  const std::string mib_theirs = mib.substr(0, mib.size() - 16) + "zzzzzzzzzzzzzzz\n";
  // In "flags.sh" and "binary.bin" the line edits are separable too. What holds them back is the
  // executable flag that ours alone sets, and the byte 0xff, which cannot occur in UTF-8.
  const MergePlanV0 plan = plan_for(Files{{"text.txt", {five}},
                                          {"adjacent.txt", {five}},
                                          {"mib.txt", {mib}},
                                          {"over.txt", {mib}},
                                          {"flags.sh", {five}},
                                          {"binary.bin", {"\xff\n1\n2\n"}}},
                                    Files{{"text.txt", {"a\nB\nc\nd\ne\n"}},
                                          {"adjacent.txt", {"a\nB\nc\nd\ne\n"}},
                                          {"mib.txt", {mib_ours}},
                                          {"over.txt", {mib_ours}},
                                          {"flags.sh", {"a\nB\nc\nd\ne\n", true}},
                                          {"binary.bin", {"\xff\nX\n2\n"}}},
                                    Files{{"text.txt", {"a\nb\nc\nD\ne\n"}},
                                          {"adjacent.txt", {"a\nb\nC\nd\ne\n"}},
                                          {"mib.txt", {mib_theirs}},
                                          // An insertion at the end that the line merge would take, but the
                                          // content is one byte over the limit.
                                          {"over.txt", {mib + "w"}},
                                          {"flags.sh", {"a\nb\nc\nD\ne\n", false}},
                                          {"binary.bin", {"\xff\n1\n2\nY\n"}}});
  ASSERT_EQ(plan.conflict_count, 6u);

  auto autos = mc::build_auto_resolutions(plan);
  ASSERT_TRUE(autos.has_value()) << code(autos.error());
  ASSERT_EQ(autos->size(), 2u);
  // 16 + 1,048,544 + 16 bytes: the result is again exactly 1 MiB.
  const std::string mib_merged = "yyyyyyyyyyyyyyy\n" + mib.substr(16, mib.size() - 32) + "zzzzzzzzzzzzzzz\n";
  EXPECT_EQ((*autos)[0], (MergeAutoResolutionV0{"mib.txt", id_of(mib_merged), mib_merged}));
  EXPECT_EQ((*autos)[1], (MergeAutoResolutionV0{"text.txt", id_of("a\nB\nc\nD\ne\n"), "a\nB\nc\nD\ne\n"}));

  auto built = mc::create_merge_draft(plan);
  ASSERT_TRUE(built.has_value()) << code(built.error());
  EXPECT_EQ(built->revision, 1);
  EXPECT_EQ(built->draft.auto_resolutions, *autos);
  // The two settled paths are gone from the conflicts. Refusal for size or flag leaves the type at
  // content.
  std::vector<std::pair<std::string, MergeConflictType>> kinds;
  for (const auto& c : built->draft.conflicts) kinds.emplace_back(c.relative_path, c.conflict_type);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, MergeConflictType>>{{"adjacent.txt", MergeConflictType::content},
                                                                           {"binary.bin", MergeConflictType::binary},
                                                                           {"flags.sh", MergeConflictType::content},
                                                                           {"over.txt", MergeConflictType::content}}));
  EXPECT_EQ(built->draft.unresolved_required_conflicts, 4u);
  // Settling a path does not rewrite its row: the resolutions stand beside the plan's paths, which
  // keep their decisions.
  EXPECT_EQ(built->draft.paths, plan.paths);
  EXPECT_EQ(built->draft.created_at_unix_ms, built->draft.updated_at_unix_ms);
}

// Both sides set the flag and theirs also changes d, so all three identities differ and the path
// is a conflict. The lines of ours equal the base, which leaves only one edit and nothing to join.
TEST_F(AutoMergeTest, AFlagOnlyChangeOnOneSideIsNoLineEdit) {
  const std::string five = "a\nb\nc\nd\ne\n";
  const MergePlanV0 plan = plan_for(Files{{"run.sh", {five, false}}}, Files{{"run.sh", {five, true}}},
                                    Files{{"run.sh", {"a\nb\nc\nD\ne\n", true}}});
  ASSERT_EQ(plan.conflict_count, 1u);
  auto autos = mc::build_auto_resolutions(plan);
  ASSERT_TRUE(autos.has_value());
  EXPECT_TRUE(autos->empty());
  auto conflicts = mc::build_conflicts(plan);
  ASSERT_TRUE(conflicts.has_value());
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ((*conflicts)[0].conflict_type, MergeConflictType::content);
}

}  // namespace
}  // namespace pavo::merge_test
