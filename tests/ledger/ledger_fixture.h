// Shared helpers of the ledger tests: a temporary home, events built the way
// producers build them, and raw access to the ledger file for inspection and
// tampering (the store's own code is never used to check itself).
#pragma once

#include <sqlite3.h>


#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "ledger/vellum_store_internal.h"
#include "test_support.h"

namespace pavo {

inline void PrintTo(const IntegrityVerification& v, std::ostream* os) {
  *os << "{" << v.status << " " << v.mode << " count=" << v.checked_event_count
      << " head=" << v.chain_head_hash.value_or("-") << " checkpoint=" << v.latest_checkpoint_hash.value_or("-")
      << " position=" << (v.first_failure_position ? std::to_string(*v.first_failure_position) : "-")
      << " code=" << v.error_code.value_or("-") << "}";
}

}  // namespace pavo

namespace pavo::ledger_test {

using json::Json;

inline std::filesystem::path ledger_path(const std::filesystem::path& home) {
  return home / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3";
}

using pavo::testing::sha256_hex;

// An event of the shape a workspace producer sends.
inline CanonicalEventInput make_event(std::string_view project, std::string_view id,
                                      std::string_view instance = "instance-1") {
  CanonicalEventInput in;
  in.event_id = std::string(project) + "/" + std::string(id);
  in.project_id = std::string(project);
  in.occurred_at = "1700000000000";
  in.recorded_at = "1700000000001";
  in.identity = {"WORKSPACE_WATCHER", std::string(instance), in.event_id};
  in.producer = Json{{"kind", "WORKSPACE_WATCHER"}, {"instance", std::string(instance)}};
  in.actor = Json{{"kind", "user"}, {"id", "local"}};
  in.action = "workspace.file_created";
  in.result = "success";
  in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/" + std::string(id) + ".txt"}}};
  in.state_refs = {};
  in.evidence_refs = {};
  in.artifact_refs = {};
  in.relations = {};
  in.sensitivity = "internal";
  return in;
}

// A raw connection to the ledger file, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& home, bool must_exist = true) {
    const int flags = must_exist ? SQLITE_OPEN_READWRITE : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(ledger_path(home).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open ledger");
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* handle() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("sql failed: " + message + " in " + sql);
    }
  }

  // Rows as texts (NULL as "<null>").
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back("<null>");
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.emplace_back(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step failed: ") + sqlite3_errmsg(db_));
    return out;
  }

  std::string one(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) throw std::runtime_error("no row: " + sql);
    return r[0][0];
  }
  std::int64_t count(const std::string& sql) { return std::stoll(one(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Independent check of every stored event: the event hash recomputed with a
// plain SHA-256 over the tag, the predecessor and the stored immutable text;
// chain positions 1..n per project without gaps; each predecessor the hash of
// the event before it. Returns the number of events checked.
inline std::size_t check_all_hashes(const std::filesystem::path& home) {
  RawDb db(home);
  auto rows = db.rows(
      "SELECT project_id, chain_position, predecessor_hash, event_hash, canonical_immutable_json, truth_json "
      "FROM vellum_events ORDER BY project_id, chain_position");
  std::string project;
  std::int64_t expected = 0;
  std::string previous;
  for (const auto& row : rows) {
    if (row[0] != project) {
      project = row[0];
      expected = 1;
      previous = std::string(64, '0');
    }
    EXPECT_EQ(std::stoll(row[1]), expected) << project;
    EXPECT_EQ(row[2], previous) << project << " at " << row[1];
    const std::string input = "z88_vellum_event_v0\n" + row[2] + "\n" + row[4];
    EXPECT_EQ(sha256_hex(input), row[3]) << project << " at " << row[1];
    // The immutable text is the truth with the predecessor bound into it.
    auto immutable = json::read_strict(row[4]);
    auto truth = json::read_strict(row[5]);
    EXPECT_TRUE(immutable && truth);
    if (immutable && truth) {
      EXPECT_EQ((*immutable)["integrity"], (Json{{"predecessor_hash", row[2]}}));
      immutable->erase("integrity");
      EXPECT_EQ(*immutable, *truth);
    }
    previous = row[3];
    ++expected;
  }
  return rows.size();
}

}  // namespace pavo::ledger_test
