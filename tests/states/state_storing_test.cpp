#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::state_test {
namespace {

namespace fs = std::filesystem;

using StateStoringTest = StateStoreTest;

TEST_F(StateStoringTest, StoringAgainKeepsTheFirstCreationTimeAndAddsNoRows) {
  const std::vector<StateFileInput> files = {file("b.txt", "bee"), file("a.txt", "ay"), file("bin/run", "#!", true)};
  set_clock(1000);
  const StoredState first = stored("p", files);
  EXPECT_EQ(first.created_at_unix_ms, 1000);
  EXPECT_EQ(first.file_count, 3u);
  EXPECT_EQ(first.total_bytes, 7u);

  set_clock(5000);
  const StoredState again = stored("p", files);
  const StoredState by_identity =
      stored_from_identities("p", {identity("a.txt", "ay"), identity("bin/run", "#!", true), identity("b.txt", "bee")}, {});
  EXPECT_EQ(again.state_root, first.state_root);
  EXPECT_EQ(by_identity.state_root, first.state_root);
  EXPECT_EQ(again.created_at_unix_ms, 5000);
  EXPECT_EQ(by_identity.created_at_unix_ms, 5000);

  auto summary = store::get_stored_state("p", first.state_root);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->created_at_unix_ms, 1000);
  EXPECT_EQ(rows("vellum_state_blobs"), 3);
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 1);
  EXPECT_EQ(rows("vellum_state_manifests"), 1);

  // Stored in path order whatever the input order.
  auto conn = db();
  auto manifest = store::load_manifest(*conn, "p", first.state_root);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->entries.size(), 3u);
  EXPECT_EQ(manifest->entries[0].relative_path, "a.txt");
  EXPECT_EQ(manifest->entries[1].relative_path, "b.txt");
  EXPECT_EQ(manifest->entries[2].relative_path, "bin/run");
  EXPECT_TRUE(manifest->entries[2].executable);
}

TEST_F(StateStoringTest, EqualContentsShareOneBlobAndAnEmptyStateHasNoChunks) {
  const StoredState state = stored("p", {file("one", "same"), file("two", "same"), file("empty", "")});
  EXPECT_EQ(rows("vellum_state_blobs"), 2);
  auto conn = db();
  auto manifest = store::load_manifest(*conn, "p", state.state_root);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->entries[1].blob_hash, manifest->entries[2].blob_hash);
  EXPECT_EQ(manifest->entries[0].blob_hash, sha256_hex(""));

  const StoredState empty = stored("q", {});
  EXPECT_EQ(empty.file_count, 0u);
  EXPECT_EQ(empty.total_bytes, 0u);
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 1);
}

