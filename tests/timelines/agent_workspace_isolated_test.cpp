// Isolated workspaces: their folders and ids, materialisation through the
// staging folder, the scan that reads one back, and opening an isolated room.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "agent_workspace_fixture.h"
#include "core/random.h"
#include "test_support.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace pavo::room_test {
namespace {

// Runs the isolated-room functions against a temporary home and the real state and timeline
// stores, then checks the answers, the folders on disk and the registry file. IsolatedTest
// supplies folder helpers and one small set of files, and OpenTest adds a stored state with a
// timeline whose head is that state. Refusals are tables that pair a closure, which prepares or
// makes the call, with the expected error. Cases of one table share a fixture, so each needs its
// own names, a fresh folder or a cleanup to stay independent. Checks on files of another user run
// only as root.
constexpr uid_t kOtherUser = 65534;

// The scratch folder is separate from the temporary home, so a test can remove the whole
// workspaces tree and still look at what a link pointed to.
class IsolatedTest : public RoomTest {
 protected:
  // A folder for scans, outside the workspaces tree.
  fs::path scratch(const std::string& name) {
    const fs::path dir = scratch_.path() / name;
    fs::create_directories(dir);
    return dir;
  }

  // Missing parent folders are made with the default mode. The file gets its mode by a chmod after
  // the write, so the umask can't take bits away from it.
  static void put(const fs::path& path, std::string_view content, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
    ::chmod(path.c_str(), mode);
  }

  // Keeps the order of the input, so comparing the result with a list checks the scan's order as
  // well as its contents.
  static std::vector<std::string> paths_of(const std::vector<StateFileInput>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relative_path);
    return out;
  }

