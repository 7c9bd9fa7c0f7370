// The captured-state commands end to end: the built pavo-ipc-driver in a
// private home, on a real project folder that changes between runs, fed one
// call a line. Afterwards the ledger of that home is read and verified.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "ledger/vellum_store.h"
#include "driver_calls.h"
#include "granted_project.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;

using Answers = testing::DriverAnswers;
using testing::call;
using testing::drive;
using testing::error_text;
using testing::ok;

// Keeps the lines that begin with the tag, in their original order, without the newline. The match
// is on the start of the line only, so a tag that ends in a space cannot match a longer tag name,
// and a tag may go on into the first fields of the line, as the one with "files=3 " does below.
// Text without such a line gives an empty vector, so callers check the size before they index.
std::vector<std::string> state_lines_with(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.starts_with(tag)) out.push_back(line);
  }
  return out;
}

// Four driver runs share one home, so what a later run knows about the project and its states
// comes from what earlier runs left on disk. The state roots carry the story: root1 is the first
// content, root2 follows an edit, a new file and a removal, root3 follows the README edit. Later
// steps use earlier roots as arguments, so the steps cannot be reordered.
TEST(StateCommands, CaptureChangeCaptureCompareReadRenameAndHideThroughTheDriver) {
  testing::TempHome home;
  testing::TempDir folder;
  // Symlinks in the temporary path are resolved here, before the path goes into the projection, so
  // the mapped folder and the folder this test edits are spelled the same way.
  const fs::path root = fs::canonical(folder.path());
  testing::put_file(root, "README.md", "# demo\n");
  testing::put_file(root, "src/app.c", "int answer(void) { return 41; }\n");
  testing::put_file(root, "src/old.c", "/* to be removed */\n");
  // This file must stay out of the capture. The record below counts 3 files and 59 bytes, which is
  // 7 for README.md, 32 for src/app.c and 20 for src/old.c; a fourth file would change both
  // numbers.
  testing::put_file(root, "target/build.o", "ignored build output");

  const Json projection = testing::demo_projection(root);
  const Json demo = {{"projectId", "demo"}};

  // 1. The page maps the project and captures it.
  const Answers first = drive(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", projection}}),
      call("pavo_vellum_capture_state", demo),
  });
  // These are ASSERTs because the lines after them index into the replies. The driver's error
  // output is attached, since a failed run may leave too few lines to explain itself.
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 2u) << first.err;
  const Json& captured = ok(first, 1);
  const std::string root1 = captured.value("state_root", "");
  // The record keeps its field order on the way to the page.
  EXPECT_EQ(first.raw[1], R"({"ok":{"project_id":"demo","checkpoint_id":")" + captured.value("checkpoint_id", "") +
                              R"(","state_root":")" + root1 +
                              R"(","coverage_policy_version":"workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache",)"
                              R"("file_count":3,"total_bytes":59,"created_at_unix_ms":)" +
                              std::to_string(captured.value("created_at_unix_ms", 0LL)) +
                              R"(,"availability":"RESTORABLE"}})");

  // 2. A timeline starts at the first state.
  const Answers timeline = drive(home.path(), {
      call("pavo_vellum_create_timeline",
           {{"input", {{"timelineId", "tl-main"}, {"projectId", "demo"}, {"forkStateRoot", root1},
                       {"label", "Main"}, {"createdAtUnixMs", 1000}}}}),
  });
  ASSERT_EQ(timeline.status, 0) << timeline.err;
  // The timeline's current state begins as the fork root it was given. Step 3 relies on this: the
  // head has to stand at root1 before a capture can be seen to move it.
  ASSERT_EQ(ok(timeline, 0).value("current_state_root", ""), root1);

  // 3. The files change; the next capture moves the head.
  testing::put_file(root, "src/app.c", "int answer(void) { return 42; }\n");
  // Together with the edit above and the removal below, this gives one file of each sort between
  // root1 and root2: src/app.c changed, src/new.c added, src/old.c removed, README.md untouched.
  // The edit from 41 to 42 keeps the length of src/app.c at 32 bytes, so its size does not show
  // the change.
  testing::put_file(root, "src/new.c", "/* new */\n");
  fs::remove(root / "src/old.c");
  // The timeline is asked for after the capture in the same run, so its answer must already show
  // the head the capture moved.
  const Answers second = drive(home.path(), {
      call("pavo_vellum_capture_state", demo),
      call("pavo_vellum_active_timeline", demo),
  });
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(second.lines.size(), 2u) << second.err;
  const std::string root2 = ok(second, 0).value("state_root", "");
  // If both captures gave the same root, the head check on the next line and the comparisons in
  // step 4 would prove nothing, so the test stops here.
  ASSERT_NE(root2, root1);
  EXPECT_EQ(ok(second, 1).value("state_root", ""), root2);
  const auto timing = state_lines_with(second.err, "S7_STATE_CAPTURE_TIMING ");
  // The run made one capture, so one timing line is expected on the error stream. The check also
  // guards the index into the vector on the next line.
  ASSERT_EQ(timing.size(), 1u) << second.err;
  // Only content the store does not hold yet counts as missing: the new src/app.c with 32 bytes
  // and src/new.c with 10, so 2 blobs and 42 bytes. README.md was stored by the first capture. The
  // spaces around the search text keep a number such as 420 from matching.
  EXPECT_NE(timing[0].find(" missing_blobs=2 missing_bytes=42 "), std::string::npos) << timing[0];

  // 4. One more change, left uncaptured, then everything the page does with states.
  testing::put_file(root, "README.md", "# demo, edited\n");
  // Hash of the README's new bytes. It is sent as the expected target hash when the live file is
  // read, and compared with the hash in that answer.
  const std::string edited_hash = hash::sha256_hex(std::string_view("# demo, edited\n"));
  // Replies are checked by position, so a call added or moved here shifts the indexes below. The
  // first call captures the README edit, which is why the list after it has three states. The
  // rename and the hide come before the second list, which has to show both. The last three calls
  // are meant to fail, and the run must still end with status 0.
  const Answers rest = drive(home.path(), {
      call("pavo_vellum_capture_state", demo),
      call("pavo_vellum_list_states", demo),
      call("pavo_vellum_compare_states", {{"projectId", "demo"}, {"sourceRoot", root1}, {"targetRoot", root2}}),
      call("pavo_vellum_compare_state_to_now", {{"projectId", "demo"}, {"sourceRoot", root2}}),
      call("pavo_vellum_read_comparison_file",
           {{"projectId", "demo"}, {"sourceRoot", root1}, {"targetRoot", root2}, {"relativePath", "src/app.c"}}),
      call("pavo_vellum_read_comparison_file", {{"projectId", "demo"},
                                                {"sourceRoot", root2},
                                                {"targetRoot", nullptr},
                                                {"relativePath", "README.md"},
                                                {"expectedTargetHash", edited_hash}}),
      call("pavo_vellum_rename_state", {{"projectId", "demo"}, {"stateRoot", root1}, {"displayName", "First"}}),
      call("pavo_vellum_delete_state_reference", {{"projectId", "demo"}, {"stateRoot", root2}}),
      call("pavo_vellum_list_states", {{"projectId", "demo"}, {"verify", true}}),
      call("pavo_vellum_capture_state", {{"projectId", "unknown"}}),
      call("pavo_vellum_capture_state", Json::object()),
      call("pavo_vellum_list_states", {{"projectId", "demo"}, {"verify", "yes"}}),
  });
  ASSERT_EQ(rest.status, 0) << rest.err;
  ASSERT_EQ(rest.lines.size(), 12u) << rest.err;

  const std::string root3 = ok(rest, 0).value("state_root", "");
  const Json& listed = ok(rest, 1);
  // The newest state comes first: root3 at index 0 and root1 at index 2, which leaves root2 at
  // index 1. The second list is read by the same positions.
  ASSERT_EQ(listed.size(), 3u) << rest.raw[1];
  EXPECT_EQ(listed[0]["state_root"], root3);
  EXPECT_EQ(listed[2]["state_root"], root1);
  EXPECT_EQ(listed[2]["availability"], "RESTORABLE");

  const Json& compared = ok(rest, 2);
  EXPECT_EQ((std::vector<int>{compared.value("added", -1), compared.value("removed", -1),
                              compared.value("changed", -1), compared.value("unchanged", -1)}),
            (std::vector<int>{1, 1, 1, 1}));
  const Json& now = ok(rest, 3);
  // The target is the folder as it stands, not a stored state, so there is no root to name.
  EXPECT_EQ(now["target_root"], nullptr);
  // The one difference between root2 and the folder is README.md, edited after root2 was captured.
  EXPECT_EQ(now.value("changed", -1), 1);
  // The run compares with the folder once, so these ten phase lines and the single timing line
  // below belong to that one call. A phase added to or taken from that comparison changes the
  // number here.
  EXPECT_EQ(state_lines_with(rest.err, "S8_COMPARE_TO_NOW_PHASE ").size(), 10u) << rest.err;
  EXPECT_EQ(state_lines_with(rest.err, "S8_COMPARE_TO_NOW_TIMING project=demo files=3 ").size(), 1u) << rest.err;

  const Json& two_states = ok(rest, 4);
  // Both roots were named in this call, so both sides come from stored states. The source still
  // shows 41 although the file in the folder has said 42 since step 3.
  EXPECT_EQ(two_states["source"]["text"], "int answer(void) { return 41; }\n");
  EXPECT_EQ(two_states["target"]["text"], "int answer(void) { return 42; }\n");
  const Json& live = ok(rest, 5);
  // Here the target root was null, so the target side is the live file. The source is README.md as
  // root2 holds it, from before the edit.
  EXPECT_EQ(live["source"]["text"], "# demo\n");
  EXPECT_EQ(live["target"]["text"], "# demo, edited\n");
  EXPECT_EQ(live["target"]["hash"], edited_hash);
  EXPECT_EQ(live["target_root"], nullptr);

  EXPECT_EQ(rest.raw[6], R"({"ok":null})");
  EXPECT_EQ(rest.raw[7], R"({"ok":null})");
  const Json& relisted = ok(rest, 8);
  ASSERT_EQ(relisted.size(), 3u);
  // Deleting the reference to root2 leaves the state in the list and only turns its visibility
  // off; the size is still 3. Code that shows the list has to look at this flag.
  EXPECT_EQ(relisted[1]["catalog_visible"], false);
  EXPECT_EQ(relisted[2]["display_name"], "First");
  // A project id that was never mapped has no folder to capture, so the answer is the workspace
  // code and not an argument error.
  EXPECT_EQ(error_text(rest.lines[9]), "vellum_state_workspace_unavailable");
  // A missing key is reported with both the key and the command, and the whole text is pinned. The
  // wrong type for `verify` below is pinned only up to the colon.
  EXPECT_EQ(error_text(rest.lines[10]),
            "invalid args `projectId` for command `pavo_vellum_capture_state`: command pavo_vellum_capture_state "
            "missing required key projectId");
  // rfind with position 0 finds the text only at the very start, so this is a prefix test.
  EXPECT_EQ(error_text(rest.lines[11]).rfind("invalid args `verify` for command `pavo_vellum_list_states`: ", 0), 0u);

  // The ledger holds the file events and the head moves, and verifies in full.
  const std::vector<std::string> actions = testing::ledger_actions(home.path(), "demo");
  // Each action must appear at least once, in any order. The three file events match the edit, the
  // new file and the removal of step 3.
  for (const char* action : {"workspace.reconciled", "timeline.created", "workspace.file_content_changed",
                             "workspace.file_created", "workspace.file_removed", "timeline.head.updated"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end())
        << action << " in " << ::testing::PrintToString(actions);
  }
  // Three captures but two head moves: the first capture ran before the timeline existed, and the
  // timeline then started at that state. The second and third captures each moved the head once.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "timeline.head.updated"), 2);
  auto verified = vellum_store::verify_project_full("demo");
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->status, "VERIFIED");
  // The number of events checked must equal the number listed, so a verification that stopped
  // early or skipped events would not pass.
  EXPECT_EQ(verified->checked_event_count, actions.size());
}

