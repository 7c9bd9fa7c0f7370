// The command surface end to end: the built pavo-ipc-driver as a child
// process in a private home, fed one line per call.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "core/json.h"
#include "driver_calls.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using json::Json;

using DriverRun = testing::DriverAnswers;
using testing::drive;

// Gives the text as a quoted JSON string literal, so a path can be spliced between raw-string
// pieces of a request; a quote or backslash in it is escaped and cannot end the literal early.
std::string q(const std::string& text) { return json::compact(Json(text)); }

// Creates the parent folders first, so a test can name a nested file such as demo/.git/HEAD
// directly.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// A drop, a refresh and a folder selection each replace the list of files that
// `read_pavo_drop_file` indexes, so the order of the input lines matters: index 0 names notes.txt,
// then b.bin, then notes.txt again.
TEST(IpcDriver, DropReadRefreshAndSelect) {
  testing::TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  write(demo / "a" / "notes.txt", "hello\n");
  write(demo / ".git" / "HEAD", "ref");
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at the leading NUL and be empty.
  write(tmp.path() / "second" / "b.bin", std::string("\x00\xff\x10", 3));

  // Twelve lines go in and ten come out: the two dialog lines only queue an answer for the next
  // selection and print nothing, while the drop shows up as an "eval" line.
  const DriverRun run = drive(tmp.path(), {
      R"({"drop": [)" + q(demo.string()) + "]}",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 1}})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": -1}})",
      R"({"cmd": "refresh_pavo_workspace", "args": {"sourcePath": )" + q((tmp.path() / "second").string()) + "}}",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}})",
      R"({"dialog": {"folder": )" + q(demo.string()) + "}}",
      R"({"cmd": "select_pavo_workspace"})",
      R"({"dialog": "cancel"})",
      R"({"cmd": "select_pavo_workspace", "args": {}})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}})",
      R"({"cmd": "refresh_pavo_workspace", "args": {}})",
  });
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 10u) << run.err;

  // One payload serves both the drop event and the later folder selection. It lists notes.txt with
  // its 6 bytes ("hello" and a newline) but not .git/HEAD. The eval check compares it as text
  // inside a script, so key order and spacing count there.
  const std::string payload = R"({"files":[{"index":0,"name":"notes.txt","relativePath":"demo/a/notes.txt","sizeBytes":6}],)"
                              R"("projectName":"demo","sourcePath":)" + q(demo.string()) + R"(,"sourceType":"directory"})";
  EXPECT_EQ(run.lines[0], Json::parse(R"({"eval": )" +
                                      q("window.dispatchEvent(new CustomEvent('corvana:pavo-desktop-drop', { detail: " +
                                        payload + " }));") + "}"));
  EXPECT_EQ(run.lines[1], Json::parse(R"({"ok_base64": "aGVsbG8K"})"));
  // Index 1 is a well-formed number past the one-file list, so the command itself answers; -1 on
  // the next line already fails while the arguments are decoded, which gives a different message.
  EXPECT_EQ(run.lines[2], Json::parse(R"({"error": "pavo_drop_file_not_found"})"));
  EXPECT_EQ(run.lines[3]["error"].get<std::string>().rfind("invalid args `index` for command `read_pavo_drop_file`: ", 0), 0u)
      << run.lines[3];
  EXPECT_EQ(run.lines[4]["ok"]["projectName"], "second");
  EXPECT_EQ(run.lines[4]["ok"]["files"][0]["sizeBytes"], 3);
  // The bytes 00 ff 10 encode to AP8Q, which shows both that the refresh replaced the dropped list
  // and that NUL and non-ASCII bytes survive the trip.
  EXPECT_EQ(run.lines[5], Json::parse(R"({"ok_base64": "AP8Q"})"));
  EXPECT_EQ(run.lines[6]["ok"], Json::parse(payload));
  // Cancelling is a successful answer of null, not an error.
  EXPECT_EQ(run.lines[7], Json::parse(R"({"ok": null})"));
  EXPECT_EQ(run.lines[8], Json::parse(R"({"ok_base64": "aGVsbG8K"})"));  // the cancelled dialog left the list
  EXPECT_EQ(run.lines[9], Json::parse(R"({"error": "invalid args `sourcePath` for command `refresh_pavo_workspace`: command refresh_pavo_workspace missing required key sourcePath"})"));
}

