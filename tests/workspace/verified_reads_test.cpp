// Verified reads against a real project folder, a real runtime projection and
// real checkpoint files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_fixture.h"
#include "test_support.h"
#include "workspace/vellum_workspace_verified.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::vellum_workspace::test {
namespace {

namespace fs = std::filesystem;
using E = VerifiedReadError;

class VerifiedReadTest : public ProjectTest {
 protected:
  // Stores the folder's current contents as the checkpoint.
  WorkspaceCheckpoint checkpoint_now() {
    auto scan = scan_tree(root_path_);
    EXPECT_TRUE(scan.has_value());
    auto cp = checkpoint_for(kProject, root_path_, *scan);
    EXPECT_TRUE(cp.has_value());
    EXPECT_TRUE(write_json(*checkpoint_path(kProject), *cp).has_value());
    return *cp;
  }
};

TEST_F(VerifiedReadTest, SingleFileReadsProveWhatTheyAreAskedTo) {
  put("src/a.txt", "alpha");
  put("b.txt", "beta");
  ::chmod((root_path_ / "b.txt").c_str(), 0601);  // execute bit for others only
  const std::string alpha = hash::sha256_hex("alpha");

  auto plain = verified_file(kProject, "src/a.txt", std::nullopt);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, (VerifiedWorkspaceFile{"src/a.txt", "alpha", false}));

  auto proved = verified_file(kProject, "./src//a.txt", alpha);
  ASSERT_TRUE(proved && *proved);
  EXPECT_EQ((*proved)->relative_path, "./src//a.txt");  // as the caller gave it
  EXPECT_EQ((*proved)->bytes, "alpha");

  auto others = verified_file(kProject, "b.txt", std::nullopt);
  ASSERT_TRUE(others && *others);
  EXPECT_TRUE((*others)->executable);

  auto missing = verified_file(kProject, "gone.txt", std::nullopt);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> expected;
    E error;
  };
  std::string upper = alpha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"missing with an expected hash", "gone.txt", alpha, E::workspace_changed},
      {"another hash", "src/a.txt", hash::sha256_hex("other"), E::workspace_changed},
      {"the right hash in upper case", "src/a.txt", upper, E::workspace_changed},
      {"a folder", "src", std::nullopt, E::workspace_changed},
      {"absolute", "/etc/passwd", std::nullopt, E::project_invalid},
      {"leaving the project", "src/../../x", std::nullopt, E::project_invalid},
      {"empty", "", std::nullopt, E::project_invalid},
      {"4097 bytes", std::string(4097, 'a'), std::nullopt, E::project_invalid},
      {"below a file", "b.txt/x", std::nullopt, E::workspace_read_failed},
  };
  for (const auto& c : cases) {
    auto got = verified_file(kProject, c.path, c.expected);
    EXPECT_EQ(outcome_of(got), c.error) << c.name;
  }

  EXPECT_EQ(outcome_of(verified_file("a/b", "b.txt", std::nullopt)), E::project_invalid);
  EXPECT_EQ(outcome_of(verified_file("unmapped", "b.txt", std::nullopt)), E::workspace_unavailable);
}

TEST_F(VerifiedReadTest, LinksAreNeverFollowedInsideOrOutsideTheProject) {
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.txt", "secret");
  put("real/inner.txt", "inner");
  put("target.txt", "t");
  fs::create_symlink(root_path_ / "real", root_path_ / "inside_link");   // a folder of the same project
  fs::create_symlink(outside.path(), root_path_ / "outside_link");       // a folder elsewhere
  fs::create_symlink(root_path_ / "target.txt", root_path_ / "file_link");  // a file of the project

  for (const char* path : {"inside_link/inner.txt", "outside_link/secret.txt", "file_link"}) {
    EXPECT_EQ(outcome_of(verified_file(kProject, path, std::nullopt)), E::workspace_changed) << path;
    EXPECT_EQ(outcome_of(verified_hash_at(root_path_, path)), E::workspace_changed) << path;
  }
  // The same file through its real path is fine.
  auto real = verified_file(kProject, "real/inner.txt", hash::sha256_hex("inner"));
  ASSERT_TRUE(real && *real);
}

