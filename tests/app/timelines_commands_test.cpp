// The timeline commands end to end: the built pavo-ipc-driver in a private
// home in which captured states were stored beforehand, fed one call a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.h"
#include "states/vellum_state_store.h"
#include "driver_calls.h"
#include "test_support.h"

namespace pavo {
namespace {

using json::Json;

using Answers = testing::DriverAnswers;
using testing::drive;
using testing::error_text;

// One call a line: the arguments' line breaks become blanks.
std::string timeline_call(const std::string& command, std::string args) {
  // The raw literals below break lines only between JSON tokens, where a blank means the same. A
  // break inside a string value would be changed by this.
  std::replace(args.begin(), args.end(), '\n', ' ');
  return R"({"cmd": ")" + command + R"(", "args": )" + args + "}";
}

// A one-file state of the project, stored through the state store in the
// home that the driver will run in.
std::string stored_timeline_state(const std::string& project, const std::string& content) {
  std::vector<StateFileInput> files;
  files.push_back({"notes.txt", std::vector<std::uint8_t>(content.begin(), content.end()), false});
  auto stored = vellum_state_store::store_state(project, "policy-v1", files);
  // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
  // here and the caller goes on with an empty root.
  EXPECT_TRUE(stored.has_value());
  return stored ? stored->state_root : std::string();
}

TEST(TimelineCommands, CreateBranchMoveArchiveAndListThroughTheDriver) {
  testing::TempHome home;
  // Three different contents give three roots, so the checks can tell the main fork, the child's
  // fork and the moved head apart.
  const std::string r1 = stored_timeline_state("demo", "first");
  const std::string r2 = stored_timeline_state("demo", "second");
  const std::string r3 = stored_timeline_state("demo", "third");
  // The roots wrapped in JSON quotes, ready to be spliced into the raw argument texts.
  const std::string q1 = "\"" + r1 + "\"", q2 = "\"" + r2 + "\"", q3 = "\"" + r3 + "\"";

  // The calls build on each other: the child needs its parent, the move and the archive need the
  // child, and the last three fail because of what came before. Answers are read by position, 0 to
  // 10. The label goes in with blanks around it and must come back as "Main".
  const Answers run = drive(home.path(), {
      timeline_call("pavo_vellum_list_timelines", R"({"projectId": "demo"})"),
      timeline_call("pavo_vellum_active_timeline", R"({"projectId": "demo"})"),
      timeline_call("pavo_vellum_create_timeline", R"({"input": {"timelineId": "tl-main", "projectId": "demo",
            "forkStateRoot": )" + q1 + R"(, "label": "  Main  ", "createdAtUnixMs": 1000}})"),
      timeline_call("pavo_vellum_active_timeline", R"({"projectId": "demo"})"),
      // A child at another captured state, in the array form.
      timeline_call("pavo_vellum_create_timeline",
                    R"({"input": ["tl-feature", "demo", "tl-main", )" + q2 + R"(, "Feature", 2000]})"),
      timeline_call("pavo_vellum_update_timeline_head", R"({"input": {"operationId": "op-move", "projectId": "demo",
            "timelineId": "tl-feature", "stateRoot": )" + q3 + R"(, "occurredAtUnixMs": 3000}})"),
      timeline_call("pavo_vellum_archive_timeline", R"({"input": ["op-archive", "demo", "tl-feature", 4000]})"),
      timeline_call("pavo_vellum_list_timelines", R"({"projectId": "demo"})"),
      // The store's codes.
      timeline_call("pavo_vellum_create_timeline", R"({"input": ["tl-second-root", "demo", null, )" + q1 +
                                                       R"(, "Other", 5000]})"),
      timeline_call("pavo_vellum_update_timeline_head", R"({"input": ["op-x", "demo", "tl-main", ")" +
                                                            std::string(64, 'e') + R"(", 5000]})"),
      timeline_call("pavo_vellum_archive_timeline", R"({"input": ["op-archive", "demo", "tl-feature", 4000]})"),
  });
  ASSERT_EQ(run.status, 0) << run.err;
  // Fatal, because the checks below index the answers up to 10.
  ASSERT_EQ(run.lines.size(), 11u) << run.err;

  // Before the first timeline exists, the list is an empty array and the active timeline is null;
  // neither is an error.
  EXPECT_EQ(run.raw[0], R"({"ok":[]})");
  EXPECT_EQ(run.raw[1], R"({"ok":null})");
  // Records keep their field order on the way to the page.
  EXPECT_EQ(run.raw[2], R"({"ok":{"timeline_id":"tl-main","project_id":"demo","parent_timeline_id":null,)"
                        R"("fork_state_root":")" + r1 + R"(","fork_event_id":"timeline.created:tl-main",)"
                        R"("created_at_unix_ms":1000,"label":"Main","status":"ACTIVE","current_state_root":")" +
                            r1 + R"(","head_history":[]}})");
  const Json& active = run.lines[3]["ok"];
  // The first timeline became active without a switch call, and its switch time is its creation
  // time, 1000. The text is compared only up to the hash, whose value the test can't foretell; its
  // length is checked next.
  EXPECT_EQ(run.raw[3].rfind(R"({"ok":{"project_id":"demo","timeline_id":"tl-main","state_root":")" + r1 +
                                 R"(","switched_at_unix_ms":1000,"switch_event_hash":")",
                             0),
            0u)
      << run.raw[3];
  EXPECT_EQ(active["switch_event_hash"].get<std::string>().size(), 64u);

  const Json& child = run.lines[4]["ok"];
  EXPECT_EQ(child["parent_timeline_id"], "tl-main");
  EXPECT_EQ(child["fork_state_root"], r2);
  // A new child starts with its head at its own fork state, not at the parent's.
  EXPECT_EQ(child["current_state_root"], r2);
  EXPECT_EQ(run.lines[5]["ok"]["current_state_root"], r3);
  // The answer to the move already carries the new head but an empty history; the move itself is
  // found in the listing further down.
  EXPECT_EQ(run.lines[5]["ok"]["head_history"], Json::array());
  EXPECT_EQ(run.lines[6]["ok"]["status"], "ARCHIVED");
  // Archiving changes the status and leaves the head where the move put it.
  EXPECT_EQ(run.lines[6]["ok"]["current_state_root"], r3);

  const Json& listed = run.lines[7]["ok"];
  // An archived timeline stays in the list.
  ASSERT_EQ(listed.size(), 2u) << run.raw[7];
  EXPECT_EQ(listed[0]["timeline_id"], "tl-main");
  EXPECT_EQ(listed[0]["head_history"], Json::array());
  EXPECT_EQ(listed[1]["timeline_id"], "tl-feature");
  EXPECT_EQ(listed[1]["status"], "ARCHIVED");
  // Only the head move is recorded here; neither the creation nor the archiving adds an entry.
  EXPECT_EQ(listed[1]["head_history"],
            Json::parse(R"([{"operation_id":"op-move","state_root":")" + r3 + R"(","occurred_at_unix_ms":3000}])"));

  // This one has a null parent too, and the project already has tl-main as its root.
  EXPECT_EQ(error_text(run.lines[8]), "vellum_timeline_conflict");
  // The root of 64 letters has the right length, but no such state was stored.
  EXPECT_EQ(error_text(run.lines[9]), "vellum_timeline_state_unavailable");
  // Sending the same operation id, timeline and time again is a conflict, not a repeated success.
  EXPECT_EQ(error_text(run.lines[10]), "vellum_timeline_conflict");
}

