/*
 * Tests the store that keeps a user's profile files in .corvana/pavo-connect/profiles below the
 * home. Opening it creates or checks that chain of folders; reads and writes then name a file and
 * a size limit, and a transaction takes the lock file, runs a callback and lets the lock go again.
 * Most tests put something wrong on disk by hand, expect one precise ProfileError, and then check
 * that the disk was left as it was. Two things are shared between store objects: the lock, which
 * counts holders in the same process as well as in others, and the running number that goes into
 * temporary file names.
 */
#include "stores/profile_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/home.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using pavo::LockedProfiles;
using pavo::ProfileError;
using pavo::ProfileStore;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission bits with setuid, setgid and sticky. If lstat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mode is set by chmod, which the umask does not touch. A failed ASSERT leaves just this
// helper, and the calling test goes on.
void put_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  pavo::testing::write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// mkdir filters its mode through the umask: with 022, a wanted 0775 would come out as 0755 and the
// group-writable cases would test nothing. Hence the separate chmod.
void make_dir(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A set, because directory_iterator promises no order. Names that start with a dot are included,
// which the checks for leftover temporary files rely on.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// An operation result with a caller's own error type, as other subsystems
// use the transaction.
struct CallerError {
  // A lock failure arises before the callback runs, so the transaction itself has to express it in
  // the caller's error type; this conversion is how.
  CallerError(ProfileError e) : cause(e) {}  // NOLINT: converted by the transaction
  ProfileError cause;
};

// Gives each test a temporary home of its own and the paths the store should use below it.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // These paths are written out instead of taken from the layout functions, so a changed layout
  // fails here and does not move the expectation along with it.
  fs::path corvana() const { return home_.path() / ".corvana"; }
  fs::path connect() const { return corvana() / "pavo-connect"; }
  fs::path profiles() const { return connect() / "profiles"; }

  // ADD_FAILURE records the error but does not stop. The value() call on a failed result then
  // throws, which ends the test.
  ProfileStore open() {
    auto store = ProfileStore::for_current_user();
    if (!store) ADD_FAILURE() << "store did not open: " << pavo::code(store.error());
    return std::move(store.value());
  }

  // Points the home somewhere else for the rest of one test.
  void use_home(const fs::path& path) {
    // Changes the home in pavo's own Env and not the HOME variable, which the store does not
    // follow, as HomeVariableDoesNotMoveTheStore shows.
    env_.change([&](pavo::env::Env& e) { e.home = path; });
  }

  pavo::testing::TempHome home_;
  pavo::testing::FixtureEnv env_;
};

TEST_F(ProfileStoreTest, CodesKeepTheirOrderAndText) {
  const std::vector<std::string_view> expected = {
      "profile_home_unavailable",    "profile_directory_invalid",
      "profile_permissions_invalid", "profile_read_failed",
      "profile_invalid",             "profile_version_unsupported",
      "profile_revision_conflict",   "profile_store_busy",
      "profile_write_failed",        "profile_commit_durability_unknown",
      "profile_setup_recovery_required"};
  // Casting the index ties each enumerator's number to its text, so a code inserted in the middle
  // shifts the later ones and fails here.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pavo::code(static_cast<ProfileError>(i)), expected[i]) << i;
  }
}

TEST_F(ProfileStoreTest, FirstOpenCreatesPrivateFoldersAndLaterOpensReuseThem) {
  {
    // Confined to this block, so the second open below has nothing but the folders on disk to go
    // by.
    auto store = ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value()) << pavo::code(store.error());
  }
  for (const auto& dir : {corvana(), connect(), profiles()}) {
    // symlink_status does not follow links, so a link to a folder would not pass for one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  put_file(profiles() / "sdk-access.v1.json", "kept");
  auto again = ProfileStore::for_current_user();
  ASSERT_TRUE(again.has_value());
  // The result has two layers: the outer one holds a failure, the inner optional is empty when the
  // file does not exist.
  auto bytes = again->read_fixed(pavo::kSdkAccessFile, pavo::kSdkAccessLimit);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->value_or(""), "kept");
}

