/*
 * Turns a finished restore into a closing event in the event ledger, and reads such events back as
 * a history that says which restores were undone and which can still be. Writing runs through
 * ensure_terminal_event, which builds the event, stores it, links the state roots to its hash and
 * last records that hash on the transaction. Reading runs through history, which first folds the
 * undo events into a map keyed by the restore they undo and then builds one entry per terminal
 * event. The two paths meet in the evidence object: terminal_event writes its keys and entry_of
 * parses them strictly, so a change to one needs the other. Nothing is cached here between calls,
 * and failures travel as text codes in HistoryOutcome.
 */
#include "restore/vellum_restore_history.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "core/clock.h"
#include "states/vellum_state_store.h"

namespace pavo::vellum_restore_history {
namespace {

using json::Json;
using Status = RestoreTransactionStatus;

// Undo events share this prefix, which is how undo_projections picks them out; status_of_action
// matches whole names, so an undo event never becomes a history entry of its own.
constexpr std::string_view kUndoPrefix = "restore.undo.";
constexpr std::string_view kUndoCompleted = "restore.undo.completed";
constexpr std::string_view kCompleted = "restore.completed";

std::unexpected<std::string> failure(std::string_view code_text) { return std::unexpected(std::string(code_text)); }

// Works for any error type that has a `code` overload, so errors of the event store, the state
// store and the restore journal all become the same kind of text failure.
template <class E>
std::unexpected<std::string> failure_of(E error) {
  return std::unexpected(std::string(code(error)));
}

// The member `key` of an object, or nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts nullptr, so the result of member can be passed straight in; a missing key and a value of
// another type both compare as false.
bool text_is(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A non-negative JSON integer up to 2^64-1.
HistoryOutcome<std::uint64_t> count_field(const Json& evidence, std::string_view key) {
  const Json* value = member(evidence, key);
  if (value == nullptr) return failure(kInvalid);
  // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
  // reading 2^63 or more as int64 would turn it negative and reject a valid count.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // Reached by negative integers, floating-point numbers such as 3.0, and non-numbers; none of
  // them is rounded or converted.
  return failure(kInvalid);
}

// What the newest undo event says of one undone restore.
struct UndoProjection {
  std::string action;
  std::string event_hash;
  std::int64_t occurred_at_ms = 0;
};

// Maps the id of each undone restore to the one undo event that speaks for it. Events that are not
// undo events, or that name no undone restore, are skipped, but an undo event with an unreadable
// time fails the whole call.
HistoryOutcome<std::map<std::string, UndoProjection>> undo_projections(const std::vector<RestoreTruthEvent>& events) {
  std::map<std::string, UndoProjection> undone;
  for (const auto& event : events) {
    const Json* action = member(event.truth, "action");
    if (action == nullptr || !action->is_string()) continue;
    const std::string& text = action->get_ref<const std::string&>();
    if (text.size() < kUndoPrefix.size() || !text.starts_with(kUndoPrefix)) continue;
    auto undone_id = undo_relation(event.truth);
    if (!undone_id) continue;
    auto at = occurred_at_ms(event.truth);
    if (!at) return std::unexpected(at.error());
    UndoProjection projection{text, event.event_hash, *at};
    // try_emplace leaves an existing slot alone, so the first event seen for a restore wins unless
    // the next condition replaces it. For example, with a failed undo seen first and a completed
    // one after it, the slot ends as completed, and later events no longer change it.
    auto [slot, inserted] = undone.try_emplace(*undone_id, projection);
    // Newest first: a restore keeps its completed undo when it has one, else
    // its newest undo event.
    if (!inserted && slot->second.action != kUndoCompleted && text == kUndoCompleted) slot->second = projection;
  }
  return undone;
}

// The status an entry starts with. nullopt means the action does not close a plain restore, and
// entry_of then skips the event instead of failing.
std::optional<std::string> status_of_action(std::string_view action) {
  if (action == kCompleted) return "COMPLETED";
  if (action == "restore.partial") return "PARTIAL";
  if (action == "restore.failed") return "FAILED";
  if (action == "restore.unknown") return "UNKNOWN";
  return std::nullopt;
}

// Any undo action not listed here still yields a status, UNKNOWN, so an unfamiliar undo event does
// not break the history.
std::string undo_status_of(std::string_view action) {
  if (action == "restore.undo.blocked") return "BLOCKED";
  if (action == kUndoCompleted) return "COMPLETED";
  if (action == "restore.undo.failed") return "FAILED";
  return "UNKNOWN";
}

// The current record allows an undo only when it is settled: no restore of
// the project is running or waiting to be finished.
bool record_allows_undo(const std::optional<RestoreTransactionRecord>& current) {
  // With no current record nothing can be in progress. PARTIAL and UNKNOWN are terminal for
  // terminal_outcome but do not count as settled here, so they block undo for every entry in the
  // list.
  if (!current) return true;
  return current->status == Status::VERIFIED || current->status == Status::COMPLETED ||
         current->status == Status::FAILED;
}

// Returns the first evidence element of this kind, as a pointer into `truth`. Elements of other
// kinds may stand before it.
const Json* restore_evidence(const Json& truth) {
  const Json* refs = member(truth, "evidence_refs");
  if (refs == nullptr || !refs->is_array()) return nullptr;
  for (const Json& element : *refs) {
    if (text_is(member(element, "kind"), "restore_transaction")) return &element;
  }
  return nullptr;
}

// A failed verification counts as not restorable and is not passed on as an error, so a damaged or
// missing state costs an entry its undo option but does not fail the history.
bool before_state_restorable(std::string_view project_id, std::string_view root) {
  auto verified = vellum_state_store::verify_state(project_id, root);
  return verified && verified->availability == StateAvailability::restorable;
}

// One terminal event as an entry; nothing for an event that is not one.
HistoryOutcome<std::optional<RestoreHistoryEntry>> entry_of(std::string_view project_id, const RestoreTruthEvent& event,
                                                            const std::map<std::string, UndoProjection>& undone,
                                                            bool record_allows) {
  const Json* action = member(event.truth, "action");
  if (action == nullptr || !action->is_string()) return std::nullopt;
  const std::string& action_text = action->get_ref<const std::string&>();
  auto status = status_of_action(action_text);
  if (!status) return std::nullopt;

  const Json* evidence = restore_evidence(event.truth);
  if (evidence == nullptr) return failure(kInvalid);

  RestoreHistoryEntry entry;
  entry.status = *status;
  auto restore_id = text_field(*evidence, "restore_id");
  if (!restore_id) return std::unexpected(restore_id.error());
  entry.restore_id = std::move(*restore_id);
  const Json* scope = member(*evidence, "scope");
  if (!text_is(scope, "FULL") && !text_is(scope, "SUBSET")) return failure(kInvalid);
  entry.scope = scope->get<std::string>();
  auto paths = selected_paths(*evidence);
  if (!paths) return std::unexpected(paths.error());
  // Sorting gives the paths a stable order for output and puts equal ones side by side, which
  // adjacent_find needs to detect duplicates.
  std::sort(paths->begin(), paths->end());
  if (std::adjacent_find(paths->begin(), paths->end()) != paths->end()) return failure(kInvalid);
  // Scope and paths must agree: FULL goes with an empty list and SUBSET with at least one path.
  // FULL with one path compares true != false and is rejected; SUBSET with none compares false !=
  // true and is rejected too.
  if ((entry.scope == "FULL") != paths->empty()) return failure(kInvalid);
  entry.selected_paths = std::move(*paths);
  auto before = text_field(*evidence, "before_restore_state_root");
  if (!before) return std::unexpected(before.error());
  entry.before_restore_state_root = std::move(*before);
  auto target = text_field(*evidence, "target_state_root");
  if (!target) return std::unexpected(target.error());
  entry.target_state_root = std::move(*target);
  // A missing key and an explicit null both mean that no resulting state is known; any other value
  // must be a non-empty string.
  if (const Json* resulting = member(*evidence, "resulting_state_root");
      resulting != nullptr && !resulting->is_null()) {
    auto text = text_field(*evidence, "resulting_state_root");
    if (!text) return std::unexpected(text.error());
    entry.resulting_state_root = std::move(*text);
  }

  // Only a completed undo changes the status to UNDONE. After a failed or blocked undo the restore
  // keeps its own status and undo_status tells of the attempt, so undo_available can still be
  // true.
  if (auto found = undone.find(entry.restore_id); found != undone.end()) {
    entry.undo_status = undo_status_of(found->second.action);
    entry.undo_event_hash = found->second.event_hash;
    if (found->second.action == kUndoCompleted) {
      entry.status = "UNDONE";
      entry.undo_completed_at_unix_ms = found->second.occurred_at_ms;
    }
  }

  const bool completed = action_text == kCompleted;
  // The && keeps the state store from being asked about restores that did not complete, since
  // these cannot be undone anyway.
  const bool restorable = completed && before_state_restorable(project_id, entry.before_restore_state_root);

  auto at = occurred_at_ms(event.truth);
  if (!at) return std::unexpected(at.error());
  entry.occurred_at_unix_ms = *at;
  // Each pair ties a JSON key to the field of the local `entry` it fills; the loop stops at the
  // first missing or malformed count.
  for (auto [key, out] :
       {std::pair{"operation_count", &entry.operation_count}, std::pair{"create_count", &entry.create_count},
        std::pair{"replace_count", &entry.replace_count}, std::pair{"delete_count", &entry.delete_count},
        std::pair{"mode_update_count", &entry.mode_update_count}}) {
    auto n = count_field(*evidence, key);
    if (!n) return std::unexpected(n.error());
    *out = *n;
  }
  auto verification = text_field(*evidence, "verification_status");
  if (!verification) return std::unexpected(verification.error());
  entry.verification_status = std::move(*verification);

  // Four conditions must hold together: the restore completed, no completed undo exists, the
  // current record is settled, and the state from before the restore can still be restored. The
  // status test works only because the undo map was applied above.
  entry.undo_available = completed && entry.status != "UNDONE" && record_allows && restorable;
  entry.restore_event_hash = event.event_hash;
  return entry;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

HistoryOutcome<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return failure(kTimeFailed);
  return *now;
}

// An empty string is treated like a missing one, so a caller that gets a value can rely on at
// least one character.
HistoryOutcome<std::string> text_field(const json::Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return failure(kInvalid);
  }
  return value->get<std::string>();
}

// Reads the decimal text that terminal_event writes with std::to_string. Only values from 1 to
// 2^63-1 are accepted.
HistoryOutcome<std::int64_t> occurred_at_ms(const json::Json& truth) {
  const Json* value = member(truth, "occurred_at");
  if (value == nullptr || !value->is_string()) return failure(kInvalid);
  std::string_view text = value->get_ref<const std::string&>();
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus. "+5" gives 5,
  // "-5" is refused further down, and "+-5" fails the digits check because one sign at most is
  // removed.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return failure(kInvalid);
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars reports an error when the digits exceed 64 bits. Values that fit in uint64 but not
  // in int64, such as 9223372036854775808, pass here and are caught by the next check.
  if (error != std::errc{} || end != text.data() + text.size()) return failure(kInvalid);
  if (negative || magnitude == 0 || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return failure(kInvalid);
  }
  return static_cast<std::int64_t>(magnitude);
}

// An empty array is valid and gives an empty vector. Whether that suits the scope is decided in
// entry_of, which also checks for duplicates.
HistoryOutcome<std::vector<std::string>> selected_paths(const json::Json& evidence) {
  const Json* list = member(evidence, "selected_paths");
  if (list == nullptr || !list->is_array()) return failure(kInvalid);
  std::vector<std::string> paths;
  for (const Json& element : *list) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) return failure(kInvalid);
    paths.push_back(element.get<std::string>());
  }
  return paths;
}

