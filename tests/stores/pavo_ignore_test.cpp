/*
 * Runs the ignore policy store on real files in a temporary home and checks ids, stored bytes,
 * revisions, damaged files, locking and path checks. Entries come from real files or are made up
 * from a path; a test changes the store, then reads it back under the lock or compares the file's
 * text. A change names the revision it builds on and writes the next one, so the numbers in a test
 * form a sequence. Opening a store creates its folders, so that comes before a policy file is
 * planted by hand. Reading needs the caller to hold the lock, while add, replace and remove take
 * it themselves.
 */
#include "stores/pavo_ignore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store_env.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using pavo::PavoIgnoreEntry;
using pavo::PavoIgnoreError;
using pavo::PavoIgnoreKind;
using pavo::PavoIgnorePolicy;
using pavo::PavoIgnoreStore;
namespace pi = pavo::pavo_ignore;

namespace {

// Id of the file entry "/srv/notes.txt", fixed as text so that a change to the hashing shows up.
// It also serves as an id that no entry has in the tests whose entries lie below the work folder.
constexpr std::string_view kNotesFileId =
    "c97d9ba45af0733e87d9775e164e54bd04f700adb61458cfa4876d58b8d09c79";

// The mode is set by a separate chmod because the umask does not affect it and an existing file
// would otherwise keep its old mode. The default 0600 is accepted by the store; 0644 is refused.
void put(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  pavo::testing::write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A policy text written the way a hand editor might: entries as given.
std::string policy_text(std::uint64_t revision, const std::vector<PavoIgnoreEntry>& entries) {
  // Uses the store's own writer, which does not check the entries. That makes it possible to plant
  // a policy that reading must refuse, such as one with "/srv/../etc/passwd".
  return pi::file_text(PavoIgnorePolicy{"pavo_ignore_v1", revision, entries});
}

// The id fits the path, but the path need not exist. Use real() where the entry has to pass
// canonical_entry.
PavoIgnoreEntry made_entry(PavoIgnoreKind kind, const std::string& path) {
  return PavoIgnoreEntry{pi::stable_entry_id(kind, path), kind, path};
}

class IgnoreStoreTest : public ::testing::Test {
 protected:
  fs::path policies() const { return home_.path() / ".corvana" / "pavo-connect" / "policies"; }
  fs::path policy_file() const { return policies() / "pavo-ignore.v1.json"; }

  // Each call opens the store anew, which creates any absent folders down to `policies`. Several
  // tests call it for that effect alone and drop the result.
  PavoIgnoreStore store() {
    auto s = PavoIgnoreStore::for_current_user();
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // A busy lock comes back as an error at once. On success `held` lives until the result has been
  // built, so the whole read happens under the lock.
  std::expected<PavoIgnorePolicy, PavoIgnoreError> locked_read() {
    auto s = store();
    auto held = s.lock();
    if (!held) return std::unexpected(held.error());
    return s.read_unlocked();
  }

  // A real file or folder below the work folder, as the picker would give it.
  PavoIgnoreEntry real(PavoIgnoreKind kind, const std::string& relative) {
    const fs::path p = work_.path() / relative;
    // A file needs only its parent folder here; creating the full path would put a folder where
    // the file has to go.
    fs::create_directories(kind == PavoIgnoreKind::Directory ? p : p.parent_path());
    if (kind == PavoIgnoreKind::File) pavo::testing::write_file(p, "x");
    // Looks at the disk, so the file or folder must already exist with the right kind.
    auto e = pi::canonical_entry(kind, p);
    EXPECT_TRUE(e.has_value()) << p;
    return *e;
  }

  pavo::testing::TempHome home_;
  pavo::testing::TempDir work_;
};

// One path gives two different ids under the two kinds, so it can be listed once as a file and
// once as a folder. A path cannot contain NUL, so the separator keeps kind and path apart.
TEST(PavoIgnoreId, IsTheHashOfKindNulAndPath) {
  EXPECT_EQ(pi::stable_entry_id(PavoIgnoreKind::File, "/srv/notes.txt"), kNotesFileId);
  EXPECT_EQ(pi::stable_entry_id(PavoIgnoreKind::Directory, "/srv/notes.txt"),
            "a03ccac74c7fd17f7eef5757aa0a282dd37664c51d6673ade2b21feb328870e0");
}

TEST_F(IgnoreStoreTest, ReadWithoutFileIsEmptyAndCreatesOnlyFoldersAndLock) {
  auto policy = locked_read();
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(*policy, pi::empty_policy());
  EXPECT_EQ(policy->schema_version, "pavo_ignore_v1");
  // Compares the complete listing, so a policy file or a leftover temporary file would fail the
  // test.
  EXPECT_EQ(pavo::testing::names_in(policies()), std::vector<std::string>{".pavo-ignore.lock"});
  EXPECT_EQ(pavo::testing::file_mode(policies()), 0700u);
  EXPECT_EQ(pavo::testing::file_mode(policies() / ".pavo-ignore.lock"), 0600u);
  EXPECT_EQ(pavo::testing::file_mode(home_.path() / ".corvana"), 0700u);
}

// Paths that need escapes or hold non-ASCII bytes: the ids and the stored
// file, written out by hand.
TEST_F(IgnoreStoreTest, PathsThatNeedEscapesKeepTheirIdsAndTheirLayout) {
  const auto dir = made_entry(PavoIgnoreKind::Directory, "/srv/\xC3\xBC");
  const auto file = made_entry(PavoIgnoreKind::File, "/srv/a\tb\"c\\\xC3\xA9\x7F\n");
  EXPECT_EQ(dir.id, "e09365a7e8c2e4f6a1c8cda86ea92bfdb7c5b78909fc92a022858b075e4b567c");
  EXPECT_EQ(file.id, "3a6927e8ef635c167b931ca0524966d5bc3e35decf40e6421092aacf0270294b");
  auto s = store();
  ASSERT_TRUE(s.add(0, dir).has_value());
  ASSERT_TRUE(s.add(1, file).has_value());
  // The file entry was added second but is stored first: after "/srv/" the byte 0x61 is lower than
  // 0xC3 when bytes are taken as unsigned. Tab, quote, backslash and line feed are escaped, while
  // 0x7F and the UTF-8 bytes are written as they are.
  EXPECT_EQ(pavo::testing::read_file(policy_file()),
            "{\n  \"schema_version\": \"pavo_ignore_v1\",\n  \"revision\": 2,\n  \"entries\": [\n    {\n"
            "      \"id\": \"3a6927e8ef635c167b931ca0524966d5bc3e35decf40e6421092aacf0270294b\",\n"
            "      \"kind\": \"FILE\",\n      \"path\": \"/srv/a\\tb\\\"c\\\\\xC3\xA9\x7F\\n\"\n    },\n    {\n"
            "      \"id\": \"e09365a7e8c2e4f6a1c8cda86ea92bfdb7c5b78909fc92a022858b075e4b567c\",\n"
            "      \"kind\": \"DIRECTORY\",\n      \"path\": \"/srv/\xC3\xBC\"\n    }\n  ]\n}");
}

TEST_F(IgnoreStoreTest, ChangesNameTheCurrentRevisionAndWriteTheNextOne) {
  const auto notes = real(PavoIgnoreKind::File, "notes.txt");
  auto s = store();

  // Revision 0 stands for a policy that has no file yet.
  auto first = s.add(0, notes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 1u);
  ASSERT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(first->entries[0], notes);

  // The file: indented by two spaces, no line feed at the end, private.
  const std::string expected = "{\n  \"schema_version\": \"pavo_ignore_v1\",\n  \"revision\": 1,\n"
                               "  \"entries\": [\n    {\n      \"id\": \"" + notes.id +
                               "\",\n      \"kind\": \"FILE\",\n      \"path\": \"" + notes.path +
                               "\"\n    }\n  ]\n}";
  EXPECT_EQ(pavo::testing::read_file(policy_file()), expected);
  EXPECT_EQ(pavo::testing::file_mode(policy_file()), 0600u);

  // The file is at revision 1 now, so 0 is refused even though the entry is already listed and
  // would change nothing. The bytes on disk must stay the same.
  auto stale = s.add(0, notes);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(pavo::testing::error_of(stale), PavoIgnoreError::revision_conflict);
  EXPECT_EQ(pavo::testing::read_file(policy_file()), expected);

  // The same entry again: nothing new, but a new revision all the same.
  auto again = s.add(1, notes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, 2u);
  EXPECT_EQ(again->entries, first->entries);
  // After several writes only the lock and the policy remain; no temporary file may be left
  // behind.
  EXPECT_EQ(pavo::testing::names_in(policies()),
            (std::vector<std::string>{".pavo-ignore.lock", "pavo-ignore.v1.json"}));
}

TEST_F(IgnoreStoreTest, EntriesSortByPathBytesThenDirectoryBeforeFile) {
  const auto ab = real(PavoIgnoreKind::Directory, "a/b");
  const auto abc = real(PavoIgnoreKind::File, "a/b/c");
  const auto aba = real(PavoIgnoreKind::File, "a/ba");
  auto s = store();
  // Added in the reverse of the expected order, so the result can only come from the store's own
  // sorting.
  ASSERT_TRUE(s.add(0, aba).has_value());
  ASSERT_TRUE(s.add(1, abc).has_value());
  auto sorted = s.add(2, ab);
  ASSERT_TRUE(sorted.has_value());
  // "a/b" is a prefix of "a/b/c" and comes first. "a/b/c" precedes "a/ba" because '/' (0x2F) is
  // lower than 'a' (0x61).
  EXPECT_EQ(sorted->entries, (std::vector<PavoIgnoreEntry>{ab, abc, aba}));

  // One path under both kinds: it was a file at one add and a folder at
  // the next.
  const auto as_file = real(PavoIgnoreKind::File, "x");
  ASSERT_TRUE(s.add(3, as_file).has_value());
  // The file has to go before a folder can take its name. Its stored entry stays valid, since the
  // disk is not consulted again for entries already in the list.
  fs::remove(work_.path() / "x");
  const auto as_dir = real(PavoIgnoreKind::Directory, "x");
  auto both = s.add(4, as_dir);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->entries.size(), 5u);
  EXPECT_EQ(both->entries[3], as_dir);
  EXPECT_EQ(both->entries[4], as_file);
  EXPECT_EQ(locked_read()->entries, both->entries);
}

TEST_F(IgnoreStoreTest, RemoveAndReplaceFindEntriesById) {
  const auto one = real(PavoIgnoreKind::File, "one");
  const auto two = real(PavoIgnoreKind::File, "two");
  const auto three = real(PavoIgnoreKind::Directory, "three");
  auto s = store();
  ASSERT_TRUE(s.add(0, one).has_value());
  ASSERT_TRUE(s.add(1, two).has_value());

  // Missing ids, checked after the revision.
  EXPECT_EQ(pavo::testing::error_of(s.remove(2, kNotesFileId)), PavoIgnoreError::entry_missing);
  EXPECT_EQ(pavo::testing::error_of(s.replace(2, kNotesFileId, three)), PavoIgnoreError::entry_missing);
  // Both arguments are wrong here, as the current revision is 2. The conflict is reported, not the
  // missing id.
  EXPECT_EQ(pavo::testing::error_of(s.remove(1, kNotesFileId)), PavoIgnoreError::revision_conflict);

  // In place.
  auto replaced = s.replace(2, one.id, three);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->entries, (std::vector<PavoIgnoreEntry>{three, two}));

  // Onto an id another entry already has: the replaced one just goes.
  auto merged = s.replace(3, three.id, two);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->revision, 4u);
  EXPECT_EQ(merged->entries, std::vector<PavoIgnoreEntry>{two});

