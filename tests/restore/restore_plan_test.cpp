/*
 * Builds restore plans from small lists of current and target files and checks what comes out: the
 * operations and their order, the counts, the byte total and the plan hash. A finished plan then
 * goes to the validator, once as built and then with one value altered at a time, to see which
 * error code answers. The last fixture also puts a real state in the store and loads target
 * contents through a plan. The clock is stopped before each plan test, because the creation time
 * is part of a plan and an unreadable clock makes the build fail.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restore_test_support.h"
#include "states/vellum_state_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace {

using namespace pavo::restore_test;
using pavo::MaterializedStateFile;
using pavo::RestoreError;
using pavo::RestoreOperation;
using pavo::RestorePlanV0;
using pavo::RestoreScope;
using pavo::StateFileInput;
using Ops = std::vector<std::pair<Kind, std::string>>;

// The tests share no plan: GoogleTest makes a new fixture object for each one, so a clock that one
// test moves or breaks does not reach the next.
class RestorePlanTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.stop_clock(1700000000123); }
  pavo::testing::FixtureEnv env_;
};

// ---- the builder ---------------------------------------------------------------------

TEST_F(RestorePlanTest, AFolderThatEqualsTheTargetGivesAnEmptyPlanWithTheFixedHashLayout) {
  // Path, bytes and executable flag agree on both sides. A difference in any of the three would
  // give an operation, as the later tests show for the flag alone.
  auto plan = build({current("a.txt", "same", true)}, {target("a.txt", "same", true)});
  ASSERT_TRUE(plan.has_value()) << pavo::code(plan.error());
  EXPECT_TRUE(plan->operations.empty());
  EXPECT_EQ(plan->create_count + plan->replace_count + plan->delete_count + plan->remove_directory_count +
                plan->ensure_directory_count + plan->mode_update_count,
            0u);
  EXPECT_EQ(plan->target_write_bytes, 0u);
  EXPECT_EQ(plan->schema_version, "z88_vellum_restore_plan_v0");
  EXPECT_EQ(plan->created_at_unix_ms, 1700000000123);
  // The hashed text is spelled out by hand so that a change of layout shows up here. A tag and a
  // newline come first, then one JSON array without spaces: schema, project, target root, coverage
  // version, checkpoint, before root, scope, selected paths, operations, and seven numbers that
  // end with the byte total. Stored hashes stop matching if a value moves.
  const std::string input = "z88_vellum_restore_plan_hash_v0\n[\"z88_vellum_restore_plan_v0\",\"proj\",\"" +
                            kTargetRoot + "\",\"policy-v1\",\"" + kCheckpoint + "\",\"" + kBeforeRoot +
                            "\",\"FULL\",[],[],0,0,0,0,0,0,0]";
  EXPECT_EQ(plan->plan_hash, sha256_hex(input));
  EXPECT_TRUE(vr::validate_plan(*plan).has_value());
}

// Order matters to whoever runs the plan: files go before the folders that held them, and folders
// are made before the files inside them. The passes are deletions, folder removals, folder
// creations, and then all writes and mode updates together.
TEST_F(RestorePlanTest, OperationsFollowTheFourPassesAndTheExecutionOrder) {
  struct Case {
    const char* name;
    std::vector<StateFileInput> current;
    std::vector<MaterializedStateFile> target;
    Ops expected;
  };
  // Depth is the number of path segments. Writes run shallow first, so "z" (depth 1) comes before
  // "a/b" (depth 2) although "a/b" sorts first as text. Deletions run the other way: "d/e/f", then
  // "a/c" and "b/c" by path, then "k". In the sibling case "a-b" merely starts with the letter
  // "a"; a folder is a parent only up to a slash, so "a-b/x" stays untouched.
  const std::vector<Case> cases = {
      {"files sort by depth before path",
       {},
       {target("a/b", "1"), target("z", "2")},
       {{Kind::ENSURE_DIRECTORY, "a"}, {Kind::CREATE, "z"}, {Kind::CREATE, "a/b"}}},
      {"a file over a folder removes the folder bottom-up",
       {current("a/b/c", "old")},
       {target("a", "new")},
       {{Kind::DELETE, "a/b/c"},
        {Kind::REMOVE_DIRECTORY, "a/b"},
        {Kind::REMOVE_DIRECTORY, "a"},
        {Kind::CREATE, "a"}}},
      {"a folder over a file deletes the file first",
       {current("a", "old")},
       {target("a/x", "new")},
       {{Kind::DELETE, "a"}, {Kind::ENSURE_DIRECTORY, "a"}, {Kind::CREATE, "a/x"}}},
      {"deletions run deepest first, then by path",
       {current("k", "1"), current("d/e/f", "2"), current("b/c", "3"), current("a/c", "4")},
       {},
       {{Kind::DELETE, "d/e/f"}, {Kind::DELETE, "a/c"}, {Kind::DELETE, "b/c"}, {Kind::DELETE, "k"}}},
      {"a sibling folder with a longer name is not removed",
       {current("a-b/x", "1"), current("a/y", "2")},
       {target("a", "new"), target("a-b/x", "1")},
       {{Kind::DELETE, "a/y"}, {Kind::REMOVE_DIRECTORY, "a"}, {Kind::CREATE, "a"}}},
      {"replace, mode update and create share the last group",
       {current("m", "same", false), current("r", "old")},
       {target("m", "same", true), target("r", "new"), target("c", "fresh")},
       {{Kind::CREATE, "c"}, {Kind::MODE_UPDATE, "m"}, {Kind::REPLACE, "r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = build(c.current, c.target);
    ASSERT_TRUE(plan.has_value()) << pavo::code(plan.error());
    // The comparison covers kind, path and position at once. A right set of operations in the
    // wrong order fails.
    EXPECT_EQ(ops_of(*plan), c.expected);
    EXPECT_TRUE(vr::validate_plan(*plan).has_value());
  }
}

TEST_F(RestorePlanTest, CountsBytesAndOperationValuesMatchTheKinds) {
  // One input for each outcome: "gone" exists only now and is deleted, "m" has the same bytes but
  // another flag, "r" has other bytes, and "d/c" is new and needs its folder "d" first.
  auto plan = build({current("gone", "bye"), current("m", "same", false), current("r", "old")},
                    {target("m", "same", true), target("r", "newer"), target("d/c", "fresh", true)});
  ASSERT_TRUE(plan.has_value()) << pavo::code(plan.error());
  EXPECT_EQ(plan->delete_count, 1u);
  EXPECT_EQ(plan->ensure_directory_count, 1u);
  EXPECT_EQ(plan->create_count, 1u);
  EXPECT_EQ(plan->replace_count, 1u);
  EXPECT_EQ(plan->mode_update_count, 1u);
  EXPECT_EQ(plan->remove_directory_count, 0u);
  // "newer" and "fresh" have 5 bytes each, which gives 10. Counting the 4 bytes of "same" for the
  // mode update would give 14.
  EXPECT_EQ(plan->target_write_bytes, 5u + 5u) << "CREATE and REPLACE count, MODE_UPDATE writes nothing";

  // "m" and "r" come before "d/c" because they are less deep, whatever their kinds. The indexes
  // used below rest on this order, hence the ASSERT.
  const Ops expected = {{Kind::DELETE, "gone"},
                        {Kind::ENSURE_DIRECTORY, "d"},
                        {Kind::MODE_UPDATE, "m"},
                        {Kind::REPLACE, "r"},
                        {Kind::CREATE, "d/c"}};
  ASSERT_EQ(ops_of(*plan), expected);
  const auto& del = plan->operations[0];
  EXPECT_EQ(del.expected_current_hash, sha256_hex("bye"));
  // These are optionals, so the check is for absence, not for a zero or false value. A deletion
  // that carried a flag of false would fail here.
  EXPECT_FALSE(del.target_blob_hash || del.target_byte_len || del.target_executable);
  const auto& mode = plan->operations[2];
  // A mode update names the same hash on both sides, since the content stays and only the flag
  // changes.
  EXPECT_EQ(mode.expected_current_hash, sha256_hex("same"));
  EXPECT_EQ(mode.target_blob_hash, sha256_hex("same"));
  EXPECT_EQ(mode.target_executable, true);
  const auto& replace = plan->operations[3];
  EXPECT_EQ(replace.expected_current_hash, sha256_hex("old"));
  EXPECT_EQ(replace.target_byte_len, 5u);
  const auto& create = plan->operations[4];
  // An empty expected hash states that no file is there yet. DELETE, REPLACE and MODE_UPDATE name
  // the content they expect to find.
  EXPECT_FALSE(create.expected_current_hash);
  EXPECT_EQ(create.target_blob_hash, sha256_hex("fresh"));
  EXPECT_EQ(create.target_executable, true);
}

TEST_F(RestorePlanTest, TheHashCoversEveryValueInDeclaredOrderButNotTheTime) {
  // Escapes in a project id: the quotation mark and the backslash; other
  // characters raw.
  const std::string project = "p\"\\\xC3\xA9";
  // The nullopt stands for workspace paths that were not given, which differs from an empty list:
  // BadInputsAreRefusedWithTheirCodes passes an empty list beside a current file and gets
  // integrity_failed.
  auto plan = build({current("x", "old")}, {target("y", "new", true)}, RestoreScope::FULL, {}, std::nullopt, project);
  ASSERT_TRUE(plan.has_value()) << pavo::code(plan.error());
  // Absent values are written as null and their keys stay, so an operation has the same six keys
  // whatever its kind. In the hashed text the quotation mark gets a backslash, the backslash is
  // doubled, and the bytes C3 A9 stand as they are. The trailing numbers show one CREATE, one
  // DELETE and the 3 bytes of "new".
  const std::string input =
      "z88_vellum_restore_plan_hash_v0\n[\"z88_vellum_restore_plan_v0\",\"p\\\"\\\\\xC3\xA9\",\"" + kTargetRoot +
      "\",\"policy-v1\",\"" + kCheckpoint + "\",\"" + kBeforeRoot + "\",\"FULL\",[],[" +
      "{\"relative_path\":\"x\",\"kind\":\"DELETE\",\"expected_current_hash\":\"" + sha256_hex("old") +
      "\",\"target_blob_hash\":null,\"target_byte_len\":null,\"target_executable\":null}," +
      "{\"relative_path\":\"y\",\"kind\":\"CREATE\",\"expected_current_hash\":null,\"target_blob_hash\":\"" +
      sha256_hex("new") + "\",\"target_byte_len\":3,\"target_executable\":true}],1,0,1,0,0,0,3]";
  EXPECT_EQ(plan->plan_hash, sha256_hex(input));
  EXPECT_EQ(vr::calculate_plan_hash(*plan), plan->plan_hash);

  // Only the clock differs between the two builds. Equal hashes therefore show that a plan made
  // again later from the same inputs keeps its identity.
  env_.stop_clock(1800000000000);
  auto later = build({current("x", "old")}, {target("y", "new", true)}, RestoreScope::FULL, {}, std::nullopt, project);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->created_at_unix_ms, plan->created_at_unix_ms);
  EXPECT_EQ(later->plan_hash, plan->plan_hash);
}

TEST_F(RestorePlanTest, SubsetRestoresOnlyTheSelectedFilesAndStoresThemSorted) {
  // The caller hands only the selected files that exist on either side.
  auto plan = build({current("b", "old-b")}, {target("a", "new-a"), target("b", "new-b")}, RestoreScope::SUBSET,
                    {"b", "a"}, std::vector<std::string>{"b", "other"});
  ASSERT_TRUE(plan.has_value()) << pavo::code(plan.error());
  // The selection came in as "b", "a". It is part of the hashed text, so sorting it gives the same
  // selection one form, and the validator refuses any other order.
  EXPECT_EQ(plan->selected_paths, (std::vector<std::string>{"a", "b"}));
  // "other" is in the workspace but not selected, and it appears in no operation.
  EXPECT_EQ(ops_of(*plan), (Ops{{Kind::CREATE, "a"}, {Kind::REPLACE, "b"}}));

  // A selected current file that the target lacks is deleted.
  auto deleting = build({current("b", "old-b")}, {}, RestoreScope::SUBSET, {"b"});
  ASSERT_TRUE(deleting.has_value());
  EXPECT_EQ(ops_of(*deleting), (Ops{{Kind::DELETE, "b"}}));
}

// The code tells whose input was at fault. Paths and selections from the caller give invalid,
// project, root and coverage values that do not fit give conflict, and file records that
// contradict themselves or the workspace give integrity_failed.
TEST_F(RestorePlanTest, BadInputsAreRefusedWithTheirCodes) {
  const auto invalid = RestoreError::invalid;
  const auto conflict = RestoreError::conflict;
  const auto integrity = RestoreError::integrity_failed;
  MaterializedStateFile upper = target("t", "real");
  // The text keeps its length and stays hexadecimal; only the case of one letter is wrong. Hash
  // texts must be lower-case.
  upper.blob_hash[0] = 'A';
  struct Case {
    const char* name;
    pavo::RestoreResult<RestorePlanV0> result;
    RestoreError expected;
  };
  // Calls the builder directly so that the project, the root and both coverage versions can be
  // varied. The single target file is good, which leaves the varied value as the reason for a
  // refusal.
  auto raw = [](std::string_view project, std::string_view root, std::string_view target_policy,
                std::string_view current_policy) {
    return vr::build_restore_plan_from_manifests(project, root, target_policy, current_policy, kCheckpoint,
                                                 kBeforeRoot, {}, {target_entry(target("t", "x"))},
                                                 RestoreScope::FULL, {}, {});
  };
  // A current file whose checkpoint hash is not a hash text.
  auto bad_current_hash = [](std::string hash) {
    // The path is also listed as a workspace path. Without it the missing file would give the same
    // integrity_failed and hide whether the hash was checked.
    return vr::build_restore_plan_from_manifests("proj", kTargetRoot, kPolicy, kPolicy, kCheckpoint, kBeforeRoot,
                                                 {{"a", std::move(hash), 1, false}}, {}, RestoreScope::FULL, {},
                                                 {"a"});
  };
  // The same mistake can have two codes: a repeated path is invalid among the current files but
  // integrity_failed among the target files. The two last cases are layouts that a FULL plan
  // handles by removing what is in the way; a SUBSET plan would have to touch paths outside its
  // selection, so it is refused with conflict.
  const std::vector<Case> cases = {
      {"coverage versions differ by one character", raw("proj", kTargetRoot, kPolicy, "policy-v2"), conflict},
      {"empty project id", raw("", kTargetRoot, kPolicy, kPolicy), conflict},
      {"project id of 257 bytes", raw(std::string(257, 'p'), kTargetRoot, kPolicy, kPolicy), conflict},
      {"project id with a tab", raw("pro\tj", kTargetRoot, kPolicy, kPolicy), conflict},
      {"upper-case target root", raw("proj", hex64('A'), kPolicy, kPolicy), conflict},
      {"repeated current path", build({current("a", "1"), current("a", "2")}, {}), invalid},
      {"bad current path", build({current("a//b", "1")}, {}), invalid},
      {"bad workspace path", build({}, {}, RestoreScope::FULL, {}, std::vector<std::string>{"/abs"}), invalid},
      {"repeated workspace path", build({}, {}, RestoreScope::FULL, {}, std::vector<std::string>{"w", "w"}),
       invalid},
      {"upper-case current hash", bad_current_hash(hex64('A')), integrity},
      {"upper-case blob hash", build({}, {upper}), integrity},
      {"repeated target path", build({}, {target("t", "1"), target("t", "1")}), integrity},
      {"current file missing from the workspace",
       build({current("a", "1")}, {}, RestoreScope::FULL, {}, std::vector<std::string>{}), integrity},
      {"FULL with a selected path", build({}, {target("t", "1")}, RestoreScope::FULL, {"t"}), invalid},
      {"SUBSET without selection", build({}, {target("t", "1")}, RestoreScope::SUBSET, {}), invalid},
      {"SUBSET selecting a path twice", build({}, {target("t", "1")}, RestoreScope::SUBSET, {"t", "t"}), invalid},
      {"SUBSET selecting a folder", build({current("d/f", "1")}, {target("d/f", "2")}, RestoreScope::SUBSET, {"d"}),
       invalid},
      {"SUBSET file over a folder", build({current("a/b/c", "old")}, {target("a", "new")}, RestoreScope::SUBSET, {"a"},
                                          std::vector<std::string>{"a/b/c"}),
       conflict},
      {"SUBSET folder over a file", build({}, {target("a/x", "new")}, RestoreScope::SUBSET, {"a/x"},
                                          std::vector<std::string>{"a"}),
       conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.result), c.expected);
  }
}

TEST_F(RestorePlanTest, AnUnusableClockFailsTheBuildAsAStoreFailure) {
  // The inputs alone would give a plan with one CREATE, so the missing time is what fails the
  // build.
  env_.stop_clock(std::nullopt);
  EXPECT_EQ(error_of(build({}, {target("t", "x")})), RestoreError::store_failed);
}

// ---- the validator ------------------------------------------------------------------------

TEST_F(RestorePlanTest, ValidationRefusesTamperedPlans) {
  auto built = build({current("gone", "bye"), current("r", "old")}, {target("r", "new"), target("c", "fresh")});
  ASSERT_TRUE(built.has_value());
  const RestorePlanV0 good = *built;
  // The alterations below address operations by index: 0 is the deletion, 1 the creation of "c", 2
  // the replacement of "r". This check stops the test if that layout ever changes.
  ASSERT_EQ(ops_of(good), (Ops{{Kind::DELETE, "gone"}, {Kind::CREATE, "c"}, {Kind::REPLACE, "r"}}));

  struct Case {
    const char* name;
    std::function<void(RestorePlanV0&)> tamper;
    RestoreError expected;
  };
  // Two kinds of refusal are kept apart. A plan that breaks a rule of form, such as order, hash
  // text or the values a kind must carry, is invalid. A well-formed plan whose counts, total or
  // hash disagree with its content is integrity_failed.
  const std::vector<Case> cases = {
      {"schema", [](RestorePlanV0& p) { p.schema_version = "z88_vellum_restore_plan_v1"; }, RestoreError::invalid},
      {"coverage version empty", [](RestorePlanV0& p) { p.target_coverage_policy_version.clear(); },
       RestoreError::invalid},
      {"upper-case checkpoint", [](RestorePlanV0& p) { p.current_checkpoint_id = hex64('B'); },
       RestoreError::invalid},
      {"upper-case plan hash", [](RestorePlanV0& p) { p.plan_hash[63] = 'F'; }, RestoreError::invalid},
      {"FULL with selection", [](RestorePlanV0& p) { p.selected_paths = {"r"}; }, RestoreError::invalid},
      {"SUBSET without selection", [](RestorePlanV0& p) { p.scope = RestoreScope::SUBSET; }, RestoreError::invalid},
      {"selection out of order",
       [](RestorePlanV0& p) {
         p.scope = RestoreScope::SUBSET;
         p.selected_paths = {"r", "c"};
       },
       RestoreError::invalid},
      {"operations swapped", [](RestorePlanV0& p) { std::swap(p.operations[1], p.operations[2]); },
       RestoreError::invalid},
      {"operation repeated", [](RestorePlanV0& p) { p.operations.insert(p.operations.begin() + 1, p.operations[1]); },
       RestoreError::invalid},
      {"delete with a target hash", [](RestorePlanV0& p) { p.operations[0].target_blob_hash = hex64('e'); },
       RestoreError::invalid},
      {"create without its length", [](RestorePlanV0& p) { p.operations[1].target_byte_len.reset(); },
       RestoreError::invalid},
      {"upper-case expected hash", [](RestorePlanV0& p) { (*p.operations[2].expected_current_hash)[0] = 'A'; },
       RestoreError::invalid},
      {"path with a backslash", [](RestorePlanV0& p) { p.operations[1].relative_path = "b\\c"; },
       RestoreError::invalid},
      {"byte sum overflows",
       [](RestorePlanV0& p) {
         // "r" adds the 3 bytes of "new" to the largest 64-bit value. An unchecked sum would wrap
         // round to 2, so the overflow has to be noticed while adding.
         p.operations[1].target_byte_len = std::numeric_limits<std::uint64_t>::max();
       },
       RestoreError::invalid},
      {"delete count changed", [](RestorePlanV0& p) { p.delete_count = 2; }, RestoreError::integrity_failed},
      {"byte total changed", [](RestorePlanV0& p) { p.target_write_bytes += 1; }, RestoreError::integrity_failed},
      {"another valid hash", [](RestorePlanV0& p) { p.plan_hash = hex64('e'); }, RestoreError::integrity_failed},
      {"content changed under the hash", [](RestorePlanV0& p) { p.operations[1].target_executable = true; },
       RestoreError::integrity_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy, so one alteration never hides another.
    RestorePlanV0 plan = good;
    c.tamper(plan);
    EXPECT_EQ(error_of(vr::validate_plan(plan)), c.expected);
  }
  EXPECT_TRUE(vr::validate_plan(good).has_value());
}

TEST(RestoreRules, RelativePathsAndHashTexts) {
  // The limit of 4096 is inclusive and counts bytes. A segment that is exactly "." or ".." is
  // refused, while "..." is an ordinary name. Control characters are refused in the one-byte
  // range, 0x7F included, and also U+0085, which takes two bytes in UTF-8.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"a", true},
      {"a/b.txt", true},
      {"...", true},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085
  };
  for (const auto& [path, valid] : paths) {
    // The cut to 40 characters keeps a failure message readable for the paths of 4096 bytes and
    // more.
    EXPECT_EQ(vr::valid_relative_path(path), valid) << path.substr(0, 40);
  }
  EXPECT_EQ(vr::sha256("abc"), sha256_hex("abc"));
}

// ---- target contents from the state store ----------------------------------------------

class RestoreTargetMapTest : public RestorePlanTest {
 protected:
  // As a member of the derived class it is set up after the environment of the base class and torn
  // down before it.
  pavo::testing::TempHome home_;
};

TEST_F(RestoreTargetMapTest, FullPlansLoadTheWholeStateAndSubsetPlansOnlyWhatTheyWrite) {
  auto stored = pavo::vellum_state_store::store_state(
      "proj", kPolicy, {current("a.txt", "alpha"), current("d/b.txt", "beta", true), current("k", "keep")});
  ASSERT_TRUE(stored.has_value()) << pavo::code(stored.error());

  RestorePlanV0 full = *build({}, {});
  // The root is exchanged after the build and the plan hash is not renewed. That works because
  // target_map looks up the state by its root and does not ask for a matching hash.
  full.target_state_root = stored->state_root;
  auto all = vr::target_map(full);
  ASSERT_TRUE(all.has_value()) << pavo::code(all.error());
  // The plan has no operations, yet three files come back: for FULL the map is the whole state and
  // not a list of what will be written.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("d/b.txt").blob_hash, sha256_hex("beta"));
  EXPECT_TRUE(all->at("d/b.txt").executable);

  auto subset = build({current("k", "changed")}, {target("a.txt", "alpha"), target("k", "keep")},
                      RestoreScope::SUBSET, {"a.txt", "k"});
  ASSERT_TRUE(subset.has_value()) << pavo::code(subset.error());
  subset->target_state_root = stored->state_root;
  auto some = vr::target_map(*subset);
  ASSERT_TRUE(some.has_value()) << pavo::code(some.error());
  // "d/b.txt" is in the state but outside the selection, so it is not loaded.
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(std::string(some->at("k").bytes.begin(), some->at("k").bytes.end()), "keep");

  // The plan itself is good, but the stored state has no file "nope". Contents that a plan wants
  // to write and the state lacks are an integrity failure and are not left out in silence.
  auto missing = build({}, {target("nope", "x")}, RestoreScope::SUBSET, {"nope"});
  ASSERT_TRUE(missing.has_value());
  missing->target_state_root = stored->state_root;
  EXPECT_EQ(error_of(vr::target_map(*missing)), RestoreError::integrity_failed);

  // The text has the form of a root, but no state was stored under it.
  full.target_state_root = hex64('9');
  EXPECT_EQ(error_of(vr::target_map(full)), RestoreError::integrity_failed);
}

}  // namespace