  // The folder names in a project's workspace folder.
  std::vector<std::string> project_entries(const std::string& project) {
    // A missing project folder and an empty one both give an empty list. Names that begin with a
    // dot are listed too, so a staging folder left behind would show up. Directory iteration has
    // no fixed order, hence the sort.
    std::vector<std::string> out;
    if (!fs::exists(project_folder(project))) return out;
    for (const auto& e : fs::directory_iterator(project_folder(project))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // One nested file, one executable and one plain file at the top: between them they need parent
  // folders and both file modes.
  const Files kFiles = {{"a/b/c.txt", {"deep", false}}, {"run.sh", {"#!/bin/sh\n", true}}, {"top.txt", {"top", false}}};
  testing::TempDir scratch_;
};

TEST_F(IsolatedTest, WorkspaceFolderIsNamedByTheProjectHashAndTheWorkspaceId) {
  // The three bytes of "ws-" and 64 digits, the same 67-byte shape that a generated workspace id
  // has.
  const std::string id = "ws-" + std::string(64, 'd');
  auto root = aw::isolated_workspace_root("P", id);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, home_.path() / ".corvana/pavo-connect/agent-workspaces" / hash::sha256_hex("P") / id);
  EXPECT_FALSE(fs::exists(workspaces())) << "nothing is touched";

  // Names that differ only in case hash to different digests, so two such projects stay apart even
  // on a file system that ignores case.
  EXPECT_NE(aw::isolated_workspace_root("Project", id)->parent_path(),
            aw::isolated_workspace_root("project", id)->parent_path());
  // The slash is hashed with the rest of the project id and adds no folder level: two steps up
  // from the workspace is still the workspaces folder.
  EXPECT_EQ(aw::isolated_workspace_root("a/b", id)->parent_path().parent_path(), workspaces());

  // The answer is the same once the folder exists, so a caller can't use this function to learn
  // whether a workspace was made.
  fs::create_directories(*root);
  EXPECT_EQ(*aw::isolated_workspace_root("P", id), *root);
}

TEST_F(IsolatedTest, EnsurePrivateDirectory) {
  const fs::path base = scratch("private");
  // A real folder with mode 0700, so the link case is refused for being a link and not for what it
  // points to.
  const fs::path target = base / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<RoomAuthorityError> error;
  };
  // An empty error means success. The closures run in table order inside one base folder, so each
  // uses a name of its own. Only the last path component may be created: "no/such" lacks its
  // parent and counts as a store failure, while a wrong kind of entry at the path is a denied
  // write.
  const std::vector<Case> cases = {
      {"missing", [&] { return base / "missing"; }, std::nullopt},
      {"open folder", [&] {
         fs::create_directory(base / "open");
         ::chmod((base / "open").c_str(), 0755);
         return base / "open";
       },
       std::nullopt},
      {"link to a private folder", [&] {
         fs::create_directory_symlink(target, base / "link");
         return base / "link";
       },
       RoomAuthorityError::write_denied},
      {"dangling link", [&] {
         fs::create_symlink(base / "nowhere", base / "dangling");
         return base / "dangling";
       },
       RoomAuthorityError::write_denied},
      {"regular file", [&] {
         put(base / "file", "x");
         return base / "file";
       },
       RoomAuthorityError::write_denied},
      {"missing parent", [&] { return base / "no" / "such"; }, RoomAuthorityError::store_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    EXPECT_EQ(outcome_of(aw::ensure_private_directory(path)), c.error);
    if (!c.error) {
      EXPECT_TRUE(is_real_dir(path));
      // For the folder that starts at 0755 this shows that an existing folder is tightened, not
      // just accepted.
      EXPECT_EQ(mode_of(path), 0700u);
    }
  }
  EXPECT_FALSE(fs::exists(base / "nowhere")) << "a dangling link is not followed to create its target";
  // Changing an owner needs root. Root could also change the mode of a foreign folder, so the
  // unchanged 0755 shows that the owner is checked before the chmod.
  if (is_root_) {
    fs::create_directory(base / "foreign");
    ASSERT_EQ(::chown((base / "foreign").c_str(), kOtherUser, kOtherUser), 0);
    ::chmod((base / "foreign").c_str(), 0755);
    EXPECT_EQ(error_of(aw::ensure_private_directory(base / "foreign")), RoomAuthorityError::write_denied);
    EXPECT_EQ(mode_of(base / "foreign"), 0755u);
  }
}

TEST_F(IsolatedTest, MaterialisedWorkspaceHoldsExactlyTheStatesFilesWithPrivateModes) {
  const StoredState state = store(kProject, kFiles);
  const std::string id = "ws-" + std::string(64, '1');
  auto root = aw::materialize_isolated_workspace(kProject, state.state_root, id);
  ASSERT_TRUE(root) << code(root.error());
  EXPECT_EQ(*root, project_folder(kProject) / id);
  EXPECT_EQ(tree(*root), (std::map<std::string, std::string>{
                             {"a/b/c.txt", "deep"}, {"run.sh", "#!/bin/sh\n"}, {"top.txt", "top"}}));
  EXPECT_EQ(mode_of(workspaces()), 0700u);
  EXPECT_EQ(mode_of(project_folder(kProject)), 0700u);
  EXPECT_EQ(mode_of(*root), 0700u);
  // The executable flag adds just the owner's bit: run.sh gets 0700 and the other files 0600, with
  // nothing for group or others.
  EXPECT_EQ(mode_of(*root / "run.sh"), 0700u);
  EXPECT_EQ(mode_of(*root / "top.txt"), 0600u);
  EXPECT_EQ(mode_of(*root / "a/b/c.txt"), 0600u);
  EXPECT_TRUE(is_real_dir(*root / "a/b"));
  EXPECT_EQ(project_entries(kProject), std::vector<std::string>{id}) << "no staging folder is left";

  // A state without files still yields a folder, so a caller can tell an empty workspace from one
  // that was not made.
  const StoredState empty = store(kProject, {});
  auto bare = aw::materialize_isolated_workspace(kProject, empty.state_root, "ws-empty");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(fs::is_empty(*bare));
  EXPECT_EQ(mode_of(*bare), 0700u);
}

TEST_F(IsolatedTest, LeftoverStagingFolderIsRemovedWithoutFollowingLinksInIt) {
  const StoredState state = store(kProject, kFiles);
  const fs::path outside = scratch("outside");
  put(outside / "keep.txt", "keep");
  // The two parents are made private first. Otherwise the put below would create them with default
  // modes as a side effect.
  ASSERT_TRUE(aw::ensure_private_directory(workspaces()));
  ASSERT_TRUE(aw::ensure_private_directory(project_folder(kProject)));
  // The staging name is the workspace id between a dot and ".staging", so the call for ws-2 below
  // meets this folder. A change to that naming must be made here too, or the test no longer plants
  // anything in the way.
  const fs::path staging = project_folder(kProject) / ".ws-2.staging";
  put(staging / "junk/old.txt", "old");
  // One link to a folder deep in the leftovers and one link to a file at their top. A removal that
  // went through the first would delete keep.txt in the outside folder.
  fs::create_directory_symlink(outside, staging / "junk" / "link");
  fs::create_symlink(outside / "keep.txt", staging / "file-link");

  auto root = aw::materialize_isolated_workspace(kProject, state.state_root, "ws-2");
  ASSERT_TRUE(root) << code(root.error());
  // Three files are those of the state; a fourth would mean that old.txt had been carried over
  // from the leftovers.
  EXPECT_EQ(tree(*root).size(), 3u);
  EXPECT_FALSE(exists_no_follow(staging));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep");
}

TEST_F(IsolatedTest, MaterialisationRefusals) {
  const StoredState state = store(kProject, kFiles);
  // Given private mode so that the link cases are refused because of the link and not because the
  // target is too open.
  const fs::path elsewhere = scratch("elsewhere");
  ::chmod(elsewhere.c_str(), 0700);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string root;
    RoomAuthorityError error;
  };
  // Something at the final name, even a link, is a conflict, because a workspace must not be there
  // yet. A link at either folder above it is a denied write, because those folders may exist but
  // must be real ones. The last case uses a well-formed root that no state has.
  const std::vector<Case> cases = {
      {"workspace folder exists", [&] { fs::create_directories(project_folder(kProject) / "ws-x"); }, state.state_root,
       RoomAuthorityError::conflict},
      {"link at the workspace name", [&] {
         fs::create_directories(project_folder(kProject));
         fs::create_directory_symlink(elsewhere, project_folder(kProject) / "ws-x");
       },
       state.state_root, RoomAuthorityError::conflict},
      {"link at the workspaces folder", [&] { fs::create_directory_symlink(elsewhere, workspaces()); },
       state.state_root, RoomAuthorityError::write_denied},
      {"link at the project folder", [&] {
         fs::create_directories(workspaces());
         fs::create_directory_symlink(elsewhere, project_folder(kProject));
       },
       state.state_root, RoomAuthorityError::write_denied},
      {"state not stored", [] {}, std::string(64, 'e'), RoomAuthorityError::store_unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a tree without workspaces. Removing a link removes the link itself and
    // leaves its target, so the elsewhere folder outlives the cases that point to it.
    fs::remove_all(workspaces());
    c.prepare();
    EXPECT_EQ(error_of(aw::materialize_isolated_workspace(kProject, c.root, "ws-x")), c.error);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through a link";
  }
  fs::remove_all(workspaces());
  // Comes after the table because it damages the blobs of every stored state, and the cases above
  // need theirs intact.
  damage_blobs();
  EXPECT_EQ(error_of(aw::materialize_isolated_workspace(kProject, state.state_root, "ws-x")),
            RoomAuthorityError::conflict);
  EXPECT_FALSE(fs::exists(workspaces())) << "verification comes before any folder";
}

TEST_F(IsolatedTest, ScanAnswersRegularFilesInByteOrderSkippingBuildAndToolFolders) {
  const fs::path root = scratch("ws");
  put(root / "b", "b");
  put(root / "a/z", "z");
  put(root / "a.txt", "dot");
  // Modes 0700 here and 0744 below both have the owner's execute bit, and both files are expected
  // to come back as executable.
  put(root / "A", "upper", 0700);
  put(root / "a/b/c", "c", 0744);
  put(root / "target/out.o", "skip");
  // Build folders are skipped by name at any depth, but a regular file with such a name is content
  // and must be kept.
  put(root / "sub/target", "a file named target");
  put(root / "sub/.git/HEAD", "skip");
  put(root / "node_modules/x/index.js", "skip");
  put(root / "deep/er/.next/cache", "skip");
  put(root / "x\\y", "backslash");

  auto files = aw::scan_isolated_workspace(root);
  ASSERT_TRUE(files) << code(files.error());
  // The whole path is compared by bytes, not folder by folder: "A" (0x41) sorts before "a", and
  // "a.txt" before "a/b/c" because a dot (0x2E) is below a slash (0x2F). The backslash in the last
  // name has become a slash.
  EXPECT_EQ(paths_of(*files), (std::vector<std::string>{"A", "a.txt", "a/b/c", "a/z", "b", "sub/target", "x/y"}));
  for (const auto& f : *files) {
    SCOPED_TRACE(f.relative_path);
    EXPECT_EQ(f.executable, f.relative_path == "A" || f.relative_path == "a/b/c");
    if (f.relative_path == "x/y") {
      // Its relative path no longer names the file, so its bytes come along.
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&f.content);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "backslash");
    } else {
      // The other files come back as a root and a relative path without their bytes, so the file
      // must still be there when the state is stored.
      const auto* source = std::get_if<StateFileSource>(&f.content);
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->root, root);
      EXPECT_EQ(source->relative_path, f.relative_path);
    }
  }
  // What it answers stores as a state with the same contents.
  auto stored = vellum_state_store::store_state(kProject, aw::kCoveragePolicyVersion, *files);
  ASSERT_TRUE(stored) << code(stored.error());
  EXPECT_EQ(stored->file_count, 7u);
  // Read back under the rewritten name, which shows that the stored path and the bytes carried
  // with it belong together.
  auto y = vellum_state_store::materialize_state_file(kProject, stored->state_root, "x/y");
  ASSERT_TRUE(y && *y);
  EXPECT_EQ(std::string((*y)->bytes.begin(), (*y)->bytes.end()), "backslash");
}