  // Removing the last entry keeps the file, with an empty list.
  auto emptied = s.remove(4, two.id);
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->revision, 5u);
  EXPECT_TRUE(emptied->entries.empty());
  EXPECT_NE(pavo::testing::read_file(policy_file()).find("\"entries\": []"), std::string::npos);
  EXPECT_EQ(locked_read()->revision, 5u);
}

TEST_F(IgnoreStoreTest, AtMostOneThousandTwentyFourEntries) {
  std::vector<PavoIgnoreEntry> full;
  // The numbers are not in byte order ("/p/10" sorts before "/p/2"), and the paths do not exist.
  // Reading accepts both, so neither order nor existence is a condition for a valid file.
  for (int i = 0; i < 1024; ++i) full.push_back(made_entry(PavoIgnoreKind::File, "/p/" + std::to_string(i)));
  store();
  put(policy_file(), policy_text(7, full));
  const auto extra = real(PavoIgnoreKind::File, "extra");
  auto s = store();
  // The revision is right and the entry is new, so the limit alone stops this 1025th entry.
  EXPECT_EQ(pavo::testing::error_of(s.add(7, extra)), PavoIgnoreError::too_many_entries);
  // Adding one that is there already stays within the limit.
  auto same = s.add(7, full[5]);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->entries.size(), 1024u);

  full.push_back(made_entry(PavoIgnoreKind::File, "/p/more"));
  // The limit holds for reading as well: a file with 1025 entries is refused as a whole, not cut
  // down to 1024.
  put(policy_file(), policy_text(9, full));
  EXPECT_EQ(pavo::testing::error_of(locked_read()), PavoIgnoreError::policy_unavailable);
}

