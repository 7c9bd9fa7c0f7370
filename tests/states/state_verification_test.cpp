/*
 * Pins what the two checks of a stored state answer: verify_state may rest on records of earlier
 * verifications, while verify_state_fresh reads the blobs again except those the caller passes as
 * proven. The tests store a state, alter the database directly through the fixture's helpers and
 * compare the answers. In a failed answer checked_files counts the entries that passed before the
 * first bad one in path order, so it also gives the position of the fault. A successful check
 * leaves records that later calls consult, so the order of checks and damage within a test
 * matters.
 */
#include <algorithm>
#include <cstdio>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

using StateVerificationTest = StateStoreTest;

// An error is reported as a test failure and a default answer returned, so the caller's
// comparisons still run. ASSERT_TRUE cannot be used here because it returns no value.
StateVerification expect_answer(const StateResult<StateVerification>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : code(result.error()));
  return result ? *result : StateVerification{};
}

// The paths sort in the order written and each content is distinct, so entry n has its own blob
// and a fault in it gives checked_files n - 1.
const std::vector<StateFileInput> kFive = {file("1", "one"), file("2", "two"), file("3", "three"), file("4", "four"),
                                           file("5", "five")};

// The damage is not undone between cases. Each case must therefore hit an earlier entry than the
// one before (fourth, second, first), or the older fault would decide the answer.
TEST_F(StateVerificationTest, FreshVerificationFindsTheFirstBadEntryInManifestOrder) {
  const std::string root = stored("p", kFive).state_root;
  struct Case {
    const char* name;
    std::string damaged_blob;
    std::string content;  // empty with `remove`
    bool remove;
    StateAvailability availability;
    std::uint64_t checked;
    // Set only when a blob is missing, as its hash; a blob with wrong content is expected to leave
    // it empty.
    std::optional<std::string> problem;
  } cases[] = {
      {"one changed byte in the fourth", sha256_hex("four"), "fous", false, StateAvailability::integrity_issue, 3, {}},
      {"longer content of the second", sha256_hex("two"), "twoo", false, StateAvailability::integrity_issue, 1, {}},
      {"first blob gone", sha256_hex("one"), "", true, StateAvailability::not_restorable, 0, sha256_hex("one")},
  };
  for (const auto& c : cases) {
    if (c.remove) {
      delete_blob(c.damaged_blob);
    } else {
      // "fous" has the four bytes of "four", so only hashing can tell them apart; "twoo" already
      // differs from "two" in length, 4 against 3.
      damage_blob(c.damaged_blob, c.content);
    }
    const StateVerification fresh = expect_answer(store::verify_state_fresh("p", root));
    EXPECT_EQ(fresh.availability, c.availability) << c.name;
    EXPECT_EQ(fresh.checked_files, c.checked) << c.name;
    EXPECT_EQ(fresh.problem, c.problem) << c.name;
    EXPECT_EQ(fresh.state_root, root);
    // Never verified: the cached verification reads the same blobs.
    EXPECT_EQ(expect_answer(store::verify_state("p", root)), fresh) << c.name;
    // A failed verification records nothing.
    auto recorded = store::cached_state_verification("p", root);
    // Stops the test on an error, since the next line looks inside the result. Success with an
    // empty inner optional means that no verification is recorded.
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FALSE(recorded->has_value()) << c.name;
  }
  // Blobs that passed before the fault are not recorded either: in the first case three were
  // sound, yet the table stays empty.
  EXPECT_EQ(rows("vellum_verified_blobs"), 0);
}

