/*
 * Checks how a merge of two timelines is planned: finding the common base state, deciding each
 * path from its three identities, naming the merge by a hash and writing the plan as JSON. The
 * shared fixture stores three states and moves two timelines onto them, and the tests then plan
 * between the timeline heads or between explicitly given states. Several tests pin which error
 * wins when more than one could apply, so the order of checks inside the planner is part of what
 * they hold fixed. Others call the path decision and the JSON reader directly, without any stored
 * state.
 */
#include <string>
#include <vector>

#include "core/json.h"
#include "merge_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using D = MergePathDecision;

// The order under the hash is tag, project, base root, then id and root of ours, then id and root
// of theirs. Changing the order, the tag or the separator gives every merge a new id.
TEST(MergeId, IsTheHashOfTheTagAndTheSixValuesJoinedByLineFeeds) {
  const std::string b(64, 'b'), a(64, 'a'), c(64, 'c');
  const std::string id = vm::merge_id("proj1", b, "main", a, "feature", c);
  EXPECT_EQ(id, sha256_hex("z88_vellum_merge_plan_v0\nproj1\n" + b + "\nmain\n" + a + "\nfeature\n" + c));
  // The first eight and last four of the 64 hex digits are literals, so the id stays pinned even
  // if the joined text above were edited along with the code.
  EXPECT_EQ(id.substr(0, 8), "26c70dd4");
  EXPECT_EQ(id.substr(60), "a2a4");
  // Swapping the sides names another merge.
  EXPECT_NE(vm::merge_id("proj1", b, "feature", c, "main", a), id);
}

// The base, ours and theirs states of one merge, with every row of the
// decision table at a path of its own.
class PlanTest : public MergeTest {
 protected:
  // A removal is expressed by leaving the path out of a state: "both-remove" is only in the base,
  // "ours-remove" in the base and theirs. The base has 11 paths, theirs 12 and ours 13, which
  // together make 17 different ones. Changed files carry contents of their own, such as "tc1", so
  // that a test can damage one blob and know which state it hits.
  void SetUp() override {
    base_ = state(Files{{"same", {"same"}},
                        {"both-change-same", {"bcs0"}},
                        {"theirs-change", {"tc0"}},
                        {"ours-change", {"oc0"}},
                        {"both-change", {"bc0"}},
                        {"theirs-remove", {"tr"}},
                        {"theirs-remove-ours-change", {"troc0"}},
                        {"ours-remove", {"or"}},
                        {"ours-remove-theirs-change", {"ortc0"}},
                        {"both-remove", {"br"}},
                        {"mode", {"mode", false}}});
    theirs_ = state(Files{{"same", {"same"}},
                          {"both-add-same", {"bas"}},
                          {"both-change-same", {"bcs1"}},
                          {"add-collide", {"ac-theirs"}},
                          {"add-exec-only", {"aeo", true}},
                          {"theirs-change", {"tc1"}},
                          {"ours-change", {"oc0"}},
                          {"both-change", {"bc2"}},
                          {"theirs-add", {"theirs-add"}},
                          {"ours-remove", {"or"}},
                          {"ours-remove-theirs-change", {"ortc1"}},
                          {"mode", {"mode", false}}});
    ours_ = state(Files{{"same", {"same"}},
                        {"both-add-same", {"bas"}},
                        {"both-change-same", {"bcs1"}},
                        {"add-collide", {"ac-ours"}},
                        {"add-exec-only", {"aeo", false}},
                        {"theirs-change", {"tc0"}},
                        {"ours-change", {"oc1"}},
                        {"both-change", {"bc1"}},
                        {"dir/x", {"ours-add"}},
                        {"dir-x", {"ours-add-2"}},
                        {"theirs-remove", {"tr"}},
                        {"theirs-remove-ours-change", {"troc1"}},
                        {"mode", {"mode", true}}});
    // The history of main holds the base and ours, that of feature the base and theirs. The
    // argument checks rely on this when they ask for a root on the wrong timeline.
    create("main", base_, std::nullopt, 1000);
    move_head("main", ours_, 2000);
    create("feature", base_, "main", 1500);
    move_head("feature", theirs_, 2500);
  }

  // State roots, as 64 lower-case hex digits. They are set anew for each test, in the temporary
  // home of that test.
  std::string base_, ours_, theirs_;
};

