// The timeline database: its file, text rules, derived ids, reads and JSON form.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "timeline_fixture.h"
#include "sqlite_open_trace.h"

namespace pavo::timeline_test {
namespace {

TEST_F(TimelineTest, OpensFreshAndExistingFilesPrivately) {
  // Not even the directory exists yet, so the open below has to create it along with the file.
  ASSERT_FALSE(std::filesystem::exists(profiles()));
  ASSERT_TRUE(tl::open_connection().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(timeline_db().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names starting with sqlite_ belong to SQLite itself, such as automatic indexes, and are left
  // out. Sorting by name makes the comparison independent of creation order.
  auto tables = query(timeline_db(), "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT "
                                     "LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  for (auto& row : tables) names.push_back(row[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_s9_timeline_operations_timeline", "idx_s9_timeline_parent",
                                             "idx_s9_timeline_project_created", "vellum_active_timeline",
                                             "vellum_switch_intent", "vellum_timeline_operations",
                                             "vellum_timelines"}));
  // Zero is SQLite's default for a new file, so this number cannot tell an up-to-date schema from
  // an empty file.
  EXPECT_EQ(query(timeline_db(), "PRAGMA user_version").at(0).at(0), "0");
  // A second open finds the file and the schema in place.
  ASSERT_TRUE(tl::open_connection().has_value());
  // The query uses a connection of its own and still sees WAL, because SQLite keeps that mode in
  // the file.
  EXPECT_EQ(query(timeline_db(), "PRAGMA journal_mode").at(0).at(0), "wal");
}

TEST_F(TimelineTest, ConnectionsOpenWithoutMutexAndSetTheirPragmasInOrder) {
  // The helper gets a callable, not an open connection, so that the opening itself happens under
  // its control.
  testing::expect_store_connection_settings([] { return tl::open_connection(); });
}

TEST(TimelineTextRules, IdentifiersProjectIdsLabelsAndRoots) {
  // One value is judged by two rules: the narrow one for timeline and operation ids, and the wider
  // one for project ids.
  struct Case {
    std::string value;
    bool identifier;
    bool project;
  };
  // 192 bytes is the longest identifier; with one more byte the value passes only as a project id,
  // whose limit is 256.
  const std::string a192(192, 'a');
  const Case cases[] = {
      {"tl-1.a:b_C9", true, true},
      {a192, true, true},
      {a192 + "a", false, true},
      {"", false, false},
      {"has/slash", false, true},
      {"has space", false, true},
      {"caf\xC3\xA9", false, true},     // a non-ASCII letter
      {"nbsp\xC2\xA0", false, true},    // U+00A0 is no control character
      {"nel\xC2\x85", false, false},    // U+0085 is one
      {"tab\t", false, false},
      {std::string(256, 'p'), false, true},
      {std::string(257, 'p'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tl::valid_identifier(c.value), c.identifier) << c.value;
    EXPECT_EQ(pavo::text::valid_project_id(c.value), c.project) << c.value;
  }
  // Lengths are bytes: 128 two-byte characters fit, 129 do not.
  std::string two_byte;
  // 128 times 2 bytes is exactly 256; one more character makes 258 and is refused, though it is
  // far fewer than 256 characters.
  for (int i = 0; i < 128; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(pavo::text::valid_project_id(two_byte));
  EXPECT_FALSE(pavo::text::valid_project_id(two_byte + "\xC3\xA9"));

  // The ideographic space takes three bytes, so trimming has to recognise whole characters, not
  // single bytes.
  EXPECT_EQ(tl::trim_label("\xE3\x80\x80 main\t\n"), "main");  // U+3000 is white space
  // Trimming to nothing is no error here; it is create_timeline that refuses an empty label.
  EXPECT_EQ(tl::trim_label("  "), "");
}

// Rebuilds the hash input by hand and compares it with both wrappers and the general function they
// should agree with. The refusals at the end use values one step outside the rules.
TEST(TimelineDerivedIds, MatchAnIndependentRecomputation) {
  struct Case {
    std::string project;
    std::string local;
  };
  const Case cases[] = {{"project-a", "session-1"}, {"proj\xC3\xA9t \xE2\x82\xAC", "x"}, {"p", std::string(192, 'z')}};
  for (const auto& c : cases) {
    for (const std::string prefix : {"tl", "op"}) {
      // The zero bytes are part of the hashed text. They keep the fields apart, so "ab" with "c"
      // cannot give the same input as "a" with "bc". The prefix is hashed too, so the tl and op
      // ids of one pair differ in their digits as well.
      std::string input = std::string("pavo-vellum-project-scoped-id-v1") + '\0' + prefix + '\0' + c.project + '\0' +
                          c.local;
      const std::string expected = prefix + "-" + sha256_hex(input);
      auto got = prefix == "tl" ? tl::project_scoped_timeline_id(c.project, c.local)
                                : tl::project_scoped_operation_id(c.project, c.local);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expected);
      // Two characters of prefix, the dash and 64 hex digits make 67, well inside the 192 bytes of
      // an identifier.
      EXPECT_EQ(got->size(), 67u);
      EXPECT_EQ(*tl::derived_project_scoped_id(prefix, c.project, c.local), expected);
    }
  }
  // The same local id in two projects must give two ids, since a timeline id used by one project
  // cannot be created in another.
  EXPECT_NE(*tl::project_scoped_timeline_id("a", "b"), *tl::project_scoped_timeline_id("b", "b"));
  EXPECT_EQ(error_of(tl::project_scoped_timeline_id("p", std::string(193, 'z'))), TimelineError::invalid);
  EXPECT_EQ(error_of(tl::project_scoped_operation_id("p", "with space")), TimelineError::invalid);
  EXPECT_EQ(error_of(tl::derived_project_scoped_id("bad prefix", "p", "x")), TimelineError::invalid);
  EXPECT_EQ(error_of(tl::project_scoped_operation_id(std::string(257, 'p'), "x")), TimelineError::invalid);
}

// Known ids, computed outside this code base: the timeline and operation ids
// that sessions' requests derive, across ASCII, multi-byte and limit-sized
// project and local ids.
TEST(TimelineDerivedIds, KnownInputsGiveKnownIds) {
  // Both ids of a row derive from the same project and local id. Changing the derivation would cut
  // sessions off from the timelines they already created, so these values must stay fixed.
  struct Case {
    std::string project;
    std::string local;
    std::string timeline_id;
    std::string operation_id;
  };
  const Case cases[] = {
      {"demo", "x", "tl-9b30ef765549953ade9b104538176cdb5c87563f55c2b40c5e9a771df86f482a",
       "op-8c4cb7a91843bdc28e4dd754552be22816c06d248f8315f66a798577550ac7fc"},
      {"d\xC3\xA9mo \xE2\x98\x83", "op-1", "tl-af03f18c96b3b83ccc545eecd31d639c2f2616ef0130624373b92b185d28b3e1",
       "op-db7fb5a9535f4bba7cf687b505e1da7c5a8e98785907f72725b93ec03784aa6b"},
      {"p1", "wc-1", "tl-759c6b71fb23f11cc9d1e8e5f6974d69377947c079b6d46bf3f2c8105b49a6e2",
       "op-e853f00f46881d31c44a09dbf1cb0e71894b19fc41646c6b3873f0110b9e419f"},
      {"de\xC2\xA0mo", "A.b:c_d-e", "tl-4296370cccc5547a8e2009753fceaea76c32244a0ae17b0f2388e188b04a90b2",
       "op-e3255444f8059b8330e6ae842b6ce096cc83e32c9fb3f17ee2ab24202073c69d"},
      {std::string(256, 'p'), std::string(192, 'a'), "tl-b5dcf3696da2e704f6c39887385171ef80beb57396737a0a55fc53dd6cf94a2b",
       "op-9c96cee23faf620a3968f4498f5e2bfdc14eed1c6b01859da3b9c98ab4be97d1"},
  };
  for (const auto& c : cases) {
    // A local id can be 192 bytes long; its first 12 are enough to tell the rows apart in a
    // failure message.
    SCOPED_TRACE(c.local.substr(0, 12));
    EXPECT_EQ(tl::project_scoped_timeline_id(c.project, c.local), c.timeline_id);
    EXPECT_EQ(tl::project_scoped_operation_id(c.project, c.local), c.operation_id);
  }
}

TEST_F(TimelineTest, ReadsSeePublishedRowsOnlyInOrder) {
  const std::string root = state(kProject, "one");
  EXPECT_TRUE(tl::list_timelines(kProject)->empty());
  create(kProject, "tl-main", root, std::nullopt, 500);
  // Two children of the same millisecond list by id.
  create(kProject, "tl-z", root, "tl-main", 700);
  // Created after tl-z but expected before it: at equal times the id decides, not the order of
  // insertion.
  create(kProject, "tl-b", root, "tl-main", 700);
  auto listed = tl::list_timelines(kProject);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (auto& t : *listed) ids.push_back(t.timeline_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tl-main", "tl-b", "tl-z"}));
  EXPECT_TRUE(tl::list_timelines(kOther)->empty());

  // A row still pending is invisible to readers but found by writers' checks.
  execute(timeline_db(), "UPDATE vellum_timelines SET publication_status = 'PENDING' WHERE timeline_id = 'tl-z'");
  // A pending row reads as absent, not as an error, so readers cannot tell it from an id that was
  // never used.
  EXPECT_EQ(*tl::get_timeline(kProject, "tl-z"), std::nullopt);
  auto db = tl::open_connection();
  ASSERT_TRUE(db.has_value());
  // This read works on the caller's connection and ignores the publication status, which lets a
  // writer find a row left by a stopped call.
  auto any = tl::get_any_timeline(**db, kProject, "tl-z");
  ASSERT_TRUE(any.has_value() && any->has_value());
  EXPECT_EQ((*any)->parent_timeline_id, std::optional<std::string>("tl-main"));
  EXPECT_EQ(tl::list_timelines(kProject)->size(), 2u);
  // Another project's view of the id is empty.
  EXPECT_EQ(*tl::get_any_timeline(**db, kOther, "tl-z"), std::nullopt);

  EXPECT_EQ(error_of(tl::get_timeline(kProject, std::string(193, 'a'))), TimelineError::invalid);
  EXPECT_EQ(error_of(tl::get_timeline(std::string(257, 'p'), "tl-main")), TimelineError::invalid);
  EXPECT_EQ(error_of(tl::list_timelines("")), TimelineError::invalid);
}

// A damaged row must surface as store_failed; reading it as absent would make the timeline look as
// if it did not exist.
TEST_F(TimelineTest, ARowWithAnUnknownStatusFailsEveryRead) {
  const std::string root = state(kProject, "one");
  create(kProject, "tl-main", root);
  execute(timeline_db(), "UPDATE vellum_timelines SET status = 'DELETED'");
  EXPECT_EQ(error_of(tl::get_timeline(kProject, "tl-main")), TimelineError::store_failed);
  EXPECT_EQ(error_of(tl::list_timelines(kProject)), TimelineError::store_failed);
  // The status is made valid again, so the time is the only damage left. SQLite stores 'soon' as
  // text even in an integer column, and the read has to notice the type.
  execute(timeline_db(), "UPDATE vellum_timelines SET status = 'ACTIVE', created_at_unix_ms = 'soon'");
  EXPECT_EQ(error_of(tl::get_timeline(kProject, "tl-main")), TimelineError::store_failed);
}

TEST_F(TimelineTest, JsonFormsKeepFieldOrderAndWriteAbsentAsNull) {
  const std::string root = state(kProject, "one");
  const TimelineV0 t = create(kProject, "tl-main", root, std::nullopt, 1234, "Main");
  // This form ends at current_state_root; the commands' form of a timeline adds head_history after
  // it.
  EXPECT_EQ(json::compact(tl::to_json(t)),
            R"({"timeline_id":"tl-main","project_id":"project-a","parent_timeline_id":null,"fork_state_root":")" +
                root + R"(","fork_event_id":"timeline.created:tl-main","created_at_unix_ms":1234,"label":"Main",)"
                       R"("status":"ACTIVE","current_state_root":")" +
                root + R"("})");
  const auto active = *tl::active_timeline(kProject);
  ASSERT_TRUE(active.has_value());
  // The switch time equals the creation time 1234, because creating the first root timeline also
  // made it active. The hash is taken from the value itself, so only its place and spelling are
  // checked here.
  EXPECT_EQ(json::compact(tl::to_json(active)),
            R"({"project_id":"project-a","timeline_id":"tl-main","state_root":")" + root +
                R"(","switched_at_unix_ms":1234,"switch_event_hash":")" + active->switch_event_hash + R"("})");
  EXPECT_EQ(json::compact(tl::to_json(std::optional<ActiveTimelineRef>())), "null");
  EXPECT_EQ(json::compact(tl::to_json(TimelineHeadHistoryPoint{"op-1", root, 9})),
            R"({"operation_id":"op-1","state_root":")" + root + R"(","occurred_at_unix_ms":9})");
}


