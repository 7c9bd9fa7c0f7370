// The real application under Xvfb: the `pavo` executable in a private home
// on a display of the test's own,
// its window showing a test page at the configured address (a test build
// reads the page from a file). The page calls commands through the bridge
// and stores what it saw as semantic entries, which the test reads from the
// private home. The test drags a folder onto the window from a second
// program, takes a screenshot, and closes the window or signals the process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/build_values.h"
#include "stores/pavo_semantic_store.h"
#include "test_support.h"
#include "x11_close.h"

// Three tests share one fixture that owns a display, a private home and a work folder. Each starts
// the display first, because the environment handed to the programs is built from its name, then
// runs the application on a thread and waits for a JSON entry to appear in the home. The stage
// name in that entry's path tells the test which step the page has reached. Only after the JSON
// checks is the program ended from outside, and its exit status and output can be read once its
// thread has been joined.
extern char** environ;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProcessResult;
using testing::TempDir;

// The pages must store their reports under exactly this hash, since report_path builds the awaited
// file name from it. The storage page below spells it out again inside its script, so both places
// have to change together.
constexpr const char* kReportHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Kept apart from kReportHash so that a file under this hash can only mean that the embedded frame
// managed to store something. The first test expects no such file.
constexpr const char* kSubframeHash = "abababababababababababababababababababababababababababababababab";

