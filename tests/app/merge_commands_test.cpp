// The merge draft commands end to end: the built pavo-ipc-driver in a private
// home with captured states stored beforehand, timelines made through the
// timeline commands, and the preview, resolve, endpoints and state-preview
// commands fed one call a line across several runs of the driver.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_calls.h"
#include "merge/vellum_merge_conflict.h"
#include "states/vellum_state_store.h"

namespace pavo {
namespace {

using json::Json;
using testing::call;
using testing::drive;
using testing::error_text;
using testing::ok;

// Direct store calls and driver calls share this id. The raw prefix check in run 1 spells "demo"
// out, so a new value here needs the same change there.
const std::string kProject = "demo";

// Stores a state from this process, not through the driver, and gives back its root. A failed
// store is only an EXPECT, so the test goes on with an empty root. The private home must exist
// first, because set_created looks for the row in that home's database.
std::string stored_merge_state(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<StateFileInput> inputs;
  for (const auto& [path, content] : files) {
    inputs.push_back({path, std::vector<std::uint8_t>(content.begin(), content.end()), false});
  }
  auto stored = vellum_state_store::store_state(kProject, "policy-v1", inputs);
  EXPECT_TRUE(stored.has_value());
  return stored ? stored->state_root : std::string();
}

// Fixed creation times make the endpoint order exact.
void set_created(const testing::TempHome& home, const std::string& root, std::int64_t at) {
  // Opened without the create flag, so a database that is not at this path throws instead of
  // starting as an empty file.
  SQLite::Database db((home.path() / ".corvana/pavo-connect/profiles/vellum-states.v1.sqlite3").string(),
                      SQLite::OPEN_READWRITE);
  SQLite::Statement st(db, "UPDATE vellum_state_manifests SET created_at_unix_ms = ?1 WHERE state_root = ?2");
  st.bind(1, static_cast<std::int64_t>(at));
  st.bind(2, root);
  // One changed row shows that the root named exactly one manifest; a wrong root would change
  // none. The assertion ends only this helper, and the test carries on after it.
  ASSERT_EQ(st.exec(), 1);
}

// The parent is a Json rather than a string so that nullptr can be passed as JSON null for a
// timeline without a parent.
Json create_timeline(const std::string& id, const Json& parent, const std::string& fork, std::int64_t at) {
  return {{"input",
           {{"timelineId", id},
            {"projectId", kProject},
            {"parentTimelineId", parent},
            {"forkStateRoot", fork},
            {"label", "Label " + id},
            {"createdAtUnixMs", at}}}};
}

// The operation id comes from the timeline id alone, so two moves of one timeline would share an
// id. Here each timeline is moved at most once.
Json move_head(const std::string& id, const std::string& root, std::int64_t at) {
  return {{"input",
           {{"operationId", "op-" + id},
            {"projectId", kProject},
            {"timelineId", id},
            {"stateRoot", root},
            {"occurredAtUnixMs", at}}}};
}

// The source is the "theirs" side and the target the "ours" side: preview("feature", "main") gives
// a plan whose ours_timeline_id is "main".
Json preview(const std::string& source, const std::string& target) {
  return {{"input", {{"projectId", kProject}, {"sourceTimelineId", source}, {"targetTimelineId", target}}}};
}

// Builds a resolve call. The expected revision must be the draft's current one, and every accepted
// resolve raises it by one.
Json resolve(const std::string& merge_id, const std::string& conflict_id, std::int64_t revision,
             const std::string& kind, const Json& extra = Json::object()) {
  Json input = {{"projectId", kProject},
                {"mergeId", merge_id},
                {"conflictId", conflict_id},
                {"expectedRevision", revision},
                {"resolution", kind}};
  // Merged in last, so extra can add the manual fields, or a field the command does not know, and
  // would replace a field of the same name.
  input.update(extra);
  return {{"input", input}};
}

// Gives the first conflict of the type, which is enough while the draft holds one of each. With no
// match it records a failure and returns an empty id, so the calls built from it fail later as
// well.
std::string conflict_id_of(const Json& draft, const std::string& type) {
  for (const auto& c : draft["conflicts"]) {
    if (c["conflict_type"] == type) return c["conflict_id"].get<std::string>();
  }
  ADD_FAILURE() << "no " << type << " conflict in " << draft.dump();
  return {};
}

// Each run is a new driver process on the same home, so whatever a later run sees was stored. The
// draft's revision links them: 1 after the first preview, 4 after run 2, and 5 once the test
// rewrites the draft itself.
TEST(MergeCommands, PreviewResolveEndpointsAndStatePreviewThroughTheDriver) {
  testing::TempHome home;
  const std::string base =
      stored_merge_state({{"notes.txt", "a\nb\nc\n"}, {"del.txt", "d\n"}, {"lines.txt", "1\n2\n3\n4\n5\n"}});
  const std::string ours =
      stored_merge_state({{"notes.txt", "a\nB\nc\n"}, {"del.txt", "d2\n"}, {"lines.txt", "1\nX\n3\n4\n5\n"}});
  // Leaving del.txt out is what makes theirs the deleting side.
  const std::string theirs = stored_merge_state({{"notes.txt", "a\nb\nC\n"}, {"lines.txt", "1\n2\n3\nY\n5\n"}});
  // No timeline forks from this state or has it as head, so it yields the one endpoint without a
  // timeline.
  const std::string lone = stored_merge_state({{"lone.txt", "lone\n"}});
  // The times differ from the order of storing: ours was stored before theirs but is made newer.
  // Endpoints listed as 300, 200, 100, 50 therefore follow the creation time, not insertion.
  set_created(home, base, 100);
  set_created(home, theirs, 200);
  set_created(home, ours, 300);
  set_created(home, lone, 50);

  // Run 1: timelines, then the first and the second preview.
  const auto first =
      drive(home.path(), {
                             call("pavo_vellum_create_timeline", create_timeline("main", nullptr, base, 1000)),
                             call("pavo_vellum_create_timeline", create_timeline("feature", "main", base, 1500)),
                             call("pavo_vellum_update_timeline_head", move_head("main", ours, 2000)),
                             call("pavo_vellum_update_timeline_head", move_head("feature", theirs, 2500)),
                             // Fork point and head at once.
                             call("pavo_vellum_create_timeline", create_timeline("fresh", "main", ours, 3000)),
                             call("pavo_vellum_merge_preview", preview("feature", "main")),
                             call("pavo_vellum_merge_preview", preview("feature", "main")),
                         });
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 7u) << first.err;
  for (std::size_t i = 0; i < 5; ++i) ok(first, i);
  const Json& previewed = ok(first, 5);
  EXPECT_EQ(previewed["revision"], 1);
  const Json& plan = previewed["plan"];
  const Json& draft = previewed["draft"];
  const std::string merge_id = plan["merge_id"].get<std::string>();
  EXPECT_EQ(plan["base_state_root"], base);
  EXPECT_EQ(plan["ours_timeline_id"], "main");
  EXPECT_EQ(plan["ours_state_root"], ours);
  EXPECT_EQ(plan["theirs_state_root"], theirs);
  // The count takes in the file merged automatically: one auto resolution and two open conflicts
  // make 3.
  EXPECT_EQ(plan["conflict_count"], 3);
  EXPECT_EQ(draft["merge_id"], merge_id);
  ASSERT_EQ(draft["auto_resolutions"].size(), 1u);
  EXPECT_EQ(draft["auto_resolutions"][0]["merged_utf8"], "1\nX\n3\nY\n5\n");
  ASSERT_EQ(draft["conflicts"].size(), 2u);
  EXPECT_EQ(draft["unresolved_required_conflicts"], 2);
  // Keys in field order on the way to the page.
  EXPECT_EQ(first.raw[5].rfind(R"({"ok":{"plan":{"merge_id":")" + merge_id + R"(","project_id":"demo",)", 0), 0u);
  // The leading brace shows that the plan closes directly before the draft. Searched for rather
  // than compared as a prefix, since the plan's remaining fields stand in between.
  EXPECT_NE(first.raw[5].find(R"(},"draft":{"schema_version":"z88_vellum_merge_draft_v0","merge_id":")"),
            std::string::npos);
  EXPECT_TRUE(first.raw[5].ends_with(R"(},"revision":1}})")) << first.raw[5];
  EXPECT_EQ(first.raw[6], first.raw[5]);  // the stored draft, unchanged

