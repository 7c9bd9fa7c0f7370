#include "app/command_args.h"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return expected_text(v, "a signed 64-bit integer");
}

std::optional<std::string> read(const json::Json& v, std::uint32_t& out) {
  auto n = whole(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return expected_text(v, "an integer from 0 to 4294967295");
  out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, std::int32_t& out) {
  std::int64_t wide = 0;
  if (read(v, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max())
    return expected_text(v, "a signed 32-bit integer");
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, json::Json& out) {
  out = v;
  return std::nullopt;
}

std::optional<std::string> read(const json::Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return expected_text(v, "a list of strings");
  out.clear();
  for (const auto& element : v) {
    if (!element.is_string()) return expected_text(element, "a string in the list");
    out.push_back(element.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace input_field

namespace arg {
namespace {

std::string missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

template <typename V>
ArgSpec required(std::string key) {
  return ArgSpec{key, [key](const json::Json* v, std::string_view command) -> std::expected<std::any, std::string> {
                   if (v == nullptr) return std::unexpected(missing(command, key));
                   V value{};
                   if (auto err = input_field::read(*v, value)) return std::unexpected(*err);
                   return std::any(std::move(value));
                 }};
}

template <typename V>
ArgSpec optional(std::string key) {
  return ArgSpec{key, [](const json::Json* v, std::string_view) -> std::expected<std::any, std::string> {
                   std::optional<V> value;
                   if (v != nullptr) {
                     if (auto err = input_field::read(*v, value)) return std::unexpected(*err);
                   }
                   return std::any(std::move(value));
                 }};
}

}  // namespace

ArgSpec string(std::string key) { return required<std::string>(std::move(key)); }
ArgSpec boolean(std::string key) { return required<bool>(std::move(key)); }
ArgSpec index(std::string key) { return required<std::uint64_t>(std::move(key)); }
ArgSpec optional_string(std::string key) { return optional<std::string>(std::move(key)); }
ArgSpec optional_boolean(std::string key) { return optional<bool>(std::move(key)); }
ArgSpec optional_string_list(std::string key) { return optional<std::vector<std::string>>(std::move(key)); }
ArgSpec optional_u32(std::string key) { return optional<std::uint32_t>(std::move(key)); }
ArgSpec optional_i64(std::string key) { return optional<std::int64_t>(std::move(key)); }
ArgSpec json(std::string key) { return required<json::Json>(std::move(key)); }

}  // namespace arg

namespace command_args {
namespace {

// Finds the argument that holds the first repeated member name: the
// repeated argument itself, or the one in whose value a name repeats. Only
// run once the strict reader has refused the call for a duplicate, so the
// page is told which argument to mend.
class DuplicateFinder : public nlohmann::json_sax<json::Json> {
 public:
  std::optional<std::string> argument;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (names_.size() == 1) top_ = name;
    if (!names_.back().insert(name).second) {
      argument = top_;
      return false;
    }
    return true;
  }
  bool end_object() override {
    names_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> names_;
  std::string top_;
};

std::optional<std::string> repeated_argument(std::string_view args_text) {
  DuplicateFinder finder;
  try {
    json::Json::sax_parse(args_text.begin(), args_text.end(), &finder);
  } catch (const std::exception&) {
  }
  return finder.argument;
}

}  // namespace

std::expected<Args, std::string> read(std::string_view command, const std::vector<ArgSpec>& specs,
                                      std::string_view args_text) {
  const std::string name(command);
  auto parsed = json::read_strict(args_text.empty() ? std::string_view("{}") : args_text);
  if (!parsed && parsed.error() == json::ReadError::duplicate_key) {
    if (auto argument = repeated_argument(args_text))
      return std::unexpected("invalid args `" + *argument + "` for command `" + name + "`: " +
                             std::string(json::read_error_text(parsed.error())));
  }
  if (!parsed)
    return std::unexpected("invalid args for command `" + name + "`: " +
                           std::string(json::read_error_text(parsed.error())));
  if (!parsed->is_object())
    return std::unexpected("invalid args for command `" + name + "`: " + input_field::describe(*parsed) +
                           " given, expected a map of arguments");
  Args args;
  for (const ArgSpec& spec : specs) {
    auto it = parsed->find(spec.key);
    auto value = spec.read(it == parsed->end() ? nullptr : &*it, command);
    if (!value) return std::unexpected("invalid args `" + spec.key + "` for command `" + name + "`: " + value.error());
    args.add(spec.key, std::move(*value));
  }
  return args;
}

}  // namespace command_args
}  // namespace pavo