TEST_F(IgnoreStoreTest, DamagedFilesAreUnavailableAndNeverOverwritten) {
  const auto notes = made_entry(PavoIgnoreKind::File, "/srv/notes.txt");
  // Spelled out by hand so that a case can spoil one detail and leave the rest valid.
  const std::string good_entry = R"({"id":")" + notes.id + R"(","kind":"FILE","path":"/srv/notes.txt"})";
  auto with_entries = [](const std::string& entries) {
    return R"({"schema_version":"pavo_ignore_v1","revision":3,"entries":[)" + entries + "]}";
  };
  // These ids do match their paths, so only the form of the path can be the reason for the
  // refusal.
  const auto dotdot = made_entry(PavoIgnoreKind::File, "/srv/../etc/passwd");
  const auto relative = made_entry(PavoIgnoreKind::File, "srv/notes.txt");
  std::string upper = notes.id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  auto text = [&](std::string body, mode_t mode = 0600) {
    // Captures copies, because the returned function runs long after `body` and `mode` have gone
    // out of scope.
    return [body, mode](const fs::path& p) { put(p, body, mode); };
  };
  const std::vector<Case> cases = {
      {"extra key in policy", text(R"({"schema_version":"pavo_ignore_v1","revision":3,"entries":[],"x":1})")},
      {"extra key in entry", text(with_entries(R"({"id":")" + notes.id +
                                                R"(","kind":"FILE","path":"/srv/notes.txt","x":1})"))},
      {"missing key", text(R"({"schema_version":"pavo_ignore_v1","entries":[]})")},
      {"upper-case id", text(with_entries(R"({"id":")" + upper + R"(","kind":"FILE","path":"/srv/notes.txt"})"))},
      {"id of another kind", text(with_entries(R"({"id":")" + notes.id +
                                                R"(","kind":"DIRECTORY","path":"/srv/notes.txt"})"))},
      {"parent reference in path", text(policy_text(3, {dotdot}))},
      {"relative path", text(policy_text(3, {relative}))},
      {"two entries with one id", text(with_entries(good_entry + "," + good_entry))},
      {"other schema", text(R"({"schema_version":"pavo_ignore_v2","revision":3,"entries":[]})")},
      {"kind in lower case", text(with_entries(R"({"id":")" + notes.id + R"(","kind":"file","path":"/srv/notes.txt"})"))},
      {"negative revision", text(R"({"schema_version":"pavo_ignore_v1","revision":-1,"entries":[]})")},
      {"fractional revision", text(R"({"schema_version":"pavo_ignore_v1","revision":1.0,"entries":[]})")},
      {"repeated key", text(R"({"schema_version":"pavo_ignore_v1","revision":3,"revision":3,"entries":[]})")},
      {"text after the value", text(with_entries(good_entry) + " x")},
      {"not json", text("protected: /srv")},
      {"short array", text(R"(["pavo_ignore_v1",3])")},
      {"mode 0644", text(with_entries(good_entry), 0644)},
      {"two links",
       [&](const fs::path& p) {
         put(p, with_entries(good_entry));
         // The content and mode are good; only the link count of 2 is wrong. A hard link needs
         // both temporary folders on one file system.
         ASSERT_EQ(::link(p.c_str(), (work_.path() / "second-link").c_str()), 0);
       }},
      {"262145 bytes",
       [&](const fs::path& p) {
         std::string body = with_entries(good_entry);
         // Pads to one byte over the limit of 262144. Trailing white space is accepted in itself,
         // so the size is the only fault.
         body.append(262145 - body.size(), ' ');
         put(p, body);
       }},
      {"a link in its place",
       [&](const fs::path& p) {
         // The target would be a valid policy with mode 0600, so the refusal is about the link and
         // not about what it points to.
         put(work_.path() / "elsewhere.json", with_entries(good_entry));
         fs::create_symlink(work_.path() / "elsewhere.json", p);
       }},
      {"a folder in its place", [](const fs::path& p) { fs::create_directory(p); }},
  };

  const auto picked = real(PavoIgnoreKind::File, "picked");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because an earlier case may have left a folder here. If a link was left, only
    // the link goes, and its target is removed separately below.
    fs::remove_all(policy_file());
    fs::remove(work_.path() / "second-link");
    fs::remove(work_.path() / "elsewhere.json");
    store();
    c.prepare(policy_file());
    std::string before;
    // symlink_status does not follow links. For the link and folder cases `before` stays empty and
    // the comparison at the end is skipped.
    if (fs::is_regular_file(fs::symlink_status(policy_file())))
      before = pavo::testing::read_file(policy_file());

    EXPECT_EQ(pavo::testing::error_of(locked_read()), PavoIgnoreError::policy_unavailable);
    auto s = store();
    // The otherwise valid texts carry revision 3, so a store that overlooked the damage would go
    // ahead and write, not stop at a conflict.
    EXPECT_EQ(pavo::testing::error_of(s.add(3, picked)), PavoIgnoreError::policy_unavailable);
    EXPECT_EQ(pavo::testing::error_of(s.remove(3, notes.id)), PavoIgnoreError::policy_unavailable);
    if (!before.empty()) {
      EXPECT_EQ(pavo::testing::read_file(policy_file()), before);
    }
  }
}