// An identity is hash, length and executable flag together, and the side that differs from the
// base wins. For "mode" only the flag of ours differs, so ours is taken; "add-exec-only" has equal
// content but different flags and no base, so it is a conflict.
TEST_F(PlanTest, EveryRowOfTheDecisionTable) {
  auto plan = vm::plan_virtual_merge(kProject, "main", "feature");
  ASSERT_TRUE(plan.has_value()) << code(plan.error());

  // An empty result has two meanings, a removal or an open conflict, and only the decision tells
  // them apart: "ours-remove" and "both-change" both have none.
  struct Row {
    std::string path;
    D decision;
    std::optional<MergeFileIdentity> base, ours, theirs, result;
  };
  const auto i = [](std::string_view content, bool exec = false) { return std::optional(id_of(content, exec)); };
  const std::nullopt_t none = std::nullopt;
  // Ascending by bytes: "-" (0x2d) sorts before "/" (0x2f).
  const std::vector<Row> expected = {
      {"add-collide", D::conflict, none, i("ac-ours"), i("ac-theirs"), none},
      {"add-exec-only", D::conflict, none, i("aeo"), i("aeo", true), none},
      {"both-add-same", D::both_same, none, i("bas"), i("bas"), i("bas")},
      {"both-change", D::conflict, i("bc0"), i("bc1"), i("bc2"), none},
      {"both-change-same", D::both_same, i("bcs0"), i("bcs1"), i("bcs1"), i("bcs1")},
      {"both-remove", D::both_same, i("br"), none, none, none},
      {"dir-x", D::ours, none, i("ours-add-2"), none, i("ours-add-2")},
      {"dir/x", D::ours, none, i("ours-add"), none, i("ours-add")},
      {"mode", D::ours, i("mode"), i("mode", true), i("mode"), i("mode", true)},
      {"ours-change", D::ours, i("oc0"), i("oc1"), i("oc0"), i("oc1")},
      {"ours-remove", D::ours, i("or"), none, i("or"), none},
      {"ours-remove-theirs-change", D::conflict, i("ortc0"), none, i("ortc1"), none},
      {"same", D::unchanged, i("same"), i("same"), i("same"), i("same")},
      {"theirs-add", D::theirs, none, none, i("theirs-add"), i("theirs-add")},
      {"theirs-change", D::theirs, i("tc0"), i("tc0"), i("tc1"), i("tc1")},
      {"theirs-remove", D::theirs, i("tr"), i("tr"), none, none},
      {"theirs-remove-ours-change", D::conflict, i("troc0"), i("troc1"), none, none},
  };
  // Fatal, because the loop indexes the plan's paths by the length of the expected table.
  ASSERT_EQ(plan->paths.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& got = plan->paths[k];
    const auto& want = expected[k];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.relative_path, want.path);
    EXPECT_EQ(got.decision, want.decision);
    EXPECT_EQ(got.base, want.base);
    EXPECT_EQ(got.ours, want.ours);
    EXPECT_EQ(got.theirs, want.theirs);
    EXPECT_EQ(got.result, want.result);
  }
  EXPECT_EQ(plan->path_count, expected.size());
  // Two colliding additions, one double change and two removals against a change.
  EXPECT_EQ(plan->conflict_count, 5u);
  EXPECT_EQ(plan->base_state_root, base_);
  EXPECT_EQ(plan->ours_state_root, ours_);
  EXPECT_EQ(plan->theirs_state_root, theirs_);
  EXPECT_EQ(plan->merge_id, sha256_hex("z88_vellum_merge_plan_v0\n" + kProject + "\n" + base_ + "\nmain\n" + ours_ +
                                         "\nfeature\n" + theirs_));

  // The same plan between the explicit states, and the compact JSON form.
  auto again = vm::plan_virtual_merge_for_states(kProject, "main", ours_, "feature", theirs_);
  // Naming the heads explicitly must give an equal plan, merge id included, so the two entry
  // points cannot drift apart.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *plan);
  const std::string text = json::compact(vm::to_json(*plan));
  EXPECT_EQ(text.substr(0, 12), "{\"merge_id\":");
  // Absent identities are written as null and not left out, and the keys come in this fixed order.
  // The length 2 is that of "br".
  const std::string removed =
      "{\"relative_path\":\"both-remove\",\"decision\":\"BOTH_SAME\",\"base\":{\"blob_hash\":\"" + sha256_hex("br") +
      "\",\"byte_len\":2,\"executable\":false},\"ours\":null,\"theirs\":null,\"result\":null}";
  EXPECT_NE(text.find(removed), std::string::npos) << text;
  EXPECT_NE(text.find("\"path_count\":17,\"conflict_count\":5,\"paths\":["), std::string::npos);
}