// Gives the id of the restore that this event undoes, from the first relation with a usable ref. A
// matching relation with an empty or non-string ref is passed over and the search goes on.
std::optional<std::string> undo_relation(const json::Json& truth) {
  const Json* relations = member(truth, "relations");
  if (relations == nullptr || !relations->is_array()) return std::nullopt;
  for (const Json& element : *relations) {
    if (!text_is(member(element, "kind"), "undoes_restore")) continue;
    const Json* ref = member(element, "ref");
    if (ref != nullptr && ref->is_string() && !ref->get_ref<const std::string&>().empty())
      return ref->get<std::string>();
  }
  return std::nullopt;
}

// The action and result a closing event carries. With undoes_restore_id set, PARTIAL, FAILED and
// UNKNOWN share the action "restore.undo.failed", so the history reports each of them as a FAILED
// undo; an UNKNOWN one still differs in its result. Statuses outside these four give kNotTerminal.
HistoryOutcome<TerminalOutcome> terminal_outcome(const RestoreTransactionRecord& record) {
  const bool undo = record.undoes_restore_id.has_value();
  switch (record.status) {
    case Status::COMPLETED: return TerminalOutcome{undo ? "restore.undo.completed" : "restore.completed", "success"};
    case Status::PARTIAL: return TerminalOutcome{undo ? "restore.undo.failed" : "restore.partial", "failed"};
    case Status::FAILED: return TerminalOutcome{undo ? "restore.undo.failed" : "restore.failed", "failed"};
    case Status::UNKNOWN: return TerminalOutcome{undo ? "restore.undo.failed" : "restore.unknown", "unknown"};
    default: return failure(kNotTerminal);
  }
}

