/*
 * Exercises the names given to stored states, hiding, and links from event hashes to states. Tests
 * store states under a controlled clock, since creation time decides both list order and automatic
 * numbering. Listing is what gives unnamed states their "Snapshot N" names, and those names then
 * stay fixed, so when a list call happens affects the numbers. The named list leaves hidden states
 * out, while the catalog keeps them with a flag. Refused input is expected to yield
 * `StateStoreError::invalid` throughout.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

using StateNamesTest = StateStoreTest;

// Marks hidden items in the text itself, so one vector comparison covers order, names and
// visibility.
std::vector<std::string> names(const std::vector<StateCatalogItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.display_name + (item.visible ? "" : " (hidden)"));
  return out;
}

TEST_F(StateNamesTest, ProjectWithoutStatesListsEmptyAndWritesNothing) {
  auto named = store::list_named_states("p");
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(named->empty());
  auto catalog = store::list_state_catalog("p");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(catalog->empty());
  // Listing can create name rows, so this makes sure that a project without states gets none.
  EXPECT_EQ(rows("vellum_named_states"), 0);
}

TEST_F(StateNamesTest, UnnamedStatesAreNumberedNewestFirstAndLaterOnesContinue) {
  std::vector<std::string> roots;
  for (int i = 1; i <= 3; ++i) {
    // Each state needs its own creation time, here 1000, 2000 and 3000, because the order would
    // otherwise depend on the roots.
    set_clock(i * 1000);
    roots.push_back(stored("p", {file("f", std::to_string(i))}).state_root);
  }
  auto named = store::list_named_states("p");
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 3u);
  // Listed newest first; the newest got the lowest number.
  EXPECT_EQ((*named)[0].state.state_root, roots[2]);
  EXPECT_EQ((*named)[0].display_name, "Snapshot 1");
  EXPECT_EQ((*named)[1].display_name, "Snapshot 2");
  EXPECT_EQ((*named)[2].state.state_root, roots[0]);
  EXPECT_EQ((*named)[2].display_name, "Snapshot 3");
  EXPECT_EQ((*named)[2].state.created_at_unix_ms, 1000);
  EXPECT_EQ((*named)[2].state.project_id, "p");
  EXPECT_EQ((*named)[2].state.file_count, 1u);

  // The first listing already fixed numbers 1 to 3, so this later state gets 4 even though it is
  // listed first. Renumbering newest first on every call would change names users have already
  // seen.
  set_clock(4000);
  const std::string fourth = stored("p", {file("f", "4")}).state_root;
  auto catalog = store::list_state_catalog("p");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(names(*catalog), (std::vector<std::string>{"Snapshot 4", "Snapshot 1", "Snapshot 2", "Snapshot 3"}));
  EXPECT_EQ((*catalog)[0].state.state_root, fourth);

  // Another project numbers on its own.
  stored("other", {file("f", "1")});
  auto other = store::list_named_states("other");
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].display_name, "Snapshot 1");
}

// With the clock unchanged, both states have the same creation time. The tie is broken by
// comparing the root strings, greater first, which keeps the order and the numbering
// deterministic.
TEST_F(StateNamesTest, EqualCreationTimesOrderByTheGreaterRootFirst) {
  set_clock(1000);
  const std::string a = stored("p", {file("f", "a")}).state_root;
  const std::string b = stored("p", {file("f", "b")}).state_root;
  const std::string greater = std::max(a, b);
  auto named = store::list_named_states("p");
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[0].state.state_root, greater);
  EXPECT_EQ((*named)[0].display_name, "Snapshot 1");
}

TEST_F(StateNamesTest, RenameTrimsAndChecksTheName) {
  const std::string root = stored("p", {file("f", "x")}).state_root;
  // 120 characters is the longest accepted name, measured after trimming: 120 plus two trailing
  // spaces passes, 121 fails.
  const std::string max_name(120, 'n');
  struct Case {
    std::string given;
    // Empty when the name must be refused.
    std::optional<std::string> stored;
  } cases[] = {
      {"  Release candidate \t", "Release candidate"},
      {"\u00a0\u3000Sp\u00e4t\u2003", "Sp\u00e4t"},
      {max_name + "  ", max_name},
      {max_name + "n", std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"bad \xff", std::nullopt},
  };
  // All cases rename the same state, so each accepted name replaces the previous one and the list
  // keeps a single item. Trimming also removes Unicode spaces such as U+00A0 and U+3000. A tab is
  // dropped at the ends but refused inside a name, and the byte 0xFF is refused because it is not
  // valid UTF-8.
  for (const auto& c : cases) {
    auto result = store::rename_named_state("p", root, c.given);
    if (!c.stored) {
      ASSERT_FALSE(result.has_value()) << c.given;
      EXPECT_EQ(error_of(result), StateStoreError::invalid);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.given;
    auto named = store::list_named_states("p");
    ASSERT_TRUE(named && named->size() == 1u);
    EXPECT_EQ((*named)[0].display_name, *c.stored);
  }
}

TEST_F(StateNamesTest, HidingRemovesFromTheVisibleListOnlyAndCannotBeUndone) {
  set_clock(1000);
  const std::string old_root = stored("p", {file("f", "old")}).state_root;
  set_clock(2000);
  const std::string new_root = stored("p", {file("f", "new")}).state_root;

  // Renaming and hiding work before any listing: the name rows come first.
  ASSERT_TRUE(store::rename_named_state("p", new_root, "Mine").has_value());
  ASSERT_TRUE(store::hide_named_state("p", old_root).has_value());

  auto named = store::list_named_states("p");
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].display_name, "Mine");
  auto catalog = store::list_state_catalog("p");
  ASSERT_TRUE(catalog.has_value());
  // Numbers were handed out newest first before either change took effect: the new state got 1,
  // which "Mine" replaced, and the old one got 2, which it keeps while hidden.
  EXPECT_EQ(names(*catalog), (std::vector<std::string>{"Mine", "Snapshot 2 (hidden)"}));
  // Hiding affects the name entry only; the state itself can still be fetched with its original
  // creation time.
  auto summary = store::get_stored_state("p", old_root);
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->created_at_unix_ms, 1000);

  const std::string unknown = sha256_hex("never stored");
  // All five calls run before the loop starts. A state that is already hidden gets the same answer
  // as a root that was never stored or that belongs to another project.
  for (auto result : {store::hide_named_state("p", old_root), store::rename_named_state("p", old_root, "Back"),
                      store::hide_named_state("p", unknown), store::rename_named_state("p", unknown, "X"),
                      store::hide_named_state("q", new_root)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_of(result), StateStoreError::invalid);
  }
}

TEST_F(StateNamesTest, EventLinksAreIdempotentAndNeedAStoredState) {
  const std::string root = stored("p", {file("f", "x")}).state_root;
  const std::string event = sha256_hex("event");
  set_clock(1000);
  auto first = store::link_state_to_event_hash("p", event, root);
  set_clock(2000);
  // Repeating the link at time 2000 succeeds but returns the first time, 1000. A different event
  // for the same root is a new link with its own time, which makes two rows in total.
  auto second = store::link_state_to_event_hash("p", event, root);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->linked_at_unix_ms, 1000);
  EXPECT_EQ(second->linked_at_unix_ms, 1000);
  EXPECT_EQ(second->event_hash, event);
  EXPECT_EQ(second->state_root, root);
  auto other_event = store::link_state_to_event_hash("p", sha256_hex("other"), root);
  ASSERT_TRUE(other_event.has_value());
  EXPECT_EQ(other_event->linked_at_unix_ms, 2000);
  EXPECT_EQ(rows("vellum_event_state_links"), 2);

  auto not_stored = store::link_state_to_event_hash("p", event, sha256_hex("nothing"));
  auto other_project = store::link_state_to_event_hash("q", event, root);
  for (const auto& result : {not_stored, other_project}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_of(result), StateStoreError::invalid);
  }
  // Asking for a well-formed root in the wrong project is not an error here: the call succeeds
  // with an empty optional, whereas linking to it is invalid.
  auto other = store::get_stored_state("q", root);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(StateNamesTest, UppercaseHashesAndBadProjectIdsAreInvalidEverywhere) {
  const std::string root = stored("p", {file("f", "x")}).state_root;
  std::string upper = root;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercasing a root made only of digits would change nothing, and the checks below would then
  // test a valid hash.
  ASSERT_NE(upper, root);
  const std::string event = sha256_hex("e");
  // Each row spoils a single argument and keeps the others well formed, so the refusal can only
  // come from that argument. The short root has 63 characters instead of 64.
  const std::vector<std::pair<const char*, std::optional<StateStoreError>>> results = {
      {"get", error_of(store::get_stored_state("p", upper))},
      {"rename", error_of(store::rename_named_state("p", upper, "n"))},
      {"hide", error_of(store::hide_named_state("p", upper))},
      {"link root", error_of(store::link_state_to_event_hash("p", event, upper))},
      {"link event", error_of(store::link_state_to_event_hash("p", upper, root))},
      {"list bad project", error_of(store::list_named_states("a\tb"))},
      {"catalog bad project", error_of(store::list_state_catalog(""))},
      {"short root", error_of(store::get_stored_state("p", root.substr(1)))},
  };
  for (const auto& [name, error] : results) EXPECT_EQ(error, std::optional(StateStoreError::invalid)) << name;
}

}  // namespace
}  // namespace pavo::state_test
