// Install parent, workspace resolution, active state, install lock and the
// interpreter lookup.
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "sdk_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::sdk_testing {
namespace {
// A namespace of its own keeps the using-directive to this file when the
// build compiles several test files as one.
namespace root_tests {

using namespace sdk_runtime;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using SdkRoot = SdkKit;

// The first call has to create the folder; the later two find it already there. That is why the
// mode is checked again after the second call: a version that set 0700 on each call would undo a
// mode the user chose, here 0755.
TEST_F(SdkRoot, InstallParentIsCreatedPrivateBelowTheCanonicalHome) {
  auto parent = install_parent();
  ASSERT_TRUE(parent.has_value()) << code(parent.error());
  EXPECT_EQ(parent->home, home());
  EXPECT_EQ(parent->parent, home() / "z88-extension-school");
  EXPECT_EQ(mode_of(parent->parent), 0700u);
  // An existing folder keeps its mode.
  fs::permissions(parent->parent, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(install_parent().has_value());
  EXPECT_EQ(mode_of(parent->parent), 0755u);

  // A home reached through a link resolves to the real folder.
  TempDir other;
  fs::create_directory_symlink(home(), other.path() / "home-link");
  ScopedHome linked(other.path() / "home-link");
  parent = install_parent();
  ASSERT_TRUE(parent.has_value());
  // The expected path is built from the fixture's home() and not from the link, so a result that
  // still had home-link in it would fail here even though both paths reach the same folder.
  EXPECT_EQ(parent->parent, home() / "z88-extension-school");
}

// Each ScopedHome sits in a block of its own so that its override ends before the next one starts.
// The checks after the last block need the fixture's home again, because they put things at
// parent().
TEST_F(SdkRoot, HomeAndInstallParentThatCannotServe) {
  {
    ScopedHome unset(std::nullopt);
    EXPECT_EQ(error_of(install_parent()), SdkError::sdk_workspace_home_unavailable);
    EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_home_unavailable);
    // An unusable home is an error here as well. It must not be mistaken for the successful answer
    // with an empty value that current_root gives when nothing is installed.
    EXPECT_EQ(error_of(current_root()), SdkError::sdk_workspace_home_unavailable);
  }
  {
    ScopedHome missing(home() / "missing");
    EXPECT_EQ(error_of(install_parent()), SdkError::sdk_workspace_home_unavailable);
    EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_home_unavailable);
  }
  {
    // An empty value counts as no home at all. Taken as a path it would be relative, and the
    // install parent would then depend on the current directory.
    ScopedHome empty(fs::path(""));
    EXPECT_EQ(error_of(install_parent()), SdkError::sdk_workspace_home_unavailable);
  }

  TempDir elsewhere;
  // The link leads to a real, usable folder, so the link itself is the one reason for the refusal.
  // A linked home is accepted, but a linked install parent is not.
  fs::create_directory_symlink(elsewhere.path(), parent());
  EXPECT_EQ(error_of(install_parent()), SdkError::sdk_install_parent_invalid);
  // Removing a symbolic link leaves its target alone and frees the name, so that a regular file
  // can take it for the second case.
  fs::remove(parent());
  write_file(parent(), "not a folder");
  EXPECT_EQ(error_of(install_parent()), SdkError::sdk_install_parent_invalid);
}

// The steps build on one another: each works on the tree and the state file that the steps before
// it left behind, so moving one changes what the later ones prove.
TEST_F(SdkRoot, WorkspaceResolution) {
  // Nothing installed: missing, and no root.
  EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_missing);
  ASSERT_TRUE(current_root().has_value());
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // there is a root. With nothing installed current_root succeeds with an empty inner value, while
  // sdk_workspace reports an error.
  EXPECT_FALSE(current_root()->has_value());
  EXPECT_FALSE(fs::exists(parent())) << "resolving creates nothing";

  // Without an active state the fallback release is the workspace.
  ASSERT_TRUE(install_parent().has_value());
  write_release_tree(parent() / kV01);
  auto workspace = sdk_workspace();
  ASSERT_TRUE(workspace.has_value()) << code(workspace.error());
  EXPECT_EQ(*workspace, parent() / kV01);
  EXPECT_EQ(current_root()->value_or(""), kV01);