// Builds the event without storing anything. `recorded_at_unix_ms` is when the event is written,
// while occurred_at comes from the record's last update, so a late retry does not shift the time
// shown in the history.
HistoryOutcome<CanonicalEventInput> terminal_event(const RestoreTransactionRecord& record,
                                                   std::optional<std::string_view> resulting_state_root,
                                                   std::int64_t recorded_at_unix_ms) {
  auto outcome = terminal_outcome(record);
  if (!outcome) return std::unexpected(outcome.error());
  const bool completed = record.status == Status::COMPLETED;
  // A completed restore must name the state it produced; for the other outcomes the root is
  // optional and its absence is written as null.
  if (completed && !resulting_state_root) return failure(kResultStateMissing);
  const RestorePlanV0& plan = record.plan;

  CanonicalEventInput in;
  // Derived only from the restore id and the action, so every attempt for the same outcome gets
  // the same identity. ensure_terminal_event builds the same string to look up a stored event, and
  // the two must stay equal or a retry would miss it.
  const std::string producer_event_id = record.restore_id + ":" + outcome->action;
  in.event_id = std::string(kEventIdPrefix) + producer_event_id;
  in.project_id = plan.project_id;
  in.occurred_at = std::to_string(record.updated_at_unix_ms);
  in.recorded_at = std::to_string(recorded_at_unix_ms);
  in.action = outcome->action;
  in.result = outcome->result;
  // A plan without selected paths leaves target_refs empty.
  for (const auto& path : plan.selected_paths)
    in.target_refs.push_back(Json{{"kind", "workspace_path"}, {"ref", path}});
  in.state_refs.push_back(Json{{"kind", "before_restore_state"}, {"ref", plan.before_restore_state_root}});
  in.state_refs.push_back(Json{{"kind", "target_restore_state"}, {"ref", plan.target_state_root}});
  if (resulting_state_root) {
    in.state_refs.push_back(Json{{"kind", "resulting_restore_state"}, {"ref", std::string(*resulting_state_root)}});
  }
  // Renaming or dropping a key here breaks reading: entry_of and recent_closing_events fail on a
  // missing required key, and one such failure fails their whole result.
  Json evidence = Json::object();
  evidence["kind"] = "restore_transaction";
  evidence["restore_id"] = record.restore_id;
  evidence["undoes_restore_id"] = optional_text(record.undoes_restore_id);
  evidence["plan_hash"] = plan.plan_hash;
  evidence["scope"] = std::string(restore_scope_text(plan.scope));
  evidence["selected_paths"] = plan.selected_paths;
  evidence["operation_count"] = static_cast<std::uint64_t>(plan.operations.size());
  evidence["create_count"] = plan.create_count;
  evidence["replace_count"] = plan.replace_count;
  evidence["delete_count"] = plan.delete_count;
  evidence["mode_update_count"] = plan.mode_update_count;
  evidence["before_restore_state_root"] = plan.before_restore_state_root;
  evidence["target_state_root"] = plan.target_state_root;
  evidence["resulting_state_root"] = resulting_state_root ? Json(std::string(*resulting_state_root)) : Json(nullptr);
  evidence["verification_status"] = completed ? "VERIFIED" : "NOT_VERIFIED";
  in.evidence_refs.push_back(std::move(evidence));
  // undo_relation reads this relation, not the undoes_restore_id in the evidence, to pair an undo
  // with its restore.
  if (record.undoes_restore_id) {
    in.relations.push_back(Json{{"kind", "undoes_restore"}, {"ref", *record.undoes_restore_id}});
  }
  in.sensitivity = "internal";
  in.identity.producer_type = std::string(kProducerType);
  in.identity.producer_instance_id = plan.project_id;
  in.identity.producer_event_id = producer_event_id;
  in.producer = Json{{"id", plan.project_id}, {"kind", std::string(kProducerType)}, {"version", "1"}};
  in.actor = Json{{"kind", "local_user"}};
  return in;
}

