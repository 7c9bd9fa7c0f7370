// The ledger database and event ingestion: schema and version handling,
// input validation, chaining per project, replay versus conflict, damaged
// rows, and the lookups other subsystems use.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "core/hash.h"
#include "core/clock.h"
#include "core/home.h"
#include "ledger_fixture.h"
#include "sqlite_open_trace.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace fs = std::filesystem;
namespace vs = vellum_store;

// GoogleTest builds a new fixture object for each test, so each test gets its own home and starts
// from an empty ledger. Store calls take no path and find the ledger through the home in force,
// while the helpers and `RawDb` look at the same file from outside the store. That lets a test
// compare what the store answers with what really lies in the tables, or damage rows behind its
// back.
class VellumIngest : public ::testing::Test {
 protected:
  testing::TempHome home;

  // Reports a refusal but goes on, because GoogleTest's fatal checks can't be used in a function
  // that returns a value. The caller then gets an empty `StoredEvent`, so its own comparisons fail
  // as well. The error is read only when there is one, hence the condition inside the message.
  StoredEvent ingest_ok(const CanonicalEventInput& in) {
    auto stored = vs::ingest(in);
    EXPECT_TRUE(stored) << (stored ? "" : code(stored.error()));
    return stored ? *stored : StoredEvent{};
  }
  // Counts the rows of all projects together, on a connection of its own for each call. The path
  // is that of the fixture's home, also while a test has another `TempHome` in force.
  std::int64_t event_rows() {
    RawDb db(home.path());
    return db.count("SELECT COUNT(*) FROM vellum_events");
  }
};

TEST_F(VellumIngest, FirstOpenCreatesThePrivateDatabaseWithTheWholeSchema) {
  auto db = vs::open_connection();
  ASSERT_TRUE(db);
  // Lets go of the connection inside the result, so the file is inspected with no store handle
  // held by this test.
  db->reset();
  struct stat st {};
  ASSERT_EQ(::stat(ledger_path(home.path()).c_str(), &st), 0);
  // The mask drops the file type bits: a regular file of mode 0100600 leaves 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawDb raw(home.path());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  std::set<std::string> names;
  // SQLite lists objects it makes itself under names that begin with `sqlite_`, such as the
  // automatic indexes behind UNIQUE constraints. They are left out so the comparison covers just
  // what the schema declares. The type in front of the name tells a table from an index.
  for (const auto& row : raw.rows("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    names.insert(row[0]);
  }
  const std::set<std::string> expected = {
      "table:vellum_events",
      "index:idx_vellum_project_sequence",
      "index:idx_vellum_project_chain",
      "table:vellum_query_events",
      "table:vellum_query_refs",
      "table:vellum_query_meta",
      "index:idx_s5_project_sequence",
      "index:idx_s5_project_family_sequence",
      "index:idx_s5_project_actor_sequence",
      "index:idx_s5_project_thread_sequence",
      "index:idx_s5_project_result_sequence",
      "index:idx_s5_project_time_sequence",
      "index:idx_s5_target_sequence",
      "index:idx_s5_project_sequence_fields",
      "index:idx_s5_project_event_id_nocase",
      "index:idx_s5_project_event_hash_nocase",
      "index:idx_s5_project_action_nocase",
      "table:vellum_integrity_checkpoints",
      "index:idx_s6_checkpoint_project_sequence",
  };
  // The sets must be equal, so an extra object fails as surely as a missing one. A table or index
  // added to the schema has to be added to this list and to the total of 19 in the staging ledger
  // test.
  EXPECT_EQ(names, expected);
  // Reopening an up-to-date database is a no-op.
  ASSERT_TRUE(vs::open_connection());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
}

TEST_F(VellumIngest, ConnectionsOpenWithoutMutexAndSetTheirPragmasInOrder) {
  testing::expect_store_connection_settings([] { return vs::open_connection(); });
}

TEST(VellumDatabase, SchemaVersionsUpToThreeAreBroughtToThreeOthersRefused) {
  struct Case {
    std::string version;
    bool supported;
  };
  // SQLite reports 0 for a file whose version was never set, so that case stands for an empty
  // file. The value is a signed number, which is why -1 is possible and must be refused just as 4
  // is.
  for (const Case& c : std::vector<Case>{{"0", true}, {"1", true}, {"2", true}, {"4", false}, {"-1", false}}) {
    testing::TempHome fresh;
    // SQLite creates a missing file but not a missing folder, so the profile store is asked for
    // first and the raw connection below then has a place to put the ledger.
    ASSERT_TRUE(ProfileStore::for_current_user());
    {
      // The scope closes this connection before the store opens the file, so the store meets a
      // finished file that carries nothing but the version.
      RawDb raw(fresh.path(), false);
      raw.exec("PRAGMA user_version = " + c.version);
    }
    auto stored = vs::ingest(make_event("p", "e1"));
    RawDb raw(fresh.path());
    if (c.supported) {
      EXPECT_TRUE(stored) << c.version;
      EXPECT_EQ(raw.one("PRAGMA user_version"), "3") << c.version;
      EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events"), 1) << c.version;
    } else {
      // A refusal must leave the file as it was: the version keeps its value and `sqlite_master`
      // stays empty, which shows that the version is checked before any table is created.
      ASSERT_FALSE(stored) << c.version;
      EXPECT_EQ(error_of(stored), StoreError::vellum_version_unsupported) << c.version;
      EXPECT_EQ(raw.one("PRAGMA user_version"), c.version);
      EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master"), 0) << c.version;
      // The three operations answer different value types but share the error type, so their
      // errors can go through one loop. They show that the version check guards verification,
      // projection and checkpoints as well as ingestion.
      for (auto result : {vs::verify_project_full("p").error(), vs::ensure_query_projection("p").error(),
                          vs::create_integrity_checkpoint("p").error()}) {
        EXPECT_EQ(result, StoreError::vellum_version_unsupported) << c.version;
      }
    }
  }
}

// An index added after version 3 reaches a file of that version on its
// next open, with its rows, and the version stays for every reader of 3.
TEST(VellumDatabase, AVersionThreeFileGainsTheLaterIndexOnOpen) {
  testing::TempHome home;
  ASSERT_TRUE(vs::ingest(make_event("p", "e1")));
  ASSERT_TRUE(vs::ingest(make_event("p", "e2")));
  // Fills `vellum_query_events` with the two events. Without these rows a rebuilt index would be
  // empty, and the counts of 2 at the end could not show that it was filled.
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  const std::vector<std::string> later = {"idx_s5_project_sequence_fields", "idx_s5_project_event_id_nocase",
                                          "idx_s5_project_event_hash_nocase", "idx_s5_project_action_nocase"};
  {
    // A file from before the later indexes; below, one that lacks one of them.
    RawDb raw(home.path());
    // Dropping the indexes leaves `user_version` at 3, so the version number alone can't tell the
    // store that something is missing from this file.
    for (const std::string& name : later) raw.exec("DROP INDEX " + name);
    // The pattern finds the three names that end in `_nocase`; the fourth has another ending and
    // is named separately. A count of 0 proves that the next open has all four to restore.
    ASSERT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_s5_project_%_nocase' "
                        "OR name='idx_s5_project_sequence_fields'"),
              0);
  }
  // Any store operation opens the ledger, and the open is what restores the indexes. The DROP
  // below, which has no IF EXISTS, would fail if this one had not brought its index back.
  ASSERT_TRUE(vs::verify_project_quick("p"));
  {
    RawDb raw(home.path());
    // Now one index is missing and three are present. A check that looked at a single index to
    // judge the whole group could pass the first round and fail this one.
    raw.exec("DROP INDEX idx_s5_project_event_hash_nocase");
  }
  ASSERT_TRUE(vs::verify_project_quick("p"));
  RawDb raw(home.path());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "3");
  for (const std::string& name : later) {
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sqlite_master WHERE name='" + name + "'"), 1) << name;
    // INDEXED BY makes SQLite refuse the query when the index is absent or can't serve it, instead
    // of quietly scanning the table. A count of 2 therefore shows that the index exists and that
    // it holds the rows written before it was created.
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_query_events INDEXED BY " + name + " WHERE project_id='p'"), 2)
        << name;
  }
  // SQLite's own check compares index entries with table rows, and answers the single row `ok`
  // when it finds no disagreement.
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