  // A marker may be a link to a file.
  fs::rename(parent() / kV01 / "start_sdk.sh", parent() / kV01 / "start.real");
  // The link target is a relative name and is resolved from the folder that holds the link, so it
  // finds start.real inside the release folder.
  fs::create_symlink("start.real", parent() / kV01 / "start_sdk.sh");
  EXPECT_TRUE(sdk_workspace().has_value());

  // A missing marker is an invalid workspace, not a missing one.
  fs::remove(parent() / kV01 / "start_sdk.sh");
  EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_invalid);
  EXPECT_EQ(error_of(current_root()), SdkError::sdk_workspace_invalid);

  // The active state names the workspace; a linked release root is refused.
  write_release_tree(parent() / "real-v0.2");
  fs::create_directory_symlink(parent() / "real-v0.2", parent() / kV02);
  ASSERT_TRUE(write_active_state(parent(), {1, kV02, kV01}).has_value());
  EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_invalid);
  fs::remove(parent() / kV02);
  // The same tree now stands under the name that the state file holds. No content changed, so
  // success here confirms that the link caused the error before.
  fs::rename(parent() / "real-v0.2", parent() / kV02);
  EXPECT_EQ(sdk_workspace().value_or(""), parent() / kV02);
  // The state still names kV02 with kV01 as its previous root. The kV01 folder is there but lacks
  // its marker, so falling back to it would answer sdk_workspace_invalid; the expected
  // sdk_workspace_missing shows that the previous root is not tried.
  fs::remove_all(parent() / kV02);
  EXPECT_EQ(error_of(sdk_workspace()), SdkError::sdk_workspace_missing);

  // A broken state file is passed on.
  write_file(parent() / ".pavo-sdk-active.json", "{");
  EXPECT_EQ(error_of(current_root()), SdkError::sdk_active_state_invalid);
}

// The prefix is 28 bytes and the longest accepted name 60, which leaves room for 32 bytes of
// version. At least one is required. Digits and dots pass; a letter or a slash after the prefix
// does not, and a slash would matter because the name is joined to the parent as a single path
// component.
TEST_F(SdkRoot, ReleaseRootNames) {
  const std::string prefix = "z88-extension-sdk-template-v";
  EXPECT_TRUE(valid_release_root_name(prefix + "0"));                     // 29 bytes
  EXPECT_TRUE(valid_release_root_name(prefix + std::string(32, '9')));    // 60 bytes
  EXPECT_FALSE(valid_release_root_name(prefix + std::string(33, '9')));   // 61 bytes
  EXPECT_FALSE(valid_release_root_name(prefix));                          // 28 bytes
  EXPECT_TRUE(valid_release_root_name(prefix + "0.2"));
  EXPECT_FALSE(valid_release_root_name(prefix + "0.2a"));
  EXPECT_FALSE(valid_release_root_name("z88-extension-sdk-template-w0.2"));
  EXPECT_FALSE(valid_release_root_name(prefix + "0/2"));
}

TEST_F(SdkRoot, ActiveStateIsWrittenInItsExactFormPrivatelyAndAtomically) {
  ASSERT_TRUE(install_parent().has_value());
  ASSERT_TRUE(write_active_state(parent(), {1, kV02, std::nullopt}).has_value());
  const fs::path file = parent() / ".pavo-sdk-active.json";
  // The comparison is byte for byte, so the order of the members, the two-space indent and the
  // lack of a final line feed all belong to the form. An absent previous root is written as null
  // and is not left out.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"active_root\": \"z88-extension-sdk-template-v0.2\",\n"
            "  \"previous_root\": null\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(write_active_state(parent(), {1, kV02, kV01}).has_value());
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"active_root\": \"z88-extension-sdk-template-v0.2\",\n"
            "  \"previous_root\": \"z88-extension-sdk-template-v0.1\"\n"
            "}");
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{".pavo-sdk-active.json"}) << "no temporary file stays";
  auto back = read_active_state(parent());
  // Both layers are asserted before the double dereference below: the outer one is empty of a
  // value when reading fails, the inner one when there is no state file.
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->active_root, kV02);
  EXPECT_EQ((*back)->previous_root, kV01);

  // A folder that cannot be written: the old state stays.
  fs::permissions(parent(), fs::perms(0500), fs::perm_options::replace);
  // Root is not held back by permission bits, so under root the write would succeed and the check
  // would fail for no good reason.
  if (::geteuid() != 0) {
    EXPECT_EQ(error_of(write_active_state(parent(), {1, kV01, std::nullopt})), SdkError::sdk_active_state_unavailable);
    EXPECT_EQ((*read_active_state(parent()))->active_root, kV02);
  }
  // Write permission comes back whoever runs the test, since deleting the entries of this folder
  // needs it.
  fs::permissions(parent(), fs::perms(0700), fs::perm_options::replace);
  // A missing parent is reported and not created; making the folder is the job of install_parent.
  EXPECT_EQ(error_of(write_active_state(parent() / "missing", {1, kV01, std::nullopt})),
            SdkError::sdk_active_state_unavailable);
}

