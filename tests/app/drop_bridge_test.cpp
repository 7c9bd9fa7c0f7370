/*
 * Checks how a dropped, selected or refreshed folder becomes a file listing and how the listed
 * files are read back by index. The first tests call the listing builder directly on temporary
 * trees and compare its JSON payload and its parallel vector of paths. Later ones go through a
 * DropState: a successful prepare, select or refresh replaces the list held there, and a read
 * looks its index up in that list, so a listing has to come before a read. The tests with a
 * RunningApp send window events and commands through the headless host, where the list lives in
 * the application's own state.
 */
#include "app/drop_bridge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app_harness.h"
#include "core/diag.h"
#include "platform/fake/scripted_dialogs.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using drop_bridge::build_drop_payload;
using platform::Reply;
using testing::error_of;
using testing::RunningApp;
using testing::TempDir;

// Writes a file, creating its folders.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The qualifier matters: an unqualified call would find this function again and recurse without
  // end.
  testing::write_file(path, bytes);
}

// Keeps the payload's order, which is the order of the walk, for tests that look at position.
std::vector<std::string> relative_paths(const json::OrderedJson& payload) {
  std::vector<std::string> out;
  for (const auto& f : payload["files"]) out.push_back(f["relativePath"].get<std::string>());
  return out;
}

// A directory yields its entries in no fixed order, so most listings are compared as sets.
// Duplicates collapse here, so a test that cares about repeated entries has to compare sizes as
// well.
std::set<std::string> relative_set(const json::OrderedJson& payload) {
  auto v = relative_paths(payload);
  return {v.begin(), v.end()};
}

// Compares bytes rather than parsed JSON, so the order of members, the escaping and the absence of
// spaces are all pinned.
TEST(DropBridge, PayloadAndEventScriptAreExact) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  write_file(demo / "no\"tes\t.txt", "hi");
  auto listing = build_drop_payload({demo});
  ASSERT_TRUE(listing.has_value());
  // In the raw string \" and \t are two-character JSON escapes, while the name on disk holds a
  // real quote and a real tab. The size 2 is the length of "hi".
  const std::string json =
      R"({"files":[{"index":0,"name":"no\"tes\t.txt","relativePath":"demo/no\"tes\t.txt","sizeBytes":2}],)"
                           R"("projectName":"demo","sourcePath":")" +
                           demo.string() + R"(","sourceType":"directory"})";
  EXPECT_EQ(json::compact(listing->payload), json);
  EXPECT_EQ(drop_bridge::drop_event_script(listing->payload),
            "window.dispatchEvent(new CustomEvent('corvana:pavo-desktop-drop', { detail: " + json + " }));");
  // The payload names files relative to the project; this vector holds the absolute paths in the
  // same order, and those are what a later read by index needs.
  EXPECT_EQ(listing->files, std::vector<fs::path>{demo / "no\"tes\t.txt"});

  // The same folder reached through a link and a ".." is listed by its canonical path.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "via");
  // The path goes through the link, into demo, up again and back into demo, yet sourcePath must
  // come out as the plain folder, without "via" or "..".
  auto again = build_drop_payload({tmp.path() / "via" / "demo" / ".." / "demo"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload["sourcePath"], demo.string());
}

