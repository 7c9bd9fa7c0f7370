// The strict readers of the ledger socket's requests. Both request kinds
// name their operation in "operation" and carry exactly that operation's
// members; the JSON reader has already refused repeated member names.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>

#include "broker/vellum_broker.h"
#include "core/hash.h"

namespace pavo::vellum_broker {

namespace {

using json::Json;

// Required and optional kinds differ only in how absence and null are treated, which optional_kind
// decides. A new kind also needs a case in value_fits, or every non-null value for it is refused.
enum class Kind {
  string,           // required string
  optional_string,  // string, absent or null
  optional_i64,     // signed 64-bit integer, absent or null
  optional_u32,     // 0 to 4,294,967,295, absent or null
  optional_list,    // array of strings, absent or null
  optional_bool,    // true or false, absent or null
  boolean,          // required true or false
};

// The name is a view. The form tables fill it from string literals, so it can serve as a map key
// in read_form long after the table entry was read.
struct Field {
  std::string_view name;
  Kind kind;
};

// One row of a form table. Being a template over the operation type lets the ledger and room
// requests share read_form while their enums stay separate types.
template <class Op>
struct OperationForm {
  std::string_view name;
  Op operation;
  std::vector<Field> fields;
};

// Decided by exclusion: a kind added to the enum counts as optional unless it is named here as
// well.
bool optional_kind(Kind kind) { return kind != Kind::string && kind != Kind::boolean; }

// Unsigned is tested first because the JSON library also reports unsigned numbers as integers, and
// one above the signed maximum would wrap if read as signed. That branch does not look at `low`,
// so `low` must not be above zero. For optional_u32, 4294967295 passes, 4294967296 fails on
// `high`, and -1 reaches the signed branch and fails on `low`.
bool integer_in(const Json& value, std::int64_t low, std::uint64_t high) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= high;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // A negative number must skip the upper comparison: cast to unsigned, -5 would become a huge
    // value and be refused although it lies in range.
    return n >= low && (n < 0 || static_cast<std::uint64_t>(n) <= high);
  }
  return false;  // doubles (2.5, 1e2, 1.0) included
}

