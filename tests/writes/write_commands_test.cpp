/*
 * Exercises three helpers behind the write commands: shortening a language code, the guard that
 * admits one dialog at a time, and the profile read used for status. The first is a pure table
 * check. The guard cases share one ConnectState and depend on order, since each step reads the
 * flag the previous one left. The profile case works on a real store under a temporary home and
 * uses a second thread to let go of the store lock later.
 */
#include "writes/write_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace wc = pavo::write_commands;
using E = pavo::WriteAuthError;

namespace {

TEST(WriteCommandsLanguage, FirstEightCharactersUnchanged) {
  struct Case {
    std::optional<std::string> code;
    std::string language;
  };
  // Only a missing code becomes "en"; an empty one stays empty. The last row keeps "de" plus six
  // two-byte letters, so 14 bytes survive and just the "x" is dropped.
  const std::vector<Case> cases = {
      {std::nullopt, "en"},
      {"de", "de"},
      {"DE", "DE"},
      {"de-DE", "de-DE"},
      {"german", "german"},
      {"", ""},
      {"deutschland", "deutschl"},
      // Characters, not bytes: eight of three bytes each.
      {"\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c"},
      {"de\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x", "de\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(wc::language(c.code), c.language) << c.code.value_or("<none>");
}

TEST(WriteCommandsDialogGuard, OneHolderAtATimeAndNoneWhileQuitting) {
  pavo::ConnectState connect;
  {
    // The inner block matters: its end destroys the guard, which must clear the flag.
    auto held = wc::DialogGuard::take(connect);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(connect.dialog_in_progress.load());
    auto second = wc::DialogGuard::take(connect);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(error_of(second), "connect_operation_busy");
    EXPECT_TRUE(connect.dialog_in_progress.load()) << "the loser leaves the holder's flag alone";
  }
  EXPECT_FALSE(connect.dialog_in_progress.load());
  // Set after the release, so the refusal can come only from shutdown and not from a busy flag.
  connect.supervisor->shutting_down.store(true);
  auto quitting = wc::DialogGuard::take(connect);
  ASSERT_FALSE(quitting.has_value());
  EXPECT_EQ(error_of(quitting), "connect_app_shutting_down");
  EXPECT_FALSE(connect.dialog_in_progress.load());
}

// The password status alone waits out a store lock that is held for a moment.
TEST(WriteCommandsStatusProfile, RetriesABusyStoreForAWhile) {
  pavo::testing::TempHome home;
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  auto profile = pavo::Profile::create("0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", "org_1", "ws-2",
                                       "tunnel_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(store->transaction([&](pavo::LockedProfiles& l) { return l.save(*profile, std::nullopt); }).has_value());

  auto hold = [&](std::chrono::milliseconds how_long) {
    // The lock is taken before the thread starts, so the store is already busy when hold returns.
    auto held = std::make_shared<std::expected<pavo::files::FileLock, pavo::ProfileError>>(store->lock());
    EXPECT_TRUE(held->has_value());
    return std::thread([held, how_long]() mutable {
      std::this_thread::sleep_for(how_long);
      held.reset();
    });
  };
  std::thread release = hold(std::chrono::milliseconds(100));
  // The plain read fails at once, proving the lock is held before the waiting variant is tried.
  EXPECT_EQ(error_of(pavo::write_authorization::current_profile()), E::write_registry_conflict);
  auto waited = wc::current_profile_for_status();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->profile_id, profile->profile_id);
  release.join();

  // Assigning to a std::thread that is still joinable terminates the program, hence the join
  // above. Two seconds outlasts the retries, so the conflict surfaces.
  release = hold(std::chrono::milliseconds(2000));
  auto gave_up = wc::current_profile_for_status();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(error_of(gave_up), E::write_registry_conflict);
  release.join();
}

}  // namespace