// What the page gets for values the stores refuse: one code string each,
// never a partial answer, and nothing outside the folder is ever read.
TEST(StateCommands, RefusedValuesAnswerTheStoresCodesThroughTheDriver) {
  testing::TempHome home;
  testing::TempDir folder;
  testing::TempDir outside;
  const fs::path root = fs::canonical(folder.path());
  testing::put_file(root, "a.txt", "hello\n");
  testing::put_file(outside.path(), "secret.txt", "not yours\n");
  // The link sits inside the project but leads out of it. "linked/secret.txt" is therefore a
  // well-formed relative path, and its refusal has to come from looking at the folder, not from
  // the spelling of the path.
  fs::create_directory_symlink(outside.path(), root / "linked");
  const Answers first = drive(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", testing::demo_projection(root)}}),
      call("pavo_vellum_capture_state", {{"projectId", "demo"}}),
  });
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.lines.size(), 2u) << first.err;
  const std::string stored = ok(first, 1).value("state_root", "");
  ASSERT_EQ(stored.size(), 64u);
  std::string upper = stored;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, and plain char may be signed. The result differs from the stored root only in its
  // letters, so it tests that upper case is refused and not folded.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Has the length of a root but names no stored state, so it gets past a length check and must
  // fail on lookup. It also serves as an expected hash that does not fit a.txt.
  const std::string unknown(64, '0');
  // The true hash of the file outside. With it the linked read cannot be refused for a wrong hash,
  // so the refusal must come from the link.
  const std::string secret_hash = hash::sha256_hex(std::string_view("not yours\n"));

  // One refused call and the full error text it must answer. The text is compared whole, not as a
  // prefix.
  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  auto compare = [&](const std::string& source, const std::string& target) {
    return Json{{"projectId", "demo"}, {"sourceRoot", source}, {"targetRoot", target}};
  };
  // No targetRoot is given, so the target side is the live folder. That is what lets the linked
  // path and the wrong hash answer that the workspace changed.
  auto read = [&](const std::string& path) {
    return Json{{"projectId", "demo"}, {"sourceRoot", stored}, {"relativePath", path}};
  };
  auto rename = [&](const std::string& state, const std::string& name) {
    return Json{{"projectId", "demo"}, {"stateRoot", state}, {"displayName", name}};
  };
  Json read_with_hash = read("a.txt");
  read_with_hash["expectedTargetHash"] = unknown;
  Json linked_with_hash = read("linked/secret.txt");
  linked_with_hash["expectedTargetHash"] = secret_hash;
  // Badly spelled paths answer the invalid code, while well-spelled paths whose live file cannot
  // be accepted answer the workspace-changed code. No row may change the stored state, because the
  // calls added after the table still need it visible and unrenamed. The name of 121 bytes is the
  // partner of the 120-byte name accepted later.
  const std::vector<Case> cases = {
      {"pavo_vellum_list_states", {{"projectId", ""}}, "vellum_state_invalid"},
      {"pavo_vellum_list_states", {{"projectId", std::string(257, 'p')}}, "vellum_state_invalid"},
      {"pavo_vellum_list_states", {{"projectId", "de\u0085mo"}}, "vellum_state_invalid"},
      // The capture and the comparison with the folder take the id trimmed
      // and checked: one that breaks the rule has no folder.
      {"pavo_vellum_capture_state", {{"projectId", ""}}, "vellum_state_workspace_unavailable"},
      {"pavo_vellum_capture_state", {{"projectId", " \t\u3000"}}, "vellum_state_workspace_unavailable"},
      {"pavo_vellum_capture_state", {{"projectId", std::string(257, 'p')}}, "vellum_state_workspace_unavailable"},
      {"pavo_vellum_capture_state", {{"projectId", "de\u0085mo"}}, "vellum_state_workspace_unavailable"},
      {"pavo_vellum_compare_state_to_now", {{"projectId", " "}, {"sourceRoot", stored}},
       "vellum_state_workspace_unavailable"},
      {"pavo_vellum_compare_state_to_now", {{"projectId", " demo\u0001"}, {"sourceRoot", stored}},
       "vellum_state_workspace_unavailable"},
      {"pavo_vellum_compare_states", compare(upper, stored), "vellum_state_invalid"},
      {"pavo_vellum_compare_states", compare(stored, unknown), "vellum_state_invalid"},
      {"pavo_vellum_compare_states", compare(stored, "abc"), "vellum_state_invalid"},
      {"pavo_vellum_compare_state_to_now", {{"projectId", "demo"}, {"sourceRoot", "abc"}}, "vellum_state_invalid"},
      {"pavo_vellum_compare_state_to_now", {{"projectId", "demo"}, {"sourceRoot", unknown}}, "vellum_state_invalid"},
      {"pavo_vellum_compare_state_to_now", {{"projectId", "elsewhere"}, {"sourceRoot", stored}},
       "vellum_state_workspace_unavailable"},
      {"pavo_vellum_read_comparison_file", read("../a.txt"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("/etc/passwd"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("linked//secret.txt"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("linked/../a.txt"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("./a.txt"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("a\\b"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("a\u0001.txt"), "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file", read("linked/secret.txt"), "vellum_state_workspace_changed"},
      {"pavo_vellum_read_comparison_file", linked_with_hash, "vellum_state_workspace_changed"},
      {"pavo_vellum_read_comparison_file", read_with_hash, "vellum_state_workspace_changed"},
      {"pavo_vellum_read_comparison_file",
       {{"projectId", "demo"}, {"sourceRoot", unknown}, {"relativePath", "a.txt"}}, "vellum_state_invalid"},
      {"pavo_vellum_read_comparison_file",
       {{"projectId", "demo"}, {"sourceRoot", stored}, {"targetRoot", unknown}, {"relativePath", "a.txt"}},
       "vellum_state_invalid"},
      {"pavo_vellum_rename_state", rename(stored, " \t "), "vellum_state_invalid"},
      {"pavo_vellum_rename_state", rename(stored, std::string(121, 'n')), "vellum_state_invalid"},
      {"pavo_vellum_rename_state", rename(stored, "tab\tinside"), "vellum_state_invalid"},
      {"pavo_vellum_rename_state", rename(upper, "Name"), "vellum_state_invalid"},
      {"pavo_vellum_rename_state", rename(unknown, "Name"), "vellum_state_invalid"},
      {"pavo_vellum_delete_state_reference", {{"projectId", "demo"}, {"stateRoot", unknown}}, "vellum_state_invalid"},
  };
  std::vector<std::string> input;
  // All cases go through one driver run in table order, so reply i belongs to case i. A refusal
  // must therefore still produce a reply line and must not end the run.
  for (const auto& c : cases) input.push_back(call(c.command, c.args));
  // What still works after the refusals: a name of 120 bytes once trimmed,
  // and one hide (the second one finds no visible name).
  input.push_back(call("pavo_vellum_rename_state", rename(stored, "  " + std::string(120, 'n') + "  ")));
  input.push_back(call("pavo_vellum_delete_state_reference", {{"projectId", "demo"}, {"stateRoot", stored}}));
  input.push_back(call("pavo_vellum_delete_state_reference", {{"projectId", "demo"}, {"stateRoot", stored}}));
  input.push_back(call("pavo_vellum_list_states", {{"projectId", "demo"}}));
  const Answers run = drive(home.path(), input);
  ASSERT_EQ(run.status, 0) << run.err;
  // Checked before any indexing: one lost or extra line would pair every later reply with the
  // wrong case.
  ASSERT_EQ(run.lines.size(), input.size()) << run.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_text(run.lines[i]), cases[i].expected) << cases[i].command << " " << cases[i].args.dump();
  }
  // Offset of the four calls after the table: n is the rename, n + 1 the first hide, n + 2 the
  // second hide and n + 3 the list.
  const std::size_t n = cases.size();
  EXPECT_EQ(run.raw[n], R"({"ok":null})");
  EXPECT_EQ(run.raw[n + 1], R"({"ok":null})");
  EXPECT_EQ(error_text(run.lines[n + 2]), "vellum_state_invalid");
  const Json& listed = ok(run, n + 3);
  ASSERT_EQ(listed.size(), 1u) << run.raw[n + 3];
  // The name was sent with two spaces on each side, 124 bytes in all. It is accepted and stored as
  // the 120 bytes between them, so the limit applies after trimming. The name also outlives the
  // hide.
  EXPECT_EQ(listed[0]["display_name"], std::string(120, 'n'));
  EXPECT_EQ(listed[0]["catalog_visible"], false);
}

// umask 002 is the default for users with a private group. The folders that
// the page's projection write creates first are shared with the profile
// store, which refuses group-writable ones: every history store would stop.
TEST(StateCommands, CapturesWorkUnderAGroupWritableUmask) {
  testing::TempHome home;
  testing::TempDir folder;
  const fs::path root = fs::canonical(folder.path());
  testing::put_file(root, "a.txt", "one\n");
  const Json projection = testing::demo_projection(root);
  // The umask belongs to the whole process and is inherited by the driver it starts. It is set
  // only around the run and put back before the first ASSERT, which would return early and leave
  // it changed for later tests.
  const mode_t saved = ::umask(002);
  const Answers run = drive(home.path(), {
      call("pavo_project_runtime_projection_write", {{"input", projection}}),
      call("pavo_vellum_capture_state", {{"projectId", "demo"}}),
      call("pavo_vellum_list_timelines", {{"projectId", "demo"}}),
      call("pavo_vellum_list_states", {{"projectId", "demo"}}),
  });
  ::umask(saved);
  ASSERT_EQ(run.lines.size(), 4u) << run.err;
  EXPECT_EQ(ok(run, 1)["availability"], "RESTORABLE") << run.raw[1];
  EXPECT_TRUE(ok(run, 2).is_array()) << run.raw[2];
  EXPECT_EQ(ok(run, 3).size(), 1u) << run.raw[3];
  for (const char* dir : {".corvana", ".corvana/pavo-connect", ".corvana/pavo-connect/runtime"}) {
    // lstat looks at the entry itself, so a symlink in place of one of these folders would not
    // pass on the mode of its target.
    struct stat st {};
    ASSERT_EQ(::lstat((home.path() / dir).c_str(), &st), 0) << dir;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // folder made with mode 0777 under umask 002 would end up as 0775 and fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// One application run per capture while the folder's content goes back and
// forth: each run sees the change without any observation of it.
TEST(StateCommands, ContentGoingBackAndForthIsCapturedOnePerRun) {
  testing::TempHome home;
  testing::TempDir folder;
  const fs::path root = fs::canonical(folder.path());
  const Json projection = testing::demo_projection(root);
  std::vector<std::string> roots;
  // Both contents are three bytes long and go into the same file, so the size never shows the
  // change between two runs.
  for (const char* content : {"one", "two", "one", "two"}) {
    testing::put_file(root, "notes.txt", content);
    std::vector<std::string> input;
    // Only the first run maps the project. Later runs find the folder through what that run stored
    // in the home.
    if (roots.empty()) input.push_back(call("pavo_project_runtime_projection_write", {{"input", projection}}));
    input.push_back(call("pavo_vellum_capture_state", {{"projectId", "demo"}}));
    const Answers run = drive(home.path(), input);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.lines.size(), input.size()) << run.err;
    // The capture is the last call of each run, at index 1 in the first run and index 0 in the
    // others.
    roots.push_back(ok(run, input.size() - 1).value("state_root", ""));
  }
  // The root follows from the content: going back to "one" gives the first root again, whatever
  // was captured in between. The inequality below keeps these two checks from passing on four
  // equal roots.
  EXPECT_EQ(roots[0], roots[2]);
  EXPECT_EQ(roots[1], roots[3]);
  EXPECT_NE(roots[0], roots[1]);
}

}  // namespace
}  // namespace pavo
