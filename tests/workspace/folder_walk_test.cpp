/*
 * Runs the descriptor-based folder walk over real temporary trees and checks which entries it
 * reports, under which relative names, in what order its hooks fire and which errno it ends with.
 * Each walk gets an open descriptor of the start folder, a prefix for the relative names, a
 * visitor and, in some tests, hooks. A visitor returns 0 to go on, kLeaveOut to pass over a
 * folder, or an errno that ends the walk. Siblings come in no fixed order, so the tests sort what
 * they saw or compare positions. Several visitors change the tree in the middle of a walk to test
 * how it copes.
 */
#include "core/folder_walk.h"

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

// Relative paths as the walk gave them, start prefix included, in the order of the visits.
struct Seen {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> others;
};

// Walks `root`, noting every entry and leaving out the folders named `skip`.
int walk_noting(const fs::path& root, Seen& seen, const std::string& skip = "", const std::string& start = "") {
  auto fd = pavo::files::open_dir(root);
  // An open failure comes back as the same kind of int as a walk error, so a caller's comparison
  // with 0 covers both.
  if (!fd) return fd.error();
  return walk::walk(fd->get(), start, [&](const walk::Entry& entry) {
    if (entry.kind == walk::Kind::file) {
      seen.files.push_back(entry.relative);
      return 0;
    }
    if (entry.kind == walk::Kind::other) {
      seen.others.push_back(entry.relative);
      return 0;  // not entered all the same
    }
    // The match is on the last name alone, so a folder of that name is left out at any depth. It
    // comes before the push_back, which keeps a skipped folder out of `folders`. An empty `skip`
    // matches nothing, since no directory entry has an empty name.
    if (entry.name == skip) return walk::kLeaveOut;
    seen.folders.push_back(entry.relative);
    return 0;
  });
}

// Works on a copy, so the caller's list keeps the order of the visits.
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
  // Both links lead out of the root. If the walk followed either one, secret.txt or to_outside
  // would turn up among the files or folders instead of the others.
  fs::create_directory_symlink(outside, root / "a" / "to_outside");
  fs::create_symlink(outside / "secret.txt", root / "linked.txt");
  // A plain open of a FIFO for reading blocks until a writer comes, so a walk that opened every
  // entry would hang here.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  Seen seen;
  EXPECT_EQ(walk_noting(root, seen, "skipped", "start"), 0);
  // The prefix replaces the root in each name: root/a/b/deep.txt becomes start/a/b/deep.txt.
  // Nothing from "skipped" may appear.
  EXPECT_EQ(sorted(seen.files), (std::vector<std::string>{"start/a/b/deep.txt", "start/top.txt"}));
  EXPECT_EQ(sorted(seen.folders), (std::vector<std::string>{"start/a", "start/a/b", "start/empty"}));
  EXPECT_EQ(sorted(seen.others), (std::vector<std::string>{"start/a/to_outside", "start/linked.txt", "start/pipe"}));
}

TEST(FolderWalk, AVisitorErrorEndsTheWalkWithIt) {
  TempDir dir;
  for (const char* name : {"one", "two", "three"}) write_file(dir.path() / name, "x");
  auto fd = pavo::files::open_dir(dir.path());
  ASSERT_TRUE(fd.has_value());
  int visits = 0;
  // The second of three files returns EACCES. The count staying at 2 shows that the third was not
  // visited after the error.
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
  // After the rename, ".." of b is c and no longer a. The walk must notice this and stop with
  // ESTALE, or it would list the entries of c under names that begin with "a".
  EXPECT_EQ(ended, ESTALE);
  // Confirms that the walk got as far as f, where the rename happens, so the error belongs to the
  // move and not to an earlier stop.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a/b/f"), seen.end());
}

