/*
 * Pins down the JSON layer to the byte: canonical text with sorted keys, compact and pretty text
 * in the order the value holds, strict readers that refuse anything but one well-formed value, and
 * ObjectReader, which takes typed fields and remembers its first fault. Most tests are tables
 * whose text goes through read_strict and then into a writer or an ObjectReader. An ObjectReader
 * is used in a fixed order: construct it, call the getters, call finish(), then look at the fault.
 * For the record tests, read_outer and fault_text reduce that sequence to one outcome string.
 */
#include "core/json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using pavo::testing::error_of;

namespace pavo::json {
namespace {

// The error is streamed only when the expectation fails, so r.error() is not touched on a result
// that holds a value. After a failure the empty string lets the calling test go on and report its
// own mismatch.
std::string canon(const Json& v) {
  auto r = canonical_json(v);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or("");
}

std::string canon_text(std::string_view text) {
  auto v = read_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? canon(*v) : std::string();
}

TEST(CanonicalJson, TextsReadAndWrittenAgain) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys sort by byte value, so "B" (0x42) comes before "a", and "a_b" before "ab" because the
  // underscore (0x5F) is below "b" (0x62). The spelling of a number decides its kind: -0 is an
  // integer and loses its sign, while -0.0 is a double and keeps it, and 1e1 becomes 10.0.
  // Exponents get a sign and at least two digits, as in 1e-07. The slash and 0x7f are written raw,
  // while control characters are escaped, with lower-case hex digits where there is no short form.
  const Case cases[] = {
      {R"({"b":1,"a":[3,1]})", R"({"a":[3,1],"b":1})"},
      {R"({"b": 1, "a": [true, null], "B": "x"})", R"({"B":"x","a":[true,null],"b":1})"},
      {R"({"b":0,"aa":0,"a":0,"B":0})", R"({"B":0,"a":0,"aa":0,"b":0})"},
      {R"({"ab":0,"a_b":0,"a":0,"Z":0})", R"({"Z":0,"a":0,"a_b":0,"ab":0})"},
      // Non-ASCII keys sort by their UTF-8 bytes, after every ASCII key.
      {R"({"é":1,"z":2,"~":3})", R"({"z":2,"~":3,"é":1})"},
      {" [ 10 , -7 , 0 , -0 ] ", "[10,-7,0,0]"},
      {"[18446744073709551615,-9223372036854775808,9223372036854775807]",
       "[18446744073709551615,-9223372036854775808,9223372036854775807]"},
      {"[1.0,10.0,1e1,-0.0,0.5,1e300,1E-7,123456789.125,0.1]",
       "[1.0,10.0,10.0,-0.0,0.5,1e+300,1e-07,123456789.125,0.1]"},
      // Beyond u64 a number is held as a double.
      {"18446744073709551616", "18446744073709551616.0"},
      {"[1e21,1.5e-300,-123.456e10]", "[1e+21,1.5e-300,-1.23456e+12]"},
      {R"({"nested":{"z":[],"y":{}},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"nested":{"y":{},"z":[]}})"},
      {R"("a/b\u007f")", "\"a/b\x7f\""},
      {R"("\u00e9\u20ac\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {R"("\u0000\u001F\u0008\u000b")", R"("\u0000\u001f\b\u000b")"},
      {"true", "true"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    const std::string once = canon_text(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    // Canonical text is a fixed point of reading and writing.
    EXPECT_EQ(canon_text(once), once) << c.in;
  }
}

TEST(CanonicalJson, StringEscapes) {
  const Json s = std::string("line\nfeed\ttab\"quote\\back\x01one\xc3\xa9/\x7f\r\f\b\x1f");
  EXPECT_EQ(canon(s), "\"line\\nfeed\\ttab\\\"quote\\\\back\\u0001one\xc3\xa9/\x7f\\r\\f\\b\\u001f\"");
  std::string out;
  // The explicit length of 2 keeps the leading NUL in the view; built from a plain C string it
  // would be empty. The function writes the surrounding quotes itself.
  append_escaped_string(out, std::string_view("\0x", 2));
  EXPECT_EQ(out, "\"\\u0000x\"");
}

TEST(CanonicalJson, IntegersInFullRange) {
  EXPECT_EQ(canon(Json(10)), "10");
  EXPECT_EQ(canon(Json(-7)), "-7");
  // The largest unsigned value does not fit a signed 64-bit integer and the smallest signed one
  // does not fit an unsigned, so the writer must keep the two kinds apart. Going through a double
  // would round both maxima up to a power of two.
  EXPECT_EQ(canon(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(canon(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(canon(Json(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
}

TEST(CanonicalJson, DoublesRoundTripAndStayDoubles) {
  // The values include the smallest subnormal (5e-324), the largest finite double, and
  // 0.30000000000000004, which needs 17 significant digits to read back unchanged.
  const double values[] = {0.1,     1.0 / 3.0, 10.0,   -2.5,   1e21,   1e22,    123456789012345678.0,
                           5e-324,  1.7976931348623157e308, 1e-7, 100.0, 1e16, 2.5e-5, 4.35, 0.30000000000000004};
  for (double d : values) {
    const std::string text = canon(Json(d));
    auto back = read_strict(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Whole values such as 100.0 need a decimal point or an exponent in their text; written as
    // "100" they would come back as integers.
    ASSERT_TRUE(back->is_number_float()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
    EXPECT_EQ(canon(*back), text);
  }
  // JSON has no spelling for these values. The writer puts null and still reports success, so such
  // a value does not survive a round trip.
  EXPECT_EQ(canon(Json(std::nan(""))), "null");
  EXPECT_EQ(canon(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(canon(Json(-std::numeric_limits<double>::infinity())), "null");
}

TEST(CanonicalJson, OrderedValuesAreSortedToo) {
  OrderedJson v = OrderedJson::object();
  v["b"] = 1;
  v["a"] = OrderedJson::array({3, 1});
  // A braced list of pairs that start with a string becomes an object, here holding "y" before
  // "x". Sorting therefore has to reach nested members and not just the top level.
  v["B"] = OrderedJson{{"y", 1}, {"x", 2}};
  auto r = canonical_json(v);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"B":{"x":2,"y":1},"a":[3,1],"b":1})");
  // compact keeps the member order of a record.
  EXPECT_EQ(compact(v), R"({"b":1,"a":[3,1],"B":{"y":1,"x":2}})");
}

TEST(CanonicalJson, InvalidUtf8IsAnError) {
  // In order: a byte that cannot occur in UTF-8, a two-byte sequence cut short, an overlong form
  // of the slash, an encoded surrogate (U+D800) and a code point just past the last one
  // (U+110000).
  const std::string bad_strings[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const auto& bad : bad_strings) {
    EXPECT_FALSE(canonical_json(Json(bad)).has_value());
    // The bad bytes are now in a key, one level inside an array, so the check has to cover member
    // names and nested values too.
    Json in_key = Json::object();
    in_key[bad] = 1;
    EXPECT_FALSE(canonical_json(Json::array({in_key})).has_value());
    // compact never fails: the bad bytes become U+FFFD.
    const std::string text = compact(Json(bad));
    EXPECT_TRUE(read_strict(text).has_value()) << text;
  }
}

TEST(PrettyJson, LayoutOrderAndEmptyValues) {
  OrderedJson record = OrderedJson::object();
  record["b"] = 1;
  record["a"] = OrderedJson::array({"x", nullptr, true});
  record["empty_object"] = OrderedJson::object();
  record["empty_array"] = OrderedJson::array();
  // The empty object and the one-element array inside "y" show both layouts at depth: an empty
  // container stays closed on one line, while any other puts each element on its own line, two
  // spaces further in.
  record["nested"] = OrderedJson{{"z", -7}, {"y", OrderedJson::array({OrderedJson::object(), OrderedJson::array({1})})}};
  auto text = pretty(record);
  ASSERT_TRUE(text.has_value());
  // Members stay in the order given; no line feed after the last brace.
  EXPECT_EQ(*text, "{\n"
                   "  \"b\": 1,\n"
                   "  \"a\": [\n"
                   "    \"x\",\n"
                   "    null,\n"
                   "    true\n"
                   "  ],\n"
                   "  \"empty_object\": {},\n"
                   "  \"empty_array\": [],\n"
                   "  \"nested\": {\n"
                   "    \"z\": -7,\n"
                   "    \"y\": [\n"
                   "      {},\n"
                   "      [\n"
                   "        1\n"
                   "      ]\n"
                   "    ]\n"
                   "  }\n"
                   "}");
  // A sorted value comes out sorted bytewise, as it is held.
  EXPECT_EQ(pretty(Json::parse(R"({"b":0,"aa":0,"a":0,"B":0})")).value(),
            "{\n  \"B\": 0,\n  \"a\": 0,\n  \"aa\": 0,\n  \"b\": 0\n}");
  // At the top level, scalars and empty containers come out exactly as they were written, with no
  // line feed. Both ends of the integer range are among them.
  for (const char* scalar : {"null", "true", "-9223372036854775808", "18446744073709551615", "\"s\"", "[]", "{}"}) {
    EXPECT_EQ(pretty(Json::parse(scalar)).value(), scalar);
  }
}

TEST(PrettyJson, EscapesAndNumbersAsInCanonicalText) {
  const Json value = Json::array({std::string("q\"b\\s/\x01\x1f\x7f\xc3\xa9\b\t\n\f\r", 16), 0.5, 1.0, 1e300});
  auto text = pretty(value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[\n  \"q\\\"b\\\\s/\\u0001\\u001f\x7f\xc3\xa9\\b\\t\\n\\f\\r\",\n  0.5,\n  1.0,\n  1e+300\n]");
  // The same value reads back from its pretty text.
  EXPECT_EQ(read_strict(*text).value(), value);
  // Nothing is replaced: a string that is not UTF-8 fails the write.
  EXPECT_FALSE(pretty(Json("\xff")).has_value());
  // The faulty key sits in an object inside an ordered array, so pretty must check names at every
  // depth and for both value types.
  Json bad_key = Json::object();
  bad_key["a\xc3"] = 1;
  EXPECT_FALSE(pretty(OrderedJson::array({OrderedJson(bad_key)})).has_value());
}

TEST(PrettyJson, SameBytesAsTwoSpaceDumpWithoutNonIntegers) {
  // The projection files were written by the library's own two-space dump;
  // for every value without a non-integer number the text is the same.
  const char* documents[] = {
      R"({"current_file_snapshots":{"p":{"files":["a",{"size":18446744073709551615,"x":[]}],"m":{}}},"n":-1})",
      R"([[],[[]],{},{"a":{"b":{"c":null}}},"\u0000\u007f/é",true,false])",
  };
  // The library's dump(2) serves as the reference here, so the expected text is not spelled out.
  for (const char* document : documents) {
    const Json value = Json::parse(document);
    EXPECT_EQ(pretty(value).value(), value.dump(2)) << document;
  }
}

TEST(StrictReader, RefusesWhatIsNotOneCleanValue) {
  struct Case {
    std::string text;
    ReadError error;
  };
  // A repeated key is refused at any depth, even when other members stand between the two. Form
  // feed, vertical tab and a byte order mark do not count as white space. 1e400 is too large for a
  // double and is an error, not infinity. The last two rows give their length explicitly so that
  // the NUL is part of the text: "[1]" and a NUL are 4 bytes, and the reader must not take the NUL
  // for the end.
  const Case cases[] = {
      {R"({"a":1,"a":2})", ReadError::duplicate_key},
      {R"({"x":{"a":1,"b":{},"a":[]}})", ReadError::duplicate_key},
      {R"({"a":1} x)", ReadError::syntax},
      {R"({"a":1}{})", ReadError::syntax},
      {"1 2", ReadError::syntax},
      {"[1]\f", ReadError::syntax},
      {"[1]\v", ReadError::syntax},
      {"\xEF\xBB\xBF[1]", ReadError::syntax},
      {"", ReadError::syntax},
      {"   ", ReadError::syntax},
      {"[1,]", ReadError::syntax},
      {"{'a':1}", ReadError::syntax},
      {"// c\n1", ReadError::syntax},
      {"[NaN]", ReadError::syntax},
      {"1e400", ReadError::syntax},
      {"01", ReadError::syntax},
      {"\"\xff\"", ReadError::syntax},
      {"\"\\ud800\"", ReadError::syntax},
      {std::string("[1]\0", 4), ReadError::syntax},
      {std::string("[1]\0garbage", 11), ReadError::syntax},
  };
  for (const auto& c : cases) {
    auto r = read_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(error_of(r), c.error) << c.text;
    // The ordered reader must refuse the same texts for the same reason, so the two can be
    // exchanged without a change in what is accepted.
    auto o = read_strict_ordered(c.text);
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_EQ(error_of(o), c.error) << c.text;
  }
}

TEST(StrictReader, AcceptsTrailingWhiteSpaceAndKeepsNumberKinds) {
  auto r = read_strict(" \t\r\n{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":1.0,\"e\":1e2,\"z\":0} \t\r\n");
  ASSERT_TRUE(r.has_value());
  // The library's is_number_integer is true for signed and unsigned values alike, so the largest
  // value gets the narrower unsigned test. 1e2 is whole in value, but its exponent makes it a
  // double.
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  EXPECT_EQ((*r)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_EQ((*r)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["e"].is_number_float());
  EXPECT_TRUE((*r)["z"].is_number_integer());
}

TEST(StrictReader, OrderedReaderKeepsMemberOrder) {
  auto r = read_strict_ordered(R"({"b":1,"a":2,"c":{"z":1,"y":2}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(compact(*r), R"({"b":1,"a":2,"c":{"z":1,"y":2}})");
}

TEST(StrictReader, DepthLimit) {
  // Builds a text with the given number of arrays inside one another. By default 512 levels are
  // accepted and 513 is the first count refused.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_strict(nested(512)).has_value());
  auto too_deep = read_strict(nested(513));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(error_of(too_deep), ReadError::too_deep);

  // Only containers count as levels. With a limit of 2, the number inside two objects is accepted,
  // while an empty object in the same place is a third level and is refused.
  EXPECT_TRUE(read_strict(R"({"a":{"b":1}})", ReadOptions{2}).has_value());
  auto objects = read_strict(R"({"a":{"b":{}}})", ReadOptions{2});
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(error_of(objects), ReadError::too_deep);

  // Far deeper than any stack could recurse: refused, not crashed.
  auto huge = read_strict(nested(200000));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(error_of(huge), ReadError::too_deep);
}

TEST(ObjectReader, ReadsTypedMembers) {
  auto v = read_strict(R"({"s":"x","b":true,"i":-5,"u":18446744073709551615,"w":4294967295,
      "o":{},"a":[1],"l":["p","q"],"n":null,"any":[null]})");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v);
  EXPECT_EQ(r.string("s"), "x");
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_EQ(r.i64("i"), -5);
  EXPECT_EQ(r.u64("u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.u32("w"), 4294967295u);
  EXPECT_NE(r.object("o"), nullptr);
  EXPECT_NE(r.array("a"), nullptr);
  EXPECT_EQ(r.string_list("l"), (std::vector<std::string>{"p", "q"}));
  // An optional getter takes null and a missing key alike as no value, and neither counts as a
  // fault.
  EXPECT_EQ(r.opt_string("n"), std::nullopt);
  EXPECT_EQ(r.opt_i64("missing"), std::nullopt);
  // value() hands the member back as it stands, whatever its type, which leaves the null inside
  // the array intact.
  EXPECT_EQ(r.value("any"), Json::array({nullptr}));
  EXPECT_TRUE(r.has("s"));
  EXPECT_FALSE(r.has("missing"));
  // finish() succeeds only because the getters above have asked for each member of the text.
  // Leaving one out would turn that member into an unknown key. Asking has() about an absent key
  // records no fault.
  EXPECT_TRUE(r.finish());
  EXPECT_TRUE(r.ok());
}

TEST(ObjectReader, FaultsNameTheFirstFailingKey) {
  using Fault = ObjectReader::Fault;
  struct Case {
    const char* text;
    const char* reading;  // which getter to call on key "k"
    Fault fault;
  };
  // Integer getters go by kind and range: 1.0 is refused although it is whole, 4294967296 is one
  // above the u32 maximum, and 9223372036854775808 is one above the i64 maximum. In the last row
  // the getter itself succeeds, and the fault appears only when finish() finds "extra".
  const Case cases[] = {
      {R"({"k":1.0})", "u64", Fault::wrong_type},
      {R"({"k":1.0})", "i64", Fault::wrong_type},
      {R"({"k":1.0})", "u32", Fault::wrong_type},
      {R"({"k":-1})", "u64", Fault::wrong_type},
      {R"({"k":-1})", "u32", Fault::wrong_type},
      {R"({"k":4294967296})", "u32", Fault::wrong_type},
      {R"({"k":9223372036854775808})", "i64", Fault::wrong_type},
      {R"({"k":"1"})", "i64", Fault::wrong_type},
      {R"({"k":1})", "string", Fault::wrong_type},
      {R"({"k":"true"})", "boolean", Fault::wrong_type},
      {R"({"k":[]})", "object", Fault::wrong_type},
      {R"({"k":{}})", "array", Fault::wrong_type},
      {R"({"k":["a",1]})", "string_list", Fault::wrong_type},
      {R"({"k":null})", "string", Fault::wrong_type},
      {R"({"k":null})", "opt_string_strict", Fault::wrong_type},
      {R"({"k":1.5})", "opt_u64", Fault::wrong_type},
      {R"({})", "string", Fault::missing},
      {R"({})", "value", Fault::missing},
      {R"({"k":1,"extra":2})", "u64", Fault::unknown_key},
  };
  for (const auto& c : cases) {
    auto v = read_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ObjectReader r(*v);
    const std::string g = c.reading;
    // Maps the name in the table to a getter call. The row "opt_string_strict" passes false as the
    // second argument, which makes a null a wrong type where the default would accept it.
    if (g == "u64") r.u64("k");
    else if (g == "i64") r.i64("k");
    else if (g == "u32") r.u32("k");
    else if (g == "string") r.string("k");
    else if (g == "boolean") r.boolean("k");
    else if (g == "object") r.object("k");
    else if (g == "array") r.array("k");
    else if (g == "string_list") r.string_list("k");
    else if (g == "opt_string_strict") r.opt_string("k", false);
    else if (g == "opt_u64") r.opt_u64("k");
    else if (g == "value") r.value("k");
    // The first fault sticks: a later good read changes nothing.
    r.opt_string("s");
    EXPECT_FALSE(r.finish()) << c.text << " " << g;
    ASSERT_TRUE(r.fault().has_value());
    EXPECT_EQ(*r.fault(), c.fault) << c.text << " " << g;
    // The key is that of the member at fault: "k" when a getter failed, "extra" when finish() met
    // a member nobody had asked for.
    EXPECT_EQ(r.fault_key(), c.fault == Fault::unknown_key ? "extra" : "k") << c.text << " " << g;
  }
}

TEST(ObjectReader, NotAnObject) {
  // The default form accepts objects only, so an empty array and a null are refused as well.
  // Getters can still be called and return an empty value, and the fault key stays empty because
  // no single member is to blame.
  for (const Json& v : {Json::array(), Json(1), Json("x"), Json()}) {
    ObjectReader r(v);
    EXPECT_EQ(r.string("k"), "");
    EXPECT_FALSE(r.finish());
    EXPECT_EQ(r.fault(), ObjectReader::Fault::not_object);
    EXPECT_EQ(r.fault_key(), "");
  }
}


// ---- records in object and array form --------------------------------------

std::string fault_text(const ObjectReader& r) {
  using Fault = ObjectReader::Fault;
  // Checked first because fault() holds nothing to dereference when no fault was recorded.
  if (r.ok()) return "ok";
  std::string name;
  switch (*r.fault()) {
    case Fault::not_object: name = "not_object"; break;
    case Fault::missing: name = "missing"; break;
    case Fault::wrong_type: name = "wrong_type"; break;
    case Fault::unknown_key: name = "unknown_key"; break;
    case Fault::wrong_length: name = "wrong_length"; break;
  }
  // The colon is written even when the key is empty, so a fault that belongs to no member reads
  // "wrong_length:" in the tables below.
  return name + ":" + r.fault_key();
}

struct Inner {
  std::int64_t a = 0;
  std::optional<std::string> b;
  bool operator==(const Inner&) const = default;
};

// The defaulted comparison covers every field, the nested record included, so a table row can
// compare a whole record at once.
struct Outer {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::vector<std::string>> tags;
  Inner inner;
  bool operator==(const Outer&) const = default;
};

// A record with a nested record, both in either form; the outcome names the
// first fault, prefixed "inner." when the nested record has it.
std::string read_outer(std::string_view text, Outer& out) {
  auto v = read_strict(text);
  // A fault in the JSON text itself, such as a repeated key, ends here with the reader's own
  // wording and never reaches an ObjectReader.
  if (!v) return std::string(read_error_text(v.error()));
  ObjectReader r(*v, ObjectReader::Form::object_or_array);
  // In the array form, elements are handed out in the order of these calls: the first goes to
  // "name", the second to "count" and so on. Reordering the calls would change which arrays are
  // accepted, while the object form would not notice.
  out.name = r.string("name");
  out.count = r.u64("count");
  out.tags = r.opt_string_list("tags");
  const Json* inner = r.member("inner");
  // Has to come before inner is dereferenced: a missing "inner" makes finish() return false, and
  // there would be no value to read. It also means that a fault in the outer record is reported
  // ahead of one in the nested record.
  if (!r.finish()) return fault_text(r);
  ObjectReader ir(*inner, ObjectReader::Form::object_or_array);
  // By now the outer fields are already stored in out, so a fault in the nested record leaves it
  // partly filled. Its content counts only when the outcome is "ok".
  out.inner.a = ir.i64("a");
  out.inner.b = ir.opt_string("b");
  if (!ir.finish()) return "inner." + fault_text(ir);
  return "ok";
}

TEST(RecordReader, ObjectAndArrayFormsAndTheirFaults) {
  const Outer full{"n", 3, std::vector<std::string>{"x"}, Inner{-1, "q"}};
  const Outer bare{"n", 3, std::nullopt, Inner{-1, std::nullopt}};
  struct Case {
    const char* text;
    const char* outcome;
    std::optional<Outer> value;  // checked when the outcome is "ok"
  };
  // Array faults depend on where the elements run out. In ["n",3,[-1,null]] the third element goes
  // to "tags", and as -1 is not a string the result is a wrong type for "tags", not a wrong
  // length. In ["n",3] there is no third element, so the length fault names "tags". An element too
  // many is noticed only by finish(), when no getter is involved, and so has no key.
  const Case cases[] = {
      // Both forms read the same record; nested records take either form.
      {R"({"name":"n","count":3,"tags":["x"],"inner":{"a":-1,"b":"q"}})", "ok", full},
      {R"(["n",3,["x"],[-1,"q"]])", "ok", full},
      {R"({"inner":["n"],"count":3,"name":"n","tags":["x"]})", "inner.wrong_type:a", std::nullopt},
      {R"(["n",3,["x"],{"b":"q","a":-1}])", "ok", full},
      // Optional fields: missing or null in an object, null in an array.
      {R"({"name":"n","count":3,"inner":{"a":-1}})", "ok", bare},
      {R"({"name":"n","count":3,"tags":null,"inner":{"a":-1,"b":null}})", "ok", bare},
      {R"(["n",3,null,[-1,null]])", "ok", bare},
      // The array form has every field, optional ones included.
      {R"(["n",3,[-1,null]])", "wrong_type:tags", std::nullopt},
      {R"(["n",3])", "wrong_length:tags", std::nullopt},
      {R"(["n",3,null,[-1]])", "inner.wrong_length:b", std::nullopt},
      {R"(["n",3,null,[-1,null],0])", "wrong_length:", std::nullopt},
      {R"(["n",3,null,[-1,null,0]])", "inner.wrong_length:", std::nullopt},
      {R"([])", "wrong_length:name", std::nullopt},
      // Unknown, repeated and missing keys refuse the record.
      {R"({"name":"n","count":3,"inner":{"a":1},"extra":0})", "unknown_key:extra", std::nullopt},
      {R"({"name":"n","count":3,"inner":{"a":1,"c":2}})", "inner.unknown_key:c", std::nullopt},
      {R"({"name":"n","name":"m","count":3,"inner":{"a":1}})", "duplicate member name", std::nullopt},
      {R"({"name":"n","count":3,"inner":{"a":1,"a":1}})", "duplicate member name", std::nullopt},
      {R"({"count":3,"inner":{"a":1}})", "missing:name", std::nullopt},
      {R"({"name":"n","count":3})", "missing:inner", std::nullopt},
      {R"({"name":"n","count":3,"inner":{"b":"q"}})", "inner.missing:a", std::nullopt},
      // Wrong types, in either form and at either depth.
      {R"({"name":1,"count":3,"inner":{"a":1}})", "wrong_type:name", std::nullopt},
      {R"(["n",-3,null,[1,null]])", "wrong_type:count", std::nullopt},
      {R"(["n",3.0,null,[1,null]])", "wrong_type:count", std::nullopt},
      {R"(["n",3,["x",1],[1,null]])", "wrong_type:tags", std::nullopt},
      {R"(["n",3,null,[1.5,null]])", "inner.wrong_type:a", std::nullopt},
      {R"(["n",3,null,[1,7]])", "inner.wrong_type:b", std::nullopt},
      // Neither an object nor an array.
      {R"("n")", "not_object:", std::nullopt},
      {R"(null)", "not_object:", std::nullopt},
      {R"({"name":"n","count":3,"inner":5})", "inner.not_object:", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new record for each case, so that no field read by an earlier row can make a later
    // comparison pass.
    Outer out;
    EXPECT_EQ(read_outer(c.text, out), c.outcome) << c.text;
    if (c.value) {
      EXPECT_EQ(out, *c.value) << c.text;
    }
  }
}

TEST(RecordReader, ObjectFormAloneRefusesArrays) {
  const auto v = read_strict(R"(["n"])");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v);
  // False even though the document is an array, because this reader was not told to accept the
  // array form. The element "n" is not given to the getter, and the fault is that of a value which
  // is not an object.
  EXPECT_FALSE(r.is_array());
  r.string("name");
  EXPECT_EQ(fault_text(r), "not_object:");
}

TEST(RecordReader, DeclaredKeysAreCheckedBeforeAnyField) {
  constexpr std::array<std::string_view, 2> kKeys{"a", "b"};
  constexpr auto kForm = ObjectReader::Form::object_or_array;
  struct Case {
    const char* text;
    const char* at_start;  // fault right after construction
    const char* at_end;    // fault after reading "a" and "b" and finishing
  };
  // With declared keys, unknown names and the array length are judged in the constructor, before
  // any getter runs; types and absent members still wait for the getters. {"z":0} therefore
  // reports the unknown "z", although "a" and "b" are missing too. ["x"] has one element where two
  // keys are declared, and its length fault names no key, unlike the fault a getter records when
  // it runs out of elements.
  const Case cases[] = {
      {R"({"a":"x","z":0})", "unknown_key:z", "unknown_key:z"},
      {R"({"z":0})", "unknown_key:z", "unknown_key:z"},
      {R"({"a":1})", "ok", "wrong_type:a"},
      {R"({"a":"x"})", "ok", "missing:b"},
      {R"(["x"])", "wrong_length:", "wrong_length:"},
      {R"(["x","y","z"])", "wrong_length:", "wrong_length:"},
      {R"(["x","y"])", "ok", "ok"},
      {R"({"b":"y","a":"x"})", "ok", "ok"},
  };
  for (const auto& c : cases) {
    const auto v = read_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ObjectReader r(*v, kForm, kKeys);
    // Looked at before the first getter call, so whatever it reports comes from construction
    // alone.
    EXPECT_EQ(fault_text(r), c.at_start) << c.text;
    r.string("a");
    r.member("b");
    r.finish();
    EXPECT_EQ(fault_text(r), c.at_end) << c.text;
  }
  // A declared key counts as known even when no getter asked for it.
  const auto v = read_strict(R"({"a":"x","b":"y"})");
  ASSERT_TRUE(v.has_value());
  ObjectReader r(*v, kForm, kKeys);
  r.string("a");
  EXPECT_TRUE(r.finish());
}

TEST(RecordReader, SkippingUnknownKeysLeavesTheArrayLengthStrict) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // Skipping applies to names in an object only. An array element has no name by which it could be
  // recognised as extra, so ["v",1] still fails on its length.
  const Case cases[] = {
      {R"({"k":"v","other":1})", "ok"},
      {R"({"other":1})", "missing:k"},
      {R"(["v"])", "ok"},
      {R"(["v",1])", "wrong_length:"},
  };
  for (const auto& c : cases) {
    const auto v = read_strict(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ObjectReader r(*v, ObjectReader::Form::object_or_array);
    const std::string k = r.string("k");
    // Compared before finish() on purpose: for ["v",1] the getter has succeeded and the reader is
    // still without fault, since the surplus element is found only at the end. For the text
    // without "k" the getter has already failed and returned an empty string.
    EXPECT_EQ(k, r.ok() ? "v" : "") << c.text;
    r.finish(ObjectReader::Unknown::skip);
    EXPECT_EQ(fault_text(r), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace pavo::json
