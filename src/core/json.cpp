/*
 * Turns JSON values into text, reads text into values under strict rules, and pulls typed fields
 * out of records. Writing is one recursive walk in Writer, whose flags select sorted, compact or
 * indented output. For reading, nlohmann's parser feeds SAX events to StrictBuilder, which keeps
 * the first error or yields the root value. ObjectReader then works on a Json record: its getters
 * go through lookup, which notes the keys or array elements used, and finish compares those with
 * the record. A fault makes later lookups return nullptr, so a caller can read every field and
 * check once at the end.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/text.h"

namespace pavo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytewise order of UTF-8 key bytes; a prefix sorts first.
bool key_less(const std::string& a, const std::string& b) {
  // char_traits<char> compares as unsigned char, so non-ASCII keys sort after ASCII ones even
  // where char is signed: "z" (7A) comes before "é" (C3 A9).
  return std::string_view(a).compare(std::string_view(b)) < 0;
}

// Without a precision, to_chars gives the shortest text that reads back to the same double, in
// fixed or scientific form, whichever is shorter. So 0.5 stays "0.5", 1 becomes "1" and then
// "1.0", and 100000 becomes "1e+05", which needs no suffix.
void append_double(std::string& out, double d) {
  // JSON has no spelling for NaN or infinity, and to_chars would write "nan" or "inf".
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  // A whole value written without a point or exponent would read back as an
  // integer; the suffix keeps it a double.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Writes a string literal; with `replace_invalid`, ill-formed UTF-8 becomes
// U+FFFD (see text::lossy_utf8) so the output is always valid JSON text.
void append_string_replacing(std::string& out, std::string_view text) {
  if (text::valid_utf8(text)) {
    append_escaped_string(out, text);
    return;
  }
  append_escaped_string(out, text::lossy_utf8(text));
}

struct Failure {
  std::string message;
};

// Appends to a string owned by the caller. After a failed write that string holds a partial value
// and the depth is left raised, so both the text and the writer are to be dropped, as
// canonical_impl and pretty_impl do.
template <typename J>
class Writer {
 public:
  // `canonical`: members sorted, and a string that is not valid UTF-8 fails
  // the write. `strict` alone refuses such strings but keeps member order.
  // `indent` > 0 writes every member and element on a line of its own.
  Writer(std::string& out, bool canonical, bool strict = false, int indent = 0)
      : out_(out), canonical_(canonical), strict_(canonical || strict), indent_(indent) {}

  // Returns false (with message set) on a string that is not valid UTF-8;
  // only in strict mode.
  bool write(const J& v) {
    // Recurses once per nesting level, so stack use grows with the depth of the value. The only
    // source of a false result is write_string, for a member name or a string value; containers
    // pass it straight up.
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return true;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case nlohmann::json::value_t::number_integer:
        append_int(v.template get<std::int64_t>());
        return true;
      case nlohmann::json::value_t::number_unsigned:
        append_int(v.template get<std::uint64_t>());
        return true;
      case nlohmann::json::value_t::number_float:
        append_double(out_, v.template get<double>());
        return true;
      case nlohmann::json::value_t::string:
        return write_string(v.template get_ref<const std::string&>());
      case nlohmann::json::value_t::binary:
        // Not produced by the reader; writing it as an array of bytes keeps
        // the output well-formed.
        out_ += '[';
        {
          bool first = true;
          // No new_line here, so the bytes stay on one line even when indenting.
          for (auto b : v.get_binary()) {
            if (!first) out_ += ',';
            first = false;
            append_int(static_cast<std::uint64_t>(b));
          }
        }
        out_ += ']';
        return true;
      case nlohmann::json::value_t::array: {
        // Handled before the bracket is written, because the new_line calls below would otherwise
        // put a line break inside an empty array.
        if (v.empty()) {
          out_ += "[]";
          return true;
        }
        out_ += '[';
        ++depth_;
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          new_line();
          if (!write(e)) return false;
        }
        // Lowered before new_line so that the closing bracket lines up with the line that opened
        // the array. With an indent of 2, an outermost [1] puts the 1 after two spaces and the
        // bracket at column zero.
        --depth_;
        new_line();
        out_ += ']';
        return true;
      }
      case nlohmann::json::value_t::object:
        return write_object(v);
    }
    return true;
  }

  std::string error;

 private:
  template <typename I>
  void append_int(I value) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars cannot run out of room and its error code needs no check.
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }

  // A line feed and the indentation of the current depth; nothing when
  // compact.
  void new_line() {
    if (indent_ <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * depth_, ' ');
  }

  // Used for member names as well as string values, so both follow the same UTF-8 rule.
  bool write_string(const std::string& s) {
    if (strict_) {
      if (!text::valid_utf8(s)) {
        error = "string is not valid UTF-8";
        return false;
      }
      append_escaped_string(out_, s);
    } else {
      append_string_replacing(out_, s);
    }
    return true;
  }

  // Collects pointers to the members rather than copies, so sorting leaves the value untouched and
  // moves only pairs of pointers. They point into `v`, which must not change during the write.
  bool write_object(const J& v) {
    const auto& obj = v.template get_ref<const typename J::object_t&>();
    using Member = std::pair<const std::string*, const J*>;
    std::vector<Member> members;
    members.reserve(obj.size());
    for (const auto& [k, val] : obj) members.emplace_back(&k, &val);
    // Without this sort an OrderedJson would come out in insertion order, and two equal records
    // built in different orders would give different canonical text.
    if (canonical_) {
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return key_less(*a.first, *b.first); });
    }
    if (members.empty()) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& [k, val] : members) {
      if (!first) out_ += ',';
      first = false;
      new_line();
      if (!write_string(*k)) return false;
      // The space after the colon belongs to indented output only; canonical and compact text have
      // none.
      out_ += indent_ > 0 ? ": " : ":";
      if (!write(*val)) return false;
    }
    --depth_;
    new_line();
    out_ += '}';
    return true;
  }

  std::string& out_;
  bool canonical_;
  bool strict_;
  int indent_;
  // Number of non-empty containers currently open; new_line multiplies it by indent_.
  std::size_t depth_ = 0;
};

// On failure the partial text is dropped and only the message is returned.
template <typename J>
std::expected<std::string, std::string> canonical_impl(const J& value) {
  std::string out;
  Writer<J> w(out, true);
  if (!w.write(value)) return std::unexpected(w.error);
  return out;
}

// Builds a value from SAX events, refusing duplicates and excess depth.
// nlohmann's own parser is iterative, and so is this builder, so deep input
// cannot exhaust the stack.
template <typename J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `max_depth` counts open containers, not scalars: with 1, [5] is accepted and [[5]] is refused;
  // with 0, only a bare scalar can be read.
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  // An integer too large for 64 bits also arrives here, since nlohmann falls back to a double for
  // it: 18446744073709551616 is read as a double, one less as unsigned.
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail(ReadError::syntax);
    return put(J(v));
  }
  bool string(string_t& v) { return put(J(std::move(v))); }
  // JSON text has no binary values; the method is there because the SAX interface requires it.
  bool binary(binary_t&) { return fail(ReadError::syntax); }

  bool start_object(std::size_t) {
    // The depth check comes first, so a refused object leaves no key set behind.
    if (!push(J(nlohmann::json::value_t::object))) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    auto& seen = keys_.back();
    if (!seen.insert(k).second) return fail(ReadError::duplicate_key);
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // keys_ has an entry per open object only, so end_array pops stack_ alone. Popping here brings
    // the enclosing object's names back to the top.
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return push(J(nlohmann::json::value_t::array)); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false ends the parse. An error recorded earlier is kept, so the first cause is the
  // one reported.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = ReadError::syntax;
    return false;
  }

  std::optional<ReadError> error_;
  J root_;

 private:
  bool fail(ReadError e) {
    if (!error_) error_ = e;
    return false;
  }

  // Places a scalar or a new container at the current position; returns the
  // placed value.
  J* place(J&& v) {
    // An empty stack means this is the outermost value, which becomes the root.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // key() has already refused repeats, so this adds a new member rather than overwriting one.
    // The pending name is used up here, before a nested object can replace it.
    auto& slot = (*parent)[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  // Places the container first and then keeps a pointer to it in its final position, so later
  // events fill it in place.
  bool push(J&& v) {
    if (stack_.size() + 1 > max_depth_) return fail(ReadError::too_deep);
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::size_t max_depth_;
  // Open containers, innermost last, pointing into root_. Only the innermost one gains elements,
  // so an outer array's storage cannot be reallocated while a pointer to one of its children is
  // held here.
  std::vector<J*> stack_;
  // Names seen so far, one set per open object, innermost last. The same name may therefore occur
  // at different levels, as in {"a":{"a":1}}.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
};

template <typename J>
std::expected<J, ReadError> read_impl(std::string_view text, const ReadOptions& options) {
  // A byte order mark is not part of a JSON value; nlohmann would skip it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::unexpected(ReadError::syntax);
  // nlohmann takes a NUL byte for the end of input and would ignore what
  // follows; a NUL is never valid anywhere in JSON text.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ReadError::syntax);
  StrictBuilder<J> builder(options.max_depth);
  bool ok = false;
  // A std::exception leaving the parser becomes an ordinary read failure, so callers only need to
  // look at the returned error.
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  // A handler that refuses an event has set error_, which separates duplicate_key and too_deep
  // from syntax. The fallback covers an exception that left nothing recorded.
  if (!ok) return std::unexpected(builder.error_.value_or(ReadError::syntax));
  // root_ is a member, not a local, so without std::move the whole tree would be copied.
  return std::move(builder.root_);
}

}  // namespace

// Copies stretches of plain bytes in one go and breaks them only at a byte that needs an escape.
// For a"b it appends a, then the escaped quote, then b after the loop. Bytes from 0x7F up pass
// through unchanged, and UTF-8 is not checked here: Writer does that before calling.
void append_escaped_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The next stretch starts after the escaped byte. If that was the last byte, run equals the
    // size and the final substr is empty, which is allowed.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::expected<std::string, std::string> canonical_json(const Json& value) { return canonical_impl(value); }
std::expected<std::string, std::string> canonical_json(const OrderedJson& value) { return canonical_impl(value); }

// The result of write can be ignored: outside strict mode write_string replaces ill-formed text
// instead of failing.
std::string compact(const OrderedJson& value) {
  std::string out;
  Writer<OrderedJson> w(out, false);
  w.write(value);
  return out;
}

std::string compact(const Json& value) {
  std::string out;
  Writer<Json> w(out, false);
  w.write(value);
  return out;
}

namespace {
template <typename J>
std::expected<std::string, std::string> pretty_impl(const J& value) {
  std::string out;
  // Strict without canonical: member order is kept, but ill-formed UTF-8 is an error rather than
  // being replaced.
  Writer<J> w(out, /*canonical=*/false, /*strict=*/true, /*indent=*/2);
  if (!w.write(value)) return std::unexpected(w.error);
  return out;
}
}  // namespace

