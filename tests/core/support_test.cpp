#include "test_support.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace pavo::testing {
namespace {

namespace fs = std::filesystem;

fs::path database_home() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? fs::path(pw->pw_dir) : fs::path();
}

TEST(TestSupport, TempDirIsPrivateAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_all);
    fs::create_directories(kept / "a" / "b");
    write_file(kept / "a" / "b" / "f", "x");
    EXPECT_EQ(read_file(kept / "a" / "b" / "f"), "x");
    // A folder left without permissions does not stop the cleanup.
    fs::permissions(kept / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestSupport, PrivateHomeReceivesTheProgramsFiles) {
  const fs::path real = database_home();
  ASSERT_FALSE(real.empty());
  const std::string marker = "pavo-test-marker-" + std::to_string(::getpid());
  TempDir home;
  auto r = run_in_private_home(home.path(),
                               {"/bin/sh", "-c", "echo \"$1\" > \"$HOME/" + marker + "\"; echo \"$HOME\"; cat; echo $EXTRA >&2",
                                "sh", "hello"},
                               "from stdin\n", {"EXTRA=extra value"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, real.string() + "\nfrom stdin\n");
  EXPECT_EQ(r.err, "extra value\n");
  EXPECT_EQ(read_file(home.path() / marker), "hello\n");
  EXPECT_FALSE(fs::exists(real / marker));
}

TEST(TestSupport, RunProcessPassesDataBothWaysAndReportsStatus) {
  // More than a pipe holds in both directions at once: no deadlock.
  const std::string big(1 << 20, 'b');
  auto r = run_process({"/bin/sh", "-c", "cat; cat /dev/null >&2; exit 3"}, big);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.out, big);

  auto env = run_process({"sh", "-c", "printf %s \"$PAVO_X\""}, {}, {"PAVO_X=1", "PAVO_X=2"});
  EXPECT_EQ(env.out, "2");

  auto sig = run_process({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(sig.exit_code, 128 + 15);

  // A child that reads no input and exits does not break the runner.
  auto early = run_process({"/bin/true"}, big);
  EXPECT_EQ(early.exit_code, 0);

  auto missing = run_process({"/nonexistent/program"});
  EXPECT_NE(missing.exit_code, 0);
}

TEST(TestSupport, TimeoutKillsTheChild) {
  auto r = run_process({"/bin/sh", "-c", "exec sleep 30"}, {}, {}, 1);
  EXPECT_EQ(r.exit_code, 128 + 9);
}

TEST(TestSupport, ChildSeesNoInheritedDescriptors) {
  // Count the open descriptors of the child itself (0, 1, 2 and the one ls
  // opens to read the folder may differ by tool): none above 3 may remain.
  auto r = run_process({"/bin/sh", "-c", "for f in /proc/self/fd/*; do n=${f##*/}; [ \"$n\" -gt 3 ] && echo $n; done; true"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace pavo::testing