TEST_F(VerifiedReadTest, SnapshotAndIndexListTheCheckpointVerified) {
  put("a.txt", "alpha");
  put("tools/run.sh", "#!/bin/sh\n");
  ::chmod((root_path_ / "tools/run.sh").c_str(), 0755);
  put("node_modules/skip.js", "x");
  const WorkspaceCheckpoint cp = checkpoint_now();

  auto snapshot = verified_snapshot(kProject);
  ASSERT_TRUE(snapshot.has_value()) << code(snapshot.error());
  EXPECT_EQ(snapshot->checkpoint_id, cp.checkpoint_id);
  EXPECT_EQ(snapshot->coverage_policy_version, kCoveragePolicyVersion);
  EXPECT_EQ(snapshot->files, (std::vector<VerifiedWorkspaceFile>{{"a.txt", "alpha", false},
                                                                  {"tools/run.sh", "#!/bin/sh\n", true}}));
  EXPECT_NE(diag_.find("S7_VERIFIED_SNAPSHOT_TIMING project=p1 files=2 "), std::string::npos) << diag_;
  EXPECT_NE(diag_.find(" verified_bytes=15 "), std::string::npos) << diag_;

  auto index = verified_checkpoint_index(kProject);
  ASSERT_TRUE(index.has_value()) << code(index.error());
  EXPECT_EQ(index->checkpoint_id, cp.checkpoint_id);
  EXPECT_EQ(index->files, (std::vector<VerifiedWorkspaceIndexFile>{
                              {"a.txt", hash::sha256_hex("alpha"), 5, false},
                              {"tools/run.sh", hash::sha256_hex("#!/bin/sh\n"), 10, true}}));
}

TEST_F(VerifiedReadTest, AnEmptyCheckpointGivesEmptyReads) {
  checkpoint_now();
  auto snapshot = verified_snapshot(kProject);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->files.empty());
  auto index = verified_checkpoint_index(kProject);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->files.empty());
}

TEST_F(VerifiedReadTest, SnapshotRefusesWhatTheCheckpointDoesNotDescribe) {
  EXPECT_EQ(outcome_of(verified_snapshot(kProject)), E::workspace_unverified);  // no checkpoint yet
  put("a.txt", "alpha");
  checkpoint_now();
  put("new.txt", "added after the checkpoint");
  EXPECT_EQ(outcome_of(verified_snapshot(kProject)), E::workspace_changed);
  remove("new.txt");
  put("a.txt", "rewritten");
  EXPECT_EQ(outcome_of(verified_snapshot(kProject)), E::workspace_changed);
  EXPECT_EQ(count_of(diag_, "S7_VERIFIED_SNAPSHOT_TIMING"), 0u);
}

TEST_F(VerifiedReadTest, IndexProvesTheCheckpointIntactAndOfThisRoot) {
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);
  put("a.txt", "alpha");
  put("b.txt", "beta");
  const WorkspaceCheckpoint cp = checkpoint_now();

  // A hand-edited checkpoint whose id no longer recomputes.
  WorkspaceCheckpoint edited = cp;
  edited.entries["a.txt"] = hash::sha256_hex("forged");
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), edited).has_value());
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), cp).has_value());

  // Contents are not read: a rewritten file still lists with the stored hash.
  put("a.txt", "rewritten");
  EXPECT_TRUE(verified_checkpoint_index(kProject).has_value());

  fs::remove(root_path_ / "b.txt");
  fs::create_symlink(root_path_ / "a.txt", root_path_ / "b.txt");
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_changed);
  fs::remove(root_path_ / "b.txt");
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_read_failed);
  put("b.txt", "beta");

  // The project now lives in another folder with the same contents.
  testing::TempDir moved;
  fs::copy(root_path_, moved.path() / "p", fs::copy_options::recursive);
  map_project(kProject, fs::canonical(moved.path() / "p"));
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_changed);

  EXPECT_EQ(outcome_of(verified_checkpoint_index("a\\b")), E::project_invalid);
  EXPECT_EQ(outcome_of(verified_snapshot("unmapped")), E::workspace_unverified);
}

