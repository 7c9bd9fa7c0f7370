// The restore journal's transactions, and the plan files that keep a large
// plan's operations beside it. The file layout and the rules of one
// transaction are described in vellum_restore.h.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "core/hash.h"
#include "core/text.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_internal.h"

namespace pavo::vellum_restore {
namespace detail {
namespace {

// ---- the transaction frame -------------------------------------------------------------------

// The error a profile-store transaction answers; a lock that cannot be taken
// is a store failure.
struct TxFailure {
  RestoreError kind;
  TxFailure(RestoreError k) : kind(k) {}                         // NOLINT(google-explicit-constructor)
  TxFailure(ProfileError) : kind(RestoreError::store_failed) {}  // NOLINT(google-explicit-constructor)
};

template <class T>
using TxResult = std::expected<T, TxFailure>;

enum class LockWait {
  none,  // page-driven: a busy lock fails at once
  busy,  // a running restore: wait out a lock held for a moment
};

// Opens the current user's store and runs `body` under its lock.
template <class T, class Body>
RestoreResult<T> in_store(LockWait wait, Body&& body) {
  return guarded([&]() -> RestoreResult<T> {
    auto store = ProfileStore::for_current_user();
    if (!store) return std::unexpected(Error::store_failed);
    auto operation = [&](LockedProfiles& locked) -> TxResult<T> { return body(locked); };
    auto result = wait == LockWait::busy
                      ? store->transaction_waiting(std::chrono::steady_clock::now() + profile_store::kBusyLockWait,
                                                   operation)
                      : store->transaction(operation);
    if (!result) return std::unexpected(result.error().kind);
    return std::move(*result);
  });
}

std::optional<std::string> read_journal_bytes(const LockedProfiles& locked) {
  auto bytes = locked.read_fixed(kRestoreJournalFile, kRestoreJournalLimit);
  if (!bytes) fail(Error::store_failed);
  return std::move(*bytes);
}

// ---- plan files ----------------------------------------------------------------------------------
//
// The operations of a large plan are kept out of the journal, in a private
// file of the store named by the plan hash ("vellum-restore-plan.<hash>.json",
// a compact JSON array of the operations in plan order), so that the journal,
// rewritten at every step of a restore, stays small whatever the plan. The
// journal's record keeps the rest of the plan with `operations` null. A plan
// file is written, under the store lock, before the journal that names it,
// and is never changed; it is read back whenever the record is answered and
// must then give the plan its hash again. Plan files that no record names
// (the record was replaced or discarded, or a crash came between the two
// writes) are removed by the next begin or discard. Small plans stay inline,
// so a journal of small plans reads and writes exactly as before.

constexpr std::string_view kPlanFilePrefix = "vellum-restore-plan.";
constexpr std::string_view kPlanFileSuffix = ".json";
// Operations whose text is longer than this go to a plan file.
constexpr std::size_t kInlineOperationsLimit = 64 * 1024;
constexpr std::size_t kPlanFileLimit = std::size_t{1} << 30;

std::string plan_file_name(std::string_view plan_hash) {
  std::string name(kPlanFilePrefix);
  name += plan_hash;
  name += kPlanFileSuffix;
  return name;
}

// Fills in the operations of a plan kept apart. A missing, unreadable or
// altered plan file is an integrity failure of the journal's record.
void load_plan_operations(const LockedProfiles& locked, RestorePlanV0& plan) {
  auto bytes = locked.read_fixed(plan_file_name(plan.plan_hash), kPlanFileLimit);
  if (!bytes) fail(Error::integrity_failed);
  if (!*bytes) fail(Error::integrity_failed);
  auto value = json::read_strict(**bytes);
  if (!value || !value->is_array()) fail(Error::integrity_failed);
  plan.operations = read_operations(*value);
  if (!validate_plan(plan)) fail(Error::integrity_failed);
}

void write_plan_file(const LockedProfiles& locked, std::string_view plan_hash, std::string_view operations) {
  if (!locked.write_bytes_with_limit(plan_file_name(plan_hash), operations, kPlanFileLimit)) {
    fail(Error::store_failed);
  }
}

// A journal as stored: one flag per record, set when its plan is kept in a
// plan file. A record so kept may carry its operations in memory or not.
struct StoredJournal {
  RestoreJournal journal;
  std::vector<bool> apart;
};

// Removes the plan files that no record of the journal names. Best effort:
// a file left behind is tried again by the next begin or discard.
void sweep_plan_files(const LockedProfiles& locked, const StoredJournal& stored) {
  std::set<std::string> named;
  for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
    if (stored.apart[i]) named.insert(plan_file_name(stored.journal.records[i].plan.plan_hash));
  }
  const int copy = ::fcntl(locked.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(kPlanFilePrefix) && name.ends_with(kPlanFileSuffix) && !named.contains(std::string(name))) {
      stale.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const auto& name : stale) (void)::unlinkat(locked.fd(), name.c_str(), 0);
  if (!stale.empty()) (void)locked.sync();
}

// ---- the journal file ------------------------------------------------------------------------------

StoredJournal read_stored(const LockedProfiles& locked) {
  StoredJournal stored;
  stored.journal = parse_journal_or_fail(read_journal_bytes(locked), &stored.apart);
  return stored;
}

std::string serialized(const StoredJournal& stored) {
  std::string text = journal_text(stored.journal, &stored.apart);
  if (text.size() > kRestoreJournalLimit) fail(Error::store_failed);
  return text;
}

void replace_journal(const LockedProfiles& locked, std::string_view text) {
  if (!locked.write_bytes_with_limit(kRestoreJournalFile, text, kRestoreJournalLimit)) fail(Error::store_failed);
}

StoredJournal load_locked(const LockedProfiles& locked) {
  const auto bytes = read_journal_bytes(locked);
  StoredJournal stored;
  stored.journal = parse_journal_or_fail(bytes, &stored.apart);
  const std::string text = serialized(stored);
  // Repeated reads of a journal in normal form never touch the disk.
  if (!bytes || *bytes != text) replace_journal(locked, text);
  return stored;
}

// The record as answered: with its whole plan.
RestoreTransactionRecord answered(const LockedProfiles& locked, const StoredJournal& stored, std::size_t index) {
  RestoreTransactionRecord record = stored.journal.records.at(index);
  if (stored.apart.at(index) && record.plan.operations.empty()) load_plan_operations(locked, record.plan);
  return record;
}

std::optional<std::size_t> index_of(const StoredJournal& stored, std::string_view project_id) {
  for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
    if (stored.journal.records[i].plan.project_id == project_id) return i;
  }
  return std::nullopt;
}

// ---- one change to one record ---------------------------------------------------------------------

// What one change did to the journal: which record to answer, whether that
// record's `updated_at_unix_ms` is stamped, whether a record was removed.
struct Outcome {
  std::optional<std::size_t> record;
  bool stamp = false;
  bool removed = false;
};

struct Updated {
  std::optional<RestoreTransactionRecord> record;
  bool removed = false;
};

// Whether a transaction answers the record with its plan: a running
// restore's progress needs no answer but success, and reading a large plan
// back at every step would cost what keeping it apart saves.
enum class PlanAnswer { whole, none };

std::int64_t stamp_now() {
  auto now = now_ms();
  if (!now) fail(now.error());
  return *now;
}

// Reads the journal, applies `change` to it and the index of the project's
// record (none when it has none), stamps, and replaces the file. A change
// that fails throws before anything is written.
template <class Change>
RestoreResult<Updated> update_journal(LockWait wait, std::string_view project_id, Change&& change,
                                      PlanAnswer answer = PlanAnswer::whole) {
  return in_store<Updated>(wait, [&](LockedProfiles& locked) -> TxResult<Updated> {
    StoredJournal stored = read_stored(locked);
    const std::optional<std::size_t> found = index_of(stored, project_id);
    const Outcome outcome = change(stored, found);
    if (outcome.stamp) stored.journal.records.at(*outcome.record).updated_at_unix_ms = stamp_now();
    Updated updated;
    updated.removed = outcome.removed;
    if (outcome.record) {
      updated.record = answer == PlanAnswer::whole ? answered(locked, stored, *outcome.record)
                                                   : stored.journal.records.at(*outcome.record);
    }
    replace_journal(locked, serialized(stored));
    // A removed record's plan file goes with it.
    if (outcome.removed) sweep_plan_files(locked, stored);
    return updated;
  });
}

RestoreResult<RestoreTransactionRecord> answer_record(RestoreResult<Updated> updated) {
  if (!updated) return std::unexpected(updated.error());
  if (!updated->record) return std::unexpected(Error::store_failed);
  return std::move(*updated->record);
}

// Not started: no operation ran, so the record may be replaced or dropped.
bool not_started(const RestoreTransactionRecord& record) {
  return (record.status == Status::PREVIEWED || record.status == Status::AUTHORIZED ||
          record.status == Status::BEFORE_STATE_CAPTURED) &&
         record.next_operation_index == 0 && record.completed_operations == 0;
}

bool replaceable(const RestoreTransactionRecord& record) {
  switch (record.status) {
    case Status::COMPLETED:
    case Status::FAILED: return true;
    case Status::PARTIAL:
    case Status::UNKNOWN: return record.terminal_event_hash && record.terminal_event_recorded_at_unix_ms;
    default: return not_started(record);
  }
}

bool allowed_move(Status from, Status to) {
  switch (from) {
    case Status::PREVIEWED: return to == Status::AUTHORIZED;
    case Status::AUTHORIZED: return to == Status::BEFORE_STATE_CAPTURED;
    case Status::BEFORE_STATE_CAPTURED: return to == Status::MUTATING;
    case Status::MUTATING:
    case Status::RECONCILING:
      return to == Status::PARTIAL || to == Status::FAILED || to == Status::UNKNOWN ||
             (from == Status::MUTATING ? to == Status::RECONCILING : to == Status::VERIFIED);
    case Status::VERIFIED: return to == Status::COMPLETED;
    default: return false;
  }
}

RestoreTransactionRecord& existing(StoredJournal& stored, std::optional<std::size_t> found) {
  if (!found) fail(Error::invalid);
  return stored.journal.records[*found];
}

// ---- begin --------------------------------------------------------------------------------------------

// The number of operations a plan's counts add up to (its operations need
// not be in memory).
std::uint64_t operation_count(const RestorePlanV0& plan) {
  return plan.create_count + plan.replace_count + plan.delete_count + plan.remove_directory_count +
         plan.ensure_directory_count + plan.mode_update_count;
}

// The journal's size once every record that may still change has grown to
// its largest form: the longest status name, both counters at the plan's
// length, an error code (every code is far shorter than the 64 bytes allowed
// here), an undo link, its closing event and the widest times.
std::size_t grown_size(StoredJournal stored) {
  for (RestoreTransactionRecord& record : stored.journal.records) {
    if (record.terminal_event_hash) continue;
    record.status = Status::BEFORE_STATE_CAPTURED;
    record.next_operation_index = operation_count(record.plan);
    record.completed_operations = operation_count(record.plan);
    record.last_error = std::string(64, 'e');
    if (!record.undoes_restore_id) record.undoes_restore_id = std::string(64, '0');
    record.terminal_event_hash = std::string(64, '0');
    record.terminal_event_recorded_at_unix_ms = std::numeric_limits<std::int64_t>::max();
    record.updated_at_unix_ms = std::numeric_limits<std::int64_t>::max();
  }
  return journal_text(stored.journal, &stored.apart).size();
}

// Removes the record at `index` with its flag.
void erase_record(StoredJournal& stored, std::size_t index) {
  stored.journal.records.erase(stored.journal.records.begin() + static_cast<std::ptrdiff_t>(index));
  stored.apart.erase(stored.apart.begin() + static_cast<std::ptrdiff_t>(index));
}

// Drops the project's record, which must be finished or unstarted.
void drop_replaceable(StoredJournal& stored, std::string_view project_id) {
  for (const auto& record : stored.journal.records) {
    if (record.plan.project_id == project_id && !replaceable(record)) fail(Error::conflict);
  }
  for (std::size_t i = stored.journal.records.size(); i-- > 0;) {
    if (stored.journal.records[i].plan.project_id == project_id) erase_record(stored, i);
  }
}

RestoreTransactionRecord fresh_preview(const RestorePlanV0& plan, std::string_view restore_id,
                                       std::optional<std::string_view> undoes_restore_id) {
  RestoreTransactionRecord record;
  record.schema_version = std::string(kJournalSchemaV1);
  record.restore_id = std::string(restore_id);
  if (undoes_restore_id) record.undoes_restore_id = std::string(*undoes_restore_id);
  record.plan = plan;
  record.status = Status::PREVIEWED;
  record.updated_at_unix_ms = stamp_now();
  return record;
}

// Adds a record in bytewise order of project ids. Equal ids cannot occur, so
// the order is the stable one.
void insert_in_order(StoredJournal& stored, RestoreTransactionRecord record, bool apart) {
  std::vector<std::pair<RestoreTransactionRecord, bool>> ordered;
  ordered.reserve(stored.journal.records.size() + 1);
  for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
    ordered.emplace_back(std::move(stored.journal.records[i]), stored.apart[i]);
  }
  ordered.emplace_back(std::move(record), apart);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first.plan.project_id < b.first.plan.project_id;
  });
  stored.journal.records.clear();
  stored.apart.clear();
  for (auto& [r, flag] : ordered) {
    stored.journal.records.push_back(std::move(r));
    stored.apart.push_back(flag);
  }
}