// The two upper folders may be readable by others but not writable by them. The profiles folder
// grants group and others nothing, so even 0701 is refused there.
TEST_F(ProfileStoreTest, ExistingFolderModesAreCheckedAndNeverRepaired) {
  struct Case {
    const char* what;
    int depth;  // 1: .corvana, 2: pavo-connect, 3: profiles
    mode_t mode;
    std::optional<ProfileError> expected;
  };
  const Case cases[] = {
      {".corvana readable by all", 1, 0755, std::nullopt},
      {".corvana group-writable", 1, 0775, ProfileError::profile_permissions_invalid},
      {".corvana other-writable", 1, 0703, ProfileError::profile_permissions_invalid},
      {"pavo-connect readable by all", 2, 0755, std::nullopt},
      {"pavo-connect group-writable", 2, 0770, ProfileError::profile_permissions_invalid},
      {"profiles private", 3, 0700, std::nullopt},
      {"profiles group-readable", 3, 0750, ProfileError::profile_permissions_invalid},
      {"profiles other-executable", 3, 0701, ProfileError::profile_permissions_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A home per case, since the folders made for the case before would otherwise still be there.
    pavo::testing::TempHome home;
    const fs::path chain[] = {home.path() / ".corvana", home.path() / ".corvana/pavo-connect",
                              home.path() / ".corvana/pavo-connect/profiles"};
    // Just the deepest folder gets the mode under test. With depth 2, .corvana is made 0700,
    // pavo-connect gets c.mode, and profiles is left for the store to create.
    for (int i = 0; i < c.depth; ++i) make_dir(chain[i], i + 1 == c.depth ? c.mode : 0700);

    auto store = ProfileStore::for_current_user();
    if (c.expected) {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(error_of(store), *c.expected);
    } else {
      EXPECT_TRUE(store.has_value()) << pavo::code(store.error());
    }
    // Holds for accepted and refused folders alike: 0755 stays 0755 and is not tightened to 0700.
    EXPECT_EQ(mode_of(chain[c.depth - 1]), c.mode);
  }
}

TEST_F(ProfileStoreTest, UnsafeOrMissingHomeIsRefused) {
  pavo::testing::TempDir elsewhere;

  // Not there at all.
  use_home(elsewhere.path() / "missing");
  auto missing = ProfileStore::for_current_user();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_of(missing), ProfileError::profile_home_unavailable);

  // A plain file is no home.
  put_file(elsewhere.path() / "file", "x");
  use_home(elsewhere.path() / "file");
  auto file = ProfileStore::for_current_user();
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(error_of(file), ProfileError::profile_home_unavailable);

  // Writable by the group: refused before anything is created in it.
  const fs::path shared = elsewhere.path() / "shared";
  // Whoever may write to a folder may rename what is in it, so private folders below a shared home
  // could be swapped as a whole.
  make_dir(shared, 0775);
  use_home(shared);
  auto writable = ProfileStore::for_current_user();
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(error_of(writable), ProfileError::profile_permissions_invalid);
  EXPECT_TRUE(fs::is_empty(shared));

  // A home reached through a link is taken at its canonical place.
  const fs::path link = elsewhere.path() / "link";
  // The link leads to the fixture's own home, so the folders must turn up below profiles() as the
  // fixture spells it.
  fs::create_directory_symlink(home_.path(), link);
  use_home(link);
  auto linked = ProfileStore::for_current_user();
  ASSERT_TRUE(linked.has_value()) << pavo::code(linked.error());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(profiles())));
}

