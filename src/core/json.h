// JSON for the whole system: one canonical writer and one strict reader.
// Canonical text is what every hash over JSON is computed from, so its
// rules are exact: keys sorted bytewise, integers plain, a fixed set of
// escapes, one shortest round-trip form for non-integers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pavo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Canonical text of a value. Integers (signed or unsigned) are written in
// plain decimal; doubles in the shortest form that reads back to the same
// value (a whole double keeps ".0" so that it stays a double when read
// again); non-finite doubles as null. Fails only on a string that is not
// valid UTF-8.
std::expected<std::string, std::string> canonical_json(const Json& value);
// The same rules for an ordered value: members are still sorted.
std::expected<std::string, std::string> canonical_json(const OrderedJson& value);

// Appends a JSON string literal with exactly the canonical escapes.
void append_escaped_string(std::string& out, std::string_view text);

// Compact text in the value's own member order (typed records); strings use
// the canonical escapes. For nlohmann::json the order is sorted anyway.
std::string compact(const OrderedJson& value);
std::string compact(const Json& value);

// Pretty text in the value's own member order: every member and element on
// a line of its own, indented two spaces per level, a colon and one space
// after each key, `[]` and `{}` for empty values, no line feed after the
// last bracket. Strings use the canonical escapes; numbers take the same
// forms as in canonical text. Fails only on a string that is not valid
// UTF-8 (nothing is replaced, so what is written is what was given).
std::expected<std::string, std::string> pretty(const OrderedJson& value);
std::expected<std::string, std::string> pretty(const Json& value);

enum class ReadError {
  syntax,         // not JSON, or text after the value other than white space
  duplicate_key,  // an object repeats a member name
  too_deep,       // nesting beyond the reader's limit
};
std::string_view read_error_text(ReadError e);

struct ReadOptions {
  // Nesting limit; the reader refuses deeper input instead of recursing.
  std::size_t max_depth = 512;
};

// Strict reader: one JSON value, then only space, tab, line feed or carriage
// return. Duplicate member names are refused. Integers stay integers (signed
// or unsigned, the full u64 range); any number with a fraction or exponent is
// a double. Invalid UTF-8 in strings is refused as syntax.
std::expected<Json, ReadError> read_strict(std::string_view text, ReadOptions options = {});
std::expected<OrderedJson, ReadError> read_strict_ordered(std::string_view text, ReadOptions options = {});

// The one reader of typed records. A record is an object with exactly the
// keys its getters ask for or, where the record also takes that form, an
// array of its field values in declaration order (every field present, null
// where a field is optional). Each getter names the next field: in an object
// it looks the key up, in an array it takes the next element, so a reader
// that accepts arrays calls its getters in declaration order. `finish`
// refuses an object's unknown keys and an array of another length. The
// first failure sticks: later getters return defaults and `fault_key()`
// names the field that failed first. Repeated keys never get this far:
// `read_strict` refuses them.
class ObjectReader {
 public:
  // not_object: neither an object nor, where taken, an array.
  // wrong_length: an array with fewer or more elements than fields.
  enum class Fault { not_object, missing, wrong_type, unknown_key, wrong_length };
  enum class Form { object, object_or_array };
  // What `finish` makes of object keys no getter asked for; `skip` is for
  // the few records whose readers ignore them.
  enum class Unknown { refuse, skip };

  explicit ObjectReader(const Json& value, Form form = Form::object);
  // A record whose keys are all known up front: an unknown key, or an array
  // of another length than `keys`, is refused before any field is read.
  ObjectReader(const Json& value, Form form, std::span<const std::string_view> keys);

  bool ok() const { return !fault_.has_value(); }
  std::optional<Fault> fault() const { return fault_; }
  // The key of the first fault (empty for not_object, and for an array
  // that is longer than the record or whose length was refused up front).
  const std::string& fault_key() const { return fault_key_; }
  // Whether the record is read from its array form.
  bool is_array() const { return array_; }

  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  // Any JSON value; missing is a fault.
  Json value(std::string_view key);
  // Any JSON value in place, null included; nullptr once a fault stands.
  const Json* member(std::string_view key);
  // The same for an optional field: nullptr also when the key is missing.
  const Json* opt_member(std::string_view key);
  const Json* object(std::string_view key);  // must be an object
  const Json* array(std::string_view key);   // must be an array

  // Optional forms: a missing key gives nullopt. With `null_is_absent`, a
  // null value does too; otherwise null is a wrong type.
  std::optional<std::string> opt_string(std::string_view key, bool null_is_absent = true);
  std::optional<bool> opt_boolean(std::string_view key, bool null_is_absent = true);
  std::optional<std::int64_t> opt_i64(std::string_view key, bool null_is_absent = true);
  std::optional<std::uint64_t> opt_u64(std::string_view key, bool null_is_absent = true);
  std::optional<std::vector<std::string>> opt_string_list(std::string_view key, bool null_is_absent = true);
  std::vector<std::string> string_list(std::string_view key);

  // Whether an object has the key (false for the array form).
  bool has(std::string_view key) const;
  // Refuses members whose keys no getter asked for (unless `unknown` is
  // skip), or array elements no getter took. Returns ok().
  bool finish(Unknown unknown = Unknown::refuse);

 private:
  const Json* lookup(std::string_view key, bool required);
  // The field's value when `fits` takes it; nullptr when it is missing or,
  // with `null_is_absent`, null. A missing required field or a value that
  // does not fit is the fault.
  const Json* typed(std::string_view key, bool required, bool null_is_absent, bool (*fits)(const Json&));
  void fail(Fault f, std::string_view key);

  const Json* record_;
  bool array_ = false;
  std::size_t next_ = 0;  // the next element of the array form
  std::vector<std::string> known_;
  std::optional<Fault> fault_;
  std::string fault_key_;
};

}  // namespace pavo::json
