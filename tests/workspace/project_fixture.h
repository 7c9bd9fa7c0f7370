// A project for the reconciliation, verified-read and watcher tests: a
// temporary home (observation folders, ledger, write ledger), HOME pointed at
// it (the runtime projection), a project folder mapped by the projection, and
// readers of what reconciliation left in the ledger.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/hash.h"
#include "core/json.h"
#include "stores/pavo_project_runtime_projection.h"
#include "test_support.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"
#include "workspace_fixture.h"
#include "writes/write_ledger.h"

namespace pavo::vellum_workspace::test {

// One ledger event as these tests compare them.
struct FileEvent {
  std::string action;
  std::string path;  // the workspace_path target, or "" for none
  bool operator==(const FileEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const FileEvent& e) { return os << e.action << " " << e.path; }

using pavo::testing::eventually;

// A watcher stand-in for the incremental tests that need to decide exactly
// what the watcher "knows"; the watcher tests use the real one.
struct FakeWriter : JournalWriter {
  FakeWriter(std::string project, std::string instance, std::filesystem::path root)
      : project_(std::move(project)), instance_(std::move(instance)), root_(std::move(root)) {}
  const std::string& project_id() const override { return project_; }
  const std::string& watcher_instance_id() const override { return instance_; }
  const std::filesystem::path& root() const override { return root_; }
  bool sees_everything() const override { return complete && covered >= lost; }
  bool drained() const override { return is_drained; }
  std::uint64_t recoveries() const override { return lost; }
  void full_pass_stored(std::uint64_t count) const override { covered = std::max(covered, count); }

  std::string project_;
  std::string instance_;
  std::filesystem::path root_;
  bool complete = true;
  bool is_drained = true;
  std::uint64_t lost = 0;
  mutable std::uint64_t covered = 0;
};

class ProjectTest : public WorkspaceTest {
 protected:
  static constexpr const char* kProject = "p1";

  void SetUp() override {
    WorkspaceTest::SetUp();
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    root_path_ = std::filesystem::canonical(root_.path());
    map_project(kProject, root_path_);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    WorkspaceTest::TearDown();
  }

  // Writes the runtime projection with one project mapped to `folder`.
  static void map_project(const std::string& project, const std::filesystem::path& folder) {
    json::Json input = {{"projects",
                         json::Json::array({{{"project_id", project},
                                             {"display_name", project},
                                             {"source_type", "directory"},
                                             {"source_path", folder.string()}}})},
                        {"current_file_snapshots", json::Json::object()}};
    auto written = pavo_project_runtime_projection::pavo_project_runtime_projection_write(input);
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  void put(const std::string& relative, std::string_view bytes) {
    std::filesystem::create_directories((root_path_ / relative).parent_path());
    testing::write_file(root_path_ / relative, bytes);
  }
  void remove(const std::string& relative) { std::filesystem::remove_all(root_path_ / relative); }

  std::filesystem::path file(std::string_view name) const { return observation_dir(kProject) / std::string(name); }
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }
  std::string contents(std::string_view name) const { return testing::read_file(file(name)); }
  void append_journal(const std::string& line) {
    std::filesystem::create_directories(observation_dir(kProject));
    std::ofstream out(journal(kProject), std::ios::binary | std::ios::app);
    out << line;
  }

  std::optional<WorkspaceCheckpoint> stored() const {
    auto loaded = load_checkpoint(kProject);
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  // The project's ledger events in chain order.
  std::vector<FileEvent> ledger_events(const std::string& project = kProject) const {
    std::vector<FileEvent> out;
    const auto path = home_.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3";
    if (!std::filesystem::exists(path)) return out;
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT truth_json FROM vellum_events WHERE project_id = ? ORDER BY chain_position");
    q.bind(1, project);
    while (q.executeStep()) {
      auto truth = json::Json::parse(q.getColumn(0).getString());
      FileEvent e{truth.at("action").get<std::string>(), ""};
      if (!truth.at("target_refs").empty()) e.path = truth.at("target_refs").at(0).at("ref").get<std::string>();
      out.push_back(std::move(e));
    }
    return out;
  }

  // The events added since `before` were taken.
  std::vector<FileEvent> events_since(std::size_t before) const {
    auto all = ledger_events();
    return std::vector<FileEvent>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
  }

  // Registers a stand-in watcher of the project's root.
  std::shared_ptr<FakeWriter> fake_writer(const std::string& instance, std::optional<std::filesystem::path> root = {}) {
    auto writer = std::make_shared<FakeWriter>(kProject, instance, root.value_or(root_path_));
    register_journal_writer(writer);
    return writer;
  }

  // A WRITTEN entry of the write ledger, as the write pipeline leaves it.
  void record_own_write(const std::string& relative, std::optional<std::string> after_hash, std::string operation,
                        std::uint64_t at_ms) {
    LedgerEvent e;
    e.event_id = hash::sha256_hex("event:" + relative + std::to_string(at_ms));
    e.operation_id = "op-" + relative;
    e.timestamp_ms = at_ms;
    e.connection_id = std::string(64, 'c');
    e.project_id = kProject;
    e.relative_path = relative;
    e.operation = std::move(operation);
    e.registry_version = 1;
    e.grant_transaction_hash = std::string(64, 'a');
    e.intended_operation = "{}";
    ASSERT_TRUE(write_ledger::begin(e).has_value());
    e.status = LedgerStatus::WRITTEN;
    e.actual_after_hash = std::move(after_hash);
    ASSERT_TRUE(write_ledger::update(e).has_value());
  }

  // Makes the write ledger unreadable the way the write pipeline blocks it.
  void block_write_ledger() {
    write_ledger::mark_blocked_best_effort();
    ASSERT_FALSE(write_ledger::written_events().has_value());
  }

  std::filesystem::path root_path_;
  std::optional<std::string> old_home_;
};

}  // namespace pavo::vellum_workspace::test