// Control characters are escaped as JSON requires (\uXXXX beyond the short
// forms); DEL, a line separator and other non-ASCII text pass unescaped.
// Names are decided as their normalised paths: a backslash is a separator,
// surrounding white space goes, and "~" cannot be normalised.
TEST(DropBridge, EventScriptEscapesAndNormalisedExclusions) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "d\xc3\xa9mo";
  // The bytes are two control characters, DEL, the three-byte UTF-8 form of U+2028 and one
  // backslash. On Linux the backslash is an ordinary character, so this is a single file directly
  // inside the folder.
  const std::string name = "c\x01\x1f\x7f\xe2\x80\xa8\\b.txt";
  write_file(demo / name, "abc");
  // "keys\id.pem" is one file name that normalises to keys/id.pem and so falls under the excluded
  // root keys folder; " keys" is a plain file that trims to the same name. "api-access\.env" goes
  // as api-access/.env, although the walk test below lists a .env at the root.
  for (const char* excluded : {"keys\\id.pem", " keys", "~", "sub/venv ", "sub/x.pyc", "api-access\\.env"}) {
    write_file(demo / excluded, "excluded");
  }
  auto listing = build_drop_payload({demo});
  ASSERT_TRUE(listing.has_value());
  const std::string json = R"({"files":[{"index":0,"name":"c\u0001\u001f)"
                           "\x7f\xe2\x80\xa8"
                           R"(\\b.txt","relativePath":"d)"
                           "\xc3\xa9"
                           R"(mo/c\u0001\u001f)"
                           "\x7f\xe2\x80\xa8"
                           R"(/b.txt","sizeBytes":3}],"projectName":"d)"
                           "\xc3\xa9"
                           R"(mo","sourcePath":")" +
                           demo.string() + R"(","sourceType":"directory"})";
  EXPECT_EQ(drop_bridge::drop_event_script(listing->payload),
            "window.dispatchEvent(new CustomEvent('corvana:pavo-desktop-drop', { detail: " + json + " }));");
}

TEST(DropBridge, WalkListsDepthFirstInListingOrderWithExclusions) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  write_file(demo / "top.txt", "1");
  write_file(demo / "a" / "notes.txt", "22");
  write_file(demo / "a" / "b" / "deep.txt", "");
  write_file(demo / "z.txt", "4444");
  write_file(demo / ".env", "dot files are listed");
  write_file(demo / "src" / "keys" / "a", "only the root keys folder is excluded");
  write_file(demo / "pkg" / "a.pyc.txt", "kept");
  // Covers exclusion by folder name, by suffix and by path. The counterparts written above must
  // survive: src/keys/a because its keys folder is not at the root, and pkg/a.pyc.txt because .pyc
  // is not its ending.
  for (const char* excluded : {".git/config", "node_modules/x/index.js", "pkg/__init__.pyc", "keys/id.pem",
                               "execution-space/runs/log.txt", "app/src-tauri/target/x", "a/dist/bundle.js"}) {
    write_file(demo / excluded, "excluded");
  }
  auto listing = build_drop_payload({demo});
  ASSERT_TRUE(listing.has_value());
  const json::OrderedJson& files = listing->payload["files"];
  EXPECT_EQ(relative_set(listing->payload),
            (std::set<std::string>{"demo/top.txt", "demo/a/notes.txt", "demo/a/b/deep.txt", "demo/z.txt", "demo/.env",
                                   "demo/src/keys/a", "demo/pkg/a.pyc.txt"}));
  // The loop indexes both sequences with the same i, so a difference in length has to end the test
  // here.
  ASSERT_EQ(listing->files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]["index"], i);
    const std::string rel = files[i]["relativePath"].get<std::string>();
    // Dropping five characters removes "demo/": "demo/a/notes.txt" becomes "a/notes.txt", which
    // joined to the folder must give the path stored at the same index.
    EXPECT_EQ(listing->files[i], demo / rel.substr(5));
    EXPECT_EQ(files[i]["name"], fs::path(rel).filename().string());
    EXPECT_EQ(files[i]["sizeBytes"], fs::file_size(listing->files[i]));
  }
  // A subfolder's files sit together where the walk met the subfolder.
  std::vector<std::string> order = relative_paths(listing->payload);
  // Two listed files lie below demo/a/, notes.txt and b/deep.txt. If the walk keeps them together,
  // the entry right after the first one found has the same prefix; a sibling such as top.txt
  // between them would fail the check.
  auto first_a = std::find_if(order.begin(), order.end(), [](const std::string& p) { return p.starts_with("demo/a/"); });
  ASSERT_NE(first_a, order.end());
  EXPECT_EQ(first_a[1].substr(0, 7), "demo/a/");
  const auto& entry = *std::find_if(files.begin(), files.end(), [](const auto& f) { return f["name"] == "notes.txt"; });
  EXPECT_EQ(entry["relativePath"], "demo/a/notes.txt");
  EXPECT_EQ(entry["sizeBytes"], 2);
}