TEST_F(IsolatedTest, ScanRefusals) {
  struct Case {
    const char* name;
    // Gets a fresh folder and may answer a different path, such as a link beside it or an entry
    // inside it.
    std::function<fs::path(const fs::path&)> make;  // answers the folder to scan
    RoomAuthorityError error;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& d) {
         put(d / "real", "r");
         // The target lies in the scanned folder itself, so a link is refused wherever it leads.
         fs::create_symlink(d / "real", d / "sub-link");
         return d;
       },
       RoomAuthorityError::write_denied},
      {"link to a folder below", [](const fs::path& d) {
         fs::create_directories(d / "x/y");
         // The link points back to its own ancestor; a scan that followed it would go round in
         // x/y/loop without end.
         fs::create_directory_symlink(d / "x", d / "x/y/loop");
         return d;
       },
       RoomAuthorityError::write_denied},
      {"fifo", [](const fs::path& d) {
         ::mkfifo((d / "pipe").c_str(), 0600);
         return d;
       },
       RoomAuthorityError::write_denied},
      {"root is a link", [&](const fs::path& d) {
         // The link is made beside the case's folder, not in it. This is the fourth case, so the
         // scan gets "case4-link" while case4 itself is a proper folder.
         fs::create_directory_symlink(d, d.parent_path() / (d.filename().string() + "-link"));
         return d.parent_path() / (d.filename().string() + "-link");
       },
       RoomAuthorityError::write_denied},
      {"root is a file", [](const fs::path& d) {
         put(d / "f", "f");
         return d / "f";
       },
       RoomAuthorityError::write_denied},
      {"root missing", [](const fs::path& d) { return d / "none"; }, RoomAuthorityError::store_unavailable},
      {"name that starts with a backslash", [](const fs::path& d) {
         // With backslashes turned into slashes this name becomes "/x", an absolute path, which a
         // state can't hold.
         put(d / "\\x", "x");
         return d;
       },
       RoomAuthorityError::invalid},
      {"name with a dot-dot part", [](const fs::path& d) {
         // One file name on disk, but after the change of separators it reads "a/../b" and would
         // climb out of its folder.
         put(d / "a\\..\\b", "x");
         return d;
       },
       RoomAuthorityError::invalid},
      {"name that is not UTF-8", [](const fs::path& d) {
         // The byte 0xff occurs in no valid UTF-8 text.
         put(d / "bad\xff", "x");
         return d;
       },
       RoomAuthorityError::invalid},
      {"file of another user", [](const fs::path& d) {
         // A file of the user's own stands next to the foreign one, so a single foreign file is
         // enough to refuse the whole scan. Root could read both, so the refusal rests on the
         // owner and not on a failed read.
         put(d / "mine", "m");
         put(d / "theirs", "t");
         ::chown((d / "theirs").c_str(), kOtherUser, kOtherUser);
         return d;
       },
       RoomAuthorityError::write_denied, true},
      {"root of another user", [](const fs::path& d) {
         ::chown(d.c_str(), kOtherUser, kOtherUser);
         return d;
       },
       RoomAuthorityError::write_denied, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !is_root_) continue;
    // A new numbered folder per case keeps the links and pipes of one case out of the next scan.
    const fs::path path = c.make(scratch("case" + std::to_string(++n)));
    EXPECT_EQ(error_of(aw::scan_isolated_workspace(path)), c.error);
  }
}