TEST_F(StateStoringTest, BadInputIsRefusedBeforeTheDatabaseIsOpened) {
  const std::string long_path(4097, 'x');
  struct Case {
    const char* name;
    std::string project;
    std::string policy;
    std::vector<StateFileInput> files;
  };
  const std::vector<Case> cases = {
      {"path twice", "p", kPolicy, {file("a", "1"), file("b", "2"), file("a", "3")}},
      {"dot segment", "p", kPolicy, {file("./a", "1")}},
      {"path too long", "p", kPolicy, {file(long_path, "1")}},
      {"empty project", "", kPolicy, {file("a", "1")}},
      {"control character in policy", "p", "v\n1", {file("a", "1")}},
  };
  for (const auto& c : cases) {
    auto result = store::store_state(c.project, c.policy, c.files);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(error_of(result), StateStoreError::invalid) << c.name;
  }
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  struct IdentityCase {
    const char* name;
    std::vector<StateIdentityInput> identities;
    MissingBlobs blobs;
    StateStoreError kind;
  };
  std::vector<IdentityCase> identity_cases;
  identity_cases.push_back({"uppercase hash", {{"a", upper, 3, false}}, {}, StateStoreError::invalid});
  identity_cases.push_back({"path twice", {identity("a", "1"), identity("a", "2")}, {}, StateStoreError::invalid});
  identity_cases.push_back({"path not normal", {identity("a//b", "1")}, {}, StateStoreError::invalid});
  identity_cases.push_back({"one hash two lengths",
                            {{"a", sha256_hex("abc"), 3, false}, {"b", sha256_hex("abc"), 4, false}},
                            {},
                            StateStoreError::integrity_failed});
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("abc"), bytes_of("abd"));
    identity_cases.push_back({"supplied bytes with another hash", {identity("a", "abc")}, std::move(blobs),
                              StateStoreError::integrity_failed});
  }
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("abc"), bytes_of("abcd"));
    identity_cases.push_back({"supplied bytes with another length", {identity("a", "abc")}, std::move(blobs),
                              StateStoreError::integrity_failed});
  }
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("other"), bytes_of("other"));
    identity_cases.push_back(
        {"supplied blob no identity names", {identity("a", "abc")}, std::move(blobs), StateStoreError::invalid});
  }
  {
    MissingBlobs blobs;
    blobs.emplace(upper, bytes_of("abc"));
    identity_cases.push_back(
        {"supplied blob with a malformed key", {identity("a", "abc")}, std::move(blobs), StateStoreError::invalid});
  }
  // Supplied blobs are judged one after the other in ascending order of
  // their hashes: the first that fails decides (sha256("abc") = ba78...,
  // "other" = d929..., "two" = 3fc4...).
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("abc"), bytes_of("abcd"));
    blobs.emplace(sha256_hex("other"), bytes_of("other"));
    identity_cases.push_back({"wrong length before a blob no identity names", {identity("a", "abc")},
                              std::move(blobs), StateStoreError::integrity_failed});
  }
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("abc"), bytes_of("abd"));
    blobs.emplace(sha256_hex("other"), bytes_of("other"));
    identity_cases.push_back({"wrong hash before a blob no identity names", {identity("a", "abc")},
                              std::move(blobs), StateStoreError::integrity_failed});
  }
  {
    MissingBlobs blobs;
    blobs.emplace(sha256_hex("abc"), bytes_of("abcd"));
    blobs.emplace(sha256_hex("two"), bytes_of("two"));
    identity_cases.push_back({"blob no identity names before a wrong length", {identity("a", "abc")},
                              std::move(blobs), StateStoreError::invalid});
  }
  for (const auto& c : identity_cases) {
    auto result = store::store_state_from_identities("p", kPolicy, c.identities, c.blobs);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(error_of(result), c.kind) << c.name;
  }
  auto lookup = store::missing_state_blob_hashes({{"a", upper, 3, false}});
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(error_of(lookup), StateStoreError::invalid);
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(StateStoringTest, TheFirstFailingIdentityDecidesWhateverFailsAfterIt) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const StateIdentityInput abc3{"h1", sha256_hex("abc"), 3, false};
  const StateIdentityInput abc4{"h2", sha256_hex("abc"), 4, false};
  const StateIdentityInput huge{"big", sha256_hex("big"), std::numeric_limits<std::uint64_t>::max(), false};
  // Identities are checked in blocks of thousands: a repeat, a path out of
  // order or a total too large across the first block's end is still seen.
  auto across_blocks = [](std::size_t at, std::optional<std::string> path_at, std::uint64_t length_at = 0) {
    std::vector<StateIdentityInput> ids;
    for (std::size_t i = 0; i < 4100; ++i) {
      const std::string n = std::to_string(i);
      ids.push_back(identity(i == at && path_at ? *path_at : "f" + std::string(5 - n.size(), '0') + n, n));
      if (i == at && length_at > 0) ids.back().byte_len = length_at;
    }
    return ids;
  };
  // Distinct contents, then one more file with the first one's hash at
  // another length.
  auto many_then_conflict = [](std::size_t count) {
    std::vector<StateIdentityInput> ids;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      ids.push_back(identity("m" + std::string(6 - n.size(), '0') + n, n));
    }
    ids.push_back({"z", ids.front().blob_hash, 2, false});
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<StateIdentityInput> identities;
    StateStoreError store_kind;
    std::optional<StateStoreError> lookup_kind;  // the missing lookup checks no repeats and no total
  };
  const std::vector<Case> cases = {
      {"repeat before conflict", {identity("z", "1"), abc3, identity("z", "2"), abc4}, StateStoreError::invalid,
       StateStoreError::integrity_failed},
      {"conflict before repeat", {identity("z", "1"), abc3, abc4, identity("z", "2")},
       StateStoreError::integrity_failed, StateStoreError::integrity_failed},
      {"conflict before malformed", {abc3, abc4, {"a", upper, 3, false}}, StateStoreError::integrity_failed,
       StateStoreError::integrity_failed},
      {"malformed before conflict", {abc3, {"a//b", sha256_hex("x"), 1, false}, abc4}, StateStoreError::invalid,
       StateStoreError::invalid},
      {"overflow before conflict", {huge, {"c", sha256_hex("c"), 1, false}, abc3, abc4},
       StateStoreError::invalid, StateStoreError::integrity_failed},
      {"conflict and overflow on one identity", {huge, {"d", sha256_hex("big"), 1, false}},
       StateStoreError::integrity_failed, StateStoreError::integrity_failed},
      {"repeat out of path order", {identity("b", "1"), identity("a", "2"), identity("b", "3")},
       StateStoreError::invalid, std::nullopt},
      {"repeat across blocks", across_blocks(4096, "f04095"), StateStoreError::invalid, std::nullopt},
      {"repeat out of order across blocks", across_blocks(4096, "f00007"), StateStoreError::invalid, std::nullopt},
      {"total too large in a later block",
       across_blocks(4098, std::nullopt, std::numeric_limits<std::uint64_t>::max() - 1000), StateStoreError::invalid,
       std::nullopt},
      // Enough distinct hashes that the lists sorted by hash take mebibytes.
      {"conflict of the last of very many", many_then_conflict(30000), StateStoreError::integrity_failed,
       StateStoreError::integrity_failed},
  };
  for (const auto& c : cases) {
    auto result = store::store_state_from_identities("p", kPolicy, c.identities, {});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(error_of(result), c.store_kind) << c.name;
    auto lookup = store::missing_state_blob_hashes(c.identities);
    EXPECT_EQ(outcome_of(lookup), c.lookup_kind) << c.name;
    // A capture's lookup answers alike and hands on no plan that would
    // spare the store its own checks.
    std::shared_ptr<store::IdentityPlan> plan;
    EXPECT_EQ(outcome_of(store::missing_state_blob_hashes("p", kPolicy, c.identities, &plan)), c.lookup_kind)
        << c.name;
    EXPECT_EQ(error_of(store::store_state_from_identities("p", kPolicy, c.identities, {}, {}, plan)), c.store_kind)
        << c.name;
  }
  EXPECT_EQ(rows("vellum_state_manifests"), 0);
}

