// Reading a command's arguments from the page's call. A command declares its
// arguments once, in order, with their kinds; the table reads them all
// before the operation runs, and the first one that is missing or ill-typed
// rejects the call with a text that names the key and the command. An
// optional argument that is missing and one that is null mean the same.
//
// Input records (an argument such as `input` that holds a record of the
// owning subsystem) are declared field by field with `InputRecord`, which
// lives in core so that the owning subsystem can declare them itself.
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

#include "core/input_record.h"
#include "core/json.h"
#include "core/text.h"

namespace pavo {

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
// A string read as `string` reads it, handed on as the checked project id
// (text::ProjectId::from): nothing when it breaks the rule, which the
// operation answers with its own code.
ArgSpec project_id(std::string key);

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
  const std::optional<text::ProjectId>& project_id(std::string_view key) const {
    return get<std::optional<text::ProjectId>>(key);
  }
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