bool value_fits(Kind kind, const Json& value) {
  // Null is settled before the switch, so the cases below see real values only.
  if (value.is_null()) return optional_kind(kind);
  switch (kind) {
    case Kind::string:
    case Kind::optional_string:
      return value.is_string();
    case Kind::optional_i64:
      // The upper bound makes 9223372036854775808 fail here, so the later read as a signed 64-bit
      // number cannot wrap.
      return integer_in(value, std::numeric_limits<std::int64_t>::min(),
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case Kind::optional_u32:
      return integer_in(value, 0, std::numeric_limits<std::uint32_t>::max());
    case Kind::optional_list:
      // An empty array passes. One element that is not a string, null included, refuses the whole
      // list.
      if (!value.is_array()) return false;
      for (const Json& element : value) {
        if (!element.is_string()) return false;
      }
      return true;
    case Kind::optional_bool:
    case Kind::boolean:
      return value.is_boolean();
  }
  return false;
}

// The members of `value` by name, once the operation is known and every
// member is one of its fields with a value of the right type; null members
// of optional fields are left out.
template <class Op>
std::optional<std::pair<Op, std::map<std::string_view, const Json*>>> read_form(
    const Json& value, const std::vector<OperationForm<Op>>& forms) {
  // The operation must be known before any other member can be judged, since it selects the form
  // to read by.
  json::ObjectReader r(value);
  const std::string name = r.string("operation");
  if (!r.ok()) return std::nullopt;
  const OperationForm<Op>* form = nullptr;
  for (const auto& candidate : forms) {
    // The loop runs on after a match. Names are unique within each table, so the last match is
    // also the only one.
    if (candidate.name == name) form = &candidate;
  }
  if (form == nullptr) return std::nullopt;
  // The values are borrowed from `value` and the keys from the form table, so the result must not
  // outlive the JSON it was read from.
  std::map<std::string_view, const Json*> members;
  for (const Field& field : form->fields) {
    const Json* member = optional_kind(field.kind) ? r.opt_member(field.name) : r.member(field.name);
    // An absent member is passed over here even when it is required. The refusal of an incomplete
    // request is left to the reader's finish().
    if (member == nullptr) continue;
    if (!value_fits(field.kind, *member)) return std::nullopt;
    // A null in a required field has already failed value_fits, so the nulls dropped here belong
    // to optional fields. From now on absent and null look the same.
    if (!member->is_null()) members.emplace(field.name, member);
  }
  // This has to follow the loop: only after each field of the form has been asked for can a
  // leftover member be told from a known one.
  if (!r.finish()) return std::nullopt;
  return std::pair{form->operation, std::move(members)};
}

// Typed access to the result of read_form. The getters do not check types again; they rely on
// value_fits having done so. A name outside the operation's form is simply not found, which lets
// the request readers ask for the members of all operations without branching.
class Members {
 public:
  explicit Members(const std::map<std::string_view, const Json*>& members) : members_(members) {}

  std::string text(std::string_view name) const {
    // A missing member gives an empty string, so the caller cannot tell it from an empty string
    // that was sent. Optional fields therefore use optional_text.
    const Json* v = find(name);
    return v ? v->get<std::string>() : std::string();
  }
  std::optional<std::string> optional_text(std::string_view name) const {
    const Json* v = find(name);
    return v ? std::optional(v->get<std::string>()) : std::nullopt;
  }
  std::optional<std::int64_t> optional_i64(std::string_view name) const {
    const Json* v = find(name);
    return v ? std::optional(v->get<std::int64_t>()) : std::nullopt;
  }
  std::optional<std::uint32_t> optional_u32(std::string_view name) const {
    const Json* v = find(name);
    // The value was held to 32 bits by integer_in, so the narrowing loses nothing.
    return v ? std::optional(static_cast<std::uint32_t>(v->get<std::uint64_t>())) : std::nullopt;
  }
  std::optional<std::vector<std::string>> optional_list(std::string_view name) const {
    const Json* v = find(name);
    return v ? std::optional(v->get<std::vector<std::string>>()) : std::nullopt;
  }
  // Also used for the required boolean kind, whose stored value has the same JSON type.
  std::optional<bool> optional_bool(std::string_view name) const {
    const Json* v = find(name);
    return v ? std::optional(v->get<bool>()) : std::nullopt;
  }

 private:
  const Json* find(std::string_view name) const {
    const auto it = members_.find(name);
    return it == members_.end() ? nullptr : it->second;
  }
  // A reference, not a copy: the map given to the constructor must live as long as this object.
  const std::map<std::string_view, const Json*>& members_;
};

// Built once on the first call and kept until the program ends, so pointers to forms and views of
// their names stay valid. Each row drives both directions: reading a request and finding an
// operation's name.
const std::vector<OperationForm<Operation>>& ledger_forms() {
  static const std::vector<OperationForm<Operation>> forms = {
      {"overview", Operation::overview, {{"project_id", Kind::string}}},
      {"chronicle",
       Operation::chronicle,
       {{"project_id", Kind::string},
        {"before_sequence", Kind::optional_i64},
        {"limit", Kind::optional_u32},
        {"families", Kind::optional_list},
        {"actor_key", Kind::optional_string},
        {"thread_key", Kind::optional_string},
        {"timeline_id", Kind::optional_string},
        {"result", Kind::optional_string},
        {"occurred_after_ms", Kind::optional_i64},
        {"occurred_before_ms", Kind::optional_i64},
        {"target_path", Kind::optional_string},
        {"search", Kind::optional_string}}},
      {"integrity", Operation::integrity, {{"project_id", Kind::string}, {"mode", Kind::string}}},
      {"git", Operation::git, {{"project_id", Kind::string}}},
      {"states", Operation::states, {{"project_id", Kind::string}, {"verify", Kind::optional_bool}}},
      {"state_compare",
       Operation::state_compare,
       {{"project_id", Kind::string}, {"source_root", Kind::string}, {"target_root", Kind::string}}},
      {"timelines", Operation::timelines, {{"project_id", Kind::string}}},
      {"active_timeline", Operation::active_timeline, {{"project_id", Kind::string}}},
      {"restore_status", Operation::restore_status, {{"project_id", Kind::string}}},
      {"restore_history", Operation::restore_history, {{"project_id", Kind::string}}},
      {"state_capture", Operation::state_capture, {{"project_id", Kind::string}, {"operation_id", Kind::string}}},
      {"state_rename",
       Operation::state_rename,
       {{"project_id", Kind::string},
        {"operation_id", Kind::string},
        {"state_root", Kind::string},
        {"display_name", Kind::string}}},
  };
  return forms;
}

// None of these names occurs in ledger_forms. That keeps the two request kinds apart in
// read_broker_payload, so a new operation needs a name that is new to both tables.
const std::vector<OperationForm<RoomOperation>>& room_forms() {
  static const std::vector<OperationForm<RoomOperation>> forms = {
      {"session_room_bind", RoomOperation::session_room_bind, {{"project_id", Kind::string}}},
      {"session_room_release", RoomOperation::session_room_release, {{"project_id", Kind::string}}},
      {"session_room_status", RoomOperation::session_room_status, {{"project_id", Kind::string}}},
      {"timeline_create",
       RoomOperation::timeline_create,
       {{"project_id", Kind::string},
        {"operation_id", Kind::string},
        {"parent_timeline_id", Kind::optional_string},
        {"fork_state_root", Kind::string},
        {"label", Kind::string}}},
      {"timeline_workspace_open",
       RoomOperation::timeline_workspace_open,
       {{"project_id", Kind::string},
        {"operation_id", Kind::string},
        {"timeline_id", Kind::string},
        {"expected_state_root", Kind::string}}},
      {"timeline_workspace_status",
       RoomOperation::timeline_workspace_status,
       {{"project_id", Kind::string}, {"timeline_id", Kind::string}}},
      {"timeline_workspace_capture",
       RoomOperation::timeline_workspace_capture,
       {{"project_id", Kind::string},
        {"operation_id", Kind::string},
        {"timeline_id", Kind::string},
        {"expected_current_state_root", Kind::string}}},
      {"timeline_workspace_release",
       RoomOperation::timeline_workspace_release,
       {{"project_id", Kind::string}, {"operation_id", Kind::string}, {"timeline_id", Kind::string}}},
      {"timeline_switch",
       RoomOperation::timeline_switch,
       {{"project_id", Kind::string},
        {"operation_id", Kind::string},
        {"target_timeline_id", Kind::string},
        {"confirmed", Kind::boolean}}},
  };
  return forms;
}

// Ties references to the filters for a memberwise comparison without copying. The tuple must not
// outlive `f`, and a filter missing from this list would be ignored by equality.
auto chronicle_fields(const ChronicleFilters& f) {
  return std::tie(f.before_sequence, f.limit, f.families, f.actor_key, f.thread_key, f.timeline_id, f.result,
                  f.occurred_after_ms, f.occurred_before_ms, f.target_path, f.search);
}

}  // namespace

