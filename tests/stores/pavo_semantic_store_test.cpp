/*
 * Exercises the semantic store through its two JSON calls, lookup and upsert, and through the
 * helpers that turn a key into a path. A key is three strings: content hash, index family and
 * revision. Its file lies at family, hash, "revision", the revision's hex digits and entry.json
 * below the store root. The fixture puts HOME in a temporary folder, so a test sees just what it
 * wrote itself. Several tests read or plant that file directly, to check both what an upsert
 * leaves on disk and how a lookup judges bytes it did not write.
 */
#include "stores/pavo_semantic_store.h"
#include "core/build_values.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store_env.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
namespace ss = pavo::pavo_semantic_store;

namespace {

// 64 lowercase hex digits, the form the hash check accepts. The key cases break it by one digit
// too few, one too many and one capital.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits backwards, so it is well formed too: a lookup with it misses because the hash
// differs, not because it is refused.
const std::string kOtherHash = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A valid key by default, so a test names just the member it is about. It also serves as the
// smallest entry, since an entry is the three key members plus whatever else it carries.
json key(const std::string& hash = kHash, const std::string& family = "typescript",
         const std::string& revision = "rev-1") {
  return {{"content_hash", hash}, {"index_family", family}, {"pavo_semantic_revision", revision}};
}

// Takes ordered_json, which keeps members as they were inserted, so the comparison covers the
// order in which an answer lists them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class SemanticStoreTest : public ::testing::Test {
 protected:
  // Spelled out by hand and not asked of the store, which gives the first test something
  // independent to compare semantic_store_root with.
  fs::path root() const {
    return home_.path() / ".local" / "share" / PAVO_APP_IDENTIFIER / "global-semantic" / "v1";
  }
  // The parse result is dereferenced unchecked, so k must be a valid key.
  fs::path entry_file(const json& k) const {
    return ss::semantic_entry_path(root(), *ss::parse_key_object(k));
  }
  // Folds both outcomes into one string: compact JSON on success, the error code on failure. An
  // unexpected success then shows up as a plain mismatch.
  std::string lookup_code(const json& input) {
    auto answer = ss::pavo_global_semantic_lookup(input);
    return answer ? answer->dump() : answer.error();
  }
  std::string upsert_code(const json& input) {
    auto answer = ss::pavo_global_semantic_upsert(input);
    return answer ? answer->dump() : answer.error();
  }

  // Must stay above env_, whose initializer reads home_.path(). Members are destroyed in reverse,
  // so the folder outlives the guard that points at it.
  pavo::testing::TempDir home_;
  pavo::testing::ScopedEnv env_{"HOME", home_.path().string()};
  // An absolute value left over from the caller's session would win over HOME and lead the store
  // out of home_.
  pavo::testing::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
};

TEST_F(SemanticStoreTest, DataFolderFollowsXdgThenHome) {
  EXPECT_EQ(ss::semantic_store_root(), root());
  {
    pavo::testing::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(ss::app_data_dir(), fs::path("/srv/data") / PAVO_APP_IDENTIFIER);
  }
  // An empty or relative value counts as not set, and the default below HOME applies; a relative
  // one would otherwise depend on the working directory.
  for (std::string ignored : {"", "relative/data"}) {
    pavo::testing::ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(ss::app_data_dir(), home_.path() / ".local" / "share" / PAVO_APP_IDENTIFIER);
  }
}

// Compares vectors, so one of the 30 names that moves, goes missing or is added fails the test.
TEST(SemanticRegistry, AllowsEveryCanonicalFamilyInOrder) {
  const std::vector<std::string> expected = {
      "python", "markdown", "json",   "runner", "typescript", "tsx",        "javascript", "css",
      "abap",   "c_cpp",    "csharp", "dart",   "dockerfile", "go",         "graphql",    "groovy",
      "hcl",    "java",     "kotlin", "php",    "powershell", "protobuf",   "ruby",       "rust",
      "sql",    "swift",    "toml",   "vue",    "xml",        "yaml"};
  EXPECT_EQ(ss::index_families(ss::registry_text()), expected);
  auto registry = json::parse(ss::registry_text());
  // Eight families are active while 30 are mapped. Keys are checked against the longer list, as
  // the lookup with yaml shows further down.
  EXPECT_EQ(registry["runtime_activation"]["active_index_families"].size(), 8u);
  EXPECT_EQ(registry["source_admission"]["rules"].size(), 28u);
  EXPECT_EQ(registry["rules"].size(), 8u);

  // A registry without a usable family yields nullopt, not an empty list: no mappings, an empty
  // name, an object where the array belongs, or text that does not parse.
  EXPECT_EQ(ss::index_families(R"({"canonical_mappings": []})"), std::nullopt);
  EXPECT_EQ(ss::index_families(R"({"canonical_mappings": [{"index_family": ""}]})"), std::nullopt);
  EXPECT_EQ(ss::index_families(R"({"canonical_mappings": {}})"), std::nullopt);
  EXPECT_EQ(ss::index_families("{"), std::nullopt);
}

