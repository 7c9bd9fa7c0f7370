// Shared set-up of the state command tests: a temporary home (ledger, state
// and timeline databases, observation folders) with HOME pointed at it (the
// runtime projection), real project folders mapped by the projection, a
// headless application with the window "main" whose loop runs on a thread of
// its own, the real watcher registry, and raw readers of the databases.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/json.h"
#include "platform/fake/headless_host.h"
#include "states/commands/vellum_state_commands.h"
#include "states/vellum_state_store.h"
#include "stores/pavo_project_runtime_projection.h"
#include "test_support.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::state_commands_test {

namespace fs = std::filesystem;
namespace sc = vellum_state_commands;
namespace tl = vellum_timeline;
using json::Json;

using pavo::testing::eventually;

using pavo::testing::error_of;

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The lines of `text` that start with `tag`.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(tag)) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// The headless application with the window "main", its loop on a thread.
struct RunningHeadless {
  RunningHeadless() {
    platform::HostSettings settings;
    platform::WindowSettings window;
    window.label = "main";
    settings.windows.push_back(window);
    EXPECT_TRUE(host.build(std::move(settings)).has_value());
    loop = std::thread([this] { host.run(); });
    EXPECT_TRUE(eventually([this] { return host.has_webview_window("main"); }));
  }
  ~RunningHeadless() {
    host.request_exit(0);
    loop.join();
  }
  platform::HeadlessHost host;
  std::thread loop;
};

class StateCommandsTest : public ::testing::Test {
 protected:
  static constexpr const char* kProject = "p1";

  void SetUp() override {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    env_.change([this](env::Env& e) { e.diag_sink = &diag_; });
    root_ = fs::canonical(folder_.path());
    map_projects({{kProject, root_}});
  }
  void TearDown() override {
    env_.observe({});
    watchers_.stop_all();
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Writes the runtime projection with these projects and folders.
  static void map_projects(const std::vector<std::pair<std::string, fs::path>>& projects) {
    Json list = Json::array();
    for (const auto& [id, folder] : projects) {
      list.push_back({{"project_id", id}, {"display_name", id}, {"source_type", "directory"},
                      {"source_path", folder.string()}});
    }
    auto written = pavo_project_runtime_projection::pavo_project_runtime_projection_write(
        {{"projects", list}, {"current_file_snapshots", Json::object()}});
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  static void put_at(const fs::path& root, const std::string& relative, std::string_view bytes,
                     bool executable = false) {
    fs::create_directories((root / relative).parent_path());
    testing::write_file(root / relative, bytes);
    if (executable) ::chmod((root / relative).c_str(), 0755);
  }
  void put(const std::string& relative, std::string_view bytes, bool executable = false) {
    put_at(root_, relative, bytes, executable);
  }
  void remove(const std::string& relative) { fs::remove_all(root_ / relative); }

  // The id as the command's argument reader hands it on.
  static text::ProjectId checked_id(std::string_view raw = kProject) { return text::ProjectId::from(raw).value(); }

  sc::CommandOutcome<StateCaptureResult> capture(const std::string& project = kProject) {
    return sc::pavo_vellum_capture_state(app_.host, watchers_, text::ProjectId::from(project));
  }

  // A capture that must succeed.
  StateCaptureResult captured(const std::string& project = kProject) {
    auto result = capture(project);
    EXPECT_TRUE(result.has_value()) << error_of(result) << "\n" << diag_;
    return result ? *result : StateCaptureResult{};
  }

  // Until the project's watchers have journalled everything the kernel told
  // them and the journal stops growing, so that a capture sees a still folder.
  void settle(const std::string& project = kProject) const {
    std::string last = "-";
    EXPECT_TRUE(eventually([&] {
      for (const auto& writer : vellum_workspace::journal_writers(project)) {
        if (!writer->drained()) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto bytes = vellum_workspace::read_observation_bytes(project);
      if (!bytes) return false;
      const bool same = *bytes == last;
      last = *bytes;
      return same;
    }));
  }

  std::uint64_t journal_size(const std::string& project = kProject) const {
    auto bytes = vellum_workspace::read_observation_bytes(project);
    return bytes ? bytes->size() : 0;
  }

  // The diagnostic lines written so far with this tag. Lines are read only
  // when no capture runs, and watchers write none on the paths tested here.
  std::vector<std::string> diag_lines(std::string_view tag) const { return lines_with(diag_, tag); }

  fs::path profiles() const { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }

  std::vector<std::vector<std::string>> query(const std::string& database, const std::string& sql,
                                              const std::vector<std::string>& params = {}) const {
    const fs::path path = profiles() / database;
    if (!fs::exists(path)) return {};
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    std::vector<std::vector<std::string>> rows;
    while (st.executeStep()) {
      std::vector<std::string> row;
      for (int c = 0; c < st.getColumnCount(); ++c) {
        row.push_back(st.getColumn(c).isNull() ? "<null>" : st.getColumn(c).getString());
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void execute(const std::string& database, const std::string& sql, const std::vector<std::string>& params = {}) {
    SQLite::Database db((profiles() / database).string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }

  // Actions of the project's ledger events, in chain order.
  std::vector<std::string> ledger_actions(const std::string& project = kProject) const {
    return testing::ledger_actions(home_.path(), project);
  }

  // Event hashes linked to a state root.
  std::vector<std::string> links_of(const std::string& root, const std::string& project = kProject) const {
    std::vector<std::string> out;
    for (const auto& row : query("vellum-states.v1.sqlite3",
                                 "SELECT event_hash FROM vellum_event_state_links WHERE project_id = ?1 AND "
                                 "state_root = ?2 ORDER BY event_hash",
                                 {project, root})) {
      out.push_back(row.at(0));
    }
    return out;
  }

  std::size_t stored_state_count(const std::string& project = kProject) const {
    auto catalog = vellum_state_store::list_state_catalog(project);
    EXPECT_TRUE(catalog.has_value());
    return catalog ? catalog->size() : 0;
  }

  // A root timeline of the project at a captured root; it becomes active.
  void create_root_timeline(const std::string& timeline_id, const std::string& root,
                            const std::string& project = kProject) {
    auto made = tl::create_timeline({timeline_id, project, root, "label " + timeline_id, std::nullopt, 1000});
    ASSERT_TRUE(made.has_value()) << code(made.error());
  }

  std::optional<ActiveTimelineRef> active(const std::string& project = kProject) const {
    auto read = tl::active_timeline(project);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::nullopt;
  }

  testing::TempHome home_;
  testing::TempDir folder_;
  fs::path root_;
  std::optional<std::string> old_home_;
  std::string diag_;
  RunningHeadless app_;
  WorkspaceWatcherState watchers_;
  testing::FixtureEnv env_;  // ends first
};

}  // namespace pavo::state_commands_test