// A capture's lookup hands on its checked identities and chunks; a store
// takes them only for the very list and policy they were made from.
TEST_F(StateStoringTest, AStoreTakesAPlanOnlyForTheIdentitiesAndPolicyItWasMadeFrom) {
  const std::vector<StateFileInput> files_a = {file("a", "one"), file("b/c", "two")};
  const std::vector<StateFileInput> files_b = {file("a", "one"), file("b/c", "two"), file("d", "three")};
  // Every content is stored already; the full stores give the roots.
  const std::string root_a = stored("seed", files_a).state_root;
  const std::string root_b = stored("seed", files_b).state_root;
  const std::string root_a_other = stored("seed", files_a, "other-policy").state_root;
  const std::vector<StateIdentityInput> ids_a = {identity("a", "one"), identity("b/c", "two")};
  const std::vector<StateIdentityInput> ids_b = {identity("a", "one"), identity("b/c", "two"), identity("d", "three")};
  struct Case {
    const char* name;
    const std::vector<StateIdentityInput>* stored;
    std::string policy;
    std::string root;
  };
  const std::vector<Case> cases = {
      {"its own list", &ids_a, std::string(kPolicy), root_a},
      {"another list", &ids_b, std::string(kPolicy), root_b},
      {"another policy", &ids_a, "other-policy", root_a_other},
  };
  for (const auto& c : cases) {
    std::shared_ptr<store::IdentityPlan> plan;
    auto missing = store::missing_state_blob_hashes("p", kPolicy, ids_a, &plan);
    ASSERT_TRUE(missing.has_value()) << c.name;
    EXPECT_TRUE(missing->empty()) << c.name;
    ASSERT_NE(plan, nullptr) << c.name;
    auto result = store::store_state_from_identities("p", c.policy, *c.stored, {}, {}, plan);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << code(result.error());
    EXPECT_EQ(result->state_root, c.root) << c.name;
    EXPECT_EQ(result->file_count, c.stored->size()) << c.name;
  }
}

TEST_F(StateStoringTest, IdentitiesInAnyOrderAndEitherFormOfMissingBlobsStoreTheSameState) {
  const std::vector<StateIdentityInput> sorted = {identity("a", "one"), identity("b/c", "two"),
                                                  identity("b/d", "one"), identity("e", "three", true)};
  std::vector<StateIdentityInput> shuffled = {sorted[2], sorted[0], sorted[3], sorted[1]};
  const StoredState from_full = stored("full", {file("a", "one"), file("b/c", "two"), file("b/d", "one"),
                                                file("e", "three", true)});

  // The list form: one record per missing content, naming the identity whose
  // file holds it; "two" read by the caller, "one" and "three" read by the
  // store from the folder.
  pavo::testing::TempDir folder;
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"a", "one"}, {"b/c", "two"}, {"b/d", "one"}, {"e", "three"}}) {
    fs::create_directories((folder.path() / path).parent_path());
    std::ofstream(folder.path() / path) << content;
  }
  // The list is in hash order: order the identities, then build the records.
  std::vector<const StateIdentityInput*> lacking = {&shuffled[1], &shuffled[2], &shuffled[3]};
  std::sort(lacking.begin(), lacking.end(), [](const auto* a, const auto* b) { return a->blob_hash < b->blob_hash; });
  std::vector<MissingBlobInput> missing;
  for (const auto* id : lacking) {
    missing.push_back({id, id == &shuffled[3] ? std::optional(bytes_of("two")) : std::nullopt});
  }
  auto listed = store::store_state_from_identities("listed", kPolicy, shuffled, folder.path(), missing);
  ASSERT_TRUE(listed.has_value()) << code(listed.error());
  EXPECT_EQ(listed->state_root, from_full.state_root);
  EXPECT_EQ(listed->file_count, 4u);
  EXPECT_EQ(listed->total_bytes, from_full.total_bytes);
  // Everything was supplied and proven: the state counts as verified.
  auto recorded = store::cached_state_verification("listed", listed->state_root);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->checked_files, 4u);
  EXPECT_EQ(rows("vellum_verified_blobs"), 3);

  // The map form from identities in path order gives the same root again.
  const StoredState mapped = stored_from_identities("mapped", sorted, {});
  EXPECT_EQ(mapped.state_root, from_full.state_root);
  EXPECT_EQ(rows("vellum_state_blobs"), 3);
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 1);

  // A list out of hash order, a hash listed twice, or a record without its
  // identity is invalid input, and nothing is stored.
  std::vector<MissingBlobInput> reversed = {{missing[1].identity, std::nullopt}, {missing[0].identity, std::nullopt}};
  std::vector<MissingBlobInput> twice = {{missing[0].identity, std::nullopt}, {missing[0].identity, std::nullopt}};
  std::vector<MissingBlobInput> nameless(1);
  for (const auto* list : {&reversed, &twice, &nameless}) {
    auto refused = store::store_state_from_identities("refused", kPolicy, shuffled, folder.path(), *list);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_of(refused), StateStoreError::invalid);
  }
  // A file that no longer holds the content its identity names.
  const StateIdentityInput changed = identity("f", "four");
  std::ofstream(folder.path() / "f") << "FOUR";
  const std::vector<MissingBlobInput> stale = {{&changed, std::nullopt}};
  auto refused = store::store_state_from_identities("refused", kPolicy, {changed}, folder.path(), stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_state_manifests"), 3);
}

