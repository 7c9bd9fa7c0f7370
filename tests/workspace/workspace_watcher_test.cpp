// The watcher with real inotify on real folders, a headless host whose loop
// runs on a thread of its own (the application's main thread here), and the
// real journal, ledger and reconciliation behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "platform/fake/headless_host.h"
#include "project_fixture.h"
#include "test_support.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace_reconcile.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::vellum_workspace::test {
namespace {

namespace fs = std::filesystem;
namespace ww = pavo_workspace_watcher;
using WE = ww::WatcherError;

constexpr std::string_view kScriptHead = "window.dispatchEvent(new CustomEvent('corvana:pavo-workspace-event', { detail: ";
constexpr std::string_view kScriptTail = " }));";

ino_t watcher_inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A headless application with the window "main", its loop on a thread.
struct RunningHeadless {
  explicit RunningHeadless(const char* window = "main") {
    platform::HostSettings settings;
    platform::WindowSettings w;
    w.label = window;
    settings.windows.push_back(w);
    EXPECT_TRUE(host.build(std::move(settings)).has_value());
    loop = std::thread([this] { host.run(); });
    EXPECT_TRUE(eventually([this, window] { return host.has_webview_window(window); }));
  }
  ~RunningHeadless() {
    host.request_exit(0);
    loop.join();
  }
  platform::HeadlessHost host;
  std::thread loop;
};

// Holds the watcher of `host` in its first page event from its making on,
// until `let_go` or its end. `on_hold` runs on the watcher's thread as the
// watcher is held.
class FirstPageEventHold {
 public:
  explicit FirstPageEventHold(platform::HeadlessHost& host, std::function<void()> on_hold = {})
      : shared_(std::make_shared<Shared>()) {
    shared_->released = shared_->release.get_future().share();
    // The sink keeps what it uses alive: the watcher may call it after the hold is gone.
    host.on_eval([shared = shared_, on_hold = std::move(on_hold)](std::string_view, const std::string&) {
      if (shared->claimed.exchange(true)) return;
      if (on_hold) on_hold();
      shared->held.store(true);
      shared->released.wait();
    });
  }
  ~FirstPageEventHold() { let_go(); }
  FirstPageEventHold(const FirstPageEventHold&) = delete;
  FirstPageEventHold& operator=(const FirstPageEventHold&) = delete;

  bool held() const { return shared_->held.load(); }
  void let_go() {
    try {
      shared_->release.set_value();
    } catch (const std::future_error&) {
    }
  }

 private:
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released;
    std::atomic<bool> claimed{false};
    std::atomic<bool> held{false};
  };
  std::shared_ptr<Shared> shared_;
};

class WatcherTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // Threads write files named by the time: a fixed clock would collide.
    env_.change([](env::Env& e) { e.clock = nullptr; });
  }
  void TearDown() override {
    state_.stop_all();
    ProjectTest::TearDown();
  }

  ww::WatcherResult<bool> start(std::string_view project = kProject) {
    return ww::start_pavo_workspace_watcher(project, root_path_.string(), app_.host, state_);
  }

  std::vector<WorkspaceObservation> observations(std::string_view project = kProject) const {
    auto bytes = read_observation_bytes(project);
    if (!bytes) return {};
    return parse_pending(project, *bytes, {}).observations;
  }

  // Waits for an observation that names `path` (with `kind`, when given).
  std::optional<WorkspaceObservation> wait_for(const std::string& path, std::string_view kind = {}) const {
    std::optional<WorkspaceObservation> found;
    (void)eventually([&] {  // the caller checks what was found
      for (const auto& o : observations()) {
        if ((kind.empty() || o.event_kind == kind) &&
            std::find(o.relative_paths.begin(), o.relative_paths.end(), path) != o.relative_paths.end()) {
          found = o;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Until the watcher has journalled everything the kernel told it and the
  // journal stops growing.
  void settle() const {
    std::string last = "-";
    EXPECT_TRUE(eventually([&] {
      for (const auto& writer : journal_writers(kProject)) {
        if (!writer->drained()) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto bytes = read_observation_bytes(kProject);
      if (!bytes) return false;
      const bool same = *bytes == last;
      last = *bytes;
      return same;
    }));
  }

  // The payloads of the page events, in order.
  std::vector<json::Json> page_events() const {
    std::vector<json::Json> out;
    for (const auto& script : app_.host.evaluated()) {
      if (script.size() < kScriptHead.size() + kScriptTail.size() || !script.starts_with(kScriptHead) ||
          !script.ends_with(kScriptTail))
        continue;
      out.push_back(json::Json::parse(
          script.substr(kScriptHead.size(), script.size() - kScriptHead.size() - kScriptTail.size())));
    }
    return out;
  }

  RunningHeadless app_;
  WorkspaceWatcherState state_;
};

TEST_F(WatcherTest, StartsOncePerProjectAndStopsOnRequest) {
  ASSERT_EQ(start(), true);
  auto started = observations();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].event_kind, "WATCHER_STARTED");
  EXPECT_EQ(started[0].local_sequence, 1u);
  EXPECT_TRUE(started[0].needs_rescan);
  EXPECT_TRUE(started[0].relative_paths.empty());
  EXPECT_TRUE(started[0].watcher_instance_id.starts_with("workspace-watcher:p1:"));

  EXPECT_EQ(start("  p1\t"), false);  // registered under the trimmed id
  EXPECT_EQ(observations().size(), 1u);
  EXPECT_TRUE(state_.is_active("p1"));
  EXPECT_FALSE(state_.is_active(" p1"));

  EXPECT_EQ(ww::stop_pavo_workspace_watcher(" p1 ", state_), true);
  EXPECT_FALSE(state_.is_active("p1"));
  EXPECT_EQ(ww::stop_pavo_workspace_watcher("p1", state_), false);
  EXPECT_EQ(outcome_of(ww::stop_pavo_workspace_watcher(" \n", state_)), WE::project_id_invalid);

  // A stopped watcher journals nothing more. A new one journals a marker
  // made after it; the old watcher's event, had there been one, was already
  // in the kernel's queue before the new watcher began.
  put("after-stop.txt", "x");
  ASSERT_EQ(start(), true);
  put("marker.txt", "x");
  ASSERT_TRUE(wait_for("marker.txt").has_value());
  for (const auto& o : observations()) {
    EXPECT_EQ(std::count(o.relative_paths.begin(), o.relative_paths.end(), "after-stop.txt"), 0) << o.event_kind;
  }
}

TEST_F(WatcherTest, RefusesWhatItCannotWatch) {
  testing::TempDir other;
  put("file.txt", "x");
  fs::create_directory(other.path() / "real");
  fs::create_symlink(other.path() / "real", other.path() / "link");
  struct Case {
    std::string project;
    std::string path;
    WE error;
  };
  const std::vector<Case> cases = {
      {" \t", root_path_.string(), WE::project_id_invalid},
      {"p1", "   ", WE::source_path_invalid},
      {"p1", (root_path_ / "missing").string(), WE::source_path_unavailable},
      {"p1", (other.path() / "link").string(), WE::source_path_invalid},
      {"p1", (root_path_ / "file.txt").string(), WE::source_path_invalid},
      // Passes the command's own checks; the journal refuses the id.
      {"a/b", root_path_.string(), WE::start_evidence_failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(ww::start_pavo_workspace_watcher(c.project, c.path, app_.host, state_)), c.error)
        << c.project << " " << c.path;
  }
  EXPECT_FALSE(state_.is_active("p1"));
  EXPECT_FALSE(state_.is_active("a/b"));
  EXPECT_NE(diag_.find("PAVO workspace watcher startup evidence failed: workspace_observation_invalid\n"),
            std::string::npos);

  RunningHeadless windowless("other");
  EXPECT_EQ(outcome_of(ww::start_pavo_workspace_watcher("p1", root_path_.string(), windowless.host, state_)),
            WE::webview_missing);
  EXPECT_FALSE(state_.is_active("p1"));
  EXPECT_FALSE(fs::exists(journal(kProject)));
}

TEST_F(WatcherTest, ChangesAreJournalledAndAnnouncedToThePage) {
  fs::create_directories(root_path_ / "node_modules");
  ASSERT_EQ(start(), true);
  put("hello.txt", "hi");
  auto first = wait_for("hello.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->local_sequence, 2u);  // the first change after the start
  EXPECT_EQ(first->event_kind, "Create(File)");
  EXPECT_FALSE(first->needs_rescan);

  ASSERT_TRUE(eventually([&] { return !page_events().empty(); }));
  const std::string script = app_.host.evaluated().front();
  const std::string payload = script.substr(kScriptHead.size(), script.size() - kScriptHead.size() - kScriptTail.size());
  EXPECT_EQ(payload, "{\"event_kind\":\"Create(File)\",\"needs_rescan\":false,\"observed_at_unix_ms\":" +
                         std::to_string(first->observed_at_unix_ms) +
                         ",\"producer_sequence\":2,\"project_id\":\"p1\",\"relative_paths\":[\"hello.txt\"],"
                         "\"watcher_instance_id\":\"" + first->watcher_instance_id + "\"}");

  // Excluded folders are not observed at all; the root itself is ".".
  put("node_modules/dep.js", "x");
  ::chmod(root_path_.c_str(), 0750);
  ASSERT_TRUE(wait_for(".", "Modify(Metadata(Any))").has_value());
  settle();
  const auto all = observations();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].local_sequence, i + 1);
    for (const auto& path : all[i].relative_paths) EXPECT_TRUE(covered_relative_path(path)) << path;
  }
  // Every journalled change reached the page, with the same sequence.
  const auto events = page_events();
  ASSERT_EQ(events.size(), all.size() - 1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("producer_sequence").get<std::uint64_t>(), all[i + 1].local_sequence);
    EXPECT_EQ(events[i].at("relative_paths").get<std::vector<std::string>>(), all[i + 1].relative_paths);
  }
}