TEST(VellumDatabase, UnusableStorageIsAStoreFailure) {
  {
    // Not a database.
    testing::TempHome home;
    ASSERT_TRUE(ProfileStore::for_current_user());
    // The file must have content: SQLite takes an empty file for a new database, whereas 4096
    // bytes of `x` lack the header that a database starts with.
    testing::write_file(ledger_path(home.path()), std::string(4096, 'x'));
    auto garbage = vs::ingest(make_event("p", "e1"));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(error_of(garbage), StoreError::vellum_store_failed);
  }
  // A home the profile store refuses (writable by others): nothing created.
  testing::TempHome open_home;
  // Replaces the whole mode instead of adding bits, so the folder is writable by everybody
  // whatever mode it was created with.
  fs::permissions(open_home.path(), fs::perms(0777), fs::perm_options::replace);
  auto refused = vs::ingest(make_event("p", "e1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_store_failed);
  EXPECT_FALSE(fs::exists(open_home.path() / ".corvana" / "pavo-connect" / "profiles" / "vellum.v1.sqlite3"));
}

TEST(VellumIngestInput, InvalidInputIsRefusedBeforeTheDatabaseIsOpened) {
  using Mutation = std::function<void(CanonicalEventInput&)>;
  // Each case changes one field of an input that is otherwise valid, so a refusal can be put down
  // to that field.
  struct Case {
    const char* name;
    Mutation mutate;
    bool valid;
  };
  // These lengths sit at a limit and one byte over it: identifiers may have 256 bytes, times and
  // the producer type 128. `recorded_at` accepts 128 letters, so it is checked as text and not as
  // a time. `occurred_at` is also parsed as a time, which is why only its too long form appears
  // with such filler.
  const std::string s256(256, 'x');
  const std::string s257(257, 'x');
  const std::string s128(128, 'x');
  const std::string s129(129, 'x');
  // Some values need a second look. U+0085 is a control character that takes two bytes, C2 85, so
  // a check of single bytes below 0x20 would miss it. The blank kind ends in E3 80 80, the
  // ideographic space, so blank goes beyond ASCII. The string with a NUL is given its length of 3,
  // since it would otherwise end after `a`. The lambdas hold the long strings by reference, so
  // those must outlive the table.
  const std::vector<Case> cases = {
      {"event_id 256 bytes", [&](auto& e) { e.event_id = s256; }, true},
      {"event_id 257 bytes", [&](auto& e) { e.event_id = s257; }, false},
      {"event_id empty", [](auto& e) { e.event_id = ""; }, false},
      {"event_id with tab", [](auto& e) { e.event_id = "a\tb"; }, false},
      {"project_id 257 bytes", [&](auto& e) { e.project_id = s257; }, false},
      {"project_id with U+0085", [](auto& e) { e.project_id = "p\xC2\x85"; }, false},
      {"project_id empty", [](auto& e) { e.project_id = ""; }, false},
      {"occurred_at 129 bytes", [&](auto& e) { e.occurred_at = s129; }, false},
      {"occurred_at with line feed", [](auto& e) { e.occurred_at = "17\n00"; }, false},
      {"recorded_at 128 bytes", [&](auto& e) { e.recorded_at = s128; }, true},
      {"recorded_at 129 bytes", [&](auto& e) { e.recorded_at = s129; }, false},
      {"recorded_at empty", [](auto& e) { e.recorded_at = ""; }, false},
      {"action 257 bytes", [&](auto& e) { e.action = s257; }, false},
      {"action with DEL", [](auto& e) { e.action = "a\x7F"; }, false},
      {"result Success", [](auto& e) { e.result = "Success"; }, false},
      {"result blocked", [](auto& e) { e.result = "blocked"; }, true},
      {"result empty", [](auto& e) { e.result = ""; }, false},
      {"sensitivity secret", [](auto& e) { e.sensitivity = "secret"; }, false},
      {"sensitivity public", [](auto& e) { e.sensitivity = "public"; }, true},
      {"producer_type 128 bytes", [&](auto& e) { e.identity.producer_type = s128; }, true},
      {"producer_type 129 bytes", [&](auto& e) { e.identity.producer_type = s129; }, false},
      {"producer_instance_id 257 bytes", [&](auto& e) { e.identity.producer_instance_id = s257; }, false},
      {"producer_event_id empty", [](auto& e) { e.identity.producer_event_id = ""; }, false},
      {"producer_event_id with NUL", [](auto& e) { e.identity.producer_event_id = std::string("a\0b", 3); }, false},
      // What the query projection could not convert never enters the ledger.
      {"producer not an object", [](auto& e) { e.producer = "WORKSPACE"; }, false},
      {"producer without kind", [](auto& e) { e.producer = Json{{"id", "x"}}; }, false},
      {"producer kind blank", [](auto& e) { e.producer = Json{{"kind", " \t\xE3\x80\x80"}}; }, false},
      {"producer kind not text", [](auto& e) { e.producer = Json{{"kind", 7}}; }, false},
      {"occurred_at zero", [](auto& e) { e.occurred_at = "0"; }, false},
      {"occurred_at not a time", [](auto& e) { e.occurred_at = "yesterday"; }, false},
      {"occurred_at month 13", [](auto& e) { e.occurred_at = "2024-13-01T00:00:00Z"; }, false},
      {"occurred_at RFC 3339", [](auto& e) { e.occurred_at = "2024-01-01T01:00:00+01:00"; }, true},
      {"actor any value", [](auto& e) { e.actor = Json::array({1, "x"}); }, true},
      {"string that is not UTF-8", [](auto& e) { e.actor = Json{{"id", std::string("\xFF")}}; }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own home, so no earlier case can have created the ledger file that the
    // refused ones must not bring into being.
    testing::TempHome fresh;
    CanonicalEventInput in = make_event("p", "e" + std::to_string(n++));
    c.mutate(in);
    auto stored = vs::ingest(in);
    if (c.valid) {
      EXPECT_TRUE(stored) << c.name;
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(error_of(stored), StoreError::vellum_invalid) << c.name;
      // The error alone would not show when the input was checked. The missing file does:
      // validation comes first, and a bad event costs no database work.
      EXPECT_FALSE(fs::exists(ledger_path(fresh.path()))) << c.name;
    }
  }
}

TEST_F(VellumIngest, CanonicalTextsAreLimitedToOneMebibyte) {
  const std::size_t limit = vs::kMaxCanonicalBytes;
  // Pads the actor so that the chosen canonical text has exactly `size` bytes.
  auto sized = [](std::string id, std::size_t size, bool immutable) {
    CanonicalEventInput in = make_event("p", id);
    in.actor = Json{{"kind", "user"}, {"pad", ""}};
    auto measure = [&] {
      // The 64 zeros stand in for the predecessor. A real hash is also 64 characters long, so the
      // measured size holds wherever in the chain the event lands.
      auto text = immutable ? vs::canonical_json(vs::immutable_value(in, std::string(64, '0')))
                            : vs::canonical_json(vs::truth_value(in));
      return text->size();
    };
    // Measures the text with an empty pad, then fills the difference. Each `x` adds exactly one
    // byte because JSON does not escape it: with a base of 600 and a wanted size of 1000000, the
    // pad gets 999400 of them. The second measurement confirms the result.
    const std::size_t base = measure();
    in.actor["pad"] = std::string(size - base, 'x');
    EXPECT_EQ(measure(), size);
    return in;
  };
  struct Case {
    const char* name;
    CanonicalEventInput input;
    bool valid;
  };
  // Both texts are bound by the limit. The immutable text is the truth plus the `integrity`
  // member, which adds 100 bytes: 99 for the member with its 64 digit hash and 1 for the comma. So
  // a truth exactly at the limit is still refused, and the longest event that fits is the one
  // whose immutable text has exactly `limit` bytes.
  std::vector<Case> cases;
  cases.push_back({"truth over the limit", sized("a", limit + 1, false), false});
  cases.push_back({"truth at the limit, immutable over it", sized("b", limit, false), false});
  cases.push_back({"immutable exactly at the limit", sized("c", limit, true), true});
  cases.push_back({"immutable one byte over", sized("d", limit + 1, true), false});
  for (const auto& c : cases) {
    // The first cases are refused before a ledger exists, so it is opened here to give
    // `event_rows` a table to count. If the open fails, -1 makes the later comparison fail instead
    // of passing by chance.
    const std::int64_t before = vs::open_connection() ? event_rows() : -1;
    auto stored = vs::ingest(c.input);
    if (c.valid) {
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(stored->canonical_immutable_json.size(), limit);
    } else {
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(error_of(stored), StoreError::vellum_invalid) << c.name;
      EXPECT_EQ(event_rows(), before) << c.name;
    }
  }
}

// Every reader of stored events parses the truth with the strict reader's
// nesting limit of 512; ingestion takes no event those readers could not
// read back, or one value would break the project's history for good.
TEST_F(VellumIngest, EventsNestedBeyondTheReadersLimitAreRefused) {
  // The truth object, `target_refs` and the reference hold three levels; the
  // reference's `range` then nests `arrays` more.
  auto nested = [](std::string id, int arrays) {
    CanonicalEventInput in = make_event("p", id);
    Json range = Json::array();
    // Starts at 1 because `range` is already one array. With `arrays` at 509 the loop wraps it 508
    // times, and the 3 levels around it bring the depth to exactly 512. With 510 the depth is 513,
    // one too many.
    for (int i = 1; i < arrays; ++i) range = Json::array({std::move(range)});
    in.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "a.txt"}, {"range", std::move(range)}}};
    return in;
  };
  // A refused event does not create the ledger, so it is created here for the row count after the
  // refusal.
  ASSERT_TRUE(vs::open_connection());
  auto refused = vs::ingest(nested("deep", 510));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_invalid);
  EXPECT_EQ(event_rows(), 0);
  ASSERT_TRUE(vs::ingest(nested("deepest-readable", 509)));
  // The deepest event that is accepted must also pass through the code that reads it back: both
  // verifications here, then the projection and the checkpoint.
  for (auto verified : {vs::verify_project_full("p"), vs::verify_project_quick("p")}) {
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("-");
  }
  EXPECT_TRUE(vs::ensure_query_projection("p"));
  EXPECT_TRUE(vs::create_integrity_checkpoint("p"));
}