TEST(IpcDriver, CallsPassTheRealAccessCheck) {
  testing::TempDir tmp;
  const std::string host(app_config::page_host());
  // The origin with a path and query is the accepted counterpart of the refused ones: it passes
  // the access check and fails later with pavo_drop_file_not_found, since nothing was dropped. In
  // the `a\"}[` value, the escaped quote and the brackets must be skipped as string content when
  // the driver cuts out the text of "args", or the cut would end in the wrong place.
  const DriverRun run = drive(tmp.path(), {
      R"({"cmd": "pavo_vellum_acceptance_corruption_fixture"})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}, "window": "other"})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}, "origin": "https://evil.example"})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}, "origin": "http://)" + host + R"("})",
      R"({"cmd": "read_pavo_drop_file", "args": {"index": 0}, "origin": "https://)" + host + R"(/de/pavo?x=1"})",
      R"({"cmd": "Read_pavo_drop_file"})",
      R"({"cmd": "plugin:window|set_size", "args": {"label": "main", "value": {"Logical": {"width": 1000, "height": 700}}}})",
      R"({"cmd": "plugin:window|set_position", "args": {"label": "main"}})",
      // A name repeated inside the arguments is the command table's to refuse.
      R"({"cmd": "pavo_vellum_switch_timeline", "args": {"input": {"operationId": "o", "operationId": "p",)"
      R"( "projectId": "demo", "targetTimelineId": "alt", "confirmed": false}}})",
      R"({"cmd": "pavo_vellum_capture_state", "args": {"projectId": "a\"}[", "projectId": "b"}, "window": "main"})",
      R"(not json)",
      R"({"cmd": "a", "cmd": "b"})",
  });
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {
      R"({"error":"Command pavo_vellum_acceptance_corruption_fixture not allowed by ACL"})",
      R"({"error":"Command read_pavo_drop_file not allowed by ACL"})",
      R"({"error":"Command read_pavo_drop_file not allowed by ACL"})",
      R"({"error":"Command read_pavo_drop_file not allowed by ACL"})",
      R"({"error":"pavo_drop_file_not_found"})",
      R"({"error":"Command Read_pavo_drop_file not allowed by ACL"})",
      R"({"ok":null})",
      R"({"error":"Command plugin:window|set_position not allowed by ACL"})",
      R"({"error":"invalid args `input` for command `pavo_vellum_switch_timeline`: duplicate field `operationId`"})",
      R"({"error":"invalid args `projectId` for command `pavo_vellum_capture_state`: duplicate member name"})",
  };
  // The two extra answers belong to the last two inputs, which the driver refuses itself: one is
  // not JSON, the other repeats "cmd" in the line, so no argument text is taken from it.
  ASSERT_EQ(run.lines.size(), expected.size() + 2) << run.err;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.lines[i], Json::parse(expected[i])) << i;
  EXPECT_TRUE(run.lines[expected.size()]["error"].get<std::string>().starts_with("pavo-ipc-driver: "));
  EXPECT_TRUE(run.lines[expected.size() + 1]["error"].get<std::string>().starts_with("pavo-ipc-driver: "));
}

// The argument text reaches the command table as the page wrote it: a name
// repeated in it, at the top or inside an argument's value, is refused by the
// table with its message naming the argument (and a name repeated inside its
// value); one repeated in the line itself
// is the driver's to refuse.
TEST(IpcDriver, RepeatedNamesInTheArgumentsReachTheCommandTable) {
  testing::TempDir tmp;
  // The first two lines fail the strict reader and go on with "args" cut out as written; in the
  // second, the cut has to stop at the comma before "window". The third repeats nothing and takes
  // the ordinary path. The fourth names "args" twice, which is refused even though both values are
  // equal.
  const DriverRun run = drive(tmp.path(), {
      R"({"cmd": "pavo_connect_stop", "args": {"confirmed": true, "confirmed": false}})",
      R"({"cmd": "pavo_connect_setup_save", "args": {"input": {"language": "en", "language": "de"}}, "window": "main"})",
      R"({"cmd": "pavo_connect_stop", "args" : { "confirmed" : false } })",
      R"({"args": {"confirmed": true}, "cmd": "pavo_connect_stop", "args": {"confirmed": true}})",
  });
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 4u) << run.err;
  EXPECT_EQ(testing::error_text(run.lines[0]),
            "invalid args `confirmed` for command `pavo_connect_stop`: duplicate member name");
  EXPECT_EQ(testing::error_text(run.lines[1]),
            "invalid args `input` for command `pavo_connect_setup_save`: duplicate field `language`");
  // This call decodes properly and is turned down by the command for its false value, so the
  // refusals above come from the repeated names.
  EXPECT_EQ(testing::error_text(run.lines[2]), "connect_stop_confirmation_required");
  EXPECT_TRUE(testing::error_text(run.lines[3]).starts_with("pavo-ipc-driver: ")) << run.raw[3];
}

// A subfolder that cannot be listed ends the walk without an error: the
// files met before it are listed, nothing after it. Permissions do not stop
// root, so as root the driver runs as "nobody".
TEST(IpcDriver, UnlistableSubfolderEndsTheWalkQuietly) {
  testing::TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) write(demo / name, "x");
  write(demo / "locked" / "hidden.txt", "x");
  // Directory order is not sorted and varies between file systems, so the expected list is read
  // from the real folder instead of being written down; the six files may fall on either side of
  // "locked".
  std::vector<std::string> before;  // the files the walk meets before the locked folder
  DIR* dir = ::opendir(demo.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "locked") break;
    if (name != "." && name != "..") before.push_back("demo/" + name);
  }
  ::closedir(dir);
  // Done after hidden.txt is written, since the folder can no longer be entered by an ordinary
  // user afterwards.
  fs::permissions(demo / "locked", fs::perms::none);

  std::vector<std::string> argv = {PAVO_IPC_DRIVER_PATH};
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to drop root";
    // Lets other users read and enter the temporary folder, so that the driver under uid 65534 can
    // reach demo.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // Goes in front of the driver's path, which thus becomes the program that setpriv starts with
    // the lowered ids.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const testing::ProcessResult r = testing::run_process(
      argv, R"({"cmd": "refresh_pavo_workspace", "args": {"sourcePath": )" + q(demo.string()) + "}}\n");
  // Restored before the first ASSERT, because a failing one returns at once and would leave a
  // folder whose content its owner cannot delete.
  fs::permissions(demo / "locked", fs::perms::owner_all);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = json::read_strict(r.out);
  ASSERT_TRUE(answer.has_value()) << r.out;
  // When "locked" comes first, the walk has gathered no file, and the command answers with an
  // error instead of an empty list.
  if (before.empty()) {
    EXPECT_EQ(*answer, Json::parse(R"({"error": "pavo_workspace_selection_invalid"})"));
    return;
  }
  std::vector<std::string> listed;
  for (const Json& f : (*answer)["ok"]["files"]) listed.push_back(f["relativePath"].get<std::string>());
  // Compared in order and without sorting: the answer must keep the order of the walk and hold
  // neither hidden.txt nor a file met after "locked".
  EXPECT_EQ(listed, before);
}

}  // namespace
}  // namespace pavo
