// The guard restore consults before it changes a project folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store_env.h"
#include "stores/pavo_ignore.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using pavo::PavoIgnoreError;
using pavo::PavoIgnoreKind;
using pavo::PavoIgnoreStore;
using pavo::RestoreOperation;
using Kind = pavo::RestoreOperationKind;
namespace pi = pavo::pavo_ignore;

namespace {

enum class Verdict { allowed, blocked, unavailable };

const char* name_of(Verdict v) {
  return v == Verdict::allowed ? "allowed" : v == Verdict::blocked ? "blocked" : "unavailable";
}

struct GuardOp {
  Kind kind;
  std::string path;
};

struct Case {
  GuardOp op;
  Verdict expected;
};

class RestoreGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A project /p with a protected-to-be folder, file and nested file, and
    // a link inside the project that points inside it too.
    project_ = work_.path() / "p";
    fs::create_directories(project_ / "keep");
    fs::create_directories(project_ / "conf");
    fs::create_directories(project_ / "src");
    pavo::testing::write_file(project_ / "keep" / "a.txt", "a");
    pavo::testing::write_file(project_ / "private.txt", "secret");
    pavo::testing::write_file(project_ / "keeper.txt", "k");
    pavo::testing::write_file(project_ / "conf" / "local.json", "{}");
    pavo::testing::write_file(project_ / "src" / "main.c", "int main;");
    fs::create_directory_symlink(project_ / "src", project_ / "link");
  }

  fs::path real_file(const std::string& name) {
    const fs::path p = work_.path() / name;
    pavo::testing::write_file(p, "x");
    return p;
  }

  void protect(PavoIgnoreKind kind, const fs::path& path) {
    auto entry = pi::canonical_entry(kind, path);
    ASSERT_TRUE(entry.has_value()) << path;
    auto store = PavoIgnoreStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    std::uint64_t revision = 0;
    {
      auto held = store->lock();
      ASSERT_TRUE(held.has_value());
      revision = store->read_unlocked()->revision;
    }
    ASSERT_TRUE(store->add(revision, *entry).has_value());
  }

  Verdict guard(const std::vector<GuardOp>& ops, const fs::path& root) {
    std::vector<RestoreOperation> operations;
    for (const auto& op : ops) operations.push_back(RestoreOperation{op.path, op.kind, {}, {}, {}, {}});
    auto result = pi::guard_restore_operations(root, operations);
    if (result) return Verdict::allowed;
    if (result.error() == PavoIgnoreError::invalid_path) return Verdict::blocked;
    EXPECT_EQ(error_of(result), PavoIgnoreError::policy_unavailable);
    return Verdict::unavailable;
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pavo::restore_operation_kind_text(c.op.kind)) + " " + c.op.path);
      const Verdict got = guard({c.op}, project_);
      EXPECT_EQ(got, c.expected) << name_of(got) << " instead of " << name_of(c.expected);
    }
  }

  pavo::testing::TempHome home_;
  pavo::testing::TempDir work_;
  fs::path project_;
};

TEST_F(RestoreGuardTest, WithoutProtectedPathsEveryPlanIsAllowed) {
  const std::vector<Case> anything = {
      {{Kind::DELETE, "keep/a.txt"}, Verdict::allowed},
      {{Kind::CREATE, "../outside.txt"}, Verdict::allowed},
      {{Kind::REPLACE, "link/main.c"}, Verdict::allowed},
      {{Kind::REMOVE_DIRECTORY, ""}, Verdict::allowed},
  };
  check(anything);  // no policy file at all
  const auto notes = real_file("elsewhere.txt");
  protect(PavoIgnoreKind::File, notes);
  auto store = PavoIgnoreStore::for_current_user();
  ASSERT_TRUE(store->remove(1, pi::stable_entry_id(PavoIgnoreKind::File, notes.string())).has_value());
  check(anything);  // a policy whose list is empty
  EXPECT_EQ(guard({}, work_.path() / "no-such-project"), Verdict::allowed);
}

TEST_F(RestoreGuardTest, ProtectedFolderCoversEverythingBelowIt) {
  protect(PavoIgnoreKind::Directory, project_ / "keep");
  check({
      {{Kind::DELETE, "keep/a.txt"}, Verdict::blocked},
      {{Kind::CREATE, "keep/new/b.txt"}, Verdict::blocked},
      {{Kind::REMOVE_DIRECTORY, "keep"}, Verdict::blocked},
      {{Kind::ENSURE_DIRECTORY, "keep"}, Verdict::blocked},
      {{Kind::MODE_UPDATE, "./keep//a.txt/"}, Verdict::blocked},
      {{Kind::DELETE, "keeper.txt"}, Verdict::allowed},
      {{Kind::CREATE, "kee/a.txt"}, Verdict::allowed},
      {{Kind::REMOVE_DIRECTORY, "conf"}, Verdict::allowed},
  });
}