TEST_F(SdkRoot, ActiveStateReading) {
  ASSERT_TRUE(install_parent().has_value());
  EXPECT_FALSE(read_active_state(parent())->has_value()) << "absent";

  // With the prefix of 28 bytes these 33 digits make a name of 61 bytes, one more than a release
  // root name may have.
  const std::string digits33(33, '1');
  struct Case {
    std::string text;
    bool valid;
  };
  // The valid cases show what is tolerated: previous_root left out or null, and an unknown member.
  // The others show how strict the rest is: 1.0 and "1" do not pass for the integer 1, a repeated
  // member is refused even when both values agree, and a previous root must follow the same name
  // rule as the active one.
  const Case cases[] = {
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2"})", true},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2","previous_root":null})", true},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2","released":"2026-01-01"})", true},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v)" + digits33 + R"("})", false},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2a"})", false},
      {R"({"schema_version":2,"active_root":"z88-extension-sdk-template-v0.2"})", false},
      {R"({"schema_version":"1","active_root":"z88-extension-sdk-template-v0.2"})", false},
      {R"({"schema_version":1.0,"active_root":"z88-extension-sdk-template-v0.2"})", false},
      {R"({"active_root":"z88-extension-sdk-template-v0.2"})", false},
      {R"({"schema_version":1})", false},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2","previous_root":5})", false},
      {R"({"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2","previous_root":"../x"})", false},
      {R"({"schema_version":1,"schema_version":1,"active_root":"z88-extension-sdk-template-v0.2"})", false},
      {R"([1])", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    write_file(parent() / ".pavo-sdk-active.json", c.text);
    auto state = read_active_state(parent());
    if (c.valid) {
      ASSERT_TRUE(state.has_value() && state->has_value()) << c.text;
      EXPECT_EQ((*state)->active_root, kV02);
      // None of the valid cases names a previous root, so a null and a member left out must both
      // read as empty.
      EXPECT_FALSE((*state)->previous_root.has_value());
    } else {
      ASSERT_FALSE(state.has_value()) << c.text;
      EXPECT_EQ(error_of(state), SdkError::sdk_active_state_invalid) << c.text;
    }
  }

  // Unreadable for another reason than absence.
  fs::remove(parent() / ".pavo-sdk-active.json");
  // A folder under the file's name exists but cannot be read as a file. That separates
  // unavailable, where no content could be obtained, from invalid, where the content was read and
  // refused.
  fs::create_directory(parent() / ".pavo-sdk-active.json");
  EXPECT_EQ(error_of(read_active_state(parent())), SdkError::sdk_active_state_unavailable);
}

