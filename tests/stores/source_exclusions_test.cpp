/*
 * Checks the built-in exclusion contract from three sides: what it holds once loaded, which paths
 * it rules out, and which altered contract texts the loader refuses. The first two start from
 * contract(), which hands over the loaded lists. The loader tests feed load_from_document with
 * texts that edited() makes by swapping one piece of the compiled document, so they depend on its
 * exact wording. Path normalisation is tested by itself because path decisions and contract
 * entries both rest on it.
 */
#include "stores/source_exclusions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace pavo {
namespace {

using source_exclusions::is_universally_excluded;
using source_exclusions::load_from_document;
using source_exclusions::normalize_rel_path;

// A failed load is recorded but does not stop the caller, which goes on with empty lists. Callers
// therefore check a list's size before they take an element from it.
UniversalSourceExclusions contract() {
  auto loaded = source_exclusions::load_universal_source_exclusions();
  EXPECT_TRUE(loaded.has_value());
  return loaded.value_or(UniversalSourceExclusions{});
}

TEST(SourceExclusions, CompiledContractLoadsInOrder) {
  const UniversalSourceExclusions c = contract();
  EXPECT_EQ(c.path_parts, (std::vector<std::string>{".git", ".next", "node_modules", "coverage", "dist", "build",
                                                     "__pycache__", "venv", ".venv", "site-packages",
                                                     ".z88_backups"}));
  // This has to stop the test on a mismatch: front() and back() are undefined on an empty list,
  // which is what contract() returns after a failed load.
  ASSERT_EQ(c.path_sequences.size(), 11u);
  EXPECT_EQ(c.path_sequences.front(), (std::vector<std::string>{"execution-space", "pavo"}));
  EXPECT_EQ(c.path_sequences.back(),
            (std::vector<std::string>{"execution-space", "modules", "pavo_knowledge", "tests", "fixtures"}));
  ASSERT_EQ(c.roots.size(), 11u);
  EXPECT_EQ(c.roots.back(), "api-access");
  EXPECT_EQ(c.filename_suffixes, (std::vector<std::string>{".pyc"}));
}

TEST(SourceExclusions, DecidesPaths) {
  const UniversalSourceExclusions c = contract();
  struct Case {
    const char* path;
    bool is_file;
    bool excluded;
  };
  // Parts and sequences match whole components at any depth, while roots match only from the start
  // of the path. So keys/id.pem is excluded, but keysafe/a and src/keys/a are not. A path that
  // cannot be normalised counts as excluded: a/../b is refused, not resolved to b.
  const Case cases[] = {
      {"src/.git/config", true, true},         // component anywhere
      {"src/.github/x", true, false},
      {".GIT/config", true, false},             // case-sensitive
      {"node_modules", false, true},
      {"a/execution-space/runs/log.txt", true, true},  // sequence anywhere
      {"execution-space/runsX/a", true, false},
      {"app/src-tauri/target/debug/app", true, true},
      {"src-tauri/src/main.rs", true, false},
      {"keys", false, true},                    // root
      {"keys/id.pem", true, true},
      {"keysafe/a", true, false},
      {"src/keys/a", true, false},
      {"execution-space/venv/bin/python", true, true},
      {"pkg/__init__.pyc", true, true},         // suffix, files only
      {"pkg/__init__.pyc", false, false},
      {"pkg/a.pyc.txt", true, false},
      {"src/a.txt", true, false},
      {"./src/a.txt", true, false},
      {"/etc/passwd", true, true},              // cannot be normalised
      {"../x", true, true},
      {"a/../b", true, true},
      {"~/x", true, true},
      {"", true, true},
      {" \t ", false, true},
      {"./keys/./id.pem", true, true},          // normalised before matching
      {"a\\.git\\b", true, true},
  };
  for (const Case& k : cases) {
    // The file flag is printed as well because pkg/__init__.pyc is listed twice, with opposite
    // answers for a file and a folder.
    EXPECT_EQ(is_universally_excluded(k.path, k.is_file, c), k.excluded) << k.path << " file=" << k.is_file;
  }
}

TEST(SourceExclusions, NormalisesRelativePaths) {
  EXPECT_EQ(normalize_rel_path("./src/a.txt"), "src/a.txt");
  EXPECT_EQ(normalize_rel_path("src//a.txt"), "src/a.txt");
  EXPECT_EQ(normalize_rel_path("src\\a.txt"), "src/a.txt");
  EXPECT_EQ(normalize_rel_path("  src/a.txt\n"), "src/a.txt");
  EXPECT_EQ(normalize_rel_path("\u3000src\u00a0"), "src");  // Unicode white space
  EXPECT_EQ(normalize_rel_path("src/a.txt/"), "src/a.txt");
  // A tilde is refused when it is a whole component, as in a/~/b below, but may begin a longer
  // name.
  EXPECT_EQ(normalize_rel_path("a/~b"), "a/~b");
  // \abs becomes absolute once its backslash is read as a slash, and "." and "./" have no
  // component left once the dots are dropped.
  for (const char* bad : {"/abs", "\\abs", "..", "a/..", "~", "a/~/b", ".", "./", "", "   "}) {
    EXPECT_FALSE(normalize_rel_path(bad).has_value()) << bad;
  }
}

// Builds a contract text from the compiled one with one edit.
std::string edited(std::string_view from, std::string_view to) {
  std::string doc(source_exclusions::contract_document());
  const auto at = doc.find(from);
  // If the text is not found, replace() throws on npos and the test fails, so a case whose edit no
  // longer applies cannot pass for a broken contract. Otherwise only the first occurrence changes.
  EXPECT_NE(at, std::string::npos) << from;
  doc.replace(at, from.size(), to);
  return doc;
}

TEST(SourceExclusions, BrokenContractsLoadAsNothing) {
  // The unedited text has to load, or the refusals below might have a cause other than their
  // edits.
  EXPECT_TRUE(load_from_document(source_exclusions::contract_document()).has_value());
  const std::string broken[] = {
      edited(R"("filename_suffix")", R"("filename_suffix", "extra": "x")"),              // fifth semantics entry
      edited(R"("hard_exclusions_may_be_overridden": false)", R"("hard_exclusions_may_be_overridden": true)"),
      edited(R"("user_disallow_exclusions_are_additive": true,)", ""),
      edited(R"("research/runs")", R"("research")"),                                     // one-component sequence
      edited(R"("research/runs")", R"("../runs")"),                                      // sequence not normalisable
      edited(R"("api-access")", R"("/api-access")"),                                     // root not normalisable
      edited(R"(".git",)", R"(" ",)"),                                                   // empty after trimming
      edited(R"(".git",)", R"("a/b",)"),                                                 // part with a separator
      edited(R"(".git",)", R"("..",)"),
      edited(R"(".git",)", R"(7,)"),                                                     // not a text
      edited(R"("hard_excluded_filename_suffixes": [)", R"("other": [)"),                // list missing
      edited(R"("z88_pavo_universal_source_exclusion_contract")", R"("other")"),
      edited(R"("pavo_universal_source_exclusion_contract_v1")", R"("v2")"),
      edited(R"("contract_id")", R"("artifact_type")"),                                  // duplicate key
      std::string("[]"),
      std::string("{"),
  };
  for (const std::string& doc : broken) {
    EXPECT_FALSE(load_from_document(doc).has_value()) << doc.substr(0, 400);
  }
}

TEST(SourceExclusions, ListsAreTrimmedAndDeduplicated) {
  // One entry becomes three, taking the list from 11 to 13. " .git " trims to .git and the next
  // entry repeats it, while dist now occurs both here and at its usual place, so dropping the two
  // repeats gives 11 again.
  const std::string doc = edited(R"(".git",)", R"(" .git ", ".git", "dist",)");
  // The searched text spans a line break, so it must match the document's indentation too. The
  // added ./pavo//runs normalises to pavo/runs, a repeat, and the count stays at 11.
  auto loaded = load_from_document(edited(R"("pavo/runs",
    "src-tauri/target")", R"("pavo/runs",
    "./pavo//runs",
    "src-tauri/target")"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->path_sequences.size(), 11u);
  auto parts = load_from_document(doc);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->path_parts.front(), ".git");
  EXPECT_EQ(std::count(parts->path_parts.begin(), parts->path_parts.end(), "dist"), 1);
  EXPECT_EQ(parts->path_parts.size(), 11u);
}

}  // namespace
}  // namespace pavo
