// Shared helpers of the chronicle tests: a temporary home with a real ledger,
// and events built with exactly the members a test cares about.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle/vellum_commands.h"
#include "core/json.h"
#include "ledger/vellum_store.h"
#include "test_support.h"

namespace pavo::chronicle_test {

using json::Json;

inline std::filesystem::path ledger_path(const std::filesystem::path& home) {
  return home / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3";
}

// What distinguishes one seeded event; the rest is a plain workspace event.
struct Spec {
  std::string id{};
  std::string family = "WORKSPACE_WATCHER";
  Json actor = Json{{"kind", "user"}, {"id", "local"}};
  std::string action = "workspace.file_created";
  std::string result = "success";
  std::int64_t occurred_ms = 1700000000000;
  std::vector<std::string> paths{};
  std::optional<std::string> timeline{};
  std::optional<std::string> run{};  // a run_id evidence reference, which sets the thread key
};

inline CanonicalEventInput event_input(const std::string& project, const Spec& spec) {
  CanonicalEventInput in;
  in.event_id = project + "/" + spec.id;
  in.project_id = project;
  in.occurred_at = std::to_string(spec.occurred_ms);
  in.recorded_at = std::to_string(spec.occurred_ms + 1);
  in.identity = {spec.family, "instance-1", in.event_id};
  in.producer = Json{{"kind", spec.family}, {"instance", "instance-1"}};
  in.actor = spec.actor;
  in.action = spec.action;
  in.result = spec.result;
  for (const std::string& path : spec.paths) in.target_refs.push_back(Json{{"kind", "workspace_path"}, {"ref", path}});
  if (spec.timeline) in.target_refs.push_back(Json{{"kind", "timeline"}, {"ref", *spec.timeline}});
  if (spec.run) in.evidence_refs.push_back(Json{{"kind", "run_id"}, {"ref", *spec.run}});
  in.sensitivity = "internal";
  return in;
}

// Ingests the event through the ledger and answers its sequence.
inline std::int64_t seed(const std::string& project, const Spec& spec) {
  auto stored = vellum_store::ingest(event_input(project, spec));
  EXPECT_TRUE(stored.has_value()) << spec.id;
  return stored ? stored->sequence : 0;
}

// Runs one statement on the ledger file outside the store.
inline void raw_exec(const std::filesystem::path& home, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(ledger_path(home).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

inline std::vector<std::string> ids(const std::vector<ChronicleEvent>& events) {
  std::vector<std::string> out;
  for (const ChronicleEvent& e : events) out.push_back(e.event_id.substr(e.event_id.find('/') + 1));
  return out;
}

inline std::vector<std::string> ids(const vellum_commands::CommandResult<std::vector<ChronicleEvent>>& events) {
  if (!events) return {"<error " + events.error() + ">"};
  return ids(*events);
}

inline std::vector<std::string> keys(const std::vector<ChronicleFacet>& facets) {
  std::vector<std::string> out;
  for (const ChronicleFacet& f : facets) out.push_back(f.key);
  return out;
}

}  // namespace pavo::chronicle_test