// What the watcher reads at once is one batch: every observation of it is in
// the journal, from one append, before the page hears of the first. A waiter
// for the journal is woken only once the watcher has journalled all it was
// told.
TEST_F(WatcherTest, ABatchIsJournalledWholeAndTheJournalCanBeWaitedFor) {
  ASSERT_EQ(start(), true);
  // Nothing watched, nothing to wait for.
  EXPECT_TRUE(wait_for_drained_journal("unwatched", std::chrono::steady_clock::now()));

  // Hold the watcher in its first page event, noting what the journal holds.
  std::size_t journalled_at_first_event = 0;
  FirstPageEventHold hold(app_.host, [&] { journalled_at_first_event = observations().size(); });

  // Ten files closed after writing, as one read of the kernel's queue brings them.
  std::vector<platform::FolderEvent> records;
  for (int i = 0; i < 10; ++i) {
    platform::FolderEvent closed;
    closed.watch = 1;  // the first watch of an inotify instance: the root's
    closed.add(platform::FolderChange::closed_after_write);
    closed.name = "f" + std::to_string(i) + ".txt";
    records.push_back(std::move(closed));
  }
  ASSERT_TRUE(ww::inject_events_for_testing(state_, kProject, records));
  ASSERT_TRUE(eventually([&] { return hold.held(); }));
  EXPECT_EQ(journalled_at_first_event, 11u);  // the start and the whole batch
  EXPECT_FALSE(wait_for_drained_journal(kProject, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  hold.let_go();
  EXPECT_TRUE(wait_for_drained_journal(kProject, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(page_events().size(), 10u);
  const auto all = observations();
  ASSERT_EQ(all.size(), 11u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].local_sequence, i + 1);
    EXPECT_EQ(all[i].relative_paths, std::vector<std::string>{"f" + std::to_string(i - 1) + ".txt"});
  }
}

TEST_F(WatcherTest, FoldersAreFollowedAsTheyAppearMoveAndLeave) {
  ASSERT_EQ(start(), true);
  // One folder at a time: each is watched before its creation is journalled.
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    fs::create_directory(root_path_ / folder);
    ASSERT_TRUE(wait_for(folder, "Create(Folder)").has_value()) << folder;
  }
  put("a/b/c/f.txt", "deep");
  ASSERT_TRUE(wait_for("a/b/c/f.txt").has_value());

  // A tree moved in is watched to its bottom.
  testing::TempDir outside;
  fs::create_directories(outside.path() / "x/y/z");
  fs::rename(outside.path() / "x", root_path_ / "x");
  ASSERT_TRUE(wait_for("x", "Modify(Name(To))").has_value());
  put("x/y/z/g.txt", "g");
  ASSERT_TRUE(wait_for("x/y/z/g.txt").has_value());

  // Renamed: one observation naming both; events below follow the new name.
  fs::rename(root_path_ / "x", root_path_ / "x2");
  auto renamed = wait_for("x2", "Modify(Name(Both))");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->relative_paths, (std::vector<std::string>{"x", "x2"}));
  put("x2/y/h.txt", "h");
  ASSERT_TRUE(wait_for("x2/y/h.txt").has_value());

  // Moved away: nothing below it is reported any more.
  fs::rename(root_path_ / "x2", outside.path() / "gone");
  ASSERT_TRUE(wait_for("x2", "Modify(Name(From))").has_value());
  testing::write_file(outside.path() / "gone/y/late.txt", "late");
  put("marker.txt", "m");
  ASSERT_TRUE(wait_for("marker.txt").has_value());
  settle();
  for (const auto& o : observations()) {
    for (const auto& path : o.relative_paths) {
      EXPECT_EQ(path.find("late.txt"), std::string::npos);
      EXPECT_EQ(path.find("x/y/h.txt"), std::string::npos);
    }
  }
}

