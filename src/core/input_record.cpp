/*
 * Converts one JSON value to a C++ value of a given type, or answers a text saying what was found
 * and what was expected. An empty optional means success, so callers treat a filled one as the
 * error. The integer readers judge a value by its range and not by whether it is stored signed or
 * unsigned, and they leave `out` untouched when they refuse.
 */
#include "core/input_record.h"

#include <limits>

namespace pavo {
namespace input_field {
namespace {

std::string expected_text(const json::Json& v, std::string_view what) {
  return "invalid type: " + describe(v) + ", expected " + std::string(what);
}

}  // namespace

std::string describe(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Json::value_t::number_float:
      return "floating point `" + json::compact(v) + "`";
    case json::Json::value_t::string:
      return "string " + json::compact(v);
    case json::Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::optional<std::string> read(const json::Json& v, std::string& out) {
  if (!v.is_string()) return expected_text(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, bool& out) {
  if (!v.is_boolean()) return expected_text(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

namespace {

// Non-negative integers, whether the value holds them signed or unsigned.
std::optional<std::uint64_t> whole(const json::Json& v) {
  // is_number_integer() also holds for unsigned values, so this test comes first. Otherwise
  // 18446744073709551615 would be read as the signed value -1 and refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read(const json::Json& v, std::uint64_t& out) {
  auto n = whole(v);
  if (!n) return expected_text(v, "an integer from 0 to 18446744073709551615");
  out = *n;
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  // The limit is cast so that both sides compare as unsigned: 9223372036854775807 passes, while
  // 9223372036854775808 is refused before the cast could turn it negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return expected_text(v, "a signed 64-bit integer");
}

std::optional<std::string> read(const json::Json& v, std::uint32_t& out) {
  auto n = whole(v);
  // The range is checked before narrowing; 4294967296 would otherwise become 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return expected_text(v, "an integer from 0 to 4294967295");
  out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, std::int32_t& out) {
  std::int64_t wide = 0;
  // A failed 64-bit read ends the test before `wide` is compared, and its text is dropped so that
  // the rejection names the 32-bit range.
  if (read(v, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max())
    return expected_text(v, "a signed 32-bit integer");
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

// Takes a value of whatever kind, null included, and so never refuses.
std::optional<std::string> read(const json::Json& v, json::Json& out) {
  out = v;
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return expected_text(v, "a list of strings");
  // Earlier contents are dropped, but a refusal midway leaves the strings read so far: ["a", 1]
  // leaves "a" in `out` and reports the integer, not the list.
  out.clear();
  for (const auto& element : v) {
    if (!element.is_string()) return expected_text(element, "a string in the list");
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace input_field

}  // namespace pavo
