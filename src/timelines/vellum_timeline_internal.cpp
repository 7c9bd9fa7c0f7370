// The shared steps of the timeline operations (vellum_timeline_internal.h):
// the fault points, statement binding, the operation and active rows,
// the ledger and the state store.
#include "timelines/vellum_timeline_internal.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/env.h"
#include "core/hash.h"
#include "states/vellum_state_store.h"

namespace pavo::vellum_timeline {
namespace {

// A fault answer as this module's error: one of its codes, or store_failed.
Error fault_error(std::string_view answer) {
  // The list is written out by hand: an error left out of it is answered as store_failed, even
  // when the text is exactly its code.
  for (auto error : {Error::invalid, Error::conflict, Error::store_failed, Error::integrity_failed,
                     Error::state_unavailable, Error::active_archive_refused}) {
    if (code(error) == answer) return error;
  }
  return Error::store_failed;
}

}  // namespace

[[noreturn]] void fail(Error kind) { guard::fail(kind); }

void fault_point(std::string_view point) {
  const auto env = env::current();
  if (!env->fault) return;
  // The failure is thrown, so nothing after the point runs: at "create:after_pending" the PENDING
  // row is already committed, while at "create:before_commit" the commit is never reached.
  if (auto answer = env->fault(std::string("timeline:").append(point))) fail(fault_error(*answer));
}

// ---- statements and columns ------------------------------------------------------------

void bind_at(SQLite::Statement& st, int index, std::string_view value) { st.bind(index, std::string(value)); }
// Without this overload a std::string argument would be ambiguous, since it converts equally well
// to a string_view and to an optional string.
void bind_at(SQLite::Statement& st, int index, const std::string& value) { st.bind(index, value); }
void bind_at(SQLite::Statement& st, int index, std::int64_t value) { st.bind(index, value); }
void bind_at(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    // Binding without a value stores NULL. A condition on such a parameter has to use IS, as the
    // DELETE in create_timeline does, because "= NULL" matches no row.
    st.bind(index);
  }
}

Connection open_or_fail() { return must(open_connection()); }

std::string time_text(std::int64_t ms) { return std::to_string(ms); }

// ---- text rules --------------------------------------------------------------------------

void require(bool ok) {
  if (!ok) fail(Error::invalid);
}

// ---- rows ------------------------------------------------------------------------------

std::optional<OperationRow> operation_row(SQLite::Database& db, std::string_view operation_id) {
  // The lookup goes by the operation id alone, so the row may belong to another project or be of
  // another kind; callers compare those fields before they rely on it.
  SQLite::Statement st(db,
                       "SELECT project_id, timeline_id, target_state_root, occurred_at_unix_ms, kind, "
                       "publication_status, event_hash FROM vellum_timeline_operations WHERE operation_id = ?1");
  bind_at(st, 1, operation_id);
  if (!st.executeStep()) return std::nullopt;
  OperationRow row;
  row.project_id = text_column(st, 0);
  row.timeline_id = text_column(st, 1);
  row.target_state_root = optional_text_column(st, 2);
  row.occurred_at_unix_ms = int_column(st, 3);
  row.kind = text_column(st, 4);
  row.publication_status = text_column(st, 5);
  row.event_hash = optional_text_column(st, 6);
  return row;
}

// Reads through the caller's connection, which lets archive_timeline repeat its check inside the
// transaction that archives.
std::optional<ActiveTimelineRef> read_active(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement st(db,
                       "SELECT project_id, timeline_id, state_root, switched_at_unix_ms, switch_event_hash "
                       "FROM vellum_active_timeline WHERE project_id = ?1");
  bind_at(st, 1, project_id);
  if (!st.executeStep()) return std::nullopt;
  ActiveTimelineRef ref;
  ref.project_id = text_column(st, 0);
  ref.timeline_id = text_column(st, 1);
  ref.state_root = text_column(st, 2);
  ref.switched_at_unix_ms = int_column(st, 3);
  ref.switch_event_hash = text_column(st, 4);
  return ref;
}

std::string operation_event_id(std::string_view kind, std::string_view operation_id) {
  // For example, "timeline.switched" and "op1" give "timeline.switched:op1". The project is not
  // part of it.
  return std::string(kind) + ":" + std::string(operation_id);
}

int publish_operation(SQLite::Database& db, std::string_view operation_id, std::string_view event_hash,
                      bool only_pending) {
  SQLite::Statement publish(db, std::string("UPDATE vellum_timeline_operations SET publication_status = ?2, "
                                            "event_hash = ?3 WHERE operation_id = ?1") +
                                    (only_pending ? " AND publication_status = ?4" : ""));
  bind_at(publish, 1, operation_id);
  bind_at(publish, 2, kPublished);
  bind_at(publish, 3, event_hash);
  // ?4 stands in the SQL only with the extra condition; binding it without that condition would be
  // an index out of range.
  if (only_pending) bind_at(publish, 4, kPending);
  return publish.exec();
}

// ---- ledger and state store ------------------------------------------------------------

Error from_ledger(StoreError error) {
  switch (error) {
    // create_timeline deletes its pending row on this answer alone, so mapping another ledger
    // error to conflict would delete rows that a retry could still publish.
    case StoreError::vellum_integrity_conflict: return Error::conflict;
    case StoreError::vellum_integrity_failed: return Error::integrity_failed;
    case StoreError::vellum_invalid:
    case StoreError::vellum_version_unsupported:
    case StoreError::vellum_store_failed: return Error::store_failed;
  }
  return Error::store_failed;
}

std::string ingest_or_fail(const CanonicalEventInput& event) {
  // create_timeline calls the ledger directly instead, because it has to clean up after a conflict
  // before it fails.
  auto stored = vellum_store::ingest(event);
  if (!stored) fail(from_ledger(stored.error()));
  return stored->event_hash;
}

void link_or_fail(std::string_view project_id, std::string_view event_hash, std::string_view state_root) {
  // Callers link after the ingest, so a failure here leaves the event in the ledger and the row
  // still unpublished.
  if (!vellum_state_store::link_state_to_event_hash(project_id, event_hash, state_root)) {
    fail(Error::state_unavailable);
  }
}

std::string scoped_digest(std::string_view prefix, std::string_view project_id, std::string_view local_id) {
  hash::Sha256 sha;
  const char nul = '\0';
  sha.update(kScopedIdTag);
  // The separators keep the parts apart: without them "ab" with "c" would hash the same as "a"
  // with "bc".
  sha.update(&nul, 1);
  sha.update(prefix);
  sha.update(&nul, 1);
  sha.update(project_id);
  sha.update(&nul, 1);
  sha.update(local_id);
  // Always 64 characters, however long the id is, which is why prefixed_operation_id falls back on
  // it for ids over the limit.
  return sha.finish_hex();
}

TimelineV0 get_timeline_or(std::string_view project_id, std::string_view timeline_id, Error when_missing) {
  auto timeline = must(get_timeline(project_id, timeline_id));
  // Only absence gives `when_missing`; a failed read keeps its own error. Callers pass invalid for
  // an id they were given, and integrity_failed when re-reading a timeline they have just
  // committed.
  if (!timeline) fail(when_missing);
  return std::move(*timeline);
}

std::optional<ActiveTimelineRef> active_or_fail(std::string_view project_id) {
  // An empty result means that the project has no active timeline, which is not a failure here;
  // the switch steps turn it into a conflict themselves.
  return must(active_timeline(project_id));
}

}  // namespace pavo::vellum_timeline