TEST_F(StateStoringTest, CorruptStoredBlobIsFoundByStoringTheSameContentAgain) {
  const StoredState first = stored("p", {file("a.txt", "abc")});
  damage_blob(sha256_hex("abc"), "abd");
  auto result = store::store_state("p", kPolicy, {file("a.txt", "abc"), file("b.txt", "new")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(code(error_of(result)), "vellum_state_integrity_failed");
  EXPECT_EQ(rows("vellum_state_manifests"), 1);
  EXPECT_EQ(rows("vellum_state_blobs"), 1);
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 1);
  (void)first;
}

TEST_F(StateStoringTest, StoringFromIdentitiesNeedsEveryBlobAndRecordsVerificationWhenAllWereProven) {
  // A blob neither stored nor supplied: nothing is written.
  auto missing = store::store_state_from_identities("p", kPolicy, {identity("a", "abc")}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_of(missing), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_state_manifests"), 0);

  // Capture order: ask what is missing, supply only that, store.
  const std::vector<StateIdentityInput> identities = {identity("x/one", "same"), identity("x/two", "same"),
                                                      identity("y", "why")};
  auto wanted = store::missing_state_blob_hashes(identities);
  ASSERT_TRUE(wanted.has_value());
  EXPECT_EQ(*wanted, (std::set<std::string>{sha256_hex("same"), sha256_hex("why")}));
  MissingBlobs blobs;
  blobs.emplace(sha256_hex("same"), bytes_of("same"));
  blobs.emplace(sha256_hex("why"), bytes_of("why"));
  const StoredState proven = stored_from_identities("p", identities, blobs);
  auto recorded = store::cached_state_verification("p", proven.state_root);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->checked_files, 3u);
  EXPECT_EQ((*recorded)->availability, StateAvailability::restorable);
  EXPECT_EQ(rows("vellum_verified_blobs"), 2);
  EXPECT_EQ(store::missing_state_blob_hashes(identities).value(), std::set<std::string>{});

  // A blob stored from full contents was never verified: a state reusing it
  // stays unverified.
  stored("q", {file("z", "zed")});
  const StoredState reused = stored_from_identities("q", {identity("z2", "zed"), identity("y", "why")}, {});
  auto none = store::cached_state_verification("q", reused.state_root);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A stored blob whose length disagrees with an identity.
  auto lookup = store::missing_state_blob_hashes({{"z", sha256_hex("zed"), 4, false}});
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(error_of(lookup), StateStoreError::integrity_failed);
}

// A recapture takes what its verified parent holds as known instead of
// looking it up: whatever the change (none, a new content, every chunk
// shifted, a rename into another chunk, a known content at a wrong length,
// a content only another project's state has, identities out of order, a
// parent chunk that no longer hashes to its name), it answers what a full
// lookup answers, and stores the state that the full contents give.
TEST_F(StateStoringTest, ARecaptureAnswersAndStoresAsAFullLookupWould) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  Files parent_files;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(1000 + i);
    parent_files.emplace_back("f/" + n, "content " + std::to_string(i % 250));
  }
  auto identities_of = [](const Files& files) {
    std::vector<StateIdentityInput> out;
    for (const auto& [path, content] : files) out.push_back(identity(path, content));
    return out;
  };
  auto blobs_of = [](const Files& files, const std::set<std::string>& hashes) {
    MissingBlobs blobs;
    for (const auto& [path, content] : files) {
      if (hashes.contains(sha256_hex(content))) blobs.emplace(sha256_hex(content), bytes_of(content));
    }
    return blobs;
  };
  std::int64_t now = 1000;
  auto store_parent = [&] {
    set_clock(++now);
    const auto ids = identities_of(parent_files);
    return stored_from_identities("p", ids, blobs_of(parent_files, store::missing_state_blob_hashes(ids).value()));
  };
  const StoredState parent = store_parent();
  ASSERT_TRUE(store::cached_state_verification("p", parent.state_root).value().has_value());
  // Contents of another project: one proven (so verified) as it was stored,
  // one stored from full contents, never verified.
  stored_from_identities("q", {identity("proven", "proven in q")},
                         {{sha256_hex("proven in q"), bytes_of("proven in q")}});
  stored("q", {file("unproven", "unproven in q")});

  struct Case {
    const char* name;
    std::function<void(Files&)> change;
    bool verified;  // every blob of the state is recorded as verified
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Files&) {}, true},
      {"one content changed", [](Files& f) { f[200].second = "brand new"; }, true},
      {"inserted first, every chunk shifted", [](Files& f) { f.insert(f.begin(), {"a/first", "content 7"}); },
       true},
      {"half deleted", [](Files& f) { f.erase(f.begin(), f.begin() + 150); }, true},
      {"renamed into another chunk",
       [](Files& f) {
         f[0].first = "z/last";
         std::rotate(f.begin(), f.begin() + 1, f.end());
       },
       true},
      {"a content only another project has, verified", [](Files& f) { f[5].second = "proven in q"; }, true},
      {"a content only another project has, unverified", [](Files& f) { f[5].second = "unproven in q"; }, false},
  };
  for (const auto& c : cases) {
    Files files = parent_files;
    c.change(files);
    const auto ids = identities_of(files);
    auto known = store::missing_state_blob_hashes("p", kPolicy, ids);
    ASSERT_TRUE(known.has_value()) << c.name;
    EXPECT_EQ(*known, store::missing_state_blob_hashes(ids).value()) << c.name;
    set_clock(++now);
    const StoredState recaptured = stored_from_identities("p", ids, blobs_of(files, *known));
    std::vector<StateFileInput> contents;
    for (const auto& [path, content] : files) contents.push_back(file(path, content));
    EXPECT_EQ(recaptured.state_root, stored("check", contents).state_root) << c.name;
    auto verified = store::cached_state_verification("p", recaptured.state_root);
    ASSERT_TRUE(verified.has_value()) << c.name;
    EXPECT_EQ(verified->has_value(), c.verified) << c.name;
    store_parent();
  }

  // Out of path order, and a known content at another length: the answers
  // of the full lookup, and nothing stored for the wrong length.
  std::vector<StateIdentityInput> reversed = identities_of(parent_files);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(store::missing_state_blob_hashes("p", kPolicy, reversed).value(), std::set<std::string>{});
  std::vector<StateIdentityInput> wrong = identities_of(parent_files);
  wrong[100].byte_len = 99;  // "content 100", in the parent at 11 bytes
  EXPECT_EQ(error_of(store::missing_state_blob_hashes("p", kPolicy, wrong)), StateStoreError::integrity_failed);
  EXPECT_EQ(error_of(store::missing_state_blob_hashes(wrong)), StateStoreError::integrity_failed);
  const auto manifests = rows("vellum_state_manifests");
  EXPECT_EQ(error_of(store::store_state_from_identities("p", kPolicy, wrong, {})), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_state_manifests"), manifests);

  // A parent chunk whose text no longer hashes to its name is not trusted:
  // a blob it names whose row is gone is missing again (for a state not
  // stored yet, whose parent is the state verified last).
  Files shifted = parent_files;
  shifted.insert(shifted.begin(), {"a/second", "content 7"});
  {
    auto conn = db();
    conn->exec("UPDATE vellum_state_manifest_chunks SET chunk_json = replace(chunk_json, 'f/1299', 'f/1298')");
  }
  delete_blob(sha256_hex("content 249"));
  const auto ids = identities_of(shifted);
  EXPECT_EQ(store::missing_state_blob_hashes("p", kPolicy, ids).value(),
            std::set<std::string>{sha256_hex("content 249")});
}

