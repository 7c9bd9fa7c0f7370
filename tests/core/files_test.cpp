/*
 * Exercises the file helpers in real temporary folders: atomic replacement, opening without
 * following links, bounded reading, owner-only checks and file locks. Effects are checked from
 * outside with lstat, directory listings and plain reads, so a leftover temp file or a wrong mode
 * is caught as well as a wrong return value. Where a test needs a process-wide limit or a second
 * process, it forks a child that reports through its exit status, because a gtest failure recorded
 * in the child would not reach the parent.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/file_lock.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::files {
namespace {

namespace fs = std::filesystem;
using pavo::testing::read_file;
using pavo::testing::TempDir;
using pavo::testing::write_file;

// Sorted because directory iteration has no set order. Dot files are listed too, so a leftover
// such as ".t.tmp" breaks a comparison with the expected names.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat describes a symbolic link itself and not its target. The mask keeps the setuid, setgid and
// sticky bits along with the permissions, so a stray special bit fails the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesContentWithTheRequestedModeAndLeavesNoTemp) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(atomic_write(target, "first").has_value());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // The mode is exact whatever the umask says.
  const mode_t old_umask = ::umask(077);
  // Under umask 077 a plain create with 0644 would end up as 0600, so finding 0644 below shows
  // that the umask did not decide the mode.
  auto second = atomic_write(target, std::string(200000, 'x'), 0644);
  ::umask(old_umask);
  // Asserted only after the umask is back: a failing ASSERT returns from the test and would leave
  // 077 in force for the rest of the process.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_file(target), std::string(200000, 'x'));
  EXPECT_EQ(mode_of(target), 0644u);

  ASSERT_TRUE(atomic_write(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// The identity handed back is that of the file in place after the write (its
// change time is the rename's), and none when the write failed.
TEST(AtomicWrite, TellsTheIdentityOfTheFileItPutInPlace) {
  TempDir dir;
  auto dir_fd = open_dir(dir.path());
  ASSERT_TRUE(dir_fd.has_value());
  std::optional<FileIdentity> written;
  ASSERT_TRUE(atomic_write_at(dir_fd->get(), "t", ".t.tmp", "new", 0600, &written).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "t").c_str(), &st), 0);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, identity_of(st));

  // With the temp name taken, the next write fails. The variable still holds the identity from the
  // first write, so finding it empty afterwards proves that the failing call cleared it.
  write_file(dir.path() / ".t.tmp", "someone else's");
  EXPECT_FALSE(atomic_write_at(dir_fd->get(), "t", ".t.tmp", "newer", 0600, &written).has_value());
  EXPECT_FALSE(written.has_value());
}

// The write stops when it tries to create the temp file, before the target is touched. Cleanup
// after a failure may therefore delete only a temp file that the same call created.
TEST(AtomicWrite, ForeignTempFileIsNeitherUsedNorRemoved) {
  TempDir dir;
  write_file(dir.path() / "t", "old");
  write_file(dir.path() / ".t.tmp", "someone else's");
  auto dir_fd = open_dir(dir.path());
  ASSERT_TRUE(dir_fd.has_value());
  auto r = atomic_write_at(dir_fd->get(), "t", ".t.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_of(r), AtomicWriteError::create_failed);
  EXPECT_EQ(read_file(dir.path() / "t"), "old");
  EXPECT_EQ(read_file(dir.path() / ".t.tmp"), "someone else's");
}

TEST(AtomicWrite, FailedRenameRemovesTempAndKeepsTarget) {
  TempDir dir;
  fs::create_directory(dir.path() / "busy");
  write_file(dir.path() / "busy" / "inside", "x");
  auto dir_fd = open_dir(dir.path());
  ASSERT_TRUE(dir_fd.has_value());
  // A non-empty folder cannot be replaced by a file.
  auto r = atomic_write_at(dir_fd->get(), "busy", ".busy.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_of(r), AtomicWriteError::rename_failed);
  // By the time the rename fails the temp file has been written, so its absence here shows that it
  // was removed afterwards.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(AtomicWrite, FailedWriteRemovesTempAndKeepsTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "t";
  write_file(target, "old");
  // A file size limit makes the write fail part-way, in a child so the limit
  // stays there.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // SIGXFSZ kills a process by default. Once it is ignored, a write past the 1024-byte limit fails
  // with EFBIG, and atomic_write can return write_failed for its 100000 bytes. Leaving by _exit
  // runs no destructors, so the child's copy of dir does nothing to the folder that the parent
  // still inspects.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = atomic_write(target, std::string(100000, 'n'));
    ::_exit(!r.has_value() && r.error() == AtomicWriteError::write_failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child exited by itself; death by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

TEST(AtomicWrite, RefusesNamesOutsideTheFolderAndLinkedFolders) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto via_link = atomic_write(dir.path() / "link" / "f", "x");
  ASSERT_FALSE(via_link.has_value());
  EXPECT_EQ(error_of(via_link), AtomicWriteError::create_failed);

  auto dir_fd = open_dir(dir.path());
  ASSERT_TRUE(dir_fd.has_value());
  // The pairs cover a slash in the target name, a slash in the temp name, a parent reference, a
  // temp name equal to the target and an empty name. Each is refused as create_failed.
  for (auto [name, temp] : {std::pair{"real/f", ".f.tmp"}, std::pair{"f", "real/.f.tmp"}, std::pair{"..", ".x"},
                            std::pair{"f", "f"}, std::pair{"", ".x"}}) {
    auto r = atomic_write_at(dir_fd->get(), name, temp, "x");
    ASSERT_FALSE(r.has_value()) << name << " " << temp;
    EXPECT_EQ(error_of(r), AtomicWriteError::create_failed);
  }
  // Neither the path through the link nor the names with a slash may have put anything into the
  // real folder.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

TEST(Files, OpenAtRefusesLinksAndNul) {
  TempDir dir;
  write_file(dir.path() / "file", "data");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  auto dir_fd = open_dir(dir.path());
  ASSERT_TRUE(dir_fd.has_value());

  auto f = open_at(dir_fd->get(), "file", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  // The caller passed only O_RDONLY, so open_at added close-on-exec itself.
  EXPECT_NE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto l = open_at(dir_fd->get(), "link", O_RDONLY);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(error_of(l), ELOOP);

  // The view is six bytes long: "file", a NUL and "x". Handed on as a C string it would end at the
  // NUL and open the existing "file", so the name has to be refused with EINVAL.
  auto nul = open_at(dir_fd->get(), std::string_view("file\0x", 6), O_RDONLY);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(error_of(nul), EINVAL);

  auto created = open_at(dir_fd->get(), "new", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(created.has_value());
  // No mode was given. The mask 0177 covers owner execute and all group and other bits, so the new
  // file has at most 0600.
  EXPECT_EQ(mode_of(dir.path() / "new") & 0177, 0u);

  EXPECT_FALSE(open_dir(dir.path() / "file").has_value());
  EXPECT_FALSE(open_dir(dir.path() / "link").has_value());
}

TEST(Files, ReadUpToStopsOneByteOverTheLimit) {
  TempDir dir;
  const std::string content(300000, 'r');
  write_file(dir.path() / "f", content);
  struct Case {
    std::size_t limit;
    std::size_t expected;
  };
  // One byte over the limit is enough to tell a file that is too long from one that just fits. For
  // 300000 bytes, limit 299999 gives 300000, which exceeds the limit, while limit 300000 gives the
  // same size and fits. With SIZE_MAX, adding one would wrap to zero, yet the whole content must
  // still come back.
  for (auto c : {Case{0, 1}, Case{10, 11}, Case{299999, 300000}, Case{300000, 300000}, Case{1000000, 300000},
                 Case{SIZE_MAX, 300000}}) {
    UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    auto r = read_up_to(fd.get(), c.limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.expected) << c.limit;
  }
  // A folder can be opened but not read as bytes, so the errno of the failed read is what comes
  // back.
  auto dir_fd = open_dir(dir.path());
  auto bad = read_up_to(dir_fd->get(), 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_of(bad), EISDIR);
}

TEST(Files, PrivateChecks) {
  TempDir dir;
  struct Case {
    const char* name;
    bool dir;
    mode_t mode;
    bool extra_link;
    bool is_private;
  };
  // A private file has no group or other bits and just one hard link; a private folder has no
  // group or other bits. "flink" has mode 0600 but fails because a second name leads to the same
  // file.
  const Case cases[] = {
      {"f600", false, 0600, false, true},   {"f400", false, 0400, false, true},
      {"f640", false, 0640, false, false},  {"f604", false, 0604, false, false},
      {"flink", false, 0600, true, false},  {"d700", true, 0700, false, true},
      {"d750", true, 0750, false, false},   {"d701", true, 0701, false, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.name;
    if (c.dir) {
      fs::create_directory(p);
    } else {
      write_file(p, "x");
      if (c.extra_link) fs::create_hard_link(p, dir.path() / (std::string(c.name) + ".2"));
    }
    // chmod is not subject to the umask, so each entry gets exactly the mode in the table.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(c.dir ? is_private_dir(st) : is_private_file(st), c.is_private) << c.name;
    // Neither check accepts the other type.
    EXPECT_FALSE(c.dir ? is_private_file(st) : is_private_dir(st)) << c.name;
  }
  // The target "f600" passes the check by itself, so the refusal below comes from the link.
  fs::create_symlink(dir.path() / "f600", dir.path() / "sym");
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "sym").c_str(), &st), 0);
  EXPECT_FALSE(is_private_file(st));
}

TEST(FileLock, SecondLockIsBusyUntilTheFirstGoes) {
  TempDir dir;
  const fs::path path = dir.path() / "lock";
  {
    auto first = try_lock(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(mode_of(path), 0600u);

    // A second attempt within the same process must fail as well. Locks owned by a process, as
    // classic fcntl record locks are, would be granted again here.
    auto second = try_lock(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(error_of(second), LockError::busy);

    auto dir_fd = open_dir(dir.path());
    ASSERT_TRUE(dir_fd.has_value());
    auto third = try_lock_at(dir_fd->get(), "lock");
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(error_of(third), LockError::busy);

    // Another process sees it taken too.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens the path anew and does not rely on the descriptor it inherited. It leaves
      // by _exit, so its copies of first and dir run no destructors while the parent still uses
      // both.
      auto child = try_lock(path);
      ::_exit(!child.has_value() && child.error() == LockError::busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Moving the lock keeps it held.
    FileLock moved = std::move(*first);
    auto while_moved = try_lock(path);
    ASSERT_FALSE(while_moved.has_value());
    EXPECT_EQ(error_of(while_moved), LockError::busy);
  }
  // The block's end destroyed the lock's last owner, moved, so the path can be locked again.
  auto again = try_lock(path);
  EXPECT_TRUE(again.has_value());
}

TEST(FileLock, LinksAndMissingFoldersAreOpenFailures) {
  TempDir dir;
  write_file(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  // The link's target is an ordinary file, so it is the link that is refused. The error differs
  // from busy, which lets a caller tell a held lock from one that cannot be opened.
  auto linked = try_lock(dir.path() / "link");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(error_of(linked), LockError::open_failed);
  auto missing = try_lock(dir.path() / "no" / "lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_of(missing), LockError::open_failed);
}

}  // namespace
}  // namespace pavo::files
