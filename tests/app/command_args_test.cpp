/*
 * Pins down how the text of a command's arguments turns into typed values or into one exact error
 * message. Most tests pass a list of specs and a JSON text through the local `read` helper to
 * `command_args::read`, then take values out of the result by name and kind, or compare its error
 * text. Where a table of cases is used, the row says whether the text is accepted, so one loop
 * serves both outcomes. The record tests near the end also call `InputRecord::read` directly on
 * parsed JSON, where no command name is added to the errors. Many messages are compared word for
 * word, so rewording one in the reader breaks tests here.
 */
#include "app/command_args.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using pavo::testing::error_of;

namespace pavo {
namespace {

// Puts the command name last so that it can default to `cmd`. The name is part of the error text,
// so a test that compares a whole message depends on which name was passed.
std::expected<Args, std::string> read(const std::vector<ArgSpec>& specs, std::string_view text,
                                      std::string_view command = "cmd") {
  return command_args::read(command, specs, text);
}

TEST(CommandArgs, IndexAcceptsOnlyMachineWordIntegers) {
  const std::vector<ArgSpec> specs = {arg::index("index")};
  struct Case {
    const char* args;
    std::optional<std::uint64_t> index;  // nothing: refused
  };
  // The rows bracket the range: 18446744073709551615 is 2^64 - 1 and is accepted, one more is
  // refused. 1.0 and 1e2 are whole numbers by value but are still refused, so the way the number
  // is written counts, not only its value.
  const Case cases[] = {
      {R"({"index":0})", 0},
      {R"({"index":7})", 7},
      {R"({"index":18446744073709551615})", 18446744073709551615ull},
      {R"({"index":18446744073709551616})", std::nullopt},  // beyond u64: not an integer any more
      {R"({"index":-1})", std::nullopt},
      {R"({"index":1.5})", std::nullopt},
      {R"({"index":1.0})", std::nullopt},
      {R"({"index":1e2})", std::nullopt},
      {R"({"index":"1"})", std::nullopt},
      {R"({"index":null})", std::nullopt},
      {R"({"index":true})", std::nullopt},
      {R"({"index":[1]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read(specs, c.args, "read_pavo_drop_file");
    // Asserting agreement first makes the branches below sound: `*c.index` is read only when both
    // sides hold a value. The conditional in the message is needed because `got` may hold a value
    // where a refusal was expected.
    ASSERT_EQ(got.has_value(), c.index.has_value()) << c.args << " " << (got ? "" : error_of(got));
    if (got) {
      EXPECT_EQ(got->index("index"), *c.index) << c.args;
    } else {
      // Only the prefix is common to these refusals; the part after the colon depends on the
      // cause. Two complete messages are checked after the loop.
      EXPECT_TRUE(error_of(got).starts_with("invalid args `index` for command `read_pavo_drop_file`: ")) << error_of(got);
    }
  }
  // The command name appears twice here, once in the general prefix and once in the reason for a
  // missing key.
  EXPECT_EQ(error_of(read(specs, "{}", "read_pavo_drop_file")),
            "invalid args `index` for command `read_pavo_drop_file`: command read_pavo_drop_file missing required "
            "key index");
  // A negative number is reported as a wrong type, with the accepted range spelled out, and not as
  // a separate out-of-range error.
  EXPECT_EQ(error_of(read(specs, R"({"index":-1})", "read_pavo_drop_file")),
            "invalid args `index` for command `read_pavo_drop_file`: invalid type: integer `-1`, expected an "
            "integer from 0 to 18446744073709551615");
}

// A project id is refused only as a string is (missing, not a string); its
// text arrives trimmed and checked, or as nothing for the command to answer.
TEST(CommandArgs, AProjectIdIsReadAsAStringAndHandedOnChecked) {
  const std::vector<ArgSpec> specs = {arg::project_id("projectId")};
  struct Case {
    const char* args;
    std::optional<std::string> id;
  };
  // All these texts are accepted by `read`, and the second column tells what the id becomes.
  // Blank, tab and the no-break space U+00A0 are trimmed, so the second row gives `p1`. An empty
  // text, blanks alone or a control character inside leave the id empty without failing the read.
  const Case accepted[] = {
      {R"({"projectId":"p1"})", "p1"},
      {R"({"projectId":" \tp1\u00a0"})", "p1"},
      {R"({"projectId":""})", std::nullopt},
      {R"({"projectId":"  "})", std::nullopt},
      {R"({"projectId":"p\u0001"})", std::nullopt},
  };
  for (const Case& c : accepted) {
    auto got = read(specs, c.args);
    ASSERT_TRUE(got.has_value()) << c.args << " " << error_of(got);
    // There are two layers to check: the outer result says whether the arguments could be read,
    // the inner optional whether the text was a usable id.
    const auto& id = got->project_id("projectId");
    ASSERT_EQ(id.has_value(), c.id.has_value()) << c.args;
    if (id) {
      EXPECT_EQ(id->view(), *c.id) << c.args;
    }
  }
  // The expected message is produced by reading the same text as a plain string argument, so the
  // two kinds are held to the same wording without repeating it here.
  const std::vector<ArgSpec> as_string = {arg::string("projectId")};
  for (const char* refused : {R"({})", R"({"projectId":null})", R"({"projectId":7})"}) {
    auto got = read(specs, refused, "pavo_vellum_capture_state");
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(error_of(got), error_of(read(as_string, refused, "pavo_vellum_capture_state"))) << refused;
  }
}

// A repeated key names the argument, as every other argument error does.
TEST(CommandArgs, ARepeatedKeyNamesItsArgument) {
  const std::vector<ArgSpec> specs = {arg::string("projectId"), arg::json("input")};
  // At the top level the repeated key is itself the argument, so it stands in the prefix and the
  // reason does not name it again. Inside a value, as in the next case, the reason has to name the
  // field.
  EXPECT_EQ(error_of(read(specs, R"({"projectId":"p","projectId":"q","input":1})", "pavo_vellum_capture_state")),
            "invalid args `projectId` for command `pavo_vellum_capture_state`: duplicate member name");
  // A name repeated inside an argument's value names that argument and the name.
  EXPECT_EQ(error_of(read(specs, R"({"projectId":"p","input":{"a":{"b":1,"b":2}}})", "cmd")),
            "invalid args `input` for command `cmd`: duplicate field `b`");
  // The same name in two different objects is no repetition.
  EXPECT_TRUE(read(specs, R"({"projectId":"p","input":[{"a":1},{"a":2}]})").has_value());
}

TEST(CommandArgs, OptionalNullMeansAbsent) {
  const std::vector<ArgSpec> specs = {arg::string("projectId"),         arg::optional_boolean("verify"),
                                      arg::optional_string("scope"),    arg::optional_string_list("families"),
                                      arg::optional_u32("limit"),       arg::optional_i64("beforeSequence")};
  // The first text leaves the optional keys out and the second gives them as null. Both must end
  // in the same empty optionals, so a handler cannot tell them apart.
  for (const char* text : {R"({"projectId":"p"})",
                           R"({"projectId":"p","verify":null,"scope":null,"families":null,"limit":null,"beforeSequence":null})"}) {
    auto got = read(specs, text);
    ASSERT_TRUE(got.has_value()) << text << " " << got.error();
    EXPECT_EQ(got->string("projectId"), "p");
    EXPECT_FALSE(got->optional_boolean("verify").has_value());
    EXPECT_FALSE(got->optional_string("scope").has_value());
    EXPECT_FALSE(got->optional_string_list("families").has_value());
    EXPECT_FALSE(got->optional_u32("limit").has_value());
    EXPECT_FALSE(got->optional_i64("beforeSequence").has_value());
  }
  // The numbers sit on the edge of their types: 4294967295 is 2^32 - 1 and -9223372036854775808 is
  // -2^63, so a reader that goes through a narrower or a floating type would fail here.
  auto full = read(specs,
                   R"({"projectId":"p","verify":false,"scope":"all","families":["a","b"],"limit":4294967295,"beforeSequence":-9223372036854775808})");
  ASSERT_TRUE(full.has_value()) << full.error();
  // An empty optional does not compare equal to `false`, so this also proves that a given false is
  // kept apart from an absent flag.
  EXPECT_EQ(full->optional_boolean("verify"), false);
  EXPECT_EQ(full->optional_string("scope"), "all");
  EXPECT_EQ(full->optional_string_list("families"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->optional_u32("limit"), 4294967295u);
  EXPECT_EQ(full->optional_i64("beforeSequence"), INT64_MIN);
}

TEST(CommandArgs, OptionalKindsRefuseWrongTypes) {
  // The first and third rows are one past the largest accepted value: 4294967295 + 1 and 2^63. In
  // `["a",1]` a single wrong element refuses the whole list, and a bare string is not taken as a
  // list of one.
  const std::pair<ArgSpec, const char*> cases[] = {
      {arg::optional_u32("limit"), R"({"limit":4294967296})"},
      {arg::optional_u32("limit"), R"({"limit":-1})"},
      {arg::optional_i64("beforeSequence"), R"({"beforeSequence":9223372036854775808})"},
      {arg::optional_i64("beforeSequence"), R"({"beforeSequence":1.5})"},
      {arg::optional_string_list("families"), R"({"families":["a",1]})"},
      {arg::optional_string_list("families"), R"({"families":"a"})"},
      {arg::optional_boolean("verify"), R"({"verify":"true"})"},
      {arg::optional_string("scope"), R"({"scope":1})"},
  };
  for (const auto& [spec, text] : cases) {
    auto got = read({spec}, text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

TEST(CommandArgs, FirstBadArgumentInDeclaredOrderWins) {
  const std::vector<ArgSpec> specs = {arg::string("projectId"), arg::string("sourceRoot"), arg::boolean("confirmed")};
  // Both later arguments are bad; the first declared one is reported, whatever the order in the text.
  auto got = read(specs, R"({"confirmed":"yes","sourceRoot":5,"projectId":"p"})", "pavo_x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(error_of(got), "invalid args `sourceRoot` for command `pavo_x`: invalid type: integer `5`, expected a string");
  // `projectId` and `sourceRoot` are missing and `confirmed` has the wrong type. The missing
  // `projectId` is reported because it is declared first; the kind of mistake gives no priority.
  got = read(specs, R"({"confirmed":"yes"})", "pavo_x");
  EXPECT_EQ(error_of(got), "invalid args `projectId` for command `pavo_x`: command pavo_x missing required key projectId");
  // A required string given as null is a wrong type, not an absent argument.
  got = read(specs, R"({"projectId":null})", "pavo_x");
  EXPECT_EQ(error_of(got), "invalid args `projectId` for command `pavo_x`: invalid type: null, expected a string");
  // Keys the command does not declare are not its business.
  EXPECT_TRUE(read(specs, R"({"projectId":"p","sourceRoot":"s","confirmed":true,"extra":1})").has_value());
}

TEST(CommandArgs, ArgumentTextMustBeOneObjectWithoutDuplicates) {
  const std::vector<ArgSpec> specs = {arg::string("projectId")};
  EXPECT_TRUE(read({}, "").has_value());  // no text counts as no arguments
  // In turn: a repeated key, two texts that are not objects, a text cut short, a second value
  // after the object, and a repetition inside a value. The last one has a second fault as well,
  // since an object is no string, so only the common prefix is checked.
  for (const char* text : {R"({"projectId":"a","projectId":"b"})", R"([])", R"("x")", R"({"projectId":)",
                           R"({"projectId":"a"} {})", R"({"projectId":{"k":1,"k":2}})"}) {
    auto got = read(specs, text, "pavo_x");
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(error_of(got).starts_with("invalid args ")) << error_of(got);
  }
  // Any JSON value is taken as is, null included.
  auto any = read({arg::json("input")}, R"({"input":null})");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->json("input").is_null());
  // Null is a present value for this kind, but a key that is left out is not, so the argument is
  // still required.
  EXPECT_FALSE(read({arg::json("input")}, R"({})").has_value());
}

// Mixes required fields with one optional field. `entry_id` may be missing or null in the object
// form; the others must be given, whatever default the member has.
struct Sample {
  std::string project_id;
  std::uint64_t expected_revision = 0;
  std::optional<std::string> entry_id;
  bool confirmed = false;
};

// The order of the `field` calls matters: it is the order of the elements in the array form and of
// the names listed in the unknown-field message. Moving a line changes which value lands in which
// member.
InputRecord<Sample> sample_record() {
  return InputRecord<Sample>("Sample")
      .field("projectId", &Sample::project_id)
      .field("expectedRevision", &Sample::expected_revision)
      .field("entryId", &Sample::entry_id)
      .field("confirmed", &Sample::confirmed);
}

TEST(CommandArgs, InputRecordsReadObjectAndArrayForms) {
  const std::vector<ArgSpec> specs = {arg::input("input", sample_record())};
  struct Case {
    const char* args;
    bool ok;
    const char* error_part;
  };
  // The array form has no names, so its length must match exactly. An optional field still takes
  // up its place and is written as null there: `["p",3,null,true]` is read, while three or five
  // elements are refused.
  const Case cases[] = {
      {R"({"input":{"projectId":"p","expectedRevision":3,"entryId":"e","confirmed":true}})", true, ""},
      {R"({"input":{"projectId":"p","expectedRevision":3,"confirmed":true}})", true, ""},
      {R"({"input":{"projectId":"p","expectedRevision":3,"entryId":null,"confirmed":true}})", true, ""},
      {R"({"input":["p",3,"e",true]})", true, ""},
      {R"({"input":["p",3,null,true]})", true, ""},
      {R"({"input":["p",3,"e"]})", false, "invalid length 3, expected struct Sample with 4 elements"},
      {R"({"input":["p",3,"e",true,1]})", false, "invalid length 5"},
      {R"({"input":["p","3","e",true]})", false, "invalid field `expectedRevision`"},
      {R"({"input":{"projectId":"p","expectedRevision":3,"confirmed":true,"extra":1}})", false,
       "unknown field `extra`, expected one of `projectId`, `expectedRevision`, `entryId`, `confirmed`"},
      {R"({"input":{"projectId":"p","confirmed":true}})", false, "missing field `expectedRevision`"},
      {R"({"input":{"projectId":"p","projectId":"q","expectedRevision":3,"confirmed":true}})", false, "duplicate"},
      {R"({"input":{"projectId":"p","expectedRevision":-3,"confirmed":true}})", false,
       "invalid field `expectedRevision`: invalid type: integer `-3`"},
      {R"({"input":"p"})", false, "expected struct Sample"},
      {R"({"input":null})", false, "expected struct Sample"},
      {R"({})", false, "command cmd missing required key input"},
  };
  for (const Case& c : cases) {
    auto got = read(specs, c.args);
    ASSERT_EQ(got.has_value(), c.ok) << c.args << " " << (got ? "" : error_of(got));
    if (got) {
      const Sample& s = got->input<Sample>("input");
      // The accepted rows share these three values, so one set of checks fits them all. `entryId`
      // varies from row to row and is left out.
      EXPECT_EQ(s.project_id, "p");
      EXPECT_EQ(s.expected_revision, 3u);
      EXPECT_TRUE(s.confirmed);
    } else {
      // A substring is enough because the full text also carries the command prefix. Accepted rows
      // never get here, so their empty part is not used.
      EXPECT_NE(error_of(got).find(c.error_part), std::string::npos) << error_of(got);
    }
  }
}

struct Outer {
  std::string name;
  Sample inner;
  std::optional<Sample> extra;
};

TEST(CommandArgs, InputRecordsNestWithTheirOwnReaders) {
  // The lambda holds its own copy of the record description, so it does not depend on a temporary.
  // The same reader serves the required and the optional member; for the optional one, null gives
  // an empty value.
  auto inner = [r = sample_record()](const json::Json& v) { return r.read(v); };
  const auto outer = InputRecord<Outer>("Outer")
                         .field("name", &Outer::name)
                         .field("inner", &Outer::inner, inner)
                         .field("extra", &Outer::extra, inner);
  auto got = outer.read(json::Json::parse(R"({"name":"n","inner":["p",3,null,true],"extra":null})"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->inner.expected_revision, 3u);
  EXPECT_FALSE(got->extra.has_value());
  // The two forms can be mixed at each level: here the outer record is an array, `inner` an object
  // and `extra` an array again.
  got = outer.read(json::Json::parse(R"(["n",{"projectId":"p","expectedRevision":1,"confirmed":false},["q",2,"e",true]])"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->extra->entry_id, "e");
  got = outer.read(json::Json::parse(R"({"name":"n","inner":{"projectId":"p","confirmed":true}})"));
  ASSERT_FALSE(got.has_value());
  // The outer record puts the name of its own field before the inner error, so the message reads
  // as a path from the outside in.
  EXPECT_EQ(error_of(got), "invalid field `inner`: missing field `expectedRevision`");
}

TEST(CommandArgs, ReadingAnUndeclaredArgumentIsAProgrammingError) {
  auto got = read({arg::string("projectId")}, R"({"projectId":"p"})");
  ASSERT_TRUE(got.has_value());
  // Asking for a name that was not declared throws instead of returning an error, because the spec
  // list and the handler disagree whatever the caller sent. The next line shows the same for a
  // declared name read as the wrong kind.
  EXPECT_THROW((void)got->string("other"), std::logic_error);
  EXPECT_THROW((void)got->boolean("projectId"), std::logic_error);
}

}  // namespace
}  // namespace pavo