TEST_F(SdkRoot, InstallLockIsExclusiveAndNeverWaits) {
  ASSERT_TRUE(install_parent().has_value());
  ::umask(022);
  {
    // The lock lasts as long as this object, so the attempts inside this block meet a held lock
    // and the one after the block a free one.
    auto first = take_install_lock(parent());
    ASSERT_TRUE(first.has_value()) << code(first.error());
    // Under the umask of 022 a file created with the common mode 0666 would end up as 0644, so
    // 0600 shows that the private mode is set on purpose.
    EXPECT_EQ(mode_of(parent() / ".pavo-sdk-install.lock"), 0600u);
    // The mode is set back to 0600 before the lock is tried, also when it is held.
    fs::permissions(parent() / ".pavo-sdk-install.lock", fs::perms(0644), fs::perm_options::replace);
    // The second attempt comes from the same process and is still refused. Locks made with flock
    // belong to the open file, not to the process, so opening the file again gives a rival;
    // process-owned record locks would let this through.
    auto second = take_install_lock(parent());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(error_of(second), SdkError::sdk_install_busy);
    EXPECT_EQ(mode_of(parent() / ".pavo-sdk-install.lock"), 0600u);

    // Another process sees it held as well.
    platform::ChildSpec probe;
    probe.program = "/usr/bin/flock";
    // The flock tool runs true if it gets the lock and otherwise fails at once because of
    // --nonblock. An exit status of 0 would thus mean that the lock was free.
    probe.arguments = {"--nonblock", "--exclusive", (parent() / ".pavo-sdk-install.lock").string(), "true"};
    auto r = platform::run_child(probe);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->exited_with(0));
  }
  // The returned lock is a temporary and is let go at the end of this statement. The file has to
  // stay, because deleting it would let two processes hold locks on two different files of the
  // same name.
  EXPECT_TRUE(take_install_lock(parent()).has_value()) << "released with the object";
  EXPECT_TRUE(fs::exists(parent() / ".pavo-sdk-install.lock")) << "the lock file stays";

  fs::remove(parent() / ".pavo-sdk-install.lock");
  // The link points to nothing, so an open that followed it and was allowed to create files would
  // make the target and succeed. The expected error shows that a link is not followed.
  fs::create_symlink("elsewhere", parent() / ".pavo-sdk-install.lock");
  EXPECT_EQ(error_of(take_install_lock(parent())), SdkError::sdk_install_lock_unavailable);
}

// N of a scratch name written `seconds` ago.
std::string nanoseconds_ago(long seconds) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds are subtracted before scaling. With the clock at 5000 s and 3600 asked for, this
  // gives 1400 * 1000000000 plus the current nanoseconds. The arithmetic is unsigned, so a span
  // longer than the clock's value would wrap round.
  return std::to_string((static_cast<unsigned long long>(ts.tv_sec) - seconds) * 1000000000ULL +
                        static_cast<unsigned long long>(ts.tv_nsec));
}

