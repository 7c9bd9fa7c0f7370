/*
 * Turns the JSON text of one page call into typed values, or into a single rejection text. Each
 * declared argument carries its own reader closure. The entry point at the end parses the text
 * strictly, then runs those closures in declared order and stops at the first failure. What a
 * closure puts into the std::any must have exactly the type that the matching getter of Args asks
 * for, since the getter casts without converting. When the strict parser refuses a repeated key, a
 * second pass over the same text finds out where it is.
 */
#include "app/command_args.h"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pavo {
namespace arg {
namespace {

// Only the inner part of the text; the caller puts "invalid args `key` for command `name`: " in
// front of it.
std::string missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

template <typename V>
ArgSpec required(std::string key) {
  return ArgSpec{key, [key](const json::Json* v, std::string_view command) -> std::expected<std::any, std::string> {
                   // A null pointer means the key is absent. A JSON null arrives as a real value
                   // and is left to the field reader to accept or refuse.
                   if (v == nullptr) return std::unexpected(missing(command, key));
                   V value{};
                   if (auto err = input_field::read(*v, value)) return std::unexpected(*err);
                   return std::any(std::move(value));
                 }};
}

template <typename V>
ArgSpec optional(std::string key) {
  return ArgSpec{key, [](const json::Json* v, std::string_view) -> std::expected<std::any, std::string> {
                   // A missing key still yields an empty optional, not an empty std::any, so the
                   // argument is stored and its getter finds it instead of throwing "was not
                   // declared".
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
// Stored as std::uint64_t, the type Args::index casts to; a narrower type here would make that
// getter throw.
ArgSpec index(std::string key) { return required<std::uint64_t>(std::move(key)); }
ArgSpec optional_string(std::string key) { return optional<std::string>(std::move(key)); }
ArgSpec optional_boolean(std::string key) { return optional<bool>(std::move(key)); }
ArgSpec optional_string_list(std::string key) { return optional<std::vector<std::string>>(std::move(key)); }
ArgSpec optional_u32(std::string key) { return optional<std::uint32_t>(std::move(key)); }
ArgSpec optional_i64(std::string key) { return optional<std::int64_t>(std::move(key)); }
ArgSpec json(std::string key) { return required<json::Json>(std::move(key)); }

ArgSpec project_id(std::string key) {
  // The key is copied here because the next statement moves it. Only the reader of this inner spec
  // is kept, so a missing or ill-typed id gives the same text as a plain string argument.
  ArgSpec as_string = string(key);
  return ArgSpec{std::move(key), [read = std::move(as_string.read)](const json::Json* v, std::string_view command)
                                     -> std::expected<std::any, std::string> {
                   auto raw = read(v, command);
                   if (!raw) return std::unexpected(std::move(raw.error()));
                   return std::any(text::ProjectId::from(std::any_cast<const std::string&>(*raw)));
                 }};
}

}  // namespace arg

namespace command_args {
namespace {

// Finds the argument that holds the first repeated member name: the
// repeated argument itself, or the one in whose value a name repeats (and
// then that name too). Only run once the strict reader has refused the call
// for a duplicate, so the page is told which argument and field to mend.
class DuplicateFinder : public nlohmann::json_sax<json::Json> {
 public:
  std::optional<std::string> argument;
  std::optional<std::string> field;  // the name repeated inside the argument's value

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // One set of names per open object, so the same name in two sibling or nested objects is no
    // duplicate. Arrays add no level.
    names_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // At depth one the name is an argument; it is remembered so that a repeat deeper down can be
    // traced back to it.
    if (names_.size() == 1) top_ = name;
    // {"a":1,"a":2} repeats at depth one and gives argument "a" with no field.
    // {"input":{"x":1,"x":2}} repeats at depth two and gives argument "input" with field "x".
    // Returning false ends the parse, so the first repeat is the one reported.
    if (!names_.back().insert(name).second) {
      argument = top_;
      if (names_.size() > 1) field = name;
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

DuplicateFinder repeated_argument(std::string_view args_text) {
  // The parse result is ignored: the finder's fields carry the answer, and they stay empty if
  // parsing ends before a repeat is met.
  DuplicateFinder finder;
  try {
    json::Json::sax_parse(args_text.begin(), args_text.end(), &finder);
  } catch (const std::exception&) {
  }
  return finder;
}

}  // namespace

std::expected<Args, std::string> read(std::string_view command, const std::vector<ArgSpec>& specs,
                                      std::string_view args_text) {
  const std::string name(command);
  // A command without arguments may be called with no text at all, which is read as an empty
  // object.
  auto parsed = json::read_strict(args_text.empty() ? std::string_view("{}") : args_text);
  if (!parsed && parsed.error() == json::ReadError::duplicate_key) {
    const DuplicateFinder repeated = repeated_argument(args_text);
    // If the second pass names no argument, control falls through to the general text below.
    if (repeated.argument)
      return std::unexpected("invalid args `" + *repeated.argument + "` for command `" + name + "`: " +
                             (repeated.field ? "duplicate field `" + *repeated.field + "`"
                                             : std::string(json::read_error_text(parsed.error()))));
  }
  if (!parsed)
    return std::unexpected("invalid args for command `" + name + "`: " +
                           std::string(json::read_error_text(parsed.error())));
  // Looking up a key in an array or a number finds nothing, so without this check such a call
  // would be reported as a missing argument, or accepted when nothing is required.
  if (!parsed->is_object())
    return std::unexpected("invalid args for command `" + name + "`: " + input_field::describe(*parsed) +
                           " given, expected a map of arguments");
  Args args;
  for (const ArgSpec& spec : specs) {
    // Only declared keys are looked up; extra keys in the call are ignored.
    auto it = parsed->find(spec.key);
    auto value = spec.read(it == parsed->end() ? nullptr : &*it, command);
    if (!value) return std::unexpected("invalid args `" + spec.key + "` for command `" + name + "`: " + value.error());
    args.add(spec.key, std::move(*value));
  }
  return args;
}

}  // namespace command_args
}  // namespace pavo