// The link's target is a private folder that would pass the mode checks, so the refusal is about
// the link itself, at whichever of the three levels it stands.
TEST_F(ProfileStoreTest, LinkOrFileInPlaceOfAFolderIsRefused) {
  struct Case {
    const char* what;
    int depth;
    bool as_link;  // otherwise a regular file
  };
  const Case cases[] = {
      {"link as .corvana", 1, true},
      {"link as pavo-connect", 2, true},
      {"link as profiles", 3, true},
      {"file as profiles", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pavo::testing::TempHome home;
    pavo::testing::TempDir target;  // a perfectly private folder elsewhere
    const fs::path chain[] = {home.path() / ".corvana", home.path() / ".corvana/pavo-connect",
                              home.path() / ".corvana/pavo-connect/profiles"};
    // Makes the parents and leaves the last place free for the link or file. With depth 1 nothing
    // is made at all.
    for (int i = 0; i + 1 < c.depth; ++i) make_dir(chain[i], 0700);
    if (c.as_link) {
      fs::create_directory_symlink(target.path(), chain[c.depth - 1]);
    } else {
      put_file(chain[c.depth - 1], "");
    }

    auto store = ProfileStore::for_current_user();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(error_of(store), ProfileError::profile_directory_invalid);
    // Shows that the store did not create its folders through the link.
    EXPECT_TRUE(fs::is_empty(target.path()));
  }
}

TEST_F(ProfileStoreTest, FoldersAndFilesOfAnotherOwnerAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // Any id other than the test's own will do; chown takes the number and needs no account for it.
  const uid_t other = 65534;

  {
    auto store = open();
    put_file(profiles() / "sdk-access.v1.json", "{}");
    ASSERT_EQ(::chown((profiles() / "sdk-access.v1.json").c_str(), other, other), 0);
    // Root could read this file whoever owns it, so the refusal has to come from the store's own
    // check of the owner.
    auto read = store.read_fixed(pavo::kSdkAccessFile, pavo::kSdkAccessLimit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(error_of(read), ProfileError::profile_permissions_invalid);

    // The lock returned here is a temporary and is let go within this statement. The next lock()
    // therefore meets a foreign owner and not a busy lock.
    ASSERT_TRUE(store.lock().has_value());  // creates the lock file
    ASSERT_EQ(::chown((profiles() / ".profile.lock").c_str(), other, other), 0);
    auto lock = store.lock();
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(error_of(lock), ProfileError::profile_permissions_invalid);
  }

  ASSERT_EQ(::chown(profiles().c_str(), other, other), 0);
  auto store = ProfileStore::for_current_user();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(error_of(store), ProfileError::profile_permissions_invalid);

  ASSERT_EQ(::chown(home_.path().c_str(), other, other), 0);
  auto foreign_home = ProfileStore::for_current_user();
  ASSERT_FALSE(foreign_home.has_value());
  EXPECT_EQ(error_of(foreign_home), ProfileError::profile_permissions_invalid);
  ASSERT_EQ(::chown(home_.path().c_str(), 0, 0), 0);
}

TEST_F(ProfileStoreTest, StoreFileChecksOnRead) {
  auto store = open();
  pavo::testing::TempDir outside;
  put_file(outside.path() / "private", "secret");

  struct Case {
    const char* what;
    // Puts the unwanted thing at the path it is given. std::function lets cases that capture local
    // folders share the table with cases that capture nothing.
    std::function<void(const fs::path&)> make;
    ProfileError expected;
  };
  // The link is the one case that expects profile_read_failed. The others are about mode, number
  // of names or file type, and share profile_permissions_invalid.
  const Case cases[] = {
      {"link to a private file",
       [&](const fs::path& p) { fs::create_symlink(outside.path() / "private", p); },
       ProfileError::profile_read_failed},
      {"readable by others", [](const fs::path& p) { put_file(p, "x", 0644); },
       ProfileError::profile_permissions_invalid},
      {"group-writable", [](const fs::path& p) { put_file(p, "x", 0620); },
       ProfileError::profile_permissions_invalid},
      {"two hard links",
       [&](const fs::path& p) {
         // The mode 0600 is fine here; what is wrong is the second name, through which the content
         // could be changed from another place.
         put_file(p, "x");
         fs::create_hard_link(p, profiles() / "second-name");
       },
       ProfileError::profile_permissions_invalid},
      {"a folder", [](const fs::path& p) { make_dir(p, 0700); },
       ProfileError::profile_permissions_invalid},
      // Opened without blocking, so a pipe is refused instead of hanging.
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ProfileError::profile_permissions_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = profiles() / std::string(pavo::kWriteAuthorizationsFile);
    c.make(file);
    // Taken from the entry itself, so for the link case the link is compared and not the file
    // behind it.
    const auto before = fs::symlink_status(file).permissions();

    auto read = store.read_fixed(pavo::kWriteAuthorizationsFile, pavo::kWriteAuthorizationsLimit);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(error_of(read), c.expected);
    // Checks never repair anything.
    ASSERT_TRUE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(fs::symlink_status(file).permissions(), before);

    // Removing a link leaves its target alone, and removing a name that is not there is no error.
    // That is why second-name can be removed after every case, though just one makes it.
    fs::remove(file);
    fs::remove(profiles() / "second-name");
  }
  EXPECT_EQ(pavo::testing::read_file(outside.path() / "private"), "secret");

  // With the last case cleared away, the file is absent: that counts as a successful read with an
  // empty optional, not as a failure.
  auto missing = store.read_fixed(pavo::kWriteAuthorizationsFile, pavo::kWriteAuthorizationsLimit);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The limit is inclusive: a file of exactly limit bytes is read and written, one byte more gives
// profile_invalid both ways.
TEST_F(ProfileStoreTest, LimitsAreExactForReadsAndWrites) {
  auto store = open();
  struct Case {
    std::string_view name;
    std::size_t limit;
  };
  const Case cases[] = {
      {pavo::kWriteLedgerBlockedFile, pavo::kWriteLedgerBlockedLimit},
      {pavo::kPendingSetupFile, pavo::kPendingSetupLimit},
      {pavo::kSessionRoomAuthorityFile, pavo::kSessionRoomAuthorityLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const fs::path file = profiles() / std::string(c.name);
    // Different letters for the two contents, so a refused write that had got partly through would
    // show in the file.
    const std::string exact(c.limit, 'a');
    const std::string over(c.limit + 1, 'b');

    put_file(file, exact);
    auto read = store.read_fixed(c.name, c.limit);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value_or("").size(), c.limit);

    put_file(file, over);
    auto too_long = store.read_fixed(c.name, c.limit);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(error_of(too_long), ProfileError::profile_invalid);

    // The oversized file is still on disk at this point, so this also shows that a write does not
    // mind what it replaces.
    ASSERT_TRUE(store.write_bytes_with_limit(c.name, exact, c.limit).has_value());
    // Each attempt to write a temporary file uses up a number. An unchanged number means that the
    // refusal came before any such file was begun.
    const auto sequence = pavo::profile_store::current_sequence();
    auto refused = store.write_bytes_with_limit(c.name, over, c.limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_of(refused), ProfileError::profile_invalid);
    EXPECT_EQ(pavo::testing::read_file(file), exact);
    EXPECT_EQ(pavo::profile_store::current_sequence(), sequence) << "nothing may be touched";
  }
  // The loop left exactly limit bytes in the pending setup file, so this shows that pending_bytes
  // reads the same file and accepts the full length.
  auto pending = store.pending_bytes();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->value_or("").size(), pavo::kPendingSetupLimit);
}

TEST_F(ProfileStoreTest, WriteReplacesWholeFilesPrivatelyWithoutLeftovers) {
  auto store = open();
  pavo::testing::TempDir outside;
  put_file(outside.path() / "target", "outside");

  // Whatever stood at the name is replaced as an entry: a link is not
  // followed, a too-open file gets a private successor.
  const fs::path ledger = profiles() / std::string(pavo::kWriteLedgerFile);
  fs::create_symlink(outside.path() / "target", ledger);
  ASSERT_TRUE(store.write_bytes_with_limit(pavo::kWriteLedgerFile, "one", pavo::kWriteLedgerLimit));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ledger)));
  EXPECT_EQ(pavo::testing::read_file(ledger), "one");
  EXPECT_EQ(pavo::testing::read_file(outside.path() / "target"), "outside");

  put_file(ledger, "old", 0644);
  // Writes empty content on purpose, for the check of empty against absent below.
  ASSERT_TRUE(store.write_bytes_with_limit(pavo::kWriteLedgerFile, "", pavo::kWriteLedgerLimit));
  EXPECT_EQ(mode_of(ledger), 0600u);
  auto read = store.read_fixed(pavo::kWriteLedgerFile, pavo::kWriteLedgerLimit);
  ASSERT_TRUE(read.has_value());
  // An empty file is still a file: the inner optional must hold an empty string. A value_or("")
  // would hide the difference.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, "");

  // Just the ledger is left: no temporary file, and no lock file either, since writing through the
  // store directly does not take the lock.
  EXPECT_EQ(names_in(profiles()), (std::set<std::string>{std::string(pavo::kWriteLedgerFile)}));
}

