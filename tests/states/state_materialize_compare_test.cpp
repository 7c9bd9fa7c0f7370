/*
 * Exercises reading stored states back and comparing them. Each fixture test stores small states,
 * takes the `state_root` that identifies them, then passes that root to the `store` functions and
 * checks either the result or the `StateStoreError` kind. Materializing reads the blobs behind a
 * state, so damage to them surfaces there, while a comparison works on path, hash and executable
 * flag. Two tests need no fixture, because `compare_entries` and `to_json` work on values alone.
 * Order matters within a test: a verification recorded early still counts after later blob damage.
 */
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "state_test_support.h"

namespace pavo::state_test {
namespace {

using StateMaterializeTest = StateStoreTest;
using StateCompareTest = StateStoreTest;

// Runs the whole walk and keeps whatever the visitor received, even when the walk ends in an
// error. The damaged blob test relies on that to see which files were delivered before the
// failure. The visitor gets a mutable reference, so the file can be moved out instead of copied.
std::vector<MaterializedStateFile> all_files(const std::string& project, const std::string& root,
                                             std::optional<StateStoreError>* error = nullptr) {
  std::vector<MaterializedStateFile> files;
  auto result = store::materialize_state(project, root, [&](MaterializedStateFile& f) {
    files.push_back(std::move(f));
    return true;
  });
  if (error != nullptr) *error = outcome_of(result);
  return files;
}

TEST_F(StateMaterializeTest, FilesComeBackInPathOrderWithTheirFlags) {
  // The files are given out of path order, so the sorted result cannot come from insertion order.
  // `a.txt` and `z.txt` share the content "zed", so two paths with one content hash must both come
  // back.
  const std::string root =
      stored("p", {file("z.txt", "zed"), file("bin/tool", "#!/bin/sh\n", true), file("a.txt", "zed")}).state_root;
  std::optional<StateStoreError> error;
  const auto files = all_files("p", root, &error);
  ASSERT_FALSE(error.has_value());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].relative_path, "a.txt");
  EXPECT_EQ(files[1].relative_path, "bin/tool");
  EXPECT_TRUE(files[1].executable);
  EXPECT_EQ(text_of(files[1].bytes), "#!/bin/sh\n");
  EXPECT_EQ(files[1].blob_hash, sha256_hex("#!/bin/sh\n"));
  EXPECT_FALSE(files[2].executable);
  EXPECT_EQ(text_of(files[2].bytes), "zed");