// The name goes into the shell command unquoted, so it must be a plain word. `command -v` exits
// with 0 only when the shell can resolve the name.
bool have_tool(const std::string& name) {
  return testing::run_process({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

// A macro and not a function, because a failed ASSERT_TRUE returns from the function it stands in:
// inside a helper it would leave only the helper and the test would run on without a display. It
// uses display_, so it works only in tests of the fixture, and it has to come before anything that
// asks for the display's name.
#define REQUIRE_DESKTOP()                                                                              \
  PAVO_REQUIRE_SERVICE(have_tool("Xvfb") && have_tool("xdotool") && have_tool("import") && have_tool("convert"), \
                       "Xvfb, xdotool and imagemagick (scripts/install-deps)");                                  \
  ASSERT_TRUE(display_.start()) << "Xvfb did not start"

// The password-database home, over which the private home is mounted.
fs::path user_home() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path("/nonexistent");
}

// Without a newline find gives npos, and substr then returns the whole text; empty text stays
// empty.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// An Xvfb display of the test's own: nothing else puts windows on it or
// moves its pointer.
class PrivateDisplay {
 public:
  ~PrivateDisplay() {
    // The check matters beyond tidiness: kill with -1 would signal every process this user may
    // signal. Waiting after the signal reaps the server, so none is left behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Returns true once the server has reported its display number, which it does when it is ready
  // for clients. On a false return after a successful spawn pid_ stays set, so the destructor
  // still ends the server.
  bool start() {
    int fds[2];
    // Both ends close on exec, so the server keeps only the copy made as descriptor 3, which does
    // not inherit that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd writes the number here
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With -displayfd the server picks a free display number itself, so parallel runs do not
    // collide. -noreset keeps it from resetting when its last client leaves, as happens between
    // single xdotool calls. The height of 1024 leaves room under the 820 pixel high application
    // window for the drag source.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                     "1280x1024x24"};
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, which therefore must stay unchanged until the
    // spawn call has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns the error number itself and leaves the pid unspecified on failure, so
    // pid_ goes back to -1 to keep the destructor from signalling a stray process.
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    std::string number;
    // The parent has closed its write end by now, so a server that dies early shows up as end of
    // file and ends the loop at once. The ten seconds apply to each wait for a byte, not to the
    // whole number.
    struct pollfd p {fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    // The server writes the bare number: "99" and a newline become ":99".
    name_ = ":" + number;
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Builds one NAME=value entry. A value already set for the test itself is kept in front, since the
// new entry would otherwise replace it: with LSAN_OPTIONS at "a=1" the result is
// "LSAN_OPTIONS=a=1:suppressions=" and the path.
std::string sanitizer_options(const char* name, const std::string& suppressions) {
  const char* inherited = std::getenv(name);
  std::string value = inherited != nullptr ? inherited : "";
  if (!value.empty()) value += ':';
  return std::string(name) + "=" + value + "suppressions=" + suppressions;
}

// One program running in a private home on a thread of its own.
class Running {
 public:
  Running(const fs::path& home, std::vector<std::string> argv, std::vector<std::string> env)
      : thread_([this, home, argv = std::move(argv), env = std::move(env)] {
          result_ = testing::run_in_private_home(home, argv, {}, env, 90);
          // Set after result_ is complete. done() only tells that the program has ended; the
          // result itself is read through wait(), which joins first.
          done_ = true;
        }) {}
  ~Running() {
    // A test that leaves early through a failed assertion blocks here until the program ends,
    // because destroying a joinable std::thread would terminate the whole test process.
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Blocks until the program has ended and may be called again, as later calls find the thread
  // joined. The reference stays valid only as long as this object.
  const ProcessResult& wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  ProcessResult result_;
  std::atomic<bool> done_{false};
  // Declared last on purpose: members are built in order of declaration, and the thread writes to
  // result_ and done_ as soon as it starts.
  std::thread thread_;
};

class DesktopTest : public ::testing::Test {
 protected:
  std::vector<std::string> display_env() const { return {"DISPLAY=" + display_.name(), "GDK_BACKEND=x11"}; }

  ProcessResult xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return testing::run_process(args, {}, display_env(), 20);
  }

  // The visible top-level window with exactly this title.
  std::optional<std::string> find_window(const std::string& title) const {
    // The title is used as a regular expression, and the anchors keep out windows that merely
    // contain it. If several windows match, the first id listed is taken.
    ProcessResult found = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found.exit_code != 0 || found.out.empty()) return std::nullopt;
    return first_line(found.out);
  }

  // The XDG paths name the real home, because the program sees its private home mounted at that
  // place. The test finds the same files below home_.path(): what the program writes to
  // ~/.local/share is read here from home_.path() / ".local/share".
  std::vector<std::string> pavo_env(const fs::path& page) const {
    return {
        "DISPLAY=" + display_.name(),
        "GDK_BACKEND=x11",
        "PAVO_TEST_PAGE_FILE=" + page.string(),
        // Everything the program and its libraries keep goes below the
        // private home.
        "XDG_DATA_HOME=" + (user_home() / ".local/share").string(),
        "XDG_CACHE_HOME=" + (user_home() / ".cache").string(),
        "XDG_CONFIG_HOME=" + (user_home() / ".config").string(),
        sanitizer_options("LSAN_OPTIONS", PAVO_E2E_DIR "/lsan.supp"),
        sanitizer_options("UBSAN_OPTIONS", PAVO_E2E_DIR "/ubsan.supp"),
    };
  }

  fs::path report_path(const std::string& hash, const std::string& stage) const {
    const fs::path root = home_.path() / ".local/share" / PAVO_APP_IDENTIFIER / "global-semantic" / "v1";
    return pavo_semantic_store::semantic_entry_path(root, {hash, "json", "e2e-" + stage});
  }

  // Gives up after 40 seconds, or sooner if the program ends. The path is checked once more
  // afterwards because the program may have stored the report just before ending. A file that is
  // not JSON, or has no "report" member, makes this throw.
  std::optional<json> wait_for_report(const std::string& stage, const Running& app) const {
    const fs::path path = report_path(kReportHash, stage);
    // Whether it came or the program ended first, what follows tells.
    (void)testing::eventually([&] { return fs::exists(path) || app.done(); }, std::chrono::seconds(40));
    if (!fs::exists(path)) return std::nullopt;
    return json::parse(testing::read_file(path)).at("report");
  }

  // Members are destroyed in reverse order, so the display goes last. A Running object is local to
  // a test body and is joined before any of the three.
  PrivateDisplay display_;
  TempDir home_;
  TempDir work_;
};

std::string describe(const ProcessResult& r) {
  std::ostringstream out;
  out << "exit " << r.exit_code << "\n--- stdout\n" << r.out << "\n--- stderr\n" << r.err;
  return out.str();
}

TEST_F(DesktopTest, WindowServesThePageTakesADropAndClosesWithStatusZero) {
  REQUIRE_DESKTOP();
  // The folder to drop, with a text file and a binary one.
  const fs::path project = work_.path() / "demo";
  fs::create_directories(project / "a");
  testing::write_file(project / "a" / "notes.txt", "alpha\n");
  // Holds every byte value once, so a NUL, a line end or a byte that is not UTF-8 would show if it
  // were changed on the way to the page.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  testing::write_file(project / "bytes.bin", binary);

  Running app(home_.path(), {PAVO_EXECUTABLE_PATH}, pavo_env(PAVO_E2E_DIR "/page.html"));

  // ---- The bridge, as the page saw it.
  const std::optional<json> bridge = wait_for_report("bridge", app);
  // The streamed part is evaluated only when the assertion fails, so a passing test does not wait
  // for the program here. On failure it waits for the end and prints the status and both output
  // streams.
  ASSERT_TRUE(bridge.has_value()) << describe(app.wait());
  const json& r = *bridge;
  EXPECT_EQ(r["bridge"]["invoke"], "function");
  EXPECT_EQ(r["bridge"]["writable"], false);
  EXPECT_EQ(r["bridge"]["href"], "https://" PAVO_PAGE_HOST "/de/pavo?extension=pavo&start=1");
  EXPECT_EQ(r["ignoreList"]["ok"]["revision"], 0);
  EXPECT_EQ(r["ignoreList"]["ok"]["entries"], json::array());
  EXPECT_EQ(r["fixture"], json({{"error", "Command pavo_vellum_acceptance_corruption_fixture not allowed by ACL"}}));
  EXPECT_EQ(r["unknown"], json({{"error", "Command no_such_command not allowed by ACL"}}));
  // Differs from a known command only in its capital P, so the refusal shows that names are
  // matched by case.
  EXPECT_EQ(r["upperCase"], json({{"error", "Command Pavo_ignore_list not allowed by ACL"}}));
  EXPECT_EQ(r["setPosition"], json({{"error", "Command plugin:window|set_position not allowed by ACL"}}));
  EXPECT_EQ(r["readBeforeDrop"], json({{"error", "pavo_drop_file_not_found"}}));
  ASSERT_TRUE(r["missingArgument"].contains("error"));
  EXPECT_NE(r["missingArgument"]["error"].get<std::string>().find("index"), std::string::npos);
  EXPECT_EQ(r["setSize"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["setMinSize"], json({{"ok", nullptr}}));
  ASSERT_EQ(r["together"].size(), 4u);
  EXPECT_EQ(r["together"][1]["ok"]["revision"], 0);
  EXPECT_EQ(r["together"][3], json({{"error", "Command no_such_command not allowed by ACL"}}));
  for (std::size_t i : {0u, 2u}) {  // task commands: answered from a worker thread
    // Either outcome passes, since what counts is that both calls were answered while the two
    // others ran beside them.
    EXPECT_TRUE(r["together"][i].contains("ok") || r["together"][i]["error"].is_string()) << r["together"][i];
  }
  // The frame of another origin found no way to the bridge.
  EXPECT_EQ(r["subframe"]["ownBridge"], "undefined");
  EXPECT_EQ(r["subframe"]["messageHandlers"], "undefined");
  EXPECT_EQ(r["subframe"]["parentBridge"], "SecurityError");
  EXPECT_EQ(r["subframe"]["parentEvent"], "SecurityError");
  EXPECT_EQ(r["subframe"]["answered"], false);
  EXPECT_FALSE(fs::exists(report_path(kSubframeHash, "subframe")));

  // ---- The window and what it shows.
  const std::optional<std::string> window = find_window("PAVO");
  ASSERT_TRUE(window.has_value());
  const fs::path shot = work_.path() / "window.png";
  // The page fills the window: its background reaches the bottom left. The
  // web view paints on its own schedule, so the picture is taken again until
  // the page shows.
  std::string seen;
  EXPECT_TRUE(testing::eventually(
      [&] {
        // A failed capture counts as not yet and is tried again.
        if (testing::run_process({"import", "-window", *window, shot.string()}, {}, display_env()).exit_code != 0)
          return false;
        // Yields the size and one pixel as text. In an 820 pixel high picture, row 800 lies 20
        // pixels above the bottom edge, so a page that fills only part of the window fails. The
        // last value stays in seen for the check that follows.
        seen = testing::run_process({"convert", shot.string(), "-format", "%wx%h %[pixel:p{20,800}]", "info:"}).out;
        return seen == "1280x820 srgb(31,111,235)";
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(seen, "1280x820 srgb(31,111,235)");
  // Keeps the picture for a person to look at when the variable is set. A failed copy is ignored,
  // as it says nothing about the application.
  if (const char* keep = std::getenv("PAVO_E2E_SCREENSHOT_DIR"); keep != nullptr) {
    std::error_code ignored;
    fs::copy_file(shot, fs::path(keep) / "window.png", fs::copy_options::overwrite_existing, ignored);
  }

  // ---- A folder dragged from another program onto the window.
  TempDir source_home;
  std::vector<std::string> source_env = display_env();
  source_env.push_back(sanitizer_options("LSAN_OPTIONS", PAVO_E2E_DIR "/lsan.supp"));
  // The second program gets a home of its own, so its files do not mix with the application's. At
  // 0,880 with a size of 200 by 120 it ends at row 1000, still on the screen.
  Running source(source_home.path(), {PAVO_DRAG_SOURCE_PATH, "0", "880", project.string()}, source_env);
  std::optional<std::string> source_window;
  ASSERT_TRUE(testing::eventually([&] { return (source_window = find_window("pavo-e2e-drag-source")).has_value(); },
                       std::chrono::seconds(20)));
  // The middle of the source window: 0 + 200 / 2 and 880 + 120 / 2.
  ASSERT_EQ(xdotool({"mousemove", "100", "940", "mousedown", "1"}).exit_code, 0);
  // GTK starts a drag only after the pointer has moved some way with the button held, and the
  // target learns of it through motion, so one jump would not do. The ten steps run from 100,940
  // to 600,440, with pauses for both programs to react.
  for (int step = 1; step <= 10; ++step) {
    xdotool({"mousemove", std::to_string(100 + step * 50), std::to_string(940 - step * 50)});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ASSERT_EQ(xdotool({"mouseup", "1"}).exit_code, 0);
  const ProcessResult& dragged = source.wait();
  // If no drag began, the source's own timer prints another line, so the text tells the two
  // endings apart.
  EXPECT_EQ(dragged.out, "drag ended\n") << describe(dragged);

  const std::optional<json> drop = wait_for_report("drop", app);
  ASSERT_TRUE(drop.has_value()) << describe(app.wait());
  const json& d = *drop;
  EXPECT_EQ(d["keys"], json({"files", "projectName", "sourcePath", "sourceType"}));
  EXPECT_EQ(d["detail"]["projectName"], "demo");
  EXPECT_EQ(d["detail"]["sourcePath"], fs::canonical(project).string());
  EXPECT_EQ(d["detail"]["sourceType"], "directory");
  // Keyed by path, so the order in which the files arrive does not matter. The paths start with
  // the name of the dropped folder.
  std::map<std::string, json> files;
  for (const json& f : d["files"]) files[f["relativePath"]] = f;
  ASSERT_EQ(files.size(), 2u) << d.dump();
  EXPECT_EQ(files["demo/a/notes.txt"]["isArrayBuffer"], true);
  EXPECT_EQ(files["demo/a/notes.txt"]["hex"], "616c7068610a");
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, then low half: 171 gives 10 and 11, so "ab".
    all_bytes += kHex[i >> 4];
    all_bytes += kHex[i & 15];
  }
  EXPECT_EQ(files["demo/bytes.bin"]["hex"], all_bytes);

  // ---- Closing the window ends the application normally.
  ASSERT_TRUE(testing::send_close_request(display_.name(), std::stoul(*window)));
  const ProcessResult& ended = app.wait();
  EXPECT_EQ(ended.exit_code, 0) << describe(ended);
  // Website data persists in the private home, nowhere else.
  EXPECT_TRUE(fs::exists(home_.path() / ".local/share" / PAVO_APP_IDENTIFIER / "webview"));
}

// The page captures a project folder in the real window and works with
// the state and its timeline: the watcher the capture starts talks to the
// real web view, and every answer comes back through the bridge.
TEST_F(DesktopTest, PageCapturesAFolderAndWorksWithItsStatesAndTimelines) {
  REQUIRE_DESKTOP();
  const fs::path project = fs::canonical(work_.path()) / "captured";
  fs::create_directories(project / "src");
  testing::write_file(project / "notes.txt", "alpha\n");
  testing::write_file(project / "src" / "main.c", "int main(void) { return 0; }\n");
  const fs::path page = work_.path() / "states.html";
  // The script's call() turns a refusal into a value, so one failing command does not stop the
  // rest and the report still arrives with the error in it. The calls run strictly one after
  // another, as later ones build on earlier ones: the project is registered before its capture,
  // and the captured root feeds most of what follows. The path is inserted through json::dump,
  // which quotes and escapes it as a script string.
  testing::write_file(page, R"(<!doctype html><meta charset="utf-8"><body><script>
    'use strict';
    const call = (command, args) => pavoDesktop.invoke(command, args).then(
      (value) => ({ ok: value }), (error) => ({ error: String(error) }));
    (async () => {
      const r = {};
      r.projection = await call('pavo_project_runtime_projection_write', { input: {
        projects: [{ project_id: 'demo', display_name: 'Demo', source_type: 'directory',
                     source_path: )" + json(project.string()).dump() + R"( }],
        current_file_snapshots: {} } });
      r.capture = await call('pavo_vellum_capture_state', { projectId: 'demo' });
      const root = r.capture.ok ? r.capture.ok.state_root : '';
      r.create = await call('pavo_vellum_create_timeline', { input: { timelineId: 'tl-main',
        projectId: 'demo', forkStateRoot: root, label: 'Main', createdAtUnixMs: 1000 } });
      r.again = await call('pavo_vellum_capture_state', { projectId: 'demo' });
      r.list = await call('pavo_vellum_list_states', { projectId: 'demo', verify: true });
      r.compare = await call('pavo_vellum_compare_states',
        { projectId: 'demo', sourceRoot: root, targetRoot: root });
      r.now = await call('pavo_vellum_compare_state_to_now', { projectId: 'demo', sourceRoot: root });
      r.file = await call('pavo_vellum_read_comparison_file',
        { projectId: 'demo', sourceRoot: root, relativePath: 'notes.txt' });
      r.rename = await call('pavo_vellum_rename_state',
        { projectId: 'demo', stateRoot: root, displayName: ' First ' });
      r.timelines = await call('pavo_vellum_list_timelines', { projectId: 'demo' });
      r.active = await call('pavo_vellum_active_timeline', { projectId: 'demo' });
      r.refused = await call('pavo_vellum_archive_timeline', { input: ['op-refused', 'demo', 'tl-main', 2000] });
      r.side = await call('pavo_vellum_create_timeline', { input: ['tl-side', 'demo', 'tl-main', root, 'Side', 1500] });
      r.archive = await call('pavo_vellum_archive_timeline', { input: ['op-archive', 'demo', 'tl-side', 2000] });
      r.hide = await call('pavo_vellum_delete_state_reference', { projectId: 'demo', stateRoot: root });
      r.hidden = await call('pavo_vellum_list_states', { projectId: 'demo' });
      r.unknown = await call('pavo_vellum_capture_state', { projectId: 'elsewhere' });
      await pavoDesktop.invoke('pavo_global_semantic_upsert', { input: { entry: {
        content_hash: ')" + std::string(kReportHash) + R"(', index_family: 'json',
        pavo_semantic_revision: 'e2e-states', report: r } } });
    })();
  </script></body>)");

  Running app(home_.path(), {PAVO_EXECUTABLE_PATH}, pavo_env(page));
  const std::optional<json> report = wait_for_report("states", app);
  ASSERT_TRUE(report.has_value()) << describe(app.wait());
  const json& r = *report;
  EXPECT_EQ(r["projection"]["ok"]["status"], "STORED") << r.dump();
  const json& captured = r["capture"]["ok"];
  ASSERT_TRUE(captured.is_object()) << r["capture"];
  const std::string root = captured["state_root"];
  EXPECT_EQ(captured["project_id"], "demo");
  EXPECT_EQ(captured["file_count"], 2);
  // "alpha" with its newline has 6 bytes and main.c has 29.
  EXPECT_EQ(captured["total_bytes"], 35);
  EXPECT_EQ(captured["availability"], "RESTORABLE");
  EXPECT_EQ(r["create"]["ok"]["current_state_root"], root) << r["create"];
  EXPECT_EQ(r["again"]["ok"]["state_root"], root) << r["again"];
  // Capturing an unchanged folder again yields the same checkpoint, which is why the list below
  // holds one state and not two.
  EXPECT_EQ(r["again"]["ok"]["checkpoint_id"], captured["checkpoint_id"]);
  ASSERT_EQ(r["list"]["ok"].size(), 1u) << r["list"];
  EXPECT_EQ(r["list"]["ok"][0]["availability"], "RESTORABLE");
  // The list was taken before the rename, so it still has the generated name; the later list shows
  // "First", with the spaces around it gone.
  EXPECT_EQ(r["list"]["ok"][0]["display_name"], "Snapshot 1");
  EXPECT_EQ(r["compare"]["ok"]["unchanged"], 2) << r["compare"];
  // The comparison is with the folder as it is now, so there is no second stored root to name.
  EXPECT_EQ(r["now"]["ok"]["target_root"], nullptr) << r["now"];
  EXPECT_EQ(r["now"]["ok"]["unchanged"], 2);
  EXPECT_EQ(r["file"]["ok"]["source"]["text"], "alpha\n") << r["file"];
  EXPECT_EQ(r["file"]["ok"]["target"]["text"], "alpha\n");
  EXPECT_EQ(r["rename"], json({{"ok", nullptr}}));
  ASSERT_EQ(r["timelines"]["ok"].size(), 1u) << r["timelines"];
  EXPECT_EQ(r["timelines"]["ok"][0]["head_history"], json::array());
  EXPECT_EQ(r["active"]["ok"]["timeline_id"], "tl-main") << r["active"];
  EXPECT_EQ(r["active"]["ok"]["state_root"], root);
  // The active timeline is not archived; another one is.
  EXPECT_EQ(r["refused"], json({{"error", "vellum_timeline_active_archive_refused"}})) << r["refused"];
  EXPECT_EQ(r["side"]["ok"]["status"], "ACTIVE") << r["side"];
  EXPECT_EQ(r["archive"]["ok"]["status"], "ARCHIVED") << r["archive"];
  EXPECT_EQ(r["hide"], json({{"ok", nullptr}}));
  ASSERT_EQ(r["hidden"]["ok"].size(), 1u) << r["hidden"];
  EXPECT_EQ(r["hidden"]["ok"][0]["display_name"], "First");
  // Deleting the reference hides the state but keeps it in the list, so the size above is still 1.
  EXPECT_EQ(r["hidden"]["ok"][0]["catalog_visible"], false);
  EXPECT_EQ(r["unknown"], json({{"error", "vellum_state_workspace_unavailable"}}));

  const std::optional<std::string> window = find_window("PAVO");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(testing::send_close_request(display_.name(), std::stoul(*window)));
  const ProcessResult& ended = app.wait();
  EXPECT_EQ(ended.exit_code, 0) << describe(ended);
  // The space after the 2 matters: without it, "files=20" would match as well.
  EXPECT_NE(ended.err.find("S7_STATE_CAPTURE_TIMING project=demo files=2 "), std::string::npos) << ended.err;
}

TEST_F(DesktopTest, TerminationSignalEndsTheApplicationAndWebsiteDataPersists) {
  REQUIRE_DESKTOP();
  // Each run reports what the previous one left in the page's storage, then
  // leaves its own mark.
  const fs::path page = work_.path() / "storage.html";
  // The old value is read before the new one is written, so the first run reports null under
  // "e2e-first" and the next reports "kept" under "e2e-second". With separate stages the second
  // wait cannot pick up the first run's file. Max-Age makes the cookie a lasting one; without it,
  // it would be a session cookie and not be expected to outlive the program.
  testing::write_file(page, R"(<!doctype html><meta charset="utf-8"><body style="background:#000"><script>
    const before = localStorage.getItem('pavo-e2e');
    localStorage.setItem('pavo-e2e', 'kept');
    document.cookie = 'pavo-e2e=kept; Max-Age=3600; Secure; Path=/';
    pavoDesktop.invoke('pavo_global_semantic_upsert', { input: { entry: {
      content_hash: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
      index_family: 'json', pavo_semantic_revision: before ? 'e2e-second' : 'e2e-first',
      report: { before, cookie: document.cookie } } } });
  </script></body>)");

  // First run: ended by SIGTERM, as a session's end does.
  {
    Running app(home_.path(), {PAVO_EXECUTABLE_PATH}, pavo_env(page));
    const std::optional<json> first = wait_for_report("first", app);
    ASSERT_TRUE(first.has_value()) << describe(app.wait());
    EXPECT_EQ((*first)["before"], nullptr);
    const std::optional<std::string> window = find_window("PAVO");
    ASSERT_TRUE(window.has_value());
    const ProcessResult pid = xdotool({"getwindowpid", *window});
    ASSERT_EQ(pid.exit_code, 0) << pid.err;
    // Running does not expose a process id, so it is taken from the window. stol stops at the
    // newline that follows the number.
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid.out)), SIGTERM), 0);
    const ProcessResult& ended = app.wait();
    // Zero shows that the program handled the signal and left in order; the runner reports death
    // by SIGTERM as 128 + 15, so 143.
    EXPECT_EQ(ended.exit_code, 0) << describe(ended);
  }

  // Second run in the same home: the page finds what the first one stored.
  Running app(home_.path(), {PAVO_EXECUTABLE_PATH}, pavo_env(page));
  const std::optional<json> second = wait_for_report("second", app);
  ASSERT_TRUE(second.has_value()) << describe(app.wait());
  EXPECT_EQ((*second)["before"], "kept");
  EXPECT_EQ((*second)["cookie"], "pavo-e2e=kept");
  const std::optional<std::string> window = find_window("PAVO");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(testing::send_close_request(display_.name(), std::stoul(*window)));
  EXPECT_EQ(app.wait().exit_code, 0);
}

}  // namespace
}  // namespace pavo

// This file's own macros end with it (the build may compile files together).
#undef REQUIRE_DESKTOP