TEST_F(VellumIngest, EachProjectHasItsOwnChainFromTheGenesisPredecessor) {
  const std::string genesis(64, '0');
  std::vector<StoredEvent> a, b;
  // The two projects take turns so that the order of insertion and the chain positions drift
  // apart. The third event of `alpha` follows the first of `beta` in `sequence`, yet its chain
  // position counts only the events of `alpha`.
  a.push_back(ingest_ok(make_event("alpha", "1")));
  b.push_back(ingest_ok(make_event("beta", "1")));
  a.push_back(ingest_ok(make_event("alpha", "2")));
  a.push_back(ingest_ok(make_event("alpha", "3")));
  b.push_back(ingest_ok(make_event("beta", "2")));

  // Index 0 must name the 64 zeros as its predecessor, and each later event the hash of the one
  // before it in its own project. A link across projects would show up here.
  for (const auto* chain : {&a, &b}) {
    for (std::size_t i = 0; i < chain->size(); ++i) {
      const StoredEvent& e = (*chain)[i];
      EXPECT_EQ(e.chain_position, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(e.predecessor_hash, i == 0 ? genesis : (*chain)[i - 1].event_hash);
      EXPECT_TRUE(pavo::hash::valid_hash_text(e.event_hash));
    }
  }
  EXPECT_EQ(a[0].project_id, "alpha");
  EXPECT_EQ(b[1].project_id, "beta");
  // `sequence` runs over both projects in insertion order.
  const std::vector<std::int64_t> order = {a[0].sequence, b[0].sequence, a[1].sequence, a[2].sequence,
                                           b[1].sequence};
  // Only a rising order is required, not steps of one, so gaps in `sequence` would be no failure.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_GT(order[i], order[i - 1]);

  // What ingest answered is what was stored, and the stored texts hash.
  RawDb raw(home.path());
  const auto row = raw.rows("SELECT sequence, project_id, chain_position, predecessor_hash, event_hash, "
                            "canonical_immutable_json, truth_json, occurred_at, recorded_at FROM vellum_events "
                            "WHERE event_id='alpha/2'")[0];
  // `RawDb` hands out columns as text, so the number is turned into text for the comparison. The
  // indexes follow the SELECT list: 3 and 4 are the hashes, 5 the immutable text and 6 the truth.
  EXPECT_EQ(row[0], std::to_string(a[1].sequence));
  EXPECT_EQ(row[3], a[1].predecessor_hash);
  EXPECT_EQ(row[4], a[1].event_hash);
  EXPECT_EQ(row[5], a[1].canonical_immutable_json);
  EXPECT_EQ(row[6], *vs::canonical_json(vs::truth_value(make_event("alpha", "2"))));
  // The expected text is built from a fresh input and the hash of the first `alpha` event, not
  // from what ingest answered, so it checks the stored row independently.
  EXPECT_EQ(row[5], *vs::canonical_json(vs::immutable_value(make_event("alpha", "2"), a[0].event_hash)));
  EXPECT_EQ(check_all_hashes(home.path()), 5u);
}

// The immutable text is the serialised immutable object whatever the truth
// holds: plain ASCII (read by the quick scan), escapes, text beyond ASCII,
// floats, negative and long integers, deep nesting (serialised in full).
TEST_F(VellumIngest, StoredImmutableTextsAreTheSerialisedImmutableObject) {
  struct Case {
    const char* name;
    std::function<void(CanonicalEventInput&)> shape;
  };
  // `big` is above 9223372036854775807 and so fits only an unsigned 64 bit integer. The nested
  // case starts from one array and wraps it 70 times, making 71. The last case has an empty member
  // name, which is valid JSON and must survive like any other name.
  const std::vector<Case> cases = {
      {"plain", [](CanonicalEventInput&) {}},
      {"escapes", [](CanonicalEventInput& in) { in.action = "say \"hi\"\\now"; }},
      {"beyond ASCII", [](CanonicalEventInput& in) { in.target_refs[0]["ref"] = "d\u00e9j\u00e0/\U0001F600.txt"; }},
      {"numbers", [](CanonicalEventInput& in) {
         in.actor = Json{{"kind", "user"}, {"n", -12}, {"big", 12345678901234567890ull}, {"f", 0.5}};
       }},
      {"nested", [](CanonicalEventInput& in) {
         Json deep = Json::array({1});
         for (int i = 0; i < 70; ++i) deep = Json::array({std::move(deep)});
         in.relations = {Json{{"kind", "x"}, {"deep", std::move(deep)}}};
       }},
      {"empty members", [](CanonicalEventInput& in) { in.producer = Json{{"kind", "W"}, {"", Json::object()}}; }},
  };
  // Each shape appears twice, once per project, because single calls and batches both have to
  // produce the same text. Six shapes make twelve events.
  std::vector<CanonicalEventInput> events;
  for (const auto& c : cases) {
    for (const char* project : {"single", "batch"}) {
      CanonicalEventInput in = make_event(project, c.name);
      c.shape(in);
      events.push_back(std::move(in));
    }
  }
  std::vector<CanonicalEventInput> batch_events;
  std::vector<StoredEvent> stored;
  for (const auto& in : events) {
    if (in.project_id == "single") stored.push_back(ingest_ok(in));
    else batch_events.push_back(in);
  }
  const vs::IngestBatch batch = vs::ingest_all(batch_events);
  ASSERT_FALSE(batch.error);
  // The input list alternates between the two projects, while the answers lie in two lists that
  // each keep the input order. One counter per list therefore finds the answer that belongs to an
  // event.
  std::size_t single = 0, batched = 0;
  for (const auto& in : events) {
    const StoredEvent& e = in.project_id == "single" ? stored[single++] : batch.stored[batched++];
    // Uses the predecessor from the answer, so this line checks the text alone. Whether that
    // predecessor is the right one is left to the verification of both chains at the end.
    EXPECT_EQ(e.canonical_immutable_json, *vs::canonical_json(vs::immutable_value(in, e.predecessor_hash)))
        << in.event_id;
    EXPECT_EQ(e.event_hash, vs::event_hash(e.predecessor_hash, e.canonical_immutable_json)) << in.event_id;
  }
  EXPECT_EQ(check_all_hashes(home.path()), events.size());
  for (const char* project : {"single", "batch"}) {
    EXPECT_EQ(vs::verify_project_full(project)->status, "VERIFIED") << project;
  }
}

// Two known events and the checkpoint over them, against texts and hashes
// worked out by hand from the event and checkpoint recipes: the first in
// plain ASCII, the second with escapes, text beyond ASCII, a raw line
// separator and U+007F, key order ties and numbers at their limits.
TEST_F(VellumIngest, KnownEventsAndTheirCheckpointHaveKnownTextsAndHashes) {
  CanonicalEventInput plain = make_event("golden", "1");
  CanonicalEventInput odd = make_event("golden", "2");
  // The offset and the four digits of the fraction must come through as sent: the time is checked
  // on entry but stored unchanged.
  odd.occurred_at = "2024-01-01T00:00:00.1234+01:30";
  odd.action = "say \"hi\"\\now";
  odd.target_refs = {
      Json{{"kind", "workspace_path"}, {"ref", "d\u00e9j\u00e0/\U0001F600\t.txt"}, {"room_lease_id", nullptr}}};
  // Keys are sorted by their bytes, so the text lists them as `Z`, `a`, `a_b`, `ab`, `kind`, `n`,
  // `é`. The underscore, 0x5F, sorts before `b`, 0x62, and the first byte of `é`, 0xC3, comes
  // after all ASCII letters. Among the numbers, 1.5e300 gains a plus sign in its exponent, 10.0
  // keeps its fraction, and the two integers are the largest unsigned and the smallest signed ones
  // of 64 bits.
  odd.actor = Json{{"kind", "user"},
                   {"\u00e9", 1},
                   {"ab", true},
                   {"a_b", nullptr},
                   {"a", Json::array({1.5e300, -0.5, 10.0})},
                   {"Z", 18446744073709551615ull},
                   {"n", std::numeric_limits<std::int64_t>::min()}};
  odd.evidence_refs = {Json{{"kind", "note"}, {"ref", "\x1f\u2028\x7f/\b"}}};
  struct Case {
    CanonicalEventInput input;
    std::string truth;
    std::string immutable;
    std::string hash;
  };
  // The texts are literals, so a change in key order, number format or escaping can't slip into
  // both sides of the comparison. The hash covers the immutable text: one changed byte changes it,
  // and with it the predecessor of the next event. The second text shows that link, as its
  // `predecessor_hash` is the expected hash of the first.
  const std::vector<Case> cases = {
      {plain,
       "{\"action\":\"workspace.file_created\",\"actor\":{\"id\":\"local\","
       "\"kind\":\"user\"},\"artifact_refs\":[],\"event_id\":\"golden/1\","
       "\"evidence_refs\":[],\"occurred_at\":\"1700000000000\",\"producer\":{\"instance\":\"instance-1\","
       "\"kind\":\"WORKSPACE_WATCHER\"},\"project_id\":\"golden\",\"recorded_at\":\"1700000000001\","
       "\"relations\":[],\"result\":\"success\",\"schema_version\":\"z88_vellum_event_v0\","
       "\"sensitivity\":\"internal\",\"state_refs\":[],\"target_refs\":[{\"kind\":\"workspace_path\","
       "\"ref\":\"src/1.txt\"}]}",
       "{\"action\":\"workspace.file_created\",\"actor\":{\"id\":\"local\","
       "\"kind\":\"user\"},\"artifact_refs\":[],\"event_id\":\"golden/1\","
       "\"evidence_refs\":[],\"integrity\":{"
       "\"predecessor_hash\":\"0000000000000000000000000000000000000000000000000000000000000000\"},"
       "\"occurred_at\":\"1700000000000\",\"producer\":{\"instance\":\"instance-1\","
       "\"kind\":\"WORKSPACE_WATCHER\"},\"project_id\":\"golden\",\"recorded_at\":\"1700000000001\","
       "\"relations\":[],\"result\":\"success\",\"schema_version\":\"z88_vellum_event_v0\","
       "\"sensitivity\":\"internal\",\"state_refs\":[],\"target_refs\":[{\"kind\":\"workspace_path\","
       "\"ref\":\"src/1.txt\"}]}",
       "fc6cf557c364e0800db4cff6dc87d39e3bf9d2380711ec6602fe8c569f0bfb06"},
      {odd,
       "{\"action\":\"say \\\"hi\\\"\\\\now\",\"actor\":{\"Z\":18446744073709551615,"
       "\"a\":[1.5e+300,-0.5,10.0],\"a_b\":null,\"ab\":true,\"kind\":\"user\","
       "\"n\":-9223372036854775808,\"\xc3\xa9\":1},\"artifact_refs\":[],"
       "\"event_id\":\"golden/2\",\"evidence_refs\":[{\"kind\":\"note\","
       "\"ref\":\"\\u001f\xe2\x80\xa8\x7f/\\b\"}],\"occurred_at\":\"2024-01-01T00:00:00.1234+01:30\","
       "\"producer\":{\"instance\":\"instance-1\",\"kind\":\"WORKSPACE_WATCHER\"},"
       "\"project_id\":\"golden\",\"recorded_at\":\"1700000000001\","
       "\"relations\":[],\"result\":\"success\",\"schema_version\":\"z88_vellum_event_v0\","
       "\"sensitivity\":\"internal\",\"state_refs\":[],\"target_refs\":[{\"kind\":\"workspace_path\","
       "\"ref\":\"d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80\\t.txt\",\"room_lease_id\":null}]}",
       "{\"action\":\"say \\\"hi\\\"\\\\now\",\"actor\":{\"Z\":18446744073709551615,"
       "\"a\":[1.5e+300,-0.5,10.0],\"a_b\":null,\"ab\":true,\"kind\":\"user\","
       "\"n\":-9223372036854775808,\"\xc3\xa9\":1},\"artifact_refs\":[],"
       "\"event_id\":\"golden/2\",\"evidence_refs\":[{\"kind\":\"note\","
       "\"ref\":\"\\u001f\xe2\x80\xa8\x7f/\\b\"}],\"integrity\":{"
       "\"predecessor_hash\":\"fc6cf557c364e0800db4cff6dc87d39e3bf9d2380711ec6602fe8c569f0bfb06\"},"
       "\"occurred_at\":\"2024-01-01T00:00:00.1234+01:30\",\"producer\":{\"instance\":\"instance-1\","
       "\"kind\":\"WORKSPACE_WATCHER\"},\"project_id\":\"golden\",\"recorded_at\":\"1700000000001\","
       "\"relations\":[],\"result\":\"success\",\"schema_version\":\"z88_vellum_event_v0\","
       "\"sensitivity\":\"internal\",\"state_refs\":[],\"target_refs\":[{\"kind\":\"workspace_path\","
       "\"ref\":\"d\xc3\xa9j\xc3\xa0/\xf0\x9f\x98\x80\\t.txt\",\"room_lease_id\":null}]}",
       "1909d701a67e6504f2052ecd14f1b13d6b1fe6a30c47ba88164e0519ddfcc693"},
  };
  std::string predecessor(64, '0');
  for (const auto& c : cases) {
    const StoredEvent stored = ingest_ok(c.input);
    EXPECT_EQ(stored.predecessor_hash, predecessor) << c.input.event_id;
    EXPECT_EQ(stored.canonical_immutable_json, c.immutable) << c.input.event_id;
    EXPECT_EQ(stored.event_hash, c.hash) << c.input.event_id;
    RawDb raw(home.path());
    EXPECT_EQ(raw.one("SELECT truth_json FROM vellum_events WHERE event_id=" + sql_text(c.input.event_id)),
              c.truth);
    // Moves on with the literal hash and not the stored one, so the second event is also held
    // against a known value.
    predecessor = c.hash;
  }

  // Holds the clock still while the checkpoint is made, so whatever is derived from the time
  // repeats from run to run and can be compared with literals.
  auto checkpoint = testing::run_with(testing::with_clock(testing::fixed_clock(1700000000123)),
                                      [] { return vs::create_integrity_checkpoint("golden"); });
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->checkpoint_id, "checkpoint:0c74d31770a3e4be1aebea594e2922ef12b683cae68b0054bca6cc69a2c7b78d");
  EXPECT_EQ(checkpoint->checkpoint_hash, "45a8b58ac4728ec5d9696156e0610926a376fb3b38100382ac0ec83c56fd0490");
}

