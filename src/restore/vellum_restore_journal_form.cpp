// The journal's file form and the plan files' form: the writer, which puts
// typed records through the core's ordered JSON writer in their field order,
// the generic value form (the same members, keys sorted) for answers built as
// values, and the strict reader with its upgrade of the older v0 schema.
#include <set>
#include <utility>

#include "core/hash.h"
#include "core/text.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_internal.h"

namespace pavo::vellum_restore {
namespace detail {
namespace {

using json::Json;
using json::OrderedJson;

// ---- writing, in field order ---------------------------------------------------------

// An absent value is written as null.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  // The member stays in the output even when it has no value, so the shape of the object does not
  // vary. A present zero or false is still a value: a target_byte_len of 0 is written as 0, not
  // null.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// These objects also go into the plan hash, through operations_json and hash_input. Renaming,
// adding or reordering a member here changes the hash of any plan that has operations, and
// check_plan would then refuse plans stored earlier.
OrderedJson operation_json(const RestoreOperation& op) {
  OrderedJson v = OrderedJson::object();
  v["relative_path"] = op.relative_path;
  v["kind"] = std::string(restore_operation_kind_text(op.kind));
  v["expected_current_hash"] = optional_json(op.expected_current_hash);
  v["target_blob_hash"] = optional_json(op.target_blob_hash);
  v["target_byte_len"] = optional_json(op.target_byte_len);
  v["target_executable"] = optional_json(op.target_executable);
  return v;
}

// A plan kept in its plan file is written with `operations` null.
OrderedJson plan_json(const RestorePlanV0& plan, bool operations_apart) {
  // The member order here shapes the file only. hash_input lists the plan's values itself, so of
  // this object just the operations array is shared with the hash.
  OrderedJson v = OrderedJson::object();
  v["schema_version"] = plan.schema_version;
  v["project_id"] = plan.project_id;
  v["target_state_root"] = plan.target_state_root;
  v["target_coverage_policy_version"] = plan.target_coverage_policy_version;
  v["current_checkpoint_id"] = plan.current_checkpoint_id;
  v["before_restore_state_root"] = plan.before_restore_state_root;
  v["scope"] = std::string(restore_scope_text(plan.scope));
  v["selected_paths"] = plan.selected_paths;
  // Null and an empty array mean different things to read_plan: null says the operations are kept
  // elsewhere, [] says the plan has none. The counts and plan_hash below are written in both
  // cases.
  v["operations"] = operations_apart ? OrderedJson(nullptr) : operations_json(plan.operations);
  v["create_count"] = plan.create_count;
  v["replace_count"] = plan.replace_count;
  v["delete_count"] = plan.delete_count;
  v["remove_directory_count"] = plan.remove_directory_count;
  v["ensure_directory_count"] = plan.ensure_directory_count;
  v["mode_update_count"] = plan.mode_update_count;
  v["target_write_bytes"] = plan.target_write_bytes;
  v["plan_hash"] = plan.plan_hash;
  v["created_at_unix_ms"] = plan.created_at_unix_ms;
  return v;
}

OrderedJson record_json(const RestoreTransactionRecord& record, bool plan_apart) {
  OrderedJson v = OrderedJson::object();
  v["schema_version"] = record.schema_version;
  v["restore_id"] = record.restore_id;
  v["undoes_restore_id"] = optional_json(record.undoes_restore_id);
  v["plan"] = plan_json(record.plan, plan_apart);
  v["status"] = std::string(restore_status_text(record.status));
  v["next_operation_index"] = record.next_operation_index;
  v["completed_operations"] = record.completed_operations;
  v["last_error"] = optional_json(record.last_error);
  v["terminal_event_hash"] = optional_json(record.terminal_event_hash);
  v["terminal_event_recorded_at_unix_ms"] = optional_json(record.terminal_event_recorded_at_unix_ms);
  v["updated_at_unix_ms"] = record.updated_at_unix_ms;
  return v;
}

// Member names are this file's own; only values can be other than UTF-8.
bool texts_are_utf8(const OrderedJson& value) {
  // Numbers, booleans and null fall through to true; strings are tested in place, and arrays and
  // objects are walked to their full depth.
  if (value.is_string()) return text::valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) {
      if (!texts_are_utf8(member)) return false;
    }
  }
  return true;
}

}  // namespace

// Shared by the journal, operations_text and the plan hash, so all three use one form. No
// operations gives [], never null.
OrderedJson operations_json(const std::vector<RestoreOperation>& operations) {
  OrderedJson v = OrderedJson::array();
  for (const auto& op : operations) v.push_back(operation_json(op));
  return v;
}

// The core's compact writer would replace what is not UTF-8; the journal
// refuses it instead, so that what is written is what was given.
std::string written(const OrderedJson& value) {
  // The check covers the whole tree before any text is made, so one bad string, however deep,
  // refuses the entire document.
  if (!texts_are_utf8(value)) fail(Error::invalid);
  return json::compact(value);
}

std::string operations_text(const std::vector<RestoreOperation>& operations) {
  return written(operations_json(operations));
}

