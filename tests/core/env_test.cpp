/*
 * Checks that an env::Scoped replaces the current Env for as long as it lives, that nested scopes
 * unwind one by one, and that a thread reading during replacement gets one Env whole. Both tests
 * build their Envs with named(), which ties a home path and a fault answer to one name and pairs
 * them with a fixed clock value, so a mixture of two Envs shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/env.h"
#include "core/home.h"

namespace pavo {
namespace {

// The lambdas capture by value because the returned Env outlives both parameters.
env::Env named(const std::string& name, std::int64_t ms) {
  env::Env e;
  e.home = "/env-test/" + name;
  e.clock = [ms] { return std::optional<std::int64_t>(ms); };
  e.fault = [name](std::string_view point) -> std::optional<std::string> {
    if (point == "env-test:point") return name;
    return std::nullopt;
  };
  return e;
}

TEST(Env, ScopesNestAndPutThePreviousEnvBack) {
  const auto outer = env::current();
  EXPECT_FALSE(env::fault_at("env-test:point").has_value());
  EXPECT_EQ(env::io_fault_at("write"), 0);
  {
    env::Scoped a(named("a", 1));
    EXPECT_EQ(home::native_home(), "/env-test/a");
    EXPECT_EQ(env::fault_at("env-test:point"), "a");
    EXPECT_FALSE(env::fault_at("env-test:other").has_value());
    {
      env::Env b = *env::current();
      b.clock = [] { return std::optional<std::int64_t>(2); };
      b.io_fault = [](std::string_view call) { return call == "write" ? 28 : 0; };
      env::Scoped inner(std::move(b));
      // The copy keeps what it did not replace.
      EXPECT_EQ(home::native_home(), "/env-test/a");
      EXPECT_EQ(clock::now_unix_ms(), 2);
      EXPECT_EQ(env::io_fault_at("write"), 28);
      EXPECT_EQ(env::io_fault_at("rename"), 0);
    }
    EXPECT_EQ(clock::now_unix_ms(), 1);
    EXPECT_EQ(env::io_fault_at("write"), 0);
  }
  EXPECT_EQ(env::current(), outer);
  EXPECT_FALSE(env::fault_at("env-test:point").has_value());
}

TEST(Env, AReaderSeesTheOldOrTheNewEnvWhole) {
  // The reader checks that every member it reads belongs to one Env while
  // the main thread replaces it back and forth.
  env::Scoped base(named("a", 1));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // All three members are read through this one handle. Separate calls to env::current() could
      // fall on either side of a replacement and look torn.
      const auto e = env::current();
      const std::string home = e->home->string();
      const auto ms = e->clock();
      const auto fault = e->fault("env-test:point");
      const bool whole_a = home == "/env-test/a" && ms == 1 && fault == "a";
      const bool whole_b = home == "/env-test/b" && ms == 2 && fault == "b";
      if (!whole_a && !whole_b) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // At least 20000 replacements are made, and more until the reader has done 1000 reads, so a
  // slow-starting thread still gets enough samples.
  for (int i = 0; i < 20000 || reads.load() < 1000; ++i) {
    env::Scoped b(named("b", 2));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(home::native_home(), "/env-test/a");
}

}  // namespace
}  // namespace pavo
