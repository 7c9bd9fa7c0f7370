// The per-project run mark: held marks are seen by every holder, in this
// process and in others, and go away with the process that held them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stores/profile_store.h"
#include "stores/project_run_mark.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace {

using pavo::RunMarkError;
namespace mark = pavo::project_run_mark;

TEST(ProjectRunMark, IsHeldPerProjectUntilReleased) {
  pavo::testing::TempHome home;
  EXPECT_EQ(mark::is_held("p"), false);
  {
    auto held = mark::take("p");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(mark::is_held("p"), true);
    EXPECT_EQ(error_of(mark::take("p")), RunMarkError::busy);
    // Another project, including one whose id differs only in its bytes'
    // case or holds a path separator, has a mark of its own.
    EXPECT_EQ(mark::is_held("P"), false);
    EXPECT_EQ(mark::is_held("../p"), false);
    // A test of the mark never takes it away from its holder.
    EXPECT_EQ(mark::is_held("p"), true);
  }
  EXPECT_EQ(mark::is_held("p"), false);

  const auto file = home.path() / ".corvana/pavo-connect/profiles" / mark::file_name("../p");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProjectRunMark, DiesWithItsHolder) {
  pavo::testing::TempHome home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = mark::take("p");
    const char byte = held ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(mark::is_held("p"), true);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mark::is_held("p"), false);
  EXPECT_TRUE(mark::take("p").has_value());
}

}  // namespace