// Three writes take the numbers start, start + 1 and start + 2. The middle one fails because its
// temporary name is taken, and the number is used up all the same.
TEST_F(ProfileStoreTest, TemporaryNamesAreConsecutiveAndForeignLeftoversAreLeftAlone) {
  auto store = open();
  const auto start = pavo::profile_store::current_sequence();
  // The name is made of the process id and the number: process 412 at number 7 would use
  // .profile-412-7.tmp.
  EXPECT_EQ(pavo::profile_store::temporary_name(start),
            ".profile-" + std::to_string(::getpid()) + "-" + std::to_string(start) + ".tmp");

  // A crashed process of another id left its temporary files behind.
  const std::string crashed_a = ".profile-999999-" + std::to_string(start) + ".tmp";
  const std::string crashed_b = ".profile-999999-" + std::to_string(start + 1) + ".tmp";
  put_file(profiles() / crashed_a, "stale");
  put_file(profiles() / crashed_b, "stale");
  // Something already sits at this process's second name: the second write
  // must collide with it, which shows that it took the very next number.
  const std::string squatted = pavo::profile_store::temporary_name(start + 1);
  put_file(profiles() / squatted, "squatter");

  const fs::path target = profiles() / std::string(pavo::kSdkAccessFile);
  ASSERT_TRUE(store.write_bytes_with_limit(pavo::kSdkAccessFile, "first", pavo::kSdkAccessLimit));
  auto second = store.write_bytes_with_limit(pavo::kSdkAccessFile, "second", pavo::kSdkAccessLimit);
  ASSERT_FALSE(second.has_value());
  // A taken name fails the write: no second try with another number, and neither the squatting
  // file nor the target is changed.
  EXPECT_EQ(error_of(second), ProfileError::profile_write_failed);
  EXPECT_EQ(pavo::testing::read_file(target), "first");
  EXPECT_EQ(pavo::testing::read_file(profiles() / squatted), "squatter");

  ASSERT_TRUE(store.write_bytes_with_limit(pavo::kSdkAccessFile, "third", pavo::kSdkAccessLimit));
  EXPECT_EQ(pavo::testing::read_file(target), "third");
  // Counts the failed attempt too, so the next number is start + 3 and not start + 2.
  EXPECT_EQ(pavo::profile_store::current_sequence(), start + 3);
  EXPECT_EQ(pavo::testing::read_file(profiles() / crashed_a), "stale");
  EXPECT_EQ(pavo::testing::read_file(profiles() / crashed_b), "stale");
  EXPECT_EQ(names_in(profiles()),
            (std::set<std::string>{std::string(pavo::kSdkAccessFile), crashed_a, crashed_b, squatted}));
}