RestoreResult<RestoreTransactionRecord> begin_validated(const RestorePlanV0& plan, std::string_view restore_id,
                                                        std::optional<std::string_view> undoes_restore_id) {
  // Decided before the lock is taken; the text is written only when kept apart.
  const std::string operations = operations_text(plan.operations);
  const bool apart = operations.size() > kInlineOperationsLimit;
  return in_store<RestoreTransactionRecord>(
      LockWait::none, [&](LockedProfiles& locked) -> TxResult<RestoreTransactionRecord> {
        StoredJournal stored = read_stored(locked);
        drop_replaceable(stored, plan.project_id);
        RestoreTransactionRecord record = fresh_preview(plan, restore_id, undoes_restore_id);
        insert_in_order(stored, record, apart);
        // A record that fits now but cannot grow to its end would stop its
        // restore half done, or another project's, at a later journal write.
        if (grown_size(stored) > kRestoreJournalLimit) fail(Error::store_failed);
        const std::string text = serialized(stored);
        if (apart) write_plan_file(locked, plan.plan_hash, operations);
        replace_journal(locked, text);
        sweep_plan_files(locked, stored);
        return record;
      });
}

// ---- the other changes ------------------------------------------------------------------------------

RestoreResult<std::optional<RestoreTransactionRecord>> load_record(LockWait wait, std::string_view project_id) {
  using Answer = std::optional<RestoreTransactionRecord>;
  if (!text::valid_project_id(project_id)) return std::unexpected(Error::invalid);
  return in_store<Answer>(wait, [&](LockedProfiles& locked) -> TxResult<Answer> {
    const StoredJournal stored = load_locked(locked);
    if (auto found = index_of(stored, project_id)) return Answer(answered(locked, stored, *found));
    return Answer();
  });
}