TEST_F(StateStoringTest, DifferentManifestUnderTheSameRootIsAConflict) {
  const StoredState state = stored("p", {file("a.txt", "abc")});
  auto conn = db();
  // A row whose text no longer matches what storing computes for that root.
  conn->exec("UPDATE vellum_state_manifests SET manifest_json = manifest_json || ' '");
  auto result = store::store_state("p", kPolicy, {file("a.txt", "abc")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(code(error_of(result)), "vellum_state_conflict");
  (void)state;
}

std::vector<std::string> g_statements;

int trace_statement(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr) g_statements.emplace_back(sql);
  return 0;
}

TEST_F(StateStoringTest, LengthLookupsRunInBatchesOfNineHundred) {
  stored("p", {file("a", "first"), file("b", "last")});
  std::set<std::string> hashes = {sha256_hex("first"), sha256_hex("last")};
  for (int i = 0; hashes.size() < 901; ++i) hashes.insert(sha256_hex("absent " + std::to_string(i)));
  auto conn = db();
  g_statements.clear();
  sqlite3_trace_v2(conn->getHandle(), SQLITE_TRACE_STMT, trace_statement, nullptr);
  auto found = store::existing_blob_lengths(*conn, hashes);
  sqlite3_trace_v2(conn->getHandle(), 0, nullptr, nullptr);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::map<std::string, std::uint64_t>{{sha256_hex("first"), 5}, {sha256_hex("last"), 4}}));
  std::vector<long> placeholders;
  for (const auto& sql : g_statements) placeholders.push_back(std::count(sql.begin(), sql.end(), '?'));
  EXPECT_EQ(placeholders, (std::vector<long>{900, 1}));

  auto verified = store::existing_verified_blob_lengths(*conn, {});
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->empty());
}

