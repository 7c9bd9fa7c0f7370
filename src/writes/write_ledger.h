// The write ledger: the durable record of every file write that the write
// pipeline performs for an assistant. One event per write, stored PENDING
// before the project folder is touched and brought to WRITTEN afterwards, or
// to FAILED when the write was refused before it changed anything; all in
// one JSON file of the profile store that is read and rewritten whole under
// the store's lock. A write whose outcome is unknown stays PENDING.
//
// When the file cannot be stored even after a retry, a marker file next to
// it blocks the ledger for good: every operation that touches the store then
// refuses until the marker is removed by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavo {

enum class LedgerStatus : std::uint8_t {
  PENDING = 0,  // begun, not confirmed; unresolved whether or not `error` is set
  WRITTEN = 1,  // executed and the file's state recorded
  FAILED = 2,   // refused before it changed anything; resolved, `error` holds the code
};

std::string_view status_text(LedgerStatus status);

// One write. Field order is the key order of the file.
struct LedgerEvent {
  std::string event_id;  // 64 lowercase hex, from new_event_id
  std::string operation_id;
  std::uint64_t timestamp_ms = 0;
  std::string connection_id;  // 64 lowercase hex
  std::string project_id;
  std::optional<std::string> room_lease_id;  // 64 lowercase hex
  std::string relative_path;
  std::string operation;  // create_file, code_edit, delete_file, mkdir
  std::uint64_t registry_version = 0;
  std::string grant_transaction_hash;  // 64 lowercase hex
  std::string intended_operation;      // compact JSON text
  std::optional<std::string> expected_before_hash;
  LedgerStatus status = LedgerStatus::PENDING;
  std::optional<std::string> actual_after_hash;
  std::optional<std::string> error;
  std::optional<std::string> recovery_ref;

  bool operator==(const LedgerEvent&) const = default;
};

// The whole content of the ledger file.
struct LedgerFile {
  std::uint32_t schema_version = 1;
  std::vector<LedgerEvent> events;  // in the order in which they were first stored

  bool operator==(const LedgerFile&) const = default;
};

enum class LedgerError : std::uint8_t {
  invalid = 0,
  conflict = 1,
  capacity_exceeded = 2,
  write_failed = 3,
};

std::string_view code(LedgerError error);

namespace write_ledger {

inline constexpr std::uint32_t kSchemaVersion = 1;
// The event limit; the byte limit is kWriteLedgerLimit. The Env's
// `write_ledger_limits` lowers both, so that tests can fill the ledger
// without writing 20 MiB files.
inline constexpr std::size_t kMaxEvents = 4096;
inline constexpr std::size_t kMaxIntendedOperationBytes = 1048576;
inline constexpr std::size_t kMaxNoteBytes = 512;  // `error` and `recovery_ref`
inline constexpr std::size_t kMaxRelativePathBytes = 4096;
inline constexpr std::string_view kBlockedMarkerContent = "blocked\n";
// How long `begin` and `update` keep trying while another holder has the
// profile store's lock; a lock held that long counts as a failed store.
inline constexpr int kBusyRetryWindowMs = 2000;

enum class StoreMode { begin, update };

std::expected<std::string, LedgerError> new_event_id();
std::expected<void, LedgerError> validate_event(const LedgerEvent& event);
bool same_identity(const LedgerEvent& a, const LedgerEvent& b);

// The bytes of the ledger file, or nothing when the file is missing.
std::expected<LedgerFile, LedgerError> parse(const std::optional<std::string>& bytes);
std::expected<std::string, LedgerError> serialize_for_store(const LedgerFile& file);

std::expected<bool, LedgerError> blocked();
void mark_blocked_best_effort();

// One attempt; nothing is retried.
std::expected<void, LedgerError> store_event_once(const LedgerEvent& event, StoreMode mode);

// Records a new write (the event must be PENDING).
std::expected<void, LedgerError> begin(const LedgerEvent& event);
// Replaces the stored copy of the event (same identity). A resolved event
// (WRITTEN or FAILED) keeps its status: it may only be stored again as it is.
std::expected<void, LedgerError> update(const LedgerEvent& event);

std::expected<bool, LedgerError> target_has_unresolved_in_room(std::string_view project_id,
                                                               std::string_view room_lease_id,
                                                               std::string_view relative_path);

// Every stored WRITTEN event in file order. Failures print one
// "VELLUM_WRITE_LEDGER_UNAVAILABLE phase=..." line to standard error.
std::expected<std::vector<LedgerEvent>, LedgerError> written_events();

// Whether a WRITTEN event is already held by the project-history ledger.
// The ledger sits above this module, so the application wires its check in
// at start-up. When the file would pass its event count or byte limit,
// FAILED events and WRITTEN events for which the check answers true are
// dropped, oldest first, to make room: nothing reads a FAILED event back.
// PENDING events and WRITTEN events the check does not confirm are never
// dropped; without a check only FAILED events are.
using RecordedCheck = std::function<bool(const LedgerEvent&)>;
void set_recorded_check(RecordedCheck check);

}  // namespace write_ledger
}  // namespace pavo