TEST_F(SemanticStoreTest, KeysAreCheckedInTheirFixedOrder) {
  // Spoils one member of a valid key, so the code that comes back can be blamed on that member.
  auto with = [](const std::string& member, json value) {
    json k = key();
    k[member] = std::move(value);
    return k;
  };
  auto without = [](const std::string& member) {
    json k = key();
    k.erase(member);
    return k;
  };
  std::string upper = kHash;
  // Position 10 of kHash holds 'a', so the digit keeps its value and just its case is wrong.
  upper[10] = 'A';
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "lookup_input_invalid"},
      {"text", "lookup_input_invalid"},
      {without("content_hash"), "content_hash_invalid"},
      {with("content_hash", 7), "content_hash_invalid"},
      {with("content_hash", upper), "content_hash_invalid"},
      {with("content_hash", kHash.substr(1)), "content_hash_invalid"},
      {with("content_hash", kHash + "0"), "content_hash_invalid"},
      {without("index_family"), "index_family_invalid"},
      {with("index_family", "YAML"), "index_family_invalid"},
      {with("index_family", "yaml "), "index_family_invalid"},
      {with("index_family", ""), "index_family_invalid"},
      {with("pavo_semantic_revision", ""), "pavo_semantic_revision_invalid"},
      {with("pavo_semantic_revision", 3), "pavo_semantic_revision_invalid"},
      // All three must be strings before the hash's digits are looked at.
      {[&] {
         // Two faults at once. A check that finished with the hash before it looked at the
         // revision would answer content_hash_invalid here.
         json k = with("content_hash", upper);
         k.erase("pavo_semantic_revision");
         return k;
       }(),
       "pavo_semantic_revision_invalid"},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(lookup_code(input), "pavo_global_semantic_" + code);
  }
  // Families outside the eight active ones are allowed.
  EXPECT_EQ(lookup_code(with("index_family", "yaml")), R"({"status":"NOT_FOUND"})");
  // Neither the refused keys nor the miss on yaml may create a folder.
  EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

TEST_F(SemanticStoreTest, EntryPathSplitsTheHexRevisionIntoFoldersOf64Digits) {
  const fs::path base = root() / "typescript" / kHash / "revision";
  auto path_of = [&](const std::string& revision) { return entry_file(key(kHash, "typescript", revision)); };
  std::string hex32;
  // 'a' is 0x61, so 32 bytes make exactly 64 digits: one full folder, with no empty one after it.
  for (int i = 0; i < 32; ++i) hex32 += "61";
  EXPECT_EQ(path_of(std::string(32, 'a')), base / hex32 / "entry.json");
  std::string hex33;
  // 33 bytes of 'b' make 66 digits, which split into a folder of 64 and a folder "62".
  for (int i = 0; i < 32; ++i) hex33 += "62";
  EXPECT_EQ(path_of(std::string(33, 'b')), base / hex33 / "62" / "entry.json");
  // "/" and ".." never act as path parts.
  EXPECT_EQ(path_of("../x/.."), base / "2e2e2f782f2e2e" / "entry.json");
  // The length is passed because the leading zero byte would end a C string. The 0xff byte must
  // give "ff" even where char is signed.
  EXPECT_EQ(ss::encode_revision(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST_F(SemanticStoreTest, UpsertStoresTheEntryAndLookupFindsItByKeyAlone) {
  json entry = key();
  // The json type sorts object members by name, so zeta, given first here, comes after alpha in
  // the file.
  entry["payload"] = {{"zeta", 1}, {"alpha", {1.5, "two", nullptr}}};
  entry["b"] = false;
  auto stored = ss::pavo_global_semantic_upsert({{"entry", entry}, {"ignored", 1}});
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(keys_of(*stored), (std::vector<std::string>{"entry", "status"}));
  EXPECT_EQ((*stored)["status"], "STORED");
  // Converted to plain json, so that the order of the entry's members does not count in this
  // comparison.
  EXPECT_EQ(json((*stored)["entry"]), entry);

  const fs::path file = entry_file(key());
  // The exact bytes: two spaces of indent, members by name and a newline at the end.
  const std::string expected = "{\n  \"b\": false,\n  \"content_hash\": \"" + kHash +
                               "\",\n  \"index_family\": \"typescript\",\n  \"pavo_semantic_revision\": \"rev-1\",\n"
                               "  \"payload\": {\n    \"alpha\": [\n      1.5,\n      \"two\",\n      null\n"
                               "    ],\n    \"zeta\": 1\n  }\n}\n";
  EXPECT_EQ(pavo::testing::read_file(file), expected);
  EXPECT_EQ(pavo::testing::file_mode(file), 0600u);
  // A temporary file left over from the write would appear as a second name.
  EXPECT_EQ(pavo::testing::names_in(file.parent_path()), std::vector<std::string>{"entry.json"});

  json lookup = key();
  lookup["payload"] = "other members take no part";
  auto found = ss::pavo_global_semantic_lookup(lookup);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"entry", "status"}));
  EXPECT_EQ((*found)["status"], "FOUND");
  EXPECT_EQ(json((*found)["entry"]), entry);

  // Another revision, family or hash is another entry.
  EXPECT_EQ(lookup_code(key(kHash, "typescript", "rev-2")), R"({"status":"NOT_FOUND"})");
  EXPECT_EQ(lookup_code(key(kHash, "tsx")), R"({"status":"NOT_FOUND"})");
  EXPECT_EQ(lookup_code(key(kOtherHash)), R"({"status":"NOT_FOUND"})");

  // A second upsert of the key replaces the first whole.
  json second = key();
  // Has neither payload nor b, so equality with the whole entry shows that nothing of the first
  // one was merged in.
  second["other"] = "member";
  ASSERT_TRUE(ss::pavo_global_semantic_upsert({{"entry", second}}).has_value());
  EXPECT_EQ(json((*ss::pavo_global_semantic_lookup(key()))["entry"]), second);
}

