/*
 * Keeps the events of file writes in one JSON file of the profile store. A stored event goes from
 * begin or update through store_with_retry, which looks for the blocked marker first, to
 * store_attempt. There a single store transaction loads and parses the file, inserts or replaces
 * the event, drops old events if a limit is passed, and writes the whole text back. The queries
 * load the file the same way but write nothing. Inner functions pass a Failure carrying phase and
 * store code; the public ones reduce it to its LedgerError kind. The one piece of process-wide
 * state is the recorded check, guarded by a mutex.
 */
#include "writes/write_ledger.h"

#include <algorithm>

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/diag.h"
#include "core/env.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "stores/profile_store.h"

namespace pavo {

// These texts are stored in the ledger file and matched again in event_from_json, so a change here
// must be made there too, and files already written would no longer parse.
std::string_view status_text(LedgerStatus status) {
  switch (status) {
    case LedgerStatus::PENDING: return "PENDING";
    case LedgerStatus::WRITTEN: return "WRITTEN";
    case LedgerStatus::FAILED: return "FAILED";
  }
  return "PENDING";
}

std::string_view code(LedgerError error) {
  switch (error) {
    case LedgerError::invalid: return "write_ledger_invalid";
    case LedgerError::conflict: return "write_ledger_conflict";
    case LedgerError::capacity_exceeded: return "write_ledger_capacity_exceeded";
    case LedgerError::write_failed: return "write_ledger_write_failed";
  }
  return "write_ledger_write_failed";
}

namespace write_ledger {
namespace {

using json::Json;
using json::OrderedJson;

// A failure inside one store operation, with what the callers need beyond
// the kind: whether the profile store's lock was merely busy (worth trying
// again) and the store's own code for the diagnostic lines.
struct Failure {
  // The phase records where an attempt stopped: busy() looks for lock, and written_events picks
  // its diagnostic line by load and parse.
  enum class Phase { lock, open, load, parse, other };

  LedgerError kind = LedgerError::write_failed;
  Phase phase = Phase::other;
  std::optional<ProfileError> store;

  // Implicit on purpose, so that failed(LedgerError::conflict) builds a whole Failure; the phase
  // stays other and no store code is set.
  Failure(LedgerError k) : kind(k) {}  // NOLINT(google-explicit-constructor)
  // How a transaction answers a lock it could not take.
  Failure(ProfileError e)  // NOLINT(google-explicit-constructor)
      : kind(LedgerError::write_failed), phase(Phase::lock), store(e) {}
  Failure(Phase p, LedgerError k, std::optional<ProfileError> e = std::nullopt) : kind(k), phase(p), store(e) {}

