// JSON for the whole system: one canonical writer and one strict reader.
// Canonical text is what every hash over JSON is computed from, so its
// rules are exact: keys sorted bytewise, integers plain, a fixed set of
// escapes, one shortest round-trip form for non-integers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// Typed reading of one object by key. Every getter records the key as known;
// `finish` refuses unknown keys. The first failure sticks: later getters
// return defaults and `error()` names the first failing key.
class ObjectReader {
 public:
  enum class Fault { not_object, missing, wrong_type, unknown_key };

  explicit ObjectReader(const Json& value);

  bool ok() const { return !fault_.has_value(); }
  std::optional<Fault> fault() const { return fault_; }
  // The key of the first fault (empty for not_object).
  const std::string& fault_key() const { return fault_key_; }

  std::string string(std::string_view key);
  bool boolean(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::uint32_t u32(std::string_view key);
  // Any JSON value; missing is a fault.
  Json value(std::string_view key);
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

  bool has(std::string_view key) const;
  // Refuses members whose keys no getter asked for. Returns ok().
  bool finish();

 private:
  const Json* lookup(std::string_view key, bool required);
  void fail(Fault f, std::string_view key);

  const Json* object_;
  std::vector<std::string> known_;
  std::optional<Fault> fault_;
  std::string fault_key_;
};

}  // namespace pavo::json
