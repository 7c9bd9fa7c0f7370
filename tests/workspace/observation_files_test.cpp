/*
 * Checks the folder and JSON files kept for a project's workspace observations: which ids are
 * accepted, where the files lie, their modes, how they are replaced and how strictly they are
 * read. Path functions only name places, while ensure_workspace_dir and the writes create them.
 * Reads have two levels of result: an absent file is a success with nothing in it, whereas
 * malformed text is a failure. The fixture's home_ holds the observation folders, root_ is a
 * separate folder, and clock_ms_ sets the time that goes into temporary file names. Written files
 * are compared byte for byte, so a change of field order or spacing shows up here.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "workspace_fixture.h"

using pavo::testing::error_of;

namespace pavo::vellum_workspace::test {
namespace {

TEST_F(WorkspaceTest, ProjectIdRuleDecidesWhetherAFolderExists) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit lies between 256 and 257. "." and ".." are refused because as path parts they
  // mean the folder itself and its parent, while "..." is an ordinary name. Separators, control
  // characters and bytes that are not UTF-8 are refused too. The U+0085 literal is split because
  // "\x85b" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {"p", true},
      {"my project", true},
      {"proj\xC3\xA9", true},
      {std::string(256, 'a'), true},
      {"...", true},
      {"", false},
      {std::string(257, 'a'), false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\x7F", false},
      {"bad\xFF", false},
      {".", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_project_id(c.id), c.valid);
    EXPECT_EQ(workspace_dir(c.id).has_value(), c.valid);
    EXPECT_EQ(state_path(c.id).has_value(), c.valid);
    // Valid ids stop here, since the calls below could create folders for them and spoil the final
    // check that nothing exists.
    if (c.valid) continue;
    EXPECT_FALSE(ensure_workspace_dir(c.id));
    EXPECT_FALSE(read_cursor(c.id));
    EXPECT_FALSE(load_checkpoint(c.id));
    const std::vector<std::string> paths = {"a.txt"};
    auto recorded = record_observation(c.id, "w", 1, 1, "modify", paths, true);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(code(error_of(recorded)), "workspace_observation_invalid");
    // There is no result to check; that this call created nothing is covered by the check after
    // the loop.
    mark_capture_incomplete(c.id, "workspace_observation_invalid");
  }
  // Nothing was created for any invalid id.
  EXPECT_FALSE(fs::exists(home_.path() / ".corvana"));
}

TEST_F(WorkspaceTest, FolderLiesBelowTheNativeHomeAndIgnoresTheStateDirVariable) {
  ::setenv("PAVO_CONNECT_STATE_DIR", root_.path().c_str(), 1);
  auto dir = workspace_dir("proj");
  ::unsetenv("PAVO_CONNECT_STATE_DIR");
  // The variable is unset before this check because a failing ASSERT leaves the test at once and
  // would keep it set for later tests in the same process.
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, observation_dir("proj"));
  EXPECT_EQ(*state_path("proj"), *dir / "state.json");
  EXPECT_EQ(*cursor_path("proj"), *dir / "consumer.cursor.json");
  EXPECT_EQ(*health_path("proj"), *dir / "health.json");
  EXPECT_EQ(*checkpoint_path("proj"), *dir / "checkpoint.json");
  EXPECT_FALSE(fs::exists(*dir));  // naming touches nothing
}

// The upper folders are shared with the profile store, which refuses them
// once group-writable (umask 002): whatever makes them first makes them 0700.
TEST_F(WorkspaceTest, FoldersFirstMadeByAWriteArePrivateWhateverTheUmask) {
  // With this umask, a folder made with the usual 0777 would end up 0775, writable by the group.
  const mode_t old_mask = ::umask(002);
  ASSERT_TRUE(write_json(*state_path("proj"), WorkspacePersistentState{}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(*state_path("proj")), 0600u);
  // Climbs from the observation folder to just below the home. The loop ends only because that
  // folder lies under home_.
  for (fs::path dir = observation_dir("proj"); dir != home_.path(); dir = dir.parent_path()) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
}

TEST_F(WorkspaceTest, EnsureMakesOnlyTheObservationFolderItselfPrivate) {
  const fs::path parent = observation_dir("proj").parent_path();
  fs::create_directories(observation_dir("proj"));
  // Both folders start at 0755, so the checks can tell tightening the observation folder from
  // tightening its parent as well.
  fs::permissions(parent, fs::perms(0755));
  fs::permissions(observation_dir("proj"), fs::perms(0755));
  ASSERT_TRUE(ensure_workspace_dir("proj"));
  EXPECT_EQ(mode_of(observation_dir("proj")), 0700u);
  EXPECT_EQ(mode_of(parent), 0755u);
}

TEST_F(WorkspaceTest, EnsureRefusesAnObservationFolderThatIsALink) {
  const fs::path dir = observation_dir("proj");
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(root_.path(), dir);
  // A chmod that followed the link would land on root_, so its mode is taken beforehand and
  // compared afterwards.
  const mode_t before = mode_of(root_.path());
  EXPECT_FALSE(ensure_workspace_dir("proj"));
  EXPECT_EQ(mode_of(root_.path()), before);
}

TEST_F(WorkspaceTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporaryFile) {
  const fs::path target = observation_dir("proj") / "state.json";
  ASSERT_TRUE(atomic_write(target, "first"));
  // The temporary name contains the milliseconds, so a step of one gives the second write a name
  // of its own. The listing below must show neither.
  clock_ms_ = *clock_ms_ + 1;
  ASSERT_TRUE(atomic_write(target, "second\n"));
  EXPECT_EQ(testing::read_file(target), "second\n");
  EXPECT_EQ(mode_of(target), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST_F(WorkspaceTest, AtomicWriteCollidingWithAnotherWritersTemporaryFileFailsAndLeavesIt) {
  const fs::path target = observation_dir("proj") / "state.json";
  ASSERT_TRUE(atomic_write(target, "earlier"));
  // Another write of the same file in the same millisecond holds this name.
  const fs::path temp = target.parent_path() / (".state.json.tmp." + std::to_string(::getpid()) + "." +
                                                std::to_string(*clock_ms_));
  testing::write_file(temp, "the other writer's bytes");
  // The write must neither reuse nor remove a temporary file it did not create, because the other
  // writer may still be about to move it into place. The target keeps its earlier text.
  EXPECT_FALSE(atomic_write(target, "later"));
  EXPECT_EQ(testing::read_file(target), "earlier");
  ASSERT_TRUE(fs::exists(temp));
  EXPECT_EQ(testing::read_file(temp), "the other writer's bytes");
}

TEST_F(WorkspaceTest, AtomicWriteFailsWhenTheClockStandsBeforeTheEpoch) {
  // Without a time there is no millisecond part for the temporary name, and the write has to fail
  // before the target appears.
  clock_ms_ = std::nullopt;
  EXPECT_FALSE(atomic_write(observation_dir("proj") / "state.json", "x"));
  EXPECT_FALSE(fs::exists(observation_dir("proj") / "state.json"));
}

TEST_F(WorkspaceTest, StateFileIsWrittenInRecordOrderWithNullsAndReadStrictly) {
  const fs::path path = *state_path("proj");
  auto absent = read_json(path);
  // The outer result says that the read succeeded, the inner one whether there was a file.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(write_json(path, WorkspacePersistentState{}));
  EXPECT_EQ(testing::read_file(path),
            "{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,"
            "\"last_checkpoint_id\":null,\"last_complete_at_unix_ms\":null}\n");

  WorkspacePersistentState full;
  full.history_incomplete = true;
  full.last_checkpoint_id = "c\"1";
  // This is 2^64 - 1, the largest value the field can hold. Passing it through a double would
  // round it to 2^64, so the exact digits show that it stays an integer both ways.
  full.last_complete_at_unix_ms = 18446744073709551615ull;
  ASSERT_TRUE(write_json(path, full));
  EXPECT_EQ(testing::read_file(path),
            "{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":true,"
            "\"last_checkpoint_id\":\"c\\\"1\",\"last_complete_at_unix_ms\":18446744073709551615}\n");
  auto back = read_json(path);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, full);

  struct Case {
    std::string text;
    std::optional<WorkspacePersistentState> expected;  // nothing: the read fails
  };
  // The schema string is carried as data: a reader that insisted on the known tag would refuse
  // this case.
  WorkspacePersistentState other_schema;
  other_schema.schema_version = "some_other_tag";
  // Default values throughout. The matching case gives one optional field as null and omits the
  // other, so both forms must read as nothing.
  WorkspacePersistentState minimal;
  // Surrounding spaces and a different key order are accepted. Refused are an unknown key, a
  // repeated key, a missing history_incomplete, a wrong type, a negative time, a value that is no
  // object, and an empty file, which unlike an absent one is an error.
  const std::vector<Case> cases = {
      {" {\"history_incomplete\":false,\"schema_version\":\"some_other_tag\"} \n", other_schema},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,"
       "\"last_checkpoint_id\":null}",
       minimal},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,\"extra\":1}",
       std::nullopt},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,"
       "\"history_incomplete\":true}",
       std::nullopt},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\"}", std::nullopt},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":\"no\"}", std::nullopt},
      {"{\"schema_version\":\"z88_vellum_workspace_state_v0\",\"history_incomplete\":false,"
       "\"last_complete_at_unix_ms\":-1}",
       std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(path, c.text);
    auto read = read_json(path);
    if (!c.expected) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, *c.expected);
  }

  // Another schema string survives a read and a write unchanged.
  testing::write_file(path, "{\"schema_version\":\"some_other_tag\",\"history_incomplete\":false}");
  auto read = read_json(path);
  ASSERT_TRUE(read && read->has_value());
  ASSERT_TRUE(write_json(path, **read));
  EXPECT_NE(testing::read_file(path).find("\"schema_version\":\"some_other_tag\""), std::string::npos);
}

TEST_F(WorkspaceTest, CursorMapIsReadStrictlyAndWrittenInBytewiseKeyOrder) {
  // With no file yet, the cursor reads as an empty map, so callers need no separate case for a
  // first run.
  auto empty = read_cursor("proj");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const fs::path path = *cursor_path("proj");
  // Keys sort by unsigned byte value: B is 0x42, a is 0x61, z is 0x7A and the accented letter
  // starts with 0xC3. Comparing signed chars would put that last key first.
  const ConsumerCursor cursor = {{"z", 3}, {"\xC3\xA9", 1}, {"a", 18446744073709551615ull}, {"B", 0}};
  ASSERT_TRUE(write_json(path, cursor));
  EXPECT_EQ(testing::read_file(path), "{\"B\":0,\"a\":18446744073709551615,\"z\":3,\"\xC3\xA9\":1}\n");
  auto back = read_cursor("proj");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cursor);

  // Each text breaks one rule: not an object, a negative number, a fraction, a number given as a
  // string, a repeated key, and an object cut short.
  for (const std::string text : {"[]", "{\"w\":-1}", "{\"w\":1.5}", "{\"w\":\"1\"}", "{\"w\":1,\"w\":2}", "{"}) {
    SCOPED_TRACE(text);
    testing::write_file(path, text);
    EXPECT_FALSE(read_cursor("proj"));
  }
}

TEST_F(WorkspaceTest, TextThatIsNotUtf8CannotBeWritten) {
  const fs::path path = *state_path("proj");
  WorkspacePersistentState state;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  state.last_checkpoint_id = "bad\xFF";
  EXPECT_FALSE(write_json(path, state));
  // Map keys are held to the same rule as field values.
  EXPECT_FALSE(write_json(*cursor_path("proj"), ConsumerCursor{{"bad\xFF", 1}}));
  // The refusal must come before anything reaches the target, so neither file may exist, not even
  // an empty one.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(*cursor_path("proj")));
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