RestoreResult<Updated> progress_update(std::string_view project_id, std::string_view plan_hash,
                                       std::uint64_t next_operation_index, std::uint64_t completed_operations,
                                       RestoreTransactionStatus status, std::optional<std::string_view> last_error,
                                       PlanAnswer answer) {
  return update_journal(
      LockWait::busy, project_id,
      [&](StoredJournal& stored, std::optional<std::size_t> found) {
        RestoreTransactionRecord& record = existing(stored, found);
        if (record.plan.plan_hash != plan_hash) fail(Error::conflict);
        record.next_operation_index = next_operation_index;
        record.completed_operations = completed_operations;
        record.status = status;
        record.last_error = last_error ? std::optional<std::string>(*last_error) : std::nullopt;
        return Outcome{found, true, false};
      },
      answer);
}

}  // namespace

RestoreResult<void> note_progress(std::string_view project_id, std::string_view plan_hash, std::uint64_t done,
                                  RestoreTransactionStatus status, std::optional<std::string_view> last_error) {
  auto updated = progress_update(project_id, plan_hash, done, done, status, last_error, PlanAnswer::none);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace detail

using namespace detail;

RestoreResult<RestoreJournal> load_journal(const ProfileStore& store) {
  return guarded([&]() -> RestoreResult<RestoreJournal> {
    auto result = store.transaction([&](LockedProfiles& locked) -> TxResult<RestoreJournal> {
      StoredJournal stored = load_locked(locked);
      for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
        if (stored.apart[i]) load_plan_operations(locked, stored.journal.records[i].plan);
      }
      return std::move(stored.journal);
    });
    if (!result) return std::unexpected(result.error().kind);
    return std::move(*result);
  });
}

RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction(std::string_view project_id) {
  return load_record(LockWait::none, project_id);
}

RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction_waiting(
    std::string_view project_id) {
  return load_record(LockWait::busy, project_id);
}

RestoreResult<RestoreTransactionRecord> begin_restore_transaction(const RestorePlanV0& plan,
                                                                  const RestoreIdReader& id_source) {
  if (auto valid = validate_plan(plan); !valid) return std::unexpected(valid.error());
  const auto source = id_source();
  if (!source) return std::unexpected(Error::store_failed);
  const std::string restore_id = new_restore_id(plan, *source);
  return begin_validated(plan, restore_id, std::nullopt);
}

RestoreResult<RestoreTransactionRecord> begin_restore_transaction_with_undo(
    const RestorePlanV0& plan, std::string_view restore_id, std::optional<std::string_view> undoes_restore_id) {
  if (auto valid = validate_plan(plan); !valid) return std::unexpected(valid.error());
  if (!hash::valid_hash_text(restore_id) || (undoes_restore_id && !hash::valid_hash_text(*undoes_restore_id))) {
    return std::unexpected(Error::invalid);
  }
  return begin_validated(plan, restore_id, undoes_restore_id);
}

RestoreResult<RestoreTransactionRecord> transition_restore_transaction(std::string_view project_id,
                                                                       std::string_view plan_hash,
                                                                       RestoreTransactionStatus status) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(plan_hash)) return std::unexpected(Error::invalid);
  return answer_record(
      update_journal(LockWait::busy, project_id, [&](StoredJournal& stored, std::optional<std::size_t> found) {
        RestoreTransactionRecord& record = existing(stored, found);
        if (record.plan.plan_hash != plan_hash) fail(Error::conflict);
        if (!allowed_move(record.status, status)) fail(Error::conflict);
        record.status = status;
        return Outcome{found, true, false};
      }));
}