TEST(DropBridge, LinksAndSpecialFilesAreSkipped) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  write_file(demo / "real.txt", "real");
  write_file(tmp.path() / "outside" / "secret.txt", "outside");
  // The target is itself a listed file inside the folder, so this shows that a link is skipped for
  // being a link and not for where it leads.
  fs::create_symlink(demo / "real.txt", demo / "link-file");
  fs::create_directory_symlink(tmp.path() / "outside", demo / "link-dir");
  fs::create_symlink(tmp.path() / "missing", demo / "dangling");
  ASSERT_EQ(::mkfifo((demo / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (demo / "sock").string();
  // The strict comparison leaves room for a terminating zero, which the value-initialised address
  // already holds after the copied bytes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's entry in the folder, so the walk meets it beside the pipe and the
  // links.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto listing = build_drop_payload({demo});
  ::close(sock);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(relative_set(listing->payload), std::set<std::string>{"demo/real.txt"});
}

TEST(DropBridge, ProjectNameFallsBackAndKeepsSpaces) {
  TempDir tmp;
  struct Case {
    std::string folder;
    std::string project;
  };
  // A name made up of white space falls back to "Project", while spaces around other text are
  // kept. The byte 0xff is not valid UTF-8 and becomes U+FFFD, written here as its three bytes.
  const Case cases[] = {
      {"   ", "Project"},
      {"\t", "Project"},
      {"\xe3\x80\x80", "Project"},  // an ideographic space is white space too
      {" spaced ", " spaced "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    write_file(tmp.path() / c.folder / "sub" / "f.txt", "x");
    auto listing = build_drop_payload({tmp.path() / c.folder});
    ASSERT_TRUE(listing.has_value()) << c.folder;
    EXPECT_EQ(listing->payload["projectName"], c.project);
    // The first component of a relative path is the project name and not the folder's name on
    // disk: a file below the folder "\t" is listed as "Project/sub/f.txt".
    EXPECT_EQ(relative_paths(listing->payload), std::vector<std::string>{c.project + "/sub/f.txt"});
  }
  write_file(tmp.path() / "names" / "a\xff\xfe.txt", "x");
  write_file(tmp.path() / "names" / "back\\slash.txt", "x");
  auto listing = build_drop_payload({tmp.path() / "names"});
  ASSERT_TRUE(listing.has_value());
  // Each invalid byte gets its own replacement character, so "a\xff\xfe.txt" shows two of them.
  // The second file's backslash reads as a separator even though no folder "back" exists.
  EXPECT_EQ(relative_set(listing->payload),
            (std::set<std::string>{"names/a\xef\xbf\xbd\xef\xbf\xbd.txt", "names/back/slash.txt"}));
}

TEST(DropBridge, NothingToListGivesNoPayload) {
  TempDir tmp;
  write_file(tmp.path() / "demo" / "a.txt", "a");
  write_file(tmp.path() / "other" / "b.txt", "b");
  fs::create_directory(tmp.path() / "empty");
  write_file(tmp.path() / "excluded" / ".git" / "config", "x");
  write_file(tmp.path() / "excluded" / "x.pyc", "x");
  fs::create_directory_symlink(tmp.path() / "demo", tmp.path() / "link");
  // In order: no path, two folders, a plain file, a link to a folder that would list by itself, a
  // folder without entries, one whose entries are all excluded, a missing path and an empty path.
  const std::vector<std::vector<fs::path>> cases = {
      {},
      {tmp.path() / "demo", tmp.path() / "other"},
      {tmp.path() / "demo" / "a.txt"},
      {tmp.path() / "link"},
      {tmp.path() / "empty"},
      {tmp.path() / "excluded"},
      {tmp.path() / "missing"},
      {fs::path()},
  };
  for (const auto& paths : cases) {
    EXPECT_FALSE(build_drop_payload(paths).has_value()) << (paths.empty() ? "none" : paths.front().string());
  }
}

TEST(DropBridge, SelectRefreshAndRead) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  write_file(demo / "a.txt", "alpha");
  write_file(tmp.path() / "second" / "b.txt", "beta");
  // With no answer pushed, a folder dialog counts as cancelled; the test relies on this both
  // before its one push and after that answer is used up.
  platform::ScriptedDialogs dialogs([] { return true; });
  DropState state;

  // Cancelled dialog: null, nothing changes.
  auto cancelled = drop_bridge::select_pavo_workspace(dialogs, state);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(0, state)), "pavo_drop_file_not_found");

  dialogs.push({platform::ScriptedAnswer::Kind::folder, demo.string()});
  auto selected = drop_bridge::select_pavo_workspace(dialogs, state);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ((*selected)["projectName"], "demo");
  EXPECT_EQ(drop_bridge::read_pavo_drop_file(0, state), "alpha");
  EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(1, state)), "pavo_drop_file_not_found");
  // The cancelled dialog is recorded as well as the answered one, hence two entries.
  EXPECT_EQ(dialogs.shown(), std::vector<std::string>({"folder:", "folder:"}));

  // A failed refresh or a cancelled selection keeps the list.
  EXPECT_EQ(error_of(drop_bridge::refresh_pavo_workspace((tmp.path() / "missing").string(), state)),
            "pavo_workspace_selection_invalid");
  EXPECT_TRUE(drop_bridge::select_pavo_workspace(dialogs, state)->is_null());
  EXPECT_EQ(drop_bridge::read_pavo_drop_file(0, state), "alpha");

  auto refreshed = drop_bridge::refresh_pavo_workspace((tmp.path() / "second").string(), state);
  ASSERT_TRUE(refreshed.has_value());
  // Index 0 now means b.txt: a successful refresh replaces the list as a whole instead of adding
  // to it.
  EXPECT_EQ(drop_bridge::read_pavo_drop_file(0, state), "beta");
}