std::expected<std::string, std::string> pretty(const OrderedJson& value) { return pretty_impl(value); }
std::expected<std::string, std::string> pretty(const Json& value) { return pretty_impl(value); }

std::string_view read_error_text(ReadError e) {
  switch (e) {
    case ReadError::syntax: return "invalid JSON";
    case ReadError::duplicate_key: return "duplicate member name";
    case ReadError::too_deep: return "nesting too deep";
  }
  // Reached only for a value outside the enumerators.
  return "invalid JSON";
}

std::expected<Json, ReadError> read_strict(std::string_view text, ReadOptions options) {
  return read_impl<Json>(text, options);
}

std::expected<OrderedJson, ReadError> read_strict_ordered(std::string_view text, ReadOptions options) {
  return read_impl<OrderedJson>(text, options);
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Json& value, Form form)
    : record_(&value), array_(form == Form::object_or_array && value.is_array()) {
  // Set directly, so fault_key_ stays empty. An array lands here too unless the form allows it.
  if (!array_ && !value.is_object()) fault_ = Fault::not_object;
}

ObjectReader::ObjectReader(const Json& value, Form form, std::span<const std::string_view> keys)
    : ObjectReader(value, form) {
  // The key loop below calls it.key(), which nlohmann permits only on objects, so a value of the
  // wrong kind must stop here.
  if (fault_) return;
  if (array_) {
    if (value.size() != keys.size()) fail(Fault::wrong_length, "");
    return;
  }
  // Every declared key counts as known from the start, so finish accepts one even if its getter
  // was never called. For the array form finish still counts the elements taken.
  known_.assign(keys.begin(), keys.end());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      fail(Fault::unknown_key, it.key());
      return;
    }
  }
}

