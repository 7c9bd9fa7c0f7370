/*
 * Checks small core facilities: a mutex that remembers a throw, random ids, the clock, the home
 * folder, diagnostic output and secret storage. Where a result depends on the system, a test first
 * calls the real source, then swaps in a replacement through a scoped object. The replacement
 * holds until that object is destroyed, so the inner blocks decide which source a call reaches,
 * and calls after them check that the real one is back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/diag.h"
#include "core/home.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/secret.h"
#include "test_support.h"

namespace pavo {
namespace {

TEST(PoisonableMutex, ExceptionPoisonsAndIsRethrown) {
  PoisonableMutex<int> m(1);
  EXPECT_EQ(m.with([](int& v) { return ++v; }), 2);
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(m.with([](int& v) -> int {
    // Changed before the throw, so the later read of 40 shows that the value is not rolled back to
    // 2.
    v = 40;
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  // Poisoned: the guarded code no longer runs through with_unpoisoned ...
  bool ran = false;
  EXPECT_EQ(m.with_unpoisoned(
                [&](int&) {
                  ran = true;
                  return 0;
                },
                [] { return -1; }),
            -1);
  EXPECT_FALSE(ran);
  // ... while with still gives access to the value left behind.
  EXPECT_EQ(m.with([](int& v) { return v; }), 40);
}

TEST(PoisonableMutex, UnpoisonedRunsTheFunction) {
  PoisonableMutex<std::string> m;
  // The lambda's deduced return type is a plain std::string, so the result is a copy and not a
  // reference into the guarded value.
  EXPECT_EQ(m.with_unpoisoned([](std::string& s) { return s += "x"; }, [] { return std::string("poisoned"); }),
            "x");
}

TEST(Random, UuidLayoutAndIds) {
  // The fixed 4 is the UUID version; 8, 9, a or b are the digits whose top two bits are 10, the
  // variant.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto u = random::random_uuid();
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(std::regex_match(*u, uuid)) << *u;
    seen.insert(*u);
  }
  // The set drops duplicates, so a size of 20 means no id repeated.
  EXPECT_EQ(seen.size(), 20u);
  auto id = random::random_id_hex();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("^[0-9a-f]{64}$")));
}

TEST(Random, SeamFixesBytesAndFailures) {
  {
    env::Scoped fixed(testing::with_random([](void* out, std::size_t n) {
      std::memset(out, 0xff, n);
      return true;
    }));
    // Even with all bits set, the version digit becomes 4 and the variant bits turn ff into bf.
    EXPECT_EQ(random::random_uuid().value_or(""), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(random::random_id_hex().value_or(""), std::string(64, 'f'));
  }
  {
    env::Scoped failing(testing::with_random([](void*, std::size_t) { return false; }));
    EXPECT_FALSE(random::random_uuid().has_value());
    EXPECT_FALSE(random::random_id_hex().has_value());
  }
  unsigned char buf[100000] = {};
  ASSERT_TRUE(random::fill(buf, sizeof buf));
  EXPECT_NE(random::random_uuid().value_or(""), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Clock, RealClockAndSeam) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = clock::now_unix_ms();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  {
    env::Scoped fixed(testing::with_clock(testing::fixed_clock(42)));
    EXPECT_EQ(clock::now_unix_ms(), 42);
    // Stacked on the fixed clock while that is still active; destruction in reverse order removes
    // this one first.
    env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
    EXPECT_FALSE(clock::now_unix_ms().has_value());
  }
  // A missing reading becomes 0, which is below the earlier time and fails.
  EXPECT_GE(clock::now_unix_ms().value_or(0), before);
}

TEST(Home, ComesFromThePasswordDatabaseNotHomeVariable) {
  const auto real = home::native_home();
  ASSERT_TRUE(real.has_value());
  EXPECT_TRUE(real->is_absolute());
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(home::native_home(), real);
  // An unset variable is not the same as an empty one, so it is removed again.
  if (saved) ::setenv("HOME", saved_value.c_str(), 1); else ::unsetenv("HOME");
  {
    testing::TempHome temp;
    EXPECT_EQ(home::native_home(), temp.path());
    EXPECT_EQ(std::filesystem::status(temp.path()).permissions(), std::filesystem::perms(0755));
  }
  EXPECT_EQ(home::native_home(), real);
}

TEST(Diag, EscapesOutsideValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 4 keeps the trailing NUL, which a plain literal would lose. Backslashes
  // are doubled so that a typed \x0a stays distinct from an escaped newline, while UTF-8 bytes
  // pass unchanged.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"del\x7f esc\x1b", "del\\x7f esc\\x1b"},
      {"back\\slash", "back\\\\slash"},
      {"\xc3\xa9 stays", "\xc3\xa9 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag::escape(c.in), c.out);
}

TEST(Diag, LineGoesToTheCaptureSink) {
  std::string sink;
  {
    env::Scoped capture(testing::with_diag_sink(&sink));
    diag::line("first");
    // Only the outside value is escaped; the newline ending the record comes from line itself.
    diag::line("second " + diag::escape("x\ny"));
  }
  EXPECT_EQ(sink, "first\nsecond x\\x0ay\n");
}

TEST(SecretBuffer, MovesLeaveNothingBehind) {
  // Two lengths, since storage that keeps short values inside the object moves them by copying,
  // which leaves bytes behind unless the source is wiped.
  for (const std::string& value : {std::string("short"), std::string(100, 's')}) {
    SecretBuffer a(value);
    EXPECT_EQ(a.view(), value);
    SecretBuffer b(std::move(a));
    EXPECT_EQ(b.view(), value);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moves wipe the source
    SecretBuffer c;
    c = std::move(b);
    EXPECT_EQ(c.view(), value);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    c.assign("other");
    EXPECT_EQ(c.view(), "other");
    c.wipe();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.size(), 0u);
  }
  char raw[] = "password";
  secure_wipe(raw, sizeof raw - 1);
  // The array has 9 bytes with its terminator, so 8 are compared, by length because a NUL would
  // end a C string.
  EXPECT_EQ(std::string(raw, sizeof raw - 1), std::string(8, '\0'));
}

}  // namespace
}  // namespace pavo