// The id is checked beside the files, on another worker: a checkpoint whose
// id does not recompute is unverified even where its files are gone or
// links, as when the id was checked before any file.
TEST_F(VerifiedReadTest, IndexWithAWrongIdIsUnverifiedWhateverItsFiles) {
  for (int i = 0; i < 600; ++i) put("d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::to_string(i));
  WorkspaceCheckpoint forged = checkpoint_now();
  forged.entries["d0/f0"] = hash::sha256_hex("forged");
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), forged).has_value());
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);
  remove("d3");
  fs::remove(root_path_ / "d0/f0");
  fs::create_symlink(root_path_ / "d1/f1", root_path_ / "d0/f0");
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);
  forged.checkpoint_id = *checkpoint_id_for(kProject, forged.root_identity, forged.entries);
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), forged).has_value());
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_changed);
}

// The checkpoint kept in memory is the file's only while the file keeps its
// identity: a file rewritten in place with the same size in the same second,
// or replaced by one of the same size and the very same modification time,
// is read again, and what is read then decides, a wrong id included.
TEST_F(VerifiedReadTest, AKeptCheckpointGivesWayToAFileChangedOnDisk) {
  put("a.txt", "alpha");
  put("b.txt", "beta");
  const WorkspaceCheckpoint cp = checkpoint_now();
  const std::string text = testing::read_file(*checkpoint_path(kProject));
  const std::string path = checkpoint_path(kProject)->string();

  // The index as a fresh reading of `bytes` gives it, taken apart here
  // without the module's reader.
  auto expected_index = [&](const std::string& bytes) {
    const auto value = json::Json::parse(bytes);
    std::vector<VerifiedWorkspaceIndexFile> files;
    for (const auto& [relative, hash] : value.at("entries").items()) {
      struct stat st {};
      EXPECT_EQ(::lstat((root_path_ / relative).c_str(), &st), 0) << relative;
      files.push_back({relative, hash.get<std::string>(), static_cast<std::uint64_t>(st.st_size),
                       (st.st_mode & 0111) != 0});
    }
    return files;
  };
  auto mtime_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto with_hash_of_a = [&](const std::string& bytes, const std::string& hash) {
    std::string changed = bytes;
    const auto at = changed.find(cp.entries.at("a.txt"));
    EXPECT_NE(at, std::string::npos);
    changed.replace(at, hash.size(), hash);
    return changed;
  };
  // Loads once, so that the kept record is known by the file's identity.
  auto load_kept = [&] {
    auto kept = load_checkpoint_shared(kProject);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, cp);
    auto index = verified_checkpoint_index(kProject);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->files, expected_index(text));
  };

  // Rewritten in place: same size, same second, another nanosecond.
  load_kept();
  const std::string forged = with_hash_of_a(text, hash::sha256_hex("forged"));
  ASSERT_EQ(forged.size(), text.size());
  timespec before = mtime_of();
  testing::write_file(*checkpoint_path(kProject), forged);
  timespec times[2] = {{0, UTIME_OMIT}, {before.tv_sec, (before.tv_nsec + 1) % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto loaded = load_checkpoint(kProject);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->entries.at("a.txt"), hash::sha256_hex("forged"));
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);

  // Replaced by a file of the same size and the very same modification time.
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), cp).has_value());
  load_kept();
  before = mtime_of();
  const fs::path beside = checkpoint_path(kProject)->parent_path() / "replacement";
  testing::write_file(beside, forged);
  timespec same[2] = {{0, UTIME_OMIT}, before};
  ASSERT_EQ(::utimensat(AT_FDCWD, beside.c_str(), same, 0), 0);
  fs::rename(beside, *checkpoint_path(kProject));
  EXPECT_EQ(outcome_of(verified_checkpoint_index(kProject)), E::workspace_unverified);

  // The same, with a checkpoint that holds: the file's entries are listed.
  ASSERT_TRUE(write_json(*checkpoint_path(kProject), cp).has_value());
  load_kept();
  before = mtime_of();
  put("a.txt", "alphA");
  WorkspaceCheckpoint next = cp;
  next.entries["a.txt"] = hash::sha256_hex("alphA");
  next.checkpoint_id = *checkpoint_id_for(kProject, next.root_identity, next.entries);
  std::string next_text = with_hash_of_a(text, next.entries["a.txt"]);
  next_text.replace(next_text.find(cp.checkpoint_id), cp.checkpoint_id.size(), next.checkpoint_id);
  ASSERT_EQ(next_text.size(), text.size());
  testing::write_file(beside, next_text);
  ASSERT_EQ(::utimensat(AT_FDCWD, beside.c_str(), same, 0), 0);
  fs::rename(beside, *checkpoint_path(kProject));
  auto index = verified_checkpoint_index(kProject);
  ASSERT_TRUE(index.has_value()) << code(index.error());
  EXPECT_EQ(index->checkpoint_id, next.checkpoint_id);
  EXPECT_EQ(index->files, expected_index(next_text));
  auto reloaded = load_checkpoint(kProject);
  ASSERT_TRUE(reloaded && reloaded->has_value());
  EXPECT_EQ(**reloaded, next);
}