// Tells whether each closing event this plan could lead to stays within the ledger's size limit,
// by building trial events that are never stored. Any failure, including a thrown exception,
// counts as not fitting.
bool terminal_events_fit(const RestorePlanV0& plan) {
  try {
    // The largest forms: every id and root at its full length, both times
    // at their widest, an undo relation, and a resulting state.
    const std::string full_hash(64, 'f');
    RestoreTransactionRecord record;
    record.restore_id = full_hash;
    record.plan = plan;
    // With an undo relation set, the trial events use the undo actions, which are longer than the
    // plain ones: "restore.undo.completed" has 22 characters and "restore.completed" 17.
    record.undoes_restore_id = full_hash;
    // The minimum int64 prints as 20 characters with its minus sign, the widest any int64 can be.
    // It serves only for measuring; occurred_at_ms would reject it.
    record.updated_at_unix_ms = std::numeric_limits<std::int64_t>::min();
    // Every outcome is measured because their texts differ in opposite directions: COMPLETED has
    // the longer action, the others the longer verification status "NOT_VERIFIED".
    for (Status status : {Status::COMPLETED, Status::PARTIAL, Status::FAILED, Status::UNKNOWN}) {
      record.status = status;
      auto event = terminal_event(record, std::string_view(full_hash), std::numeric_limits<std::int64_t>::min());
      if (!event) return false;
      auto text = vellum_store::canonical_json(vellum_store::immutable_value(*event, full_hash));
      if (!text || text->size() > vellum_store::kMaxCanonicalBytes) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Can be called again after a failure at any step. A record that already carries its event hash is
// returned unchanged; otherwise the result is the updated record that the journal hands back.
HistoryOutcome<RestoreTransactionRecord> ensure_terminal_event(const RestoreTransactionRecord& record,
                                                               std::optional<std::string_view> resulting_state_root) {
  try {
    if (record.terminal_event_hash) return record;
    auto outcome = terminal_outcome(record);
    if (!outcome) return std::unexpected(outcome.error());
    // Checked before the ledger is read, so a completed record needs a root from the caller even
    // when a stored event would then replace it.
    if (record.status == Status::COMPLETED && !resulting_state_root) return failure(kResultStateMissing);
    // An earlier attempt may have stored the event and then failed to link
    // or journal it. The ledger refuses a second event of this restore and
    // outcome with other content, so the retry takes the resulting state the
    // stored event names, whatever root this caller knows now (or none).
    std::optional<std::string> stored_root;
    auto stored_truth = vellum_store::event_truth_for_producer_identity(
        kProducerType, record.plan.project_id, record.restore_id + ":" + outcome->action);
    if (!stored_truth) return failure_of(stored_truth.error());
    if (*stored_truth) {
      if (const Json* evidence = restore_evidence(**stored_truth)) {
        const Json* root = member(*evidence, "resulting_state_root");
        if (root != nullptr && root->is_string()) {
          stored_root = root->get<std::string>();
          // A stored null also overrides the caller, in the branch below. If the evidence holds
          // neither a string nor a null, the caller's root stays in use.
          resulting_state_root = *stored_root;
        } else if (root != nullptr && root->is_null()) {
          resulting_state_root = std::nullopt;
        }
      }
    }
    auto now = now_ms();
    if (!now) return std::unexpected(now.error());
    auto event = terminal_event(record, resulting_state_root, *now);
    if (!event) return std::unexpected(event.error());
    auto stored = vellum_store::ingest(*event);
    if (!stored) return failure_of(stored.error());

    const std::string& project_id = record.plan.project_id;
    // The views point into `record` and stored_root, which both outlive the loop. Equal roots are
    // not merged, and a retry links the same roots again.
    std::vector<std::string_view> roots = {record.plan.before_restore_state_root, record.plan.target_state_root};
    if (resulting_state_root) roots.push_back(*resulting_state_root);
    for (std::string_view root : roots) {
      auto linked = vellum_state_store::link_state_to_event_hash(project_id, stored->event_hash, root);
      if (!linked) return failure_of(linked.error());
    }
    // This comes last because the recorded hash is what makes later calls return at once.
    // Recording it before the links were made would leave a failed link without a retry.
    auto bound = vellum_restore::record_terminal_event(project_id, record.restore_id, stored->event_hash, *now);
    if (!bound) return failure_of(bound.error());
    return std::move(*bound);
  } catch (const std::exception&) {
    return failure_of(RestoreError::store_failed);
  }
}

// Lists at most kMaxEntries restores out of the last kEventsRead restore events, in the order the
// store returns them. One malformed terminal event fails the whole call, so no partial list is
// returned.
HistoryOutcome<std::vector<RestoreHistoryEntry>> history(std::string_view project_id,
                                                         const std::optional<RestoreTransactionRecord>& current) {
  try {
    auto events = vellum_store::recent_restore_events(project_id, kEventsRead);
    if (!events) return failure_of(events.error());
    // The map must be complete before any entry is built, because each entry looks up its undo
    // while it is created.
    auto undone = undo_projections(*events);
    if (!undone) return std::unexpected(undone.error());
    const bool record_allows = record_allows_undo(current);
    std::vector<RestoreHistoryEntry> entries;
    for (const auto& event : *events) {
      if (entries.size() >= kMaxEntries) break;
      auto entry = entry_of(project_id, event, *undone, record_allows);
      if (!entry) return std::unexpected(entry.error());
      // The outer value says that parsing worked and the inner optional whether the event is a
      // terminal one; skipped events do not count towards the limit.
      if (*entry) entries.push_back(std::move(**entry));
    }
    return entries;
  } catch (const std::exception&) {
    return failure(kInvalid);
  }
}

// Unlike history, this includes the closing events of undos, keeps the raw action text, looks up
// no undo or state, and has no limit beyond kEventsRead. Events without restore evidence are
// skipped, but one with evidence and a missing or empty field fails the call.
HistoryOutcome<std::vector<RestoreClosingEvent>> recent_closing_events(std::string_view project_id) {
  try {
    auto events = vellum_store::recent_restore_events(project_id, kEventsRead);
    if (!events) return failure_of(events.error());
    std::vector<RestoreClosingEvent> closing;
    for (const auto& event : *events) {
      const Json* evidence = restore_evidence(event.truth);
      if (evidence == nullptr) continue;
      RestoreClosingEvent out;
      auto action = text_field(event.truth, "action");
      if (!action) return std::unexpected(action.error());
      out.action = std::move(*action);
      for (auto [key, field] : {std::pair{"restore_id", &out.restore_id}, std::pair{"scope", &out.scope},
                                std::pair{"before_restore_state_root", &out.before_restore_state_root},
                                std::pair{"target_state_root", &out.target_state_root}}) {
        auto text = text_field(*evidence, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
      }
      closing.push_back(std::move(out));
    }
    return closing;
  } catch (const std::exception&) {
    return failure(kInvalid);
  }
}

// Searches the same limited list that history returns, so a restore older than that window gives
// kMissing even though its event exists. The first match wins, and any failure of history is
// passed on.
HistoryOutcome<RestoreHistoryEntry> find_history_entry(std::string_view project_id, std::string_view restore_id,
                                                       const std::optional<RestoreTransactionRecord>& current) {
  auto entries = history(project_id, current);
  if (!entries) return std::unexpected(entries.error());
  for (auto& entry : *entries) {
    if (entry.restore_id == restore_id) return std::move(entry);
  }
  return failure(kMissing);
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of keys in the
// output. Absent optional values are written as null, so every entry has the same set of keys.
json::OrderedJson to_json(const RestoreHistoryEntry& entry) {
  json::OrderedJson out = json::OrderedJson::object();
  out["restore_id"] = entry.restore_id;
  out["occurred_at_unix_ms"] = entry.occurred_at_unix_ms;
  out["status"] = entry.status;
  out["scope"] = entry.scope;
  out["selected_paths"] = entry.selected_paths;
  out["operation_count"] = entry.operation_count;
  out["create_count"] = entry.create_count;
  out["replace_count"] = entry.replace_count;
  out["delete_count"] = entry.delete_count;
  out["mode_update_count"] = entry.mode_update_count;
  out["before_restore_state_root"] = entry.before_restore_state_root;
  out["target_state_root"] = entry.target_state_root;
  out["resulting_state_root"] =
      entry.resulting_state_root ? json::OrderedJson(*entry.resulting_state_root) : json::OrderedJson(nullptr);
  out["verification_status"] = entry.verification_status;
  out["undo_status"] = entry.undo_status ? json::OrderedJson(*entry.undo_status) : json::OrderedJson(nullptr);
  out["undo_available"] = entry.undo_available;
  out["undo_completed_at_unix_ms"] = entry.undo_completed_at_unix_ms
                                         ? json::OrderedJson(*entry.undo_completed_at_unix_ms)
                                         : json::OrderedJson(nullptr);
  out["restore_event_hash"] = entry.restore_event_hash;
  out["undo_event_hash"] =
      entry.undo_event_hash ? json::OrderedJson(*entry.undo_event_hash) : json::OrderedJson(nullptr);
  return out;
}

// Keeps the order of the entries; an empty history becomes an empty array, not null.
json::OrderedJson to_json(const std::vector<RestoreHistoryEntry>& entries) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

}  // namespace pavo::vellum_restore_history