  // Both ids are read in run 1 and used in run 2, so they must hold across driver processes.
  const std::string content = conflict_id_of(draft, "CONTENT");
  const std::string deletion = conflict_id_of(draft, "DELETE_MODIFY");

  // Run 2: resolves, the preview after them, refusals, the swapped merge,
  // the state preview of the heads and the endpoints.
  const auto second = drive(
      home.path(),
      {
          call("pavo_vellum_merge_resolve",
               resolve(merge_id, content, 1, "MANUAL_UTF8", {{"manualUtf8", "a\nBC\n"}, {"manualExecutable", false}})),
          call("pavo_vellum_merge_resolve", resolve(merge_id, deletion, 1, "THEIRS")),
          call("pavo_vellum_merge_resolve", resolve(merge_id, deletion, 2, "THEIRS")),
          call("pavo_vellum_merge_preview", preview("feature", "main")),
          call("pavo_vellum_merge_resolve", resolve(merge_id, deletion, 3, "ours")),
          call("pavo_vellum_merge_resolve", resolve(std::string(64, '9'), deletion, 3, "MANUAL")),
          call("pavo_vellum_merge_resolve",
               resolve(merge_id, content, 3, "MANUAL_UTF8", {{"manualUtf8", "x"}, {"manualExecutable", nullptr}})),
          call("pavo_vellum_merge_resolve", resolve(merge_id, deletion, 3, "OURS", {{"confirmed", true}})),
          // The array form, in declared order.
          call("pavo_vellum_merge_resolve", {{"input", {kProject, merge_id, content, 3, "OURS", nullptr, nullptr}}}),
          call("pavo_vellum_merge_preview", preview("main", "feature")),
          call("pavo_vellum_merge_state_preview", {{"input",
                                                    {{"projectId", kProject},
                                                     {"sourceStateRoot", theirs},
                                                     {"sourceTimelineId", "feature"},
                                                     {"targetStateRoot", ours},
                                                     {"targetTimelineId", "main"}}}}),
          call("pavo_vellum_merge_endpoints", {{"projectId", kProject}}),
      });
  ASSERT_EQ(second.status, 0) << second.err;
  // Answers are matched to calls by position, so a call added or moved above shifts the indexes
  // below.
  ASSERT_EQ(second.lines.size(), 12u) << second.err;
  // The revisions run as follows: call 0 expects 1 and makes 2, call 1 still expects 1 and is
  // refused, call 2 expects 2 and makes 3. Calls 4 to 7 are refused and leave 3, which is why call
  // 8 can expect 3 and make 4.
  EXPECT_EQ(ok(second, 0)["revision"], 2);
  EXPECT_EQ(error_text(second.lines[1]), "vellum_merge_conflict_revision_conflict");
  const Json& resolved = ok(second, 2);
  EXPECT_EQ(resolved["revision"], 3);
  EXPECT_EQ(resolved["draft"]["unresolved_required_conflicts"], 0);
  // Resolving changes the draft only; the plan stays as first previewed.
  EXPECT_EQ(resolved["plan"], plan);
  // The next preview answers revision 3 with both resolutions.
  const Json& again = ok(second, 3);
  EXPECT_EQ(again["revision"], 3);
  EXPECT_EQ(again["draft"], resolved["draft"]);
  for (const auto& c : again["draft"]["conflicts"]) {
    EXPECT_EQ(c["resolution_state"], "RESOLVED");
    if (c["conflict_type"] == "CONTENT") {
      EXPECT_EQ(c["resolution"]["manual_utf8"], "a\nBC\n");
    } else {
      // Taking theirs for a deleted file means a null result for its path: del.txt is absent from
      // the merge.
      EXPECT_EQ(c["resolution"], Json::parse(R"({"kind":"THEIRS","result":null,"manual_utf8":null,)"
                                             R"("path_results":[{"relative_path":"del.txt","result":null}]})"));
    }
  }
  // Resolution kinds are case-sensitive, so "ours" is not "OURS".
  EXPECT_EQ(error_text(second.lines[4]), "vellum_merge_resolution_invalid");
  // This call also names a merge that was never made, yet the answer is about the unknown kind
  // "MANUAL".
  EXPECT_EQ(error_text(second.lines[5]), "vellum_merge_resolution_invalid");
  // Manual text needs its executable flag too; a null there is refused although the text is
  // present.
  EXPECT_EQ(error_text(second.lines[6]), "vellum_merge_conflict_invalid");
  EXPECT_NE(error_text(second.lines[7]).find("unknown field `confirmed`"), std::string::npos)
      << error_text(second.lines[7]);
  // "OURS" replaces the manual text stored at revision 2, so a resolved conflict can be resolved
  // again.
  EXPECT_EQ(ok(second, 8)["revision"], 4);
  // Swapped sides are another merge with a draft of its own.
  const Json& swapped = ok(second, 9);
  EXPECT_NE(swapped["plan"]["merge_id"], merge_id);
  EXPECT_EQ(swapped["revision"], 1);
  EXPECT_EQ(swapped["plan"]["ours_timeline_id"], "feature");
  // The state preview of the two heads is the timeline preview's merge and draft.
  const Json& by_states = ok(second, 10);
  // Naming the states along with their timelines leads to the same merge id, and so to the stored
  // draft at revision 4 instead of a new one.
  EXPECT_EQ(by_states["plan"]["merge_id"], merge_id);
  EXPECT_EQ(by_states["revision"], 4);
  EXPECT_EQ(by_states["draft"], ok(second, 8)["draft"]);