TEST_F(StateVerificationTest, EntriesSharingABlobAreAnsweredByOneReadAndRecordedOnce) {
  // Paths out of content order: "b" and "d" share one content, "a" and "e"
  // another; "c" has its own.
  const std::vector<StateFileInput> files = {file("a", "same"), file("b", "twin"), file("c", "solo"),
                                             file("d", "twin"), file("e", "same")};
  const std::string root = stored("p", files).state_root;
  const StateVerification sound = expect_answer(store::verify_state_fresh("p", root));
  EXPECT_EQ(sound.availability, StateAvailability::restorable);
  // Five paths are counted although only three distinct blobs back them; the table below counts
  // blobs.
  EXPECT_EQ(sound.checked_files, 5u);
  EXPECT_EQ(rows("vellum_verified_blobs"), 3);
  {
    auto conn = db();
    // Sorting by rowid shows the order in which the rows were inserted, which sorting by hash
    // would hide.
    SQLite::Statement rows_of(*conn, "SELECT blob_hash, byte_len FROM vellum_verified_blobs ORDER BY rowid");
    std::vector<std::pair<std::string, std::int64_t>> recorded;
    while (rows_of.executeStep()) recorded.emplace_back(rows_of.getColumn(0).getString(), rows_of.getColumn(1).getInt64());
    // All three contents are four bytes long and the hashes differ, so sorting the pairs orders
    // them by hash alone.
    std::vector<std::pair<std::string, std::int64_t>> expected = {
        {sha256_hex("same"), 4}, {sha256_hex("solo"), 4}, {sha256_hex("twin"), 4}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);  // written in ascending order of the hash
  }
  // The damaged shared blob fails at its first entry in path order.
  damage_blob(sha256_hex("twin"), "tw1n");
  // "a" passes and "b" is the first path naming the damaged blob, hence one checked file; the
  // second use at "d" does not matter.
  const StateVerification damaged = expect_answer(store::verify_state_fresh("p", root));
  EXPECT_EQ(damaged.availability, StateAvailability::integrity_issue);
  EXPECT_EQ(damaged.checked_files, 1u);
  // With "twin" proven by the caller only its length is looked at.
  const StateVerification proven =
      expect_answer(store::verify_state_fresh("p", root, std::set<std::string>{sha256_hex("twin")}));
  // "tw1n" is as long as "twin", so the length check passes and the changed byte goes unnoticed
  // for a blob declared proven.
  EXPECT_EQ(proven.availability, StateAvailability::restorable);
  EXPECT_EQ(proven.checked_files, 5u);
  // Two faults now exist: "same" is missing and "twin" is still damaged. The missing blob is
  // reported because path "a" comes before path "b".
  delete_blob(sha256_hex("same"));
  const StateVerification gone = expect_answer(store::verify_state_fresh("p", root));
  EXPECT_EQ(gone.availability, StateAvailability::not_restorable);
  EXPECT_EQ(gone.problem, sha256_hex("same"));
  EXPECT_EQ(gone.checked_files, 0u);
}

TEST_F(StateVerificationTest, RecordedVerificationOutlivesLaterDamageWhileFreshFindsIt) {
  const std::string root = stored("p", {file("a", "same"), file("b", "same"), file("c", "other")}).state_root;
  auto unverified = store::cached_state_verification("p", root);
  ASSERT_TRUE(unverified.has_value());
  EXPECT_FALSE(unverified->has_value());

  // Nothing is recorded yet, so this call has to read the blobs; its success writes the records
  // that the later calls answer from.
  const StateVerification first = expect_answer(store::verify_state("p", root));
  EXPECT_EQ(first.availability, StateAvailability::restorable);
  EXPECT_EQ(first.checked_files, 3u);  // paths, not distinct blobs
  EXPECT_EQ(rows("vellum_verified_blobs"), 2);
  EXPECT_EQ(rows("vellum_state_verifications"), 1);

  // Same length as before, so a check of lengths alone could not explain the difference between
  // the two answers that follow.
  damage_blob(sha256_hex("same"), "sane");
  EXPECT_EQ(expect_answer(store::verify_state("p", root)).availability, StateAvailability::restorable);
  const StateVerification fresh = expect_answer(store::verify_state_fresh("p", root));
  EXPECT_EQ(fresh.availability, StateAvailability::integrity_issue);
  EXPECT_EQ(fresh.checked_files, 0u);
  // The failed fresh check neither removes nor overwrites the older record, which still says three
  // files were checked.
  auto still = store::cached_state_verification("p", root);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->availability, StateAvailability::restorable);
  EXPECT_EQ((*still)->checked_files, 3u);
}