// Lists the members by hand, so a member added to the request has to be added here too. An absent
// filter and one holding an empty string compare as different.
bool VellumRequest::operator==(const VellumRequest& other) const {
  return operation == other.operation && project_id == other.project_id &&
         chronicle_fields(chronicle) == chronicle_fields(other.chronicle) && mode == other.mode &&
         verify == other.verify && source_root == other.source_root && target_root == other.target_root &&
         operation_id == other.operation_id && state_root == other.state_root && display_name == other.display_name;
}

std::string_view operation_name(Operation operation) {
  for (const auto& form : ledger_forms()) {
    if (form.operation == operation) return form.name;
  }
  // Reached when an operation has no row in the table.
  return "";
}

std::string_view room_operation_name(RoomOperation operation) {
  for (const auto& form : room_forms()) {
    if (form.operation == operation) return form.name;
  }
  return "";
}

// Fills every member whatever the operation is; those outside its form stay empty. With
// {"operation":"states","project_id":"p","verify":true}, verify becomes true, mode is empty and no
// chronicle filter is set.
std::optional<VellumRequest> read_vellum_request(const Json& value) {
  try {
    auto form = read_form(value, ledger_forms());
    if (!form) return std::nullopt;
    // `m` refers to the map inside `form`, which stays in place until the request has been filled.
    const Members m(form->second);
    VellumRequest out;
    out.operation = form->first;
    out.project_id = m.text("project_id");
    out.chronicle.before_sequence = m.optional_i64("before_sequence");
    out.chronicle.limit = m.optional_u32("limit");
    out.chronicle.families = m.optional_list("families");
    out.chronicle.actor_key = m.optional_text("actor_key");
    out.chronicle.thread_key = m.optional_text("thread_key");
    out.chronicle.timeline_id = m.optional_text("timeline_id");
    out.chronicle.result = m.optional_text("result");
    out.chronicle.occurred_after_ms = m.optional_i64("occurred_after_ms");
    out.chronicle.occurred_before_ms = m.optional_i64("occurred_before_ms");
    out.chronicle.target_path = m.optional_text("target_path");
    out.chronicle.search = m.optional_text("search");
    out.mode = m.text("mode");
    out.verify = m.optional_bool("verify");
    out.source_root = m.text("source_root");
    out.target_root = m.text("target_root");
    out.operation_id = m.text("operation_id");
    out.state_root = m.text("state_root");
    out.display_name = m.text("display_name");
    return out;
  } catch (const std::exception&) {
    // An exception from the JSON library ends as the same refusal as a malformed request, so
    // callers have a single failure to handle.
    return std::nullopt;
  }
}