TEST_F(ProfileStoreTest, LockFileIsPrivateAndLinksInItsPlaceAreRefused) {
  auto store = open();
  {
    // Held just for this block; the lock file stays behind after the release and is then examined.
    auto held = store.lock();
    ASSERT_TRUE(held.has_value()) << pavo::code(held.error());
  }
  const fs::path lock_file = profiles() / ".profile.lock";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file)));
  EXPECT_EQ(mode_of(lock_file), 0600u);
  // The lock is a state of the open file, so nothing is written into it.
  EXPECT_EQ(fs::file_size(lock_file), 0u);

  struct Case {
    const char* what;
    std::function<void()> make;
  };
  pavo::testing::TempDir outside;
  const Case cases[] = {
      {"link to a private file",
       [&] {
         put_file(outside.path() / "lock", "");
         fs::create_symlink(outside.path() / "lock", lock_file);
       }},
      {"dangling link", [&] { fs::create_symlink(outside.path() / "nowhere", lock_file); }},
      {"readable by others", [&] { put_file(lock_file, "", 0644); }},
      {"two hard links",
       [&] {
         put_file(lock_file, "");
         fs::create_hard_link(lock_file, profiles() / "lock-alias");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the first round this removes the sound lock file from above, later what the case before
    // put there.
    fs::remove(lock_file);
    fs::remove(profiles() / "lock-alias");
    c.make();

    auto held = store.lock();
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(error_of(held), ProfileError::profile_permissions_invalid);

    // Without the lock the callback must not run at all, and the reason has to arrive converted to
    // CallerError.
    bool ran = false;
    auto result = store.transaction([&](LockedProfiles&) -> std::expected<int, CallerError> {
      ran = true;
      return 1;
    });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_of(result).cause, ProfileError::profile_permissions_invalid);
  }
  EXPECT_FALSE(fs::exists(outside.path() / "nowhere"));
}