// Lists long enough that their lookups are spread over several connections:
// the answers must be those of one connection taking the hashes in order.
class StateLargeLookupTest : public StateStoreTest {
 protected:
  static std::string content(std::size_t i) { return "content " + std::to_string(i); }

  // The identity of file i, holding content `c`.
  static StateIdentityInput file_identity(std::size_t i, std::size_t c) {
    return identity("f/" + std::to_string(1'000'000 + i), content(c));
  }

  // Stores contents 0 .. count-1 under project "seed", all supplied.
  void seed(std::size_t count) {
    std::vector<StateIdentityInput> identities;
    MissingBlobs blobs;
    for (std::size_t i = 0; i < count; ++i) {
      identities.push_back(file_identity(i, i));
      blobs.emplace(identities.back().blob_hash, bytes_of(content(i)));
    }
    stored_from_identities("seed", identities, blobs);
  }

  // The hashes of the seeded contents in ascending order, with their lengths.
  static std::vector<std::pair<std::string, std::size_t>> sorted_hashes(std::size_t count) {
    std::vector<std::pair<std::string, std::size_t>> hashes;
    for (std::size_t i = 0; i < count; ++i) hashes.emplace_back(sha256_hex(content(i)), content(i).size());
    std::sort(hashes.begin(), hashes.end());
    return hashes;
  }

  void set_stored_length(const std::string& blob_hash, const std::string& sql_value) {
    auto conn = db();
    SQLite::Statement update(*conn, "UPDATE vellum_state_blobs SET byte_len = " + sql_value + " WHERE blob_hash = ?1");
    update.bind(1, blob_hash);
    ASSERT_EQ(update.exec(), 1);
  }
};

TEST_F(StateLargeLookupTest, SpreadLookupsFindTheSameMissingSetAndStoreTheSameState) {
  constexpr std::size_t kSeeded = 5000;
  seed(kSeeded);
  // Every third seeded content, new contents in place of the others, and
  // more files that share some of the new contents.
  std::vector<StateIdentityInput> identities;
  std::set<std::string> expected_missing;
  for (std::size_t i = 0; i < 8000; ++i) {
    const std::size_t c = i < kSeeded ? (i % 3 == 0 ? i : kSeeded + i) : kSeeded + (i % 1000);
    identities.push_back(file_identity(i, c));
    if (c >= kSeeded) expected_missing.insert(identities.back().blob_hash);
  }
  auto missing = store::missing_state_blob_hashes(identities);
  ASSERT_TRUE(missing.has_value()) << code(missing.error());
  EXPECT_EQ(*missing, expected_missing);
  // The same answer from lists short enough for one connection each.
  std::set<std::string> piecewise;
  for (std::size_t offset = 0; offset < identities.size(); offset += 500) {
    const std::vector<StateIdentityInput> part(identities.begin() + static_cast<long>(offset),
                                               identities.begin() + static_cast<long>(offset + 500));
    auto found = store::missing_state_blob_hashes(part);
    ASSERT_TRUE(found.has_value());
    piecewise.insert(found->begin(), found->end());
  }
  EXPECT_EQ(piecewise, expected_missing);

  // Stored with exactly the missing contents: the root computed apart from
  // the store, every content in place, and verified, since the seeded
  // contents were supplied and proven when they were stored.
  MissingBlobs blobs;
  std::vector<StateManifestEntry> entries;
  std::uint64_t total = 0;
  for (const auto& id : identities) {
    entries.push_back({id.relative_path, id.blob_hash, id.byte_len, id.executable});
    total += id.byte_len;
  }
  for (std::size_t c = kSeeded; c < kSeeded + 8000; ++c) {
    const std::string hash = sha256_hex(content(c));
    if (expected_missing.contains(hash)) blobs.emplace(hash, bytes_of(content(c)));
  }
  ASSERT_EQ(blobs.size(), expected_missing.size());
  const std::int64_t manifests_before = rows("vellum_state_manifests");
  const StoredState state = stored_from_identities("p", identities, blobs);
  auto parts = store::manifest_parts(kPolicy, entries, total);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(state.state_root, store::state_root(parts->manifest_json));
  EXPECT_EQ(state.file_count, identities.size());
  EXPECT_EQ(rows("vellum_state_manifests"), manifests_before + 1);
  EXPECT_EQ(rows("vellum_state_blobs"), static_cast<std::int64_t>(kSeeded + expected_missing.size()));
  auto recorded = store::cached_state_verification("p", state.state_root);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->checked_files, identities.size());
  EXPECT_EQ(store::missing_state_blob_hashes(identities).value(), std::set<std::string>{});
  auto fresh = store::verify_state_fresh("p", state.state_root);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->availability, StateAvailability::restorable);

  // A stored content that has, by its identity, another length, last in
  // hash order: both answer an integrity failure, and nothing is stored.
  std::vector<StateIdentityInput> contradicting = {identities.begin(), identities.begin() + kSeeded};
  auto last = std::max_element(contradicting.begin(), contradicting.end(),
                               [](const auto& a, const auto& b) { return a.blob_hash < b.blob_hash; });
  last->byte_len += 1;
  EXPECT_EQ(error_of(store::missing_state_blob_hashes(contradicting)), StateStoreError::integrity_failed);
  auto refused = store::store_state_from_identities("q", kPolicy, contradicting, {});
  EXPECT_EQ(error_of(refused), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_state_manifests"), manifests_before + 1);
}