std::optional<InternalRoomRequest> read_room_request(const Json& value) {
  try {
    auto form = read_form(value, room_forms());
    if (!form) return std::nullopt;
    const Members m(form->second);
    InternalRoomRequest out;
    out.operation = form->first;
    out.project_id = m.text("project_id");
    out.operation_id = m.text("operation_id");
    out.parent_timeline_id = m.optional_text("parent_timeline_id");
    out.fork_state_root = m.text("fork_state_root");
    out.label = m.text("label");
    out.timeline_id = m.text("timeline_id");
    out.expected_state_root = m.text("expected_state_root");
    out.expected_current_state_root = m.text("expected_current_state_root");
    out.target_timeline_id = m.text("target_timeline_id");
    // The timeline_switch form requires this member, so false by default arises only for the other
    // operations.
    out.confirmed = m.optional_bool("confirmed").value_or(false);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BrokerPayload> read_broker_payload(const Json& value) {
  // Trying room requests first does not affect the outcome, because the operation names of the two
  // kinds do not overlap.
  if (auto room = read_room_request(value)) return BrokerPayload(std::move(*room));
  if (auto ledger = read_vellum_request(value)) return BrokerPayload(std::move(*ledger));
  return std::nullopt;
}

std::optional<BrokerRequest> read_broker_request(std::string_view body) {
  try {
    auto value = json::read_strict(body);
    // Exactly two members, both looked up by name below, leave no room for an unknown third one.
    if (!value || !value->is_object() || value->size() != 2) return std::nullopt;
    const auto principal = value->find("session_principal_id");
    const auto request = value->find("request");
    // Both lookups are compared with end() before the principal is dereferenced. The shape of the
    // request itself is left to read_broker_payload.
    if (principal == value->end() || request == value->end() || !principal->is_string()) return std::nullopt;
    auto payload = read_broker_payload(*request);
    if (!payload) return std::nullopt;
    BrokerRequest out{principal->get<std::string>(), std::move(*payload)};
    // The principal has to be text the hash module accepts. Since this comes last, it is reached
    // only with a payload that has already been read.
    if (!hash::valid_hash_text(out.session_principal_id)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pavo::vellum_broker
