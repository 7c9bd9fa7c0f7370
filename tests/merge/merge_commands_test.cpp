/*
 * Runs the preview, resolve, state-preview and endpoint jobs on timelines and states that each
 * fixture stores first, then compares whole results and error codes. A preview plans the merge and
 * stores a draft at revision 1. Each accepted resolve names the current revision, settles one
 * conflict and raises the revision by one, so the tests chain calls in a fixed order. Where the
 * stored draft matters, a test reads or writes it directly through a connection, past the
 * commands. The endpoint tests at the end use a fixture of their own and check which states are
 * offered for merging, with which timeline and in what order.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "draft_fixture.h"
#include "merge/vellum_merge_commands.h"
#include "merge/vellum_merge_state_commands.h"
#include "platform/runtime.h"

namespace pavo::merge_test {
namespace {

namespace mcmd = pavo::vellum_merge_commands;
namespace mstate = pavo::vellum_merge_state_commands;
using T = MergeConflictType;

// Makes success and failure comparable as one string. No expected code equals "<ok>", so a call
// that succeeds where a refusal is expected fails the comparison and shows why in the message.
template <class Outcome>
std::string code_of(const Outcome& outcome) {
  return outcome ? std::string("<ok>") : outcome.error();
}

TEST(ResolutionKind, ExactUpperCaseTextsOnly) {
  EXPECT_EQ(mcmd::resolution_kind("OURS"), MergeResolutionKind::ours);
  EXPECT_EQ(mcmd::resolution_kind("THEIRS"), MergeResolutionKind::theirs);
  EXPECT_EQ(mcmd::resolution_kind("MANUAL_UTF8"), MergeResolutionKind::manual_utf8);
  // Near misses: wrong case, a shortened name, no text, a trailing space. The parser may neither
  // fold case nor trim.
  for (const char* text : {"ours", "MANUAL", "", "OURS ", "Theirs"}) {
    EXPECT_EQ(code_of(mcmd::resolution_kind(text)), "vellum_merge_resolution_invalid") << text;
  }
  // What each conflict type accepts.
  EXPECT_TRUE(mcmd::kind_allowed(T::content, MergeResolutionKind::manual_utf8));
  // The same two pairs go through resolve_job in RefusedResolvesChangeNothing, where they answer
  // vellum_merge_conflict_invalid.
  EXPECT_FALSE(mcmd::kind_allowed(T::delete_modify, MergeResolutionKind::manual_utf8));
  EXPECT_FALSE(mcmd::kind_allowed(T::binary, MergeResolutionKind::manual_utf8));
  EXPECT_TRUE(mcmd::kind_allowed(T::directory_file, MergeResolutionKind::theirs));
  // An unknown conflict accepts none of the three kinds, so no resolve can settle it.
  // AnUnknownConflictTakesNoResolution checks the same rule on a stored draft.
  for (auto kind : {MergeResolutionKind::ours, MergeResolutionKind::theirs, MergeResolutionKind::manual_utf8}) {
    EXPECT_FALSE(mcmd::kind_allowed(T::unknown, kind));
  }
}

// main (ours, the target) and feature (theirs, the source) with one conflict
// of each type that a resolve treats differently.
class MergeCommandsTest : public MergeTest {
 protected:
  void SetUp() override {
    // The literals for "bin" are split because a hex escape takes in every hex digit that follows:
    // "\xff1" would be one escape, not the byte ff and the character 1. The byte ff cannot occur
    // in UTF-8, which makes the file binary.
    const std::string base = state(Files{{"text.txt", {"a\nb\nc\n"}},
                                         {"bin",
                                          {"\xff"
                                           "1"}},
                                         {"gone.txt", {"g\n"}},
                                         {"moved.txt", {"m\n"}}});
    const std::string ours = state(Files{{"text.txt", {"a\nB\nc\n"}},
                                         {"bin",
                                          {"\xff"
                                           "2"}},
                                         {"gone.txt", {"g2\n"}},
                                         {"moved-to.txt", {"m\n"}}});
    // Theirs leaves gone.txt out, which against the edit in ours gives delete_modify, and edits
    // moved.txt at its old place, which against the move gives rename_modify.
    const std::string theirs = state(Files{{"text.txt", {"a\nb\nC\n"}},
                                           {"bin",
                                            {"\xff"
                                             "3"}},
                                           {"moved.txt", {"m2\n"}}});
    // Feature forks from base at 1500, before main moves on at 2000, so base is the state that
    // both heads come from.
    create("main", base, std::nullopt, 1000);
    move_head("main", ours, 2000);
    create("feature", base, "main", 1500);
    move_head("feature", theirs, 2500);
  }

  // A failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value. The caller then goes on with an empty result.
  MergePreviewResult preview() {
    auto result = mcmd::preview_job({kProject, "feature", "main"});
    EXPECT_TRUE(result.has_value()) << code_of(result);
    return result.value_or(MergePreviewResult{});
  }

  // Returns a reference into r, so r must outlive it. The type is enough as a key because the
  // set-up makes exactly one conflict of each type used here.
  static const MergeConflictV0& conflict(const MergePreviewResult& r, T type) {
    return *std::find_if(r.draft.conflicts.begin(), r.draft.conflicts.end(),
                         [&](const MergeConflictV0& c) { return c.conflict_type == type; });
  }

  // Only builds the command. The ids come from r but the revision is passed separately, so a test
  // can keep using its first preview while the stored revision grows.
  static MergeResolveCommandInput resolve(const MergePreviewResult& r, T type, std::int64_t revision, std::string kind,
                                          std::optional<std::string> manual = std::nullopt,
                                          std::optional<bool> executable = std::nullopt) {
    return {kProject,          r.draft.merge_id, conflict(r, type).conflict_id, revision, std::move(kind),
            std::move(manual), executable};
  }

  // Gives 0 when the load fails or finds no draft. The drafts here start at revision 1, so 0
  // cannot be taken for a stored one.
  std::int64_t stored_revision(const std::string& merge_id) {
    auto db = mc::open_connection();
    auto loaded = mc::load_draft_with_connection(**db, kProject, merge_id);
    return loaded && *loaded ? (*loaded)->revision : 0;
  }
};

// Five resolves take the draft from revision 1 to 6. The number of open conflicts goes 4, 3, 2, 1,
// 1, 0: the fourth resolve replaces a resolution that is already there and so settles nothing new.
TEST_F(MergeCommandsTest, PreviewStoresTheDraftOnceAndResolvesSettleItOneConflictAtATime) {
  const MergePreviewResult first = preview();
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.plan.ours_timeline_id, "main");
  EXPECT_EQ(first.plan.theirs_timeline_id, "feature");
  // The plan counts the conflicts that were found and the draft those still open. Both are 4 here;
  // at the end the plan still says 4 and the draft says 0.
  EXPECT_EQ(first.plan.conflict_count, 4u);
  ASSERT_EQ(first.draft.conflicts.size(), 4u);
  EXPECT_EQ(first.draft.unresolved_required_conflicts, 4u);
  EXPECT_EQ(preview(), first);  // unchanged, same revision

  // THEIRS on a file that theirs deleted removes it.
  auto deleted = mcmd::resolve_job(resolve(first, T::delete_modify, 1, "THEIRS"));
  ASSERT_TRUE(deleted.has_value()) << code_of(deleted);
  EXPECT_EQ(deleted->revision, 2);
  // The members are the kind, the one result identity, the manual text and the list of paths. The
  // first optional pair stays empty for THEIRS; a path without an identity in the list is one that
  // the merge removes.
  EXPECT_EQ(
      conflict(*deleted, T::delete_modify).resolution,
      (MergeConflictResolution{MergeResolutionKind::theirs, std::nullopt, std::nullopt, {{"gone.txt", std::nullopt}}}));
  EXPECT_EQ(deleted->draft.unresolved_required_conflicts, 3u);
  // Not strictly greater, because preview and resolve can fall in the same millisecond.
  EXPECT_GE(deleted->draft.updated_at_unix_ms, first.draft.created_at_unix_ms);

  // OURS on a move: the conflict's path and every related path, in byte
  // order ("-" before "."), each with ours from the draft's paths.
  auto moved = mcmd::resolve_job(resolve(first, T::rename_modify, 2, "OURS"));
  ASSERT_TRUE(moved.has_value()) << code_of(moved);
  EXPECT_EQ(moved->revision, 3);
  // Ours has the base text at moved-to.txt and nothing at moved.txt, so one path gets an identity
  // and the other is removed. The edit that theirs made at the old path is given up.
  EXPECT_EQ(conflict(*moved, T::rename_modify).resolution,
            (MergeConflictResolution{MergeResolutionKind::ours,
                                     std::nullopt,
                                     std::nullopt,
                                     {{"moved-to.txt", id_of("m\n")}, {"moved.txt", std::nullopt}}}));

  // A preview now answers the stored draft with both resolutions.
  const MergePreviewResult third = preview();
  EXPECT_EQ(third.revision, 3);
  EXPECT_EQ(third.draft, moved->draft);

  // A manual text of exactly 1 MiB, then replaced by an empty one.
  const std::string mib(1'048'576, 'x');
  // 1,048,576 bytes is the largest text accepted; the next test sends one byte more and is
  // refused. The last argument is the executable flag, which a manual text must come with.
  auto manual = mcmd::resolve_job(resolve(first, T::content, 3, "MANUAL_UTF8", mib, true));
  ASSERT_TRUE(manual.has_value()) << code_of(manual);
  // The flag from the command becomes part of the identity, and the same identity stands both as
  // the result and at the path.
  EXPECT_EQ(conflict(*manual, T::content).resolution,
            (MergeConflictResolution{
                MergeResolutionKind::manual_utf8, id_of(mib, true), mib, {{"text.txt", id_of(mib, true)}}}));
  EXPECT_EQ(manual->draft.unresolved_required_conflicts, 1u);
  auto empty = mcmd::resolve_job(resolve(first, T::content, 4, "MANUAL_UTF8", "", false));
  ASSERT_TRUE(empty.has_value()) << code_of(empty);
  EXPECT_EQ(empty->revision, 5);
  // An empty text gives a file of size 0 without the executable flag, which is not the same as a
  // removed path.
  EXPECT_EQ(conflict(*empty, T::content).resolution->result, (MergeFileIdentity{sha256_hex(""), 0, false}));
  EXPECT_EQ(empty->draft.unresolved_required_conflicts, 1u);  // dropped once only

  // The last open conflict: none left, and the rebuilt plan is the plan.
  auto last = mcmd::resolve_job(resolve(first, T::binary, 5, "OURS"));
  ASSERT_TRUE(last.has_value()) << code_of(last);
  EXPECT_EQ(last->revision, 6);
  EXPECT_EQ(last->draft.unresolved_required_conflicts, 0u);
  EXPECT_EQ(last->plan, first.plan);
  EXPECT_EQ(last->plan.conflict_count, 4u);
  // Resolving leaves the creation time and the planned paths alone; a later preview needs the
  // paths to match the plan again, or it calls the draft stale.
  EXPECT_EQ(last->draft.created_at_unix_ms, first.draft.created_at_unix_ms);
  EXPECT_EQ(last->draft.paths, first.draft.paths);
  // Read back from the database, to show that the last answer was also stored.
  EXPECT_EQ(stored_revision(first.draft.merge_id), 6);
}

// Each refused command names the same draft at revision 1, and the draft must come out of all of
// them unchanged.
TEST_F(MergeCommandsTest, RefusedResolvesChangeNothing) {
  const MergePreviewResult first = preview();
  const std::string mib_and_one(1'048'577, 'x');
  struct Case {
    const char* name;
    MergeResolveCommandInput input;
    const char* code;
  };
  // Takes the input by value and returns the changed copy, so a case can spoil one field of a
  // valid command inside the list.
  auto with = [&](MergeResolveCommandInput in, auto&& change) {
    change(in);
    return in;
  };
  // The first case has two faults, a lower-case kind and an unknown merge, and answers for the
  // kind: it is checked before the draft is looked up. The case named stale sends 2 while 1 is
  // stored, so a revision ahead of the stored one is refused just like an older one.
  const std::vector<Case> cases = {
      {"lower-case kind, unknown merge",
       with(resolve(first, T::content, 1, "ours"), [](auto& in) { in.merge_id = std::string(64, '9'); }),
       "vellum_merge_resolution_invalid"},
      {"MANUAL", resolve(first, T::content, 1, "MANUAL", "x", false), "vellum_merge_resolution_invalid"},
      {"unknown merge",
       with(resolve(first, T::content, 1, "OURS"), [](auto& in) { in.merge_id = std::string(64, '9'); }),
       "vellum_merge_conflict_invalid"},
      {"another project", with(resolve(first, T::content, 1, "OURS"), [](auto& in) { in.project_id = "project-b"; }),
       "vellum_merge_conflict_invalid"},
      {"stale revision", resolve(first, T::content, 2, "OURS"), "vellum_merge_conflict_revision_conflict"},
      {"unknown conflict",
       with(resolve(first, T::content, 1, "OURS"), [](auto& in) { in.conflict_id = std::string(64, '0'); }),
       "vellum_merge_conflict_invalid"},
      {"manual on a deletion", resolve(first, T::delete_modify, 1, "MANUAL_UTF8", "x", false),
       "vellum_merge_conflict_invalid"},
      {"manual on binary", resolve(first, T::binary, 1, "MANUAL_UTF8", "x", false), "vellum_merge_conflict_invalid"},
      {"manual over 1 MiB", resolve(first, T::content, 1, "MANUAL_UTF8", mib_and_one, false),
       "vellum_merge_conflict_invalid"},
      {"manual without flag", resolve(first, T::content, 1, "MANUAL_UTF8", "x"), "vellum_merge_conflict_invalid"},
      {"manual without text", resolve(first, T::content, 1, "MANUAL_UTF8", std::nullopt, true),
       "vellum_merge_conflict_invalid"},
  };
  // The cases share one stored draft. If one were accepted, the later ones that send revision 1
  // would meet a revision conflict and fail here too.
  for (const auto& c : cases) EXPECT_EQ(code_of(mcmd::resolve_job(c.input)), c.code) << c.name;
  EXPECT_EQ(preview(), first);
  // OURS and THEIRS ignore the manual fields.
  auto ours = mcmd::resolve_job(resolve(first, T::content, 1, "OURS", mib_and_one));
  ASSERT_TRUE(ours.has_value()) << code_of(ours);
  // As a manual text mib_and_one is refused for its length. With OURS the command goes through and
  // none of the text is stored.
  EXPECT_EQ(conflict(*ours, T::content).resolution->manual_utf8, std::nullopt);
  // The revision that the page saw before is stale now.
  EXPECT_EQ(code_of(mcmd::resolve_job(resolve(first, T::binary, 1, "OURS"))),
            "vellum_merge_conflict_revision_conflict");
  // One step up from 1, for the accepted OURS; the stale command after it added nothing.
  EXPECT_EQ(stored_revision(first.draft.merge_id), 2);
}

// The set-up makes no conflict of type unknown, so the draft is built by hand and stored directly.
TEST_F(MergeCommandsTest, AnUnknownConflictTakesNoResolution) {
  MergeDraftV0 draft = sample_draft(std::string(64, 'd'));
  draft.conflicts = {mc::conflict_from_path(draft.merge_id, draft.paths[2], T::unknown, {})};
  // Kept in step with the single open conflict that now makes up the list.
  draft.unresolved_required_conflicts = 1;
  auto db = mc::open_connection();
  // Without an expected revision the draft is stored as a new one, at revision 1, which the
  // commands below name.
  ASSERT_TRUE(mc::persist_draft_with_connection(**db, draft, std::nullopt).has_value());
  for (const char* kind : {"OURS", "THEIRS"}) {
    // Merge, conflict and revision all match what was stored, which leaves the type to decide.
    MergeResolveCommandInput in{kProject, draft.merge_id, draft.conflicts[0].conflict_id, 1, kind, {}, {}};
    EXPECT_EQ(code_of(mcmd::resolve_job(in)), "vellum_merge_conflict_invalid") << kind;
  }
}

// A preview compares the stored draft with a fresh plan. The altered drafts are written straight
// to the store, since no resolve changes paths or roots.
TEST_F(MergeCommandsTest, AStoredDraftThatNoLongerFitsThePlanIsStale) {
  const MergePreviewResult first = preview();
  // Swapped sides plan another merge with a draft of its own.
  auto swapped = mcmd::preview_job({kProject, "main", "feature"});
  ASSERT_TRUE(swapped.has_value()) << code_of(swapped);
  // The merge id depends on which side is ours, so the swapped merge finds no stored draft and
  // starts at revision 1.
  EXPECT_NE(swapped->plan.merge_id, first.plan.merge_id);
  EXPECT_EQ(swapped->revision, 1);

  // The stored draft of the first merge loses a path.
  MergeDraftV0 changed = first.draft;
  changed.paths.pop_back();
  // The count follows the shortened list, so the draft still agrees with itself and differs only
  // from the plan.
  changed.plan_path_count = changed.paths.size();
  auto db = mc::open_connection();
  // The last argument is the revision expected in the store, and the answer is the new one. The
  // next write must therefore expect 2.
  ASSERT_EQ(mc::persist_draft_with_connection(**db, changed, 1), 2);
  EXPECT_EQ(code_of(mcmd::preview_job({kProject, "feature", "main"})), "vellum_merge_draft_stale");
  // Another root is stale as well.
  changed = first.draft;
  // Starts again from the first draft with all its paths, so the root is the only difference.
  changed.base_state_root = std::string(64, '7');
  ASSERT_EQ(mc::persist_draft_with_connection(**db, changed, 2), 3);
  EXPECT_EQ(code_of(mcmd::preview_job({kProject, "feature", "main"})), "vellum_merge_draft_stale");
  // Both steps up come from the test's own writes. A stale preview reports the draft and does not
  // replace it.
  EXPECT_EQ(stored_revision(first.draft.merge_id), 3);
}

// The command lists the source's root and timeline before the target's, so theirs comes first.
// With the heads of both timelines it reaches the same merge and answers the draft already stored,
// still at revision 1.
TEST_F(MergeCommandsTest, StatePreviewOfTheHeadsIsTheTimelinePreview) {
  const MergePreviewResult timeline = preview();
  auto state_preview = mstate::state_preview_job(
      {kProject, timeline.plan.theirs_state_root, "feature", timeline.plan.ours_state_root, "main"});
  ASSERT_TRUE(state_preview.has_value()) << code_of(state_preview);
  EXPECT_EQ(*state_preview, timeline);
  // Planning's own refusals.
  EXPECT_EQ(code_of(mstate::state_preview_job(
                {kProject, timeline.plan.ours_state_root, "feature", timeline.plan.ours_state_root, "main"})),
            "vellum_merge_invalid");
  // The call before gave one root for both sides; this one gives two roots but the same timeline
  // twice.
  EXPECT_EQ(code_of(mstate::state_preview_job(
                {kProject, timeline.plan.theirs_state_root, "main", timeline.plan.ours_state_root, "main"})),
            "vellum_merge_invalid");
  // Damages the version of "bin" in theirs. The same command succeeded above, and the draft
  // already stored does not spare it the check of the states.
  damage_blob(
      "\xff"
      "3");
  EXPECT_EQ(code_of(mstate::state_preview_job(
                {kProject, timeline.plan.theirs_state_root, "feature", timeline.plan.ours_state_root, "main"})),
            "vellum_merge_state_unavailable");
}

// The call before the shutdown proves that the command itself is good, so the failure afterwards
// comes from the runtime.
TEST_F(MergeCommandsTest, BodiesThatCannotRunAnswerTheirTaskFailure) {
  platform::Runtime runtime(1, 1);
  auto working = mcmd::pavo_vellum_merge_preview(runtime, {kProject, "feature", "main"});
  ASSERT_TRUE(working.has_value()) << code_of(working);
  runtime.shutdown();
  EXPECT_EQ(code_of(mcmd::pavo_vellum_merge_preview(runtime, {kProject, "feature", "main"})),
            "vellum_merge_preview_task_failed");
  // An empty command would get another code if its body ran, as an empty kind is refused. The task
  // code shows that it did not run.
  EXPECT_EQ(code_of(mcmd::pavo_vellum_merge_resolve(runtime, {})), "vellum_merge_resolve_task_failed");
  EXPECT_EQ(code_of(mstate::pavo_vellum_merge_endpoints(runtime, kProject)), "vellum_merge_endpoints_task_failed");
  EXPECT_EQ(code_of(mstate::pavo_vellum_merge_state_preview(runtime, {})), "vellum_merge_preview_task_failed");
}

// ---- endpoints ----------------------------------------------------------------------------------

class EndpointsTest : public MergeTest {
 protected:
  // Writes the creation time into the state's row, as the listing sorts by it and the test needs
  // exact and equal times.
  void set_created(const std::string& root, std::int64_t at) {
    execute(state_db(), "UPDATE vellum_state_manifests SET created_at_unix_ms = ?1 WHERE state_root = ?2",
            {std::to_string(at), root});
  }
};

// One file of two bytes fits every state listed here, because each is made from a two-character
// text such as "s0". A state with a different text needs other counts.
MergeStateEndpoint endpoint(const std::string& root, const std::string& name, std::int64_t at, std::string availability,
                            std::optional<std::string> timeline, std::optional<std::string> relation, bool mergeable) {
  MergeStateEndpoint e;
  e.state_root = root;
  e.display_name = name;
  e.created_at_unix_ms = at;
  e.file_count = 1;
  e.total_bytes = 2;
  e.availability = std::move(availability);
  e.timeline_id = timeline;
  // Has to match the label that the fixture gives a timeline. Without a timeline the label stays
  // empty, as the listing leaves it.
  if (timeline) e.timeline_label = "label " + *timeline;
  e.timeline_relation = std::move(relation);
  e.mergeable = mergeable;
  return e;
}

// Main starts at s0, passes s1 and ends at s2, which gives FORK, HISTORY and HEAD. Feature starts
// at s1 and t-b at s2, and neither moves, so FORK wins over HEAD for them. With s3, which is on no
// timeline, that makes six rows: newest first, then by name, then by timeline id.
TEST_F(EndpointsTest, EveryNamedStateOncePerTimelineInThePagesOrder) {
  const std::string s0 = state("s0"), s1 = state("s1"), s2 = state("s2"), s3 = state("s3"), hidden = state("hh");
  create("main", s0, std::nullopt, 1000);
  move_head("main", s1, 2000);
  move_head("main", s2, 3000);
  create("feature", s1, "main", 2500);  // fork point and head at once
  create("t-b", s2, "main", 3500);
  // s2 and s3 share 300 so that the name has to decide. The hidden state is the newest and would
  // head the list if it were shown.
  set_created(s0, 100);
  set_created(s1, 200);
  set_created(s2, 300);
  set_created(s3, 300);
  set_created(hidden, 400);
  ASSERT_TRUE(vellum_state_store::rename_named_state(kProject, s2, "B state").has_value());
  ASSERT_TRUE(vellum_state_store::rename_named_state(kProject, s3, "A state").has_value());
  ASSERT_TRUE(vellum_state_store::rename_named_state(kProject, s1, "s1").has_value());
  ASSERT_TRUE(vellum_state_store::rename_named_state(kProject, s0, "s0").has_value());
  ASSERT_TRUE(vellum_state_store::hide_named_state(kProject, hidden).has_value());
  damage_blob("s0");

  auto listed = mstate::endpoints_job(kProject);
  ASSERT_TRUE(listed.has_value()) << code_of(listed);
  ASSERT_EQ(listed->size(), 6u) << mstate::to_json(*listed).dump();
  // The exact word for a damaged state is left open: it is taken from the last row, the oldest
  // state s0, and must only differ from RESTORABLE. That state is still listed with its timeline
  // but is not mergeable.
  const std::string damaged = (*listed)[5].availability;
  EXPECT_NE(damaged, "RESTORABLE");
  EXPECT_EQ(*listed, (std::vector<MergeStateEndpoint>{
                         // Equal times go by name; a state of no timeline is not mergeable.
                         endpoint(s3, "A state", 300, "RESTORABLE", std::nullopt, std::nullopt, false),
                         // The head of main that is also in its history is HEAD.
                         endpoint(s2, "B state", 300, "RESTORABLE", "main", "HEAD", true),
                         endpoint(s2, "B state", 300, "RESTORABLE", "t-b", "FORK", true),
                         endpoint(s1, "s1", 200, "RESTORABLE", "feature", "FORK", true),
                         endpoint(s1, "s1", 200, "RESTORABLE", "main", "HISTORY", true),
                         endpoint(s0, "s0", 100, damaged, "main", "FORK", false),
                     }));
  // Empty optionals are written as null and not left out, and the text comparison also fixes the
  // order of the keys.
  EXPECT_EQ(mstate::to_json((*listed)[0]).dump(),
            R"({"state_root":")" + s3 +
                R"(","display_name":"A state","created_at_unix_ms":300,"file_count":1,"total_bytes":2,)"
                R"("availability":"RESTORABLE","timeline_id":null,"timeline_label":null,"timeline_relation":null,)"
                R"("mergeable":false})");

  // One damaged head move fails the whole listing.
  execute(timeline_db(), "UPDATE vellum_timeline_operations SET occurred_at_unix_ms = 0 WHERE target_state_root = ?1",
          {s1});
  EXPECT_EQ(code_of(mstate::endpoints_job(kProject)), "vellum_timeline_integrity_failed");
  EXPECT_EQ(code_of(mstate::endpoints_job("")), "vellum_state_invalid");
}

// Rows come from the visible states and not from the timelines, so main adds nothing although its
// head is the hidden state. An empty list is a success.
TEST_F(EndpointsTest, NoVisibleStatesListNothingEvenWithTimelines) {
  const std::string only = state("only");
  create("main", only, std::nullopt, 1000);
  ASSERT_TRUE(vellum_state_store::hide_named_state(kProject, only).has_value());
  auto listed = mstate::endpoints_job(kProject);
  ASSERT_TRUE(listed.has_value()) << code_of(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace pavo::merge_test
