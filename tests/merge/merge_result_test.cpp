/*
 * Takes complete merge drafts through mr::prepare_merge_result and checks the stored tree, the
 * stored record and, for refused drafts, that neither store gained anything. The fixture builds
 * base, ours and theirs in the real stores; complete_draft() then previews the merge and resolves
 * its one conflict, and tests change a copy of that draft before preparing it. Trees are read back
 * by materializing their root, so content is compared as well as hashes. The last test needs no
 * store: it calls frozen_result_map, which folds plan results, line merges and resolutions into
 * one map of paths.
 */
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "result_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::merge_test {
namespace {

using E = MergeResultError;

TEST_F(MergeResultTest, PreparationStoresTheMergedTreeAndItsRecordOnce) {
  const MergeDraftV0 draft = complete_draft();
  ASSERT_EQ(draft.unresolved_required_conflicts, 0u);
  const StoredMergeResult stored = prepared(draft);
  ASSERT_EQ(stored.revision, 1);
  const MergePreparedResultV0& r = stored.result;

  // The same files stored independently give the same root.
  EXPECT_EQ(r.result_state_root, state(expected_files()));
  // Equal roots compare identifiers; materializing also reads each file's bytes and executable
  // flag back from the store.
  EXPECT_EQ(files_of(r.result_state_root), expected_files());

  EXPECT_EQ(r.schema_version, "z88_vellum_merge_result_v0");
  EXPECT_EQ(r.merge_id, draft.merge_id);
  EXPECT_EQ(r.project_id, kProject);
  // The merge goes into main, so the state to return to is the head of ours and not the merge
  // base.
  EXPECT_EQ(r.pre_merge_state_root, ours_);
  EXPECT_EQ(r.coverage_policy_version, "policy-v1");
  EXPECT_EQ(r.file_count, 5u);
  // Counted in bytes: the line merge has 4+2+2+2+5 = 15, the manual text 7+2+1 = 10 because its
  // accented letter takes two bytes, and the three small files 2 each, 31 in total.
  EXPECT_EQ(r.total_bytes, kAutoMerged.size() + kManual.size() + 2 + 2 + 2);
  EXPECT_EQ(r.status, MergePreparedStatus::prepared);
  EXPECT_GT(r.created_at_unix_ms, 0);
  EXPECT_EQ(r.updated_at_unix_ms, r.created_at_unix_ms);
  // ours_ stands twice, as the state of ours and again as the pre-merge state, since the target's
  // head fills both roles.
  EXPECT_EQ(r.provenance, (MergeProvenanceV0{draft.merge_id, kProject, base_, "main", ours_, "feature", theirs_,
                                             r.result_state_root, ours_, "merge.completed",
                                             {"merge_base", "merge_ours", "merge_theirs", "merge_result",
                                              "pre_merge_state"}}));

  EXPECT_EQ(stored_result(draft.merge_id), stored);

  // A second preparation of the merge is refused and changes nothing.
  const std::int64_t states = stored_states();
  // The state count was taken after the first preparation, so it already includes the merged tree;
  // the record must also stay at revision 1.
  EXPECT_EQ(error_of(mr::prepare_merge_result(draft)), E::conflict);
  EXPECT_EQ(stored_result(draft.merge_id), stored);
  EXPECT_EQ(result_rows(), 1);
  EXPECT_EQ(stored_states(), states);  // the same tree again is the same state
}

TEST_F(MergeResultTest, DraftWithoutConflictsOrLineMergesHoldsThePlanResultsAlone) {
  MergeDraftV0 draft = complete_draft();
  // auto.txt and conflict.txt get their content from these two lists alone, so emptying them drops
  // both paths from the tree. The count of unresolved conflicts is already 0 and needs no change.
  draft.auto_resolutions.clear();
  draft.conflicts.clear();
  const StoredMergeResult stored = prepared(draft);
  EXPECT_EQ(files_of(stored.result.result_state_root),
            (Files{{"keep.txt", {"k\n"}}, {"ours-only.txt", {"o\n"}}, {"theirs-only.sh", {"t\n", true}}}));
}

TEST_F(MergeResultTest, MergeTextsTheStoreHoldsAlreadyAreNotNeeded) {
  // Both merge texts are stored first, as part of another state.
  state(Files{{"x", {kAutoMerged}}, {"y", {kManual}}});
  // The draft is left whole, so it still offers both texts although the store has their blobs; the
  // tree must come out the same.
  MergeDraftV0 draft = complete_draft();
  const StoredMergeResult stored = prepared(draft);
  EXPECT_EQ(files_of(stored.result.result_state_root), expected_files());
}

TEST_F(MergeResultTest, RefusedPreparationsStoreNothing) {
  const MergeDraftV0 good = complete_draft();
  ASSERT_EQ(good.conflicts.size(), 1u);
  // A state under policy-v2, where the fixture's merge runs under policy-v1. It is stored before
  // the states are counted below, so it can't be mistaken for something a refused preparation left
  // behind.
  const std::string other_policy_base = [&] {
    std::vector<StateFileInput> inputs{{"keep.txt", std::vector<std::uint8_t>{'k', '\n'}, false}};
    auto stored = vellum_state_store::store_state(kProject, "policy-v2", inputs);
    return stored ? stored->state_root : std::string();
  }();
  // Precondition: p is a planned path, because the iterator is dereferenced directly.
  const auto path = [](MergeDraftV0& d, const std::string& p) -> MergePathPlan& {
    return *std::find_if(d.paths.begin(), d.paths.end(), [&](const MergePathPlan& e) { return e.relative_path == p; });
  };
  // Usable while conflict 0 still has its resolution, which holds for a new copy of the good
  // draft.
  const auto manual = [](MergeDraftV0& d) -> MergeConflictResolution& { return *d.conflicts[0].resolution; };
  struct Case {
    std::string name;
    std::function<void(MergeDraftV0&)> change;
    E error;
  };
  // The errors fall into groups. A draft that isn't fully resolved, mixes policies or describes an
  // impossible tree gives conflict; results that contradict their own text, hash or path list give
  // integrity_failed; a root that can't be read gives state_unavailable. For example, the manual
  // text has 10 bytes, so a byte_len of 11 is an integrity failure.
  const std::vector<Case> cases = {
      {"open conflict counted", [](MergeDraftV0& d) { d.unresolved_required_conflicts = 1; }, E::conflict},
      {"open conflict not counted",
       [](MergeDraftV0& d) { d.conflicts[0].resolution_state = MergeResolutionState::open; }, E::conflict},
      {"resolved without resolution", [](MergeDraftV0& d) { d.conflicts[0].resolution.reset(); }, E::conflict},
      {"no path results", [&](MergeDraftV0& d) { manual(d).path_results.clear(); }, E::integrity_failed},
      {"own path twice",
       [&](MergeDraftV0& d) { manual(d).path_results.push_back(manual(d).path_results[0]); }, E::integrity_failed},
      {"manual text deciding another path",
       [&](MergeDraftV0& d) { manual(d).path_results.push_back({"keep.txt", id_of("k\n")}); },
       E::integrity_failed},
      {"OURS without its related path",
       [&](MergeDraftV0& d) {
         // With a related path listed, a choice of ours has to decide that path too; the results
         // set next cover conflict.txt alone.
         d.conflicts[0].related_paths = {"keep.txt"};
         manual(d) = {MergeResolutionKind::ours, id_of("ours\n"), std::nullopt, {{"conflict.txt", id_of("ours\n")}}};
       },
       E::integrity_failed},
      {"manual text of another hash", [&](MergeDraftV0& d) { manual(d).manual_utf8 = "other\n"; },
       E::integrity_failed},
      {"manual text of another length", [&](MergeDraftV0& d) { manual(d).result->byte_len += 1; },
       E::integrity_failed},
      {"manual text without result", [&](MergeDraftV0& d) { manual(d).result.reset(); }, E::integrity_failed},
      {"line merge of another text", [](MergeDraftV0& d) { d.auto_resolutions[0].merged_utf8 = "ONE\n"; },
       E::integrity_failed},
      {"plan hash in upper case",
       [&](MergeDraftV0& d) {
         // The digest is the same number in upper case, yet it is refused and not folded to lower
         // case.
         auto& hash = path(d, "keep.txt").result->blob_hash;
         std::transform(hash.begin(), hash.end(), hash.begin(), [](char c) { return std::toupper(c); });
       },
       E::integrity_failed},
      {"plan hash one short", [&](MergeDraftV0& d) { path(d, "keep.txt").result->blob_hash.pop_back(); },
       E::integrity_failed},
      {"resolved hash not hexadecimal",
       [&](MergeDraftV0& d) { manual(d).path_results[0].result->blob_hash[0] = 'g'; }, E::integrity_failed},
      {"blob no source provides",
       [&](MergeDraftV0& d) { path(d, "keep.txt").result = id_of("nowhere\n"); }, E::integrity_failed},
      {"base state not stored", [](MergeDraftV0& d) { d.base_state_root = std::string(64, '0'); },
       E::state_unavailable},
      {"ours root not a hash", [](MergeDraftV0& d) { d.ours_state_root = std::string(64, 'Z'); },
       E::state_unavailable},
      {"base of another coverage policy", [&](MergeDraftV0& d) { d.base_state_root = other_policy_base; },
       E::conflict},
      // All three states are read before their policies are compared.
      {"ours of another coverage policy and theirs not stored",
       [&](MergeDraftV0& d) {
         // Ours is now policy-v2 against a policy-v1 base, so comparing after each read would
         // answer conflict before the missing theirs was noticed.
         d.ours_state_root = other_policy_base;
         d.theirs_state_root = std::string(64, '0');
       },
       E::state_unavailable},
      // A file and another file below it: no folder could hold the tree.
      {"file below a planned file",
       [](MergeDraftV0& d) {
         // The blob of keep.txt is reused because the store has it already; otherwise a missing
         // blob could be the reason for the refusal.
         d.paths.push_back({"keep.txt/inner", MergePathDecision::theirs, std::nullopt, std::nullopt, id_of("k\n"),
                            id_of("k\n")});
       },
       E::conflict},
      {"file below a manual text",
       [&](MergeDraftV0& d) {
         // The plan has no result for conflict.txt, whose file comes from the resolution. The
         // clash therefore shows only in the final map, not in the plan by itself.
         d.paths.push_back({"conflict.txt/x", MergePathDecision::ours, std::nullopt, id_of("o\n"), std::nullopt,
                            id_of("o\n")});
       },
       E::conflict},
  };
  const std::int64_t states = stored_states();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy, so changes don't add up.
    MergeDraftV0 draft = good;
    c.change(draft);
    EXPECT_EQ(error_of(mr::prepare_merge_result(draft)), c.error);
    EXPECT_EQ(stored_states(), states);
    EXPECT_EQ(result_rows(), 0);
  }
  // Siblings that only share a prefix are no file below a file.
  MergeDraftV0 siblings = good;
  // In byte order '-' and '.' come just before '/', so both names sort between keep.txt and
  // anything below keep.txt/. A check by bare prefix, or one that looks at the next entry alone,
  // would go wrong here.
  siblings.paths.push_back(
      {"keep.txt-2", MergePathDecision::ours, std::nullopt, id_of("k\n"), std::nullopt, id_of("k\n")});
  siblings.paths.push_back(
      {"keep.txt.d/x", MergePathDecision::ours, std::nullopt, id_of("o\n"), std::nullopt, id_of("o\n")});
  // Success also shows that the base draft was good, so the refusals above came from their
  // changes.
  EXPECT_TRUE(mr::prepare_merge_result(siblings).has_value());
}