// A blob verified again keeps one row, which takes the new length and time
// (as replacing the row would), whatever the row said before.
TEST_F(StateVerificationTest, VerifyingAgainRefreshesTheBlobRowsInPlace) {
  const std::string root = stored("p", kFive).state_root;
  ASSERT_EQ(expect_answer(store::verify_state_fresh("p", root)).availability, StateAvailability::restorable);
  ASSERT_EQ(rows("vellum_verified_blobs"), 5);
  auto conn = db();
  // Both values are ones a real verification would not write: "three" has 5 bytes, not 99, and the
  // time is 1. Any refresh of the row is therefore visible.
  conn->exec("UPDATE vellum_verified_blobs SET byte_len = 99, verified_at_unix_ms = 1 WHERE blob_hash = '" +
             sha256_hex("three") + "'");
  // A row gone since is written anew beside the rows refreshed.
  conn->exec("DELETE FROM vellum_verified_blobs WHERE blob_hash = '" + sha256_hex("four") + "'");
  // The false length 99 does not fail this check: a fresh verification reads the blob itself and
  // does not rely on its verified row.
  ASSERT_EQ(expect_answer(store::verify_state_fresh("p", root)).availability, StateAvailability::restorable);
  EXPECT_EQ(rows("vellum_verified_blobs"), 5);
  SQLite::Statement row(*conn, "SELECT byte_len, verified_at_unix_ms FROM vellum_verified_blobs WHERE blob_hash = ?1");
  auto row_of = [&](const std::string& content) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // is used for several contents.
    row.reset();
    row.bind(1, sha256_hex(content));
    EXPECT_TRUE(row.executeStep()) << content;
    return std::pair(row.getColumn(0).getInt64(), row.getColumn(1).getInt64());
  };
  const auto three = row_of("three");
  EXPECT_EQ(three.first, 5);
  EXPECT_GT(three.second, 1);
  // The times are compared with each other, not with a fixed value: the row written anew and the
  // refreshed ones must carry the same time.
  EXPECT_EQ(row_of("four"), std::pair(std::int64_t{4}, three.second));
  EXPECT_EQ(row_of("one"), std::pair(std::int64_t{3}, three.second));
}

// The check of a capture's head move: every blob the capture did not prove
// itself is read and hashed again, on several connections when the state is
// large, whatever its size or stored type. A damaged blob among them is
// found, in manifest order; a blob of the right bytes stored as text still
// passes; a proven blob only has its length checked.
TEST_F(StateVerificationTest, FreshCheckWithProvenBlobsReadsEveryOtherBlobOfALargeState) {
  std::vector<StateFileInput> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 300; ++i) {
    // 16 KiB apiece (past the size that spreads the reads), one much larger.
    std::string content(i == 7 ? 600 * 1024 : 16 * 1024, static_cast<char>('a' + i % 26));
    // Without this number contents 26 apart, such as 0 and 26, would be equal and share a blob.
    // Eight digits replace eight letters, so the size stays the same.
    content.replace(0, 8, std::to_string(10000000 + i));
    char name[16];
    // Zero padding makes path order equal to index order ("f009" before "f010"), so a fault in
    // contents[i] must give checked_files i.
    std::snprintf(name, sizeof name, "f%03d", i);
    files.push_back(file(name, content));
    // Moving is fine here because file() has already copied the bytes into its own vector.
    contents.push_back(std::move(content));
  }
  const std::string root = stored("p", files).state_root;
  // The first and last entries are the proven ones; the faults made below, up to the final one,
  // avoid both.
  const std::set<std::string> proven = {sha256_hex(contents[0]), sha256_hex(contents[299])};
  auto fresh = [&](const std::set<std::string>& skip) {
    return expect_answer(store::verify_state_fresh("p", root, skip));
  };
  EXPECT_EQ(fresh(proven).availability, StateAvailability::restorable);

  struct Case {
    const char* name;
    int index;
    std::string content;
  };
  std::string flipped = contents[150];
  // Flips the lowest bit well past the leading number: the fill letter 'u' becomes 't', and the
  // length stays 16384, so only the hash changes.
  flipped[9000] ^= 1;
  std::string large = contents[7];
  large[500000] ^= 1;
  const Case cases[] = {
      {"one byte of a small blob", 150, flipped},
      {"one byte of the large blob", 7, large},
      {"a small blob cut short", 42, contents[42].substr(1)},
  };
  for (const auto& c : cases) {
    damage_blob(sha256_hex(contents[c.index]), c.content);
    const StateVerification answer = fresh(proven);
    EXPECT_EQ(answer.availability, StateAvailability::integrity_issue) << c.name;
    EXPECT_EQ(answer.checked_files, static_cast<std::uint64_t>(c.index)) << c.name;
    // The row is still found under the hash of the original content, so the same helper repairs
    // it. Without the repair the third case, entry 42, would be answered with the fault at entry
    // 7.
    damage_blob(sha256_hex(contents[c.index]), contents[c.index]);
  }

  // Two faults at once, their blobs in the same order by hash as their
  // entries by path or in the other: the earlier entry decides, whichever
  // blob the readers take first.
  auto conn = db();
  // A deleted blob needs its row inserted again, since damage_blob only updates an existing row
  // and asserts that it changed one.
  auto put_back = [&](int index) {
    SQLite::Statement insert(*conn, "INSERT INTO vellum_state_blobs (blob_hash, byte_len, content) VALUES (?1, ?2, ?3)");
    insert.bind(1, sha256_hex(contents[index]));
    insert.bind(2, static_cast<std::int64_t>(contents[index].size()));
    insert.bind(3, contents[index].data(), static_cast<int>(contents[index].size()));
    insert.exec();
  };
  for (const bool same_order : {true, false}) {
    const int earlier = 100;
    // The search below moves later forward until its hash stands in the wanted order to that of
    // entry 100, so both orders are tried whatever the hashes are.
    int later = earlier + 1;
    while ((sha256_hex(contents[earlier]) < sha256_hex(contents[later])) != same_order) ++later;
    // Entry 299 is proven, so changing its bytes at equal length would not count as a fault; the
    // later one has to lie before it.
    ASSERT_LT(later, 299);
    std::string changed = contents[earlier];
    changed[100] ^= 1;
    // First half: the earlier entry is altered and the later one missing, so the answer must be an
    // integrity issue after 100 files, not a missing blob.
    damage_blob(sha256_hex(contents[earlier]), changed);
    delete_blob(sha256_hex(contents[later]));
    StateVerification answer = fresh(proven);
    EXPECT_EQ(answer.availability, StateAvailability::integrity_issue) << same_order;
    EXPECT_EQ(answer.checked_files, static_cast<std::uint64_t>(earlier)) << same_order;
    // Second half, with the kinds of fault swapped: the later blob comes back only to be altered,
    // and the earlier one is deleted. The missing blob must now win.
    put_back(later);
    changed = contents[later];
    changed[100] ^= 1;
    damage_blob(sha256_hex(contents[later]), changed);
    delete_blob(sha256_hex(contents[earlier]));
    answer = fresh(proven);
    EXPECT_EQ(answer.availability, StateAvailability::not_restorable) << same_order;
    EXPECT_EQ(answer.problem, sha256_hex(contents[earlier])) << same_order;
    EXPECT_EQ(answer.checked_files, static_cast<std::uint64_t>(earlier)) << same_order;
    // Both blobs get their original bytes back, since the next round uses entry 100 again and the
    // checks after the loop expect a sound state.
    put_back(earlier);
    damage_blob(sha256_hex(contents[later]), contents[later]);
  }
  EXPECT_EQ(fresh(proven).availability, StateAvailability::restorable);

  // The contents are plain ASCII, so the cast changes the stored type but not the bytes that are
  // hashed.
  conn->exec("UPDATE vellum_state_blobs SET content = CAST(content AS TEXT) WHERE blob_hash = '" +
             sha256_hex(contents[200]) + "'");
  EXPECT_EQ(fresh(proven).availability, StateAvailability::restorable);

  damage_blob(sha256_hex(contents[0]), std::string(contents[0].size(), 'x'));
  EXPECT_EQ(fresh(proven).availability, StateAvailability::restorable) << "a proven blob is not hashed again";
  // The same damage is found once nothing is declared proven, so the answer above came from the
  // skip and not from a failed update.
  EXPECT_EQ(fresh({}).availability, StateAvailability::integrity_issue);
}

