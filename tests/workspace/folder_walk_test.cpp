#include "workspace/folder_walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace walk = pavo::folder_walk;
using pavo::testing::TempDir;
using pavo::testing::write_file;

namespace {

struct Seen {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

// Walks `root`, noting every entry and leaving out the folders named `skip`.
int walk_noting(const fs::path& root, Seen& seen, const std::string& skip = "", const std::string& start = "") {
  auto fd = pavo::files::open_dir(root);
  if (!fd) return fd.error();
  return walk::walk(fd->get(), start, [&](const walk::Entry& entry) {
    if (entry.kind == walk::Kind::file) {
      seen.files.push_back(entry.relative);
      return 0;
    }
    if (entry.name == skip) return walk::kLeaveOut;
    seen.folders.push_back(entry.relative);
    return 0;
  });
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FolderWalk, VisitsFilesAndFoldersAndNeverFollowsALink) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "skipped");
  fs::create_directories(root / "empty");
  fs::create_directories(outside);
  write_file(root / "top.txt", "1");
  write_file(root / "a" / "b" / "deep.txt", "2");
  write_file(root / "skipped" / "hidden.txt", "3");
  write_file(outside / "secret.txt", "4");
  fs::create_directory_symlink(outside, root / "a" / "to_outside");
  fs::create_symlink(outside / "secret.txt", root / "linked.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  Seen seen;
  EXPECT_EQ(walk_noting(root, seen, "skipped", "start"), 0);
  EXPECT_EQ(sorted(seen.files), (std::vector<std::string>{"start/a/b/deep.txt", "start/top.txt"}));
  EXPECT_EQ(sorted(seen.folders), (std::vector<std::string>{"start/a", "start/a/b", "start/empty"}));
}

TEST(FolderWalk, AVisitorErrorEndsTheWalkWithIt) {
  TempDir dir;
  for (const char* name : {"one", "two", "three"}) write_file(dir.path() / name, "x");
  auto fd = pavo::files::open_dir(dir.path());
  ASSERT_TRUE(fd.has_value());
  int visits = 0;
  EXPECT_EQ(walk::walk(fd->get(), "", [&](const walk::Entry&) { return ++visits == 2 ? EACCES : 0; }), EACCES);
  EXPECT_EQ(visits, 2);
}

TEST(FolderWalk, AFolderMovedAwayDuringTheWalkEndsItInsteadOfLeadingElsewhere) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "c");
  write_file(dir.path() / "a" / "b" / "f", "x");
  auto fd = pavo::files::open_dir(dir.path());
  ASSERT_TRUE(fd.has_value());
  std::vector<std::string> seen;
  const int ended = walk::walk(fd->get(), "", [&](const walk::Entry& entry) {
    seen.push_back(entry.relative);
    // From inside a/b, b moves under c: going back up would land in c.
    if (entry.relative == "a/b/f") fs::rename(dir.path() / "a" / "b", dir.path() / "c" / "b");
    return 0;
  });
  EXPECT_EQ(ended, ESTALE);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a/b/f"), seen.end());
}

TEST(FolderWalk, ADeepTreeNeedsNoMoreDescriptorsThanAShallowOne) {
  TempDir dir;
  constexpr int kDepth = 200;
  fs::path deepest = dir.path();
  for (int i = 0; i < kDepth; ++i) deepest /= "d";
  fs::create_directories(deepest);
  write_file(deepest / "leaf", "x");
  write_file(dir.path() / "d" / "after", "x");
  // In a child, with far fewer descriptors allowed than the tree is deep.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {32, 32};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Seen seen;
    const int ended = walk_noting(dir.path(), seen);
    const bool ok = ended == 0 && seen.files.size() == 2 && seen.folders.size() == kDepth;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