TEST(DropBridge, ReadTakesTheFileAsItIsNowAndNeverFollowsALink) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  for (const char* name : {"empty.txt", "deleted.txt", "to-link.txt", "to-fifo.txt", "grown.txt", "sub/in-dir.txt"})
    write_file(demo / name, std::string(name) == "empty.txt" ? "" : "old");
  write_file(tmp.path() / "outside" / "secret.txt", "secret");
  write_file(tmp.path() / "outside" / "in-dir.txt", "secret");
  DropState state;
  auto listing = drop_bridge::prepare_pavo_workspace(demo, state);
  ASSERT_TRUE(listing.has_value());
  // Directory order is not fixed, so each file's index is looked up in the payload. The fallback
  // 999 lies far beyond the six files, so a read with it cannot hit another entry by chance.
  auto index_of = [&](const std::string& rel) -> std::uint64_t {
    for (const auto& f : (*listing)["files"]) {
      if (f["relativePath"] == "demo/" + rel) return f["index"].get<std::uint64_t>();
    }
    ADD_FAILURE() << rel;
    return 999;
  };
  // From here the tree changes under a list that was already taken. The stored paths stay the
  // same, and each read below has to cope with what now lies at its path.
  fs::remove(demo / "deleted.txt");
  fs::remove(demo / "to-link.txt");
  fs::create_symlink(tmp.path() / "outside" / "secret.txt", demo / "to-link.txt");
  fs::remove(demo / "to-fifo.txt");
  // An ordinary blocking open of a pipe for reading waits for a writer, and there is none here, so
  // the read must report failure instead of hanging.
  ASSERT_EQ(::mkfifo((demo / "to-fifo.txt").c_str(), 0600), 0);
  write_file(demo / "grown.txt", "new and longer");
  fs::rename(demo / "sub", tmp.path() / "moved-sub");
  // The outside folder also has an in-dir.txt, so the old path sub/in-dir.txt still resolves, but
  // through a link in a middle component. Checking just the last component would return "secret".
  fs::create_directory_symlink(tmp.path() / "outside", demo / "sub");

  EXPECT_EQ(drop_bridge::read_pavo_drop_file(index_of("empty.txt"), state), "");
  EXPECT_EQ(drop_bridge::read_pavo_drop_file(index_of("grown.txt"), state), "new and longer");
  for (const char* gone : {"deleted.txt", "to-link.txt", "to-fifo.txt", "sub/in-dir.txt"}) {
    EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(index_of(gone), state)), "pavo_drop_file_read_failed") << gone;
  }
  // Six files were listed, with indexes 0 to 5, so 6 is the first one past the end; UINT64_MAX
  // covers the far end of the index type.
  EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(6, state)), "pavo_drop_file_not_found");
  EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(UINT64_MAX, state)), "pavo_drop_file_not_found");
}