TEST_F(IgnoreStoreTest, AcceptedFileForms) {
  const auto notes = made_entry(PavoIgnoreKind::File, "/srv/notes.txt");
  const std::string good_entry = R"({"id":")" + notes.id + R"(","kind":"FILE","path":"/srv/notes.txt"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"records as arrays", R"(["pavo_ignore_v1",3,[[")" + notes.id + R"(","FILE","/srv/notes.txt"]]])"},
      {"white space after the value", R"({"schema_version":"pavo_ignore_v1","revision":3,"entries":[)" +
                                          good_entry + "]}\n \t\r\n"},
      {"exactly 262144 bytes",
       [&] {
         std::string body = R"({"schema_version":"pavo_ignore_v1","revision":3,"entries":[)" + good_entry + "]}";
         // Filled up to 262144 bytes exactly: the size limit includes its last value.
         body.append(262144 - body.size(), '\n');
         return body;
       }()},
  };
  store();
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    put(policy_file(), body);
    auto policy = locked_read();
    ASSERT_TRUE(policy.has_value());
    EXPECT_EQ(policy->revision, 3u);
    EXPECT_EQ(policy->entries, std::vector<PavoIgnoreEntry>{notes});
  }
}

TEST_F(IgnoreStoreTest, LastRevisionCannotBeRaised) {
  store();
  const std::string full = policy_text(std::numeric_limits<std::uint64_t>::max(), {});
  put(policy_file(), full);
  auto s = store();
  // The named revision is the current one, so this is no conflict. One more would wrap around to
  // 0, so the change is refused and the file keeps its text.
  EXPECT_EQ(pavo::testing::error_of(s.add(std::numeric_limits<std::uint64_t>::max(), real(PavoIgnoreKind::File, "f"))),
            PavoIgnoreError::policy_unavailable);
  EXPECT_EQ(pavo::testing::read_file(policy_file()), full);
}

