/*
 * Pins the stored form of a state's manifest and checks that loading refuses whatever departs from
 * it. Entries sorted by path are grouped 128 to a chunk, each chunk's JSON is hashed, the manifest
 * JSON lists those hashes, and the hash of the manifest is the state root. Helpers here rebuild
 * these texts and hashes by hand and compare them with the store's. For the refusals, rows are
 * written past the store with hashes that match their texts, or a stored row is altered
 * afterwards, and load_manifest must answer integrity_failed.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

// The layouts written out by hand, independently of the store's writer.
std::string entry_json(const std::string& path, const std::string& blob_hash, std::uint64_t length, bool executable) {
  // Key order and the lack of spaces are part of the layout, since the text is hashed byte for
  // byte. The path goes in as it stands, so a path with a quote or a backslash would have to
  // arrive already escaped.
  return "{\"relative_path\":\"" + path + "\",\"blob_hash\":\"" + blob_hash + "\",\"byte_len\":" +
         std::to_string(length) + ",\"executable\":" + (executable ? "true" : "false") + "}";
}

// The first line names the kind of text being hashed, so a chunk and a manifest with equal bytes
// would still get different hashes.
std::string chunk_hash_of(const std::string& chunk) { return sha256_hex("z88_vellum_manifest_chunk_v0\n" + chunk); }

std::string manifest_json_of(const std::string& policy, std::uint64_t files, std::uint64_t total,
                             const std::vector<std::string>& chunk_hashes,
                             const std::string& schema = "z88_vellum_state_v0_chunked") {
  std::string list;
  // The first hash is added while the list is still empty and so gets no comma before it. Without
  // chunks the result is an empty JSON array.
  for (const auto& h : chunk_hashes) list += (list.empty() ? "\"" : ",\"") + h + "\"";
  return "{\"schema_version\":\"" + schema + "\",\"coverage_policy_version\":\"" + policy +
         "\",\"file_count\":" + std::to_string(files) + ",\"total_bytes\":" + std::to_string(total) +
         ",\"chunk_hashes\":[" + list + "]}";
}

// Covers the whole manifest text, and through the chunk hashes each entry too, so one changed flag
// in one file gives another root.
std::string root_of(const std::string& manifest) { return sha256_hex("z88_vellum_state_root_v0_chunked\n" + manifest); }

// SHA-256 of the three bytes "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kGoldenChunk =
    "[{\"relative_path\":\"a.txt\",\"blob_hash\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\","
    "\"byte_len\":3,\"executable\":false}]";
// Fixed results, not computed here, so a change made alike in the store and in the helpers above
// would still be noticed. Changing one of them means that states already stored no longer match
// their names.
const std::string kGoldenChunkHash = "0ccbc79c0bada4b60856bdb31347e529f3e60ec2bd22c9d4a1bce9b715662d7c";
const std::string kGoldenRoot = "c54a08556b048491c6c988e371da953d8a80e2512ee346345a36fc4d95936ba1";
// The root of a state without files under the same policy.
const std::string kEmptyRoot = "6e29f2c316b7576a0fbb5754cd795d6003361ed4384a0167a011d8a77062724f";

using StateManifestTest = StateStoreTest;

TEST_F(StateManifestTest, GoldenChunkManifestAndRoot) {
  const std::vector<StateManifestEntry> entries = {{"a.txt", kAbc, 3, false}};
  EXPECT_EQ(store::chunk_json(entries), kGoldenChunk);
  // Guards the literal itself: a character lost while editing it shows here and not just as a hash
  // that differs.
  EXPECT_EQ(kGoldenChunk.size(), 138u);
  EXPECT_EQ(store::manifest_chunk_hash(kGoldenChunk), kGoldenChunkHash);

  // The last argument is the total number of bytes, here the 3 of the single file.
  auto parts = store::manifest_parts(kPolicy, entries, 3);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->chunks.size(), 1u);
  EXPECT_EQ(parts->chunks[0].chunk_json, kGoldenChunk);
  EXPECT_EQ(parts->chunks[0].chunk_hash, kGoldenChunkHash);
  EXPECT_EQ(parts->chunks[0].entry_count, 1u);
  EXPECT_EQ(parts->manifest_json,
            "{\"schema_version\":\"z88_vellum_state_v0_chunked\",\"coverage_policy_version\":\"policy-v1\","
            "\"file_count\":1,\"total_bytes\":3,\"chunk_hashes\":[\"" + kGoldenChunkHash + "\"]}");
  EXPECT_EQ(store::state_root(parts->manifest_json), kGoldenRoot);

  // Both ways of storing arrive at the same golden root.
  EXPECT_EQ(stored("p", {file("a.txt", "abc")}).state_root, kGoldenRoot);
  // Project "q" gets the same root as "p", because the project is not part of the hashed text.
  EXPECT_EQ(stored_from_identities("q", {identity("a.txt", "abc")}, {}).state_root, kGoldenRoot);
  EXPECT_EQ(stored("p", {}).state_root, kEmptyRoot);
}

TEST_F(StateManifestTest, ChunkingMatchesAnIndependentRecomputation) {
  // 128 entries fill one chunk, 129 spill one entry into a second, and 256 fill two without
  // leaving an empty third.
  for (std::size_t count : {std::size_t{128}, std::size_t{129}, std::size_t{256}}) {
    std::vector<StateFileInput> files;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
      char name[32];
      // Padded to four digits so that the byte order of the names is also their numeric order;
      // unpadded, f10 would sort before f2.
      std::snprintf(name, sizeof name, "d/f%04zu.txt", i);
      paths.emplace_back(name);
      // Contents repeat after seven files, so many paths share a blob, and files 0, 5, 10 and so
      // on are executable.
      files.push_back(file(name, "content " + std::to_string(i % 7), i % 5 == 0));
    }
    // Given in reverse: the store sorts by path.
    std::reverse(files.begin(), files.end());
    const StoredState state = stored("p" + std::to_string(count), files);

    std::vector<std::string> hashes;
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < count; start += 128) {
      std::string chunk = "[";
      // For 129 files the second round runs from 128 to min(129, 256) = 129 and so holds one
      // entry.
      for (std::size_t i = start; i < std::min(count, start + 128); ++i) {
        const std::string content = "content " + std::to_string(i % 7);
        // Each content is "content " and one digit, 9 bytes, so 128 files come to 1152.
        total += content.size();
        if (i > start) chunk += ",";
        chunk += entry_json(paths[i], sha256_hex(content), content.size(), i % 5 == 0);
      }
      chunk += "]";
      hashes.push_back(chunk_hash_of(chunk));
    }
    EXPECT_EQ(hashes.size(), count == 128 ? 1u : 2u);
    EXPECT_EQ(state.state_root, root_of(manifest_json_of(kPolicy, count, total, hashes))) << count;
    EXPECT_EQ(state.file_count, count);
    EXPECT_EQ(state.total_bytes, total);

    auto conn = db();
    auto manifest = store::load_manifest(*conn, "p" + std::to_string(count), state.state_root);
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->entries.size(), count);
    EXPECT_EQ(manifest->entries.front().relative_path, paths.front());
    EXPECT_EQ(manifest->entries.back().relative_path, paths.back());
    // The first entry is file 0, and 0 % 5 == 0 made it executable. It was handed over last, so
    // this also shows that the flag moved along with its path when sorted.
    EXPECT_TRUE(manifest->entries.front().executable);
    // The second chunk holds file 128 alone, and its row has to say so.
    if (count == 129) {
      SQLite::Statement sizes(*conn, "SELECT entry_count FROM vellum_state_manifest_chunks WHERE chunk_hash = ?1");
      sizes.bind(1, hashes[1]);
      ASSERT_TRUE(sizes.executeStep());
      EXPECT_EQ(sizes.getColumn(0).getInt(), 1);
    }
  }
}

TEST_F(StateManifestTest, ExecutableBitChangesOnlyItsChunkAndTheRoot) {
  std::vector<StateManifestEntry> entries;
  for (int i = 0; i < 129; ++i) {
    // Names run from f1000 to f1128, all of one width, so they are already in path order. Each
    // length is given as 1, which makes the total of 129 passed below.
    entries.push_back({"f" + std::to_string(1000 + i), sha256_hex(std::to_string(i)), 1, false});
  }
  auto before = store::manifest_parts(kPolicy, entries, 129);
  // Entry 5 lies in the first chunk, which holds entries 0 to 127. Entry 128 is alone in the
  // second, whose hash must therefore stay the same.
  entries[5].executable = true;
  auto after = store::manifest_parts(kPolicy, entries, 129);
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->chunks[0].chunk_hash, after->chunks[0].chunk_hash);
  EXPECT_EQ(before->chunks[1].chunk_hash, after->chunks[1].chunk_hash);
  EXPECT_NE(store::state_root(before->manifest_json), store::state_root(after->manifest_json));
}

TEST_F(StateManifestTest, QuotesAndNonAsciiInPathsRoundTrip) {
  const std::string quoted = "say \"hi\".txt";
  const std::string accented = "\u00e9t\u00e9/\u65e5\u672c.md";
  const StoredState state = stored("p", {file(quoted, "1"), file(accented, "2")});
  auto conn = db();
  SQLite::Statement select(*conn, "SELECT chunk_json FROM vellum_state_manifest_chunks");
  // Two files fit into one chunk, so a single row holds both paths.
  ASSERT_TRUE(select.executeStep());
  const std::string chunk = select.getColumn(0).getString();
  EXPECT_NE(chunk.find("say \\\"hi\\\".txt"), std::string::npos);
  EXPECT_NE(chunk.find(accented), std::string::npos);  // raw UTF-8, no \u escapes
  auto manifest = store::load_manifest(*conn, "p", state.state_root);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->entries.size(), 2u);
  // Order is by bytes: the "s" of the quoted name is 0x73, while the accented name begins with
  // 0xC3 and comes second.
  EXPECT_EQ(manifest->entries[0].relative_path, quoted);
  EXPECT_EQ(manifest->entries[1].relative_path, accented);
}

TEST_F(StateManifestTest, EmptyStateAndSharedChunksAcrossProjects) {
  const StoredState empty = stored("p", {});
  EXPECT_EQ(empty.file_count, 0u);
  // No files means no chunk at all, not one chunk with an empty array.
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 0);
  auto conn = db();
  auto manifest = store::load_manifest(*conn, "p", empty.state_root);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_TRUE(manifest->entries.empty());
  EXPECT_EQ(manifest->schema_version, "z88_vellum_state_v0_chunked");
  EXPECT_EQ(manifest->coverage_policy_version, kPolicy);

  const StoredState one = stored("p1", {file("a", "x"), file("b", "y")});
  // The same files in another order and another project. Sorting makes the chunk text identical,
  // so both states share one chunk row while each project has its own manifest row.
  const StoredState two = stored("p2", {file("b", "y"), file("a", "x")});
  EXPECT_EQ(one.state_root, two.state_root);
  EXPECT_EQ(rows("vellum_state_manifest_chunks"), 1);
  // The empty state of "p" and the two equal ones of "p1" and "p2".
  EXPECT_EQ(rows("vellum_state_manifests"), 3);
  // The root exists, but not under "p3". A state is looked up by project and root together, and a
  // miss is invalid, not an integrity failure.
  auto missing = store::load_manifest(*conn, "p3", one.state_root);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_of(missing), StateStoreError::invalid);
}

// Inserts chunk rows and a manifest row whose hashes agree with their texts,
// so that only the content checks can refuse them.
std::string insert_consistent(SQLite::Database& db, const std::vector<std::pair<std::string, int>>& chunks,
                              std::uint64_t files, std::uint64_t total,
                              const std::string& schema = "z88_vellum_state_v0_chunked") {
  std::vector<std::string> hashes;
  // The count is written to the row as given, so a caller can let it contradict the chunk's text.
  for (const auto& [chunk, count] : chunks) {
    hashes.push_back(chunk_hash_of(chunk));
    // Chunk rows outlast the manifests that the tests delete between cases, so the same chunk may
    // be there already; REPLACE also puts back its count.
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO vellum_state_manifest_chunks VALUES (?1, ?2, ?3)");
    insert.bind(1, hashes.back());
    insert.bind(2, chunk);
    insert.bind(3, count);
    insert.exec();
  }
  // The same numbers go into the JSON and into the columns, so these two agree with each other
  // even where they contradict the entries.
  const std::string manifest = manifest_json_of(kPolicy, files, total, hashes, schema);
  const std::string root = root_of(manifest);
  SQLite::Statement insert(db, "INSERT INTO vellum_state_manifests VALUES ('p', ?1, ?2, ?3, ?4, ?5, ?6, 1)");
  insert.bind(1, root);
  insert.bind(2, schema);
  insert.bind(3, kPolicy);
  insert.bind(4, manifest);
  insert.bind(5, static_cast<std::int64_t>(files));
  // SQLite integers are signed, so the largest total used here, 18446744073709551615, goes into
  // the column as -1, while the manifest text keeps the full number. The load still has to accept
  // it.
  insert.bind(6, static_cast<std::int64_t>(total));
  insert.exec();
  return root;
}

TEST_F(StateManifestTest, LoadRefusesEveryDisagreementAsIntegrityFailure) {
  const std::string h = sha256_hex("x");
  const std::string a = entry_json("a", h, 1, false);
  const std::string b = entry_json("b", h, 1, false);
  std::string upper = h;
  // Written in by hand because a digest may begin with digits, which have no upper case. The
  // length stays at 64, so it is the case of the letters that is wrong.
  upper[0] = 'A';
  upper[1] = 'B';
  // One faulty state: its chunk texts with the count for each row, then the file count and total
  // for the manifest. The default schema lets the cases that are not about it leave it out.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> chunks;
    std::uint64_t files;
    std::uint64_t total;
    std::string schema = "z88_vellum_state_v0_chunked";
  };
  // Some faults show only between parts. In "same path across chunks" both chunks are in order by
  // themselves, and "a" repeats just over the border between them; its counts of 3 are right, so
  // they do not give it away.
  const std::vector<Case> cases = {
      {"count column disagrees", {{"[" + a + "," + b + "]", 3}}, 2, 2},
      {"extra key in an entry",
       {{"[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":1,\"executable\":false,\"mode\":1}]", 1}}, 1, 1},
      {"missing key in an entry", {{"[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":1}]", 1}}, 1, 1},
      {"dot segment", {{"[" + entry_json("a/./b", h, 1, false) + "]", 1}}, 1, 1},
      {"same path twice", {{"[" + a + "," + a + "]", 2}}, 2, 2},
      {"out of order", {{"[" + b + "," + a + "]", 2}}, 2, 2},
      {"out of order across chunks", {{"[" + b + "]", 1}, {"[" + a + "]", 1}}, 2, 2},
      {"same path across chunks", {{"[" + a + "]", 1}, {"[" + a + "," + b + "]", 2}}, 3, 3},
      {"uppercase blob hash", {{"[" + entry_json("a", upper, 1, false) + "]", 1}}, 1, 1},
      {"negative length",
       {{"[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":-1,\"executable\":false}]", 1}}, 1, 1},
      {"fractional length",
       {{"[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":1.0,\"executable\":false}]", 1}}, 1, 1},
      {"empty chunk", {{"[]", 0}}, 0, 0},
      {"file count disagrees", {{"[" + a + "]", 1}}, 2, 1},
      {"total disagrees", {{"[" + a + "]", 1}}, 1, 5},
      {"other schema", {{"[" + a + "]", 1}}, 1, 1, "z88_vellum_state_v1"},
      {"not JSON", {{"[" + a, 1}}, 1, 1},
  };
  for (const auto& c : cases) {
    auto conn = db();
    // All cases store under project "p"; clearing the manifests leaves each case with its own
    // alone.
    conn->exec("DELETE FROM vellum_state_manifests");
    const std::string root = insert_consistent(*conn, c.chunks, c.files, c.total, c.schema);
    auto loaded = store::load_manifest(*conn, "p", root);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // The row is found under its root, so the answer is integrity_failed; invalid is for a state
    // that is not there.
    EXPECT_EQ(error_of(loaded), StateStoreError::integrity_failed) << c.name;
  }
}

// A manifest of many chunks (their proofs run several at a time, a batch
// after another) loads to its entries in order, and a fault in any chunk,
// or between two, is found wherever it lies.
TEST_F(StateManifestTest, ManyChunksLoadInOrderAndAnyFaultAmongThemIsFound) {
  const std::string h = sha256_hex("x");
  // One entry to a chunk. The cases below take 256 chunks as a batch, which gives chunks 0 to 255,
  // 256 to 511 and a shorter last batch of 512 to 599.
  constexpr int kChunks = 600;
  auto path = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    return std::string(name);
  };
  // Puts the fault in place of one chunk and leaves the others good; -1 matches no index and gives
  // a manifest without a fault. The row count stays 1 for the fault too.
  auto chunks_with = [&](int fault_at, const std::string& fault) {
    std::vector<std::pair<std::string, int>> chunks;
    for (int i = 0; i < kChunks; ++i) {
      chunks.emplace_back(i == fault_at ? fault : "[" + entry_json(path(i), h, 1, false) + "]", 1);
    }
    return chunks;
  };
  {
    auto conn = db();
    const std::string root = insert_consistent(*conn, chunks_with(-1, ""), kChunks, kChunks);
    auto loaded = store::load_manifest(*conn, "p", root);
    ASSERT_TRUE(loaded.has_value()) << code(loaded.error());
    ASSERT_EQ(loaded->entries.size(), static_cast<std::size_t>(kChunks));
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(loaded->entries[i].relative_path, path(i));
  }
  struct Case {
    const char* name;
    int at;
    std::string chunk;
  };
  // The first two faults show just at the border of a batch. f0257 at 255 still follows f0254 but
  // is ahead of f0256, which opens the next batch; f0254 at 256 is below f0255, which closed the
  // one before. At 400 the extra path f0400a sorts between f0400 and f0401, so the order stays
  // good and the counts are what disagrees.
  const Case cases[] = {
      {"a path out of order at the end of a batch", 255, "[" + entry_json(path(257), h, 1, false) + "]"},
      {"a path out of order at the start of a batch", 256, "[" + entry_json(path(254), h, 1, false) + "]"},
      {"a bad path in the last batch", 599, "[" + entry_json("a/../b", h, 1, false) + "]"},
      {"two entries in a chunk whose row says one", 400,
       "[" + entry_json(path(400), h, 1, false) + "," + entry_json(path(400) + "a", h, 1, false) + "]"},
  };
  for (const auto& c : cases) {
    auto conn = db();
    conn->exec("DELETE FROM vellum_state_manifests");
    const std::string root = insert_consistent(*conn, chunks_with(c.at, c.chunk), kChunks, kChunks);
    auto loaded = store::load_manifest(*conn, "p", root);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(error_of(loaded), StateStoreError::integrity_failed) << c.name;
  }
  // A chunk row changed under its name, in the second batch.
  auto conn = db();
  conn->exec("DELETE FROM vellum_state_manifests");
  const std::string root = insert_consistent(*conn, chunks_with(-1, ""), kChunks, kChunks);
  // The hash column stays as it was, so the text no longer matches the name it is stored under.
  // The result is still valid JSON with a valid entry, so parsing it would not show the change.
  SQLite::Statement damage(*conn, "UPDATE vellum_state_manifest_chunks SET chunk_json = replace(chunk_json, 'false', "
                                  "'true') WHERE chunk_hash = ?1");
  // Finds the row of chunk 300 by computing its hash again from the text it was written with.
  damage.bind(1, chunk_hash_of("[" + entry_json(path(300), h, 1, false) + "]"));
  ASSERT_EQ(damage.exec(), 1);
  auto loaded = store::load_manifest(*conn, "p", root);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(error_of(loaded), StateStoreError::integrity_failed);
}

// The store writes chunks in one form and reads that form without the
// general reader; a chunk in any other valid JSON form (as another writer
// might leave it) loads to the same entries, and what is not valid JSON is
// still refused.
TEST_F(StateManifestTest, EveryValidFormOfAChunkLoadsAlike) {
  const std::string h = sha256_hex("x");
  const std::string g = sha256_hex("y");
  // A chunk text and the entries it must load to.
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<StateManifestEntry> entries;  // empty: refused
  };
  // Shared by the first four cases: however the chunk is spelled, loading has to give these two
  // entries.
  const std::vector<StateManifestEntry> two = {{"a/b.txt", h, 1, false}, {"c", g, 12, true}};
  // 18446744073709551615 is the largest 64-bit length and loads; one more is refused and must not
  // wrap round to 0. JSON allows neither the leading zero in 01 nor a raw tab inside a string, and
  // the byte 0xFF never occurs in UTF-8.
  const std::vector<Case> cases = {
      {"as written", "[" + entry_json("a/b.txt", h, 1, false) + "," + entry_json("c", g, 12, true) + "]", two},
      {"with spaces",
       " [ {\"relative_path\" : \"a/b.txt\", \"blob_hash\": \"" + h +
           "\", \"byte_len\": 1, \"executable\": false} ,\n" + entry_json("c", g, 12, true) + " ]\n",
       two},
      {"keys in another order",
       "[{\"executable\":false,\"byte_len\":1,\"blob_hash\":\"" + h + "\",\"relative_path\":\"a/b.txt\"}," +
           entry_json("c", g, 12, true) + "]",
       two},
      {"escaped characters",
       "[{\"relative_path\":\"a\\/b\\u002etxt\",\"blob_hash\":\"" + h + "\",\"byte_len\":1,\"executable\":false}," +
           entry_json("c", g, 12, true) + "]",
       two},
      {"the largest length", "[" + entry_json("a", h, 18446744073709551615ull, false) + "]",
       {{"a", h, 18446744073709551615ull, false}}},
      {"length beyond 64 bits",
       "[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":18446744073709551616,\"executable\":false}]",
       {}},
      {"length with a leading zero",
       "[{\"relative_path\":\"a\",\"blob_hash\":\"" + h + "\",\"byte_len\":01,\"executable\":false}]", {}},
      {"text after the array", "[" + entry_json("a", h, 1, false) + "]x", {}},
      {"raw control character in a path",
       "[{\"relative_path\":\"a\tb\",\"blob_hash\":\"" + h + "\",\"byte_len\":1,\"executable\":false}]", {}},
      {"invalid UTF-8 in a path", "[" + entry_json("a\xff", h, 1, false) + "]", {}},
  };
  for (const auto& c : cases) {
    auto conn = db();
    conn->exec("DELETE FROM vellum_state_manifests");
    std::uint64_t total = 0;
    // For the two shared entries this gives 1 + 12 = 13.
    for (const auto& e : c.entries) total += e.byte_len;
    // A refused case lists no entries to count, but its chunk is written with one, so its row says
    // 1.
    const std::size_t count = c.entries.empty() ? 1 : c.entries.size();
    const std::string root = insert_consistent(*conn, {{c.chunk, static_cast<int>(count)}}, count, total);
    auto loaded = store::load_manifest(*conn, "p", root);
    if (c.entries.empty()) {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(error_of(loaded), StateStoreError::integrity_failed) << c.name;
      // Nothing was loaded, so there are no entries to compare.
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << code(loaded.error());
    ASSERT_EQ(loaded->entries.size(), c.entries.size()) << c.name;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(loaded->entries[i].relative_path, c.entries[i].relative_path) << c.name;
      EXPECT_EQ(loaded->entries[i].blob_hash, c.entries[i].blob_hash) << c.name;
      EXPECT_EQ(loaded->entries[i].byte_len, c.entries[i].byte_len) << c.name;
      EXPECT_EQ(loaded->entries[i].executable, c.entries[i].executable) << c.name;
    }
  }
}

TEST_F(StateManifestTest, LoadRefusesAlteredRowsOfAStoredState) {
  // Both values are bound for each statement, so each has to mention both parameters. The IS NOT
  // NULL terms are true for the bound values and do nothing but give the unused one a place.
  struct Case {
    const char* name;
    const char* sql;  // ?1 is the state's project, ?2 its chunk hash
  } cases[] = {
      {"manifest text altered by one byte",
       "UPDATE vellum_state_manifests SET manifest_json = replace(manifest_json, 'policy-v1', 'policy-v2') "
       "WHERE project_id = ?1 AND ?2 IS NOT NULL"},
      {"chunk row gone", "DELETE FROM vellum_state_manifest_chunks WHERE ?1 IS NOT NULL AND chunk_hash = ?2"},
      {"chunk text altered",
       "UPDATE vellum_state_manifest_chunks SET chunk_json = replace(chunk_json, 'false', 'true') "
       "WHERE ?1 IS NOT NULL AND chunk_hash = ?2"},
      {"chunk count altered",
       "UPDATE vellum_state_manifest_chunks SET entry_count = 2 WHERE ?1 IS NOT NULL AND chunk_hash = ?2"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string project = "p" + std::to_string(index);
    // Different content in each case gives each its own chunk. Chunk rows are shared across
    // projects, so with equal content the damage of one case would still be there for the next.
    const std::string content = "content " + std::to_string(index++);
    const StoredState state = stored(project, {file("a.txt", content)});
    // Works out the hash of the state's single chunk from its text, as the statements need it to
    // find the row.
    const std::string chunk = chunk_hash_of("[" + entry_json("a.txt", sha256_hex(content), content.size(), false) + "]");
    auto conn = db();
    SQLite::Statement damage(*conn, c.sql);
    damage.bind(1, project);
    damage.bind(2, chunk);
    // Exactly one row changed, which proves that the damage landed; a statement that matched
    // nothing would leave a good state behind.
    ASSERT_EQ(damage.exec(), 1) << c.name;
    auto loaded = store::load_manifest(*conn, project, state.state_root);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(error_of(loaded), StateStoreError::integrity_failed) << c.name;
  }
}

}  // namespace
}  // namespace pavo::state_test