// What the index hands a sink of the caller's own: the very files it lists,
// each at its position, and none when a file fails. Folders are entered and
// left at every depth, between names that begin alike, and one folder spans
// several groups of files looked up together.
TEST_F(VerifiedReadTest, IndexIntoASinkHandsOverTheListedFilesOrNone) {
  class Recorded final : public VerifiedIndexSink {
   public:
    void start(std::size_t count) override {
      started = count;
      files.assign(count, VerifiedWorkspaceIndexFile{});
    }
    void file(std::size_t position, const std::string& relative_path, const std::string& sha256, std::uint64_t size,
              bool executable) override {
      files.at(position) = VerifiedWorkspaceIndexFile{relative_path, sha256, size, executable};
      handed.fetch_add(1);
    }
    std::optional<std::size_t> started;
    std::vector<VerifiedWorkspaceIndexFile> files;
    std::atomic<std::size_t> handed{0};
  };
  std::vector<std::string> paths = {"a/b/c/d/deep.txt", "a/b/x.txt", "a/bc/y.txt", "a/b2/z.txt", "a/e.txt",
                                    "f.txt",            "g/h/i.txt", "g/hi.txt",   "a/b/c/e/f.txt"};
  for (int i = 0; i < 300; ++i) paths.push_back("a/b/c/many_" + std::to_string(1000 + i));
  for (std::size_t i = 0; i < paths.size(); ++i) put(paths[i], std::string(i % 11, 'y'));
  ::chmod((root_path_ / "a/bc/y.txt").c_str(), 0710);
  checkpoint_now();

  auto listed = verified_checkpoint_index(kProject);
  ASSERT_TRUE(listed.has_value()) << code(listed.error());
  ASSERT_EQ(listed->files.size(), paths.size());
  for (const auto& file : listed->files) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_path_ / file.relative_path).c_str(), &st), 0) << file.relative_path;
    EXPECT_EQ(file.size, static_cast<std::uint64_t>(st.st_size)) << file.relative_path;
    EXPECT_EQ(file.executable, (st.st_mode & 0111) != 0) << file.relative_path;
  }
  Recorded sink;
  auto into = verified_checkpoint_index_into(kProject, sink);
  ASSERT_TRUE(into.has_value()) << code(into.error());
  EXPECT_EQ(into->checkpoint_id, listed->checkpoint_id);
  EXPECT_TRUE(into->files.empty());
  EXPECT_EQ(sink.started, paths.size());
  EXPECT_EQ(sink.files, listed->files);

  fs::remove(root_path_ / "a/b/c/many_1250");
  Recorded failed;
  EXPECT_EQ(error_of(verified_checkpoint_index_into(kProject, failed)), E::workspace_read_failed);
  EXPECT_EQ(failed.handed.load(), 0u);
}