RestoreResult<RestoreTransactionRecord> persist_progress(std::string_view project_id, std::string_view plan_hash,
                                                         std::uint64_t next_operation_index,
                                                         std::uint64_t completed_operations,
                                                         RestoreTransactionStatus status,
                                                         std::optional<std::string_view> last_error) {
  return answer_record(progress_update(project_id, plan_hash, next_operation_index, completed_operations, status,
                                       last_error, PlanAnswer::whole));
}

RestoreResult<RestoreTransactionRecord> mark_restore_as_undo(std::string_view project_id,
                                                             std::string_view restore_id,
                                                             std::string_view undoes_restore_id) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(restore_id) ||
      !hash::valid_hash_text(undoes_restore_id)) {
    return std::unexpected(Error::invalid);
  }
  return answer_record(
      update_journal(LockWait::none, project_id, [&](StoredJournal& stored, std::optional<std::size_t> found) {
        RestoreTransactionRecord& record = existing(stored, found);
        if (record.restore_id != restore_id || record.status != Status::PREVIEWED ||
            record.next_operation_index != 0 || record.completed_operations != 0 || record.undoes_restore_id) {
          fail(Error::conflict);
        }
        record.undoes_restore_id = std::string(undoes_restore_id);
        return Outcome{found, true, false};
      }));
}

RestoreResult<RestoreTransactionRecord> record_terminal_event(std::string_view project_id,
                                                              std::string_view restore_id,
                                                              std::string_view event_hash,
                                                              std::int64_t recorded_at_unix_ms) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(restore_id) ||
      !hash::valid_hash_text(event_hash) || recorded_at_unix_ms <= 0) {
    return std::unexpected(Error::invalid);
  }
  return answer_record(
      update_journal(LockWait::busy, project_id, [&](StoredJournal& stored, std::optional<std::size_t> found) {
        RestoreTransactionRecord& record = existing(stored, found);
        if (record.restore_id != restore_id) fail(Error::conflict);
        if (!record.terminal_event_hash) {
          if (record.terminal_event_recorded_at_unix_ms) fail(Error::conflict);
          record.terminal_event_hash = std::string(event_hash);
          record.terminal_event_recorded_at_unix_ms = recorded_at_unix_ms;
          return Outcome{found, true, false};
        }
        // The same event again: answered unchanged, so a retry after a lost
        // answer succeeds.
        if (!record.terminal_event_recorded_at_unix_ms || *record.terminal_event_hash != event_hash) {
          fail(Error::conflict);
        }
        return Outcome{found, false, false};
      }));
}

RestoreResult<bool> discard_restore_preview(std::string_view project_id) {
  if (!text::valid_project_id(project_id)) return std::unexpected(Error::invalid);
  auto updated =
      update_journal(LockWait::none, project_id, [&](StoredJournal& stored, std::optional<std::size_t> found) {
        if (!found) return Outcome{};
        if (!not_started(stored.journal.records[*found])) fail(Error::conflict);
        erase_record(stored, *found);
        return Outcome{std::nullopt, false, true};
      });
  if (!updated) return std::unexpected(updated.error());
  return updated->removed;
}

}  // namespace pavo::vellum_restore