  // The visitor can stop the walk.
  int seen = 0;
  // The first call makes `seen` 1 and returns true, the second makes it 2 and returns false, so
  // the third file is never visited. Stopping early counts as success, not as an error.
  auto stopped = store::materialize_state("p", root, [&](MaterializedStateFile&) { return ++seen < 2; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(seen, 2);

  // A state without files is valid: it can be stored, has a root, and its walk delivers nothing.
  EXPECT_TRUE(all_files("p", stored("p", {}).state_root).empty());
}

TEST_F(StateMaterializeTest, SingleFileLookupIsExactAndChecksThePath) {
  const std::string root = stored("p", {file("src/Main.rs", "fn main() {}"), file("x", "1")}).state_root;
  auto found = store::materialize_state_file("p", root, "src/Main.rs");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(text_of((*found)->bytes), "fn main() {}");
  // A well-formed path that names no file succeeds with an empty optional. The cases are a
  // difference in letter case, a directory, a path below a file and an unknown name.
  for (const char* absent : {"src/main.rs", "src", "src/Main.rs/x", "y"}) {
    auto none = store::materialize_state_file("p", root, absent);
    ASSERT_TRUE(none.has_value()) << absent;
    EXPECT_FALSE(none->has_value()) << absent;
  }
  // Paths that are not in normal relative form are refused as invalid instead of being normalized,
  // so `src//Main.rs` does not find `src/Main.rs`.
  for (const char* bad : {"src/./Main.rs", "src//Main.rs", "/src/Main.rs", "src\\Main.rs", ""}) {
    EXPECT_EQ(error_of(store::materialize_state_file("p", root, bad)), StateStoreError::invalid) << bad;
  }
  // A root is only known within the project that stored it. The same root under "q" is invalid,
  // both here and for the full walk below.
  EXPECT_EQ(error_of(store::materialize_state_file("q", root, "x")), StateStoreError::invalid);
  std::optional<StateStoreError> error;
  all_files("q", root, &error);
  EXPECT_EQ(error, StateStoreError::invalid);
}

TEST_F(StateMaterializeTest, DamagedOrMissingBlobsFailAlthoughTheRecordSaysRestorable) {
  const std::string root = stored("p", {file("a", "alpha"), file("b", "beta")}).state_root;
  // This verification passes while both blobs are intact and leaves the restorable record that the
  // loop below checks after each kind of damage.
  ASSERT_EQ(store::verify_state("p", root)->availability, StateAvailability::restorable);

  struct Case {
    const char* name;
    std::string blob;
    std::optional<std::string> content;  // none: the row is removed
  } cases[] = {
      {"same length, other bytes", sha256_hex("beta"), "bet4"},
      {"other length", sha256_hex("beta"), "betas"},
      {"row gone", sha256_hex("beta"), std::nullopt},
  };
  // Nothing is repaired between rounds: all three cases hit the blob of `b`, and the row is
  // removed last. The blob of `a` stays intact throughout.
  for (const auto& c : cases) {
    if (c.content) {
      damage_blob(c.blob, *c.content);
    } else {
      delete_blob(c.blob);
    }
    // The recorded verdict is returned without noticing the damage, so restorable here is no
    // promise that materializing will succeed.
    EXPECT_EQ(store::verify_state("p", root)->availability, StateAvailability::restorable) << c.name;
    std::optional<StateStoreError> error;
    const auto files = all_files("p", root, &error);
    EXPECT_EQ(error, StateStoreError::integrity_failed) << c.name;
    // The sound file before the bad one was handed over; nothing after it.
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(files[0].relative_path, "a");
    // A single lookup depends only on the blob of the requested file: `b` fails while `a` in the
    // same state can still be read.
    EXPECT_EQ(error_of(store::materialize_state_file("p", root, "b")), StateStoreError::integrity_failed) << c.name;
    EXPECT_TRUE(store::materialize_state_file("p", root, "a").has_value()) << c.name;
  }
}

// Flattens each change to "path KIND", so one vector comparison checks order, paths and kinds
// together.
std::vector<std::string> describe(const StateComparison& comparison) {
  std::vector<std::string> out;
  for (const auto& change : comparison.changes) {
    out.push_back(change.relative_path + " " + std::string(change_kind_text(change.kind)));
  }
  return out;
}

// Byte order puts '.' (0x2E) before '/' (0x2F), hence `a`, `a.txt`, `a/b`. `a` differs by hash and
// `mode` only by its executable flag, and both count as changed.
TEST(StateCompareEntries, ListsTheUnionInByteOrderWithKindsAndHashes) {
  const std::string h1 = sha256_hex("1");
  const std::string h2 = sha256_hex("2");
  const std::vector<StateManifestEntry> source = {
      {"a", h1, 1, false}, {"a.txt", h1, 1, false}, {"a/b", h1, 1, false}, {"gone", h1, 1, false},
      {"mode", h1, 1, false}, {"same", h2, 1, true},
  };
  const std::vector<StateManifestEntry> target = {
      {"a", h2, 1, false}, {"a.txt", h1, 1, false}, {"a/b", h1, 1, false}, {"mode", h1, 1, true},
      {"moved", h1, 1, false}, {"same", h2, 1, true},
  };
  const StateComparison comparison = store::compare_entries("s", std::string_view("t"), source, target);
  EXPECT_EQ(describe(comparison),
            (std::vector<std::string>{"a CHANGED", "a.txt UNCHANGED", "a/b UNCHANGED", "gone REMOVED", "mode CHANGED",
                                      "moved ADDED", "same UNCHANGED"}));
  // The four counts add up to the seven listed paths: 1 + 1 + 2 + 3.
  EXPECT_EQ(comparison.added, 1u);
  EXPECT_EQ(comparison.removed, 1u);
  EXPECT_EQ(comparison.changed, 2u);
  EXPECT_EQ(comparison.unchanged, 3u);
  // The executable flag alone: both hashes present and equal.
  EXPECT_EQ(comparison.changes[4].source_hash, h1);
  EXPECT_EQ(comparison.changes[4].target_hash, h1);
  // Index 3 is `gone` and index 5 is `moved`. The side on which a path does not exist has no hash.
  EXPECT_EQ(comparison.changes[3].target_hash, std::nullopt);
  EXPECT_EQ(comparison.changes[5].source_hash, std::nullopt);

  // With one side empty, every entry of the other side is reported as removed or as added.
  const StateComparison removed_all = store::compare_entries("s", std::nullopt, source, {});
  EXPECT_EQ(removed_all.removed, source.size());
  const StateComparison added_all = store::compare_entries("s", std::nullopt, {}, target);
  EXPECT_EQ(added_all.added, target.size());
}

TEST_F(StateCompareTest, ComparingStatesNeedsRestorableStatesUnderOnePolicy) {
  const std::string before = stored("p", {file("a", "1"), file("b", "2")}).state_root;
  const std::string after = stored("p", {file("b", "2"), file("c", "3")}).state_root;
  auto comparison = store::compare_states("p", before, after);
  ASSERT_TRUE(comparison.has_value());
  EXPECT_EQ(describe(*comparison), (std::vector<std::string>{"a REMOVED", "b UNCHANGED", "c ADDED"}));
  EXPECT_EQ(comparison->target_root, after);
  // Comparing a state with itself is allowed, and unchanged files are still listed as well as
  // counted.
  auto itself = store::compare_states("p", before, before);
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(itself->unchanged, 2u);
  EXPECT_EQ(itself->changes.size(), 2u);

  // Identical files under another coverage policy.
  const std::string other_policy = stored("p", {file("a", "1"), file("b", "2")}, "policy-v2").state_root;
  EXPECT_EQ(error_of(store::compare_states("p", before, other_policy)), StateStoreError::conflict);

  // The recorded verification stands for the source although a blob was damaged since.
  damage_blob(sha256_hex("1"), "9");
  // The first comparison in this test already verified `before`, which is why the damage to the
  // blob of `a` goes unnoticed. Without that earlier call this would be the same situation as
  // `fragile` below.
  EXPECT_TRUE(store::compare_states("p", before, after).has_value());
  // A never verified state with a missing blob cannot be compared.
  const std::string fragile = stored("p", {file("f", "fragile")}).state_root;
  delete_blob(sha256_hex("fragile"));
  EXPECT_EQ(error_of(store::compare_states("p", fragile, after)), StateStoreError::integrity_failed);
  EXPECT_EQ(error_of(store::compare_states("p", after, sha256_hex("unknown"))), StateStoreError::invalid);
  EXPECT_EQ(error_of(store::compare_states("q", before, after)), StateStoreError::invalid);
}

TEST_F(StateCompareTest, ComparingWithTheFolderChecksPolicyThenEntries) {
  const std::string root = stored("p", {file("keep", "k"), file("old", "o")}).state_root;
  // The folder comparison does not verify the state: missing blobs are fine.
  delete_blob(sha256_hex("o"));
  // `new` is listed before `keep` on purpose: the caller need not sort the entries, and the result
  // still comes back in path order.
  const std::vector<StateManifestEntry> now = {{"new", sha256_hex("n"), 1, false}, {"keep", sha256_hex("k"), 1, false}};
  auto comparison = store::compare_state_to_index("p", root, kPolicy, now);
  ASSERT_TRUE(comparison.has_value());
  EXPECT_EQ(describe(*comparison), (std::vector<std::string>{"keep UNCHANGED", "new ADDED", "old REMOVED"}));
  // A folder has no stored root, so the target root stays empty.
  EXPECT_FALSE(comparison->target_root.has_value());

  // Has the right length and only hex digits, so letter case is the sole reason for refusal.
  const std::string upper(64, 'A');
  struct Case {
    const char* name;
    std::string policy;
    std::vector<StateManifestEntry> entries;
    StateStoreError kind;
  } cases[] = {
      {"path twice", kPolicy, {{"a", sha256_hex("1"), 1, false}, {"a", sha256_hex("2"), 1, false}}, StateStoreError::invalid},
      {"uppercase hash", kPolicy, {{"a", upper, 1, false}}, StateStoreError::invalid},
      {"path not normal", kPolicy, {{"a/../b", sha256_hex("1"), 1, false}}, StateStoreError::invalid},
      {"other policy wins over bad entries", "policy-v2", {{"a", upper, 1, false}}, StateStoreError::conflict},
  };
  // The last two uses of `upper` differ only in policy. Under `kPolicy` the entry is invalid,
  // under "policy-v2" the result is a conflict, which shows that the policy is checked before the
  // entries.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(store::compare_state_to_index("p", root, c.policy, c.entries)), c.kind) << c.name;
  }
  EXPECT_EQ(error_of(store::compare_state_to_index("q", root, kPolicy, now)), StateStoreError::invalid);
}

TEST(StateComparisonJson, KeysInFieldOrderAndAbsentValuesAsNull) {
  const std::string h = sha256_hex("1");
  const StateComparison comparison =
      store::compare_entries("s", std::nullopt, std::vector<StateManifestEntry>{{"gone", h, 1, false}},
                             std::vector<StateManifestEntry>{{"added", h, 1, false}});
  // Comparing the complete text pins the key order too. `added` comes first although it is from
  // the target side, because changes are sorted by path across both sides.
  EXPECT_EQ(json::compact(store::to_json(comparison)),
            "{\"source_root\":\"s\",\"target_root\":null,\"added\":1,\"removed\":1,\"changed\":0,\"unchanged\":0,"
            "\"changes\":[{\"relative_path\":\"added\",\"kind\":\"ADDED\",\"source_hash\":null,\"target_hash\":\"" +
                h + "\"},{\"relative_path\":\"gone\",\"kind\":\"REMOVED\",\"source_hash\":\"" + h +
                "\",\"target_hash\":null}]}");
}

}  // namespace
}  // namespace pavo::state_test
