#include "restore/vellum_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/clock.h"
#include "core/guard.h"
#include "core/hash.h"
#include "core/text.h"
#include "stores/pavo_ignore.h"

namespace pavo {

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
  return "vellum_restore_store_failed";
}

std::string_view restore_scope_text(RestoreScope scope) { return scope == RestoreScope::SUBSET ? "SUBSET" : "FULL"; }

std::optional<RestoreScope> parse_restore_scope(std::string_view text) {
  if (text == "FULL") return RestoreScope::FULL;
  if (text == "SUBSET") return RestoreScope::SUBSET;
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 10> kStatusTexts = {
    "PREVIEWED", "AUTHORIZED", "BEFORE_STATE_CAPTURED", "MUTATING", "RECONCILING",
    "VERIFIED",  "COMPLETED",  "PARTIAL",               "FAILED",   "UNKNOWN"};

}  // namespace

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
namespace {

using Error = RestoreError;
using Kind = RestoreOperationKind;
using Status = RestoreTransactionStatus;
using json::Json;

// Failures travel as exceptions to the public boundary, where they become
// values again; anything else thrown there (memory, a library) is a store
// failure.
[[noreturn]] void fail(Error kind) { guard::fail(kind); }

constexpr guard::Boundary guarded{Error::store_failed};

// ---- plan order ----------------------------------------------------------------

std::size_t depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// Deletions and folder removals first, then folder creation, then file writes.
int group(Kind kind) {
  switch (kind) {
    case Kind::DELETE: return 0;
    case Kind::REMOVE_DIRECTORY: return 1;
    case Kind::ENSURE_DIRECTORY: return 2;
    default: return 3;
  }
}

// Removals run bottom-up, creations top-down; ties by path, bytewise.
bool operation_before(const RestoreOperation& a, const RestoreOperation& b) {
  const int ga = group(a.kind);
  const int gb = group(b.kind);
  if (ga != gb) return ga < gb;
  const std::size_t da = depth(a.relative_path);
  const std::size_t db = depth(b.relative_path);
  if (da != db) return ga <= 1 ? da > db : da < db;
  return a.relative_path < b.relative_path;
}

// Every proper ancestor of a path: a/b/c gives a/b and a.
template <class Visit>
void for_each_ancestor(std::string_view path, Visit&& visit) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    visit(path.substr(0, slash));
  }
}

// ---- JSON text with the exact escapes --------------------------------------------

void put_string(std::string& out, std::string_view value) {
  if (!text::valid_utf8(value)) fail(Error::invalid);
  json::append_escaped_string(out, value);
}

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    put_string(out, *value);
  } else {
    out += "null";
  }
}

void put_string_array(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    put_string(out, values[i]);
  }
  out += ']';
}

void put_operation(std::string& out, const RestoreOperation& op) {
  out += '{';
  put_key(out, "relative_path", true);
  put_string(out, op.relative_path);
  put_key(out, "kind");
  put_string(out, restore_operation_kind_text(op.kind));
  put_key(out, "expected_current_hash");
  put_optional_string(out, op.expected_current_hash);
  put_key(out, "target_blob_hash");
  put_optional_string(out, op.target_blob_hash);
  put_key(out, "target_byte_len");
  out += op.target_byte_len ? std::to_string(*op.target_byte_len) : "null";
  put_key(out, "target_executable");
  out += op.target_executable ? (*op.target_executable ? "true" : "false") : "null";
  out += '}';
}

void put_operations(std::string& out, const std::vector<RestoreOperation>& operations) {
  out += '[';
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) out += ',';
    put_operation(out, operations[i]);
  }
  out += ']';
}

std::string hash_input(const RestorePlanV0& plan) {
  std::string out(kPlanHashTag);
  out += "\n[";
  put_string(out, plan.schema_version);
  out += ',';
  put_string(out, plan.project_id);
  out += ',';
  put_string(out, plan.target_state_root);
  out += ',';
  put_string(out, plan.target_coverage_policy_version);
  out += ',';
  put_string(out, plan.current_checkpoint_id);
  out += ',';
  put_string(out, plan.before_restore_state_root);
  out += ',';
  put_string(out, restore_scope_text(plan.scope));
  out += ',';
  put_string_array(out, plan.selected_paths);
  out += ',';
  put_operations(out, plan.operations);
  for (const std::uint64_t n : {plan.create_count, plan.replace_count, plan.delete_count, plan.remove_directory_count,
                                plan.ensure_directory_count, plan.mode_update_count, plan.target_write_bytes}) {
    out += ',';
    out += std::to_string(n);
  }
  out += ']';
  return out;
}

void put_plan(std::string& out, const RestorePlanV0& plan, bool operations_apart = false) {
  out += '{';
  put_key(out, "schema_version", true);
  put_string(out, plan.schema_version);
  put_key(out, "project_id");
  put_string(out, plan.project_id);
  put_key(out, "target_state_root");
  put_string(out, plan.target_state_root);
  put_key(out, "target_coverage_policy_version");
  put_string(out, plan.target_coverage_policy_version);
  put_key(out, "current_checkpoint_id");
  put_string(out, plan.current_checkpoint_id);
  put_key(out, "before_restore_state_root");
  put_string(out, plan.before_restore_state_root);
  put_key(out, "scope");
  put_string(out, restore_scope_text(plan.scope));
  put_key(out, "selected_paths");
  put_string_array(out, plan.selected_paths);
  put_key(out, "operations");
  if (operations_apart) {
    out += "null";
  } else {
    put_operations(out, plan.operations);
  }
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"create_count", plan.create_count},
      {"replace_count", plan.replace_count},
      {"delete_count", plan.delete_count},
      {"remove_directory_count", plan.remove_directory_count},
      {"ensure_directory_count", plan.ensure_directory_count},
      {"mode_update_count", plan.mode_update_count},
      {"target_write_bytes", plan.target_write_bytes},
  };
  for (const auto& [key, value] : counts) {
    put_key(out, key);
    out += std::to_string(value);
  }
  put_key(out, "plan_hash");
  put_string(out, plan.plan_hash);
  put_key(out, "created_at_unix_ms");
  out += std::to_string(plan.created_at_unix_ms);
  out += '}';
}

// A record whose plan is kept in its plan file is written with `operations`
// null; everything else of the plan stays in the journal.
void put_record(std::string& out, const RestoreTransactionRecord& record, bool plan_apart = false) {
  out += '{';
  put_key(out, "schema_version", true);
  put_string(out, record.schema_version);
  put_key(out, "restore_id");
  put_string(out, record.restore_id);
  put_key(out, "undoes_restore_id");
  put_optional_string(out, record.undoes_restore_id);
  put_key(out, "plan");
  put_plan(out, record.plan, plan_apart);
  put_key(out, "status");
  put_string(out, restore_status_text(record.status));
  put_key(out, "next_operation_index");
  out += std::to_string(record.next_operation_index);
  put_key(out, "completed_operations");
  out += std::to_string(record.completed_operations);
  put_key(out, "last_error");
  put_optional_string(out, record.last_error);
  put_key(out, "terminal_event_hash");
  put_optional_string(out, record.terminal_event_hash);
  put_key(out, "terminal_event_recorded_at_unix_ms");
  out += record.terminal_event_recorded_at_unix_ms ? std::to_string(*record.terminal_event_recorded_at_unix_ms)
                                                   : "null";
  put_key(out, "updated_at_unix_ms");
  out += std::to_string(record.updated_at_unix_ms);
  out += '}';
}