TEST_F(WatcherTest, AFileRenameIsOneObservationNamingBothPaths) {
  put("a.txt", "a");
  ASSERT_EQ(start(), true);
  fs::rename(root_path_ / "a.txt", root_path_ / "b.txt");
  auto renamed = wait_for("b.txt");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->event_kind, "Modify(Name(Both))");
  EXPECT_EQ(renamed->relative_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
}

// Names that the scan leaves out are left out of the record too: no line
// for a file of such a name, and no watch on a folder of such a name.
TEST_F(WatcherTest, NamesThatCannotBeObservedStayOutOfTheRecord) {
  ASSERT_EQ(start(), true);
  put("back\\slash.txt", "x");
  put("bad\xff.txt", "x");
  put("odd\xfe/inside.txt", "x");
  put("odd\xfe/deeper/more.txt", "x");
  put("plain.txt", "p");
  ASSERT_TRUE(wait_for("plain.txt").has_value());
  settle();
  std::set<std::string> paths;
  for (const auto& o : observations()) paths.insert(o.relative_paths.begin(), o.relative_paths.end());
  EXPECT_EQ(paths, (std::set<std::string>{"plain.txt"}));
}

TEST_F(WatcherTest, AnyProjectIdOfValidLengthCanBeWatched) {
  EXPECT_EQ(ww::watcher_instance_id("p1", 1700000000123), "workspace-watcher:p1:1700000000123");
  EXPECT_EQ(ww::watcher_instance_id(std::string(256, 'p'), 1700000000123),
            "workspace-watcher:" + hash::sha256_hex(std::string(256, 'p')) + ":1700000000123");

  // The longest id that still names a folder of the file system.
  const std::string long_id(255, 'p');

  ASSERT_EQ(start(long_id), true);
  auto lines = observations(long_id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].watcher_instance_id.starts_with("workspace-watcher:" + hash::sha256_hex(long_id) + ":"));
  EXPECT_LE(lines[0].watcher_instance_id.size(), 256u);
}

TEST_F(WatcherTest, DiagnosticLinesCannotBeForgedByOutsideText) {
  ASSERT_EQ(start(), true);
  app_.host.fail_evals("page gone\nPAVO forged line");
  put("a.txt", "a");
  ASSERT_TRUE(wait_for("a.txt").has_value());
  settle();
  state_.stop_all();
  EXPECT_NE(diag_.find("PAVO workspace watcher bridge eval failed: page gone\\x0aPAVO forged line\n"),
            std::string::npos)
      << diag_;
  EXPECT_EQ(diag_.find("\nPAVO forged line"), std::string::npos);
}