// A null `apart` writes each plan with its operations. Otherwise it must hold a flag for each
// record, at the same index, since the lookup is not bounds-checked: {true, false} writes null
// operations for the first record and the full array for the second.
std::string journal_text(const RestoreJournal& journal, const std::vector<bool>* apart) {
  OrderedJson records = OrderedJson::array();
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    records.push_back(record_json(journal.records[i], apart != nullptr && (*apart)[i]));
  }
  OrderedJson v = OrderedJson::object();
  v["schema_version"] = journal.schema_version;
  v["records"] = std::move(records);
  return written(v);
}

std::string record_text(const RestoreTransactionRecord& record) { return written(record_json(record, false)); }

namespace {

// ---- strict reading -------------------------------------------------------------------

void finish_or_fail(json::ObjectReader& reader) {
  // The member reads are not checked one by one; this single answer decides whether they count.
  // Call it before acting on what was read, above all before following a pointer the reader
  // returned.
  if (!reader.finish()) fail(Error::integrity_failed);
}

// Only the form is checked here. A DELETE that carries a target hash is read without complaint and
// refused later by valid_presence, when check_plan runs.
RestoreOperation read_operation(const Json& value) {
  json::ObjectReader r(value);
  RestoreOperation op;
  op.relative_path = r.string("relative_path");
  // Kept as text until the reader has finished, so that an unknown kind is judged only on an
  // object of the right shape.
  const std::string kind = r.string("kind");
  op.expected_current_hash = r.opt_string("expected_current_hash");
  op.target_blob_hash = r.opt_string("target_blob_hash");
  op.target_byte_len = r.opt_u64("target_byte_len");
  op.target_executable = r.opt_boolean("target_executable");
  finish_or_fail(r);
  auto parsed = parse_restore_operation_kind(kind);
  if (!parsed) fail(Error::integrity_failed);
  op.kind = *parsed;
  return op;
}

}  // namespace

// The caller must have made sure this is an array, as read_plan does. File order is kept rather
// than sorted, because check_plan requires the stored order to be the execution order.
std::vector<RestoreOperation> read_operations(const Json& operations) {
  std::vector<RestoreOperation> out;
  out.reserve(operations.size());
  for (const auto& op : operations) out.push_back(read_operation(op));
  return out;
}

namespace {

// `apart` (when the caller accepts plans kept in plan files) is set for a
// plan whose `operations` are null; the plan then comes back without them.
RestorePlanV0 read_plan(const Json& value, bool* apart) {
  json::ObjectReader r(value);
  RestorePlanV0 plan;
  plan.schema_version = r.string("schema_version");
  plan.project_id = r.string("project_id");
  plan.target_state_root = r.string("target_state_root");
  plan.target_coverage_policy_version = r.string("target_coverage_policy_version");
  plan.current_checkpoint_id = r.string("current_checkpoint_id");
  plan.before_restore_state_root = r.string("before_restore_state_root");
  const std::string scope = r.string("scope");
  plan.selected_paths = r.string_list("selected_paths");
  // Taken as a raw value because null and an array can both be acceptable here; which one it is
  // gets decided after the reader has finished.
  const Json* operations = r.member("operations");
  plan.create_count = r.u64("create_count");
  plan.replace_count = r.u64("replace_count");
  plan.delete_count = r.u64("delete_count");
  plan.remove_directory_count = r.u64("remove_directory_count");
  plan.ensure_directory_count = r.u64("ensure_directory_count");
  plan.mode_update_count = r.u64("mode_update_count");
  plan.target_write_bytes = r.u64("target_write_bytes");
  plan.plan_hash = r.string("plan_hash");
  plan.created_at_unix_ms = r.i64("created_at_unix_ms");
  finish_or_fail(r);
  auto parsed = parse_restore_scope(scope);
  if (!parsed) fail(Error::integrity_failed);
  plan.scope = *parsed;
  // Null is accepted only when the caller passed `apart`. Without it, null falls through to the
  // array check below and fails.
  if (operations->is_null() && apart != nullptr) {
    *apart = true;
    return plan;
  }
  if (!operations->is_array()) fail(Error::integrity_failed);
  plan.operations = read_operations(*operations);
  return plan;
}

RestoreTransactionRecord read_record(const Json& value, bool* plan_apart) {
  json::ObjectReader r(value);
  RestoreTransactionRecord record;
  record.schema_version = r.string("schema_version");
  // Missing or empty: a legacy record, given its stable id after validation.
  record.restore_id = r.opt_string("restore_id", false).value_or("");
  record.undoes_restore_id = r.opt_string("undoes_restore_id");
  // Points at the nested value and is followed only once the record's own members have passed.
  const Json* plan = r.object("plan");
  const std::string status = r.string("status");
  record.next_operation_index = r.u64("next_operation_index");
  record.completed_operations = r.u64("completed_operations");
  record.last_error = r.opt_string("last_error");
  record.terminal_event_hash = r.opt_string("terminal_event_hash");
  record.terminal_event_recorded_at_unix_ms = r.opt_i64("terminal_event_recorded_at_unix_ms");
  record.updated_at_unix_ms = r.i64("updated_at_unix_ms");
  finish_or_fail(r);
  auto parsed = parse_restore_status(status);
  if (!parsed) fail(Error::integrity_failed);
  record.status = *parsed;
  record.plan = read_plan(*plan, plan_apart);
  return record;
}

// Asked of the journal and of each record separately, so a journal with one known tag may hold
// records with the other.
bool known_journal_schema(std::string_view tag) { return tag == kJournalSchemaV0 || tag == kJournalSchemaV1; }

// The rules a record read from the file must meet beyond its schema tag and
// its project; a legacy record gets its stable id, and every record the v1 tag.
void check_read_record(RestoreTransactionRecord& record, bool plan_apart) {
  // A plan kept apart has come back with no operations, so the full check would fail it: with a
  // create_count of 3 it would count 0. Its order, counts and hash are therefore not checked here,
  // only its head.
  if (plan_apart) {
    check_plan_head(record.plan);
  } else {
    check_plan(record.plan);
  }
  // The id is derived from the plan, so this follows the plan's checks. It precedes the hash check
  // so that a derived id is tested like a stored one.
  if (record.restore_id.empty()) record.restore_id = legacy_restore_id(record.plan);
  if (!hash::valid_hash_text(record.restore_id)) fail(Error::integrity_failed);
  if (record.undoes_restore_id && !hash::valid_hash_text(*record.undoes_restore_id)) fail(Error::integrity_failed);
  // The terminal hash and its time come together or not at all. A hash with no time, or with a
  // time of 0, is refused, and so is a time without a hash.
  if (record.terminal_event_hash) {
    if (!record.terminal_event_recorded_at_unix_ms || *record.terminal_event_recorded_at_unix_ms <= 0 ||
        !hash::valid_hash_text(*record.terminal_event_hash)) {
      fail(Error::integrity_failed);
    }
  } else if (record.terminal_event_recorded_at_unix_ms) {
    fail(Error::integrity_failed);
  }
  // The caller must already have tested the old tag, since this overwrites it.
  record.schema_version = std::string(kJournalSchemaV1);
}

}  // namespace