// A batch stores what the same calls one by one store: positions, chains,
// hashes and texts, replays inside the batch included.
TEST_F(VellumIngest, ABatchStoresWhatSeparateCallsStore) {
  // The fourth event repeats the first. It has to be answered with the event stored earlier in the
  // same batch, before that batch has returned.
  std::vector<CanonicalEventInput> events = {make_event("alpha", "1"), make_event("beta", "1"),
                                             make_event("alpha", "2"), make_event("alpha", "1"),
                                             make_event("alpha", "3")};
  std::vector<StoredEvent> one_by_one;
  {
    // While `other` lives, store calls go to its ledger. The end of the scope puts the fixture's
    // home back in force, so the batch below starts from an empty ledger just as the separate
    // calls did and can be compared with them field by field.
    testing::TempHome other;
    for (const auto& e : events) one_by_one.push_back(ingest_ok(e));
  }
  const vs::IngestBatch batch = vs::ingest_all(events);
  EXPECT_FALSE(batch.error);
  EXPECT_EQ(batch.stored, one_by_one);
  // Five events were answered but four rows stored, because the replay adds none.
  EXPECT_EQ(event_rows(), 4);
  EXPECT_EQ(check_all_hashes(home.path()), 4u);
  EXPECT_EQ(vs::verify_project_full("alpha")->status, "VERIFIED");
  // Later single calls continue the chains the batch left.
  EXPECT_EQ(ingest_ok(make_event("alpha", "4")).predecessor_hash, one_by_one[4].event_hash);
  // An empty batch is allowed and answers an empty list.
  EXPECT_TRUE(vs::ingest_all({}).stored.empty());
}