TEST_F(IgnoreStoreTest, UnsafeFoldersAreUnavailableAndLeftAsTheyAre) {
  // `policies` readable by others: never tightened.
  fs::create_directories(policies());
  // Set explicitly, since the mode that create_directories gives depends on the umask.
  ASSERT_EQ(::chmod(policies().c_str(), 0755), 0);
  EXPECT_EQ(pavo::testing::error_of(PavoIgnoreStore::for_current_user()), PavoIgnoreError::policy_unavailable);
  EXPECT_EQ(pavo::testing::file_mode(policies()), 0755u);

  // An upper folder that is a link, even to a good folder.
  fs::remove_all(home_.path() / ".corvana");
  fs::create_directories(work_.path() / "real-corvana");
  fs::create_directory_symlink(work_.path() / "real-corvana", home_.path() / ".corvana");
  EXPECT_EQ(pavo::testing::error_of(PavoIgnoreStore::for_current_user()), PavoIgnoreError::policy_unavailable);

  // A lock file that others may read.
  fs::remove(home_.path() / ".corvana");
  // Opening succeeds with a fresh tree, as the line above removed only the link. The bad mode of
  // the lock file is noticed by lock(), and the chmod in put() applies whether or not the file was
  // there already.
  auto s = store();
  put(policies() / ".pavo-ignore.lock", "", 0644);
  EXPECT_EQ(pavo::testing::error_of(s.lock()), PavoIgnoreError::policy_unavailable);
}

