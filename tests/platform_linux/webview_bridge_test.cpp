// The bridge's messages and answers, without a web view: what the relay
// posts is read strictly, and every answer becomes one call of the relay
// with string literals that carry any text unchanged.
#include "platform/linux/webview_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using platform::Reply;

// The id is 2^64-1, the largest an unsigned 64-bit field can hold, so a parser that went through a
// signed integer or a double would fail here. The args member is JSON carried as text, and it must
// come out as that same text, not as a parsed object.
TEST(WebviewBridge, ReadsTheRelaysMessages) {
  auto m = webview_bridge::parse_message(
      R"({"document":"d1","id":18446744073709551615,"command":"pavo_ignore_list","args":"{\"a\":1}","url":"https://h/p?q"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->document, "d1");
  EXPECT_EQ(m->id, 18446744073709551615ull);
  EXPECT_EQ(m->command, "pavo_ignore_list");
  EXPECT_EQ(m->args, "{\"a\":1}");
  EXPECT_EQ(m->url, "https://h/p?q");

  // Apart from the first three, which are no JSON object at all, each text differs from a valid
  // message in one respect, so a refusal points to one rule.
  const std::vector<std::string> refused = {
      "",
      "not json",
      "[]",
      R"({"document":"d","id":1,"command":"c","args":"{}"})",                          // no url
      R"({"document":"d","id":1,"command":"c","args":"{}","url":"u","extra":1})",      // unknown member
      R"({"document":"d","id":-1,"command":"c","args":"{}","url":"u"})",               // negative id
      R"({"document":"d","id":1.5,"command":"c","args":"{}","url":"u"})",              // fractional id
      R"({"document":"d","id":1,"command":"c","args":{},"url":"u"})",                  // args not text
      R"({"document":"","id":1,"command":"c","args":"{}","url":"u"})",                 // no document
      R"({"document":"d","id":1,"command":"c","args":"{}","url":"u","url":"v"})",      // duplicate member
  };
  for (const std::string& text : refused) EXPECT_FALSE(webview_bridge::parse_message(text).has_value()) << text;
}

// The answer script's one call: its two string literals, read back as JSON.
std::pair<std::string, json::Json> call_of(const std::string& script) {
  // The script tests for the function before calling it, so a page without it evaluates a falsy
  // value instead of throwing. The prefix is matched exactly because its length decides where the
  // arguments start.
  const std::string prefix = "globalThis.__pavoDesktopAnswer && globalThis.__pavoDesktopAnswer(";
  EXPECT_TRUE(script.starts_with(prefix)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  const std::string inner = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  // Brackets turn the two comma-separated literals into a JSON array, so one strict read checks
  // both. The 2 taken off above is the length of the closing ");".
  auto pair = json::read_strict("[" + inner + "]");
  EXPECT_TRUE(pair.has_value()) << script;
  if (!pair) return {};
  // The second literal holds JSON text of its own and has to be read a second time. It gives an
  // array of id, kind and payload, such as [7,"error","..."].
  auto answer = json::read_strict((*pair)[1].get<std::string>());
  EXPECT_TRUE(answer.has_value());
  return {(*pair)[0].get<std::string>(), answer ? *answer : json::Json()};
}

TEST(WebviewBridge, AnswersCarryValuesErrorsAndBytesToTheirDocument) {
  // "z" goes in before "a", so a writer that sorts its members would be noticed. The text mixes a
  // newline, quotes, U+2028 and a closing script tag, which a careless string literal could break
  // on.
  json::OrderedJson value;
  value["z"] = "line\nbreak \u2028 \"quoted\" </script>";
  value["a"] = 1;
  auto [document, answer] = call_of(webview_bridge::answer_script("doc\"1", 42, Reply::json(value)));
  EXPECT_EQ(document, "doc\"1");
  EXPECT_EQ(answer[0], 42);
  EXPECT_EQ(answer[1], "value");
  // The value keeps its member order.
  EXPECT_EQ(answer[2], R"({"z":"line\nbreak )" "\u2028" R"( \"quoted\" </script>","a":1})");

  std::tie(document, answer) = call_of(webview_bridge::answer_script("d", 7, Reply::error("Command x not allowed by ACL")));
  EXPECT_EQ(answer, (json::Json{7, "error", "Command x not allowed by ACL"}));

  // The zero byte is appended on its own because a C string literal would end there. The bytes ff
  // 00 61 encode to "/wBh", and the lone 62 that is left gives "Yg==".
  std::string bytes = "\xff";
  bytes += '\0';
  bytes += "ab";
  std::tie(document, answer) = call_of(webview_bridge::answer_script("d", 8, Reply::binary(bytes)));
  EXPECT_EQ(answer, (json::Json{8, "binary", "/wBhYg=="}));

  // Text that is not UTF-8 still gives a well-formed script.
  std::tie(document, answer) = call_of(webview_bridge::answer_script("d", 9, Reply::error("bad \xc3")));
  // The byte c3 opens a two-byte sequence that never continues, so U+FFFD, written ef bf bd in
  // UTF-8, takes its place.
  EXPECT_EQ(answer[2], "bad \xef\xbf\xbd");
}

TEST(WebviewBridge, TheOriginOfTheStartPageIsWrittenAsADocumentReportsIt) {
  // Scheme and host become lower case, user info, path, query and fragment go, and a port stays
  // only if it is not the scheme's default: 443 goes for https, 8443 stays. No origin comes from a
  // missing host, a port that is not a number, or a file or about address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://test.pavo.example/app?start=1", "https://test.pavo.example"},
      {"HTTPS://Test.Pavo.Example", "https://test.pavo.example"},
      {"https://user:pw@host.example:443/#x", "https://host.example"},
      {"https://host.example:8443/", "https://host.example:8443"},
      {"http://host.example:80?q", "http://host.example"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"file:///tmp/page.html", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://host.example:x/", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(webview_bridge::origin_of(url), origin) << url;
  // The newline before the closing brace matters: without it, a script ending in a line comment
  // would swallow the brace.
  EXPECT_EQ(webview_bridge::only_in_origin("https://a.example", "f(); // note"),
            "if (window.location.origin === \"https://a.example\") {\nf(); // note\n}");
}

TEST(WebviewBridge, Base64FollowsTheStandardAlphabetAndPadding) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives "==", two give "=". The
  // bytes fb ff bf split into the values 62, 63, 62, 63 and so reach both "+" and "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(webview_bridge::base64(in), out) << in;
}

TEST(WebviewBridge, UriListGivesTheLocalPathsOnly) {
  const std::string list =
      "# dragged from a file manager\r\n"
      "file:///home/user/My%20Project\r\n"
      "file://localhost/tmp/a%25b\r\n"
      "file://elsewhere.example/srv/share\r\n"
      "https://example.com/page\r\n"
      "file:///tmp/%C3%BCber\r\n";
  // Only an empty host or localhost counts as local, and escapes are decoded once, so "%25b" ends
  // as "%b". The last literal is split because "be" after \xbc would be read as more hex digits.
  EXPECT_EQ(webview_bridge::paths_of_uri_list(list),
            (std::vector<fs::path>{"/home/user/My Project", "/tmp/a%b", "/tmp/\xc3\xbc" "ber"}));
  EXPECT_TRUE(webview_bridge::paths_of_uri_list("").empty());
}

}  // namespace
}  // namespace pavo