// A batch of hundreds of events (written with a cache of its own) stores
// what separate calls store, and a failure late in it keeps every event
// before it.
TEST_F(VellumIngest, ALargeBatchStoresWhatSeparateCallsStoreUpToItsFirstFailure) {
  std::vector<CanonicalEventInput> events;
  // Every third event goes to `beta`, which gives it 200 events and `alpha` 400. A batch thus has
  // to keep two chain heads apart while switching between them throughout.
  for (int i = 0; i < 600; ++i) events.push_back(make_event(i % 3 == 0 ? "beta" : "alpha", std::to_string(i)));
  std::vector<StoredEvent> one_by_one;
  {
    testing::TempHome other;
    for (const auto& e : events) one_by_one.push_back(ingest_ok(e));
  }
  CanonicalEventInput invalid = make_event("alpha", "bad");
  invalid.result = "maybe";
  // Puts the bad event between the first 400 and the remaining 200, so there is work on both sides
  // of it: what must be kept and what must not be reached.
  std::vector<CanonicalEventInput> with_failure(events.begin(), events.begin() + 400);
  with_failure.push_back(invalid);
  with_failure.insert(with_failure.end(), events.begin() + 400, events.end());

  const vs::IngestBatch failed = vs::ingest_all(with_failure);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(*failed.error, StoreError::vellum_invalid);
  ASSERT_EQ(failed.stored.size(), 400u);
  // `one_by_one` holds 600 events, and only its first 400 are compared because the range on the
  // left sets the length.
  EXPECT_TRUE(std::equal(failed.stored.begin(), failed.stored.end(), one_by_one.begin()));
  EXPECT_EQ(event_rows(), 400);

  // Takes up the list where the failure stopped it. The answers must equal those of the separate
  // calls from index 400 on, so the refused event can't have used a place in the chain or altered
  // a later hash.
  const vs::IngestBatch rest = vs::ingest_all(std::span(events).subspan(400));
  ASSERT_FALSE(rest.error);
  EXPECT_TRUE(std::equal(rest.stored.begin(), rest.stored.end(), one_by_one.begin() + 400));
  EXPECT_EQ(check_all_hashes(home.path()), events.size());
  for (const char* project : {"alpha", "beta"}) EXPECT_EQ(vs::verify_project_full(project)->status, "VERIFIED");
}

// The first failure stops a batch: the events before it are stored, it and
// those after are not, as when the calls are made one by one.
TEST_F(VellumIngest, ABatchStopsAtItsFirstFailureKeepingWhatCameBefore) {
  ingest_ok(make_event("p", "e1"));
  // Same identity and event id as the stored event but another action: valid in itself, and
  // refused only because of what the ledger already holds. The `invalid` event fails on its own
  // content, so the two cases stop a batch for different reasons.
  CanonicalEventInput conflicting = make_event("p", "e1");
  conflicting.action = "workspace.file_removed";
  CanonicalEventInput invalid = make_event("p", "e9");
  invalid.result = "maybe";
  struct Case {
    const char* name;
    CanonicalEventInput failing;
    StoreError error;
  };
  const std::vector<Case> cases = {{"conflict", conflicting, StoreError::vellum_integrity_conflict},
                                   {"invalid", invalid, StoreError::vellum_invalid}};
  int n = 0;
  for (const auto& c : cases) {
    // New names for each round. With the same names, the second round would find the first event
    // already stored, and its counts would prove nothing about that batch.
    const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
    ++n;
    const vs::IngestBatch batch = vs::ingest_all(std::vector{make_event("p", a), c.failing, make_event("p", b)});
    ASSERT_TRUE(batch.error) << c.name;
    EXPECT_EQ(*batch.error, c.error) << c.name;
    ASSERT_EQ(batch.stored.size(), 1u) << c.name;
    RawDb raw(home.path());
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events WHERE event_id='p/" + a + "'"), 1) << c.name;
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events WHERE event_id='p/" + b + "'"), 0) << c.name;
  }
  // One event from the start and the first event of each of the two batches make 3.
  EXPECT_EQ(event_rows(), 3);
  EXPECT_EQ(vs::verify_project_full("p")->status, "VERIFIED");
}