// A staging timeline database is a file of the same shape anywhere; the
// profile's is not touched.
TEST_F(TimelineTest, ATimelineDatabaseAtAnyPathOpensAndServesItsReads) {
  testing::TempDir staging;
  const std::filesystem::path path = staging.path() / "timelines.sqlite3";
  {
    // The inner block closes this connection before the raw insert below opens the file.
    auto opened = tl::open_connection(path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->execAndGet("PRAGMA user_version").getInt(), 0);
    // Four tables and three indexes, the same seven objects as in the profile's own database.
    EXPECT_EQ((*opened)->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").getInt(), 7);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No state with this root is stored. The raw insert bypasses the check that creation makes, and
  // the read does not repeat it.
  const std::string root(64, 'c');
  // ?2 appears twice, so two parameters fill three columns: the project, the fork root and the
  // current root.
  execute(path,
          "INSERT INTO vellum_timelines (timeline_id, project_id, parent_timeline_id, fork_state_root, fork_event_id, "
          "created_at_unix_ms, label, status, current_state_root, publication_status) "
          "VALUES ('tl-main', ?1, NULL, ?2, 'bootstrap', 5, 'Main', 'ACTIVE', ?2, 'PUBLISHED')",
          {kProject, root});

  // Started only after the first open, which had to create the schema; the trace therefore covers
  // just the reopening, where no DDL may run.
  const testing::SqliteOpenTrace trace;
  auto opened = tl::open_connection(path);
  ASSERT_TRUE(opened.has_value());
  auto found = tl::get_any_timeline(**opened, kProject, "tl-main");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->label, "Main");
  EXPECT_EQ((*found)->current_state_root, root);
  EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
  // Opening by an explicit path must not create the profile's database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(timeline_db()));

  // For an explicit path the missing parent directory is not created, unlike the profile directory
  // of the default open.
  EXPECT_EQ(error_of(tl::open_connection(staging.path() / "missing" / "timelines.sqlite3")),
            TimelineError::store_failed);
}

// A timeline step opens the timeline, ledger and state databases: none of
// them runs its schema again.
TEST_F(TimelineTest, OperationsOnUpToDateDatabasesRunNoDdl) {
  const std::string root = state(kProject, "one");
  create(kProject, "tl-main", root);
  const std::string next = state(kProject, "two");
  // The stores have been written to by now, so their schemas exist; both states are stored before
  // the trace to keep first-time setup out of it.
  const testing::SqliteOpenTrace trace;
  create(kProject, "tl-child", root, "tl-main", 2000);
  move_head("op-1", kProject, "tl-child", next, 3000);
  ASSERT_TRUE(tl::list_timelines(kProject).has_value());
  ASSERT_TRUE(tl::get_timeline(kProject, "tl-main").has_value());
  // Guards the next check: an empty DDL list would also result if the trace had seen no
  // connections. It is a lower bound, so additional opens do not break the test.
  EXPECT_GE(trace.connections().size(), 4u);
  EXPECT_EQ(trace.ddl(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pavo::timeline_test
