// Input records: a command's record argument declared field by field and read
// from an object with exactly those keys (unknown keys refused) or from an
// array holding the fields by position, in declared order. The rejection
// texts name the field or the record. The reading itself is
// json::ObjectReader's; this layer adds the declarations and the texts.
// Subsystems declare the records of their own commands with it; the
// application's command table reads them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace pavo {

namespace input_field {

// Each reads one present value into `out`, or answers what was expected.
std::optional<std::string> read(const json::Json& v, std::string& out);
std::optional<std::string> read(const json::Json& v, bool& out);
std::optional<std::string> read(const json::Json& v, std::uint64_t& out);
std::optional<std::string> read(const json::Json& v, std::int64_t& out);
std::optional<std::string> read(const json::Json& v, std::uint32_t& out);
std::optional<std::string> read(const json::Json& v, std::int32_t& out);
std::optional<std::string> read(const json::Json& v, json::Json& out);
std::optional<std::string> read(const json::Json& v, std::vector<std::string>& out);

// Null reads as nothing.
template <typename V>
std::optional<std::string> read(const json::Json& v, std::optional<V>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  V value{};
  if (auto err = read(v, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

template <typename V>
struct is_optional : std::false_type {};
template <typename V>
struct is_optional<std::optional<V>> : std::true_type {};

// How a value of the wrong type is named in a rejection: "integer `-1`".
std::string describe(const json::Json& v);

}  // namespace input_field

// A record of a subsystem's command input, declared field by field.
template <typename T>
class InputRecord {
 public:
  explicit InputRecord(std::string type_name) : name_(std::move(type_name)) {}

  // Declares the next field. `std::optional` members may be missing or null.
  template <typename V>
  InputRecord& field(std::string key, V T::*member) {
    fields_.push_back(Field{std::move(key), input_field::is_optional<V>::value,
                            [member](const json::Json& v, T& out) { return input_field::read(v, out.*member); }});
    return *this;
  }

  // Declares the next field with its own reader, a callable from
  // `const json::Json&` to `std::expected<U, std::string>` where U is the
  // member's type (or, for a `std::optional<U>` member, U; null reads as
  // nothing). Nested records read this way: `.field("entry", &X::entry,
  // [r = entry_record()](const json::Json& v) { return r.read(v); })`.
  template <typename V, typename Reader>
  InputRecord& field(std::string key, V T::*member, Reader reader) {
    fields_.push_back(Field{std::move(key), input_field::is_optional<V>::value,
                            [member, reader = std::move(reader)](const json::Json& v,
                                                                 T& out) -> std::optional<std::string> {
                              if constexpr (input_field::is_optional<V>::value) {
                                if (v.is_null()) {
                                  (out.*member).reset();
                                  return std::nullopt;
                                }
                              }
                              auto got = reader(v);
                              if (!got) return got.error();
                              out.*member = std::move(*got);
                              return std::nullopt;
                            }});
    return *this;
  }

  const std::string& name() const { return name_; }

  // From an object with the declared keys, or an array of the fields in order.
  std::expected<T, std::string> read(const json::Json& value) const {
    std::vector<std::string_view> keys;
    keys.reserve(fields_.size());
    for (const Field& f : fields_) keys.push_back(f.key);
    json::ObjectReader reader(value, json::ObjectReader::Form::object_or_array, keys);
    if (const auto fault = reader.fault()) {
      using Fault = json::ObjectReader::Fault;
      if (*fault == Fault::unknown_key)
        return std::unexpected("unknown field `" + reader.fault_key() + "`, expected " + expected_keys());
      if (*fault == Fault::wrong_length)
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + name_ +
                               " with " + std::to_string(fields_.size()) + " elements");
      return std::unexpected("invalid type: " + input_field::describe(value) + ", expected struct " + name_);
    }
    T out{};
    for (const Field& f : fields_) {
      const json::Json* v = f.optional ? reader.opt_member(f.key) : reader.member(f.key);
      if (!reader.ok()) return std::unexpected("missing field `" + f.key + "`");
      if (v == nullptr) continue;
      if (auto err = f.read(*v, out)) return std::unexpected("invalid field `" + f.key + "`: " + *err);
    }
    return out;
  }

 private:
  struct Field {
    std::string key;
    bool optional;
    std::function<std::optional<std::string>(const json::Json&, T&)> read;
  };
  std::string expected_keys() const {
    std::string out;
    for (const Field& f : fields_) out += (out.empty() ? "`" : ", `") + f.key + "`";
    return out.empty() ? "no fields" : "one of " + out;
  }

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace pavo