TEST(TimelineCommands, MalformedArgumentsAreRefusedBeforeTheStoreRuns) {
  testing::TempHome home;
  // As long as a real root, so each case is refused for the one thing it gets wrong.
  const std::string root(64, 'a');
  struct Case {
    const char* command;
    std::string args;
    std::string expected;  // the full text, or its beginning when it ends with "..."
  };
  const std::string create = "invalid args `input` for command `pavo_vellum_create_timeline`: ";
  // Each case spoils one thing: a missing key, a wrong type, an unknown field, a fraction, a
  // number out of range. 9223372036854775808 is one more than the largest signed 64-bit integer.
  // The object form may leave out the parent, but the array form may not: without its null the
  // array has 5 elements instead of 6. The archive case errs the other way, with 5 where 4 are
  // wanted.
  const Case cases[] = {
      {"pavo_vellum_create_timeline", "{}",
       create + "command pavo_vellum_create_timeline missing required key input"},
      {"pavo_vellum_create_timeline", R"({"input": "tl"})", create + "..."},
      {"pavo_vellum_create_timeline",
       R"({"input": {"timelineId": "t", "projectId": "p", "forkStateRoot": ")" + root +
           R"(", "label": "l", "createdAtUnixMs": 1, "extra": 1}})",
       create + "unknown field `extra`..."},
      {"pavo_vellum_create_timeline",
       R"({"input": {"timelineId": "t", "projectId": "p", "forkStateRoot": ")" + root +
           R"(", "label": "l", "createdAtUnixMs": 1.5}})",
       create + "invalid field `createdAtUnixMs`..."},
      {"pavo_vellum_create_timeline",
       R"({"input": {"timelineId": "t", "projectId": "p", "forkStateRoot": ")" + root +
           R"(", "label": "l", "createdAtUnixMs": 9223372036854775808}})",
       create + "invalid field `createdAtUnixMs`..."},
      {"pavo_vellum_create_timeline",
       R"({"input": {"timelineId": "t", "projectId": "p", "forkStateRoot": ")" + root + R"(", "label": "l"}})",
       create + "missing field `createdAtUnixMs`"},
      {"pavo_vellum_create_timeline", R"({"input": ["t", "p", ")" + root + R"(", "l", 1]})",
       create + "invalid length 5..."},
      {"pavo_vellum_archive_timeline", R"({"input": ["op", "p", "t", 1, 2]})",
       "invalid args `input` for command `pavo_vellum_archive_timeline`: invalid length 5..."},
      {"pavo_vellum_update_timeline_head", R"({"input": {"operationId": "op", "projectId": "p", "timelineId": "t",
            "stateRoot": 7, "occurredAtUnixMs": 1}})",
       "invalid args `input` for command `pavo_vellum_update_timeline_head`: invalid field `stateRoot`..."},
      {"pavo_vellum_list_timelines", "{}",
       "invalid args `projectId` for command `pavo_vellum_list_timelines`: command pavo_vellum_list_timelines "
       "missing required key projectId"},
      {"pavo_vellum_active_timeline", R"({"projectId": 5})",
       "invalid args `projectId` for command `pavo_vellum_active_timeline`: ..."},
  };
  // All cases share one run, so answer i belongs to case i; the count is checked before the loop
  // relies on that.
  std::vector<std::string> input;
  for (const auto& c : cases) input.push_back(timeline_call(c.command, c.args));
  const Answers run = drive(home.path(), input);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), std::size(cases)) << run.err;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = error_text(run.lines[i]);
    std::string want = cases[i].expected;
    if (want.ends_with("...")) {
      // Drops the three dots and compares only the beginning: "invalid length 5..." is met by any
      // text that goes on after "invalid length 5". The open endings leave the parser's further
      // wording free.
      want.resize(want.size() - 3);
      EXPECT_EQ(got.rfind(want, 0), 0u) << cases[i].args << "\n" << got;
    } else {
      EXPECT_EQ(got, want) << cases[i].args;
    }
    // The store's own codes contain this text. The command names quoted in the messages don't,
    // since a verb stands between the two words, as in pavo_vellum_create_timeline.
    EXPECT_EQ(got.find("vellum_timeline"), std::string::npos) << got;
  }
  // The store never ran: no timeline database was made.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvana" / "pavo-connect" / "profiles" /
                                       "vellum-timelines.v0.sqlite3"));
}

}  // namespace
}  // namespace pavo
