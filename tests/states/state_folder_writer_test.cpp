// Writing a state out into a folder: exactly its files with private modes,
// never through a link and never over an entry that is already there.
#include "states/state_folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "state_test_support.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::state_test {
namespace {

namespace fs = std::filesystem;
namespace writer = pavo::state_folder_writer;
using writer::WriteError;

// Adds a scratch folder to the store fixture. Target folders and the outside folder that links
// point to lie side by side in it, so a write that escapes its target can be seen.
class StateFolderWriterTest : public StateStoreTest {
 protected:
  // A fresh folder to write into, opened as callers open theirs.
  files::UniqueFd folder(const std::string& name) {
    const fs::path path = scratch_.path() / name;
    fs::create_directories(path);
    auto fd = files::open_dir(path);
    EXPECT_TRUE(fd.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded above and an empty descriptor is returned.
    return fd ? std::move(*fd) : files::UniqueFd();
  }

  fs::path at(const std::string& name) const { return scratch_.path() / name; }

  // Looks at the entry itself, not at a link's target, and keeps the setuid, setgid and sticky
  // bits, so a stray one would fail the comparison.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Every regular file below `root` with its content; links are noted as such.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked folders by default, so a linked folder shows up as
    // one entry without the files behind it. Plain folders are not recorded.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), root).string();
      // Has to come before the regular-file test, which follows links and would read a linked file
      // as if it lay in this folder.
      if (it->is_symlink()) {
        out[relative] = "<link>";
      } else if (it->is_regular_file()) {
        out[relative] = testing::read_file(it->path());
      }
    }
    return out;
  }

  // Builds a file whose length and hash agree with its bytes, so a refusal has to come from the
  // path or from a field changed afterwards.
  static MaterializedStateFile proven(std::string path, std::string_view content, bool executable = false) {
    return MaterializedStateFile{std::move(path), content.size(), bytes_of(content), sha256_hex(content), executable};
  }

  testing::TempDir scratch_;
};

TEST_F(StateFolderWriterTest, WritesExactlyTheStatesFilesWithPrivateModes) {
  const std::string root =
      stored("p", {file("a/b/c.txt", "deep"), file("run.sh", "#!/bin/sh\n", true), file("top.txt", "top"),
                   file("a/sibling", "s")})
          .state_root;
  auto fd = folder("out");
  auto written = writer::write_state("p", root, fd.get());
  ASSERT_TRUE(written.has_value());
  // Four files are counted; the folders a and a/b made on the way are not.
  EXPECT_EQ(*written, 4u);
  EXPECT_EQ(tree(at("out")), (std::map<std::string, std::string>{{"a/b/c.txt", "deep"},
                                                                {"a/sibling", "s"},
                                                                {"run.sh", "#!/bin/sh\n"},
                                                                {"top.txt", "top"}}));
  // The executable flag adds the owner's execute bit alone: 0700 against 0600, with nothing for
  // group or others.
  EXPECT_EQ(mode_of(at("out/run.sh")), 0700u);
  EXPECT_EQ(mode_of(at("out/top.txt")), 0600u);
  EXPECT_EQ(mode_of(at("out/a/b/c.txt")), 0600u);

  auto empty_fd = folder("empty");
  // A state without files is a success with count 0, not an error.
  auto none = writer::write_state("p", stored("p", {}).state_root, empty_fd.get());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs::is_empty(at("empty")));
}

TEST_F(StateFolderWriterTest, NeverWritesThroughALinkOrOverAnExistingEntry) {
  const std::string root = stored("p", {file("a/b/c.txt", "deep"), file("top.txt", "top")}).state_root;
  const fs::path outside = at("outside");
  fs::create_directories(outside);
  // The one file links can reach. Comparing the whole outside tree later finds a change to it as
  // well as a new file beside it.
  testing::write_file(outside / "keep.txt", "keep");
  // prepare puts one obstacle into the target folder before the state is written there.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  // The dangling link matters because its target does not exist: creating the file through the
  // link would make new.txt in the outside folder.
  const std::vector<Case> cases = {
      {"link to a folder on the path", [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "a"); }},
      {"link deeper on the path",
       [&](const fs::path& d) {
         fs::create_directories(d / "a");
         fs::create_directory_symlink(outside, d / "a" / "b");
       }},
      {"link at a file's name", [&](const fs::path& d) { fs::create_symlink(outside / "keep.txt", d / "top.txt"); }},
      {"dangling link at a file's name",
       [&](const fs::path& d) { fs::create_symlink(outside / "new.txt", d / "top.txt"); }},
      {"file at a file's name", [&](const fs::path& d) { testing::write_file(d / "top.txt", "mine"); }},
      {"file at a folder's name", [&](const fs::path& d) { testing::write_file(d / "a", "mine"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files left by one failed write cannot get in the way of the
    // next.
    const std::string name = "case" + std::to_string(++n);
    auto fd = folder(name);
    c.prepare(at(name));
    const auto before = tree(at(name));
    auto written = writer::write_state("p", root, fd.get());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(error_of(written), WriteError::write_failed);
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"keep.txt", "keep"}}))
        << "nothing is written through a link";
    // Checks just the entries that were there before. Files written ahead of the failure may
    // remain: with top.txt blocked, a/b/c.txt may already be out. at() throws if an old entry has
    // vanished.
    for (const auto& [path, content] : before) EXPECT_EQ(tree(at(name)).at(path), content) << "nothing is overwritten";
  }
}

TEST_F(StateFolderWriterTest, RefusesPathsThatLeaveTheFolderAndBytesThatContradictTheirHash) {
  auto fd = folder("out");
  for (const char* path : {"../escape", "/abs", "a//b", "./x", "a/..", ""}) {
    SCOPED_TRACE(path);
    // write_file gets a file built by hand, so the refusal is the writer's own and does not lean
    // on the store's path check.
    auto written = writer::write_file(fd.get(), proven(path, "x"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(error_of(written), WriteError::write_failed);
  }
  EXPECT_TRUE(fs::is_empty(at("out")));
  // "../escape" taken from the out folder would land here.
  EXPECT_FALSE(fs::exists(scratch_.path() / "escape"));

  MaterializedStateFile wrong = proven("x.txt", "x");
  // Bytes and length still agree; the hash alone is wrong, and that has an error of its own, apart
  // from write_failed.
  wrong.blob_hash = sha256_hex("y");
  auto mismatch = writer::write_file(fd.get(), wrong);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(error_of(mismatch), WriteError::content_mismatch);
}

TEST_F(StateFolderWriterTest, AStateTheStoreCannotHandOverIsAStateFailure) {
  auto fd = folder("out");
  // Has the form of a SHA-256 digest in hex, but no state is stored under it.
  auto missing = writer::write_state("p", std::string(64, 'e'), fd.get());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_of(missing), WriteError::state_failed);

  const std::string root = stored("p", {file("a.txt", "first"), file("b.txt", "second")}).state_root;
  // "SECOND" is as long as "second", so a length check would not notice the change; the hash has
  // to.
  damage_blob(sha256_hex("second"), "SECOND");
  auto damaged = writer::write_state("p", root, fd.get());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(error_of(damaged), WriteError::state_failed);
  EXPECT_FALSE(fs::exists(at("out/b.txt"))) << "a damaged file is never written";
}

}  // namespace
}  // namespace pavo::state_test
