// The six restore file steps on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "writes/write_runtime.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using pavo::WriteError;
namespace wr = pavo::write_runtime;
using Op = wr::RestoreFsOperation;

namespace {

// Gives the error, or nothing on success, so a comparison with an expected error also fails when
// the call wrongly succeeds.
template <class T>
std::optional<WriteError> restore_failure(const std::expected<T, WriteError>& result) {
  if (result) return std::nullopt;
  return result.error();
}
// A failed step carries an error and how much was changed. This overload keeps only the error;
// tests that care about the change compare the whole failure.
std::optional<WriteError> restore_failure(const wr::RestoreFsResult& result) {
  if (result) return std::nullopt;
  return result.error().error;
}

// One comparable text for a step's outcome: the hash, "no hash", or the
// failure's code.
std::string outcome(const wr::RestoreFsResult& result) {
  if (!result) return std::string(pavo::code(result.error().error));
  // A successful step may have no hash to give, as with folders and deletions. The fixed text
  // keeps that apart from a failure code and from a real hash.
  return result->value_or("no hash");
}

// Uses lstat, so a link is described itself and not what it leads to. A missing path gives 0,
// which matches none of the modes the tests expect. The mask keeps the set-id and sticky bits, so
// a stray one would be noticed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tells whether a name still stands for the same file, which equal content alone cannot show.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Sets the process's file-creation mask for one test.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so it must be put back even when an assertion leaves the test early; the
  // destructor does that.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The project is a folder inside the temporary one, so tests can put things beside it and check
// that no step reaches outside the root.
class RestoreFsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root() / "src"); }
  fs::path root() const { return dir_.path() / "project"; }
  fs::path at(const std::string& relative) const { return root() / relative; }
  // The chmod sets the exact bits, so the starting mode does not depend on the umask of the run.
  void put(const std::string& relative, std::string_view bytes, mode_t mode = 0644) {
    pavo::testing::write_file(at(relative), bytes);
    ::chmod(at(relative).c_str(), mode);
  }
  // Runs one step on the project root. With no hook and no flush given, empty functions are passed
  // on; the tests that interfere with a step supply their own.
  wr::RestoreFsResult run(const std::string& relative, const Op& op, const wr::FileStepHook& hook = {},
                          const wr::FlushCall& flush = {}) {
    return wr::execute_restore_fs(root(), relative, op, hook, flush);
  }

  pavo::testing::TempDir dir_;
};

// Goes through both folder steps on a missing folder, an existing one, a file and a link. The link
// leads to a real folder, yet it is refused by both steps.
TEST_F(RestoreFsTest, DirectorySteps) {
  ScopedUmask mask(022);
  // ENSURE_DIRECTORY creates with 0700, accepts a folder that is there and
  // refuses anything else.
  EXPECT_EQ(outcome(run("src/new", Op::ensure_directory())), "no hash");
  EXPECT_TRUE(fs::is_directory(at("src/new")));
  EXPECT_EQ(mode_of(at("src/new")), 0700u);
  ::chmod(at("src/new").c_str(), 0750);
  // The trailing slash is accepted and names the same folder, which now exists and so needs no
  // change.
  EXPECT_EQ(outcome(run("src/new/", Op::ensure_directory())), "no hash");
  EXPECT_EQ(mode_of(at("src/new")), 0750u);  // left as it was
  put("src/file", "x");
  EXPECT_EQ(restore_failure(run("src/file", Op::ensure_directory())), WriteError::target_type_denied);
  fs::create_directory_symlink(at("src/new"), at("src/dir-link"));
  EXPECT_EQ(restore_failure(run("src/dir-link", Op::ensure_directory())), WriteError::target_type_denied);

  // REMOVE_DIRECTORY removes only an empty folder.
  fs::create_directory(at("src/full"));
  put("src/full/keep", "k");
  // A folder with content gives io_failed and not a type error, since it is a folder but cannot be
  // removed.
  EXPECT_EQ(restore_failure(run("src/full", Op::remove_directory())), WriteError::io_failed);
  EXPECT_TRUE(fs::exists(at("src/full/keep")));
  EXPECT_EQ(restore_failure(run("src/missing", Op::remove_directory())), WriteError::target_missing);
  EXPECT_EQ(restore_failure(run("src/file", Op::remove_directory())), WriteError::target_type_denied);
  EXPECT_EQ(restore_failure(run("src/dir-link", Op::remove_directory())), WriteError::target_type_denied);
  // The refused removal through the link must have left the folder behind it standing.
  EXPECT_TRUE(fs::is_directory(at("src/new")));
  EXPECT_EQ(outcome(run("src/new", Op::remove_directory())), "no hash");
  EXPECT_FALSE(fs::exists(at("src/new")));
}