TEST_F(MergeResultTest, ResolutionThatPutsAFileBelowAFileIsRefusedAndNothingIsStored) {
  // Ours changed the file "dir"; theirs replaced it with the folder "dir".
  const std::string p = "project-b";
  const std::string base = state(Files{{"dir", {"d\n"}}}, p);
  const std::string ours = state(Files{{"dir", {"d2\n"}}}, p);
  const std::string theirs = state(Files{{"dir/inner", {"i\n"}}}, p);
  create("left", base, std::nullopt, 3000, p);
  move_head("left", ours, 3100, p);
  // Forked from left while left was still at base, so base is the state both sides share once
  // their heads have moved.
  create("right", base, "left", 3050, p);
  move_head("right", theirs, 3200, p);
  auto preview = mcmd::preview_job({p, "right", "left"});
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ(preview->draft.conflicts.size(), 1u);
  // Theirs no longer has the file "dir" and ours changed it. The new dir/inner exists on one side
  // only and raises no conflict of its own.
  EXPECT_EQ(preview->draft.conflicts[0].conflict_type, MergeConflictType::delete_modify);

  // Keeping ours keeps the file beside theirs' file below it.
  auto kept = mcmd::resolve_job(
      {p, preview->draft.merge_id, preview->draft.conflicts[0].conflict_id, 1, "OURS", {}, {}});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const std::int64_t states = stored_states();
  // Resolving accepted the choice, because it concerns one conflict; the clash of dir with
  // dir/inner is found when the whole tree is prepared.
  EXPECT_EQ(error_of(mr::prepare_merge_result(kept->draft)), E::conflict);
  EXPECT_EQ(stored_states(), states);
  EXPECT_EQ(result_rows(), 0);

  // Resolved the other way, the merge prepares.
  auto taken = mcmd::resolve_job(
      {p, preview->draft.merge_id, preview->draft.conflicts[0].conflict_id, 2, "THEIRS", {}, {}});
  // The expected draft revision went from 1 to 2 because the first resolution was saved; the
  // refused preparation used up none.
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const StoredMergeResult stored = prepared(taken->draft);
  EXPECT_EQ(files_of(stored.result.result_state_root, p), (Files{{"dir/inner", {"i\n"}}}));
}

