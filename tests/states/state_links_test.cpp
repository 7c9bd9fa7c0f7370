// Links of a state to many ledger events at once: the links already made
// are not written again, and a link that went missing is made again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

using StateLinksTest = StateStoreTest;

TEST_F(StateLinksTest, BatchLinksKeepTheirFirstTimeAndAMissingLinkIsMadeAgain) {
  const std::string root = stored("p", {file("f", "x")}).state_root;
  std::vector<std::string> events;
  for (const char* name : {"a", "b", "c", "d"}) events.push_back(sha256_hex(name));
  auto link_times = [&] {
    std::vector<std::int64_t> times;
    auto conn = db();
    for (const auto& event : events) {
      SQLite::Statement st(*conn,
                           "SELECT linked_at_unix_ms FROM vellum_event_state_links WHERE project_id = 'p' AND "
                           "event_hash = ?1 AND state_root = ?2");
      st.bind(1, event);
      st.bind(2, root);
      times.push_back(st.executeStep() ? st.getColumn(0).getInt64() : -1);
    }
    return times;
  };
  auto link = [&](std::size_t count, std::int64_t at) {
    set_clock(at);
    const std::vector<std::string> some(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    ASSERT_TRUE(store::link_state_to_event_hashes("p", some, root).has_value());
  };
  link(3, 1000);
  EXPECT_EQ(link_times(), (std::vector<std::int64_t>{1000, 1000, 1000, -1}));
  link(4, 2000);
  EXPECT_EQ(link_times(), (std::vector<std::int64_t>{1000, 1000, 1000, 2000}));

  // A link removed behind the store's back, with or without another row in
  // its place, is made again; the others keep their time.
  struct Case {
    const char* name;
    std::size_t removed;
    bool other_row_added;
  };
  std::int64_t at = 3000;
  std::vector<std::int64_t> want = {1000, 1000, 1000, 2000};
  for (const Case& c : {Case{"middle link", 1, false}, Case{"last link, count kept", 3, true}}) {
    {
      auto conn = db();
      SQLite::Statement del(*conn, "DELETE FROM vellum_event_state_links WHERE event_hash = ?1");
      del.bind(1, events[c.removed]);
      ASSERT_EQ(del.exec(), 1) << c.name;
      if (c.other_row_added) {
        SQLite::Statement add(*conn,
                              "INSERT INTO vellum_event_state_links (project_id, event_hash, state_root, "
                              "linked_at_unix_ms) VALUES ('p', ?1, ?2, 1)");
        add.bind(1, sha256_hex(c.name));
        add.bind(2, root);
        ASSERT_EQ(add.exec(), 1) << c.name;
      }
    }
    link(4, at);
    want[c.removed] = at;
    EXPECT_EQ(link_times(), want) << c.name;
    at += 1000;
  }

  // A state that is not stored takes no links.
  auto refused = store::link_state_to_event_hashes("p", events, sha256_hex("nothing"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), StateStoreError::invalid);
  EXPECT_EQ(rows("vellum_event_state_links"), 5);
}

}  // namespace
}  // namespace pavo::state_test