TEST_F(RestoreFsTest, NewFoldersAreReducedByTheUmask) {
  // The mask takes away the owner's write bit: 0700 without 0200 is 0500. The step therefore does
  // not set the mode again after creating the folder, unlike the files, whose exact bits other
  // tests check.
  ScopedUmask mask(0200);
  ASSERT_TRUE(run("d", Op::ensure_directory()).has_value());
  EXPECT_EQ(mode_of(at("d")), 0500u);
}

TEST_F(RestoreFsTest, CreateMakesANewFileWithTheGivenBits) {
  ScopedUmask mask(077);
  // The length is given because the content has a zero byte, where a plain literal would end. It
  // counts 10 bytes for the first line, then the zero byte and 0xff.
  const std::string content("#!/bin/sh\n\0\xff", 12);
  EXPECT_EQ(outcome(run("src/tool.sh", Op::create(content, true))), wr::hash_bytes(content));
  EXPECT_EQ(pavo::testing::read_file(at("src/tool.sh")), content);
  EXPECT_EQ(mode_of(at("src/tool.sh")), 0700u);

  // Empty content still makes a real file and answers with a hash, not with "no hash".
  EXPECT_EQ(outcome(run("src/empty", Op::create("", false))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(at("src/empty")), 0u);
  EXPECT_EQ(mode_of(at("src/empty")), 0600u);

  // A file or a link standing there already, even a dangling one, is left
  // alone (folders: below).
  fs::create_symlink(dir_.path() / "outside", at("src/dangling"));
  // The dangling link matters because its target does not exist: a create that followed it would
  // make a file outside the project, which the check on "outside" below would show.
  for (const char* name : {"src/tool.sh", "src/dangling"})
    EXPECT_EQ(restore_failure(run(name, Op::create("new", false))), WriteError::target_exists) << name;
  EXPECT_EQ(pavo::testing::read_file(at("src/tool.sh")), content);
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
  // A missing parent folder is not created.
  EXPECT_EQ(restore_failure(run("nope/a", Op::create("x", false))), WriteError::path_denied);
}

// A restore that deleted a folder's last files left the folders; a file
// restored in their place takes them over, however deep.
TEST_F(RestoreFsTest, CreateTakesThePlaceOfAFolderThatHoldsOnlyFolders) {
  fs::create_directory(at("src/empty"));
  // The tree branches and is several levels deep, so removing one chain of folders is not enough
  // to clear the place.
  fs::create_directories(at("src/tree/a/b/c"));
  fs::create_directories(at("src/tree/d"));
  for (const char* name : {"src/empty", "src/tree"}) {
    ASSERT_EQ(outcome(run(name, Op::create("file", false))), wr::hash_bytes("file")) << name;
    EXPECT_EQ(pavo::testing::read_file(at(name)), "file") << name;
  }
}

// Every path below a folder, links not followed, with what each is.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const auto rel = fs::relative(entry.path(), top).generic_string();
    // Asked first, because the folder and file questions follow links and would report a link to a
    // folder as a folder. A pipe ends up as "other" and is not read, since reading it could wait
    // forever.
    if (entry.is_symlink())
      out[rel] = "link:" + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[rel] = "folder";
    else
      out[rel] = entry.is_regular_file() ? "file:" + pavo::testing::read_file(entry.path()) : "other";
  }
  return out;
}