TEST_F(StateLargeLookupTest, TheEarliestBadStoredRowInHashOrderDecidesWhereverItsShareRuns) {
  constexpr std::size_t kSeeded = 5000;
  seed(kSeeded);
  std::vector<StateIdentityInput> identities;
  for (std::size_t i = 0; i < kSeeded; ++i) identities.push_back(file_identity(i, i));
  const auto hashes = sorted_hashes(kSeeded);
  // A negative stored length is an integrity failure, a length that is no
  // integer a failure of the store; which comes first in hash order decides.
  struct Bad {
    std::size_t position;  // in ascending hash order
    std::string value;
  };
  struct Case {
    const char* name;
    std::vector<Bad> bad;
    StateStoreError kind;
  };
  const std::vector<Case> cases = {
      {"negative in the last batch", {{4990, "-1"}}, StateStoreError::integrity_failed},
      {"not an integer in the last batch", {{4990, "'x'"}}, StateStoreError::store_failed},
      {"negative before not an integer", {{1000, "-1"}, {4000, "'x'"}}, StateStoreError::integrity_failed},
      {"not an integer before negative", {{1000, "'x'"}, {4000, "-1"}}, StateStoreError::store_failed},
      {"first batch before a later one", {{10, "'x'"}, {2700, "-1"}}, StateStoreError::store_failed},
      {"neighbours in one batch", {{3601, "-7"}, {3602, "'x'"}}, StateStoreError::integrity_failed},
  };
  const std::int64_t manifests = rows("vellum_state_manifests");
  for (const auto& c : cases) {
    for (const auto& bad : c.bad) set_stored_length(hashes[bad.position].first, bad.value);
    EXPECT_EQ(error_of(store::missing_state_blob_hashes(identities)), c.kind) << c.name;
    EXPECT_EQ(error_of(store::store_state_from_identities("p", kPolicy, identities, {})), c.kind) << c.name;
    EXPECT_EQ(rows("vellum_state_manifests"), manifests) << c.name;
    for (const auto& bad : c.bad) set_stored_length(hashes[bad.position].first, std::to_string(hashes[bad.position].second));
  }
}

// Contents read from files: streamed, never followed through links.
class StateFileSourceTest : public StateStoreTest {
 protected:
  fs::path root() const { return folder_.path(); }
  void put(const std::string& relative, const std::string& content) {
    fs::create_directories((root() / relative).parent_path());
    pavo::testing::write_file(root() / relative, content);
  }
  StateFileInput source(const std::string& relative, bool executable = false) const {
    return {relative, StateFileSource{root(), relative}, executable};
  }
  pavo::testing::TempDir folder_;
};

std::string big_content() {
  // Several pieces and an odd tail, so that piece boundaries matter.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  return content;
}