// `apart`, when given, holds one flag per record: its plan is in its plan
// file.
std::string journal_text(const RestoreJournal& journal, const std::vector<bool>* apart = nullptr) {
  std::string out = "{";
  put_key(out, "schema_version", true);
  put_string(out, journal.schema_version);
  put_key(out, "records");
  out += '[';
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    if (i > 0) out += ',';
    put_record(out, journal.records[i], apart != nullptr && (*apart)[i]);
  }
  out += "]}";
  return out;
}

// ---- JSON values (keys sorted) -----------------------------------------------------

Json optional_value(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json operation_value(const RestoreOperation& op) {
  Json v = Json::object();
  v["relative_path"] = op.relative_path;
  v["kind"] = std::string(restore_operation_kind_text(op.kind));
  v["expected_current_hash"] = optional_value(op.expected_current_hash);
  v["target_blob_hash"] = optional_value(op.target_blob_hash);
  v["target_byte_len"] = op.target_byte_len ? Json(*op.target_byte_len) : Json(nullptr);
  v["target_executable"] = op.target_executable ? Json(*op.target_executable) : Json(nullptr);
  return v;
}

Json plan_value(const RestorePlanV0& plan) {
  Json v = Json::object();
  v["schema_version"] = plan.schema_version;
  v["project_id"] = plan.project_id;
  v["target_state_root"] = plan.target_state_root;
  v["target_coverage_policy_version"] = plan.target_coverage_policy_version;
  v["current_checkpoint_id"] = plan.current_checkpoint_id;
  v["before_restore_state_root"] = plan.before_restore_state_root;
  v["scope"] = std::string(restore_scope_text(plan.scope));
  v["selected_paths"] = plan.selected_paths;
  Json operations = Json::array();
  for (const auto& op : plan.operations) operations.push_back(operation_value(op));
  v["operations"] = std::move(operations);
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

// ---- strict reading -------------------------------------------------------------------

void finish_or_fail(json::ObjectReader& reader) {
  if (!reader.finish()) fail(Error::integrity_failed);
}

RestoreOperation read_operation(const Json& value) {
  json::ObjectReader r(value);
  RestoreOperation op;
  op.relative_path = r.string("relative_path");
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

std::vector<RestoreOperation> read_operations(const Json& operations) {
  std::vector<RestoreOperation> out;
  out.reserve(operations.size());
  for (const auto& op : operations) out.push_back(read_operation(op));
  return out;
}

// `apart` (when the caller accepts plans kept in plan files) is set for a
// plan whose `operations` are null; the plan then comes back without them.
RestorePlanV0 read_plan(const Json& value, bool* apart = nullptr) {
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
  if (operations->is_null() && apart != nullptr) {
    *apart = true;
    return plan;
  }
  if (!operations->is_array()) fail(Error::integrity_failed);
  plan.operations = read_operations(*operations);
  return plan;
}

RestoreTransactionRecord read_record(const Json& value, bool* plan_apart = nullptr) {
  json::ObjectReader r(value);
  RestoreTransactionRecord record;
  record.schema_version = r.string("schema_version");
  // Missing or empty: a legacy record, given its stable id after validation.
  record.restore_id = r.opt_string("restore_id", false).value_or("");
  record.undoes_restore_id = r.opt_string("undoes_restore_id");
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

bool known_journal_schema(std::string_view tag) { return tag == kJournalSchemaV0 || tag == kJournalSchemaV1; }

void check_plan(const RestorePlanV0& plan);
void check_plan_head(const RestorePlanV0& plan);

// `apart`, when given, accepts records whose plan is kept in a plan file and
// gets one flag per record; such a plan is checked as far as it can be
// without its operations, and in full once its file is read.
RestoreJournal parse_journal_or_fail(const std::optional<std::string>& bytes, std::vector<bool>* apart = nullptr) {
  RestoreJournal journal{std::string(kJournalSchemaV1), {}};
  if (apart != nullptr) apart->clear();
  if (!bytes) return journal;

  auto value = json::read_strict(*bytes);
  if (!value) fail(Error::integrity_failed);
  json::ObjectReader r(*value);
  journal.schema_version = r.string("schema_version");
  const Json* records = r.array("records");
  finish_or_fail(r);
  journal.records.reserve(records->size());
  std::vector<bool> flags;
  for (const auto& record : *records) {
    bool plan_apart = false;
    journal.records.push_back(read_record(record, apart != nullptr ? &plan_apart : nullptr));
    flags.push_back(plan_apart);
  }

  if (!known_journal_schema(journal.schema_version)) fail(Error::integrity_failed);
  std::set<std::string_view> projects;
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    RestoreTransactionRecord& record = journal.records[i];
    if (!known_journal_schema(record.schema_version)) fail(Error::integrity_failed);
    if (!projects.insert(record.plan.project_id).second) fail(Error::integrity_failed);
    if (flags[i]) {
      check_plan_head(record.plan);
    } else if (auto valid = validate_plan(record.plan); !valid) {
      fail(valid.error());
    }
    if (record.restore_id.empty()) record.restore_id = legacy_restore_id(record.plan);
    if (!hash::valid_hash_text(record.restore_id)) fail(Error::integrity_failed);
    if (record.undoes_restore_id && !hash::valid_hash_text(*record.undoes_restore_id)) fail(Error::integrity_failed);
    if (record.terminal_event_hash) {
      if (!record.terminal_event_recorded_at_unix_ms || *record.terminal_event_recorded_at_unix_ms <= 0 ||
          !hash::valid_hash_text(*record.terminal_event_hash)) {
        fail(Error::integrity_failed);
      }
    } else if (record.terminal_event_recorded_at_unix_ms) {
      fail(Error::integrity_failed);
    }
    record.schema_version = std::string(kJournalSchemaV1);
  }
  journal.schema_version = std::string(kJournalSchemaV1);
  if (apart != nullptr) *apart = std::move(flags);
  return journal;
}

// ---- plan checks --------------------------------------------------------------------------

bool valid_presence(const RestoreOperation& op) {
  const bool expected = op.expected_current_hash.has_value();
  const bool target = op.target_blob_hash.has_value() && op.target_byte_len.has_value() &&
                      op.target_executable.has_value();
  const bool no_target = !op.target_blob_hash && !op.target_byte_len && !op.target_executable;
  switch (op.kind) {
    case Kind::REMOVE_DIRECTORY:
    case Kind::ENSURE_DIRECTORY: return !expected && no_target;
    case Kind::DELETE: return expected && no_target;
    case Kind::CREATE: return !expected && target;
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: return expected && target;
  }
  return false;
}

bool writes_bytes(Kind kind) { return kind == Kind::CREATE || kind == Kind::REPLACE; }

// What can be checked of a plan without its operations.
void check_plan_head(const RestorePlanV0& plan) {
  if (plan.schema_version != kPlanSchemaVersion) fail(Error::invalid);
  if (!text::valid_project_id(plan.project_id) || !text::valid_text(plan.target_coverage_policy_version, 256) ||
      !hash::valid_hash_text(plan.target_state_root) || !hash::valid_hash_text(plan.current_checkpoint_id) ||
      !hash::valid_hash_text(plan.before_restore_state_root) || !hash::valid_hash_text(plan.plan_hash)) {
    fail(Error::invalid);
  }
  if ((plan.scope == RestoreScope::FULL) != plan.selected_paths.empty()) fail(Error::invalid);
  for (std::size_t i = 0; i < plan.selected_paths.size(); ++i) {
    if (!valid_relative_path(plan.selected_paths[i])) fail(Error::invalid);
    if (i > 0 && !(plan.selected_paths[i - 1] < plan.selected_paths[i])) fail(Error::invalid);
  }
}

void check_plan(const RestorePlanV0& plan) {
  check_plan_head(plan);
  for (std::size_t i = 1; i < plan.operations.size(); ++i) {
    if (!operation_before(plan.operations[i - 1], plan.operations[i])) fail(Error::invalid);
  }
  std::array<std::uint64_t, 6> counts{};
  std::uint64_t bytes = 0;
  for (const auto& op : plan.operations) {
    if (!valid_relative_path(op.relative_path) || !valid_presence(op)) fail(Error::invalid);
    if (op.expected_current_hash && !hash::valid_hash_text(*op.expected_current_hash)) fail(Error::invalid);
    if (op.target_blob_hash && !hash::valid_hash_text(*op.target_blob_hash)) fail(Error::invalid);
    ++counts[static_cast<std::size_t>(op.kind)];
  }
  for (const auto& op : plan.operations) {
    if (!writes_bytes(op.kind)) continue;
    if (!op.target_byte_len || __builtin_add_overflow(bytes, *op.target_byte_len, &bytes)) fail(Error::invalid);
  }
  if (counts[static_cast<std::size_t>(Kind::CREATE)] != plan.create_count ||
      counts[static_cast<std::size_t>(Kind::REPLACE)] != plan.replace_count ||
      counts[static_cast<std::size_t>(Kind::DELETE)] != plan.delete_count ||
      counts[static_cast<std::size_t>(Kind::REMOVE_DIRECTORY)] != plan.remove_directory_count ||
      counts[static_cast<std::size_t>(Kind::ENSURE_DIRECTORY)] != plan.ensure_directory_count ||
      counts[static_cast<std::size_t>(Kind::MODE_UPDATE)] != plan.mode_update_count ||
      bytes != plan.target_write_bytes) {
    fail(Error::integrity_failed);
  }
  if (sha256(hash_input(plan)) != plan.plan_hash) fail(Error::integrity_failed);
}

// ---- the builder --------------------------------------------------------------------------

// What the builder knows of one file: its content hash (the current file's
// SHA-256, or the target's blob hash), its length and its executable bit.
struct PlanFile {
  std::string hash;
  std::uint64_t byte_len = 0;
  bool executable = false;
};

using PlanFiles = std::map<std::string, PlanFile>;

void check_plan_scalars(std::string_view project_id, std::string_view target_state_root,
                        std::string_view target_coverage_policy_version,
                        std::string_view current_coverage_policy_version, std::string_view current_checkpoint_id,
                        std::string_view before_restore_state_root) {
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(target_state_root) ||
      !text::valid_text(target_coverage_policy_version, 256) ||
      !text::valid_text(current_coverage_policy_version, 256) ||
      target_coverage_policy_version != current_coverage_policy_version || !hash::valid_hash_text(current_checkpoint_id) ||
      !hash::valid_hash_text(before_restore_state_root)) {
    fail(Error::conflict);
  }
}

// The plan from what the current and the target files are, after the
// inputs' own checks; `current_hash` gives a current file's hash when a pass
// first needs it.
template <class CurrentHash>
RestorePlanV0 plan_from_files(std::string_view project_id, std::string_view target_state_root,
                              std::string_view target_coverage_policy_version,
                              std::string_view current_checkpoint_id, std::string_view before_restore_state_root,
                              const std::map<std::string, bool>& current, CurrentHash&& current_hash,
                              const PlanFiles& target, RestoreScope scope,
                              const std::vector<std::string>& selected_paths,
                              const std::vector<std::string>& workspace_paths) {
  std::set<std::string> workspace;
  for (const auto& path : workspace_paths) {
    if (!valid_relative_path(path) || !workspace.insert(path).second) fail(Error::invalid);
  }
  for (const auto& [path, executable] : current) {
    if (!workspace.contains(path)) fail(Error::integrity_failed);
  }

  std::set<std::string> selected;
  if (scope == RestoreScope::FULL) {
    if (!selected_paths.empty()) fail(Error::invalid);
  } else {
    if (selected_paths.empty()) fail(Error::invalid);
    for (const auto& path : selected_paths) {
      if (!valid_relative_path(path) || (!current.contains(path) && !target.contains(path)) ||
          !selected.insert(path).second) {
        fail(Error::invalid);
      }
    }
  }
  auto in_scope = [&](const std::string& path) { return scope == RestoreScope::FULL || selected.contains(path); };

  std::set<std::string> candidates;
  for (const auto& [path, executable] : current) {
    if (in_scope(path)) candidates.insert(path);
  }
  std::set<std::string> scoped_targets;
  for (const auto& [path, file] : target) {
    if (in_scope(path)) {
      candidates.insert(path);
      scoped_targets.insert(path);
    }
  }
  std::set<std::string, std::less<>> workspace_dirs;
  for (const auto& path : workspace) {
    for_each_ancestor(path, [&](std::string_view dir) {
      if (!valid_relative_path(dir)) fail(Error::invalid);
      workspace_dirs.emplace(dir);
    });
  }
  std::set<std::string, std::less<>> needed_dirs;
  for (const auto& path : scoped_targets) {
    for_each_ancestor(path, [&](std::string_view dir) { needed_dirs.emplace(dir); });
  }
  if (scope == RestoreScope::SUBSET) {
    // A file where a folder is needed, or a folder where a file must go: only
    // a full restore may remove what stands in the way.
    for (const auto& dir : needed_dirs) {
      if (workspace.contains(dir)) fail(Error::conflict);
    }
    for (const auto& path : scoped_targets) {
      if (workspace_dirs.contains(path)) fail(Error::conflict);
    }
  }

  RestorePlanV0 plan;
  auto add = [&](std::string path, Kind kind) -> RestoreOperation& {
    RestoreOperation op;
    op.relative_path = std::move(path);
    op.kind = kind;
    plan.operations.push_back(std::move(op));
    return plan.operations.back();
  };

  for (const auto& path : candidates) {
    if (!current.contains(path) || target.contains(path)) continue;
    add(path, Kind::DELETE).expected_current_hash = current_hash(path);
    ++plan.delete_count;
  }
  for (const auto& path : scoped_targets) {
    if (!workspace_dirs.contains(path)) continue;
    for (auto it = workspace_dirs.lower_bound(path); it != workspace_dirs.end() && it->starts_with(path); ++it) {
      if (it->size() == path.size() || (*it)[path.size()] == '/') {
        add(*it, Kind::REMOVE_DIRECTORY);
        ++plan.remove_directory_count;
      }
    }
  }
  for (const auto& dir : needed_dirs) {
    if (workspace_dirs.contains(dir)) continue;
    add(dir, Kind::ENSURE_DIRECTORY);
    ++plan.ensure_directory_count;
  }
  for (const auto& path : scoped_targets) {
    const PlanFile& wanted = target.at(path);
    Kind kind = Kind::CREATE;
    std::optional<std::string> expected;
    if (auto now = current.find(path); now != current.end()) {
      expected = current_hash(path);
      if (*expected != wanted.hash) {
        kind = Kind::REPLACE;
      } else if (now->second != wanted.executable) {
        kind = Kind::MODE_UPDATE;
      } else {
        continue;
      }
    }
    RestoreOperation& op = add(path, kind);
    op.expected_current_hash = std::move(expected);
    op.target_blob_hash = wanted.hash;
    op.target_byte_len = wanted.byte_len;
    op.target_executable = wanted.executable;
    switch (kind) {
      case Kind::CREATE: ++plan.create_count; break;
      case Kind::REPLACE: ++plan.replace_count; break;
      default: ++plan.mode_update_count; break;
    }
    if (writes_bytes(kind) &&
        __builtin_add_overflow(plan.target_write_bytes, wanted.byte_len, &plan.target_write_bytes)) {
      fail(Error::invalid);
    }
  }
  std::sort(plan.operations.begin(), plan.operations.end(), operation_before);

  plan.schema_version = std::string(kPlanSchemaVersion);
  plan.project_id = std::string(project_id);
  plan.target_state_root = std::string(target_state_root);
  plan.target_coverage_policy_version = std::string(target_coverage_policy_version);
  plan.current_checkpoint_id = std::string(current_checkpoint_id);
  plan.before_restore_state_root = std::string(before_restore_state_root);
  plan.scope = scope;
  plan.selected_paths.assign(selected.begin(), selected.end());
  auto now = now_ms();
  if (!now) fail(now.error());
  plan.created_at_unix_ms = *now;
  plan.plan_hash = sha256(hash_input(plan));
  check_plan(plan);
  return plan;
}

RestorePlanV0 build_plan(std::string_view project_id, std::string_view target_state_root,
                         std::string_view target_coverage_policy_version,
                         std::string_view current_coverage_policy_version, std::string_view current_checkpoint_id,
                         std::string_view before_restore_state_root, const std::vector<StateFileInput>& current_files,
                         const std::vector<MaterializedStateFile>& target_files, RestoreScope scope,
                         const std::vector<std::string>& selected_paths,
                         const std::vector<std::string>& workspace_paths) {
  check_plan_scalars(project_id, target_state_root, target_coverage_policy_version, current_coverage_policy_version,
                     current_checkpoint_id, before_restore_state_root);
  std::map<std::string, const StateFileInput*> contents;
  std::map<std::string, bool> current;
  for (const auto& file : current_files) {
    if (!valid_relative_path(file.relative_path) || !contents.emplace(file.relative_path, &file).second) {
      fail(Error::invalid);
    }
    current.emplace(file.relative_path, file.executable);
  }
  PlanFiles target;
  for (const auto& file : target_files) {
    if (!valid_relative_path(file.relative_path) || !hash::valid_hash_text(file.blob_hash) ||
        hash::sha256_hex(std::span<const std::uint8_t>(file.bytes)) != file.blob_hash ||
        !target.emplace(file.relative_path, PlanFile{file.blob_hash, file.bytes.size(), file.executable}).second) {
      fail(Error::integrity_failed);
    }
  }
  auto current_hash = [&](const std::string& path) {
    auto digest = vellum_state_store::content_sha256(contents.at(path)->content);
    if (!digest) fail(digest.error() == StateStoreError::store_failed ? Error::store_failed : Error::integrity_failed);
    return std::move(*digest);
  };
  return plan_from_files(project_id, target_state_root, target_coverage_policy_version, current_checkpoint_id,
                         before_restore_state_root, current, current_hash, target, scope, selected_paths,
                         workspace_paths);
}

RestorePlanV0 build_plan_from_manifests(std::string_view project_id, std::string_view target_state_root,
                                        std::string_view target_coverage_policy_version,
                                        std::string_view current_coverage_policy_version,
                                        std::string_view current_checkpoint_id,
                                        std::string_view before_restore_state_root,
                                        const std::vector<StateManifestEntry>& current_entries,
                                        const std::vector<StateManifestEntry>& target_entries, RestoreScope scope,
                                        const std::vector<std::string>& selected_paths,
                                        const std::vector<std::string>& workspace_paths) {
  check_plan_scalars(project_id, target_state_root, target_coverage_policy_version, current_coverage_policy_version,
                     current_checkpoint_id, before_restore_state_root);
  std::map<std::string, bool> current;
  std::map<std::string, const std::string*> hashes;
  for (const auto& entry : current_entries) {
    if (!valid_relative_path(entry.relative_path) || !current.emplace(entry.relative_path, entry.executable).second) {
      fail(Error::invalid);
    }
    if (!hash::valid_hash_text(entry.blob_hash)) fail(Error::integrity_failed);
    hashes.emplace(entry.relative_path, &entry.blob_hash);
  }
  PlanFiles target;
  for (const auto& entry : target_entries) {
    if (!valid_relative_path(entry.relative_path) || !hash::valid_hash_text(entry.blob_hash) ||
        !target.emplace(entry.relative_path, PlanFile{entry.blob_hash, entry.byte_len, entry.executable}).second) {
      fail(Error::integrity_failed);
    }
  }
  auto current_hash = [&](const std::string& path) { return *hashes.at(path); };
  return plan_from_files(project_id, target_state_root, target_coverage_policy_version, current_checkpoint_id,
                         before_restore_state_root, current, current_hash, target, scope, selected_paths,
                         workspace_paths);
}

// ---- restore ids ----------------------------------------------------------------------------

__extension__ using Uint128 = unsigned __int128;

std::string decimal(Uint128 value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

std::string joined_id(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const auto line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return sha256(text);
}

std::mutex& id_source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::optional<RestoreIdSource>()>& id_source_seam() {
  static std::function<std::optional<RestoreIdSource>()> seam;
  return seam;
}

std::optional<RestoreIdSource> read_id_source() {
  std::function<std::optional<RestoreIdSource>()> seam;
  {
    std::lock_guard<std::mutex> lock(id_source_mutex());
    seam = id_source_seam();
  }
  if (seam) return seam();
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return RestoreIdSource{static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(ts.tv_sec),
                         static_cast<std::uint32_t>(ts.tv_nsec)};
}

// ---- the transaction frame -------------------------------------------------------------------

// The error a profile-store transaction answers; a lock that cannot be taken
// is a store failure.
struct TxFailure {
  RestoreError kind;
  TxFailure(RestoreError k) : kind(k) {}                             // NOLINT(google-explicit-constructor)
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

std::string operations_text(const std::vector<RestoreOperation>& operations) {
  std::string out;
  put_operations(out, operations);
  return out;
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

void write_plan_file(const LockedProfiles& locked, const RestorePlanV0& plan) {
  if (!locked.write_bytes_with_limit(plan_file_name(plan.plan_hash), operations_text(plan.operations),
                                     kPlanFileLimit)) {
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

// Reads the journal, applies `change` to it and the index of the project's
// record (none when it has none), stamps, and replaces the file. A change
// that fails throws before anything is written.
template <class Change>
RestoreResult<Updated> update_journal(LockWait wait, std::string_view project_id, Change&& change,
                                      PlanAnswer answer = PlanAnswer::whole) {
  return in_store<Updated>(wait, [&](LockedProfiles& locked) -> TxResult<Updated> {
    StoredJournal stored;
    stored.journal = parse_journal_or_fail(read_journal_bytes(locked), &stored.apart);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
      if (stored.journal.records[i].plan.project_id == project_id) {
        found = i;
        break;
      }
    }
    const Outcome outcome = change(stored, found);
    if (outcome.stamp) {
      auto now = now_ms();
      if (!now) fail(now.error());
      stored.journal.records.at(*outcome.record).updated_at_unix_ms = *now;
    }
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

RestoreResult<RestoreTransactionRecord> begin_validated(const RestorePlanV0& plan, std::string_view restore_id,
                                                        std::optional<std::string_view> undoes_restore_id) {
  // Decided before the lock is taken; the text is written only when kept apart.
  const bool apart = operations_text(plan.operations).size() > kInlineOperationsLimit;
  return in_store<RestoreTransactionRecord>(
      LockWait::none, [&](LockedProfiles& locked) -> TxResult<RestoreTransactionRecord> {
        StoredJournal stored;
        stored.journal = parse_journal_or_fail(read_journal_bytes(locked), &stored.apart);
        for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
          if (stored.journal.records[i].plan.project_id == plan.project_id &&
              !replaceable(stored.journal.records[i])) {
            fail(Error::conflict);
          }
        }
        for (std::size_t i = stored.journal.records.size(); i-- > 0;) {
          if (stored.journal.records[i].plan.project_id == plan.project_id) erase_record(stored, i);
        }
        RestoreTransactionRecord record;
        record.schema_version = std::string(kJournalSchemaV1);
        record.restore_id = std::string(restore_id);
        if (undoes_restore_id) record.undoes_restore_id = std::string(*undoes_restore_id);
        record.plan = plan;
        record.status = Status::PREVIEWED;
        auto now = now_ms();
        if (!now) fail(now.error());
        record.updated_at_unix_ms = *now;

        // Records ascending by project id, each with its flag; equal ids
        // cannot occur, so the order is the stable one.
        std::vector<std::pair<RestoreTransactionRecord, bool>> ordered;
        ordered.reserve(stored.journal.records.size() + 1);
        for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
          ordered.emplace_back(std::move(stored.journal.records[i]), stored.apart[i]);
        }
        ordered.emplace_back(record, apart);
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
          return a.first.plan.project_id < b.first.plan.project_id;
        });
        stored.journal.records.clear();
        stored.apart.clear();
        for (auto& [r, flag] : ordered) {
          stored.journal.records.push_back(std::move(r));
          stored.apart.push_back(flag);
        }
        // A record that fits now but cannot grow to its end would stop its
        // restore half done, or another project's, at a later journal write.
        if (grown_size(stored) > kRestoreJournalLimit) fail(Error::store_failed);
        const std::string text = serialized(stored);
        if (apart) write_plan_file(locked, plan);
        replace_journal(locked, text);
        sweep_plan_files(locked, stored);
        return record;
      });
}

}  // namespace

// ==== rules and helpers ============================================================================

bool valid_relative_path(std::string_view path) {
  return vellum_state_store::normalize_relative_path(path).has_value();
}

RestoreResult<std::int64_t> now_ms() {
  auto now = clock::now_unix_ms();
  if (!now) return std::unexpected(Error::store_failed);
  return *now;
}

std::string sha256(std::string_view bytes) { return hash::sha256_hex(bytes); }

// ==== the plan =======================================================================================

RestoreResult<RestorePlanV0> build_restore_plan_with_workspace_paths(
    std::string_view project_id, std::string_view target_state_root,
    std::string_view target_coverage_policy_version, std::string_view current_coverage_policy_version,
    std::string_view current_checkpoint_id, std::string_view before_restore_state_root,
    const std::vector<StateFileInput>& current_files, const std::vector<MaterializedStateFile>& target_files,
    RestoreScope scope, const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& workspace_paths) {
  return guarded([&]() -> RestoreResult<RestorePlanV0> {
    return build_plan(project_id, target_state_root, target_coverage_policy_version,
                      current_coverage_policy_version, current_checkpoint_id, before_restore_state_root,
                      current_files, target_files, scope, selected_paths, workspace_paths);
  });
}

RestoreResult<RestorePlanV0> build_restore_plan_from_manifests(
    std::string_view project_id, std::string_view target_state_root,
    std::string_view target_coverage_policy_version, std::string_view current_coverage_policy_version,
    std::string_view current_checkpoint_id, std::string_view before_restore_state_root,
    const std::vector<StateManifestEntry>& current_entries, const std::vector<StateManifestEntry>& target_entries,
    RestoreScope scope, const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& workspace_paths) {
  return guarded([&]() -> RestoreResult<RestorePlanV0> {
    return build_plan_from_manifests(project_id, target_state_root, target_coverage_policy_version,
                                     current_coverage_policy_version, current_checkpoint_id,
                                     before_restore_state_root, current_entries, target_entries, scope,
                                     selected_paths, workspace_paths);
  });
}

RestoreResult<void> validate_plan(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<void> {
    check_plan(plan);
    return {};
  });
}

RestoreResult<std::string> calculate_plan_hash(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<std::string> { return sha256(hash_input(plan)); });
}

RestoreResult<std::map<std::string, MaterializedStateFile>> target_map(const RestorePlanV0& plan) {
  return guarded([&]() -> RestoreResult<std::map<std::string, MaterializedStateFile>> {
    std::map<std::string, MaterializedStateFile> files;
    if (plan.scope == RestoreScope::FULL) {
      auto done = vellum_state_store::materialize_state(
          plan.project_id, plan.target_state_root, [&](MaterializedStateFile& file) {
            std::string path = file.relative_path;
            files.insert_or_assign(std::move(path), std::move(file));
            return true;
          });
      if (!done) fail(Error::integrity_failed);
      return files;
    }
    std::set<std::string> paths;
    for (const auto& op : plan.operations) {
      if (op.kind == Kind::CREATE || op.kind == Kind::REPLACE || op.kind == Kind::MODE_UPDATE) {
        paths.insert(op.relative_path);
      }
    }
    for (const auto& path : paths) {
      auto file = vellum_state_store::materialize_state_file(plan.project_id, plan.target_state_root, path);
      if (!file || !file->has_value()) fail(Error::integrity_failed);
      files.emplace(path, std::move(**file));
    }
    return files;
  });
}

// ==== the journal's file form ==========================================================================

RestoreResult<RestoreJournal> parse_journal(const std::optional<std::string>& bytes) {
  return guarded([&]() -> RestoreResult<RestoreJournal> { return parse_journal_or_fail(bytes); });
}

RestoreResult<std::string> write_journal(const RestoreJournal& journal) {
  return guarded([&]() -> RestoreResult<std::string> { return journal_text(journal); });
}

RestoreResult<std::string> write_record(const RestoreTransactionRecord& record) {
  return guarded([&]() -> RestoreResult<std::string> {
    std::string out;
    put_record(out, record);
    return out;
  });
}

json::Json record_value(const std::optional<RestoreTransactionRecord>& record) {
  if (!record) return Json(nullptr);
  Json v = Json::object();
  v["schema_version"] = record->schema_version;
  v["restore_id"] = record->restore_id;
  v["undoes_restore_id"] = optional_value(record->undoes_restore_id);
  v["plan"] = plan_value(record->plan);
  v["status"] = std::string(restore_status_text(record->status));
  v["next_operation_index"] = record->next_operation_index;
  v["completed_operations"] = record->completed_operations;
  v["last_error"] = optional_value(record->last_error);
  v["terminal_event_hash"] = optional_value(record->terminal_event_hash);
  v["terminal_event_recorded_at_unix_ms"] = record->terminal_event_recorded_at_unix_ms
                                                ? Json(*record->terminal_event_recorded_at_unix_ms)
                                                : Json(nullptr);
  v["updated_at_unix_ms"] = record->updated_at_unix_ms;
  return v;
}

// ==== restore ids =========================================================================================

std::string new_restore_id(const RestorePlanV0& plan, const RestoreIdSource& source) {
  const Uint128 nanos = static_cast<Uint128>(source.seconds) * 1000000000u + source.nanoseconds;
  return joined_id({kRestoreIdTag, "new", plan.project_id, plan.plan_hash, std::to_string(plan.created_at_unix_ms),
                    std::to_string(source.process_id), decimal(nanos)});
}

std::string legacy_restore_id(const RestorePlanV0& plan) {
  return joined_id({kRestoreIdTag, "legacy", plan.project_id, plan.plan_hash, std::to_string(plan.created_at_unix_ms)});
}

void set_restore_id_source_for_testing(std::function<std::optional<RestoreIdSource>()> source) {
  std::lock_guard<std::mutex> lock(id_source_mutex());
  id_source_seam() = std::move(source);
}

// ==== the journal transactions ===============================================================================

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

namespace {

RestoreResult<std::optional<RestoreTransactionRecord>> load_record(LockWait wait, std::string_view project_id) {
  using Answer = std::optional<RestoreTransactionRecord>;
  if (!text::valid_project_id(project_id)) return std::unexpected(Error::invalid);
  return in_store<Answer>(wait, [&](LockedProfiles& locked) -> TxResult<Answer> {
    const StoredJournal stored = load_locked(locked);
    for (std::size_t i = 0; i < stored.journal.records.size(); ++i) {
      if (stored.journal.records[i].plan.project_id == project_id) return Answer(answered(locked, stored, i));
    }
    return Answer();
  });
}

}  // namespace

RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction(std::string_view project_id) {
  return load_record(LockWait::none, project_id);
}

RestoreResult<std::optional<RestoreTransactionRecord>> load_restore_transaction_waiting(
    std::string_view project_id) {
  return load_record(LockWait::busy, project_id);
}

RestoreResult<RestoreTransactionRecord> begin_restore_transaction(const RestorePlanV0& plan) {
  if (auto valid = validate_plan(plan); !valid) return std::unexpected(valid.error());
  const auto source = read_id_source();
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

namespace {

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

// Progress during a run: only its success matters, so the plan is not read
// back for an answer.
RestoreResult<void> note_progress(std::string_view project_id, std::string_view plan_hash, std::uint64_t done,
                                  RestoreTransactionStatus status, std::optional<std::string_view> last_error) {
  auto updated = progress_update(project_id, plan_hash, done, done, status, last_error, PlanAnswer::none);
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace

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
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(restore_id) || !hash::valid_hash_text(undoes_restore_id)) {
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
  if (!text::valid_project_id(project_id) || !hash::valid_hash_text(restore_id) || !hash::valid_hash_text(event_hash) ||
      recorded_at_unix_ms <= 0) {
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


// ==== execution ==========================================================================================

WriteRight required_right(RestoreOperationKind kind) {
  switch (kind) {
    case Kind::REMOVE_DIRECTORY:
    case Kind::DELETE: return WriteRight::delete_file;
    case Kind::ENSURE_DIRECTORY: return WriteRight::mkdir;
    case Kind::CREATE: return WriteRight::create_file;
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: return WriteRight::code_edit;
  }
  return WriteRight::code_edit;
}

namespace {

RestoreError file_step_error(WriteError error, RestoreError sensitive) {
  switch (error) {
    case WriteError::authorization_denied: return Error::authorization_denied;
    case WriteError::sensitive_target_denied: return sensitive;
    case WriteError::path_denied:
    case WriteError::target_busy:
    case WriteError::target_missing:
    case WriteError::target_exists:
    case WriteError::target_type_denied:
    case WriteError::link_denied:
    case WriteError::version_conflict:
    case WriteError::pending_unresolved:
    case WriteError::target_changed_during_operation: return Error::conflict;
    case WriteError::request_invalid:
    case WriteError::operation_too_large:
    case WriteError::patch_conflict:
    case WriteError::delete_right_required:
    case WriteError::io_failed:
    case WriteError::ledger_conflict:
    case WriteError::ledger_capacity_exceeded:
    case WriteError::ledger_write_failed: return Error::mutation_failed;
  }
  return Error::mutation_failed;
}

// A grant that could not be read because the store stayed locked past the
// wait is no refusal: the run stops as a store failure, never as a denial.
RestoreError grant_error(WriteAuthError error) {
  return error == WriteAuthError::write_registry_conflict ? Error::store_failed : Error::authorization_denied;
}

bool same_grant(const PlanAuthorization& fixed, const ProjectGrantAuthorization& answer) {
  return std::filesystem::path(answer.root) == fixed.root && answer.registry_version == fixed.registry_revision &&
         answer.transaction_hash == fixed.transaction_hash;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

RestoreResult<void> guard_paths(const std::filesystem::path& root, const std::vector<RestoreOperation>& operations) {
  auto guarded_paths = pavo_ignore::guard_restore_operations(root, operations);
  if (guarded_paths) return {};
  return std::unexpected(guarded_paths.error() == PavoIgnoreError::invalid_path ? Error::protected_path_blocked
                                                                                : Error::protection_policy_unavailable);
}

}  // namespace

RestoreError preflight_error(WriteError error) { return file_step_error(error, Error::protected_path_blocked); }
RestoreError execution_error(WriteError error) { return file_step_error(error, Error::conflict); }

ExecutionSteps real_execution_steps() {
  // A run asks for its grant before every operation: one cache for these
  // steps reads the grant files again only when one of them has changed.
  struct Grants {
    std::mutex lock;  // steps copied to another thread share the cache
    GrantCheckCache cache;
  };
  auto grants = std::make_shared<Grants>();
  // The file steps of one run share one batch of flushes.
  auto batch = std::make_shared<write_runtime::RestoreFlushBatch>();
  return ExecutionSteps{
      [grants](std::string_view project_id, WriteRight right) {
        const std::lock_guard hold(grants->lock);
        return grants->cache.authorize(project_id, right);
      },
      [batch](const std::filesystem::path& root, std::string_view relative_path,
              const write_runtime::RestoreFsOperation& operation) {
        return write_runtime::execute_restore_fs(root, relative_path, operation, {}, {}, batch.get());
      },
      [batch] { return batch->flush(); }};
}

RestoreResult<PlanAuthorization> preauthorize_plan(const RestorePlanV0& plan, const ExecutionSteps& steps) {
  return guarded([&]() -> RestoreResult<PlanAuthorization> {
    if (plan.operations.empty()) return std::unexpected(Error::authorization_denied);
    std::vector<WriteRight> rights;
    for (const auto& op : plan.operations) {
      const WriteRight right = required_right(op.kind);
      if (std::find(rights.begin(), rights.end(), right) == rights.end()) rights.push_back(right);
    }
    std::optional<PlanAuthorization> fixed;
    for (WriteRight right : rights) {
      auto answer = steps.authorize(plan.project_id, right);
      if (!answer) return std::unexpected(grant_error(answer.error()));
      if (!fixed) {
        fixed = PlanAuthorization{std::filesystem::path(answer->root), answer->registry_version,
                                  answer->transaction_hash};
      } else if (!same_grant(*fixed, *answer)) {
        return std::unexpected(Error::conflict);
      }
    }
    return std::move(*fixed);
  });
}

namespace {

// What the target state holds at an operation's path: its blob, length and
// executable bit, and the content when the step writes one.
struct TargetFile {
  std::string blob_hash;
  std::uint64_t byte_len = 0;
  bool executable = false;
  const std::vector<std::uint8_t>* bytes = nullptr;
};

bool needs_expected_hash(Kind kind) {
  return kind == Kind::DELETE || kind == Kind::REPLACE || kind == Kind::MODE_UPDATE;
}
bool needs_target(Kind kind) { return kind == Kind::CREATE || kind == Kind::REPLACE || kind == Kind::MODE_UPDATE; }

// The file step of an operation. `target` is the target state's file at the
// path (none when the state lacks it). Without `target->bytes` a CREATE or
// REPLACE is built without its content, for the preflight, which looks at
// the path and the kind only.
RestoreResult<write_runtime::RestoreFsOperation> file_step_for(const RestoreOperation& operation,
                                                               const TargetFile* target) {
  using Fs = write_runtime::RestoreFsOperation;
  if (needs_expected_hash(operation.kind) &&
      (!operation.expected_current_hash || !hash::valid_hash_text(*operation.expected_current_hash))) {
    return std::unexpected(Error::invalid);
  }
  switch (operation.kind) {
    case Kind::REMOVE_DIRECTORY: return Fs::remove_directory();
    case Kind::DELETE: return Fs::delete_file(*operation.expected_current_hash);
    case Kind::ENSURE_DIRECTORY: return Fs::ensure_directory();
    case Kind::CREATE:
    case Kind::REPLACE:
    case Kind::MODE_UPDATE: break;
  }
  if (target == nullptr) return std::unexpected(Error::integrity_failed);
  if (!operation.target_blob_hash || *operation.target_blob_hash != target->blob_hash ||
      !operation.target_byte_len || *operation.target_byte_len != target->byte_len ||
      !operation.target_executable || *operation.target_executable != target->executable) {
    return std::unexpected(Error::integrity_failed);
  }
  std::string content;
  if (target->bytes != nullptr) content = as_text(*target->bytes);
  if (operation.kind == Kind::CREATE) return Fs::create(std::move(content), target->executable);
  if (operation.kind == Kind::REPLACE) {
    return Fs::replace(*operation.expected_current_hash, std::move(content), target->executable);
  }
  return Fs::mode_update(*operation.expected_current_hash, target->executable);
}

}  // namespace

RestoreResult<write_runtime::RestoreFsOperation> fs_operation(
    const RestoreOperation& operation, const std::map<std::string, MaterializedStateFile>& targets) {
  return guarded([&]() -> RestoreResult<write_runtime::RestoreFsOperation> {
    auto found = targets.find(operation.relative_path);
    std::optional<TargetFile> target;
    if (found != targets.end()) {
      const MaterializedStateFile& file = found->second;
      target = TargetFile{file.blob_hash, file.bytes.size(), file.executable, &file.bytes};
    }
    return file_step_for(operation, target ? &*target : nullptr);
  });
}

RestoreResult<void> preflight_plan_targets(const std::vector<RestoreOperation>& operations,
                                           const std::map<std::string, MaterializedStateFile>& targets) {
  for (const auto& op : operations) {
    auto step = fs_operation(op, targets);
    if (!step) return std::unexpected(step.error());
    if (auto checked = write_runtime::preflight_restore_fs_target(op.relative_path, *step); !checked) {
      return std::unexpected(preflight_error(checked.error()));
    }
  }
  return {};
}

namespace {

// The target contents a run writes, by blob hash. Before the first change
// every blob that a CREATE or REPLACE needs is found in the store with its
// length, and as many as fit the budget are read, proven and held, in plan
// order, until their last step; the others are read and proven at their
// step. A run thus holds at most the budget, whatever the plan.
class RunContents {
 public:
  // Loads what the target state says of the operations' paths and proves
  // the plan against it; `integrity_failed` for any mismatch or failure.
  static RestoreResult<RunContents> prepare(const RestorePlanV0& plan, std::uint64_t budget) {
    RunContents run;
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < plan.operations.size(); ++i) {
      if (needs_target(plan.operations[i].kind)) run.targets_.emplace(i, TargetFile{});
      if (writes_bytes(plan.operations[i].kind)) writes.push_back(i);
    }
    if (run.targets_.empty()) return run;
    auto manifest = vellum_state_store::state_manifest(plan.project_id, plan.target_state_root);
    if (!manifest) return std::unexpected(Error::integrity_failed);
    const auto& entries = manifest->entries;
    for (auto& [index, target] : run.targets_) {
      const std::string& path = plan.operations[index].relative_path;
      auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                 [](const StateManifestEntry& e, const std::string& p) { return e.relative_path < p; });
      if (it == entries.end() || it->relative_path != path) return std::unexpected(Error::integrity_failed);
      target = TargetFile{it->blob_hash, it->byte_len, it->executable, nullptr};
      if (!file_step_for(plan.operations[index], &target)) return std::unexpected(Error::integrity_failed);
    }
    if (writes.empty()) return run;

    auto source = vellum_state_store::BlobSource::open();
    if (!source) return std::unexpected(Error::integrity_failed);
    run.source_ = std::make_unique<vellum_state_store::BlobSource>(std::move(*source));
    std::set<std::string> hashes;
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      hashes.insert(target.blob_hash);
      ++run.uses_[target.blob_hash];
    }
    auto lengths = run.source_->lengths(hashes);
    if (!lengths) return std::unexpected(Error::integrity_failed);
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      auto found = lengths->find(target.blob_hash);
      if (found == lengths->end() || found->second != target.byte_len) return std::unexpected(Error::integrity_failed);
    }
    std::uint64_t held = 0;
    for (std::size_t index : writes) {
      const TargetFile& target = run.targets_.at(index);
      if (run.held_.contains(target.blob_hash)) continue;
      if (target.byte_len > budget - held) continue;
      auto bytes = run.source_->read(target.blob_hash, target.byte_len);
      if (!bytes) return std::unexpected(Error::integrity_failed);
      held += target.byte_len;
      run.held_.emplace(target.blob_hash, std::move(*bytes));
    }
    return run;
  }

  // The target of the operation at `index`, none for one without.
  const TargetFile* target(std::size_t index) const {
    auto it = targets_.find(index);
    return it == targets_.end() ? nullptr : &it->second;
  }

  // The step of the operation at `index` with its content: held, or read
  // and proven now. `integrity_failed` when the store no longer gives it.
  RestoreResult<write_runtime::RestoreFsOperation> step(const RestoreOperation& operation, std::size_t index) {
    const TargetFile* found = target(index);
    if (found == nullptr || !writes_bytes(operation.kind)) return file_step_for(operation, found);
    TargetFile target = *found;
    std::vector<std::uint8_t> read;
    auto held = held_.find(target.blob_hash);
    if (held != held_.end()) {
      target.bytes = &held->second;
    } else {
      auto bytes = source_->read(target.blob_hash, target.byte_len);
      if (!bytes) return std::unexpected(Error::integrity_failed);
      read = std::move(*bytes);
      target.bytes = &read;
    }
    auto step = file_step_for(operation, &target);
    // A content is let go after its last step.
    if (--uses_.at(target.blob_hash) == 0 && held != held_.end()) held_.erase(held);
    return step;
  }

 private:
  std::map<std::size_t, TargetFile> targets_;
  std::unique_ptr<vellum_state_store::BlobSource> source_;
  std::map<std::string, std::vector<std::uint8_t>> held_;
  std::map<std::string, std::size_t> uses_;
};

// The code a stopped run records for a content that failed at its step.
constexpr std::string_view kContentFailed = "vellum_restore_integrity_failed";

RestoreResult<RestoreTransactionRecord> run_restore(std::string_view project_id, std::string_view plan_hash,
                                                    const ExecutionSteps& steps, const ExecutionOptions& options) {
  auto loaded = load_restore_transaction(project_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(Error::invalid);
  const RestoreTransactionRecord record = std::move(**loaded);
  if (record.plan.plan_hash != plan_hash || record.status != Status::BEFORE_STATE_CAPTURED ||
      record.next_operation_index != 0 || record.completed_operations != 0) {
    return std::unexpected(Error::conflict);
  }
  const RestorePlanV0& plan = record.plan;
  if (auto valid = validate_plan(plan); !valid) return std::unexpected(valid.error());
  // Only what the plan writes is read, and only within the budget before
  // the first change.
  auto contents = RunContents::prepare(plan, options.content_budget_bytes);
  if (!contents) return std::unexpected(contents.error());

  if (plan.operations.empty()) {
    auto mutating = transition_restore_transaction(project_id, plan_hash, Status::MUTATING);
    if (!mutating) return std::unexpected(mutating.error());
    return persist_progress(project_id, plan_hash, 0, 0, Status::RECONCILING, std::nullopt);
  }

  auto grant = preauthorize_plan(plan, steps);
  if (!grant) return std::unexpected(grant.error());
  auto guarded_paths = guard_paths(grant->root, plan.operations);
  if (!guarded_paths) return std::unexpected(guarded_paths.error());
  for (std::size_t i = 0; i < plan.operations.size(); ++i) {
    const RestoreOperation& op = plan.operations[i];
    auto step = file_step_for(op, contents->target(i));
    if (!step) return std::unexpected(step.error());
    if (auto checked = write_runtime::preflight_restore_fs_target(op.relative_path, *step); !checked) {
      return std::unexpected(preflight_error(checked.error()));
    }
  }

  auto mutating = transition_restore_transaction(project_id, plan_hash, Status::MUTATING);
  if (!mutating) return std::unexpected(mutating.error());

  // From here on the folder may change. Progress is journaled in batches:
  // the batch's files are flushed first, so the counts never claim a step
  // that a crash could still undo. A failure journals how far the run got;
  // the code answered is the failure's own even when that write fails.
  auto flush = [&]() -> std::expected<void, WriteError> {
    if (!steps.flush) return {};
    return steps.flush();
  };
  using Clock = std::chrono::steady_clock;
  const std::uint64_t count = plan.operations.size();
  std::uint64_t journaled = 0;
  Clock::time_point last_write = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    const RestoreOperation& op = plan.operations[i];
    // `done` operations are in place; `changed` when the failed one changed
    // the folder too. FAILED only while the folder is as it was. The steps
    // run so far are flushed first; when that fails, their changes are in
    // place but may not last, and the run ends on that failure.
    auto stop_after = [&](std::uint64_t done, bool changed, std::string_view last_error,
                          RestoreError answer) -> RestoreResult<RestoreTransactionRecord> {
      const bool flushed = flush().has_value();
      const Status stopped = done > 0 || changed ? Status::PARTIAL : Status::FAILED;
      (void)note_progress(project_id, plan_hash, done, stopped, flushed ? last_error : code(WriteError::io_failed));
      return std::unexpected(flushed ? answer : Error::mutation_failed);
    };
    auto stop = [&](std::string_view last_error, RestoreError answer) {
      return stop_after(i, false, last_error, answer);
    };

    auto answer = steps.authorize(project_id, required_right(op.kind));
    if (!answer) {
      if (grant_error(answer.error()) == Error::store_failed) {
        return stop(code(answer.error()), Error::store_failed);
      }
      return stop("authorization_denied", Error::authorization_denied);
    }
    if (!same_grant(*grant, *answer)) return stop("authorization_changed", Error::conflict);

    auto step = contents->step(op, i);
    if (!step) {
      if (step.error() == Error::integrity_failed) return stop(kContentFailed, Error::integrity_failed);
      return std::unexpected(step.error());
    }
    if (auto done = steps.file_step(grant->root, op.relative_path, *step); !done) {
      // A step whose change is whole, though not flushed, counts as done.
      const write_runtime::RestoreFsFailure& failure = done.error();
      const bool whole = failure.change == write_runtime::RestoreFsChange::whole;
      return stop_after(whole ? i + 1 : i, failure.change != write_runtime::RestoreFsChange::none,
                        code(failure.error), execution_error(failure.error));
    }
    const std::uint64_t done = i + 1;
    if (done == count) break;
    if (done - journaled < options.progress_every_operations && Clock::now() - last_write < options.progress_every) {
      continue;
    }
    if (auto flushed = flush(); !flushed) {
      (void)note_progress(project_id, plan_hash, done, Status::PARTIAL, code(flushed.error()));
      return std::unexpected(execution_error(flushed.error()));
    }
    auto progressed = note_progress(project_id, plan_hash, done, Status::MUTATING, std::nullopt);
    if (!progressed) return std::unexpected(progressed.error());
    journaled = done;
    last_write = Clock::now();
  }
  if (auto flushed = flush(); !flushed) {
    (void)note_progress(project_id, plan_hash, count, Status::PARTIAL, code(flushed.error()));
    return std::unexpected(execution_error(flushed.error()));
  }
  return persist_progress(project_id, plan_hash, count, count, Status::RECONCILING, std::nullopt);
}

}  // namespace

RestoreResult<RestoreTransactionRecord> execute_restore(std::string_view project_id, std::string_view plan_hash,
                                                        const ExecutionSteps& steps, const ExecutionOptions& options) {
  return guarded([&]() -> RestoreResult<RestoreTransactionRecord> {
    return run_restore(project_id, plan_hash, steps, options);
  });
}

}  // namespace vellum_restore
}  // namespace pavo