// Session n opens a room on the timeline tl-main unless a test names another one.
class OpenTest : public IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // The state comes first, because its root is what the new timeline takes as its head.
    state_ = store(kProject, kFiles);
    timeline(kProject, "tl-main", state_.state_root);
  }
  RoomResult<RoomAssignment> open(int n, const std::string& timeline_id = "tl-main") {
    // Passes the root stored in SetUp as the expected head, so once a test moves the head this
    // helper sends a stale root.
    return aw::open_isolated(kProject, session(n), timeline_id, state_.state_root);
  }
  StoredState state_;
};

TEST_F(OpenTest, OpenMaterialisesTheHeadAndBindsTheRoom) {
  auto room = open(1);
  ASSERT_TRUE(room) << code(room.error());
  EXPECT_EQ(room->state, "ISOLATED_ACTIVE");
  // A registry that has no file yet counts as revision 1, so the first change makes it 2.
  EXPECT_EQ(room->registry_revision, 2u);
  EXPECT_EQ(room->room_kind, RoomKind::isolated);
  EXPECT_EQ(room->timeline_id, "tl-main");
  ASSERT_TRUE(room->workspace_id);
  EXPECT_EQ(room->workspace_id->size(), 67u);
  EXPECT_EQ(room->workspace_id->substr(0, 3), "ws-");
  const fs::path folder = project_folder(kProject) / *room->workspace_id;
  EXPECT_EQ(tree(folder).size(), 3u);
  // The comparison covers the registry revision too, so reading the status does not advance it.
  EXPECT_EQ(*aw::status(kProject, session(1)), *room);

  // Opening again while the room is active answers it and leaves the folder be.
  put(folder / "agent-note.txt", "work in progress");
  // The workspace name is already taken, so materialising again would end in a conflict. Success
  // here means that the active lease was answered before any folder work.
  auto again = open(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *room);
  EXPECT_EQ(testing::read_file(folder / "agent-note.txt"), "work in progress");
  EXPECT_EQ(project_entries(kProject).size(), 1u);

  // The head check comes first: once the head moved, the old root is refused.
  const StoredState next = store(kProject, {{"n.txt", {"n", false}}});
  ASSERT_TRUE(tl::update_timeline_head("op-move", kProject, "tl-main", next.state_root, 2000));
  // Holding the active room doesn't help the session: its stale root is refused.
  EXPECT_EQ(error_of(open(1)), RoomAuthorityError::conflict);
  // With the new head the same lease comes back unchanged. The folder still holds the files of the
  // old state, since opening an active room does not bring it up to date.
  EXPECT_EQ(*aw::open_isolated(kProject, session(1), "tl-main", next.state_root), *room);
}