// ---- with reconciliation -------------------------------------------------------------

class WatchedProjectTest : public WatcherTest {
 protected:
  // The watcher runs and a first capture has stored the folder.
  void start_and_capture() {
    ASSERT_EQ(start(), true);
    const auto first = reconcile_project_for_state_capture(kProject, state_.is_active(kProject));
    ASSERT_EQ(first.state_completeness, "VERIFIED") << first.to_bytes();
  }
};

TEST_F(WatchedProjectTest, EveryKindOfChangeEndsInExactlyTheMatchingEvents) {
  put("a.txt", "a");
  put("b.txt", "b");
  put("d.txt", "d");
  put("old/o.txt", "o");
  put("keep/k.txt", "k");
  start_and_capture();
  const std::size_t before = ledger_events().size();

  put("c.txt", "c");
  put("a.txt", "a changed");
  fs::rename(root_path_ / "b.txt", root_path_ / "b2.txt");
  fs::remove(root_path_ / "d.txt");
  fs::create_directories(root_path_ / "new/deep");
  put("new/deep/n.txt", "n");
  fs::remove_all(root_path_ / "old");
  fs::rename(root_path_ / "keep", root_path_ / "kept");
  put("node_modules/ignored.js", "i");
  settle();

  const auto answer = reconcile_project_for_state_capture(kProject, state_.is_active(kProject));
  EXPECT_EQ(answer.state_completeness, "VERIFIED") << answer.to_bytes();
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                          {"workspace.file_removed", "b.txt"},
                                                          {"workspace.file_created", "b2.txt"},
                                                          {"workspace.file_created", "c.txt"},
                                                          {"workspace.file_removed", "d.txt"},
                                                          {"workspace.file_removed", "keep/k.txt"},
                                                          {"workspace.file_created", "kept/k.txt"},
                                                          {"workspace.file_created", "new/deep/n.txt"},
                                                          {"workspace.file_removed", "old/o.txt"}}));

  // Once the late observations are taken, an unchanged folder writes nothing.
  settle();
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).reconciled, 0u);
  const std::vector<ino_t> files_before = {watcher_inode_of(file("checkpoint.json")), watcher_inode_of(file("consumer.cursor.json")),
                                           watcher_inode_of(file("state.json"))};
  const std::size_t events_before = ledger_events().size();
  const auto unchanged = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(unchanged.status, "healthy");
  EXPECT_EQ(unchanged.reconciled, 0u);
  EXPECT_EQ((std::vector<ino_t>{watcher_inode_of(file("checkpoint.json")), watcher_inode_of(file("consumer.cursor.json")),
                                watcher_inode_of(file("state.json"))}),
            files_before);
  EXPECT_EQ(ledger_events().size(), events_before);
}

TEST_F(WatchedProjectTest, OneChangedFileIsReconciledFromTheJournalAlone) {
  put("a.txt", "a");
  put("b.txt", "b");
  start_and_capture();
  const std::size_t before = ledger_events().size();
  put("a.txt", "edited");
  ASSERT_TRUE(wait_for("a.txt").has_value());
  settle();
  const auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"}}));
  state_.stop_all();
  EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_TIMING project=p1 paths=1 changed_events=1 "), 1u)
      << diag_;
}