TEST(FrozenResultMap, LaterDecisionsOverrideEarlierOnesAndAbsentResultsRemove) {
  MergeDraftV0 d;
  d.merge_id = std::string(64, 'd');
  // Three starting points: a will be overridden, b keeps its plan result, and c is a conflict with
  // no result until a resolution gives one.
  d.paths = {
      {"a", MergePathDecision::ours, std::nullopt, id_of("a1"), std::nullopt, id_of("a1")},
      {"b", MergePathDecision::ours, std::nullopt, id_of("b1"), std::nullopt, id_of("b1")},
      {"c", MergePathDecision::conflict, id_of("c0"), id_of("c1"), id_of("c2"), std::nullopt},
  };
  d.auto_resolutions = {{"a", id_of("a2"), "a2"}};
  const auto resolved = [&](std::string id, std::string path, std::vector<MergeResolvedPathV0> results) {
    return MergeConflictV0{std::move(id), d.merge_id, MergeConflictType::content, std::move(path), {},
                           std::nullopt, std::nullopt, std::nullopt, MergeResolutionState::resolved,
                           MergeConflictResolution{MergeResolutionKind::ours, std::nullopt, std::nullopt,
                                                   std::move(results)}};
  };
  // Applied in list order: the first removes a, the second sets c to c1, and the third replaces
  // that with c3.
  d.conflicts = {resolved(std::string(64, '1'), "a", {{"a", std::nullopt}}),
                 resolved(std::string(64, '2'), "c", {{"c", id_of("c1")}}),
                 resolved(std::string(64, '3'), "c", {{"c", id_of("c3")}})};

  auto frozen = mr::frozen_result_map(d);
  ASSERT_TRUE(frozen.has_value()) << code(frozen.error());
  // Traced by path: a goes a1, a2, removed; b stays b1; c goes from nothing to c1 to c3.
  EXPECT_EQ(frozen->files, (std::map<std::string, MergeFileIdentity>{{"b", id_of("b1")}, {"c", id_of("c3")}}));
  // The line merge's text is kept even though a resolution removed its path.
  EXPECT_EQ(frozen->contents, (std::map<std::string, std::string>{{sha256_hex("a2"), "a2"}}));

  const auto inputs = mr::identities(frozen->files);
  // The inputs follow the map's sorted order, so index 0 is b and index 1 is c, whose content "c3"
  // is 2 bytes long.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1].relative_path, "c");
  EXPECT_EQ(inputs[1].blob_hash, sha256_hex("c3"));
  EXPECT_EQ(inputs[1].byte_len, 2u);
}

}  // namespace
}  // namespace pavo::merge_test