// Taking over a folder must be all or nothing. If anything but folders is found inside, even the
// empty folders beside it have to stay.
TEST_F(RestoreFsTest, CreateKeepsAFolderThatHoldsAnythingButFolders) {
  fs::create_directory(dir_.path() / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
  };
  // Each case puts one thing that is not a folder somewhere inside. Content the project otherwise
  // leaves out, such as node_modules, counts as well, because removing it would lose it.
  const std::vector<Case> cases = {
      {"a file deep down",
       [&](const fs::path& d) {
         fs::create_directories(d / "a/b");
         put("src/held/a/b/.DS_Store", "meta");
       }},
      {"excluded content",
       [&](const fs::path& d) {
         fs::create_directories(d / "node_modules/m");
         put("src/held/node_modules/m/index.js", "module");
       }},
      {"only a dangling link",
       [&](const fs::path& d) {
         fs::create_directories(d / "a");
         fs::create_symlink(dir_.path() / "outside", d / "a/l");
       }},
      {"only a link to a folder",
       [&](const fs::path& d) { fs::create_directory_symlink(dir_.path() / "elsewhere", d / "l"); }},
      {"a pipe",
       [&](const fs::path& d) {
         fs::create_directories(d / "a");
         ASSERT_EQ(::mkfifo((d / "a/p").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    const fs::path d = at("src/held");
    // Every case also gets folders that could be removed. They would be missing afterwards if the
    // step cleared folders before it had looked at everything.
    fs::create_directories(d / "empty/below");
    c.fill(d);
    const auto before = tree_of(d);
    EXPECT_EQ(restore_failure(run("src/held", Op::create("new", false))), WriteError::target_exists) << c.name;
    // Compares the whole tree and not just the item in the way, so a partly cleared folder fails
    // too.
    EXPECT_EQ(tree_of(d), before) << c.name;
    // The next case starts from an empty place. Links are removed themselves, so the folder beside
    // the project survives.
    fs::remove_all(d);
  }
  // A link to an empty folder in the target's place is no folder of the
  // project: it stays, and so does the folder it leads to.
  fs::create_directory_symlink(dir_.path() / "elsewhere", at("src/link"));
  EXPECT_EQ(restore_failure(run("src/link", Op::create("new", false))), WriteError::target_exists);
  EXPECT_TRUE(fs::is_symlink(at("src/link")));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "elsewhere"));
}

TEST_F(RestoreFsTest, DeleteRemovesOnlyTheExpectedContent) {
  put("src/a.txt", "old");
  // The expected hash says which content the caller means to delete. Other content is answered
  // with a conflict and stays.
  EXPECT_EQ(restore_failure(run("src/a.txt", Op::delete_file(wr::hash_bytes("other")))), WriteError::version_conflict);
  EXPECT_EQ(pavo::testing::read_file(at("src/a.txt")), "old");
  EXPECT_EQ(outcome(run("src/a.txt", Op::delete_file(wr::hash_bytes("old")))), "no hash");
  EXPECT_FALSE(fs::exists(at("src/a.txt")));
  // A file that is already gone is an error and not a silent success, so the caller can tell the
  // two apart.
  EXPECT_EQ(restore_failure(run("src/a.txt", Op::delete_file(wr::hash_bytes("old")))), WriteError::target_missing);
  // Binary content of any size is deleted by its hash.
  const std::string big(wr::kMaxTextBytes + 5, '\xfe');
  put("src/big.bin", big);
  EXPECT_EQ(outcome(run("src/big.bin", Op::delete_file(wr::hash_bytes(big)))), "no hash");
  EXPECT_FALSE(fs::exists(at("src/big.bin")));
}

TEST_F(RestoreFsTest, ReplaceRewritesTheSameFileInPlace) {
  put("src/a.bin", "before", 0644);
  // Replacing must write into the existing file. Writing a new file and renaming it over the old
  // one would give the same content but another inode.
  const ino_t inode = inode_of(at("src/a.bin"));
  const std::string big(wr::kMaxTextBytes + 1, '\x01');
  EXPECT_EQ(outcome(run("src/a.bin", Op::replace(wr::hash_bytes("before"), big, true))), wr::hash_bytes(big));
  EXPECT_EQ(pavo::testing::read_file(at("src/a.bin")), big);
  EXPECT_EQ(inode_of(at("src/a.bin")), inode);
  // The bits are set as a whole: 0644 becomes 0700, so the read access of group and others is
  // gone.
  EXPECT_EQ(mode_of(at("src/a.bin")), 0700u);

  // Shorter content leaves nothing of the old behind.
  EXPECT_EQ(outcome(run("src/a.bin", Op::replace(wr::hash_bytes(big), "s", false))), wr::hash_bytes("s"));
  EXPECT_EQ(pavo::testing::read_file(at("src/a.bin")), "s");
  EXPECT_EQ(mode_of(at("src/a.bin")), 0600u);

  EXPECT_EQ(restore_failure(run("src/a.bin", Op::replace(wr::hash_bytes("x"), "new", false))),
            WriteError::version_conflict);
  EXPECT_EQ(pavo::testing::read_file(at("src/a.bin")), "s");
}

TEST_F(RestoreFsTest, ModeUpdateChangesOnlyTheBits) {
  put("src/run", "echo", 0644);
  const std::string hash = wr::hash_bytes("echo");
  // The content does not change, so the answer is the same hash that was expected.
  EXPECT_EQ(outcome(run("src/run", Op::mode_update(hash, true))), hash);
  EXPECT_EQ(mode_of(at("src/run")), 0700u);
  EXPECT_EQ(pavo::testing::read_file(at("src/run")), "echo");
  EXPECT_EQ(outcome(run("src/run", Op::mode_update(hash, false))), hash);
  EXPECT_EQ(mode_of(at("src/run")), 0600u);
  // The hash is checked although no content is written, so the bits of an unexpected version are
  // not touched.
  EXPECT_EQ(restore_failure(run("src/run", Op::mode_update(wr::hash_bytes("x"), true))), WriteError::version_conflict);
  EXPECT_EQ(mode_of(at("src/run")), 0600u);
}

TEST_F(RestoreFsTest, MalformedExpectedHashesAreRefusedBeforeAnyChange) {
  put("src/a", "a", 0644);
  // Despite its name, this is the hash as hash_bytes gives it. The changed copy below is the one
  // in capitals.
  const std::string upper = wr::hash_bytes("a");
  std::string upper_case = upper;
  // toupper is undefined for negative values, and plain char may be signed, hence the cast to
  // unsigned char.
  for (char& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Three malformed forms: capitals, 63 characters and none at all. The first two come from the
  // file's true hash, so a comparison that ignored case or length would wrongly accept them.
  for (const std::string& bad : {upper_case, upper.substr(1), std::string()}) {
    // The error is request_invalid and not version_conflict: the form is judged before the content
    // is compared.
    EXPECT_EQ(restore_failure(run("src/a", Op::delete_file(bad))), WriteError::request_invalid);
    EXPECT_EQ(restore_failure(run("src/a", Op::replace(bad, "b", true))), WriteError::request_invalid);
    EXPECT_EQ(restore_failure(run("src/a", Op::mode_update(bad, true))), WriteError::request_invalid);
  }
  EXPECT_EQ(pavo::testing::read_file(at("src/a")), "a");
  EXPECT_EQ(mode_of(at("src/a")), 0644u);
}

TEST_F(RestoreFsTest, PathsAndProtectedTargetsAreRefusedByThePreflight) {
  struct Case {
    std::string path;
    Op op;
    WriteError error;
  };
  // Protected names are refused at any depth, as vendor/.corvana/x shows, and for folder steps as
  // well as file steps. The other group holds paths that do not stay plainly inside the project: a
  // backslash, a step upwards, an absolute path, a leading "./" and an empty path.
  const std::vector<Case> cases = {
      {".corvana/pavo-connect/profiles/write-ledger.v1.json", Op::delete_file(std::string(64, 'a')),
       WriteError::sensitive_target_denied},
      {".corvana", Op::ensure_directory(), WriteError::sensitive_target_denied},
      {"vendor/.corvana/x", Op::create("x", false), WriteError::sensitive_target_denied},
      {"src/.git", Op::remove_directory(), WriteError::sensitive_target_denied},
      {"cfg/active-profile.v1.json", Op::create("{}", false), WriteError::sensitive_target_denied},
      {"m.pyc", Op::create("", false), WriteError::sensitive_target_denied},
      {"docs\\a.txt", Op::create("x", false), WriteError::path_denied},
      {"../outside", Op::create("x", false), WriteError::path_denied},
      {"/etc/passwd", Op::create("x", false), WriteError::path_denied},
      {"./a", Op::create("x", false), WriteError::path_denied},
      {"", Op::ensure_directory(), WriteError::path_denied},
  };
  for (const Case& c : cases) {
    // The preflight gets no project root, so it judges the path text and the kind of step alone.
    // The real step must then give the same error.
    EXPECT_EQ(restore_failure(wr::preflight_restore_fs_target(c.path, c.op)), c.error) << c.path;
    EXPECT_EQ(restore_failure(run(c.path, c.op)), c.error) << c.path;
  }
  // Folder-only rules: a folder named like an excluded file suffix passes.
  EXPECT_TRUE(wr::preflight_restore_fs_target("m.pyc", Op::ensure_directory()).has_value());
  // Doubled slashes, a "." in the middle and a trailing slash are accepted, although a leading
  // "./" is refused above.
  EXPECT_TRUE(wr::preflight_restore_fs_target("a//b/./c/", Op::create("", false)).has_value());
  // Nothing was created anywhere.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
}

// Tells two refusals apart: a link on the way to the target gives path_denied, a link as the
// target gives link_denied.
TEST_F(RestoreFsTest, LinksAreRefusedAtEveryLevel) {
  put("src/real", "r");
  const std::string hash = wr::hash_bytes("r");
  fs::create_directory_symlink(root(), dir_.path() / "root-link");
  fs::create_directory_symlink(at("src"), at("src-link"));
  fs::create_symlink(at("src/real"), at("src/file-link"));
  // A second name outside the project gives src/real a link count of two. A change made through
  // src/real would then also reach the file under the other name.
  fs::create_hard_link(at("src/real"), dir_.path() / "second-name");

  // The root itself, and a folder on the way.
  EXPECT_EQ(restore_failure(wr::execute_restore_fs(dir_.path() / "root-link", "src/real", Op::delete_file(hash))),
            WriteError::path_denied);
  EXPECT_EQ(restore_failure(run("src-link/real", Op::delete_file(hash))), WriteError::path_denied);
  EXPECT_EQ(restore_failure(run("src-link/new", Op::create("x", false))), WriteError::path_denied);
  EXPECT_EQ(restore_failure(run("src-link/d", Op::ensure_directory())), WriteError::path_denied);
  // The target: a link, or a file with a second link.
  EXPECT_EQ(restore_failure(run("src/file-link", Op::delete_file(hash))), WriteError::link_denied);
  EXPECT_EQ(restore_failure(run("src/file-link", Op::replace(hash, "x", false))), WriteError::link_denied);
  EXPECT_EQ(restore_failure(run("src/file-link", Op::mode_update(hash, true))), WriteError::link_denied);
  // src/real is a plain file and the hash is right, so only the second name can be the reason for
  // the refusal.
  EXPECT_EQ(restore_failure(run("src/real", Op::delete_file(hash))), WriteError::link_denied);
  EXPECT_EQ(restore_failure(run("src/real", Op::replace(hash, "x", false))), WriteError::link_denied);
  // Looks through the link, so it shows that nothing was created in src itself.
  EXPECT_FALSE(fs::exists(at("src-link/new")));
  EXPECT_EQ(pavo::testing::read_file(at("src/real")), "r");
  EXPECT_TRUE(fs::is_symlink(at("src/file-link")));
}

// Opening a pipe for reading normally waits until someone opens it for writing. A step must
// therefore find out what the target is without such an open.
TEST_F(RestoreFsTest, AFifoTargetIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(at("src/pipe").c_str(), 0600), 0);
  for (const Op& op : {Op::delete_file(wr::hash_bytes("")), Op::replace(wr::hash_bytes(""), "x", false),
                       Op::mode_update(wr::hash_bytes(""), true)}) {
    // The wait only keeps a regression from hanging the run.
    auto step = std::async(std::launch::async, [&] { return run("src/pipe", op); });
    if (step.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening the pipe for both reading and writing frees a step that waits for the other end.
      // Without this the future would wait for its thread forever and the test could not even
      // fail.
      const int unblock = ::open(at("src/pipe").c_str(), O_RDWR | O_NONBLOCK);
      step.wait();
      ::close(unblock);
      FAIL() << "a restore step blocked on a FIFO";
    }
    // A pipe is answered with the same error as a link.
    EXPECT_EQ(restore_failure(step.get()), WriteError::link_denied);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(at("src/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(RestoreFsTest, ATargetSwappedBetweenCheckAndChangeIsLeftAlone) {
  const std::string hash = wr::hash_bytes("same");
  // Another file with the same content takes the target's name.
  auto swap_at = [&](wr::FileStepPoint when) {
    // The chosen point is copied into the hook, because the hook is still in use after swap_at has
    // returned.
    return [this, when](wr::FileStepPoint point) {
      if (point != when) return;
      put("src/incoming", "same", 0644);
      // The rename puts the new file under the target's name in one move, so there is no moment at
      // which the name is missing.
      fs::rename(at("src/incoming"), at("src/a"));
    };
  };
  using Change = wr::RestoreFsChange;
  struct Case {
    const char* name;
    Op op;
    wr::FileStepPoint when;
    std::string content_after;
    Change change;
  };
  // The content afterwards is "same" in each case, because the name then holds the incoming file.
  // In the cases after the change, the old file did receive the new bytes or bits, but it no
  // longer has a name, hence Change::partial and not Change::none.
  const std::vector<Case> cases = {
      {"delete", Op::delete_file(hash), wr::FileStepPoint::before_change, "same", Change::none},
      {"replace before", Op::replace(hash, "new", true), wr::FileStepPoint::before_change, "same", Change::none},
      {"mode before", Op::mode_update(hash, true), wr::FileStepPoint::before_change, "same", Change::none},
      // After the change the old file was changed; the answer still says the
      // name no longer holds it, and that the step changed something.
      {"replace after", Op::replace(hash, "new", true), wr::FileStepPoint::after_change, "same", Change::partial},
      {"mode after", Op::mode_update(hash, true), wr::FileStepPoint::after_change, "same", Change::partial},
  };
  for (const Case& c : cases) {
    put("src/a", "same", 0644);
    auto step = run("src/a", c.op, swap_at(c.when));
    ASSERT_FALSE(step.has_value()) << c.name;
    // Compares the whole failure, since the caller needs to know from it whether something on disk
    // was changed.
    EXPECT_EQ(error_of(step), wr::RestoreFsFailure(WriteError::target_changed_during_operation, c.change)) << c.name;
    EXPECT_EQ(pavo::testing::read_file(at("src/a")), c.content_after) << c.name;
    // The incoming file was made with 0644, so any other mode would mean the step had touched the
    // wrong file.
    EXPECT_EQ(mode_of(at("src/a")), 0644u) << c.name;
  }
  // The hook sees both points of an undisturbed step, in order.
  put("src/a", "same", 0644);
  std::vector<wr::FileStepPoint> seen;
  ASSERT_TRUE(run("src/a", Op::replace(hash, "n", false), [&](wr::FileStepPoint p) { seen.push_back(p); }));
  EXPECT_EQ(seen, (std::vector{wr::FileStepPoint::before_change, wr::FileStepPoint::after_change}));
}

// A flush to stable storage that fails once the change is made leaves the
// change in place, and the failure says so; a flush is never what a step
// fails at before its change.
TEST_F(RestoreFsTest, AFailedFlushLeavesTheChangeInPlaceAndSaysSo) {
  const std::string hash = wr::hash_bytes("old");
  struct Case {
    const char* name;
    std::string path;
    Op op;
    // Only create has two cases here: its first flush is for the file and its second for the
    // folder that holds the new name. For the other steps the first flush is made to fail.
    int failing_flush;  // the flush calls of the step counted from 1
    std::function<void()> before;
    std::function<bool()> in_place;
  };
  const std::vector<Case> cases = {
      {"ensure folder", "src/d", Op::ensure_directory(), 1, [] {}, [&] { return fs::is_directory(at("src/d")); }},
      {"remove folder", "src/e", Op::remove_directory(), 1, [&] { fs::create_directory(at("src/e")); },
       [&] { return !fs::exists(at("src/e")); }},
      {"delete", "src/a", Op::delete_file(hash), 1, [&] { put("src/a", "old"); },
       [&] { return !fs::exists(at("src/a")); }},
      {"create, file flush", "src/n", Op::create("new", true), 1, [] {},
       [&] { return pavo::testing::read_file(at("src/n")) == "new" && mode_of(at("src/n")) == 0700u; }},
      {"create, folder flush", "src/n", Op::create("new", true), 2, [] {},
       [&] { return pavo::testing::read_file(at("src/n")) == "new" && mode_of(at("src/n")) == 0700u; }},
      {"replace", "src/a", Op::replace(hash, "new", true), 1, [&] { put("src/a", "old"); },
       [&] { return pavo::testing::read_file(at("src/a")) == "new" && mode_of(at("src/a")) == 0700u; }},
      {"mode", "src/a", Op::mode_update(hash, true), 1, [&] { put("src/a", "old"); },
       [&] { return pavo::testing::read_file(at("src/a")) == "old" && mode_of(at("src/a")) == 0700u; }},
  };
  for (const Case& c : cases) {
    // Several cases share a path, so what the case before left there has to go first.
    fs::remove_all(at(c.path));
    c.before();
    int flushes = 0;
    const wr::FlushCall flush = [&](int fd) {
      // The function answers with an error number. The chosen call reports EIO without flushing,
      // the calls before it do the real work.
      return ++flushes == c.failing_flush ? EIO : pavo::files::full_flush(fd);
    };
    auto step = run(c.path, c.op, {}, flush);
    ASSERT_FALSE(step.has_value()) << c.name;
    // Unlike a swapped target, the change is complete here: only its safekeeping failed, so the
    // failure says whole and not partial.
    EXPECT_EQ(error_of(step), wr::RestoreFsFailure(WriteError::io_failed, wr::RestoreFsChange::whole)) << c.name;
    // The step stops at the first failed flush. When the file flush of a create fails, the folder
    // flush is not tried.
    EXPECT_EQ(flushes, c.failing_flush) << c.name;
    EXPECT_TRUE(c.in_place()) << c.name;
  }
  // A step that needs no change calls no flush.
  int flushes = 0;
  const wr::FlushCall failing = [&](int) {
    ++flushes;
    return EIO;
  };
  // src/d is still there from the first case, so the step has nothing to change. With a flush that
  // always fails, success proves that none was called.
  EXPECT_TRUE(run("src/d", Op::ensure_directory(), {}, failing).has_value());
  EXPECT_EQ(flushes, 0);
}

// Steps run with a batch make their changes at once and leave every flush
// to the batch: each written file once, each folder once however many steps
// touched it, and a failed flush is the batch's failure.
TEST_F(RestoreFsTest, ABatchFlushesItsStepsFilesAndFoldersTogether) {
  put("src/old", "old");
  put("src/mode", "bits");
  std::vector<int> step_flushes;
  // Handed to each step along with the batch. It should not be called at all, and the list would
  // show it if a step flushed by itself.
  const wr::FlushCall by_step = [&](int fd) {
    step_flushes.push_back(fd);
    return pavo::files::full_flush(fd);
  };
  std::map<std::string, int> flushed;  // "file" or "folder" by kind of descriptor
  bool fail = false;
  // Sorts the flushes by what the descriptor stands for. It refers to the variable fail, so the
  // test can make later flushes fail without building a new batch.
  wr::RestoreFlushBatch batch([&](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    ++flushed[S_ISDIR(st.st_mode) ? "folder" : "file"];
    return fail ? EIO : pavo::files::full_flush(fd);
  });
  auto step = [&](const std::string& relative, const Op& op) {
    return wr::execute_restore_fs(root(), relative, op, {}, by_step, &batch);
  };
  // The steps are chosen to overlap: creating a and b, making d and deleting a all change the
  // folder src, and a is both written and deleted before the batch is flushed.
  EXPECT_EQ(outcome(step("src/a", Op::create("a", false))), wr::hash_bytes("a"));
  EXPECT_EQ(outcome(step("src/b", Op::create("b", true))), wr::hash_bytes("b"));
  EXPECT_EQ(outcome(step("src/old", Op::replace(wr::hash_bytes("old"), "new", false))), wr::hash_bytes("new"));
  EXPECT_TRUE(step("src/mode", Op::mode_update(wr::hash_bytes("bits"), true)).has_value());
  EXPECT_TRUE(step("src/d", Op::ensure_directory()).has_value());
  EXPECT_TRUE(step("src/d/e", Op::create("e", false)).has_value());
  EXPECT_TRUE(step("src/a", Op::delete_file(wr::hash_bytes("a"))).has_value());
  // The changes are made; nothing was flushed by the steps themselves.
  EXPECT_FALSE(fs::exists(at("src/a")));
  EXPECT_EQ(pavo::testing::read_file(at("src/old")), "new");
  EXPECT_EQ(mode_of(at("src/mode")), 0700u);
  // Both records must be empty at this point: the steps have left the work to the batch, and the
  // batch waits for its own flush call.
  EXPECT_TRUE(step_flushes.empty());
  EXPECT_TRUE(flushed.empty());

  ASSERT_TRUE(batch.flush().has_value());
  // Files a, b, old, mode and d/e; folders src and src/d.
  EXPECT_EQ(flushed, (std::map<std::string, int>{{"file", 5}, {"folder", 2}}));
  flushed.clear();
  // A successful flush empties the batch, so the second one has nothing to do and still succeeds.
  ASSERT_TRUE(batch.flush().has_value());
  EXPECT_TRUE(flushed.empty());

  // The step itself succeeds; the trouble shows only at the flush. A caller may therefore not take
  // a batched step as stored for good before the flush has answered.
  EXPECT_TRUE(step("src/c", Op::create("c", false)).has_value());
  fail = true;
  EXPECT_EQ(batch.flush(), std::unexpected(WriteError::io_failed));
  // What failed is let go; the next batch starts empty.
  fail = false;
  flushed.clear();
  // Succeeds without having flushed src/c. The earlier failure is reported once and not tried
  // again, so the caller has to act on it then.
  EXPECT_TRUE(batch.flush().has_value());
  EXPECT_TRUE(flushed.empty());
}

// The claim keeps two changes from working on one target at the same time. A step that finds the
// target claimed answers at once and changes nothing.
TEST_F(RestoreFsTest, AClaimedTargetIsBusyAndReleasedAfterEveryStep) {
  put("src/a", "a");
  const std::string hash = wr::hash_bytes("a");
  {
    // The claim lasts as long as the guard, so the end of the block frees the target for the steps
    // below.
    auto held = wr::TargetGuard::acquire(wr::target_key(root(), "src/a"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(restore_failure(run("src/a", Op::delete_file(hash))), WriteError::target_busy);
    // The claim key is formed from the normalised path.
    EXPECT_EQ(restore_failure(run("src//a/.", Op::delete_file(hash))), WriteError::target_busy);
    EXPECT_TRUE(fs::exists(at("src/a")));
  }
  // Failed and successful steps both release their claim.
  EXPECT_EQ(restore_failure(run("src/a", Op::delete_file(wr::hash_bytes("b")))), WriteError::version_conflict);
  // The guard is a temporary and is released at the end of this line. Otherwise the delete on the
  // next line would find the target busy.
  EXPECT_TRUE(wr::TargetGuard::acquire(wr::target_key(root(), "src/a")).has_value());
  EXPECT_TRUE(run("src/a", Op::delete_file(hash)).has_value());
  // The key is formed from the root and the path text, so a target can be claimed even when its
  // file has been deleted.
  EXPECT_TRUE(wr::TargetGuard::acquire(wr::target_key(root(), "src/a")).has_value());
}

}  // namespace