TEST_F(SdkRoot, TakingTheInstallLockRemovesTheScratchOfRunsThatDied) {
  ASSERT_TRUE(install_parent().has_value());
  const std::string old_n = nanoseconds_ago(3600);
  const std::string new_n = nanoseconds_ago(0);
  // Left by runs killed half way: a download's archive and half-unpacked
  // stage, a release manifest (even a fresh one: no fetch holds it), an
  // active state written long ago but never renamed.
  const std::vector<std::string> dead = {".pavo-sdk-4242-" + old_n + ".zip", ".pavo-sdk-4242-" + old_n + ".stage",
                                         ".pavo-sdk-release-" + old_n + ".json",
                                         ".pavo-sdk-release-" + new_n + ".json",
                                         ".pavo-sdk-active-" + old_n + ".tmp"};
  for (const std::string& name : dead) {
    // Stages are folders with content two levels down, so clearing them takes a recursive removal,
    // whereas the other kinds are single files.
    if (name.ends_with(".stage")) {
      fs::create_directories(parent() / name / kV02 / "registry");
      write_file(parent() / name / kV02 / "registry" / "registry.json", "{}");
    } else {
      write_file(parent() / name, "{");
    }
  }
  // Alive or not scratch at all: a manifest that a fetch holds, an active
  // state being written right now, the kit's own files, look-alikes.
  const std::string held_name = ".pavo-sdk-release-" + nanoseconds_ago(1) + ".json";
  write_file(parent() / held_name, "");
  const int held = ::open((parent() / held_name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Writing the real state first means that the loop below finds the file and leaves its content
  // alone.
  ASSERT_TRUE(write_active_state(parent(), SdkActiveState{1, kV02, std::nullopt}).has_value());
  // The rules differ by kind: an active-state temporary is spared for being recent, a manifest for
  // being locked. The name with x in place of the number and the archive without a time do not
  // have the scratch form, so they must survive as well.
  std::vector<std::string> kept = {held_name,
                                   ".pavo-sdk-active-" + new_n + ".tmp",
                                   ".pavo-sdk-active.json",
                                   ".pavo-sdk-install.lock",
                                   ".pavo-sdk-release-x.json",
                                   ".pavo-sdk-4242.zip",
                                   kV02};
  for (const std::string& name : kept) {
    if (name == kV02) {
      write_release_tree(parent() / name);
    } else if (!fs::exists(parent() / name)) {
      write_file(parent() / name, "");
    }
  }
  // The comparison at the end depends on order, so this list has to be in the order in which
  // names_in returns its names.
  std::sort(kept.begin(), kept.end());

  // The manifest's descriptor is closed after this call and not before. Closing it drops the
  // flock, and the manifest would then be taken for one left by a dead run.
  auto lock = take_install_lock(parent());
  ::close(held);
  ASSERT_TRUE(lock.has_value()) << code(lock.error());
  // Equality of the whole listing checks both directions at once: a dead file left over and a kept
  // file removed would each fail.
  EXPECT_EQ(names_in(parent()), kept);
}

TEST_F(SdkRoot, ScratchThatCannotBeRemovedIsReportedAndTheLockLetGo) {
  ASSERT_TRUE(install_parent().has_value());
  const std::string n = nanoseconds_ago(3600);
  const fs::path stage = parent() / (".pavo-sdk-4242-" + n + ".stage");
  const fs::path archive = parent() / (".pavo-sdk-4242-" + n + ".zip");
  fs::create_directories(stage / "busy");
  write_file(stage / "busy" / "file", "x");
  write_file(archive, "PK");

  // In a child process: as root, a mount on the stage's folder (in a mount
  // namespace of the child's own) makes it unremovable; otherwise its
  // permissions do.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a test failure recorded in its own memory
  // would not reach the parent. It leaves by _exit, which runs no destructors, so the fixture's
  // folders are not cleaned up under the parent.
  if (pid == 0) {
    if (::geteuid() == 0) {
      // The order matters: the child first gets its own mount namespace, then marks its mounts
      // private so that nothing spreads back, and then mounts over busy. A folder that serves as a
      // mount point cannot be removed, not even by root.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", (stage / "busy").c_str(), "tmpfs", 0, nullptr) != 0)
        ::_exit(10);
    } else if (::chmod((stage / "busy").c_str(), 0500) != 0) {
      ::_exit(10);
    }
    auto lock = take_install_lock(parent());
    if (lock) ::_exit(11);
    if (lock.error() != SdkError::sdk_install_parent_unavailable) ::_exit(12);
    if (fs::exists(archive)) ::_exit(13);  // the others are removed all the same
    if (!fs::exists(stage)) ::_exit(14);
    // Not kept on the failure.
    const int fd = ::open((parent() / ".pavo-sdk-install.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only for a child that exited by itself, so a death by signal is
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setup; 11: no failure; 12: another code; 13-14: removals; 15: lock kept";

  // The child's mount vanished along with its namespace, but its chmod changed the shared file
  // system and must be undone before the next attempt can succeed.
  fs::permissions(stage / "busy", fs::perms(0700), fs::perm_options::replace);
  auto lock = take_install_lock(parent());
  ASSERT_TRUE(lock.has_value()) << code(lock.error());
  EXPECT_FALSE(fs::exists(stage)) << "removed once it can be";
}

TEST_F(SdkRoot, FirstExecutableTakesTheFirstQualifyingCandidateCanonically) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  const fs::path tool = dir.path() / "tool";
  write_file(plain, "x");
  write_file(tool, "#!/bin/sh\n");
  fs::permissions(tool, fs::perms(0100), fs::perm_options::replace);  // one execute bit is enough
  fs::create_symlink("tool", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");

  // Each entry before the link fails for a different reason: it does not exist, has no execute
  // bit, or is a folder. A folder's execute bits mean search permission, so testing the bits
  // without the type would accept it.
  const std::vector<fs::path> candidates = {dir.path() / "missing", plain, dir.path() / "folder",
                                            dir.path() / "link", tool};
  EXPECT_EQ(first_executable(candidates), tool) << "a link resolves to its target";
  EXPECT_EQ(first_executable(std::vector<fs::path>{plain}), std::nullopt);
  EXPECT_EQ(first_executable(std::vector<fs::path>{}), std::nullopt);

  // executable_file does not follow links.
  EXPECT_TRUE(executable_file(tool));
  EXPECT_FALSE(executable_file(dir.path() / "link"));
  EXPECT_FALSE(executable_file(plain));
  EXPECT_FALSE(executable_file(dir.path() / "folder"));
}

}  // namespace root_tests
}  // namespace
}  // namespace pavo::sdk_testing