// A folder removed with its files is journalled file by file, so the journal
// alone tells what left; a folder moved out of the tree is journalled by its
// own name only, and only a full pass can tell what left with it. Both end in
// the same events and the same checkpoint as a full pass over the folder.
TEST_F(WatchedProjectTest, AFolderRemovedWithItsFilesNeedsNoScanButOneMovedAwayDoes) {
  testing::TempDir outside;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool incremental;
  };
  const std::vector<Case> cases = {
      {"removed", [this] { fs::remove_all(root_path_ / "tree"); }, true},
      {"moved away", [&] { fs::rename(root_path_ / "tree", outside.path() / "tree"); }, false},
  };
  put("a.txt", "a");
  start_and_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("tree/one.txt", "1");
    put("tree/sub/two.txt", "2");
    put("tree/sub/deeper/three.txt", "3");
    put("tree/sub/deeper/four.txt", "4");
    settle();
    ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
    const auto before_checkpoint = stored();
    ASSERT_TRUE(before_checkpoint.has_value());
    ASSERT_TRUE(before_checkpoint->entries.contains("tree/sub/deeper/four.txt"));
    const std::size_t before = ledger_events().size();
    diag_.clear();

    c.change();
    settle();
    const auto answer = reconcile_project_for_state_capture(kProject, true);
    EXPECT_EQ(answer.state_completeness, "VERIFIED") << answer.to_bytes();
    EXPECT_EQ(answer.reconciled, 4u);
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_TIMING"), c.incremental ? 1u : 0u) << diag_;
    EXPECT_EQ(count_of(diag_, "S7_STATE_INCREMENTAL_RECONCILE_FALLBACK"), c.incremental ? 0u : 1u) << diag_;
    EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_TIMING"), c.incremental ? 0u : 1u) << diag_;
    EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_removed", "tree/one.txt"},
                                                            {"workspace.file_removed", "tree/sub/deeper/four.txt"},
                                                            {"workspace.file_removed", "tree/sub/deeper/three.txt"},
                                                            {"workspace.file_removed", "tree/sub/two.txt"}}));
    EXPECT_EQ(stored()->entries, (ScanEntries{{"a.txt", hash::sha256_hex("a")}}));
    // A full pass now finds nothing more to record.
    EXPECT_EQ(reconcile_project(kProject, true).reconciled, 0u);
    fs::remove_all(outside.path() / "tree");
  }
}

// A change made through a hard link outside the project reaches no watch of
// the project, like any change lost in an overflowing queue. The overflow's
// rescan must find it.
TEST_F(WatchedProjectTest, AQueueOverflowLeadsToARescanThatFindsWhatWasMissed) {
  testing::TempDir outside;
  put("a.txt", "a");
  put("h.txt", "h");
  fs::create_hard_link(root_path_ / "h.txt", outside.path() / "h.txt");
  start_and_capture();
  const std::size_t before = ledger_events().size();

  put("a.txt", "seen");
  ASSERT_TRUE(wait_for("a.txt").has_value());
  testing::write_file(outside.path() / "h.txt", "unseen");

  platform::FolderEvent overflow;
  overflow.add(platform::FolderChange::overflowed);
  ASSERT_TRUE(ww::inject_events_for_testing(state_, kProject, {overflow}));
  ASSERT_TRUE(eventually([&] {
    const auto all = observations();
    return std::any_of(all.begin(), all.end(), [](const auto& o) { return o.event_kind == "Other(Rescan)"; });
  }));
  const auto all = observations();
  const auto it =
      std::find_if(all.begin(), all.end(), [](const auto& o) { return o.event_kind == "Other(Rescan)"; });
  EXPECT_TRUE(it->needs_rescan);
  EXPECT_TRUE(it->relative_paths.empty());
  ASSERT_TRUE(eventually([&] {
    const auto events = page_events();
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.at("needs_rescan") == true; });
  }));

  settle();
  const auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(answer.event_completeness, "INCOMPLETE");
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                          {"workspace.file_content_changed", "h.txt"},
                                                          {"workspace.reconciled", ""}}));
}