TEST_F(ProfileStoreTest, SecondHolderInTheSameProcessIsBusyAtOnce) {
  // Two stores on the same folders, which makes them separate holders although they live in one
  // process.
  auto first = open();
  auto second = open();

  auto outcome = first.transaction([&](LockedProfiles& locked) -> std::expected<int, ProfileError> {
    // Another handle, and another lock through the very same handle: both
    // are separate holders and must be refused, not queued.
    auto other = second.lock();
    EXPECT_FALSE(other.has_value());
    // Inside a lambda that returns a value, gtest's ASSERT macros do not compile. EXPECT goes on
    // after a failure, so error() is read just when there is one.
    if (!other) {
      EXPECT_EQ(error_of(other), ProfileError::profile_store_busy);
    }
    auto same = locked.store().lock();
    EXPECT_FALSE(same.has_value());

    bool ran = false;
    auto nested = second.transaction([&](LockedProfiles&) -> std::expected<int, CallerError> {
      ran = true;
      return 0;
    });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(nested.has_value());
    if (!nested) {
      EXPECT_EQ(error_of(nested).cause, ProfileError::profile_store_busy);
    }
    // The callback's own value must come through the transaction unchanged.
    return 42;
  });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 42);

  // The outer transaction is over, so the store that was refused twice now gets the lock.
  EXPECT_TRUE(second.lock().has_value());
}

