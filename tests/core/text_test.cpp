#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pavo::text {
namespace {

TEST(Text, ValidText) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  const Case cases[] = {
      {"", 128, false},
      {std::string(128, 'x'), 128, true},
      {std::string(129, 'x'), 128, false},
      {std::string(126, 'x') + "\xc3\xa9", 128, true},
      {std::string(127, 'x') + "\xc3\xa9", 128, false},  // 129 bytes
      {"a\xc2\x85z", 128, false},                         // U+0085
      {"a\x7fz", 128, false},                             // U+007F
      {"a\xc2\x80z", 128, false},                         // U+0080
      {"a\xc2\x9fz", 128, false},                         // U+009F
      {"a\xc2\xa0z", 128, true},                          // U+00A0
      {"tab\there", 128, false},
      {"line\n", 128, false},
      {std::string("nul\0", 4), 128, false},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", 256, true},
      {"\xff", 128, false},
      {"\xc0\x80", 128, false},          // overlong NUL
      {"\xed\xa0\x80", 128, false},      // surrogate
      {"\xf4\x90\x80\x80", 128, false},  // above U+10FFFF
      {"\xe2\x82", 128, false},          // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(valid_text(c.text, c.max), c.valid) << c.text;
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain \x7f \xc2\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf"));
  EXPECT_TRUE(valid_utf8(std::string("\0", 1)));
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xc3"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedSubpartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},            // a truncated sequence is one replacement
      {"\xe2\x82" "a", "\xef\xbf\xbd" "a"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not a prefix of anything valid
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(Text, ProjectIdsAndFileNames) {
  // 128 characters of two bytes each: the limit counts bytes, not characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  struct Case {
    std::string id;
    bool valid_id;
    bool safe_name;
  };
  const Case cases[] = {
      {"project-1", true, true},
      {"", false, false},
      {std::string(256, 'p'), true, true},
      {std::string(257, 'p'), false, true},
      {wide, true, true},
      {wide + "x", false, true},
      {".", true, false},
      {"..", true, false},
      {"a/b", true, false},
      {"...", true, true},
      {"a\nb", false, true},
      {"a\xc2\x9b", false, true},
      {"\xff", false, true},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_project_id(c.id), c.valid_id) << c.id;
    EXPECT_EQ(safe_as_file_name(c.id), c.safe_name) << c.id;
  }
}

// The checked id is the trimmed text, and the limits apply to what is left
// once the white space around it is gone.
TEST(Text, ACheckedProjectIdIsTrimmedThenHeldToTheRule) {
  struct Case {
    std::string raw;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"p1", "p1"},
      {" \tp1\n", "p1"},
      {"\xe3\x80\x80p 1\xc2\xa0", "p 1"},  // ideographic and no-break spaces, inner space kept
      {"\xc0\xa0p1", "p1"},                // an overlong space is trimmed as the projection trims it
      {" " + std::string(256, 'p') + " ", std::string(256, 'p')},
      {std::string(257, 'p'), std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {" a\x01b ", std::nullopt},
      {"a\xc2\x85" "b", std::nullopt},  // NEL inside is a control character, not trimmed
      {"p\xff", std::nullopt},
      {"a/b", "a/b"},  // no folder rule here
  };
  for (const auto& c : cases) {
    const auto id = ProjectId::from(c.raw);
    ASSERT_EQ(id.has_value(), c.id.has_value()) << c.raw;
    if (id) {
      EXPECT_EQ(id->view(), *c.id) << c.raw;
    }
  }
}

TEST(Text, RelativePaths) {
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {".hidden/..x/x..", true},
      {"back\\slash\\..", true},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {"", false},
      {"/abs", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/./b", false},
      {"..", false},
      {"a/../b", false},
      {"a/..", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_relative_path(c.path), c.valid) << c.path;
}

TEST(Text, TrimWhiteSpace) {
  struct Case {
    std::string text;
    std::string strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"  alpha \t\n\r\v\f", "alpha", "alpha"},
      {"\xc2\xa0" "a b" "\xe3\x80\x80", "a b", "a b"},                 // no-break and ideographic space
      {"\xe1\x9a\x80" "a" "\xe2\x80\x8a\xe2\x80\xa9", "a", "a"},  // U+1680, U+200A, U+2029
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},  // zero width space stays
      {"\xe2\x81\xa0" "a", "\xe2\x81\xa0" "a", "\xe2\x81\xa0" "a"},  // word joiner stays
      {"a\xc3\xa9 ", "a\xc3\xa9", "a\xc3\xa9"},
      {" \xff ", "\xff", "\xff"},
      {" \xe3\x80 ", "\xe3\x80", "\xe3\x80"},  // cut short
      {"\x80 a \x80", "\x80 a \x80", "\x80 a \x80"},
      {"\xc0\xa0" "a" "\xe0\x80\xa0", "\xc0\xa0" "a" "\xe0\x80\xa0", "a"},  // overlong spaces
      {" \xc2\x85\t", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.strict) << c.text;
    EXPECT_EQ(trim_white_space(c.text, Utf8Decoding::lenient), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace pavo::text