// The timeline "ahead" forks from main at ours, so the base is ours itself and no path can have
// changed on our side. The later state keeps only "same", with new content, and adds "new"; the
// other 12 paths of ours count as removed by theirs, with an empty result.
TEST_F(PlanTest, TheirsDescendingFromOursTakesEveryDifferenceFromTheirs) {
  const std::string later = state(Files{{"same", {"changed"}}, {"new", {"n"}}});
  create("ahead", ours_, "main", 3000);
  move_head("ahead", later, 3500);
  auto plan = vm::plan_virtual_merge(kProject, "main", "ahead");
  ASSERT_TRUE(plan.has_value()) << code(plan.error());
  EXPECT_EQ(plan->base_state_root, ours_);
  EXPECT_EQ(plan->conflict_count, 0u);
  for (const auto& path : plan->paths) {
    SCOPED_TRACE(path.relative_path);
    EXPECT_EQ(path.decision, D::theirs);
    EXPECT_EQ(path.result, path.theirs);
  }
  EXPECT_EQ(plan->path_count, 13u + 1u);  // every path of ours, plus "new"
}

TEST_F(PlanTest, StatePlanningChecksItsArgumentsFirst) {
  // Same digits in capitals, to show that a root is compared as text in one spelling only. The
  // cast matters because toupper is undefined for negative char values.
  const std::string upper = [&] {
    std::string s = ours_;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string name, project, ours_id, ours_root, theirs_id, theirs_root;
    MergeError error;
  };
  const std::string p = kProject;
  // Rows change one argument of a good call, so the error can be traced to it. Control characters
  // are refused as code points too: U+0085 arrives as the two bytes c2 85. A line feed in an id
  // would also blur the merge id, whose parts are joined by line feeds.
  const std::vector<Case> cases = {
      {"empty project", "", "main", ours_, "feature", theirs_, MergeError::invalid},
      {"project of 257 bytes", std::string(257, 'p'), "main", ours_, "feature", theirs_, MergeError::invalid},
      {"project with DEL", "pro\x7fject", "main", ours_, "feature", theirs_, MergeError::invalid},
      {"project with U+0085", "pro\xc2\x85ject", "main", ours_, "feature", theirs_, MergeError::invalid},
      {"empty ours id", p, "", ours_, "feature", theirs_, MergeError::invalid},
      {"ours id of 193 bytes", p, std::string(193, 't'), ours_, "feature", theirs_, MergeError::invalid},
      {"theirs id with a line feed", p, "main", ours_, "fea\nture", theirs_, MergeError::invalid},
      {"equal timeline ids", p, "main", ours_, "main", theirs_, MergeError::invalid},
      {"upper-case root", p, "main", upper, "feature", theirs_, MergeError::invalid},
      {"short root", p, "main", ours_, "feature", theirs_.substr(1), MergeError::invalid},
      {"equal roots", p, "main", ours_, "feature", ours_, MergeError::invalid},
      // Passes the checks here; the timeline store refuses the space.
      {"id the timeline store refuses", p, "main", ours_, "fea ture", theirs_, MergeError::timeline_unavailable},
      {"unknown timeline", p, "main", ours_, "elsewhere", theirs_, MergeError::timeline_unavailable},
      {"state not stored", p, "main", ours_, "feature", std::string(64, 'e'), MergeError::state_unavailable},
      {"state outside the ancestry", p, "main", theirs_, "feature", ours_, MergeError::timeline_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        error_of(vm::plan_virtual_merge_for_states(c.project, c.ours_id, c.ours_root, c.theirs_id, c.theirs_root)),
        c.error);
    // Searching for the base looks for the root in the timeline's history and does not need the
    // stored state, so an unknown root is reported as a timeline error. Planning reads the states
    // first and reports the state. The other rows give the same error from both functions.
    EXPECT_EQ(
        error_of(vm::resolve_merge_base_for_states(c.project, c.ours_id, c.ours_root, c.theirs_id, c.theirs_root)),
        c.name == "state not stored" ? std::optional(MergeError::timeline_unavailable) : std::optional(c.error));
  }
}

// Here the roots come from the timelines, so these must be read before anything can be checked. A
// malformed id, an unknown id and an id from another project therefore look the same to the
// caller.
TEST_F(PlanTest, TimelinePlanningReadsBothTimelinesBeforeAnyCheck) {
  EXPECT_EQ(error_of(vm::plan_virtual_merge(kProject, "main", "no-such")), MergeError::timeline_unavailable);
  EXPECT_EQ(error_of(vm::plan_virtual_merge(kProject, "bad id", "feature")), MergeError::timeline_unavailable);
  EXPECT_EQ(error_of(vm::plan_virtual_merge("other-project", "main", "feature")), MergeError::timeline_unavailable);
  // Both read fine, then the equal ids are refused.
  EXPECT_EQ(error_of(vm::plan_virtual_merge(kProject, "main", "main")), MergeError::invalid);
}