TEST_F(VellumIngest, ReplayReturnsTheStoredEventAndConflictsAreRefused) {
  const StoredEvent first = ingest_ok(make_event("p", "e1"));
  ingest_ok(make_event("p", "e2"));

  // A retry with a later recorded time is the same event.
  CanonicalEventInput retry = make_event("p", "e1");
  // `recorded_at` is part of the truth text, so a replay can't be recognised by comparing whole
  // texts: this field has to be left out. The answer keeps the first time, as the row check below
  // confirms.
  retry.recorded_at = "1800000000000";
  EXPECT_EQ(ingest_ok(retry), first);
  // Member order inside references does not matter either.
  CanonicalEventInput reordered = make_event("p", "e1");
  reordered.target_refs = {Json::parse(R"({"ref":"src/e1.txt","kind":"workspace_path"})")};
  EXPECT_EQ(ingest_ok(reordered), first);
  EXPECT_EQ(event_rows(), 2);
  RawDb raw(home.path());
  EXPECT_EQ(raw.one("SELECT recorded_at FROM vellum_events WHERE event_id='p/e1'"), "1700000000001");

  using Mutation = std::function<void(CanonicalEventInput&)>;
  struct Case {
    const char* name;
    Mutation mutate;
  };
  // The producer identity and the event id both name an event and must agree. A known identity
  // with the fresh id `p/fresh` is refused, and so is the known id under a new identity. The
  // project case shows that this holds over the whole ledger and not per project: the same event
  // can't be sent again to `q`.
  const std::vector<Case> conflicts = {
      {"another action", [](auto& e) { e.action = "workspace.file_removed"; }},
      {"another project", [](auto& e) { e.project_id = "q"; }},
      {"another occurred_at", [](auto& e) { e.occurred_at = "1700000000002"; }},
      {"another result", [](auto& e) { e.result = "failed"; }},
      {"reference order changed", [](auto& e) { e.target_refs.push_back(Json{{"kind", "x"}, {"ref", "y"}}); }},
      {"another event id", [](auto& e) { e.event_id = "p/fresh"; }},
      {"new identity reusing an event id", [](auto& e) { e.identity.producer_event_id = "e9"; }},
      {"new instance reusing an event id", [](auto& e) { e.identity.producer_instance_id = "other"; }},
  };
  for (const auto& c : conflicts) {
    CanonicalEventInput in = make_event("p", "e1");
    c.mutate(in);
    auto stored = vs::ingest(in);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(error_of(stored), StoreError::vellum_integrity_conflict) << c.name;
  }
  // None of the refused events left a row, and the two stored ones still hash.
  EXPECT_EQ(event_rows(), 2);
  EXPECT_EQ(check_all_hashes(home.path()), 2u);
}

TEST_F(VellumIngest, WriteEventReplayedWithLeaseProvenanceIsTheStoredEvent) {
  CanonicalEventInput write = make_event("p", "w1");
  write.identity.producer_type = "PAVO_WRITE";
  write.producer = Json{{"kind", "PAVO_WRITE"}};
  const StoredEvent stored = ingest_ok(write);

  // The same write as before, now with the lease named twice: as `room_lease_id` in the target
  // reference and as an evidence reference. It counts as a replay, and the answer is the event
  // stored without the lease.
  CanonicalEventInput leased = write;
  leased.target_refs = {Json{{"kind", "workspace_path"}, {"ref", "src/w1.txt"}, {"room_lease_id", "L1"}}};
  leased.evidence_refs = {Json{{"kind", "room_lease"}, {"ref", "L1"}}};
  EXPECT_EQ(ingest_ok(leased), stored);

  // The other direction is a conflict.
  CanonicalEventInput leased_first = leased;
  // Identity and event id both move to `w2`, which makes this a new event instead of another
  // replay of the first. The file named in the reference stays the same for it and for `bare`, so
  // the lease is all that differs between the two.
  leased_first.identity.producer_event_id = "w2";
  leased_first.event_id = "p/w2";
  ingest_ok(leased_first);
  CanonicalEventInput bare = write;
  bare.identity.producer_event_id = "w2";
  bare.event_id = "p/w2";
  auto refused = vs::ingest(bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_integrity_conflict);
}

TEST_F(VellumIngest, DamagedStoredRowsAreIntegrityFailures) {
  ingest_ok(make_event("p", "e1"));
  ingest_ok(make_event("p", "e2"));
  ingest_ok(make_event("other", "e1", "instance-2"));
  {
    RawDb raw(home.path());
    // Upper case keeps the value of the hash but not its valid form, which has lower case letters
    // only. An ingest into `p` needs this hash as the predecessor of the new event, so it has to
    // stop here instead of building on a damaged head.
    raw.exec("UPDATE vellum_events SET event_hash=upper(event_hash) WHERE event_id='p/e2'");
  }
  // The head of `p` is damaged: every later ingest there fails, others go on.
  auto next = vs::ingest(make_event("p", "e3"));
  ASSERT_FALSE(next);
  EXPECT_EQ(error_of(next), StoreError::vellum_integrity_failed);
  // Shows that the damage is confined: the head of `other` is sound, so its chain goes on.
  EXPECT_TRUE(vs::ingest(make_event("other", "e2", "instance-2")));
  // A replay there is still the stored event.
  auto again = vs::ingest(make_event("p", "e1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chain_position, 1);

  // A stored truth that is not JSON cannot be compared on replay.
  {
    RawDb raw(home.path());
    // The replay worked a moment ago, so the failures that follow come from this change alone.
    // They must be reported as damage: not as a conflict by ingest, and not as an absent event by
    // the lookup.
    raw.exec("UPDATE vellum_events SET truth_json='{not json' WHERE event_id='p/e1'");
  }
  auto replay = vs::ingest(make_event("p", "e1"));
  ASSERT_FALSE(replay);
  EXPECT_EQ(error_of(replay), StoreError::vellum_integrity_failed);
  auto lookup = vs::event_truth_for_producer_identity("WORKSPACE_WATCHER", "instance-1", "p/e1");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(error_of(lookup), StoreError::vellum_integrity_failed);

  // A chain position at the end of the signed range cannot be followed.
  {
    RawDb raw(home.path());
    // This row is the head of `other`, and the next event would need its position plus one.
    // 9223372036854775807 is the largest signed 64 bit integer, so the sum does not exist and the
    // ingest has to refuse.
    raw.exec("UPDATE vellum_events SET chain_position=9223372036854775807 WHERE event_id='other/e2'");
  }
  auto overflow = vs::ingest(make_event("other", "e3", "instance-2"));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(error_of(overflow), StoreError::vellum_integrity_failed);
}

TEST_F(VellumIngest, TruthLookupByProducerIdentity) {
  // The answer has two layers: the outer one says whether the lookup worked, the inner one whether
  // there is such an event. An unknown identity is a success with nothing in it.
  auto none = vs::event_truth_for_producer_identity("WORKSPACE_WATCHER", "instance-1", "p/e1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const CanonicalEventInput in = make_event("p", "e1");
  ingest_ok(in);
  auto found = vs::event_truth_for_producer_identity("WORKSPACE_WATCHER", "instance-1", "p/e1");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  // Compares JSON values and not texts, so the layout of the stored text plays no part.
  EXPECT_EQ(**found, vs::truth_value(in));

  struct Case {
    std::string type, instance, id;
  };
  // The limits are those of ingestion: 128 bytes for the type, 256 for the instance, no empty part
  // and no control characters. An identity that could not have been stored is refused instead of
  // being answered as not found.
  for (const Case& c : std::vector<Case>{{std::string(129, 't'), "i", "e"},
                                         {"t", std::string(257, 'i'), "e"},
                                         {"t", "i", ""},
                                         {"t\n", "i", "e"}}) {
    auto r = vs::event_truth_for_producer_identity(c.type, c.instance, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), StoreError::vellum_invalid);
  }
}

TEST_F(VellumIngest, RecentRestoreEventsNewestFirst) {
  auto restore = [&](std::string project, std::string id, std::string action) {
    CanonicalEventInput in = make_event(project, id);
    in.identity.producer_type = "PAVO_RESTORE";
    in.action = std::move(action);
    return ingest_ok(in);
  };
  const StoredEvent r1 = restore("p", "r1", "restore.completed");
  // The action must begin with `restore.`, in upper or lower case. `restored` lacks the dot and is
  // left out, while `Restore.done` and `RESTORE.undo_blocked` count. The same action in `q` must
  // not show up for `p`.
  restore("p", "x1", "restored");
  restore("q", "r1q", "restore.completed");
  const StoredEvent r2 = restore("p", "r2", "Restore.done");
  ingest_ok(make_event("p", "w1"));
  const StoredEvent r3 = restore("p", "r3", "RESTORE.undo_blocked");

  // Three events match, so a limit of 2 has to drop the oldest: the answer is `r3`, then `r2`.
  auto two = vs::recent_restore_events("p", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].sequence, r3.sequence);
  EXPECT_EQ((*two)[0].event_hash, r3.event_hash);
  EXPECT_EQ((*two)[0].truth["action"], "RESTORE.undo_blocked");
  EXPECT_EQ((*two)[1].sequence, r2.sequence);
  // 512 is the largest limit accepted. Fewer matches than the limit simply make a shorter list.
  auto all = vs::recent_restore_events("p", 512);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].sequence, r1.sequence);
  auto empty = vs::recent_restore_events("nobody", 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The values just outside the accepted range of 1 to 512. They are refused, not clamped to the
  // nearest limit.
  for (std::uint64_t bad : {0ull, 513ull}) {
    auto r = vs::recent_restore_events("p", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r), StoreError::vellum_invalid);
  }
  auto bad_project = vs::recent_restore_events(std::string(257, 'p'), 5);
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(error_of(bad_project), StoreError::vellum_invalid);
}