void ObjectReader::fail(Fault f, std::string_view key) {
  // The first fault wins; later ones neither replace it nor its key.
  if (fault_) return;
  fault_ = f;
  fault_key_ = std::string(key);
}

// Every getter passes through here. The returned pointer refers into the record, which must
// outlive both it and the reader. Once a fault stands, nothing is looked up and no position or key
// is recorded.
const Json* ObjectReader::lookup(std::string_view key, bool required) {
  if (fault_) return nullptr;
  if (array_) {
    // Every field of the array form is present; a short array is the
    // wrong length whether the field is optional or not.
    const std::size_t at = next_++;
    if (at >= record_->size()) {
      fail(Fault::wrong_length, key);
      return nullptr;
    }
    return &(*record_)[at];
  }
  // Noted before the search and without regard to the value's type, because finish needs to know
  // what was asked for, not what was found.
  known_.emplace_back(key);
  auto it = record_->find(key);
  if (it == record_->end()) {
    if (required) fail(Fault::missing, key);
    return nullptr;
  }
  return &*it;
}

// Does not record the key: one that is only tested with has() still counts as unknown in finish.
bool ObjectReader::has(std::string_view key) const {
  return !array_ && record_->is_object() && record_->find(key) != record_->end();
}

namespace {

std::optional<std::int64_t> as_i64(const Json& v) {
  // nlohmann's is_number_integer is also true for unsigned values, hence the second test. The
  // parser stores non-negative integers as unsigned, so 5 from text takes the branch below and -5
  // this one.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 passes; one more has no int64 form and gives nullopt instead of wrapping
    // to a negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed but non-negative values come from code that builds a Json from a signed integer. -1
  // gives nullopt, and so does a double such as 1.0.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool is_string(const Json& v) { return v.is_string(); }
bool is_boolean(const Json& v) { return v.is_boolean(); }
bool is_json_object(const Json& v) { return v.is_object(); }
bool is_json_array(const Json& v) { return v.is_array(); }
bool fits_i64(const Json& v) { return as_i64(v).has_value(); }
bool fits_u64(const Json& v) { return as_u64(v).has_value(); }
bool fits_u32(const Json& v) {
  const auto n = as_u64(v);
  // 4294967295 fits; 4294967296 does not and ends as wrong_type instead of being cut to 0.
  return n && *n <= std::numeric_limits<std::uint32_t>::max();
}
bool is_string_list(const Json& v) {
  // An empty array passes; a single element that is not a string, null included, refuses the whole
  // list.
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

const Json* ObjectReader::typed(std::string_view key, bool required, bool null_is_absent,
                                bool (*fits)(const Json&)) {
  // The lookup comes before the null test, so in the array form a null optional field still uses
  // up its element and the following getters stay aligned.
  const Json* v = lookup(key, required);
  if (v == nullptr || (null_is_absent && v->is_null())) return nullptr;
  if (!fits(*v)) {
    fail(Fault::wrong_type, key);
    return nullptr;
  }
  return v;
}

// An empty result may be the real value or the default after a fault; only ok() or finish tells
// them apart. The same goes for the other required getters.
std::string ObjectReader::string(std::string_view key) {
  const Json* v = typed(key, true, false, is_string);
  return v ? v->get<std::string>() : std::string();
}

bool ObjectReader::boolean(std::string_view key) {
  const Json* v = typed(key, true, false, is_boolean);
  return v ? v->get<bool>() : false;
}

std::int64_t ObjectReader::i64(std::string_view key) {
  const Json* v = typed(key, true, false, fits_i64);
  // The inner optional holds a value here because fits_i64 accepted the same element through the
  // same conversion.
  return v ? *as_i64(*v) : 0;
}

std::uint64_t ObjectReader::u64(std::string_view key) {
  const Json* v = typed(key, true, false, fits_u64);
  return v ? *as_u64(*v) : 0;
}

std::uint32_t ObjectReader::u32(std::string_view key) {
  const Json* v = typed(key, true, false, fits_u32);
  return v ? static_cast<std::uint32_t>(*as_u64(*v)) : 0;
}

// Returns a copy, unlike member. A null result is either a null in the record or the default after
// a fault.
Json ObjectReader::value(std::string_view key) {
  const Json* v = lookup(key, true);
  return v ? *v : Json();
}

const Json* ObjectReader::member(std::string_view key) { return lookup(key, true); }

const Json* ObjectReader::opt_member(std::string_view key) { return lookup(key, false); }

const Json* ObjectReader::object(std::string_view key) { return typed(key, true, false, is_json_object); }

const Json* ObjectReader::array(std::string_view key) { return typed(key, true, false, is_json_array); }

std::optional<std::string> ObjectReader::opt_string(std::string_view key, bool null_is_absent) {
  const Json* v = typed(key, false, null_is_absent, is_string);
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> ObjectReader::opt_boolean(std::string_view key, bool null_is_absent) {
  const Json* v = typed(key, false, null_is_absent, is_boolean);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}

std::optional<std::int64_t> ObjectReader::opt_i64(std::string_view key, bool null_is_absent) {
  const Json* v = typed(key, false, null_is_absent, fits_i64);
  // nullopt stands for a missing field, an accepted null or a fault, so absence can be relied on
  // only while ok() holds.
  return v ? as_i64(*v) : std::nullopt;
}

std::optional<std::uint64_t> ObjectReader::opt_u64(std::string_view key, bool null_is_absent) {
  const Json* v = typed(key, false, null_is_absent, fits_u64);
  return v ? as_u64(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> ObjectReader::opt_string_list(std::string_view key, bool null_is_absent) {
  const Json* v = typed(key, false, null_is_absent, is_string_list);
  return v ? std::optional(v->get<std::vector<std::string>>()) : std::nullopt;
}

std::vector<std::string> ObjectReader::string_list(std::string_view key) {
  const Json* v = typed(key, true, false, is_string_list);
  return v ? v->get<std::vector<std::string>>() : std::vector<std::string>();
}

// To be called after the last getter, since it judges the record by what the getters have asked
// for so far.
bool ObjectReader::finish(Unknown unknown) {
  if (fault_) return false;
  if (array_) {
    // Only surplus elements are left to find, as lookup has already refused an array that is too
    // short. Three elements with two taken is wrong_length. This check applies even with
    // Unknown::skip.
    if (next_ != record_->size()) fail(Fault::wrong_length, "");
    return ok();
  }
  if (unknown == Unknown::skip) return true;
  for (auto it = record_->begin(); it != record_->end(); ++it) {
    // known_ may hold a key more than once if several getters asked for it, which does not affect
    // the search.
    if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) {
      fail(Fault::unknown_key, it.key());
      break;
    }
  }
  return ok();
}

}  // namespace pavo::json