  // Both parts must hold. A store error met while opening, loading or writing carries another
  // phase, so it counts as a real failure whatever its code is.
  bool busy() const { return phase == Phase::lock && store == ProfileError::profile_store_busy; }
};

template <class T>
using Result = std::expected<T, Failure>;

// Takes its argument through Failure's implicit constructors, so a LedgerError, a ProfileError or
// a ready Failure can all be passed and then returned from a function with any Result type.
std::unexpected<Failure> failed(Failure f) { return std::unexpected(std::move(f)); }

// An error here gets phase open, so store_with_retry counts it towards the two real failures
// instead of waiting it out.
std::expected<ProfileStore, Failure> open_store() {
  auto store = ProfileStore::for_current_user();
  if (!store) return failed(Failure(Failure::Phase::open, LedgerError::write_failed, store.error()));
  return std::move(*store);
}

// ---- the recorded check that the application wires in ----------------------

std::mutex& check_mutex() {
  // A local static is built on first use, so the check can be set even while other static objects
  // are still being initialised.
  static std::mutex m;
  return m;
}

// The reference is to shared state: hold check_mutex for as long as it is used.
RecordedCheck& check_slot() {
  static RecordedCheck check;
  return check;
}

// Answers a copy, so the mutex is free again before the check is called. A check that replaces
// itself through set_recorded_check would otherwise lock the same mutex twice.
RecordedCheck current_check() {
  std::lock_guard<std::mutex> lock(check_mutex());
  return check_slot();
}

// ---- limits (lowered only by tests) ------------------------------------------

env::WriteLedgerLimits limits_in_force() {
  const auto env = env::current();
  if (!env->write_ledger_limits) return {kMaxEvents, kWriteLedgerLimit};
  // The byte limit is capped at kWriteLedgerLimit because load_file reads and store_attempt writes
  // with that fixed bound; a higher override would let fit_limits accept a text that those calls
  // are not given room for. The event count is taken as given.
  return {env->write_ledger_limits->max_events, std::min(env->write_ledger_limits->max_bytes, kWriteLedgerLimit)};
}
std::size_t max_events() { return limits_in_force().max_events; }
std::size_t max_bytes() { return limits_in_force().max_bytes; }

// ---- field rules ------------------------------------------------------------

bool valid_note(const std::optional<std::string>& note) {
  // An absent note and an empty one both pass without reaching valid_text.
  return !note || note->empty() || text::valid_text(*note, kMaxNoteBytes);
}

bool valid_optional_hash(const std::optional<std::string>& value) { return !value || hash::valid_hash_text(*value); }

// ---- file form ----------------------------------------------------------------

bool all_texts_utf8(const LedgerEvent& e) {
  // Numbers and the status need no check. For relative_path and intended_operation this is the one
  // test of their encoding, since validate_event looks just at their length.
  auto ok = [](const std::optional<std::string>& v) { return !v || text::valid_utf8(*v); };
  return text::valid_utf8(e.event_id) && text::valid_utf8(e.operation_id) && text::valid_utf8(e.connection_id) &&
         text::valid_utf8(e.project_id) && ok(e.room_lease_id) && text::valid_utf8(e.relative_path) &&
         text::valid_utf8(e.operation) && text::valid_utf8(e.grant_transaction_hash) &&
         text::valid_utf8(e.intended_operation) && ok(e.expected_before_hash) && ok(e.actual_after_hash) &&
         ok(e.error) && ok(e.recovery_ref);
}

// The compact text of one event, keys in field order, with the canonical
// string escapes. Texts must be UTF-8; events read from the file are known to
// be, so only events from callers are checked (`check_utf8`).
std::expected<std::string, LedgerError> encode_event(const LedgerEvent& e, bool check_utf8) {
  if (check_utf8 && !all_texts_utf8(e)) return std::unexpected(LedgerError::invalid);
  // An absent value is written as null instead of being left out, so each record has the same
  // sixteen keys.
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  // OrderedJson keeps insertion order, so the order of these assignments is the order of the keys
  // in the file.
  OrderedJson record = OrderedJson::object();
  record["event_id"] = e.event_id;
  record["operation_id"] = e.operation_id;
  record["timestamp_ms"] = e.timestamp_ms;
  record["connection_id"] = e.connection_id;
  record["project_id"] = e.project_id;
  record["room_lease_id"] = optional(e.room_lease_id);
  record["relative_path"] = e.relative_path;
  record["operation"] = e.operation;
  record["registry_version"] = e.registry_version;
  record["grant_transaction_hash"] = e.grant_transaction_hash;
  record["intended_operation"] = e.intended_operation;
  record["expected_before_hash"] = optional(e.expected_before_hash);
  record["status"] = std::string(status_text(e.status));
  record["actual_after_hash"] = optional(e.actual_after_hash);
  record["error"] = optional(e.error);
  record["recovery_ref"] = optional(e.recovery_ref);
  return json::compact(record);
}

// file_size and join_file both build on these three pieces, which keeps the computed size equal to
// the real one. An empty ledger of schema version 1 is {"schema_version":1,"events":[]}, 32 bytes.
constexpr std::string_view kFileHead = "{\"schema_version\":";
constexpr std::string_view kEventsHead = ",\"events\":[";
constexpr std::string_view kFileTail = "]}";

// Gives the length join_file would produce without building the text. With schema version 1 and
// two events of 300 and 400 bytes it is 32 + 700 + 1 comma = 733.
std::size_t file_size(std::uint32_t schema_version, const std::vector<std::string>& encoded) {
  std::size_t size = kFileHead.size() + std::to_string(schema_version).size() + kEventsHead.size() +
                     kFileTail.size();
  for (const auto& e : encoded) size += e.size();
  // The guard matters: with no events, size() - 1 would wrap around to a huge unsigned number.
  if (!encoded.empty()) size += encoded.size() - 1;  // commas
  return size;
}

std::string join_file(std::uint32_t schema_version, const std::vector<std::string>& encoded) {
  std::string out;
  out.reserve(file_size(schema_version, encoded));
  out += kFileHead;
  out += std::to_string(schema_version);
  out += kEventsHead;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out += ',';
    out += encoded[i];
  }
  out += kFileTail;
  return out;
}

// The reader remembers a bad or missing field while the values are collected, and finish() gives
// the verdict at the end. Nothing in the event may be relied on before that call. The field rules
// are not applied here; parse runs validate_event afterwards.
std::expected<LedgerEvent, LedgerError> event_from_json(const Json& value) {
  json::ObjectReader r(value);
  LedgerEvent e;
  e.event_id = r.string("event_id");
  e.operation_id = r.string("operation_id");
  e.timestamp_ms = r.u64("timestamp_ms");
  e.connection_id = r.string("connection_id");
  e.project_id = r.string("project_id");
  e.room_lease_id = r.opt_string("room_lease_id");
  e.relative_path = r.string("relative_path");
  e.operation = r.string("operation");
  e.registry_version = r.u64("registry_version");
  e.grant_transaction_hash = r.string("grant_transaction_hash");
  e.intended_operation = r.string("intended_operation");
  e.expected_before_hash = r.opt_string("expected_before_hash");
  const std::string status = r.string("status");
  e.actual_after_hash = r.opt_string("actual_after_hash");
  e.error = r.opt_string("error");
  e.recovery_ref = r.opt_string("recovery_ref");
  if (!r.finish()) return std::unexpected(LedgerError::invalid);
  if (status == "PENDING") {
    e.status = LedgerStatus::PENDING;
  } else if (status == "WRITTEN") {
    e.status = LedgerStatus::WRITTEN;
  } else if (status == "FAILED") {
    e.status = LedgerStatus::FAILED;
  } else {
    // An unknown status is refused, not read as PENDING, and through parse it makes the whole file
    // invalid.
    return std::unexpected(LedgerError::invalid);
  }
  return e;
}

// The lease is part of the target: the same path under two leases, or with and without a lease,
// counts as different targets.
bool same_target(const LedgerEvent& a, const LedgerEvent& b) {
  return a.project_id == b.project_id && a.room_lease_id == b.room_lease_id && a.relative_path == b.relative_path;
}

// ---- busy-lock retry ------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A lock that another transaction holds for a moment is part of normal
// operation and must not be mistaken for a broken store.
template <class Attempt>
auto retry_while_busy(Clock::time_point deadline, Attempt&& attempt) -> decltype(attempt()) {
  // Failures other than busy come straight back, so the caller can count them itself.
  return profile_store::retry_while_busy(deadline, attempt, [](const auto& r) { return r.error().busy(); });
}

// ---- the internal operations, which keep the busy flag ------------------------

Result<bool> blocked_once() {
  auto store = open_store();
  if (!store) return failed(store.error());
  return store->transaction([](LockedProfiles& locked) -> Result<bool> {
    auto marker = locked.read_fixed(kWriteLedgerBlockedFile, kWriteLedgerBlockedLimit);
    if (!marker) return failed(Failure(Failure::Phase::load, LedgerError::write_failed, marker.error()));
    // The marker's presence alone blocks; its content is not looked at. A marker that could not be
    // read was already answered as a failure above, never as "not blocked".
    return marker->has_value();
  });
}

Result<LedgerFile> load_file(const LockedProfiles& locked) {
  auto bytes = locked.read_fixed(kWriteLedgerFile, kWriteLedgerLimit);
  if (!bytes) return failed(Failure(Failure::Phase::load, LedgerError::write_failed, bytes.error()));
  // A missing file arrives here as an empty optional and becomes an empty ledger, so the first
  // begin needs no separate set-up.
  auto file = parse(*bytes);
  // The kind from parse is kept, which is invalid and not write_failed. A damaged file therefore
  // ends store_with_retry at once, is not overwritten, and sets no marker.
  if (!file) return failed(Failure(Failure::Phase::parse, file.error()));
  return std::move(*file);
}

// Makes room by dropping FAILED events and WRITTEN events that the
// project-history ledger already holds, oldest first, until the list fits
// both limits. `keep` is the index of the event being stored, which is never
// dropped. Answers the kind of the limit that still cannot be met.
std::optional<LedgerError> fit_limits(LedgerFile& file, std::vector<std::string>& encoded, std::size_t keep,
                                      bool count_limited) {
  // file.events and encoded run in parallel: entry i of one is the text of entry i of the other,
  // and whatever is dropped must leave both.
  const auto limits = limits_in_force();
  auto over_count = [&] { return count_limited && file.events.size() > limits.max_events; };
  auto over_size = [&] { return file_size(file.schema_version, encoded) > limits.max_bytes; };
  // In the common case this returns before the recorded check is copied or called.
  if (!over_count() && !over_size()) return std::nullopt;

  const RecordedCheck recorded = current_check();
  // A FAILED event is resolved and read by nobody; a WRITTEN one may go only
  // once the project-history ledger is known to hold it.
  auto droppable = [&](const LedgerEvent& candidate) {
    if (candidate.status == LedgerStatus::FAILED) return true;
    if (candidate.status != LedgerStatus::WRITTEN || !recorded) return false;
    try {
      return recorded(candidate);
    } catch (const std::exception&) {
      return false;  // unknown means not recorded: keep it
    }
  };
  // Drops are first only marked and counted in these running totals. If they turn out not to be
  // enough, both lists are still as the caller passed them.
  std::size_t total = file_size(file.schema_version, encoded);
  std::size_t count = file.events.size();
  std::vector<bool> drop(file.events.size(), false);
  auto count_excess = [&] { return count_limited && count > limits.max_events; };
  auto size_excess = [&] { return total > limits.max_bytes; };
  // Stops as soon as both limits are met, so no more is dropped than needed. With a limit of 3 and
  // the events WRITTEN but not recorded, FAILED, FAILED, new PENDING, the first is passed over,
  // the second is dropped, the count falls from 4 to 3 and the third stays.
  for (std::size_t i = 0; i < file.events.size() && (count_excess() || size_excess()); ++i) {
    if (i == keep || !droppable(file.events[i])) continue;
    drop[i] = true;
    --count;
    // One comma goes with each dropped event because the kept event always remains. From 733 bytes
    // with events of 300 and 400, dropping the first leaves 733 - 301 = 432, which is 32 + 400.
    total -= encoded[i].size() + 1;  // the event and one comma
  }
  if (!count_excess() && !size_excess()) {
    std::vector<LedgerEvent> kept_events;
    std::vector<std::string> kept_encoded;
    kept_events.reserve(count);
    kept_encoded.reserve(count);
    // Moving the survivors in order preserves their age order for the next pass. Positions shift,
    // so an index taken earlier, `keep` included, no longer points at its event.
    for (std::size_t i = 0; i < file.events.size(); ++i) {
      if (drop[i]) continue;
      kept_events.push_back(std::move(file.events[i]));
      kept_encoded.push_back(std::move(encoded[i]));
    }
    file.events = std::move(kept_events);
    encoded = std::move(kept_encoded);
    return std::nullopt;
  }
  if (over_count()) return LedgerError::conflict;
  return LedgerError::capacity_exceeded;
}

Result<void> store_attempt(const LedgerEvent& event, StoreMode mode) {
  // Checked before the store is opened, so a malformed event never takes the lock.
  if (auto v = validate_event(event); !v) return failed(v.error());
  auto store = open_store();
  if (!store) return failed(store.error());
  // Load, decision and write share one transaction, so no other holder of the lock can change the
  // file between them. Any return before the write leaves the file as it was.
  return store->transaction([&](LockedProfiles& locked) -> Result<void> {
    auto file = load_file(locked);
    if (!file) return failed(file.error());

    // At most one event can match, because parse refuses a file with a repeated event_id.
    auto found = std::find_if(file->events.begin(), file->events.end(),
                              [&](const LedgerEvent& e) { return e.event_id == event.event_id; });
    std::size_t index = 0;
    bool appended = false;
    if (found != file->events.end()) {
      if (!same_identity(*found, event)) return failed(LedgerError::conflict);
      // A repeated begin is accepted while both copies are PENDING. This lets a second attempt
      // succeed when the first one did store the event but reported a failure.
      if (mode == StoreMode::begin &&
          (found->status != LedgerStatus::PENDING || event.status != LedgerStatus::PENDING)) {
        return failed(LedgerError::conflict);
      }
      // A resolved write never changes its outcome: a written file did not
      // fail, and a refused write never happened.
      if (mode == StoreMode::update && found->status != LedgerStatus::PENDING && event.status != found->status) {
        return failed(LedgerError::conflict);
      }
      *found = event;
      // The event keeps its old position, and with it its age when fit_limits looks for the
      // oldest.
      index = static_cast<std::size_t>(found - file->events.begin());
    } else {
      // An unknown id cannot be updated. This also covers an event that was stored once and has
      // since been dropped to make room.
      if (mode == StoreMode::update) return failed(LedgerError::conflict);
      // begin has already refused other statuses as invalid; store_event_once comes here directly
      // and gets conflict.
      if (event.status != LedgerStatus::PENDING) return failed(LedgerError::conflict);
      // A target may have one open write at a time. A write left PENDING therefore holds up new
      // events for the same project, lease and path until it is resolved by an update.
      const bool target_open = std::any_of(file->events.begin(), file->events.end(), [&](const LedgerEvent& e) {
        return e.status == LedgerStatus::PENDING && same_target(e, event);
      });
      if (target_open) return failed(LedgerError::conflict);
      file->events.push_back(event);
      index = file->events.size() - 1;
      appended = true;
    }

    std::vector<std::string> encoded;
    encoded.reserve(file->events.size());
    // All events are encoded again because the file is rewritten whole and the byte limit applies
    // to this text. UTF-8 is checked just for the event at index, the one that came from the
    // caller.
    for (std::size_t i = 0; i < file->events.size(); ++i) {
      auto text = encode_event(file->events[i], i == index);
      if (!text) return failed(text.error());
      encoded.push_back(std::move(*text));
    }
    // Only a new event counts against the number of events; an update or a
    // repeated begin replaces one in place.
    if (auto limit = fit_limits(*file, encoded, index, appended)) return failed(*limit);

    const std::string bytes = join_file(file->schema_version, encoded);
    if (auto w = locked.write_bytes_with_limit(kWriteLedgerFile, bytes, kWriteLedgerLimit); !w) {
      // Phase other keeps a failed write from passing as a busy lock, so it counts as a real
      // failure.
      return failed(Failure(Failure::Phase::other, LedgerError::write_failed, w.error()));
    }
    return {};
  });
}

// `begin` and `update` after their own first checks: the blocked check, then
// the store with one immediate retry after a real failure and the marker
// after a second one. Busy answers are waited out (within one window) and
// are never counted as failures.
std::expected<void, LedgerError> store_with_retry(const LedgerEvent& event, StoreMode mode) {
  // One deadline covers the blocked check and both store attempts, so waiting for the lock does
  // not get a fresh 2000 ms at each step.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyRetryWindowMs);

  auto is_blocked = retry_while_busy(deadline, [] { return blocked_once(); });
  // Neither a failed check nor a marker that is already there counts as a store failure, so no
  // marker is written on these two paths.
  if (!is_blocked) return std::unexpected(is_blocked.error().kind);
  if (*is_blocked) return std::unexpected(LedgerError::write_failed);

  int real_failures = 0;
  for (;;) {
    // Each try runs the whole of store_attempt again and reloads the file, so it decides on what
    // another holder may have written meanwhile.
    auto stored = retry_while_busy(deadline, [&] { return store_attempt(event, mode); });
    if (stored) return {};
    const Failure& f = stored.error();
    // The other kinds are verdicts on the event or on the ledger's content. Trying again would
    // give the same answer, and they must not block the ledger.
    if (f.kind != LedgerError::write_failed) return std::unexpected(f.kind);
    if (f.busy()) return std::unexpected(LedgerError::write_failed);  // the window ran out
    // The first real failure makes the count 1 and loops straight away; the second makes it 2 and
    // leads to the marker.
    if (++real_failures == 2) break;
  }
  mark_blocked_best_effort();
  return std::unexpected(LedgerError::write_failed);
}

// A parse failure gives, for example, "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=parse
// error=write_ledger_invalid". Without an error the line ends after the phase.
void print_unavailable(std::string_view phase, std::optional<std::string_view> error) {
  std::string line = "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=";
  line += phase;
  if (error) {
    line += " error=";
    line += *error;
  }
  diag::line(line);
}

}  // namespace

// ---- public operations ------------------------------------------------------------

std::expected<std::string, LedgerError> new_event_id() {
  auto id = random::random_id_hex();
  // No id means no event can be built, so this is answered as invalid and not as a store failure.
  if (!id) return std::unexpected(LedgerError::invalid);
  return std::move(*id);
}

// Runs on events from callers and, through parse, on each event in the file. A stricter rule here
// would thus make an existing ledger that breaks it unreadable as a whole. The zero defaults of
// timestamp_ms and registry_version fail, which catches fields nobody set. An empty
// intended_operation passes, and the status is not compared with the other fields.
std::expected<void, LedgerError> validate_event(const LedgerEvent& e) {
  const bool ok = hash::valid_hash_text(e.event_id) && text::valid_text(e.operation_id, 256) && e.timestamp_ms > 0 &&
                  hash::valid_hash_text(e.connection_id) && text::valid_project_id(e.project_id) &&
                  valid_optional_hash(e.room_lease_id) && !e.relative_path.empty() &&
                  e.relative_path.size() <= kMaxRelativePathBytes && text::valid_text(e.operation, 256) &&
                  e.registry_version > 0 && hash::valid_hash_text(e.grant_transaction_hash) &&
                  e.intended_operation.size() <= kMaxIntendedOperationBytes &&
                  valid_optional_hash(e.expected_before_hash) && valid_optional_hash(e.actual_after_hash) &&
                  valid_note(e.error) && valid_note(e.recovery_ref);
  if (!ok) return std::unexpected(LedgerError::invalid);
  return {};
}

// Leaves out timestamp_ms, status, actual_after_hash, error and recovery_ref: these five may
// differ between the stored copy and its replacement. A field added to the event must be placed on
// one side or the other.
bool same_identity(const LedgerEvent& a, const LedgerEvent& b) {
  return a.event_id == b.event_id && a.operation_id == b.operation_id && a.connection_id == b.connection_id &&
         a.project_id == b.project_id && a.room_lease_id == b.room_lease_id && a.relative_path == b.relative_path &&
         a.operation == b.operation && a.registry_version == b.registry_version &&
         a.grant_transaction_hash == b.grant_transaction_hash && a.intended_operation == b.intended_operation &&
         a.expected_before_hash == b.expected_before_hash;
}

// All or nothing: one bad event makes the whole file invalid, so callers never work on a partial
// ledger.
std::expected<LedgerFile, LedgerError> parse(const std::optional<std::string>& bytes) {
  if (!bytes) return LedgerFile{};
  try {
    auto value = json::read_strict(*bytes);
    if (!value) return std::unexpected(LedgerError::invalid);
    json::ObjectReader r(*value);
    LedgerFile file;
    file.schema_version = r.u32("schema_version");
    const Json* events = r.array("events");
    // Must come before `events` is dereferenced, since it rules out both a null pointer and a
    // failed read.
    if (!r.finish() || events == nullptr) return std::unexpected(LedgerError::invalid);
    // The count is held to the limit in force, so a file filled under a higher limit is refused
    // once the limit is lowered below its size.
    if (file.schema_version != kSchemaVersion || events->size() > max_events()) {
      return std::unexpected(LedgerError::invalid);
    }
    std::set<std::string> seen;
    file.events.reserve(events->size());
    for (const Json& item : *events) {
      auto event = event_from_json(item);
      if (!event) return std::unexpected(event.error());
      if (auto v = validate_event(*event); !v) return std::unexpected(v.error());
      // store_attempt replaces the first match by id, so a second event with the same id would
      // never be reached.
      if (!seen.insert(event->event_id).second) return std::unexpected(LedgerError::invalid);
      file.events.push_back(std::move(*event));
    }
    return file;
  } catch (const std::exception&) {
    return std::unexpected(LedgerError::invalid);
  }
}

// Unlike store_attempt it drops nothing to make room and does not apply the field rules; it checks
// UTF-8 and size. A text of exactly max_bytes() still fits.
std::expected<std::string, LedgerError> serialize_for_store(const LedgerFile& file) {
  std::vector<std::string> encoded;
  encoded.reserve(file.events.size());
  for (const auto& e : file.events) {
    auto text = encode_event(e, true);
    if (!text) return std::unexpected(text.error());
    encoded.push_back(std::move(*text));
  }
  if (file_size(file.schema_version, encoded) > max_bytes()) {
    return std::unexpected(LedgerError::capacity_exceeded);
  }
  return join_file(file.schema_version, encoded);
}

// A single try: a lock that is busy right now gives write_failed, which must not be taken for "not
// blocked".
std::expected<bool, LedgerError> blocked() {
  auto result = blocked_once();
  if (!result) return std::unexpected(result.error().kind);
  return *result;
}

// The outcome is discarded because the caller already reports write_failed. If the marker cannot
// be written either, the ledger stays open and the next begin or update tries the store afresh.
void mark_blocked_best_effort() {
  auto store = ProfileStore::for_current_user();
  if (!store) return;
  (void)store->transaction([](LockedProfiles& locked) -> std::expected<void, ProfileError> {
    return locked.write_bytes_with_limit(kWriteLedgerBlockedFile, kBlockedMarkerContent, kWriteLedgerBlockedLimit);
  });
}

std::expected<void, LedgerError> store_event_once(const LedgerEvent& event, StoreMode mode) {
  auto result = store_attempt(event, mode);
  // Phase and store code are lost here, so a busy lock and a failed write both reach the caller as
  // write_failed.
  if (!result) return std::unexpected(result.error().kind);
  return {};
}

std::expected<void, LedgerError> begin(const LedgerEvent& event) {
  // Refused before the store is touched, so a wrong status costs neither a lock nor a retry.
  if (event.status != LedgerStatus::PENDING) return std::unexpected(LedgerError::invalid);
  return store_with_retry(event, StoreMode::begin);
}

// Any status may be passed; whether it may follow the stored one is decided in store_attempt,
// under the lock. A PENDING event can be stored again as PENDING, for example with an error added.
std::expected<void, LedgerError> update(const LedgerEvent& event) {
  return store_with_retry(event, StoreMode::update);
}

std::expected<bool, LedgerError> target_has_unresolved_in_room(std::string_view project_id,
                                                               std::string_view room_lease_id,
                                                               std::string_view relative_path) {
  // A lease is required here, so events stored without one never match. An error from this
  // function means "unknown" and must not be read as "nothing unresolved".
  if (!hash::valid_hash_text(room_lease_id)) return std::unexpected(LedgerError::invalid);
  // The blocked check is a transaction of its own, and the lock is free between it and the load
  // below.
  auto is_blocked = blocked();
  if (!is_blocked) return std::unexpected(is_blocked.error());
  if (*is_blocked) return std::unexpected(LedgerError::write_failed);

  auto store = open_store();
  if (!store) return std::unexpected(store.error().kind);
  auto result = store->transaction([&](LockedProfiles& locked) -> Result<bool> {
    auto file = load_file(locked);
    if (!file) return failed(file.error());
    return std::any_of(file->events.begin(), file->events.end(), [&](const LedgerEvent& e) {
      // The lease is tested for presence before it is dereferenced. Paths are compared byte for
      // byte, so the caller must pass the same spelling that was stored.
      return e.status == LedgerStatus::PENDING && e.project_id == project_id && e.room_lease_id &&
             *e.room_lease_id == room_lease_id && e.relative_path == relative_path;
    });
  });
  if (!result) return std::unexpected(result.error().kind);
  return *result;
}

std::expected<std::vector<LedgerEvent>, LedgerError> written_events() {
  auto is_blocked = blocked();
  if (!is_blocked) {
    print_unavailable("blocked_check", code(is_blocked.error()));
    return std::unexpected(is_blocked.error());
  }
  if (*is_blocked) {
    print_unavailable("blocked_marker", std::nullopt);
    return std::unexpected(LedgerError::write_failed);
  }

  // Opened directly and not through open_store, so that the store's own error code is at hand for
  // the diagnostic line.
  auto store = ProfileStore::for_current_user();
  if (!store) {
    print_unavailable("profile_store", code(store.error()));
    return std::unexpected(LedgerError::write_failed);
  }
  auto result = store->transaction([](LockedProfiles& locked) -> Result<std::vector<LedgerEvent>> {
    auto file = load_file(locked);
    if (!file) return failed(file.error());
    std::vector<LedgerEvent> written;
    for (auto& e : file->events) {
      // Moving is fine because this is a copy parsed from the file for this call, and nothing is
      // written back.
      if (e.status == LedgerStatus::WRITTEN) written.push_back(std::move(e));
    }
    return written;
  });
  if (!result) {
    const Failure& f = result.error();
    // A load failure is printed with the store's code, a parse failure with the ledger's own,
    // since the bytes were read and their content was refused.
    if (f.phase == Failure::Phase::load && f.store) {
      print_unavailable("load", code(*f.store));
    } else if (f.phase == Failure::Phase::parse) {
      print_unavailable("parse", code(f.kind));
    }
    return std::unexpected(f.kind);
  }
  return std::move(*result);
}


// Replaces the earlier check; an empty function takes it away, after which WRITTEN events can no
// longer be dropped. A fit_limits pass already running keeps the copy it took.
void set_recorded_check(RecordedCheck check) {
  std::lock_guard<std::mutex> lock(check_mutex());
  check_slot() = std::move(check);
}

}  // namespace write_ledger
}  // namespace pavo