// A real overflow: the watcher is held up while the kernel's queue fills, so
// the creation of a folder is lost. The watcher watches its tree anew after
// the overflow, so a change made in that folder after the rescan is seen and
// the incremental path never stores the folder's old content.
TEST_F(WatchedProjectTest, AfterAQueueOverflowFoldersCreatedMeanwhileAreWatched) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 1 << 20) GTEST_SKIP() << "no usable inotify queue limit";
  put("a.txt", "a");
  put("target", "a file no observation names");
  put("node_modules", "another");
  start_and_capture();

  FirstPageEventHold hold(app_.host);
  put("trigger.txt", "t");
  ASSERT_TRUE(eventually([&] { return hold.held(); }));
  for (long i = 0; i <= limit; ++i) {
    ::chmod((root_path_ / (i % 2 ? "target" : "node_modules")).c_str(), i % 4 < 2 ? 0644 : 0600);
  }
  put("hidden/sub/h.txt", "h0");
  hold.let_go();
  ASSERT_TRUE(eventually([&] {
    const auto all = observations();
    return std::any_of(all.begin(), all.end(), [](const auto& o) { return o.event_kind == "Other(Rescan)"; });
  }));
  settle();
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  ASSERT_EQ(stored()->entries.at("hidden/sub/h.txt"), hash::sha256_hex("h0"));
  const std::size_t before = ledger_events().size();

  put("hidden/sub/h.txt", "h1");
  put("a.txt", "a2");
  EXPECT_TRUE(wait_for("hidden/sub/h.txt").has_value());
  settle();
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                          {"workspace.file_content_changed", "hidden/sub/h.txt"}}));
  EXPECT_EQ(stored()->entries.at("hidden/sub/h.txt"), hash::sha256_hex("h1"));
}

// After the watcher lost its footing (here: the file system of the root was
// reported unmounted), one rescan is not enough: its journal is never again
// taken as the whole story.
TEST_F(WatchedProjectTest, AWatcherThatLostTrackIsNeverTrustedAgain) {
  testing::TempDir outside;
  put("a.txt", "a");
  put("h.txt", "h");
  fs::create_hard_link(root_path_ / "h.txt", outside.path() / "h.txt");
  start_and_capture();

  platform::FolderEvent unmounted;
  unmounted.watch = 1;  // the first watch of an inotify instance: the root's
  unmounted.add(platform::FolderChange::unmounted);
  ASSERT_TRUE(ww::inject_events_for_testing(state_, kProject, {unmounted}));
  ASSERT_TRUE(eventually([&] {
    const auto all = observations();
    return !all.empty() && all.back().event_kind == "WATCHER_ERROR";
  }));
  EXPECT_TRUE(observations().back().needs_rescan);
  settle();
  EXPECT_TRUE(page_events().empty());  // errors are not announced to the page
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  const std::size_t before = ledger_events().size();

  put("a.txt", "seen");
  ASSERT_TRUE(wait_for("a.txt").has_value());
  testing::write_file(outside.path() / "h.txt", "unseen");
  settle();
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                          {"workspace.file_content_changed", "h.txt"}}));
  state_.stop_all();
  EXPECT_NE(diag_.find("PAVO workspace watcher event failed: the watched file system was unmounted\n"),
            std::string::npos);
}

// A stray exception on the watcher's thread ends that watcher, not the
// process: it is journalled as a watcher error, the journal is no longer
// taken as the whole story, and the next capture finds by a full pass what
// changed after.
TEST_F(WatchedProjectTest, AStrayExceptionOnTheWatcherThreadEndsOnlyTheWatching) {
  put("a.txt", "a");
  put("b.txt", "b");
  start_and_capture();
  const std::size_t before = ledger_events().size();
  std::atomic<bool> thrown{false};
  app_.host.on_eval([&](std::string_view, const std::string&) {
    if (!thrown.exchange(true)) throw std::runtime_error("the page went away");
  });

  put("a.txt", "seen");
  ASSERT_TRUE(eventually([&] {
    const auto all = observations();
    return !all.empty() && all.back().event_kind == "WATCHER_ERROR";
  }));
  EXPECT_TRUE(observations().back().needs_rescan);
  put("b.txt", "unseen");
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  // The full pass that found b.txt says so.
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "a.txt"},
                                                          {"workspace.file_content_changed", "b.txt"},
                                                          {"workspace.reconciled", ""}}));
  state_.stop_all();
  EXPECT_NE(diag_.find("PAVO workspace watcher event failed: watcher thread failed: the page went away\n"),
            std::string::npos)
      << diag_;
}