  const Json& endpoints = ok(second, 11);
  // Timeline and relation are Json so that nullptr in the table compares equal to a JSON null in
  // the answer.
  struct Row {
    std::string root;
    Json timeline, relation;
    bool mergeable;
  };
  // Newest state first, with a row for each timeline tied to it. "fresh" has ours as both fork
  // point and head but appears once, as FORK. The lone state is restorable but not mergeable.
  const std::vector<Row> expected = {
      {ours, "fresh", "FORK", true},   {ours, "main", "HEAD", true}, {theirs, "feature", "HEAD", true},
      {base, "feature", "FORK", true}, {base, "main", "FORK", true}, {lone, nullptr, nullptr, false},
  };
  ASSERT_EQ(endpoints.size(), expected.size()) << endpoints.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& e = endpoints[i];
    EXPECT_EQ(e["state_root"], expected[i].root) << i;
    EXPECT_EQ(e["timeline_id"], expected[i].timeline) << i;
    EXPECT_EQ(e["timeline_relation"], expected[i].relation) << i;
    EXPECT_EQ(e["mergeable"], expected[i].mergeable) << i;
    EXPECT_EQ(e["availability"], "RESTORABLE") << i;
    // The null check comes first because reading a string from a JSON null throws.
    EXPECT_EQ(e["timeline_label"],
              expected[i].timeline.is_null() ? Json(nullptr) : Json("Label " + expected[i].timeline.get<std::string>()))
        << i;
  }
  EXPECT_EQ(second.raw[11].rfind(R"({"ok":[{"state_root":")" + ours + R"(","display_name":)", 0), 0u);

