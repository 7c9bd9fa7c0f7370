// Timelines of a project (vellum_timeline.h): the error and status texts, the
// database's schema and connections, the text rules, the reads of timelines,
// the project-scoped ids and the JSON forms. The operations sit beside it:
// head moves in vellum_timeline_heads.cpp, creation and archiving in
// vellum_timeline_lifecycle.cpp, the active timeline in
// vellum_timeline_active.cpp, switch intents in vellum_timeline_switch.cpp;
// their shared steps in vellum_timeline_internal.h.
#include "timelines/vellum_timeline.h"

#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/hash.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "stores/profile_store.h"
#include "timelines/vellum_timeline_internal.h"

namespace pavo {

std::string_view code(TimelineError error) {
  switch (error) {
    case TimelineError::invalid: return "vellum_timeline_invalid";
    case TimelineError::conflict: return "vellum_timeline_conflict";
    case TimelineError::store_failed: return "vellum_timeline_store_failed";
    case TimelineError::integrity_failed: return "vellum_timeline_integrity_failed";
    case TimelineError::state_unavailable: return "vellum_timeline_state_unavailable";
    case TimelineError::active_archive_refused: return "vellum_timeline_active_archive_refused";
  }
  // Reached only by a value outside the enumerators, which then reads as a failed store. The
  // switch has no default, so a compiler can warn when a new error lacks its text.
  return "vellum_timeline_store_failed";
}

// These are the words that row_to_timeline accepts, so both must change together. Every value but
// active gives "ARCHIVED"; a third status would need its own case here.
std::string_view status_text(TimelineStatus status) {
  return status == TimelineStatus::active ? "ACTIVE" : "ARCHIVED";
}

std::string_view status_text(SwitchIntentStatus status) {
  return status == SwitchIntentStatus::prepared ? "PREPARED" : "RESTORE_COMPLETED";
}

namespace vellum_timeline {
namespace {

// Each statement has IF NOT EXISTS, so the script can run again on a database that has its tables,
// but it does not alter a table that is already there. A label is unique within its project
// whatever the row's status or publication, so archived and unpublished timelines keep theirs
// occupied. timeline_id is unique across all projects, which is why ids are derived from the
// project too. The active timeline and the switch intent are keyed by project, one row for each.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vellum_timelines (
  timeline_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  parent_timeline_id TEXT,
  fork_state_root TEXT NOT NULL,
  fork_event_id TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  label TEXT NOT NULL,
  status TEXT NOT NULL,
  current_state_root TEXT NOT NULL,
  publication_status TEXT NOT NULL,
  created_event_hash TEXT,
  UNIQUE(project_id, label),
  FOREIGN KEY(parent_timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_project_created
  ON vellum_timelines(project_id, created_at_unix_ms ASC, timeline_id ASC);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_parent
  ON vellum_timelines(project_id, parent_timeline_id);
CREATE TABLE IF NOT EXISTS vellum_timeline_operations (
  operation_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  timeline_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_state_root TEXT,
  occurred_at_unix_ms INTEGER NOT NULL,
  publication_status TEXT NOT NULL,
  event_id TEXT NOT NULL,
  event_hash TEXT,
  FOREIGN KEY(timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE INDEX IF NOT EXISTS idx_s9_timeline_operations_timeline
  ON vellum_timeline_operations(project_id, timeline_id, occurred_at_unix_ms ASC);
CREATE TABLE IF NOT EXISTS vellum_active_timeline (
  project_id TEXT PRIMARY KEY,
  timeline_id TEXT NOT NULL,
  state_root TEXT NOT NULL,
  switched_at_unix_ms INTEGER NOT NULL,
  switch_event_hash TEXT NOT NULL,
  FOREIGN KEY(timeline_id) REFERENCES vellum_timelines(timeline_id)
);
CREATE TABLE IF NOT EXISTS vellum_switch_intent (
  project_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL UNIQUE,
  source_timeline_id TEXT NOT NULL,
  source_state_root TEXT NOT NULL,
  target_timeline_id TEXT NOT NULL,
  target_state_root TEXT NOT NULL,
  restore_id TEXT NOT NULL,
  restore_plan_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at_unix_ms INTEGER NOT NULL,
  FOREIGN KEY(source_timeline_id) REFERENCES vellum_timelines(timeline_id),
  FOREIGN KEY(target_timeline_id) REFERENCES vellum_timelines(timeline_id)
);
)sql";

// No recorded version: the schema is in place when its every table and index is.
constexpr sqlite::StoreFile kStoreFile{.schema = kSchema};

// row_to_timeline reads these columns by position, so their order is part of its contract; status
// comes before label here, unlike in the table. The trailing space lets each caller append its
// WHERE clause directly.
constexpr const char* kTimelineColumns =
    "SELECT timeline_id, project_id, parent_timeline_id, fork_state_root, fork_event_id, created_at_unix_ms, "
    "status, label, current_state_root FROM vellum_timelines ";

}  // namespace

// ==== database, texts and reads ============================================================

TimelineOutcome<Connection> open_connection() {
  // The calls to fail stand as plain statements: they leave the body, and guarded turns that into
  // the returned error. Outside guarded they could not be used this way.
  return guarded([]() -> TimelineOutcome<Connection> {
    // Creates and checks the per-user folders; only its success matters,
    // and its descriptor serves the exclusive pre-creation of the file.
    auto store = ProfileStore::for_current_user();
    if (!store) fail(Error::store_failed);
    auto path = store->database_path(kDatabaseFile);
    if (!path) fail(Error::store_failed);
    return sqlite::open_store(*path, kStoreFile);
  });
}

TimelineOutcome<Connection> open_connection(const std::filesystem::path& path) {
  return guarded([&]() -> TimelineOutcome<Connection> {
    // The file is made before SQLite opens the path; otherwise SQLite would create a missing
    // database under its own default permissions.
    sqlite::create_private_file(path);
    return sqlite::open_store(path, kStoreFile);
  });
}

// Applies the same schema description as the opening functions to a connection that the caller
// already has and keeps.
TimelineOutcome<void> initialize_schema(SQLite::Database& db) {
  return guarded([&]() -> TimelineOutcome<void> {
    sqlite::ensure_schema(db, kStoreFile);
    return {};
  });
}

// The length is counted in bytes and only ASCII passes: "tl:a.b-1_c" is valid, while an empty id,
// "a b" and "a/b" are not. The explicit ranges keep the result independent of the locale.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A project id is checked as text with a byte limit of its own, not against the alphabet of
// valid_identifier, so one check cannot stand in for the other.
bool valid_project_id(std::string_view id) { return text::valid_text(id, kMaxProjectIdBytes); }

bool valid_state_root(std::string_view root) { return hash::valid_hash_text(root); }

// The result is a view and owns nothing; a caller that needs the label beyond the life of its
// input has to copy it.
std::string_view trim_label(std::string_view s) { return text::trim_white_space(s, text::Utf8Decoding::lenient); }

// Reads the row the statement stands on and does not step it, so executeStep must have returned
// true just before.
TimelineOutcome<TimelineV0> row_to_timeline(SQLite::Statement& row) {
  return guarded([&]() -> TimelineOutcome<TimelineV0> {
    TimelineV0 t;
    const std::string status = text_column(row, 6);
    if (status == "ACTIVE") {
      t.status = TimelineStatus::active;
    } else if (status == "ARCHIVED") {
      t.status = TimelineStatus::archived;
    } else {
      // An unknown word, even "active" in lower case, fails the read instead of being taken for
      // one of the two statuses.
      fail(Error::store_failed);
    }
    t.timeline_id = text_column(row, 0);
    t.project_id = text_column(row, 1);
    // A timeline without a parent has NULL here, which stays an empty optional and is not turned
    // into an empty text.
    t.parent_timeline_id = optional_text_column(row, 2);
    t.fork_state_root = text_column(row, 3);
    t.fork_event_id = text_column(row, 4);
    t.created_at_unix_ms = int_column(row, 5);
    t.label = text_column(row, 7);
    t.current_state_root = text_column(row, 8);
    return t;
  });
}

TimelineOutcome<std::optional<TimelineV0>> get_timeline(std::string_view project_id, std::string_view timeline_id) {
  return guarded([&]() -> TimelineOutcome<std::optional<TimelineV0>> {
    // Malformed ids are refused before a connection is opened, so they are reported as an error
    // and not as a timeline that was not found.
    require(valid_project_id(project_id));
    require(valid_identifier(timeline_id));
    auto db = open_or_fail();
    SQLite::Statement st(*db, std::string(kTimelineColumns) +
                                  "WHERE project_id = ?1 AND timeline_id = ?2 AND publication_status = ?3");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    // A row whose creation stopped before publication looks the same as a missing one here;
    // get_any_timeline is the read that shows it.
    bind_at(st, 3, kPublished);
    // timeline_id is the primary key, so at most one row can match and a single step is enough. A
    // timeline of another project gives an empty optional as well.
    if (!st.executeStep()) return std::optional<TimelineV0>();
    return std::optional<TimelineV0>(must(row_to_timeline(st)));
  });
}

TimelineOutcome<std::optional<TimelineV0>> get_any_timeline(SQLite::Database& db, std::string_view project_id,
                                                           std::string_view timeline_id) {
  // Works on the caller's connection, so inside a transaction it also sees that transaction's own
  // uncommitted rows. The ids are not checked: a malformed one simply matches nothing.
  return guarded([&]() -> TimelineOutcome<std::optional<TimelineV0>> {
    SQLite::Statement st(db, std::string(kTimelineColumns) + "WHERE project_id = ?1 AND timeline_id = ?2");
    bind_at(st, 1, project_id);
    bind_at(st, 2, timeline_id);
    if (!st.executeStep()) return std::optional<TimelineV0>();
    return std::optional<TimelineV0>(must(row_to_timeline(st)));
  });
}

TimelineOutcome<std::vector<TimelineV0>> list_timelines(std::string_view project_id) {
  return guarded([&]() -> TimelineOutcome<std::vector<TimelineV0>> {
    require(valid_project_id(project_id));
    auto db = open_or_fail();
    // The id breaks ties between timelines of the same millisecond, so the order is stable: tl-b
    // at 5, tl-a at 5 and tl-c at 3 come out as tl-c, tl-a, tl-b. The index on project, time and
    // id has this same order.
    SQLite::Statement st(*db, std::string(kTimelineColumns) +
                                  "WHERE project_id = ?1 AND publication_status = ?2 "
                                  "ORDER BY created_at_unix_ms ASC, timeline_id ASC");
    bind_at(st, 1, project_id);
    bind_at(st, 2, kPublished);
    // A project without published timelines gives an empty list. One unreadable row fails the
    // whole call, so a caller never gets a partial list.
    std::vector<TimelineV0> out;
    while (st.executeStep()) out.push_back(must(row_to_timeline(st)));
    return out;
  });
}

TimelineOutcome<std::string> derived_project_scoped_id(std::string_view prefix, std::string_view project_id,
                                                      std::string_view local_id) {
  if (!valid_identifier(prefix) || !valid_project_id(project_id) || !valid_identifier(local_id)) {
    // There is no guarded around this body, so the error is returned as a value.
    return std::unexpected(Error::invalid);
  }
  // The prefix stands in front and also goes into the digest, so the same local id under two
  // prefixes differs in its readable part whatever the digest gives.
  return std::string(prefix) + "-" + scoped_digest(prefix, project_id, local_id);
}

namespace {
TimelineOutcome<std::string> scoped_with_limit(std::string_view prefix, std::string_view project_id,
                                              std::string_view local_id) {
  auto id = derived_project_scoped_id(prefix, project_id, local_id);
  // The parts can each be valid and still be too long together: a prefix of exactly
  // kMaxIdentifierBytes passes its check, but the dash and the digest take the result over the
  // limit. A failed derivation passes through unchanged.
  if (id && id->size() > kMaxIdentifierBytes) return std::unexpected(Error::invalid);
  return id;
}
}  // namespace

// The same project and local id give the same timeline id on each call;
// create_timeline_for_unassigned_session relies on this to find its earlier attempt.
TimelineOutcome<std::string> project_scoped_timeline_id(std::string_view project_id, std::string_view local_id) {
  return scoped_with_limit("tl", project_id, local_id);
}

// The other prefix keeps an operation id distinct from the timeline id derived from the same local
// id.
TimelineOutcome<std::string> project_scoped_operation_id(std::string_view project_id, std::string_view local_id) {
  return scoped_with_limit("op", project_id, local_id);
}

// ==== JSON forms ====================================================================================

json::OrderedJson to_json(const TimelineV0& t) {
  // An ordered object writes its keys as they were added, so the order of these assignments is the
  // order in the output.
  json::OrderedJson out = json::OrderedJson::object();
  out["timeline_id"] = t.timeline_id;
  out["project_id"] = t.project_id;
  // Without a parent the key is still written, with null as its value.
  out["parent_timeline_id"] = t.parent_timeline_id ? json::OrderedJson(*t.parent_timeline_id) : json::OrderedJson();
  out["fork_state_root"] = t.fork_state_root;
  out["fork_event_id"] = t.fork_event_id;
  out["created_at_unix_ms"] = t.created_at_unix_ms;
  out["label"] = t.label;
  out["status"] = std::string(status_text(t.status));
  out["current_state_root"] = t.current_state_root;
  return out;
}

json::OrderedJson to_json(const ActiveTimelineRef& a) {
  json::OrderedJson out = json::OrderedJson::object();
  out["project_id"] = a.project_id;
  out["timeline_id"] = a.timeline_id;
  out["state_root"] = a.state_root;
  out["switched_at_unix_ms"] = a.switched_at_unix_ms;
  out["switch_event_hash"] = a.switch_event_hash;
  return out;
}

// A project with no active timeline is written as null, not as an empty object.
json::OrderedJson to_json(const std::optional<ActiveTimelineRef>& active) {
  return active ? to_json(*active) : json::OrderedJson();
}

json::OrderedJson to_json(const TimelineHeadHistoryPoint& p) {
  json::OrderedJson out = json::OrderedJson::object();
  out["operation_id"] = p.operation_id;
  out["state_root"] = p.state_root;
  out["occurred_at_unix_ms"] = p.occurred_at_unix_ms;
  return out;
}

}  // namespace vellum_timeline
}  // namespace pavo