TEST_F(StateVerificationTest, CachedVerificationSkipsOnlyBlobsVerifiedWithTheSameLength) {
  // State "q" verifies the blob "shared"; state "p" also names it, plus a
  // blob nobody verified.
  const std::string q = stored("q", {file("s", "shared")}).state_root;
  // This records "shared" as verified with length 6, a record that the checks of the other
  // projects' states then use.
  ASSERT_EQ(expect_answer(store::verify_state_fresh("q", q)).availability, StateAvailability::restorable);
  const std::string p = stored("p", {file("a", "shared"), file("b", "mine")}).state_root;
  const std::string r = stored("r", {file("x", "xx"), file("y", "shared")}).state_root;

  // Six bytes again, so neither the recorded length nor the entry's length gives the change away.
  damage_blob(sha256_hex("shared"), "SHARED");
  // The recorded blob is taken as verified without reading it.
  const StateVerification cached = expect_answer(store::verify_state("p", p));
  EXPECT_EQ(cached.availability, StateAvailability::restorable);
  EXPECT_EQ(cached.checked_files, 2u);
  // The success just recorded for "p" does not shield it: the fresh check reads "shared" and finds
  // the capitals.
  EXPECT_EQ(expect_answer(store::verify_state_fresh("p", p)).availability, StateAvailability::integrity_issue);

  // A recorded length that disagrees with the entry is an integrity issue.
  auto conn = db();
  conn->exec("UPDATE vellum_verified_blobs SET byte_len = 99 WHERE blob_hash = '" + sha256_hex("shared") + "'");
  // State "r" has not been verified, so its entries are really looked at; "p" would be answered
  // from its own record. "x" passes, then "y" expects 6 bytes where the record says 99.
  const StateVerification wrong = expect_answer(store::verify_state("r", r));
  EXPECT_EQ(wrong.availability, StateAvailability::integrity_issue);
  EXPECT_EQ(wrong.checked_files, 1u);
}