  // Run 3: the stored draft's paths no longer fit the plan.
  {
    auto db = vellum_merge_conflict::open_connection();
    ASSERT_TRUE(db.has_value());
    auto stored = vellum_merge_conflict::load_draft_with_connection(**db, kProject, merge_id);
    // The outer check covers a failed load, the inner one a draft that is not there; both must
    // pass before the draft is read.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    MergeDraftV0 changed = (*stored)->draft;
    // Dropping a path and lowering the count with it keeps the draft consistent in itself, so that
    // it disagrees only with the plan.
    changed.paths.pop_back();
    changed.plan_path_count = changed.paths.size();
    // Run 2 left revision 4, which is passed as the expected one; the write answers with the new
    // revision, 5.
    ASSERT_EQ(vellum_merge_conflict::persist_draft_with_connection(**db, changed, 4), 5);
  }
  const auto third =
      drive(home.path(),
            {
                call("pavo_vellum_merge_preview", preview("feature", "main")),
                call("pavo_vellum_merge_state_preview", {{"input", {kProject, theirs, "feature", ours, "main"}}}),
                call("pavo_vellum_merge_state_preview", {{"input", {kProject, ours, "feature", ours, "main"}}}),
                call("pavo_vellum_merge_endpoints", {{"projectId", ""}}),
            });
  ASSERT_EQ(third.status, 0) << third.err;
  ASSERT_EQ(third.lines.size(), 4u) << third.err;
  // The timeline preview and the state preview reach the same stored draft, so both report it as
  // stale rather than replacing it.
  EXPECT_EQ(error_text(third.lines[0]), "vellum_merge_draft_stale");
  EXPECT_EQ(error_text(third.lines[1]), "vellum_merge_draft_stale");
  // Here ours is given as the state of both sides.
  EXPECT_EQ(error_text(third.lines[2]), "vellum_merge_invalid");
  // An empty project id is answered with the state error, not a merge error.
  EXPECT_EQ(error_text(third.lines[3]), "vellum_state_invalid");
}

}  // namespace
}  // namespace pavo