TEST(FolderWalk, EachFolderIsEnteredWithItsOwnDescriptorBeforeItIsListedAndLeftAfterItsContents) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "skip" / "below");
  write_file(dir.path() / "a" / "b" / "f", "x");
  write_file(dir.path() / "a" / "g", "x");
  auto fd = pavo::files::open_dir(dir.path());
  ASSERT_TRUE(fd.has_value());
  std::vector<std::string> events;
  walk::Hooks hooks;
  // For the start folder `relative` is empty, and joining it to the root path still names the
  // root, so the inode check below holds there too.
  hooks.entered = [&](int folder_fd, const std::string& relative) {
    // The descriptor is the folder itself, not its parent.
    struct stat opened {}, named {};
    EXPECT_EQ(::fstat(folder_fd, &opened), 0);
    EXPECT_EQ(::lstat((dir.path() / relative).c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino) << relative;
    events.push_back("enter " + relative);
    // By this time "skip" has been visited and opened. Leaving it out here must still keep its
    // contents unlisted and its `left` hook uncalled.
    return relative == "skip" ? walk::kLeaveOut : 0;
  };
  hooks.left = [&](const walk::Entry& entry) {
    EXPECT_EQ(entry.kind, walk::Kind::folder);
    struct stat st {};
    // The name is resolved against dir_fd, which works only if that descriptor is the parent
    // folder and is still open when the hook runs.
    EXPECT_EQ(::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << "the parent is open";
    events.push_back("leave " + entry.relative);
    return 0;
  };
  ASSERT_EQ(walk::walk(fd->get(), "", [&](const walk::Entry& entry) {
    events.push_back("visit " + entry.relative);
    return 0;
  }, hooks), 0);

  // Gives an event's position. A missing event fails the check and yields the end position;
  // ASSERT_NE cannot be used because the lambda returns a value.
  const auto at = [&](const std::string& event) {
    const auto found = std::find(events.begin(), events.end(), event);
    EXPECT_NE(found, events.end()) << event;
    return found - events.begin();
  };
  EXPECT_EQ(at("enter "), 0);
  // Only relations that hold for any listing order are checked. Whether g or b comes first within
  // a is left open, and so is the order of a and skip.
  EXPECT_LT(at("visit a"), at("enter a"));
  EXPECT_LT(at("enter a"), at("visit a/b"));
  EXPECT_LT(at("visit a/b/f"), at("leave a/b"));
  EXPECT_LT(at("visit a/g"), at("leave a"));
  EXPECT_LT(at("leave a/b"), at("leave a"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "visit skip/below"), 0) << "a folder left out at its entry";
  EXPECT_EQ(std::count(events.begin(), events.end(), "leave skip"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "leave "), 0) << "the start folder is the caller's";
}

TEST(FolderWalk, AFolderThatCannotBeEnteredEndsTheWalkUnlessTheCallerPassesOverIt) {
  TempDir dir;
  // Each folder gets an inner one, so the walk that passes over b can be seen to descend into both
  // a and c.
  for (const char* name : {"a", "b", "c"}) fs::create_directories(dir.path() / name / "inner");
  // From its visit on, a folder is a file: the walk cannot open it.
  const auto replace = [&](const walk::Entry& entry) {
    // The swap works because a folder's visit comes before the walk opens it: b is reported as a
    // folder and is a regular file by the time it is opened, which gives ENOTDIR.
    if (entry.relative != "b") return 0;
    fs::remove_all(dir.path() / "b");
    write_file(dir.path() / "b", "now a file");
    return 0;
  };
  {
    auto fd = pavo::files::open_dir(dir.path());
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(walk::walk(fd->get(), "", replace), ENOTDIR);
  }
  // The first walk left b behind as a file, and create_directories cannot make a folder where a
  // file stands.
  fs::remove(dir.path() / "b");
  fs::create_directories(dir.path() / "b" / "inner");
  auto fd = pavo::files::open_dir(dir.path());
  ASSERT_TRUE(fd.has_value());
  std::vector<std::string> failed;
  std::vector<std::string> visited;
  walk::Hooks hooks;
  hooks.failed = [&](const std::string& relative, int error) {
    failed.push_back(relative + ":" + std::to_string(error));
    // Returning 0 passes over the folder that failed and lets the walk go on with its siblings.
    return 0;
  };
  EXPECT_EQ(walk::walk(fd->get(), "", [&](const walk::Entry& entry) {
    visited.push_back(entry.relative);
    return replace(entry);
  }, hooks), 0);
  EXPECT_EQ(failed, std::vector<std::string>{"b:" + std::to_string(ENOTDIR)});
  // b is listed because its visit came before the failed open; b/inner is missing because b was
  // never entered.
  EXPECT_EQ(sorted(visited), (std::vector<std::string>{"a", "a/inner", "b", "c", "c/inner"}));
}

TEST(FolderWalk, ADeepTreeNeedsNoMoreDescriptorsThanAShallowOne) {
  TempDir dir;
  constexpr int kDepth = 200;
  fs::path deepest = dir.path();
  for (int i = 0; i < kDepth; ++i) deepest /= "d";
  fs::create_directories(deepest);
  write_file(deepest / "leaf", "x");
  // This file lies beside the second "d", so the walk must cover the top levels completely as well
  // as reach the bottom.
  write_file(dir.path() / "d" / "after", "x");
  // In a child, with far fewer descriptors allowed than the tree is deep.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both the soft and the hard limit become 32, counting descriptors already open. A walk
    // holding one descriptor per level would run out long before level 200. The limit applies to
    // the whole process, hence the child.
    struct rlimit lim {32, 32};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Seen seen;
    const int ended = walk_noting(dir.path(), seen);
    // Expected are the two files, leaf and after, and 200 folders. The result travels as the exit
    // status because a gtest failure recorded in the child would not reach the parent. _exit runs
    // no destructors, so the child's copy of `dir` is not destroyed.
    const bool ok = ended == 0 && seen.files.size() == 2 && seen.folders.size() == kDepth;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