// A folder above the project's moved away takes the watched folder with it;
// a new folder at the same path is another folder, which the watcher does
// not see: its journal says nothing about it.
TEST_F(WatchedProjectTest, AFolderPutInPlaceOfTheWatchedOneIsScannedInFull) {
  const fs::path parent = root_path_ / "parent";
  root_path_ = parent / "proj";
  fs::create_directories(root_path_);
  testing::write_file(root_path_ / "a.txt", "a");
  testing::write_file(root_path_ / "b.txt", "b");
  map_project(kProject, root_path_);
  start_and_capture();

  fs::rename(parent, root_path_.parent_path().parent_path() / "parent-old");
  fs::create_directories(root_path_);
  testing::write_file(root_path_ / "a.txt", "a");
  testing::write_file(root_path_ / "b.txt", "another b");
  // The old folder, still watched, journals a change.
  testing::write_file(root_path_.parent_path().parent_path() / "parent-old" / "proj" / "a.txt", "old a");
  ASSERT_TRUE(wait_for("a.txt").has_value());
  settle();
  EXPECT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  auto stored = load_checkpoint(kProject);
  auto scanned = scan_tree(root_path_);
  ASSERT_TRUE(stored && *stored && scanned);
  EXPECT_EQ((*stored)->entries, *scanned);

  // Making sure of the watcher moves it to the folder now at the path.
  EXPECT_EQ(ww::ensure_pavo_workspace_watcher(kProject, root_path_, app_.host, state_), true);
  EXPECT_EQ(ww::ensure_pavo_workspace_watcher(kProject, root_path_, app_.host, state_), false);
  testing::write_file(root_path_ / "c.txt", "c");
  ASSERT_TRUE(wait_for("c.txt").has_value());
  state_.stop_all();
}

TEST_F(WatchedProjectTest, AProjectThatMovedToAnotherFolderIsWatchedThere) {
  testing::TempDir moved_dir;
  const fs::path old_root = root_path_;
  const fs::path new_root = fs::canonical(moved_dir.path());
  testing::write_file(old_root / "x.txt", "x");
  testing::write_file(new_root / "x.txt", "x");
  testing::write_file(new_root / "y.txt", "y");
  ASSERT_EQ(start(), true);  // watching the old folder
  const std::string old_instance = observations().front().watcher_instance_id;
  map_project(kProject, new_root);
  ASSERT_EQ(reconcile_project_for_state_capture(kProject, true).state_completeness, "VERIFIED");
  settle();
  const std::size_t before = ledger_events().size();

  // The old folder's watcher journals x.txt; y.txt changes unwatched in the new one.
  testing::write_file(old_root / "x.txt", "changed in the old folder");
  ASSERT_TRUE(wait_for("x.txt").has_value());
  settle();
  testing::write_file(new_root / "y.txt", "changed unwatched");
  const auto answer = reconcile_project_for_state_capture(kProject, true);
  EXPECT_EQ(answer.state_completeness, "VERIFIED");
  EXPECT_EQ(events_since(before), (std::vector<FileEvent>{{"workspace.file_content_changed", "y.txt"}}));

  // Making sure of the watcher moves it to the new folder, once.
  EXPECT_EQ(ww::ensure_pavo_workspace_watcher(kProject, new_root, app_.host, state_), true);
  EXPECT_EQ(ww::ensure_pavo_workspace_watcher(kProject, new_root, app_.host, state_), false);
  EXPECT_TRUE(state_.is_active(kProject));
  testing::write_file(old_root / "x.txt", "old folder, no longer watched");
  testing::write_file(new_root / "z.txt", "z");
  auto z = wait_for("z.txt");
  ASSERT_TRUE(z.has_value());
  EXPECT_NE(z->watcher_instance_id, old_instance);
  settle();
  // The old folder is watched no more: no line names its x.txt but the old
  // watcher's (which the reconciliation has taken and dropped by now).
  for (const auto& o : observations()) {
    if (std::find(o.relative_paths.begin(), o.relative_paths.end(), "x.txt") != o.relative_paths.end()) {
      EXPECT_EQ(o.watcher_instance_id, old_instance);
    }
  }
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
