/*
 * Checks the workspace scan and the checkpoint records built from it against real files, links,
 * pipes and sockets. Scan tests build a tree under root_, call scan_tree and compare the returned
 * map of relative path to content hash with one worked out from the bytes written; some also read
 * the log lines gathered in diag_. Checkpoint tests turn such a map into a record with
 * checkpoint_for, store it with write_json, and read it back through the load functions, often
 * after overwriting the file with altered text. The time in a record comes from clock_ms_, which a
 * test can advance or clear. Tests that lower the descriptor limit put it back before asserting on
 * the scan, since the limit belongs to the whole process.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "core/json.h"
#include "test_support.h"
#include "workspace_fixture.h"

using pavo::testing::error_of;

namespace pavo::vellum_workspace::test {
namespace {

// Creates missing parent folders first, so a test can name a nested file straight away.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

// Expected hashes come from the project's own hash function, so the scan tests prove which bytes
// were hashed under which path, not that the hash itself is right.
std::string h(std::string_view bytes) { return hash::sha256_hex(bytes); }

// Removes a tree through folder descriptors: paths deeper than PATH_MAX
// cannot be removed by name.
void remove_tree_at(int parent, const char* name) {
  // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link, so removal never descends through
  // one into a tree elsewhere. Each level keeps its descriptor open until its children are gone,
  // so a tree of depth n needs about n descriptors at once.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The stream takes over fd: closedir closes it, and dirfd lends it out for the calls in
    // between.
    DIR* dir = ::fdopendir(fd);
    // Names are collected before anything is deleted, because removing entries while readdir is
    // still running may change what it returns.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    for (const auto& child : names) {
      // With flags 0, unlinkat removes files, links, pipes and sockets but refuses a folder. That
      // refusal is what sends a child into the recursion, which empties it and then removes it
      // with AT_REMOVEDIR.
      if (::unlinkat(::dirfd(dir), child.c_str(), 0) != 0) remove_tree_at(::dirfd(dir), child.c_str());
    }
    ::closedir(dir);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(WorkspaceTest, ScanCoversRegularFilesOutsideTheFourFoldersWithoutFollowingLinks) {
  // The tree mixes what must be listed with what must be left out; seven files remain in the
  // expected map.
  const fs::path r = root_.path() / "project";
  const fs::path outside = root_.path() / "outside.txt";
  put(r / "a.txt", "alpha");
  // The four skipped folder names, one at the top and three below another folder, so the rule has
  // to hold at each depth and not just at the root.
  put(r / "node_modules/x.js", "x");
  put(r / "src/target/out.bin", "bin");
  put(r / "docs/.git/config", "cfg");
  put(r / "web/.next/cache", "c");
  put(r / "src/main.cpp", "int main() {}");
  // Skipping needs both the exact name and a folder: a regular file called target is listed, and
  // so are files below Target, node_modules2 and .GIT, which differ in case or by one character.
  put(r / "target", "a file named like a skipped folder");
  put(r / "Target/kept.txt", "walked");
  put(r / "node_modules2/y.js", "y");
  put(r / ".GIT/HEAD", "ref");
  // A backslash is an ordinary name byte on Linux, so this makes one file in the project folder
  // and no subfolder.
  put(r / "back\\slash.txt", "bs");
  put(r / "bad\xFF.txt", "not utf-8");
  // Here the folder has the unusable name. The whole folder is left out, and only the folder is
  // reported, not the file inside it.
  put(r / "odd\xFE/inside.txt", "in a folder of another odd name");
  put(r / "new\nline.txt", "a control character");
  put(r / "nel\xC2\x85/inside.txt", "in a folder named with a C1 control character");
  put(r / "empty", "");
  put(outside, "outside");
  // Three kinds of link: to a file in the tree, to a folder in the tree, and to a file outside it.
  // None may show up under its own name or bring in its target.
  fs::create_symlink(r / "a.txt", r / "l");
  fs::create_directory_symlink(r / "src", r / "linked-src");
  fs::create_symlink(outside, r / "outside-link");
  // A blocking open of a pipe for reading waits until a writer comes, so a scan that opened this
  // one that way would hang rather than fail.
  ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (r / "sock").string();
  // Strictly less leaves room for the terminating zero byte, which is already there because addr
  // was zeroed.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  // Binding is what creates the socket's entry in the folder; no listener is needed for the scan
  // to come across it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto entries = scan_tree(r);
  ::close(sock);
  ASSERT_TRUE(entries);
  const ScanEntries expected = {
      {".GIT/HEAD", h("ref")},
      {"Target/kept.txt", h("walked")},
      {"a.txt", h("alpha")},
      {"empty", h("")},
      {"node_modules2/y.js", h("y")},
      {"src/main.cpp", h("int main() {}")},
      {"target", h("a file named like a skipped folder")},
  };
  EXPECT_EQ(*entries, expected);
  // The empty file counts as a file but adds no bytes: alpha 5, walked 6, the source text 13,
  // target 34, ref 3 and y 1 make 62 bytes over seven files.
  EXPECT_NE(diag_.find("VELLUM_WORKSPACE_SCAN_TIMING files_hashed=7 bytes_hashed=" +
                       std::to_string(5 + 6 + 13 + 34 + 3 + 1) + " scan_ms="),
            std::string::npos)
      << diag_;
  // Names that a checkpoint, a journal line and a state cannot hold are left
  // out, each named once, escaped.
  for (const std::string line : {"VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=back\\\\slash.txt\n",
                                 "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=bad\\xff.txt\n",
                                 "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=odd\\xfe\n",
                                 "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=new\\x0aline.txt\n",
                                 "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED path=nel\xC2\x85\n"}) {
    // The backslash in the name is logged doubled and the other odd bytes as \x and two hex
    // digits, while the C1 character is expected as its two raw bytes. The newline ending each
    // expected line pins down the end of the path.
    EXPECT_EQ(count_of(diag_, line), 1u) << line << diag_;
  }
  // The total shows that nothing else was reported, such as the files below the two folders left
  // out.
  EXPECT_EQ(count_of(diag_, "VELLUM_WORKSPACE_SCAN_NAME_SKIPPED"), 5u) << diag_;
}

TEST_F(WorkspaceTest, ScanHashesLargeFilesAcrossBufferBoundaries) {
  const fs::path r = root_.path() / "project";
  std::string big;
  // Three full buffers and 17 bytes, so the hash has to be carried over several reads and end on a
  // partial one. The changing letters make most mix-ups of the pieces visible in the hash.
  for (std::size_t i = 0; i < 3 * kScanBufferBytes + 17; ++i) big += static_cast<char>('a' + i % 23);
  put(r / "big.bin", big);
  // Exactly one buffer: the end of the file falls on the buffer's edge, with nothing left to read
  // after the first full one.
  put(r / "exact.bin", std::string(kScanBufferBytes, 'z'));
  auto entries = scan_tree(r);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (ScanEntries{{"big.bin", h(big)}, {"exact.bin", h(std::string(kScanBufferBytes, 'z'))}}));
}

// Files hashed one after another on the same worker each get the hash of
// their own bytes, whatever their size (empty, a buffer's worth, more), in
// more than one batch of files.
TEST_F(WorkspaceTest, ScanHashesEveryFileOfManyOnItsOwn) {
  const fs::path r = root_.path() / "project";
  ScanEntries expected;
  for (std::size_t i = 0; i < 4500; ++i) {
    // Spreads the files over seven folders, d0 to d6. The full index stays in the file name, so no
    // two paths collide.
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    std::string bytes;
    // The size class changes from file to file. File 10 is empty, 11 holds its own number, 12 is
    // two buffers long (12 % 3 is 0), 13 is thirteen x's and then 13. File 2 is one byte short of
    // a buffer (2 % 3 is 2). State left over from a neighbour would therefore change a hash.
    switch (i % 5) {
      case 0: break;
      case 1: bytes = std::to_string(i); break;
      case 2:
        bytes = std::string(i % 3 == 0 ? 2 * kScanBufferBytes : kScanBufferBytes - 1, static_cast<char>(i));
        break;
      default: bytes = std::string(i % 300, 'x') + std::to_string(i);
    }
    put(r / name, bytes);
    expected.emplace(name, h(bytes));
  }
  auto entries = scan_tree(r);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, expected);
}

TEST_F(WorkspaceTest, ScanFailsAsAWholeWhereItCannotSeeEverything) {
  // Root missing, a file, or a link: nothing to list without following one.
  EXPECT_FALSE(scan_tree(root_.path() / "missing"));
  put(root_.path() / "file", "x");
  EXPECT_FALSE(scan_tree(root_.path() / "file"));
  fs::create_directories(root_.path() / "real");
  fs::create_directory_symlink(root_.path() / "real", root_.path() / "link");
  EXPECT_FALSE(scan_tree(root_.path() / "link"));

  // Must stand before the loop below, whose scans succeed: a successful scan logs this line, and
  // these three failed ones must not have.
  EXPECT_EQ(diag_.find("VELLUM_WORKSPACE_SCAN_TIMING"), std::string::npos);

  // Names with a backslash are left out: they can neither escape nor fail it.
  for (const std::string name : {"..\\escape", "\\rooted"}) {
    SCOPED_TRACE(name);
    // The name's length gives each round its own project folder, p-9 and then p-7, so nothing from
    // the first round is seen by the second.
    const fs::path r = root_.path() / ("p-" + std::to_string(name.size()));
    put(r / "fine.txt", "x");
    put(r / name, "y");
    auto entries = scan_tree(r);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (ScanEntries{{"fine.txt", h("x")}}));
  }
}

TEST_F(WorkspaceTest, ScanFailsOnAPathLongerThan4096Bytes) {
  const fs::path r = root_.path() / "deep";
  fs::create_directories(r);
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 16 folders of 255 bytes plus separators: 4096 bytes of folders, so any
  // file inside has a longer relative path. Made relative to descriptors
  // because the absolute path exceeds PATH_MAX.
  const std::string name(255, 'd');
  // All the descriptors stay open until the scan is over; they are the only handles this test has
  // on the deeper folders.
  std::vector<int> fds = {fd};
  for (int depth = 0; depth < 16; ++depth) {
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0700), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0);
  }
  // The file's relative path is 16 * 256 + 1 = 4097 bytes, one over the limit. The scan must fail
  // as a whole instead of leaving the file out with a log line, as it does for names it cannot
  // hold.
  const int file = ::openat(fds.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  EXPECT_FALSE(scan_tree(r));
  for (auto it = fds.rbegin(); it != fds.rend(); ++it) ::close(*it);
  // Goes through the helper because the absolute path of the innermost entries is too long for a
  // removal by name.
  remove_tree_at(AT_FDCWD, r.c_str());
}

TEST_F(WorkspaceTest, ScanOfADeepTreeHoldsFewDescriptors) {
  // 1100 nested folders: a path well inside the limit, but more folders
  // than a process may usually hold open at once.
  const fs::path r = root_.path() / "deep";
  put(r / "top.txt", "top");
  // Made relative to descriptors: the absolute path exceeds PATH_MAX.
  std::string relative;
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each round closes the parent once the child is open, so building the tree holds at most two of
  // its folders open. A failed open ends the loop with a negative fd, which the assertion after it
  // catches.
  for (int depth = 0; depth < 1100 && fd >= 0; ++depth) {
    relative += "d/";
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "bottom", 6), 6);
  ::close(file);
  ::close(fd);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit is lowered, as a process without privileges could not raise a lowered hard
  // limit again. 1024 is less than the 1100 folders, so a walk that kept each ancestor open would
  // run out. The minimum keeps a limit that is already lower.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto entries = scan_tree(r);
  // Restored before the result is looked at: a failed assertion leaves the test at once and would
  // otherwise pass the low limit on to later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(entries);
  // The deep path is 1100 times "d/" plus "f", 2201 bytes, and so well under the 4096 allowed.
  EXPECT_EQ(*entries, (ScanEntries{{relative + "f", h("bottom")}, {"top.txt", h("top")}}));
  remove_tree_at(AT_FDCWD, r.c_str());
}

// Many small folders, hashed on several threads while the walk goes on:
// every file's entry, in a process that may open few more descriptors than
// the folders a scan holds for its hashing and the files its threads read.
TEST_F(WorkspaceTest, ScanOfAWideTreeHoldsFewDescriptors) {
  const fs::path r = root_.path() / "wide";
  ScanEntries expected;
  for (int folder = 0; folder < 1500; ++folder) {
    for (int file = 0; file < 3; ++file) {
      const std::string relative = "f" + std::to_string(folder) + "/" + std::to_string(file) + ".txt";
      // Each file holds its own relative path, so all 4500 hashes differ and one filed under the
      // wrong path would show.
      put(r / relative, relative);
      expected.emplace(relative, h(relative));
    }
  }
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Counts the descriptors already in use, including the one the iterator itself has open, so that
  // the limit below leaves about the same headroom however many the test process inherited.
  const auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  struct rlimit low = old;
  // 96 more than are open now, against 1500 folders: holding a descriptor for each folder still to
  // be hashed would soon hit the limit.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, open_now + 96);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto entries = scan_tree(r);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, expected);
}

// Permissions do not bind the superuser: run as root, the scan runs in a
// child that has given its privileges up.
bool scan_succeeds_unprivileged(const fs::path& root) {
  if (::geteuid() != 0) return scan_tree(root).has_value();
  const pid_t pid = ::fork();
  // The child reports through its exit status: 0 the scan succeeded, 1 it failed, 2 the privileges
  // could not be dropped. It leaves by _exit so that it does not run the parent's exit handlers or
  // flush its copied output buffers. What it logs does not reach the parent's diag_.
  if (pid == 0) {
    const uid_t nobody = 65534;
    // The order matters: once the user id is given up, the process may no longer change its groups
    // or group id. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      ::_exit(2);
    ::_exit(scan_tree(root) ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // Without this check, status 2 would look like a failed scan, and the tests expecting a failure
  // would pass for the wrong reason.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(WorkspaceTest, ScanFailsOnAFolderOrFileItCannotRead) {
  // The child runs as a different user and has to be able to pass through this folder to reach the
  // project.
  fs::permissions(root_.path(), fs::perms(0755));
  const fs::path r = root_.path() / "project";
  put(r / "ok.txt", "x");
  put(r / "locked/inner.txt", "y");
  put(r / "secret.txt", "z");
  // Proves the tree can be read before any permission is taken away, so the failures that follow
  // can be put down to the one change made before each.
  ASSERT_TRUE(scan_succeeds_unprivileged(r));
  fs::permissions(r / "locked", fs::perms::none);
  EXPECT_FALSE(scan_succeeds_unprivileged(r));
  // The folder is opened up again before the file is locked, so that only one obstacle exists at a
  // time.
  fs::permissions(r / "locked", fs::perms(0755));
  fs::permissions(r / "secret.txt", fs::perms::none);
  EXPECT_FALSE(scan_succeeds_unprivileged(r));
  // Among many files hashed on several threads, one unreadable file still
  // fails the scan, wherever it stands.
  for (int folder = 0; folder < 200; ++folder) put(r / ("many/" + std::to_string(folder) + "/f.txt"), "many");
  // secret.txt must be readable again here, or the next failure would prove nothing about the file
  // among the many.
  fs::permissions(r / "secret.txt", fs::perms(0644));
  ASSERT_TRUE(scan_succeeds_unprivileged(r));
  fs::permissions(r / "many/117/f.txt", fs::perms::none);
  EXPECT_FALSE(scan_succeeds_unprivileged(r));
  fs::remove_all(r / "many");
  fs::permissions(r / "secret.txt", fs::perms::none);
  // Inside a skipped folder nothing is read, so nothing there can fail.
  fs::rename(r / "secret.txt", r / "locked" / "secret.txt");
  // The unreadable file is moved in before the folder takes a skipped name and loses its own
  // permissions. Neither may matter now, although each alone failed the scan above.
  fs::rename(r / "locked", r / "node_modules");
  fs::permissions(r / "node_modules", fs::perms::none);
  EXPECT_TRUE(scan_succeeds_unprivileged(r));
  // A folder that can be listed but not searched holds nothing the scan
  // must open when it holds no file or folder.
  fs::create_directories(r / "listed-only");
  fs::create_symlink("ok.txt", r / "listed-only" / "link");
  fs::permissions(r / "listed-only", fs::perms(0444));
  EXPECT_TRUE(scan_succeeds_unprivileged(r));
}

TEST_F(WorkspaceTest, CheckpointIdDependsOnContentProjectAndRootOnly) {
  const fs::path r = root_.path() / "empty-project";
  fs::create_directories(r);
  auto entries = scan_tree(r);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // An empty project is a valid scan and still gets a checkpoint; its id is taken over an empty
  // entries object.
  auto empty = checkpoint_for("p", r, *entries);
  ASSERT_TRUE(empty);
  // The root is identified by the hash of its path text, so the same content under another path
  // counts as another root.
  EXPECT_EQ(empty->root_identity, h(r.string()));
  // The id is the hash of a compact JSON text with its keys sorted: policy, entries, project and
  // root identity. The creation time is not part of it. Changing that text in any way changes the
  // ids of all checkpoints.
  EXPECT_EQ(empty->checkpoint_id,
            h("{\"coverage_policy_version\":\"workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache\","
              "\"entries\":{},\"project_id\":\"p\",\"root_identity\":\"" +
              empty->root_identity + "\"}"));
  EXPECT_EQ(empty->schema_version, "z88_vellum_workspace_checkpoint_v0");
  EXPECT_EQ(empty->coverage_policy_version, kCoveragePolicyVersion);
  EXPECT_EQ(empty->created_at_unix_ms, 1700000000000u);

  // Given out of order and with a quote in one path: the text that is hashed must have a before
  // b"q, with the quote escaped.
  const ScanEntries some = {{"b\"q", h("2")}, {"a", h("1")}};
  auto first = checkpoint_for("p", r, some);
  // Moves the clock by one second, so the two records differ in time alone and must still share an
  // id.
  clock_ms_ = *clock_ms_ + 1000;
  auto second = checkpoint_for("p", r, some);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->checkpoint_id, second->checkpoint_id);
  EXPECT_NE(first->created_at_unix_ms, second->created_at_unix_ms);
  EXPECT_EQ(first->checkpoint_id,
            h("{\"coverage_policy_version\":\"workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache\","
              "\"entries\":{\"a\":\"" +
              h("1") + "\",\"b\\\"q\":\"" + h("2") + "\"},\"project_id\":\"p\",\"root_identity\":\"" +
              first->root_identity + "\"}"));
  EXPECT_NE(checkpoint_for("p", root_.path(), some)->checkpoint_id, first->checkpoint_id);
  EXPECT_NE(checkpoint_for("q", r, some)->checkpoint_id, first->checkpoint_id);

  clock_ms_ = std::nullopt;
  EXPECT_FALSE(checkpoint_for("p", r, some));
}

// Paths and hashes go into the checkpoint's text and id with exactly the
// canonical writer's escapes, wherever in the text a character that needs
// one (or is not ASCII) stands, and a text that is not UTF-8 is refused.
TEST_F(WorkspaceTest, CheckpointTextAndIdEscapeEveryPathAsTheCanonicalWriter) {
  const std::vector<std::string> specials = {"\"", "\\", "\n", std::string(1, '\x01'), "\x1f", "\x7f",
                                             " ", "\xc3\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80"};
  ScanEntries entries;
  // Plain names of 1 to 20 bytes need no escape, which covers short and longer runs copied as they
  // are.
  for (std::size_t length = 1; length <= 20; ++length) entries.emplace(std::string(length, 'p'), h("plain"));
  for (const auto& special : specials) {
    // Moves the special character through 18 places in a path with 17 letters around it. Code that
    // handles text in blocks of 8 or 16 bytes thus meets it at the start, in the middle and at
    // either side of a block's edge. With ten specials and the 20 plain names that makes 200
    // entries.
    for (std::size_t at = 0; at <= 17; ++at) {
      entries.emplace(std::string(at, 'a') + special + std::string(17 - at, 'b'), h(special));
    }
  }
  auto checkpoint = checkpoint_for("proj", "/some/root", entries);
  ASSERT_TRUE(checkpoint);
  json::Json entry_object = json::Json::object();
  for (const auto& [path, hash] : entries) entry_object[path] = hash;
  const json::Json id_object = {{"coverage_policy_version", std::string(kCoveragePolicyVersion)},
                                {"entries", entry_object},
                                {"project_id", "proj"},
                                {"root_identity", h("/some/root")}};
  // The expected id comes from the general JSON writer, so checkpoint_for has to produce byte for
  // byte the same text before hashing.
  auto canonical = json::canonical_json(id_object);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(checkpoint->checkpoint_id, h(*canonical));

  ASSERT_TRUE(write_json(*checkpoint_path("proj"), *checkpoint));
  // The file, unlike the text behind the id, keeps a fixed member order with entries last, so the
  // expected record is built in an object that preserves insertion order.
  json::OrderedJson record = json::OrderedJson::object();
  record["schema_version"] = checkpoint->schema_version;
  record["checkpoint_id"] = checkpoint->checkpoint_id;
  record["project_id"] = checkpoint->project_id;
  record["root_identity"] = checkpoint->root_identity;
  record["created_at_unix_ms"] = checkpoint->created_at_unix_ms;
  record["coverage_policy_version"] = checkpoint->coverage_policy_version;
  json::OrderedJson ordered_entries = json::OrderedJson::object();
  for (const auto& [path, hash] : entries) ordered_entries[path] = hash;
  record["entries"] = ordered_entries;
  EXPECT_EQ(testing::read_file(*checkpoint_path("proj")), json::compact(record) + "\n");

  // A byte that is never valid, the same after eight good ones, a lead byte cut off at the end,
  // and a continuation byte with no lead. The last literal is split because \x80 would otherwise
  // take the following b's as hex digits.
  for (const std::string bad : {"\xff", "aaaaaaaa\xff", "aaaaaaaaaaaaaaa\xc3", "\x80" "bbbbbbbbbbbbbb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(checkpoint_for("proj", "/some/root", ScanEntries{{bad, h("x")}}));
    // Hash values are held to the same UTF-8 rule as paths.
    EXPECT_FALSE(checkpoint_for("proj", "/some/root", ScanEntries{{"a", bad}}));
    // The writer checks for itself: a record altered after checkpoint_for accepted it is still
    // refused.
    WorkspaceCheckpoint unwritable = *checkpoint;
    unwritable.entries.emplace(bad, h("x"));
    EXPECT_FALSE(write_json(*checkpoint_path("proj"), unwritable));
  }
}

TEST_F(WorkspaceTest, CheckpointFileRoundTripsAndLoadsOnlyForItsProjectAndPolicy) {
  // Two layers of result: a failed load means a file that cannot be accepted, while success
  // holding nothing means there is no checkpoint yet.
  auto absent = load_checkpoint("proj");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto checkpoint = checkpoint_for("proj", "/some/root", ScanEntries{{"b", h("2")}, {"a", h("1")}});
  ASSERT_TRUE(checkpoint);
  ASSERT_TRUE(write_json(*checkpoint_path("proj"), *checkpoint));
  const std::string text = testing::read_file(*checkpoint_path("proj"));
  EXPECT_EQ(text, "{\"schema_version\":\"z88_vellum_workspace_checkpoint_v0\",\"checkpoint_id\":\"" +
                      checkpoint->checkpoint_id + "\",\"project_id\":\"proj\",\"root_identity\":\"" +
                      h("/some/root") +
                      "\",\"created_at_unix_ms\":1700000000000,\"coverage_policy_version\":\"" +
                      std::string(kCoveragePolicyVersion) + "\",\"entries\":{\"a\":\"" + h("1") + "\",\"b\":\"" +
                      h("2") + "\"}}\n");
  auto loaded = load_checkpoint("proj");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, *checkpoint);

  // Changes the first match only. EXPECT is used because the ASSERT macros return without a value
  // and cannot stand in a function that returns one.
  auto replace = [&](std::string from, std::string to) {
    std::string changed = text;
    const auto at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    return changed;
  };
  // Each variant starts from the good text and changes one thing, so the refusal can be put down
  // to that. In "entry not a text", a becomes the number 1 and its old hash passes to a new entry
  // c, which keeps the JSON well formed.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"other policy", replace("\"workspace_v0_regular", "\"workspace_v1_regular")},
      {"other schema", replace("checkpoint_v0", "checkpoint_v9")},
      {"unknown member", replace("{\"schema_version\"", "{\"extra\":1,\"schema_version\"")},
      {"repeated member", replace("{\"schema_version\"", "{\"project_id\":\"proj\",\"schema_version\"")},
      {"missing member", replace("\"created_at_unix_ms\":1700000000000,", "")},
      {"entry not a text", replace("\"a\":\"", "\"a\":1,\"c\":\"")},
      {"not json", "{"},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    testing::write_file(*checkpoint_path("proj"), bytes);
    EXPECT_FALSE(load_checkpoint("proj"));
  }
  // Another project's checkpoint file is refused, not taken as absent.
  testing::write_file(*checkpoint_path("proj"), text);
  fs::create_directories(*workspace_dir("other"));
  fs::copy_file(*checkpoint_path("proj"), *checkpoint_path("other"));
  EXPECT_FALSE(load_checkpoint("other"));
}

// The checkpoint file is read with the strict reader's rules whatever the
// order of its members and entries; every other shape is refused.
TEST_F(WorkspaceTest, CheckpointFileIsReadStrictlyInAnyMemberOrder) {
  auto checkpoint = checkpoint_for("proj", "/some/root", ScanEntries{{"a", h("1")}, {"b", h("2")}});
  ASSERT_TRUE(checkpoint);
  // The five text members, without the time and the entries, which record() adds so that each case
  // can vary them.
  const std::string head = "\"schema_version\":\"z88_vellum_workspace_checkpoint_v0\",\"checkpoint_id\":\"" +
                           checkpoint->checkpoint_id + "\",\"project_id\":\"proj\",\"root_identity\":\"" +
                           checkpoint->root_identity + "\",\"coverage_policy_version\":\"" +
                           std::string(kCoveragePolicyVersion) + "\"";
  const std::string entries = "\"entries\":{\"a\":\"" + h("1") + "\",\"b\":\"" + h("2") + "\"}";
  auto record = [&](std::string created, std::string entry_member) {
    return "{" + head + ",\"created_at_unix_ms\":" + created + "," + entry_member + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> created;  // nothing: refused
    ScanEntries entries = {};
  };
  const ScanEntries both = checkpoint->entries;
  // The cases are written straight to the path and not through write_json, so the folder must
  // exist beforehand.
  ASSERT_TRUE(ensure_workspace_dir("proj"));
  // The time must be a whole number that fits 64 unsigned bits: 18446744073709551615 (2^64 - 1)
  // loads and one more is refused. -0 is read as 0, but -1 and 1.0 are refused.
  const std::vector<Case> cases = {
      {"record order", record("1700000000000", entries), 1700000000000u, both},
      {"entries first, then the rest, with white space",
       " {\n" + entries + " ,\"created_at_unix_ms\" : 7," + head + "}\r\n\t ", 7u, both},
      {"entries out of order",
       record("7", "\"entries\":{\"b\":\"" + h("2") + "\",\"a\":\"" + h("1") + "\"}"), 7u, both},
      {"no entries", record("0", "\"entries\":{}"), 0u, {}},
      {"largest time", record("18446744073709551615", entries), 18446744073709551615u, both},
      {"negative zero", record("-0", entries), 0u, both},
      {"time beyond 64 bits", record("18446744073709551616", entries), std::nullopt},
      {"negative time", record("-1", entries), std::nullopt},
      {"time with a fraction", record("1.0", entries), std::nullopt},
      {"time as text", record("\"7\"", entries), std::nullopt},
      {"time null", record("null", entries), std::nullopt},
      {"entries an array", record("7", "\"entries\":[]"), std::nullopt},
      {"entries a text", record("7", "\"entries\":\"a\""), std::nullopt},
      {"an entry null", record("7", "\"entries\":{\"a\":null}"), std::nullopt},
      {"an entry an object", record("7", "\"entries\":{\"a\":{}}"), std::nullopt},
      {"an entry a number", record("7", "\"entries\":{\"a\":1}"), std::nullopt},
      {"an entry twice", record("7", "\"entries\":{\"a\":\"x\",\"a\":\"x\"}"), std::nullopt},
      {"entries twice", record("7", entries + "," + entries), std::nullopt},
      {"a text member as a number", "{" + head + ",\"created_at_unix_ms\":7," + entries + ",\"project_id\":1}",
       std::nullopt},
      {"a text member as an object", record("7", entries).replace(1, 34, "\"schema_version\":{}"), std::nullopt},
      {"an unknown member holding an object", record("7", entries + ",\"x\":{\"a\":\"b\"}"), std::nullopt},
      {"no entries member", "{" + head + ",\"created_at_unix_ms\":7}", std::nullopt},
      {"an array", "[" + head + "]", std::nullopt},
      {"text after the record", record("7", entries) + "x", std::nullopt},
      {"a second record", record("7", entries) + record("7", entries), std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBF" + record("7", entries), std::nullopt},
      {"a NUL byte after the record", record("7", entries) + std::string(1, '\0'), std::nullopt},
      {"an entry name not UTF-8", record("7", "\"entries\":{\"\xff\":\"x\"}"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(*checkpoint_path("proj"), c.text);
    auto loaded = load_checkpoint("proj");
    if (!c.created) {
      EXPECT_FALSE(loaded);
      continue;
    }
    ASSERT_TRUE(loaded && loaded->has_value());
    // The checkpoint id stays as it was even where the case changes the entries. "No entries"
    // loads with the id made for a and b, so loading does not check the id against the entries; a
    // caller must not take a loaded record as proof that they match.
    WorkspaceCheckpoint expected = *checkpoint;
    expected.created_at_unix_ms = *c.created;
    expected.entries = c.entries;
    EXPECT_EQ(**loaded, expected);
  }
}

// A record that a caller holds never changes under it: taking the loaded
// record over for a new checkpoint copies it while anyone else holds it, and
// a record taken over is read from the file again by the next load.
TEST_F(WorkspaceTest, ATakenCheckpointRecordNeverChangesWhatOthersHold) {
  auto checkpoint = checkpoint_for("proj", "/some/root", ScanEntries{{"a", h("1")}, {"b", h("2")}});
  ASSERT_TRUE(checkpoint);
  // Writes from a temporary copy, so *checkpoint stays whole as the value to compare with.
  ASSERT_TRUE(write_json(*checkpoint_path("proj"), WorkspaceCheckpoint(*checkpoint)));

  auto held = load_checkpoint_shared("proj");
  ASSERT_TRUE(held && *held);
  auto again = load_checkpoint_shared("proj");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(again->get(), held->get());  // the remembered record
  // held still points to the same record, so the taken one has to be a copy; erasing from it must
  // not show through held.
  WorkspaceCheckpoint copied = take_checkpoint_record("proj", std::move(*again));
  copied.entries.erase("a");
  EXPECT_EQ(**held, *checkpoint);

  auto sole = load_checkpoint_shared("proj");
  ASSERT_TRUE(sole && *sole);
  // Empties the shared pointer inside the result and so gives up this test's other reference,
  // leaving sole as the only one it holds.
  held->reset();
  WorkspaceCheckpoint taken = take_checkpoint_record("proj", std::move(*sole));
  EXPECT_EQ(taken, *checkpoint);
  auto reloaded = load_checkpoint_shared("proj");
  ASSERT_TRUE(reloaded && *reloaded);
  // Compares contents, not addresses: a newly loaded record may be allocated where an old one
  // stood.
  EXPECT_EQ(**reloaded, *checkpoint);
}

TEST_F(WorkspaceTest, CurrentCheckpointQuestionHasTwoErrorCodes) {
  auto checkpoint = checkpoint_for("proj", root_.path(), ScanEntries{{"a", h("1")}});
  ASSERT_TRUE(checkpoint);
  struct Case {
    std::string project;
    std::string id;
    std::string error;  // empty: no error
    bool current;
  };
  // A failed ASSERT in here leaves only this lambda, skipping the rest of its cases, while the
  // test itself goes on.
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.project + " / " + c.id);
      auto result = checkpoint_is_current(c.project, c.id);
      if (!c.error.empty()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(code(error_of(result)), c.error);
      } else {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.current);
      }
    }
  };
  // Malformed ids and project names share one error code. This group runs before anything is
  // written, so its last case shows that a missing checkpoint answers "not current" and is no
  // error.
  run({
      {"proj", "", "vellum_state_project_invalid", false},
      {"proj", "id\n", "vellum_state_project_invalid", false},
      {"proj", std::string(257, 'c'), "vellum_state_project_invalid", false},
      {"a/b", checkpoint->checkpoint_id, "vellum_state_project_invalid", false},
      {"proj", checkpoint->checkpoint_id, "", false},  // no checkpoint yet
  });
  ASSERT_TRUE(write_json(*checkpoint_path("proj"), *checkpoint));
  run({
      {"proj", checkpoint->checkpoint_id, "", true},
      {"proj", std::string(64, '0'), "", false},
  });
  testing::write_file(*checkpoint_path("proj"), "garbage");
  // A file that cannot be parsed gets its own code, so callers can tell "cannot say" from a plain
  // "no".
  run({{"proj", checkpoint->checkpoint_id, "vellum_state_workspace_unverified", false}});
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