// Damage keeps the length and the recorded hash, so only hashing the content again reveals it. Two
// faults are present at once in the first call, and the answer shows which check runs first.
TEST_F(PlanTest, UnverifiableSideFailsBeforeTheBaseIsSearched) {
  damage_blob("tc1");  // a file of theirs only
  // With a sound theirs, the unknown timeline would be the answer.
  EXPECT_EQ(error_of(vm::plan_virtual_merge_for_states(kProject, "main", ours_, "elsewhere", theirs_)),
            MergeError::state_unavailable);
  EXPECT_EQ(error_of(vm::plan_virtual_merge(kProject, "main", "feature")), MergeError::state_unavailable);
}

// Both sides still verify, since neither contains this blob. The base is found through the
// timelines and fails when its own content is read, with the same error as a damaged side.
TEST_F(PlanTest, UnverifiableBaseIsStateUnavailable) {
  damage_blob("br");  // a file of the base only
  EXPECT_EQ(error_of(vm::plan_virtual_merge(kProject, "main", "feature")), MergeError::state_unavailable);
}

// Arguments are the path, then base, ours and theirs. A file gone from both sides counts as
// both_same, just like one added identically on both, where the result is that shared identity.
TEST(MergeDecision, ByHandForTheRowsAPlanOfStatesCannotReach) {
  // Absent everywhere never comes from a plan; the table still answers.
  const auto x = id_of("x");
  EXPECT_EQ(vm::decide_path("p", x, std::nullopt, std::nullopt).decision, D::both_same);
  EXPECT_EQ(vm::decide_path("p", std::nullopt, x, x).result, x);
  EXPECT_EQ(vm::decide_path("p", x, x, x).decision, D::unchanged);
}

TEST(MergePathJson, ReadsTheWrittenFormAndRefusesAnythingElse) {
  MergePathPlan path{"a/b", D::theirs, id_of("b"), id_of("b"), id_of("t", true), id_of("t", true)};
  const std::string text = json::compact(vm::to_json(path));
  auto value = json::read_strict(text);
  ASSERT_TRUE(value.has_value());
  // A refused value would be an empty optional, which is unequal to any path, so this checks both
  // that the text reads and that no field is lost.
  EXPECT_EQ(vm::path_plan_from_json(*value), path);

  const std::string h = sha256_hex("b");
  const std::string ident = R"({"blob_hash":")" + h + R"(","byte_len":1,"executable":false})";
  struct Case {
    std::string name, text;
    bool reads;
  };
  // The reader is strict about shape: unknown keys, missing fields, other letter case and
  // positional arrays are refused, in the record and in its identities. Only the four identities
  // of a record may be left out.
  const std::vector<Case> cases = {
      {"null and missing identities are absent", R"({"relative_path":"p","decision":"CONFLICT","base":null})", true},
      {"every decision text", R"({"relative_path":"p","decision":"BOTH_SAME"})", true},
      {"identity present", R"({"relative_path":"p","decision":"OURS","ours":)" + ident + "}", true},
      {"extra key", R"({"relative_path":"p","decision":"OURS","extra":1})", false},
      {"extra key in an identity",
       R"({"relative_path":"p","decision":"OURS","ours":{"blob_hash":"x","byte_len":1,"executable":false,"x":0}})",
       false},
      {"missing identity field", R"({"relative_path":"p","decision":"OURS","ours":{"blob_hash":"x","byte_len":1}})",
       false},
      {"negative length",
       R"({"relative_path":"p","decision":"OURS","ours":{"blob_hash":"x","byte_len":-1,"executable":false}})", false},
      {"lower-case decision", R"({"relative_path":"p","decision":"ours"})", false},
      {"missing decision", R"({"relative_path":"p"})", false},
      {"identity as an array", R"({"relative_path":"p","decision":"OURS","ours":[")" + h + R"(",1,false]})", false},
      {"record as an array", R"(["p","OURS",null,null,null,null])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::read_strict(c.text);
    // The text itself must parse, so that a refusal below comes from the path reader and not from
    // the JSON parser.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(vm::path_plan_from_json(*parsed).has_value(), c.reads);
  }
  // Uses the first row by index, so that row must stay first. Its base is null and its result is
  // missing, and both must read as absent.
  auto absent = vm::path_plan_from_json(*json::read_strict(cases[0].text));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->base.has_value());
  EXPECT_FALSE(absent->result.has_value());
}

}  // namespace
}  // namespace pavo::merge_test