// Files of one folder are looked up together: a folder larger than one such
// group, nested folders between its files and files of the root all list as
// their own status says, and the first failure in path order decides.
TEST_F(VerifiedReadTest, IndexOfManyFoldersReportsEachFileAndTheFirstFailureInPathOrder) {
  std::vector<std::string> paths = {"top.txt", "big/sub/inner.txt", "z/last.txt"};
  for (int i = 0; i < 150; ++i) paths.push_back("big/file_" + std::to_string(1000 + i) + ".txt");
  for (std::size_t i = 0; i < paths.size(); ++i) put(paths[i], std::string(i % 7, 'x'));
  ::chmod((root_path_ / "big/file_1077.txt").c_str(), 0701);
  const WorkspaceCheckpoint cp = checkpoint_now();

  auto index = verified_checkpoint_index(kProject);
  ASSERT_TRUE(index.has_value()) << code(index.error());
  std::vector<VerifiedWorkspaceIndexFile> expected;
  for (const auto& [path, hash] : cp.entries) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_path_ / path).c_str(), &st), 0) << path;
    expected.push_back({path, hash, static_cast<std::uint64_t>(st.st_size), (st.st_mode & 0111) != 0});
  }
  EXPECT_EQ(expected.size(), paths.size());
  EXPECT_EQ(index->files, expected);

  testing::TempDir outside;
  struct Case {
    const char* name;
    std::vector<std::string> moved_away;  // moved out of the tree
    std::vector<std::string> linked;      // replaced by a link to what was moved away
    std::vector<std::string> folders;     // a file replaced by a folder
    E error;
  };
  const std::vector<Case> cases = {
      {"a folder between files became a link", {"big/sub"}, {"big/sub"}, {}, E::workspace_changed},
      {"the last folder is gone", {"z"}, {}, {}, E::workspace_read_failed},
      {"a file of the second group became a folder", {}, {}, {"big/file_1070.txt"}, E::workspace_changed},
      {"a file gone before a later link", {"big/file_1010.txt", "z"}, {"z"}, {}, E::workspace_read_failed},
      {"a link before a later gone file", {"big/file_1140.txt", "big/file_1010.txt"}, {"big/file_1010.txt"}, {},
       E::workspace_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.moved_away.size(); ++i)
      fs::rename(root_path_ / c.moved_away[i], outside.path() / std::to_string(i));
    for (const auto& path : c.linked) {
      const auto at = std::find(c.moved_away.begin(), c.moved_away.end(), path) - c.moved_away.begin();
      fs::create_symlink(outside.path() / std::to_string(at), root_path_ / path);
    }
    for (const auto& path : c.folders) {
      fs::rename(root_path_ / path, outside.path() / "folder");
      fs::create_directory(root_path_ / path);
    }
    EXPECT_EQ(error_of(verified_checkpoint_index(kProject)), c.error);
    // Put everything back as it was.
    for (const auto& path : c.linked) fs::remove(root_path_ / path);
    for (const auto& path : c.folders) {
      fs::remove(root_path_ / path);
      fs::rename(outside.path() / "folder", root_path_ / path);
    }
    for (std::size_t i = 0; i < c.moved_away.size(); ++i)
      fs::rename(outside.path() / std::to_string(i), root_path_ / c.moved_away[i]);
    auto again = verified_checkpoint_index(kProject);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->files, expected);
  }
}

}  // namespace
}  // namespace pavo::vellum_workspace::test