TEST_F(RestoreGuardTest, ProtectedFileCoversExactlyThatFile) {
  protect(PavoIgnoreKind::File, project_ / "private.txt");
  protect(PavoIgnoreKind::File, project_ / "conf" / "local.json");
  check({
      {{Kind::REPLACE, "private.txt"}, Verdict::blocked},
      {{Kind::MODE_UPDATE, "./private.txt"}, Verdict::blocked},
      {{Kind::DELETE, "private.txt.bak"}, Verdict::allowed},
      // A folder may not go while it holds a protected file...
      {{Kind::REMOVE_DIRECTORY, "conf"}, Verdict::blocked},
      // ...but other operations on the folder path do not touch the file.
      {{Kind::ENSURE_DIRECTORY, "conf"}, Verdict::allowed},
      {{Kind::CREATE, "conf/other.json"}, Verdict::allowed},
      // Past a regular file the lookup fails with something other than
      // "missing": the guard cannot decide.
      {{Kind::CREATE, "private.txt/x"}, Verdict::unavailable},
  });
}

TEST_F(RestoreGuardTest, PathsThatCannotBeResolvedSafelyAreUnavailable) {
  protect(PavoIgnoreKind::File, project_ / "private.txt");
  check({
      {{Kind::DELETE, ""}, Verdict::unavailable},
      {{Kind::DELETE, "/etc/passwd"}, Verdict::unavailable},
      {{Kind::DELETE, "src/../private.txt"}, Verdict::unavailable},
      {{Kind::DELETE, "./."}, Verdict::unavailable},
      {{Kind::DELETE, "//"}, Verdict::unavailable},
      // A link inside the project, even one whose target stays inside.
      {{Kind::REPLACE, "link/main.c"}, Verdict::unavailable},
      {{Kind::REMOVE_DIRECTORY, "link"}, Verdict::unavailable},
      // Unrelated, ordinary paths still pass.
      {{Kind::CREATE, "src/new/deep/file.c"}, Verdict::allowed},
  });
  EXPECT_EQ(guard({{Kind::DELETE, "a"}}, work_.path() / "missing-project"), Verdict::unavailable);
  EXPECT_EQ(guard({{Kind::DELETE, "a"}}, project_ / "private.txt"), Verdict::unavailable);
}

TEST_F(RestoreGuardTest, ProtectionIsJudgedWhereThePathReallyIs) {
  // A protected file outside the project blocks nothing in it.
  const auto outside = real_file("private.txt");
  protect(PavoIgnoreKind::File, outside);
  check({{{Kind::REPLACE, "private.txt"}, Verdict::allowed}});

  // A project reached through a linked folder is judged at its real place.
  fs::create_directory_symlink(project_, work_.path() / "p-link");
  protect(PavoIgnoreKind::Directory, project_ / "keep");
  EXPECT_EQ(guard({{Kind::DELETE, "keep/a.txt"}}, work_.path() / "p-link"), Verdict::blocked);

  // A protected folder that holds the whole project blocks all of it.
  protect(PavoIgnoreKind::Directory, work_.path());
  check({
      {{Kind::CREATE, "src/new.c"}, Verdict::blocked},
      {{Kind::DELETE, "keeper.txt"}, Verdict::blocked},
  });
}

TEST_F(RestoreGuardTest, FirstBlockedOperationEndsTheCall) {
  protect(PavoIgnoreKind::File, project_ / "private.txt");
  // The second operation would be unavailable if it were looked at.
  EXPECT_EQ(guard({{Kind::CREATE, "fine.txt"}, {Kind::DELETE, "private.txt"}, {Kind::DELETE, "../x"}},
                  project_),
            Verdict::blocked);
  EXPECT_EQ(guard({{Kind::CREATE, "fine.txt"}, {Kind::DELETE, "../x"}, {Kind::DELETE, "private.txt"}},
                  project_),
            Verdict::unavailable);
}

TEST_F(RestoreGuardTest, UnreadablePolicyOrBusyLockFailsClosed) {
  protect(PavoIgnoreKind::File, project_ / "private.txt");
  auto store = PavoIgnoreStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  {
    // A change of the policy in progress elsewhere.
    auto held = store->lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(guard({{Kind::CREATE, "fine.txt"}}, project_), Verdict::unavailable);
  }
  EXPECT_EQ(guard({{Kind::CREATE, "fine.txt"}}, project_), Verdict::allowed);
  ASSERT_EQ(::chmod(store->policy_file().c_str(), 0644), 0);
  EXPECT_EQ(guard({{Kind::CREATE, "fine.txt"}}, project_), Verdict::unavailable);
}

}  // namespace