TEST_F(ProfileStoreTest, HolderInAnotherProcessMakesUsBusyUntilItExits) {
  // One pipe tells the parent that the lock is held, the other tells the child to leave. The order
  // of events thus rests on blocking reads and not on sleeping.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);

  // Forked before this test opens a store, so the child's lock belongs to a file that the child
  // opened itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // Stays 'E' unless both the open and the lock succeed. A gtest failure in the child would go
    // unseen, so the parent judges this byte instead.
    char status = 'E';
    auto store = ProfileStore::for_current_user();
    // Declared outside the ifs: a lock kept in the inner scope would be released before the parent
    // could test against it.
    std::optional<pavo::files::FileLock> held;
    if (store) {
      auto lock = store->lock();
      if (lock) {
        held.emplace(std::move(*lock));
        status = 'L';
      }
    }
    (void)!::write(to_parent[1], &status, 1);
    // The child closed its copy of the writing end above, so its read also ends, with nothing
    // read, if the parent goes away.
    char go = 0;
    (void)!::read(to_child[0], &go, 1);
    // Leave without unlocking: the end of the process releases the lock.
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);

  char status = 0;
  // Waits until the child has reported. Should the child die first, read returns 0 and the test
  // fails instead of hanging, because the parent closed its own writing end.
  ASSERT_EQ(::read(to_parent[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  auto store = open();
  bool ran = false;
  auto busy = store.transaction([&](LockedProfiles&) -> std::expected<void, ProfileError> {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(error_of(busy), ProfileError::profile_store_busy);

  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int wstatus = 0;
  // Once waitpid returns, the child has ended and its lock is gone, so the transaction below
  // cannot meet it by bad timing.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ::close(to_parent[0]);
  ::close(to_child[1]);

  // Uses the store that was refused before: a busy answer does not spoil it.
  auto free = store.transaction([&](LockedProfiles&) -> std::expected<void, ProfileError> {
    ran = true;
    return {};
  });
  EXPECT_TRUE(free.has_value());
  EXPECT_TRUE(ran);
}

TEST_F(ProfileStoreTest, LockIsReleasedAfterAFailedOrUnwindingOperation) {
  auto store = open();

  auto failed = store.transaction([](LockedProfiles& locked) -> std::expected<void, CallerError> {
    // Written before the callback fails. The transaction does not undo it, as the last read in
    // this test finds the same bytes.
    auto written = locked.write_bytes_with_limit(pavo::kWriteLedgerBlockedFile, "blocked\n",
                                                 pavo::kWriteLedgerBlockedLimit);
    if (!written) return std::unexpected(CallerError(written.error()));
    return std::unexpected(CallerError(ProfileError::profile_invalid));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(error_of(failed).cause, ProfileError::profile_invalid);
  ASSERT_TRUE(store.lock().has_value());

  // The exception must pass through the transaction to the caller, and the lock must go while the
  // stack unwinds.
  EXPECT_THROW(
      (void)store.transaction([](LockedProfiles&) -> std::expected<void, ProfileError> {
        throw std::runtime_error("unwinding");
      }),
      std::runtime_error);

  // A store of its own, which would be answered with profile_store_busy if either operation above
  // had kept the lock.
  auto other = open();
  auto next = other.transaction([](LockedProfiles& locked) -> std::expected<std::string, ProfileError> {
    auto bytes = locked.read_fixed(pavo::kWriteLedgerBlockedFile, pavo::kWriteLedgerBlockedLimit);
    if (!bytes) return std::unexpected(bytes.error());
    return bytes->value_or("");
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "blocked\n");
}

TEST_F(ProfileStoreTest, HomeVariableDoesNotMoveTheStore) {
  pavo::testing::TempDir decoy;
  const char* saved = std::getenv("HOME");
  // Copied into a string, because the setenv below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", decoy.path().c_str(), 1), 0);

  auto store = ProfileStore::for_current_user();
  // Kept in a bool and not asserted yet: a failed ASSERT would return at once and leave HOME
  // pointing at the decoy for later tests.
  const bool written =
      store && store->write_bytes_with_limit(pavo::kSdkAccessFile, "here", pavo::kSdkAccessLimit);

  if (previous) {
    ::setenv("HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(written);
  // The file has to be in the fixture's home, and the decoy that HOME named has to be untouched.
  EXPECT_EQ(pavo::testing::read_file(profiles() / "sdk-access.v1.json"), "here");
  EXPECT_TRUE(fs::is_empty(decoy.path()));
  ASSERT_TRUE(pavo::profile_store::native_home().has_value());
  EXPECT_EQ(*pavo::profile_store::native_home(), home_.path());
}

TEST_F(ProfileStoreTest, ChildDirectoryCreatesOnceAndChecksWhatIsThere) {
  pavo::testing::TempDir parent;
  // The functions under test resolve names against this open folder and not against a path, so it
  // must stay open for the whole test.
  auto parent_fd = pavo::files::open_dir(parent.path());
  ASSERT_TRUE(parent_fd.has_value());

  auto created = pavo::profile_store::child_directory(parent_fd->get(), "private", true);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(mode_of(parent.path() / "private"), 0700u);
  // The second call finds the folder from the first and accepts it, so creating is not an error
  // when it already exists.
  EXPECT_TRUE(pavo::profile_store::child_directory(parent_fd->get(), "private", true).has_value());

  // One folder with mode 0755 for both calls below: it passes when privacy is not asked for and
  // fails when the last argument is true.
  make_dir(parent.path() / "open", 0755);
  EXPECT_TRUE(pavo::profile_store::child_directory(parent_fd->get(), "open", false).has_value());
  auto not_private = pavo::profile_store::child_directory(parent_fd->get(), "open", true);
  ASSERT_FALSE(not_private.has_value());
  EXPECT_EQ(error_of(not_private), ProfileError::profile_permissions_invalid);

  // The length 3 keeps the zero byte in the name. A system call would stop at it and act on "a", a
  // different name from the one asked for.
  auto nul = pavo::profile_store::child_directory(parent_fd->get(), std::string_view("a\0b", 3), true);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(error_of(nul), ProfileError::profile_directory_invalid);
  auto open_nul = pavo::profile_store::open_at(parent_fd->get(), std::string_view("a\0b", 3), O_RDONLY);
  ASSERT_FALSE(open_nul.has_value());
  // open_at reports a plain errno value, where child_directory turns the same bad name into a
  // ProfileError.
  EXPECT_EQ(error_of(open_nul), EINVAL);
}

}  // namespace