TEST_F(StateFileSourceTest, MultiMebibyteFilesRoundTripThroughStoreVerifyAndMaterialise) {
  const std::string big = big_content();
  put("data/big.bin", big);
  put("small.txt", "small");
  put("empty", "");
  const StoredState from_files =
      stored("p", {source("data/big.bin"), source("small.txt", true), source("empty")});
  EXPECT_EQ(from_files.total_bytes, big.size() + 5);
  // The same contents given as bytes name the same state.
  EXPECT_EQ(stored("q", {file("data/big.bin", big), file("small.txt", "small", true), file("empty", "")}).state_root,
            from_files.state_root);

  auto fresh = store::verify_state_fresh("p", from_files.state_root);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->availability, StateAvailability::restorable);
  EXPECT_EQ(fresh->checked_files, 3u);

  auto one = store::materialize_state_file("p", from_files.state_root, "data/big.bin");
  ASSERT_TRUE(one && *one);
  EXPECT_TRUE(text_of((*one)->bytes) == big);
  EXPECT_EQ((*one)->blob_hash, sha256_hex(big));

  // From identities, the missing blob supplied as a file.
  put("copy/big.bin", big);
  const std::vector<StateIdentityInput> identities = {identity("big.bin", big), identity("new.txt", "new")};
  put("new.txt", "new");
  auto wanted = store::missing_state_blob_hashes(identities);
  ASSERT_TRUE(wanted.has_value());
  EXPECT_EQ(*wanted, std::set<std::string>{sha256_hex("new")});
  MissingBlobs blobs;
  blobs.emplace(sha256_hex("new"), StateFileSource{root(), "new.txt"});
  const StoredState by_identity = stored_from_identities("p", identities, blobs);
  std::vector<std::string> paths;
  auto walked = store::materialize_state("p", by_identity.state_root, [&](MaterializedStateFile& f) {
    paths.push_back(f.relative_path + ":" + std::to_string(f.bytes.size()));
    return true;
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(paths, (std::vector<std::string>{"big.bin:" + std::to_string(big.size()), "new.txt:3"}));
}

// Missing contents supplied as files, more than one window of reads holds,
// beside an empty file, one past the size read whole, and bytes in memory,
// all stored as they are: the state reads back whole and hashes true.
TEST_F(StateFileSourceTest, ManyMissingFilesAreStoredWhole) {
  std::vector<std::string> contents;
  for (int i = 0; i < 300; ++i) {
    std::string content(20000 + 37 * i, 'a' + static_cast<char>(i % 26));
    content += "#" + std::to_string(i);
    contents.push_back(std::move(content));
  }
  contents.push_back("");
  contents.push_back(big_content());
  std::vector<StateIdentityInput> identities;
  MissingBlobs blobs;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string name = "f/" + std::to_string(1000 + i) + ".txt";
    identities.push_back(identity(name, contents[i]));
    if (i % 50 == 7) {
      blobs.emplace(sha256_hex(contents[i]), bytes_of(contents[i]));
    } else {
      put(name, contents[i]);
      blobs.emplace(sha256_hex(contents[i]), StateFileSource{root(), name});
    }
  }
  const StoredState state = stored_from_identities("p", identities, blobs);
  EXPECT_EQ(rows("vellum_state_blobs"), static_cast<std::int64_t>(contents.size()));
  auto fresh = store::verify_state_fresh("p", state.state_root);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->availability, StateAvailability::restorable);
  EXPECT_EQ(fresh->checked_files, contents.size());
  std::size_t seen = 0;
  auto walked = store::materialize_state("p", state.state_root, [&](MaterializedStateFile& f) {
    const std::size_t i = std::stoul(f.relative_path.substr(2)) - 1000;
    EXPECT_TRUE(text_of(f.bytes) == contents[i]) << f.relative_path;
    ++seen;
    return true;
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(seen, contents.size());
}

// A file supplied for a blob the store has already is proven all the same,
// and counts as verified only when it holds the content.
TEST_F(StateFileSourceTest, AFileSuppliedForAStoredBlobIsProvenToo) {
  stored("p", {file("a.txt", "kept")});
  put("wrong.txt", "other");
  put("right.txt", "kept");
  MissingBlobs wrong;
  wrong.emplace(sha256_hex("kept"), StateFileSource{root(), "wrong.txt"});
  auto refused = store::store_state_from_identities("q", kPolicy, {identity("a.txt", "kept")}, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_verified_blobs"), 0);

  MissingBlobs right;
  right.emplace(sha256_hex("kept"), StateFileSource{root(), "right.txt"});
  const StoredState proven = stored_from_identities("q", {identity("a.txt", "kept")}, right);
  auto recorded = store::cached_state_verification("q", proven.state_root);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->availability, StateAvailability::restorable);
  EXPECT_EQ(rows("vellum_verified_blobs"), 1);
}

TEST_F(StateFileSourceTest, LinksFoldersAndMissingFilesAreRefusedAsSources) {
  put("real/file.txt", "inside");
  put("target.txt", "target");
  fs::create_symlink(root() / "target.txt", root() / "link.txt");
  fs::create_directory_symlink(root() / "real", root() / "linked-dir");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  for (const char* relative : {"link.txt", "linked-dir/file.txt", "absent.txt", "real", "fifo"}) {
    auto result = store::store_state("p", kPolicy, {source(relative)});
    ASSERT_FALSE(result.has_value()) << relative;
    EXPECT_EQ(error_of(result), StateStoreError::invalid) << relative;
  }
  // The file supplied for a missing blob must hold the content named.
  MissingBlobs blobs;
  blobs.emplace(sha256_hex("other"), StateFileSource{root(), "target.txt"});
  auto wrong = store::store_state_from_identities("p", kPolicy, {identity("t", "other")}, blobs);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(error_of(wrong), StateStoreError::integrity_failed);
  EXPECT_EQ(rows("vellum_state_manifests"), 0);
}

}  // namespace
}  // namespace pavo::state_test