TEST_F(VellumIngest, EventsReferencingAWorkspaceCheckpoint) {
  const std::string cp(64, 'c');
  const std::string other(64, 'd');
  auto with_refs = [&](std::string id, JsonList state, JsonList evidence) {
    CanonicalEventInput in = make_event("p", id);
    in.state_refs = std::move(state);
    in.evidence_refs = std::move(evidence);
    return ingest_ok(in);
  };
  const Json ref = Json{{"kind", "workspace_checkpoint"}, {"ref", cp}};
  // Names the checkpoint in both lists but must be answered once, since the lookup lists events
  // and not references.
  const StoredEvent both = with_refs("both", {ref}, {ref});
  with_refs("other", {Json{{"kind", "workspace_checkpoint"}, {"ref", other}}}, {});
  // The state reference has the right value under another kind and does not count; this event is
  // listed for its evidence reference alone.
  const StoredEvent evidence = with_refs("evidence", {Json{{"kind", "state"}, {"ref", cp}}}, {ref});
  with_refs("wrong_kind", {Json{{"kind", "workspace_path"}, {"ref", cp}}}, {});
  // The value sits under `id`, and only `ref` names a checkpoint.
  with_refs("id_not_ref", {Json{{"kind", "workspace_checkpoint"}, {"id", cp}}}, {});
  CanonicalEventInput elsewhere = make_event("q", "elsewhere");
  elsewhere.state_refs = {ref};
  ingest_ok(elsewhere);

  auto hashes = vs::event_hashes_for_workspace_checkpoint("p", cp);
  ASSERT_TRUE(hashes);
  // Hashes come in chain order, so `both` is before `evidence`. The other checkpoint, the wrong
  // kind, the wrong member and the other project are all absent.
  EXPECT_EQ(*hashes, (std::vector<std::string>{both.event_hash, evidence.event_hash}));

  std::string upper = cp;
  // One upper case letter is enough for a refusal: the form of the argument is checked, so a
  // misspelt checkpoint isn't mistaken for one that no event names.
  upper[0] = 'C';
  auto refused = vs::event_hashes_for_workspace_checkpoint("p", upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), StoreError::vellum_invalid);
}


// Appends a row to the project's chain as another program writing the same
// file would (outside this process's ingestion), with the truth text given.
std::string append_row(RawDb& raw, const std::string& project, const std::string& id, const std::string& truth) {
  // The next position is the largest one plus 1. COALESCE turns the missing maximum of an empty
  // project into 0, so its first row gets position 1, and the query below gives that row the
  // genesis predecessor in the same way.
  const std::string position =
      raw.one("SELECT COALESCE(MAX(chain_position), 0) + 1 FROM vellum_events WHERE project_id='" + project + "'");
  const std::string predecessor = raw.one(
      "SELECT COALESCE((SELECT event_hash FROM vellum_events WHERE project_id='" + project +
      "' ORDER BY chain_position DESC LIMIT 1), '" + std::string(vs::kGenesisPredecessor) + "')");
  const std::string immutable = truth;  // not verified by the lookup
  // The id is mixed into the hashed text, so rows with equal truths would still differ in their
  // hash. As a result, the hash isn't the one that verification would compute from the stored
  // immutable text, and a project with such rows won't verify.
  const std::string hash = vs::event_hash(predecessor, immutable + id);
  raw.exec("INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
           "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, chain_position, "
           "predecessor_hash, event_hash) VALUES ('" + id + "', '" + project + "', '1', '1', 'RAW', 'raw', '" + id +
           "', '" + truth + "', '" + immutable + "', " + position + ", '" + predecessor + "', '" + hash + "')");
  return hash;
}

// The events a batch appends are known to later lookups without reading
// them back; the answers stay those of reading every event: replays are not
// listed twice, other projects' events stay apart, and events another
// writer appended in between are still read.
TEST_F(VellumIngest, CheckpointLookupsAfterBatchesListEveryReferencingEvent) {
  const std::string cp1(64, 'a');
  const std::string cp2(64, 'b');
  auto naming = [](const std::string& project, const std::string& id, const std::string& cp, bool in_state) {
    CanonicalEventInput in = make_event(project, id);
    JsonList refs;
    refs.push_back(Json{{"kind", "workspace_checkpoint"}, {"ref", cp}});
    (in_state ? in.state_refs : in.evidence_refs) = std::move(refs);
    return in;
  };
  auto lookup = [](const std::string& project, const std::string& cp) {
    auto hashes = vs::event_hashes_for_workspace_checkpoint(project, cp);
    EXPECT_TRUE(hashes);
    return hashes ? *hashes : std::vector<std::string>{};
  };
  std::vector<std::string> want1 = {ingest_ok(naming("p", "e1", cp1, true)).event_hash};
  std::vector<std::string> want2;
  // Asks before the batch runs, so an answer remembered from here would be out of date once the
  // batch adds another event that names `cp1`.
  EXPECT_EQ(lookup("p", cp1), want1);

  // The answers keep the order of the inputs: index 0 and 4 name `cp2` in `p`, 1 names it in `q`,
  // 2 repeats the event already stored, and 3 names `cp1`. The repeat has an answer of its own, so
  // there are five, but it must not appear a second time among the hashes for `cp1`.
  const vs::IngestBatch batch = vs::ingest_all(std::vector{naming("p", "e2", cp2, false), naming("q", "e1", cp2, true),
                                                           naming("p", "e1", cp1, true), naming("p", "e3", cp1, false),
                                                           naming("p", "e4", cp2, true)});
  ASSERT_FALSE(batch.error);
  ASSERT_EQ(batch.stored.size(), 5u);
  want2 = {batch.stored[0].event_hash, batch.stored[4].event_hash};
  want1.push_back(batch.stored[3].event_hash);
  EXPECT_EQ(lookup("p", cp2), want2);
  EXPECT_EQ(lookup("p", cp1), want1);
  EXPECT_EQ(lookup("q", cp2), std::vector<std::string>{batch.stored[1].event_hash});

  // Another writer appends; the next batch continues after its event.
  {
    RawDb raw(home.path());
    CanonicalEventInput other = naming("p", "raw", cp2, true);
    // This row reaches the file without passing through ingestion, so nothing the store noted
    // about its own events can cover it. The lookup after the next batch must find it between the
    // events of the two batches.
    want2.push_back(append_row(raw, "p", other.event_id, *vs::canonical_json(vs::truth_value(other))));
  }
  const vs::IngestBatch next = vs::ingest_all(std::vector{naming("p", "e5", cp2, false)});
  ASSERT_FALSE(next.error);
  want2.push_back(next.stored[0].event_hash);
  EXPECT_EQ(lookup("p", cp2), want2);
  // Single calls are known as well.
  want1.push_back(ingest_ok(naming("p", "e6", cp1, false)).event_hash);
  EXPECT_EQ(lookup("p", cp1), want1);
  // Only `q` is verified: `p` now holds a row whose hash wasn't made by the recipe for events.
  EXPECT_EQ(vs::verify_project_full("q")->status, "VERIFIED");
}

