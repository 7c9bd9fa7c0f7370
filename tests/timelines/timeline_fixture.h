// Fixtures of the timeline tests: a temporary home per test, captured states
// stored through the real state store, raw read and write access to the
// timeline, ledger and state databases (the timeline code is never used to
// check itself), hashes computed straight from libcrypto, and a seam that
// stops a call between two phases as a crash there would.
#pragma once


#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "ledger/vellum_store.h"
#include "states/vellum_state_store.h"
#include "test_support.h"
#include "timelines/vellum_timeline.h"

namespace pavo::timeline_test {

namespace tl = pavo::vellum_timeline;
using json::Json;

using pavo::testing::sha256_hex;

using pavo::testing::error_of;

inline const std::string kProject = "project-a";
inline const std::string kOther = "project-b";
inline const std::string kRestoreId(64, 'a');
inline const std::string kPlanHash(64, 'b');

// Fails the timeline call at one named point; "ledger" fails the ledger's
// own commit of the event instead, as a crash inside the ingestion would.
class FaultAt {
 public:
  explicit FaultAt(std::string point)
      : scoped_(pavo::testing::with_fault([point = std::move(point)](std::string_view at) -> std::optional<std::string> {
          if (point == "ledger") {
            if (at == "ledger:ingest:before_commit") return std::string(code(StoreError::vellum_store_failed));
          } else if (at == "timeline:" + point) {
            return std::string(code(TimelineError::store_failed));
          }
          return std::nullopt;
        })) {}

 private:
  pavo::env::Scoped scoped_;
};

class TimelineTest : public ::testing::Test {
 protected:
  std::filesystem::path profiles() const { return home_.path() / ".corvana" / "pavo-connect" / "profiles"; }
  std::filesystem::path timeline_db() const { return profiles() / "vellum-timelines.v0.sqlite3"; }
  std::filesystem::path ledger_db() const { return profiles() / "vellum.v1.sqlite3"; }
  std::filesystem::path state_db() const { return profiles() / "vellum-states.v1.sqlite3"; }

  // Stores a one-file state of the project and answers its root.
  std::string state(const std::string& project, std::string_view content) {
    std::vector<StateFileInput> files;
    files.push_back({"file.txt", std::vector<std::uint8_t>(content.begin(), content.end()), false});
    auto stored = vellum_state_store::store_state(project, "policy-v1", files);
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->state_root : std::string();
  }

  TimelineV0 create(const std::string& project, const std::string& id, const std::string& root,
                    std::optional<std::string> parent = std::nullopt, std::int64_t at = 1000,
                    std::optional<std::string> label = std::nullopt) {
    CreateTimelineInput in{id, project, root, label.value_or("label " + id), std::move(parent), at};
    auto made = tl::create_timeline(in);
    EXPECT_TRUE(made.has_value()) << (made ? "" : code(made.error()));
    return made ? *made : TimelineV0{};
  }

  TimelineV0 move_head(const std::string& op, const std::string& project, const std::string& id,
                       const std::string& root, std::int64_t at) {
    auto moved = tl::update_timeline_head(op, project, id, root, at);
    EXPECT_TRUE(moved.has_value()) << (moved ? "" : code(moved.error()));
    return moved ? *moved : TimelineV0{};
  }

  // ---- raw access ---------------------------------------------------------------

  // Rows as texts ("<null>" for NULL); a database not yet created has none.
  static std::vector<std::vector<std::string>> query(const std::filesystem::path& db_path, const std::string& sql,
                                                     const std::vector<std::string>& params = {}) {
    if (!std::filesystem::exists(db_path)) return {};
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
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

  static void execute(const std::filesystem::path& db_path, const std::string& sql,
                      const std::vector<std::string>& params = {}) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }

  // Ledger events recorded under one producer event id of the timeline producer.
  std::vector<std::vector<std::string>> events_for(const std::string& project, const std::string& producer_event_id) {
    return query(ledger_db(),
                 "SELECT event_id, event_hash, truth_json FROM vellum_events WHERE producer_type = 'PAVO_TIMELINE' "
                 "AND producer_instance_id = ?1 AND producer_event_id = ?2",
                 {project, producer_event_id});
  }

  std::int64_t timeline_event_count() {
    auto rows = query(ledger_db(), "SELECT count(*) FROM vellum_events WHERE producer_type = 'PAVO_TIMELINE'");
    return rows.empty() ? 0 : std::stoll(rows.at(0).at(0));
  }

  // publication_status and event hash of an operation row, or nothing.
  std::optional<std::pair<std::string, std::string>> operation(const std::string& operation_id) {
    auto rows = query(timeline_db(),
                      "SELECT publication_status, event_hash FROM vellum_timeline_operations WHERE operation_id = ?1",
                      {operation_id});
    if (rows.empty()) return std::nullopt;
    return std::make_pair(rows[0][0], rows[0][1]);
  }

  std::optional<std::pair<std::string, std::string>> timeline_row(const std::string& timeline_id) {
    auto rows = query(timeline_db(),
                      "SELECT publication_status, created_event_hash FROM vellum_timelines WHERE timeline_id = ?1",
                      {timeline_id});
    if (rows.empty()) return std::nullopt;
    return std::make_pair(rows[0][0], rows[0][1]);
  }

  bool linked(const std::string& project, const std::string& event_hash, const std::string& root) {
    return !query(state_db(),
                  "SELECT 1 FROM vellum_event_state_links WHERE project_id = ?1 AND event_hash = ?2 AND "
                  "state_root = ?3",
                  {project, event_hash, root})
                .empty();
  }

  testing::TempHome home_;
};

}  // namespace pavo::timeline_test
