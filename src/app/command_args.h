// Reading a command's arguments from the page's call. A command declares its
// arguments once, in order, with their kinds; the table reads them all
// before the operation runs, and the first one that is missing or ill-typed
// rejects the call with a text that names the key and the command. An
// optional argument that is missing and one that is null mean the same.
//
// Input records (an argument such as `input` that holds a record of the
// owning subsystem) are declared field by field with `InputRecord`; they are
// read from an object with exactly those keys (unknown keys refused) or from
// an array holding the fields by position, in declared order.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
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
    T out{};
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (find(key) == nullptr) return std::unexpected("unknown field `" + key + "`, expected " + expected_keys());
      }
      for (const Field& f : fields_) {
        auto it = value.find(f.key);
        if (it == value.end()) {
          if (f.optional) continue;
          return std::unexpected("missing field `" + f.key + "`");
        }
        if (auto err = f.read(*it, out)) return std::unexpected("invalid field `" + f.key + "`: " + *err);
      }
      return out;
    }
    if (value.is_array()) {
      if (value.size() != fields_.size())
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " + name_ +
                               " with " + std::to_string(fields_.size()) + " elements");
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (auto err = fields_[i].read(value[i], out))
          return std::unexpected("invalid field `" + fields_[i].key + "`: " + *err);
      }
      return out;
    }
    return std::unexpected("invalid type: " + input_field::describe(value) + ", expected struct " + name_);
  }

 private:
  struct Field {
    std::string key;
    bool optional;
    std::function<std::optional<std::string>(const json::Json&, T&)> read;
  };
  const Field* find(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }
  std::string expected_keys() const {
    std::string out;
    for (const Field& f : fields_) out += (out.empty() ? "`" : ", `") + f.key + "`";
    return out.empty() ? "no fields" : "one of " + out;
  }

  std::string name_;
  std::vector<Field> fields_;
};

// One declared argument: its key and how to read it. `read` gets the value,
// or nullptr when the key is missing, and answers the value to hand to the
// operation or the reason it cannot (without the key and command prefix).
struct ArgSpec {
  std::string key;
  std::function<std::expected<std::any, std::string>(const json::Json* value, std::string_view command)> read;
};

namespace arg {

ArgSpec string(std::string key);
ArgSpec boolean(std::string key);
// A JSON integer from 0 to the largest machine word.
ArgSpec index(std::string key);
ArgSpec optional_string(std::string key);
ArgSpec optional_boolean(std::string key);
ArgSpec optional_string_list(std::string key);
ArgSpec optional_u32(std::string key);
ArgSpec optional_i64(std::string key);
// Any JSON value (null included), checked by the operation itself.
ArgSpec json(std::string key);

// A record read by `reader`, a callable from `const json::Json&` to
// `std::expected<T, std::string>`.
template <typename T, typename Reader>
ArgSpec input(std::string key, Reader reader) {
  return ArgSpec{key, [key, reader = std::move(reader)](const json::Json* v,
                                                        std::string_view command) -> std::expected<std::any, std::string> {
                   if (v == nullptr)
                     return std::unexpected("command " + std::string(command) + " missing required key " + key);
                   std::expected<T, std::string> got = reader(*v);
                   if (!got) return std::unexpected(got.error());
                   return std::any(std::move(*got));
                 }};
}

template <typename T>
ArgSpec input(std::string key, InputRecord<T> record) {
  return input<T>(std::move(key), [record = std::move(record)](const json::Json& v) { return record.read(v); });
}

}  // namespace arg

// The arguments of one call after they were all read.
class Args {
 public:
  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::uint64_t index(std::string_view key) const { return get<std::uint64_t>(key); }
  const std::optional<std::string>& optional_string(std::string_view key) const {
    return get<std::optional<std::string>>(key);
  }
  std::optional<bool> optional_boolean(std::string_view key) const { return get<std::optional<bool>>(key); }
  const std::optional<std::vector<std::string>>& optional_string_list(std::string_view key) const {
    return get<std::optional<std::vector<std::string>>>(key);
  }
  std::optional<std::uint32_t> optional_u32(std::string_view key) const {
    return get<std::optional<std::uint32_t>>(key);
  }
  std::optional<std::int64_t> optional_i64(std::string_view key) const {
    return get<std::optional<std::int64_t>>(key);
  }
  const json::Json& json(std::string_view key) const { return get<json::Json>(key); }
  template <typename T>
  const T& input(std::string_view key) const {
    return get<T>(key);
  }

  void add(std::string key, std::any value) { values_.emplace_back(std::move(key), std::move(value)); }

 private:
  // Asking for an argument the command did not declare, or as another kind,
  // is a programming error of the command's row.
  template <typename T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k != key) continue;
      if (const T* p = std::any_cast<T>(&v)) return *p;
      throw std::logic_error("argument `" + std::string(key) + "` read as another kind than declared");
    }
    throw std::logic_error("argument `" + std::string(key) + "` was not declared");
  }

  std::vector<std::pair<std::string, std::any>> values_;
};

namespace command_args {

// Reads the declared arguments, in order, from the call's argument text (a
// JSON object; an empty text counts as {}). Duplicate keys anywhere in the
// text are refused. The error is the full rejection text.
std::expected<Args, std::string> read(std::string_view command, const std::vector<ArgSpec>& specs,
                                      std::string_view args_text);

}  // namespace command_args
}  // namespace pavo