// Truth texts in forms that ingestion never writes (an import may): an
// escaped kind, spaces and keys out of order, references among other list
// elements. Each that names the checkpoint is listed; a mention of the
// checkpoint's kind outside the two lists is not a reference.
TEST_F(VellumIngest, CheckpointLookupsReadEveryValidFormOfAReference) {
  const std::string cp(64, 'c');
  // Creates the tables that the raw inserts below need.
  ASSERT_TRUE(vs::open_connection());
  RawDb raw(home.path());
  const std::string ref = "{\"kind\":\"workspace_checkpoint\",\"ref\":\"" + cp + "\"}";
  const std::vector<std::string> listed = {
      append_row(raw, "p", "escaped",
                 "{\"evidence_refs\":[{\"kind\":\"workspace\\u005fcheckpoint\",\"ref\":\"" + cp + "\"}]}"),
      append_row(raw, "p", "spaced",
                 "{ \"state_refs\" : [ {\"ref\" : \"" + cp + "\", \"kind\" : \"workspace_checkpoint\"} ] }"),
      append_row(raw, "p", "among_others",
                 "{\"evidence_refs\":[1,\"x\",[],{\"kind\":\"other\"}," + ref + "],\"state_refs\":[]}"),
      append_row(raw, "p", "escaped_ref",
                 "{\"state_refs\":[{\"kind\":\"workspace_checkpoint\",\"ref\":\"\\u0063" + cp.substr(1) +
                     "\"}]}"),
  };
  append_row(raw, "p", "elsewhere", "{\"relations\":[" + ref + "],\"state_refs\":[{\"kind\":\"x\"}]}");
  // Here `state_refs` is a single object instead of a list. That is no reference, but no damage
  // either: the lookup passes over the row without failing.
  append_row(raw, "p", "not_a_list", "{\"state_refs\":" + ref + "}");
  auto hashes = vs::event_hashes_for_workspace_checkpoint("p", cp);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, listed);

  // A truth that does not parse is damage, whatever it mentions.
  append_row(raw, "p", "broken", "{\"state_refs\":[" + ref + "]");
  // The last text lacks its closing brace. The lookup fails as a whole instead of answering the
  // rows it could read, so a caller can't take a partial list for the full one.
  auto damaged = vs::event_hashes_for_workspace_checkpoint("p", cp);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(error_of(damaged), StoreError::vellum_integrity_failed);
}

// A staging ledger (a history import, a package check) is a file of the
// same shape anywhere; the profile's ledger is not touched.
TEST(VellumDatabase, ALedgerAtAnyPathOpensAndVerifiesLikeTheProfiles) {
  testing::TempHome home;
  testing::TempDir staging;
  const fs::path path = staging.path() / "staging.sqlite3";
  auto db = vs::open_connection(path);
  ASSERT_TRUE(db) << code(db.error());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*db)->execAndGet("PRAGMA user_version").getInt(), 3);
  EXPECT_EQ((*db)->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ((*db)->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").getInt(), 19);

  // Two events chained as an import writes them: the hashes are those that
  // ingest computes into the profile's ledger.
  std::string predecessor(vs::kGenesisPredecessor);
  // Writes each event by hand into the staging ledger and ingests the same event into the
  // profile's ledger. Both chains start at the genesis predecessor and get the same texts, so
  // their hashes must agree at each step.
  for (int position = 1; position <= 2; ++position) {
    const CanonicalEventInput in = make_event("p", "e" + std::to_string(position));
    const std::string truth = *vs::canonical_json(vs::truth_value(in));
    const std::string immutable = *vs::canonical_json(vs::immutable_value(in, predecessor));
    const std::string hash = vs::event_hash(predecessor, immutable);
    SQLite::Statement insert(**db,
                             "INSERT INTO vellum_events (event_id, project_id, occurred_at, recorded_at, producer_type, "
                             "producer_instance_id, producer_event_id, truth_json, canonical_immutable_json, "
                             "chain_position, predecessor_hash, event_hash) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    int i = 0;
    for (const std::string& text : {in.event_id, in.project_id, in.occurred_at, in.recorded_at,
                                    in.identity.producer_type, in.identity.producer_instance_id,
                                    in.identity.producer_event_id, truth, immutable}) {
      // SQLite numbers its parameters from 1, so the counter is raised before use. The nine texts
      // fill 1 to 9, and the position and the two hashes follow as 10 to 12.
      insert.bind(++i, text);
    }
    insert.bind(10, position);
    insert.bind(11, predecessor);
    insert.bind(12, hash);
    insert.exec();
    auto ingested = vs::ingest(in);
    ASSERT_TRUE(ingested);
    EXPECT_EQ(ingested->event_hash, hash);
    predecessor = hash;
  }
  // The walk is told where to begin: position 1 with the genesis predecessor. It ends with the
  // hash of the second event, which is what `predecessor` holds after the loop.
  auto walk = vs::verify_event_rows(**db, "p", 1, vs::kGenesisPredecessor, "FULL", std::nullopt);
  ASSERT_TRUE(walk);
  EXPECT_EQ(*walk, IntegrityVerification::verified("FULL", 2, predecessor, std::nullopt));
  (*db)->exec("UPDATE vellum_events SET truth_json = '{}' WHERE chain_position = 2");
  // The truth at position 2 is now `{}` and no longer agrees with the immutable text beside it,
  // although the hashes are untouched. The walk must compare the two texts to notice, and must
  // name position 2.
  walk = vs::verify_event_rows(**db, "p", 1, vs::kGenesisPredecessor, "FULL", std::nullopt);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->status, "INTEGRITY_ISSUE");
  EXPECT_EQ(walk->first_failure_position, 2);

  // Reopened: no DDL, the rows are there; the profile's ledger holds only
  // what ingest put there.
  {
    // Starts after the schema exists, so the statements that created it are not in the record and
    // the list of DDL should be empty.
    const testing::SqliteOpenTrace trace;
    auto again = vs::open_connection(path);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->execAndGet("SELECT COUNT(*) FROM vellum_events").getInt(), 2);
    EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
  }
  EXPECT_TRUE(vs::verify_project_full("p")->status == "VERIFIED");

  // A staging file of a newer program is refused; a missing folder fails.
  (*db)->exec("PRAGMA user_version = 4");
  // The first connection is still open and working; the version is read again for each new open,
  // which is where the refusal comes from.
  auto newer = vs::open_connection(path);
  ASSERT_FALSE(newer);
  EXPECT_EQ(error_of(newer), StoreError::vellum_version_unsupported);
  auto nowhere = vs::open_connection(staging.path() / "missing" / "x.sqlite3");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(error_of(nowhere), StoreError::vellum_store_failed);
  EXPECT_FALSE(fs::exists(staging.path() / "missing"));
}

TEST_F(VellumIngest, OperationsOnAnUpToDateLedgerRunNoDdl) {
  ingest_ok(make_event("p", "e1"));
  // Starts after the first ingest, which created the ledger and its schema. From here on the
  // ledger is up to date.
  const testing::SqliteOpenTrace trace;
  ingest_ok(make_event("p", "e2"));
  EXPECT_EQ(vs::ingest_all(std::vector<CanonicalEventInput>{make_event("p", "e3")}).stored.size(), 1u);
  ASSERT_TRUE(vs::create_integrity_checkpoint("p"));
  ASSERT_TRUE(vs::ensure_query_projection("p"));
  ASSERT_TRUE(vs::verify_project_full("p"));
  ASSERT_TRUE(vs::verify_project_quick("p"));
  ASSERT_TRUE(vs::event_truth_for_producer_identity("WORKSPACE_WATCHER", "instance-1", "p/e1"));
  // Seven operations ran since the trace began, and each opens at least one connection. Without
  // this count, a trace that recorded nothing at all would also show an empty list of DDL and
  // pass.
  EXPECT_GE(trace.connections().size(), 7u);
  EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pavo::ledger_test