TEST(DropBridge, PoisonedStateIsReported) {
  TempDir tmp;
  write_file(tmp.path() / "demo" / "a.txt", "a");
  DropState state;
  ASSERT_TRUE(drop_bridge::prepare_pavo_workspace(tmp.path() / "demo", state).has_value());
  // An exception leaving the callback marks the state as poisoned, and the error still reaches the
  // caller. After that, reading and preparing both answer with an error instead of using the list.
  EXPECT_THROW(state.files.with([](std::vector<fs::path>&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_EQ(error_of(drop_bridge::read_pavo_drop_file(0, state)), "pavo_drop_state_poisoned");
  EXPECT_EQ(error_of(drop_bridge::prepare_pavo_workspace(tmp.path() / "demo", state)), "pavo_drop_state_poisoned");
  // The missing folder is reported rather than the poisoned state, so a refresh rejects a bad path
  // before the state comes into it.
  EXPECT_EQ(error_of(drop_bridge::refresh_pavo_workspace((tmp.path() / "missing").string(), state)),
            "pavo_workspace_selection_invalid");
}

// Builds the event for a finished drop; a test that needs another kind changes that field
// afterwards.
platform::WindowEvent drop_of(std::vector<fs::path> paths) {
  platform::WindowEvent e;
  e.kind = platform::WindowEvent::Kind::dropped;
  e.paths = std::move(paths);
  return e;
}

TEST(DropBridge, DropReplacesTheFilesThenTellsThePage) {
  TempDir tmp;
  write_file(tmp.path() / "first" / "a.txt", "first");
  write_file(tmp.path() / "second" / "b.txt", "second");
  RunningApp app;
  ASSERT_TRUE(app.host.window_event("main", drop_of({tmp.path() / "first"})));
  ASSERT_EQ(app.host.evaluated().size(), 1u);
  EXPECT_NE(app.host.evaluated()[0].find(R"("relativePath":"first/a.txt")"), std::string::npos);
  EXPECT_EQ(app.call("read_pavo_drop_file", R"({"index":0})").text, "first");

  // Ignored: other events, two folders, a file. The list stays.
  platform::WindowEvent entered = drop_of({tmp.path() / "second"});
  // The paths alone would make a valid drop, so it is the kind of event that must keep the list
  // from changing.
  entered.kind = platform::WindowEvent::Kind::drag_entered;
  app.host.window_event("main", entered);
  app.host.window_event("main", drop_of({tmp.path() / "first", tmp.path() / "second"}));
  app.host.window_event("main", drop_of({tmp.path() / "second" / "b.txt"}));
  EXPECT_EQ(app.host.evaluated().size(), 1u);
  EXPECT_EQ(app.call("read_pavo_drop_file", R"({"index":0})").text, "first");

  // A drop the page cannot hear of empties the list.
  std::string captured;
  {
    // The sink is in place just for this block, so the captured text holds what the failed drop
    // reported and nothing from the calls after it.
    env::Scoped capture(testing::with_diag_sink(&captured));
    app.host.fail_evals("webview gone\nnext");
    app.host.window_event("main", drop_of({tmp.path() / "second"}));
  }
  // The line break inside the error text comes out as the four characters \x0a, which keeps the
  // diagnostic on one line; the real newline at the end closes it.
  EXPECT_EQ(captured, "PAVO desktop drop bridge eval failed: webview gone\\x0anext\n");
  EXPECT_EQ(error_of(app.call("read_pavo_drop_file", R"({"index":0})")), "pavo_drop_file_not_found");
}

// "/x/demo\u0000/../../etc" once listed /x/demo: the path stopped at the NUL.
TEST(DropBridge, ARefreshPathWithANulIsRefused) {
  TempDir tmp;
  write_file(tmp.path() / "demo" / "a.txt", "alpha");
  write_file(tmp.path() / "other" / "b.txt", "beta");
  RunningApp app;
  // Serialising the path as a JSON string adds the quotes and escapes, so it can be joined
  // directly into the argument text.
  const std::string other = json::compact(json::Json((tmp.path() / "other").string()));
  ASSERT_EQ(app.call("refresh_pavo_workspace", R"({"sourcePath":)" + other + "}").kind, Reply::Kind::value);

  // The NUL is added as a counted one-character string, because a C string literal would end at
  // it. In the JSON it travels as an escape and is a real NUL again once parsed.
  const std::string with_nul =
      json::compact(json::Json((tmp.path() / "demo").string() + std::string(1, '\0') + "/../other"));
  EXPECT_EQ(error_of(app.call("refresh_pavo_workspace", R"({"sourcePath":)" + with_nul + "}")),
            "pavo_workspace_selection_invalid");
  EXPECT_EQ(app.call("read_pavo_drop_file", R"({"index":0})").text, "beta") << "the list stays";
}

// The walk once held two descriptors per folder level: under a low
// descriptor limit a deep tree lost every file below some depth, silently.
TEST(DropBridge, ADeepTreeIsListedWholeUnderALowDescriptorLimit) {
  TempDir tmp;
  const fs::path demo = tmp.path() / "demo";
  constexpr int kDepth = 200;
  fs::path dir = demo;
  std::vector<std::string> expected;
  std::string relative = "demo";
  // Each level gets one file, which makes 200, and the folder below the last level holds
  // deepest.txt, so 201 files are expected.
  for (int level = 0; level < kDepth; ++level) {
    write_file(dir / "f.txt", std::to_string(level));
    expected.push_back(relative + "/f.txt");
    dir /= "d";
    relative += "/d";
  }
  write_file(dir / "deepest.txt", "end");
  expected.push_back(relative + "/deepest.txt");

  // Room for what the process has open now and a few more, far fewer than
  // the tree has levels.
  int open_now = 0;
  // The iterator's own descriptor is among the entries it counts, so the number is slightly above
  // what stays open afterwards.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++open_now;
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 24);
  // A limit at or above the depth would let a walk that keeps a descriptor open per level pass,
  // and the test would show nothing.
  ASSERT_LT(low.rlim_cur, static_cast<rlim_t>(kDepth));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  DropState state;
  // Just the soft limit was lowered, so it can be raised again without privileges. It is restored
  // before the result is examined, because an assertion that returns early would otherwise leave
  // the low limit to later tests.
  auto listed = drop_bridge::refresh_pavo_workspace(demo.string(), state);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(relative_set(*listed), std::set<std::string>(expected.begin(), expected.end()));
  // The set comparison would hide a file listed twice; the count does not.
  EXPECT_EQ((*listed)["files"].size(), expected.size());
  for (const auto& file : (*listed)["files"]) {
    if (file["name"] == "deepest.txt") {
      // Reads the file through its long path, which shows that the stored entry at the greatest
      // depth is usable and not merely listed.
      EXPECT_EQ(drop_bridge::read_pavo_drop_file(file["index"].get<std::uint64_t>(), state), "end");
    }
  }
}

}  // namespace
}  // namespace pavo