TEST_F(StateVerificationTest, StateStoredWithProvenBlobsAnswersFromItsRecordAtOnce) {
  MissingBlobs blobs;
  blobs.emplace(sha256_hex("abc"), bytes_of("abc"));
  const std::string root = stored_from_identities("p", {identity("a", "abc")}, blobs).state_root;
  // Deleted before the first verification call, so a restorable answer can only come from a record
  // made while storing.
  delete_blob(sha256_hex("abc"));
  const StateVerification answer = expect_answer(store::verify_state("p", root));
  EXPECT_EQ(answer.availability, StateAvailability::restorable);
  EXPECT_EQ(answer.checked_files, 1u);
  const StateVerification fresh = expect_answer(store::verify_state_fresh("p", root));
  EXPECT_EQ(fresh.availability, StateAvailability::not_restorable);
  EXPECT_EQ(fresh.problem, sha256_hex("abc"));
}

TEST_F(StateVerificationTest, EmptyStateIsRestorableAndDamagedManifestIsAnIntegrityIssue) {
  const std::string empty = stored("p", {}).state_root;
  const StateVerification answer = expect_answer(store::verify_state_fresh("p", empty));
  EXPECT_EQ(answer.availability, StateAvailability::restorable);
  EXPECT_EQ(answer.checked_files, 0u);
  // A state without files still gets a verification record, although there was no blob to check.
  auto recorded = store::cached_state_verification("p", empty);
  ASSERT_TRUE(recorded && *recorded);

  const std::string root = stored("q", {file("a", "x")}).state_root;
  auto conn = db();
  // A trailing space leaves the JSON valid with the same meaning, so parsing it would not reveal
  // the change; the exact stored text has to be checked.
  conn->exec("UPDATE vellum_state_manifests SET manifest_json = manifest_json || ' ' WHERE project_id = 'q'");
  for (auto result : {store::verify_state("q", root), store::verify_state_fresh("q", root)}) {
    const StateVerification issue = expect_answer(result);
    EXPECT_EQ(issue.availability, StateAvailability::integrity_issue);
    // The manifest is rejected before any entry counts as checked, and no single blob is to blame.
    EXPECT_EQ(issue.checked_files, 0u);
    EXPECT_FALSE(issue.problem.has_value());
  }
}

TEST_F(StateVerificationTest, QuestionsWithoutAnAnswerAreErrors) {
  const std::string root = stored("p", {file("a", "x")}).state_root;
  std::string upper = root;
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  // If the root starts with a digit, toupper leaves it unchanged; this letter makes sure that the
  // text holds an uppercase character.
  upper[1] = 'A';
  struct Case {
    const char* name;
    std::string project;
    std::string root;
  } cases[] = {
      {"uppercase root", "p", upper},
      {"root of another project", "q", root},
      {"root never stored", "p", sha256_hex("none")},
      {"bad project id", "p\x1f", root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(store::verify_state(c.project, c.root)), StateStoreError::invalid) << c.name;
    EXPECT_EQ(error_of(store::verify_state_fresh(c.project, c.root)), StateStoreError::invalid) << c.name;
  }
  EXPECT_EQ(error_of(store::cached_state_verification("p", upper)), StateStoreError::invalid);

  // A damaged record is an integrity failure, not an answer.
  ASSERT_TRUE(store::verify_state_fresh("p", root).has_value());
  auto conn = db();
  // A count below zero cannot result from a verification, so the record itself must be recognised
  // as damaged.
  conn->exec("UPDATE vellum_state_verifications SET checked_files = -1");
  EXPECT_EQ(error_of(store::cached_state_verification("p", root)), StateStoreError::integrity_failed);
  // The blob is intact, yet verify_state reports the bad record instead of passing over it and
  // reading the blob again.
  EXPECT_EQ(error_of(store::verify_state("p", root)), StateStoreError::integrity_failed);
}

}  // namespace
}  // namespace pavo::state_test