RestoreJournal parse_journal_or_fail(const std::optional<std::string>& bytes, std::vector<bool>* apart) {
  // With no bytes at all the answer is a v1 journal without records, not an error. Bytes that are
  // present must parse.
  RestoreJournal journal{std::string(kJournalSchemaV1), {}};
  // Cleared first and filled only at the end, so a failed parse leaves no flags from an earlier
  // call.
  if (apart != nullptr) apart->clear();
  if (!bytes) return journal;

  // Owns the parsed tree that `records` points into, so it must outlive the loop that reads them.
  auto value = json::read_strict(*bytes);
  if (!value) fail(Error::integrity_failed);
  json::ObjectReader r(*value);
  journal.schema_version = r.string("schema_version");
  const Json* records = r.array("records");
  finish_or_fail(r);
  journal.records.reserve(records->size());
  std::vector<bool> flags;
  for (const auto& record : *records) {
    // A plain bool is needed because the elements of a std::vector<bool> have no address to pass.
    bool plan_apart = false;
    journal.records.push_back(read_record(record, apart != nullptr ? &plan_apart : nullptr));
    flags.push_back(plan_apart);
  }

  if (!known_journal_schema(journal.schema_version)) fail(Error::integrity_failed);
  // At most one record per project; a second one fails the whole journal. The views point into
  // journal.records, so the vector must not grow, nor a project_id change, while this set is in
  // use.
  std::set<std::string_view> projects;
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    // Must come before check_read_record, which stamps the v1 tag and would hide an unknown one.
    if (!known_journal_schema(journal.records[i].schema_version)) fail(Error::integrity_failed);
    if (!projects.insert(journal.records[i].plan.project_id).second) fail(Error::integrity_failed);
    check_read_record(journal.records[i], flags[i]);
  }
  // A v0 journal thus leaves here as v1, and writing it back stores the newer tag.
  journal.schema_version = std::string(kJournalSchemaV1);
  if (apart != nullptr) *apart = std::move(flags);
  return journal;
}

}  // namespace detail

using namespace detail;

// No flags are asked for, so a plan whose operations are null is refused here.
RestoreResult<RestoreJournal> parse_journal(const std::optional<std::string>& bytes) {
  return guarded([&]() -> RestoreResult<RestoreJournal> { return parse_journal_or_fail(bytes); });
}

RestoreResult<std::string> write_journal(const RestoreJournal& journal) {
  return guarded([&]() -> RestoreResult<std::string> { return journal_text(journal); });
}

RestoreResult<std::string> write_record(const RestoreTransactionRecord& record) {
  return guarded([&]() -> RestoreResult<std::string> { return record_text(record); });
}

// The same members as the written form; the generic value sorts them.
json::Json record_value(const std::optional<RestoreTransactionRecord>& record) {
  // An absent record becomes JSON null rather than an error; a present one carries its operations
  // in full.
  if (!record) return Json(nullptr);
  return Json(record_json(*record, false));
}

}  // namespace pavo::vellum_restore