TEST_F(SemanticStoreTest, UpsertRefusesWhatIsNotAnEntry) {
  json bad_family = key();
  bad_family["index_family"] = "cobol";
  // The doubled braces matter: {{"entry", "text"}} is an object with one member, while {"entry",
  // "text"} would be an array of two strings and fail as upsert_input_invalid. The last case
  // passes a bare key without the "entry" around it.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "upsert_input_invalid"},
      {json::object(), "entry_missing"},
      {{{"entry", "text"}}, "entry_invalid"},
      {{{"entry", json::array({kHash, "typescript", "rev"})}}, "entry_invalid"},
      {{{"entry", bad_family}}, "index_family_invalid"},
      {key(), "entry_missing"},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(upsert_code(input), "pavo_global_semantic_" + code);
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".local"));
}

TEST_F(SemanticStoreTest, LookupChecksWhatIsStored) {
  const fs::path file = entry_file(key());
  // A folder with the entry file's own name. The remove below takes just this last folder, so its
  // parents stay for the files written next.
  fs::create_directories(file);
  EXPECT_EQ(lookup_code(key()), "pavo_global_semantic_entry_not_file");
  fs::remove(file);

  json other_key = key();
  other_key["content_hash"] = kOtherHash;
  // The path already implies the key, yet the body must repeat it: a sound entry that was copied
  // to another key's place must not answer for that key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {other_key.dump(), "entry_key_mismatch"},
      {key(kHash, "typescript", "rev-2").dump(), "entry_key_mismatch"},
      {"not json", "json_invalid"},
      {"[1, 2]", "entry_invalid"},
      {R"({"content_hash": 1})", "content_hash_invalid"},
  };
  for (const auto& [body, code] : cases) {
    SCOPED_TRACE(body);
    pavo::testing::write_file(file, body);
    EXPECT_EQ(lookup_code(key()), "pavo_global_semantic_" + code);
  }
  // A link to a good entry elsewhere is followed.
  fs::remove(file);
  pavo::testing::write_file(home_.path() / "elsewhere.json", key().dump());
  fs::create_symlink(home_.path() / "elsewhere.json", file);
  // Comparing strings works because plain json writes entry before status, the order the answer
  // uses.
  EXPECT_EQ(lookup_code(key()), json({{"entry", key()}, {"status", "FOUND"}}).dump());
}

TEST_F(SemanticStoreTest, RevisionsWithPathCharactersStayInsideTheStore) {
  // The 200 slashes become 400 hex digits, hence six folders of 64 and one of 16.
  for (const std::string& revision : std::vector<std::string>{"../../../../escape", "/etc/passwd", "..", "a\nb", std::string(200, '/')}) {
    SCOPED_TRACE(revision);
    json entry = key(kHash, "rust", revision);
    ASSERT_TRUE(ss::pavo_global_semantic_upsert({{"entry", entry}}).has_value());
    EXPECT_EQ(json((*ss::pavo_global_semantic_lookup(entry))["entry"]), entry);
  }
  // Nothing but the store's own folders below the home.
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    const auto rel = e.path().lexically_relative(root()).string();
    // The folders that lead down to the root, such as .local, also give a path that starts with
    // "..". They are let off because their own path is a prefix of the root's.
    if (rel.starts_with("..") && !root().string().starts_with(e.path().string())) outside.push_back(e.path());
  }
  // gtest evaluates the streamed part just when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(outside.empty()) << outside.front();
  EXPECT_EQ(pavo::testing::names_in(root()), std::vector<std::string>{"rust"});
}

}  // namespace
