// Shared steps of the timeline operations, for the files of this folder only:
// failures carried to the public boundary, the test fault points, the words
// of the operation rows, statement binding and strict column reads, the
// operation and active rows, the ledger and the state store, and the proof
// that a state may become a head.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/guard.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "ledger/vellum_store.h"
#include "timelines/vellum_timeline.h"

namespace pavo::vellum_timeline {

using Error = TimelineError;
using json::Json;

// Failures travel as exceptions to the public boundary (`guarded`); anything
// else thrown below means the store failed.
using Fail = guard::Failure<Error>;

[[noreturn]] void fail(Error kind);

inline constexpr guard::Boundary guarded{Error::store_failed};

// The value of another operation of this module, its failure passed on unchanged.
template <class T>
T must(TimelineOutcome<T>&& result) {
  if (!result) fail(result.error());
  return std::move(*result);
}
inline void must(TimelineOutcome<void>&& result) {
  if (!result) fail(result.error());
}

// Asks the Env's fault points at "timeline:" + `point`; an answer fails the
// operation there with the error it names (store_failed for any other text).
void fault_point(std::string_view point);

inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kPublished = "PUBLISHED";
inline constexpr std::string_view kActionCreated = "timeline.created";
inline constexpr std::string_view kActionArchived = "timeline.archived";
inline constexpr std::string_view kActionHeadUpdated = "timeline.head.updated";
inline constexpr std::string_view kActionSwitched = "timeline.switched";

// ---- statements and columns ------------------------------------------------------------

void bind_at(SQLite::Statement& st, int index, std::string_view value);
void bind_at(SQLite::Statement& st, int index, const std::string& value);
void bind_at(SQLite::Statement& st, int index, std::int64_t value);
void bind_at(SQLite::Statement& st, int index, const std::optional<std::string>& value);

// Strict column reads: a column of another storage class fails the
// operation as a store failure.
using sqlite::int_column;
using sqlite::optional_text_column;
using sqlite::text_column;

Connection open_or_fail();

std::string time_text(std::int64_t ms);

// ---- text rules --------------------------------------------------------------------------

void require(bool ok);

// ---- rows ------------------------------------------------------------------------------

struct OperationRow {
  std::string project_id;
  std::string timeline_id;
  std::optional<std::string> target_state_root;
  std::int64_t occurred_at_unix_ms = 0;
  std::string kind;
  std::string publication_status;
  std::optional<std::string> event_hash;
};

std::optional<OperationRow> operation_row(SQLite::Database& db, std::string_view operation_id);
std::optional<ActiveTimelineRef> read_active(SQLite::Database& db, std::string_view project_id);

// The ledger event id of an operation: its kind and its id.
std::string operation_event_id(std::string_view kind, std::string_view operation_id);

// Marks the operation published with its ledger event, in the caller's
// transaction; with `only_pending`, only while it is still pending. Answers
// the number of rows changed.
int publish_operation(SQLite::Database& db, std::string_view operation_id, std::string_view event_hash,
                      bool only_pending);

// ---- ledger and state store ------------------------------------------------------------

Error from_ledger(StoreError error);
std::string ingest_or_fail(const CanonicalEventInput& event);
void link_or_fail(std::string_view project_id, std::string_view event_hash, std::string_view state_root);

// SHA-256 over the tag and the parts, NUL-separated, as lowercase hex.

std::string scoped_digest(std::string_view prefix, std::string_view project_id, std::string_view local_id);

TimelineV0 get_timeline_or(std::string_view project_id, std::string_view timeline_id, Error when_missing);
std::optional<ActiveTimelineRef> active_or_fail(std::string_view project_id);

// ---- head moves --------------------------------------------------------------------------

// How a state is proven restorable before it becomes a head. Every head move
// re-reads and re-hashes the state's blobs first (`fresh`): a verification
// recorded when the state was stored says nothing about a blob damaged
// since. `checked` is for a move whose caller has just done exactly that.
enum class Proof { fresh, checked };

// `proven_blobs`: blobs whose contents the caller hashed on their way into
// the store within this same operation; they are not hashed a second time.

TimelineOutcome<void> check_restorable(std::string_view project_id, std::string_view state_root,
                                       const std::set<std::string>& proven_blobs = {});

// The head moved from wherever it is now (read first) to the new root.
TimelineOutcome<TimelineV0> update_head(std::string_view operation_id, std::string_view project_id,
                                        std::string_view timeline_id, std::string_view new_state_root,
                                        std::int64_t occurred_at_unix_ms, Proof proof);

}  // namespace pavo::vellum_timeline