TEST_F(OpenTest, OpenConvertsAnActiveCanonicalLease) {
  auto canonical = aw::bind_canonical(kProject, session(1));
  ASSERT_TRUE(canonical);
  auto room = open(1);
  ASSERT_TRUE(room) << code(room.error());
  EXPECT_EQ(room->state, "ISOLATED_ACTIVE");
  // A conversion issues a new lease id, so the id of the canonical lease no longer matches the
  // session's room. It costs one revision, because no other lease has to be released.
  EXPECT_NE(room->lease_id, canonical->lease_id);
  EXPECT_EQ(room->registry_revision, canonical->registry_revision + 1);
}

TEST_F(OpenTest, OpenRefusalsLeaveNoFolderBehind) {
  // A state that really is stored, so the case using it fails on the comparison with the head and
  // not on a missing state.
  const std::string other_root = store(kProject, {{"o", {"o", false}}}).state_root;
  // A project has one root timeline; the others are its children.
  CreateTimelineInput side{"tl-side", kProject, state_.state_root, "side", std::string("tl-main"), 1000};
  ASSERT_TRUE(tl::create_timeline(side));
  CreateTimelineInput child{"tl-child", kProject, state_.state_root, "child", std::string("tl-main"), 1000};
  ASSERT_TRUE(tl::create_timeline(child));
  ASSERT_TRUE(tl::archive_timeline("op-archive", kProject, "tl-child", 1500));
  ASSERT_TRUE(open(1));  // session 1 holds tl-main
  ASSERT_TRUE(aw::bind_canonical(kOtherProject, session(3)));
  ASSERT_TRUE(aw::bind_canonical(kProject, session(4)));
  ASSERT_TRUE(aw::release(kProject, session(4)));
  // Taken after session 1 opened its room, so the list holds that one folder and a refused call
  // must add nothing to it.
  const auto before = project_entries(kProject);

  struct Case {
    const char* name;
    std::function<RoomResult<RoomAssignment>()> call;
    RoomAuthorityError error;
  };
  // Sessions 3 and 4 ask for the free timeline tl-side, so what refuses them is their own lease
  // and not the timeline. The 200-byte id passes the room's own check and fails in the timeline
  // store, hence a store error; the id with a slash and the upper-case root are refused as
  // invalid.
  const std::vector<Case> cases = {
      {"timeline held by another session", [&] { return open(2); }, RoomAuthorityError::conflict},
      {"session isolated on another timeline",
       [&] { return aw::open_isolated(kProject, session(1), "tl-side", state_.state_root); },
       RoomAuthorityError::conflict},
      {"expected root is not the head",
       [&] { return aw::open_isolated(kProject, session(2), "tl-main", other_root); }, RoomAuthorityError::conflict},
      {"no such timeline", [&] { return open(2, "tl-none"); }, RoomAuthorityError::conflict},
      {"archived timeline", [&] { return open(2, "tl-child"); }, RoomAuthorityError::conflict},
      {"session live in another project", [&] { return open(3, "tl-side"); }, RoomAuthorityError::conflict},
      {"released lease in the project", [&] { return open(4, "tl-side"); }, RoomAuthorityError::conflict},
      {"timeline id the timelines refuse", [&] { return open(2, std::string(200, 't')); },
       RoomAuthorityError::store_unavailable},
      {"bad timeline id", [&] { return open(2, "tl/main"); }, RoomAuthorityError::invalid},
      {"bad expected root",
       [&] { return aw::open_isolated(kProject, session(2), "tl-main", std::string(64, 'A')); },
       RoomAuthorityError::invalid},
      {"bad session", [&] { return aw::open_isolated(kProject, "abc", "tl-main", state_.state_root); },
       RoomAuthorityError::invalid},
  };
  const std::string registry_before = registry_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.call()), c.error);
  }
  EXPECT_EQ(project_entries(kProject), before);
  EXPECT_EQ(registry_text(), registry_before);
}

TEST_F(OpenTest, FailedBindRemovesTheNewFolder) {
  // The workspace id draws the first random bytes; the bind's lease id
  // finds the source failing.
  static std::atomic<int> calls{0};
  // The counter is static so that the callback can use it without a capture, and it is reset
  // because a static keeps its value when the test is repeated in one process.
  calls = 0;
  auto room = testing::run_with(testing::with_random([](void* out, std::size_t size) {
                                  // The first call sees 0, fills the buffer and succeeds; the
                                  // second sees 1 and fails.
                                  if (calls++ > 0) return false;
                                  std::memset(out, 7, size);
                                  return true;
                                }),
                                [&] { return open(1); });
  EXPECT_EQ(error_of(room), RoomAuthorityError::store_unavailable);
  // The folder was in place before the bind was tried, so an empty list means that the failed open
  // took it away again.
  EXPECT_TRUE(project_entries(kProject).empty());
  EXPECT_FALSE(has_registry());
}

}  // namespace
}  // namespace pavo::room_test