// Two pipes fix the order. The child writes to `ready` once it holds the lock, and the parent
// closes `release` when the child may let go.
TEST_F(IgnoreStoreTest, LockHeldByAnotherProcessAnswersAtOnce) {
  const auto notes = real(PavoIgnoreKind::File, "notes");
  auto s = store();
  ASSERT_TRUE(s.add(0, notes).has_value());

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The fork copies all pipe ends, so each side closes those it does not use. Were the child to
  // keep the write end of `release`, its own read would never see the end of the pipe.
  pavo::testing::ChildProcess child([&] {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = s.lock();
    // Separate exit codes show in the final wait() which step of the child failed.
    if (!held) return 1;
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 2;
    // Holds the lock until the parent closes its end.
    (void)::read(release[0], &c, 1);
    // Returning destroys `held` and so frees the lock; the _exit that follows would not run its
    // destructor.
    return 0;
  });
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child has the lock. If the child fails first, the pipe closes and read
  // returns 0, so the test fails here and does not hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  EXPECT_EQ(pavo::testing::error_of(locked_read()), PavoIgnoreError::policy_unavailable);
  EXPECT_EQ(pavo::testing::error_of(s.add(1, real(PavoIgnoreKind::File, "other"))), PavoIgnoreError::policy_unavailable);
  EXPECT_EQ(pavo::testing::error_of(s.remove(1, notes.id)), PavoIgnoreError::policy_unavailable);
  // Read once more after the refused changes: their attempts must not have broken the lock held by
  // the child.
  EXPECT_EQ(pavo::testing::error_of(locked_read()), PavoIgnoreError::policy_unavailable);

  ::close(release[1]);
  ::close(ready[0]);
  // Waiting first makes sure that the lock is free again before the next read.
  EXPECT_EQ(child.wait(), 0);
  auto after = locked_read();
  ASSERT_TRUE(after.has_value());
  // Still 1, so none of the refused changes reached the file.
  EXPECT_EQ(after->revision, 1u);
  auto removed = s.remove(1, notes.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->revision, 2u);
}

