// The restore module's codes and texts, its small rules, and restore ids.
// The plan, the journal's form, the journal transactions and execution each
// have a file of their own (see vellum_restore_internal.h).
#include "restore/vellum_restore.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <initializer_list>

#include "core/clock.h"
#include "core/hash.h"
#include "restore/vellum_restore_internal.h"

namespace pavo {

// Turns the restore enums into their stored texts and back, and derives restore ids by hashing.
// Texts and enum values are matched by exact comparison or by array position, so a changed
// spelling or order changes what is written and what can be read back. Both id functions put their
// values on separate lines and hash the result; the id for a new restore also takes in a process
// id and time, which the caller reads beforehand.
std::string_view code(RestoreError error) {
  switch (error) {
    case RestoreError::invalid: return "vellum_restore_invalid";
    case RestoreError::conflict: return "vellum_restore_conflict";
    case RestoreError::store_failed: return "vellum_restore_store_failed";
    case RestoreError::integrity_failed: return "vellum_restore_integrity_failed";
    case RestoreError::authorization_denied: return "vellum_restore_authorization_denied";
    case RestoreError::mutation_failed: return "vellum_restore_mutation_failed";
    case RestoreError::protected_path_blocked: return "pavo_protected_path_blocked";
    case RestoreError::protection_policy_unavailable: return "pavo_protection_policy_unavailable";
  }
  // Reached only for a number outside the enum, which is reported as a store failure.
  return "vellum_restore_store_failed";
}

std::string_view restore_scope_text(RestoreScope scope) { return scope == RestoreScope::SUBSET ? "SUBSET" : "FULL"; }

std::optional<RestoreScope> parse_restore_scope(std::string_view text) {
  if (text == "FULL") return RestoreScope::FULL;
  if (text == "SUBSET") return RestoreScope::SUBSET;
  return std::nullopt;
}

namespace {

// Each text sits at the index equal to its enum value, and both conversions below rely on that:
// MUTATING is 3, so it is the fourth text.
constexpr std::array<std::string_view, 10> kStatusTexts = {
    "PREVIEWED", "AUTHORIZED", "BEFORE_STATE_CAPTURED", "MUTATING", "RECONCILING",
    "VERIFIED",  "COMPLETED",  "PARTIAL",               "FAILED",   "UNKNOWN"};

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared statuses.
std::string_view restore_status_text(RestoreTransactionStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<RestoreTransactionStatus> parse_restore_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<RestoreTransactionStatus>(i);
  }
  return std::nullopt;
}

bool is_terminal(RestoreTransactionStatus status) {
  using S = RestoreTransactionStatus;
  return status == S::COMPLETED || status == S::PARTIAL || status == S::FAILED || status == S::UNKNOWN;
}

namespace vellum_restore {

// ==== rules and helpers ============================================================================

bool valid_relative_path(std::string_view path) {
  return vellum_state_store::normalize_relative_path(path).has_value();
}

RestoreResult<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(RestoreError::store_failed);
  return *now;
}

std::string sha256(std::string_view bytes) { return hash::sha256_hex(bytes); }

// ==== restore ids =========================================================================================

namespace {

__extension__ using Uint128 = unsigned __int128;

// Collects digits from the lowest up and reverses them: 120 gives "021", then "120". The loop body
// runs once even for zero, which yields "0".
std::string decimal(Uint128 value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

// The separator depends on text already being present, so the first line must not be empty; both
// callers start with the tag.
std::string joined_id(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const auto line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return sha256(text);
}

}  // namespace

std::string new_restore_id(const RestorePlanV0& plan, const RestoreIdSource& source) {
  // Widening before the multiplication keeps large second counts from wrapping at 64 bits. 2
  // seconds and 5 nanoseconds give 2000000005.
  const Uint128 nanos = static_cast<Uint128>(source.seconds) * 1000000000u + source.nanoseconds;
  return joined_id({kRestoreIdTag, "new", plan.project_id, plan.plan_hash, std::to_string(plan.created_at_unix_ms),
                    std::to_string(source.process_id), decimal(nanos)});
}

// Without a process id or clock reading, the same stored plan yields the same id on every read.
std::string legacy_restore_id(const RestorePlanV0& plan) {
  return joined_id({kRestoreIdTag, "legacy", plan.project_id, plan.plan_hash, std::to_string(plan.created_at_unix_ms)});
}

std::optional<RestoreIdSource> current_restore_id_source() {
  struct timespec ts {};
  // Negative seconds are refused here because the cast to unsigned below would turn them into a
  // huge count.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return RestoreIdSource{static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(ts.tv_sec),
                         static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace vellum_restore
}  // namespace pavo
