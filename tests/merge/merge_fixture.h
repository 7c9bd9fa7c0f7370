// Fixtures of the merge tests: a temporary home per test, captured states and
// timelines made through the real state and timeline stores, raw access to
// the databases for damage and inspection, and SHA-256 straight from libcrypto
// so that no hash is checked against the code that computed it.
#pragma once


#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "merge/vellum_merge.h"
#include "states/vellum_state_store.h"
#include "test_support.h"
#include "timelines/vellum_timeline.h"

namespace pavo::merge_test {

namespace vm = pavo::vellum_merge;
namespace fs = std::filesystem;

using pavo::testing::sha256_hex;

inline MergeFileIdentity id_of(std::string_view content, bool executable = false) {
  return {sha256_hex(content), content.size(), executable};
}

using pavo::testing::error_of;
using pavo::testing::outcome_of;

inline const std::string kProject = "project-a";

// One file of a state to store: content and executable flag.
struct FileSpec {
  std::string content;
  bool executable = false;
};
using Files = std::map<std::string, FileSpec>;

class MergeTest : public ::testing::Test {
 protected:
  fs::path profiles() const { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }
  fs::path state_db() const { return profiles() / "vellum-states.v1.sqlite3"; }
  fs::path timeline_db() const { return profiles() / "vellum-timelines.v0.sqlite3"; }
  fs::path drafts_db() const { return profiles() / "vellum-merge-drafts.v0.sqlite3"; }

  std::string state(const Files& files, const std::string& project = kProject) {
    std::vector<StateFileInput> inputs;
    for (const auto& [path, spec] : files) {
      inputs.push_back({path, std::vector<std::uint8_t>(spec.content.begin(), spec.content.end()), spec.executable});
    }
    auto stored = vellum_state_store::store_state(project, "policy-v1", inputs);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : code(stored.error()));
    return stored ? stored->state_root : std::string();
  }

  // A one-file state whose content names it.
  std::string state(std::string_view content) { return state(Files{{"file.txt", {std::string(content)}}}); }

  TimelineV0 create(const std::string& id, const std::string& fork_root, std::optional<std::string> parent,
                    std::int64_t at, const std::string& project = kProject) {
    CreateTimelineInput in{id, project, fork_root, "label " + id, std::move(parent), at};
    auto made = vellum_timeline::create_timeline(in);
    EXPECT_TRUE(made.has_value()) << (made ? "" : code(made.error()));
    return made ? *made : TimelineV0{};
  }

  void move_head(const std::string& id, const std::string& root, std::int64_t at,
                 const std::string& project = kProject) {
    const std::string op = "op-" + id + "-" + std::to_string(at) + "-" + std::to_string(++operations_);
    auto moved = vellum_timeline::update_timeline_head(op, project, id, root, at);
    EXPECT_TRUE(moved.has_value()) << (moved ? "" : code(moved.error()));
  }

  static void execute(const fs::path& db_path, const std::string& sql, const std::vector<std::string>& params = {}) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }

  // Replaces the stored content of a blob, keeping its hash and length row.
  void damage_blob(std::string_view content) {
    const std::string damaged(content.size(), '#');
    SQLite::Database db(state_db().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE vellum_state_blobs SET content = ?1 WHERE blob_hash = ?2");
    update.bind(1, damaged.data(), static_cast<int>(damaged.size()));
    update.bind(2, sha256_hex(content));
    ASSERT_EQ(update.exec(), 1);
  }

  testing::TempHome home_;
  int operations_ = 0;
};

}  // namespace pavo::merge_test