TEST_F(IgnoreStoreTest, TwoProcessesChangingAtOnceLoseNoChange) {
  constexpr int kPerProcess = 8;
  std::vector<PavoIgnoreEntry> entries[2];
  // Gives 16 different paths, w0/0 to w1/7, so each add brings a new entry and the final count
  // shows any loss.
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i)
      entries[p].push_back(real(PavoIgnoreKind::File, "w" + std::to_string(p) + "/" + std::to_string(i)));
  // Creates the folders before the fork, so the two writers do not compete over making them.
  store();

  // Each writer reads the revision and adds under it; a busy lock or a
  // revision that moved in between is answered at once and retried.
  auto writer = [&](int p) {
    // `p` is captured by value because this function outlives the call to writer(). The rest is
    // local to the test and outlives both children.
    return [&, p]() -> int {
      auto s = PavoIgnoreStore::for_current_user();
      if (!s) return 10;
      for (const auto& entry : entries[p]) {
        for (int attempt = 0;; ++attempt) {
          // An upper bound against an endless loop: 20000 pauses of 200 microseconds are at least
          // 4 seconds.
          if (attempt > 20000) return 11;
          // Stays empty when the lock was busy; the loop then skips the add, pauses and tries
          // again.
          std::optional<std::uint64_t> revision;
          {
            // The inner block frees the lock before add, which takes the lock itself and would
            // find it busy. The other process can slip in between, and add then reports a revision
            // conflict.
            auto held = s->lock();
            if (held) {
              auto policy = s->read_unlocked();
              if (!policy) return 12;
              revision = policy->revision;
            }
          }
          if (revision) {
            auto added = s->add(*revision, entry);
            if (added) break;
            // policy_unavailable is also the answer to a busy lock, so it is retried along with a
            // conflict. Other errors end the child with 13.
            if (added.error() != PavoIgnoreError::policy_unavailable &&
                added.error() != PavoIgnoreError::revision_conflict)
              return 13;
          }
          ::usleep(200);
        }
      }
      return 0;
    };
  };
  // Both children are started before either is waited for, so that their changes can overlap.
  pavo::testing::ChildProcess first(writer(0));
  pavo::testing::ChildProcess second(writer(1));
  ASSERT_TRUE(first.started() && second.started());
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);

  auto policy = locked_read();
  ASSERT_TRUE(policy.has_value());
  // 2 times 8 successful adds give revision 16 and 16 entries. Refused attempts do not count, and
  // an overwritten change would leave fewer entries.
  EXPECT_EQ(policy->revision, 2u * kPerProcess);
  EXPECT_EQ(policy->entries.size(), 2u * kPerProcess);
  EXPECT_EQ(pavo::testing::names_in(policies()),
            (std::vector<std::string>{".pavo-ignore.lock", "pavo-ignore.v1.json"}));
}

TEST_F(IgnoreStoreTest, CanonicalEntryTakesOnlyRealPathsOfTheirKind) {
  const fs::path w = work_.path();
  fs::create_directories(w / "real" / "inner");
  pavo::testing::write_file(w / "real" / "file.txt", "x");
  fs::create_directory_symlink(w / "real", w / "linked");
  fs::create_symlink(w / "real" / "file.txt", w / "file-link");

  struct Case {
    std::string name;
    PavoIgnoreKind kind;
    fs::path picked;
  };
  // The parent reference leads to an existing file, so it is refused for its spelling. For the
  // links, the picked path itself is the link.
  const std::vector<Case> refused = {
      {"relative", PavoIgnoreKind::File, "real/file.txt"},
      {"parent reference", PavoIgnoreKind::File, w / "real" / ".." / "real" / "file.txt"},
      {"missing", PavoIgnoreKind::File, w / "nothing"},
      {"itself a link", PavoIgnoreKind::File, w / "file-link"},
      {"linked folder itself", PavoIgnoreKind::Directory, w / "linked"},
      {"folder as file", PavoIgnoreKind::File, w / "real"},
      {"file as folder", PavoIgnoreKind::Directory, w / "real" / "file.txt"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pavo::testing::error_of(pi::canonical_entry(c.kind, c.picked)), PavoIgnoreError::invalid_path);
  }

  // Below a linked folder: stored with the link resolved.
  auto below = pi::canonical_entry(PavoIgnoreKind::File, w / "linked" / "file.txt");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(below->path, (w / "real" / "file.txt").string());
  // The id is made from the resolved path, so picking a file through a link or directly gives the
  // same entry.
  EXPECT_EQ(below->id, pi::stable_entry_id(PavoIgnoreKind::File, below->path));
  // The slash at the end is dropped as well; otherwise one folder could be listed under two ids.
  auto folder = pi::canonical_entry(PavoIgnoreKind::Directory, w / "linked" / "inner/");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->path, (w / "real" / "inner").string());
}

}  // namespace
