// The git observer: the status parsing rules on written output, the real git
// on temporary repositories, and a fake git for exit, size and time-limit
// cases.
#include "chronicle/vellum_git.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "git_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::git_test {
namespace {

using vellum_git::observe_git;
using vellum_git::parse_status;
using vellum_git::run_git;

// The two object id lengths that git uses: 40 hex digits, and below 40 + 24 = 64. The longer
// begins with the shorter, so a parser that cut it at 40 digits would fail the comparison.
const std::string kOid40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kOid64 = kOid40 + "89abcdef01234567abcdef01";


// ---- status parsing ---------------------------------------------------------

TEST(GitStatusParsing, BranchHeaders) {
  auto full = parse_status("# branch.oid " + kOid40 + "\n# branch.head main\n# branch.upstream origin/main\n" +
                           "# branch.ab +3 -0\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, GitRepositoryStatus::available);
  EXPECT_EQ(full->head_oid, kOid40);
  EXPECT_EQ(full->head_ref, "main");
  EXPECT_FALSE(full->detached);
  EXPECT_EQ(full->upstream_ref, "origin/main");
  EXPECT_EQ(full->ahead_count, 3u);
  EXPECT_EQ(full->behind_count, 0u);
  EXPECT_FALSE(full->index_dirty);
  EXPECT_FALSE(full->worktree_dirty);

  // "(initial)" stands for a branch without commits: the id stays empty, but the branch name is
  // still read.
  auto initial = parse_status("# branch.oid (initial)\n# branch.head main\n");
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(initial->head_oid, std::nullopt);
  EXPECT_EQ(initial->head_ref, "main");

  // "(detached)" sets the flag instead of becoming a branch name.
  auto detached = parse_status("# branch.oid " + kOid64 + "\n# branch.head (detached)\n");
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->head_oid, kOid64);
  EXPECT_TRUE(detached->detached);
  EXPECT_EQ(detached->head_ref, std::nullopt);

  // "(unknown)" and a blank name change nothing; a later object id wins.
  auto quiet = parse_status("# branch.head (unknown)\n# branch.head  \t\n# branch.upstream  \n# branch.oid " + kOid40 +
                            "\n# branch.oid " + kOid64);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->head_ref, std::nullopt);
  EXPECT_FALSE(quiet->detached);
  EXPECT_EQ(quiet->upstream_ref, std::nullopt);
  EXPECT_EQ(quiet->head_oid, kOid64);

  // The largest 64-bit count must fit; one more is refused in the list of bad lines. Runs of
  // blanks and tabs separate the fields, and a plus sign after the minus is let through, so "-+7"
  // reads as 7.
  auto widest = parse_status("# branch.ab  +18446744073709551615\t-+7 \n");
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->ahead_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(widest->behind_count, 7u);
}

TEST(GitStatusParsing, EntryCounts) {
  // The first letter of each pair is the index and the second the working tree, with "." for no
  // change. Staged are "A.", "AM" and "R.", which makes 3; unstaged are ".M" and "AM", which makes
  // 2. "AM" counts on both sides, and the rename is one entry although it names two paths.
  auto r = parse_status(
      "1 .M N... 100644 100644 100644 aaa bbb changed.txt\n"
      "1 A. N... 000000 100644 100644 aaa bbb staged.txt\n"
      "1 AM N... 000000 100644 100644 aaa bbb both.txt\n"
      "2 R. N... 100644 100644 100644 aaa bbb R100 new.txt\told.txt\n"
      "? untracked.txt\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->staged_count, 3u);
  EXPECT_EQ(r->unstaged_count, 2u);
  EXPECT_EQ(r->untracked_count, 1u);
  EXPECT_EQ(r->conflicted_count, 0u);
  EXPECT_TRUE(r->index_dirty);
  EXPECT_TRUE(r->worktree_dirty);

  // A single unmerged line adds one to the conflicted, staged and unstaged counts alike, so the
  // counts must not be summed to get a number of files.
  auto conflict = parse_status("u UU N... 100644 100644 100644 100644 aaa bbb ccc both.txt\n");
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->conflicted_count, 1u);
  EXPECT_EQ(conflict->staged_count, 1u);
  EXPECT_EQ(conflict->unstaged_count, 1u);
  EXPECT_TRUE(conflict->index_dirty);
  EXPECT_TRUE(conflict->worktree_dirty);

  auto untracked = parse_status("? a\r\n? b\n\n   \n? c");  // CR LF, blank lines, a last line without LF
  ASSERT_TRUE(untracked.has_value());
  // Blank lines are skipped and the last line counts without its LF. Untracked files make the
  // working tree dirty but leave the index clean.
  EXPECT_EQ(untracked->untracked_count, 3u);
  EXPECT_FALSE(untracked->index_dirty);
  EXPECT_TRUE(untracked->worktree_dirty);

  // No output is a valid status, not a sign that there is no repository.
  auto empty = parse_status("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->status, GitRepositoryStatus::available);
}

TEST(GitStatusParsing, LinesOutOfTheRulesRefuseTheWholeOutput) {
  // Each entry breaks one rule: a missing, extra or wrongly signed count, a count one past the
  // 64-bit maximum, an object id in capitals or one digit short, a state of one or three letters
  // where two are needed, an unknown line type, a leading tab. The entry with "? ok" around a bad
  // line shows that good lines do not save the output.
  const std::vector<std::string> bad = {
      "# branch.ab +3",
      "# branch.ab +3 -0 x",
      "# branch.ab -3 +0",
      "# branch.ab + -0",
      "# branch.ab +3 -0x",
      "# branch.ab +18446744073709551616 -0",
      "# branch.ab +1 --1",
      "# branch.oid " + std::string("0123456789ABCDEF0123456789abcdef01234567"),
      "# branch.oid " + kOid40.substr(1),
      "# branch.oid ",
      "# branch.oid",
      "# stash 1",
      "! ignored.txt",
      "1 M N... 100644 100644 100644 aaa bbb x",
      "1 .MM N... x",
      "1 ",
      "2",
      "garbage",
      "? ok\n# branch.ab +1\n? ok",
      "\t? x",
  };
  for (const std::string& line : bad) {
    EXPECT_EQ(error_of(parse_status(line)), GitError::output_invalid) << line;
  }
}

// ---- the real git on temporary repositories --------------------------------

class RealGit : public ::testing::Test {
 protected:
  // Resolved through links because the observed root is held against the top level that git
  // reports, and a temporary folder may lie behind a link. This only names the folder; each test
  // makes it.
  fs::path repo() const { return fs::canonical(dir_.path()) / "repo"; }
  testing::TempDir dir_;
};

TEST_F(RealGit, AFolderWithoutGitIsNotARepositoryAndRunsNoGit) {
  // An empty PATH would fail any git run: the answer proves none started.
  ScopedEnv path("PATH", "");
  const fs::path plain = fs::canonical(dir_.path());
  auto r = observe_git(plain);
  ASSERT_TRUE(r.has_value());
  // Equality with a default observation covers every field at once.
  EXPECT_EQ(*r, GitCoexistenceObservation{});
  EXPECT_EQ(vellum_git::to_json(*r).dump(),
            R"({"status":"NOT_REPOSITORY","git_metadata_kind":null,"head_oid":null,"head_ref":null,)"
            R"("detached":false,"upstream_ref":null,"ahead_count":0,"behind_count":0,"staged_count":0,)"
            R"("unstaged_count":0,"untracked_count":0,"conflicted_count":0,"index_dirty":false,)"
            R"("worktree_dirty":false})");
}

TEST_F(RealGit, AFolderInsideARepositoryIsNotOne) {
  make_repository(repo());
  fs::create_directories(repo() / "sub");
  // Git started here would find the repository above. The observer looks for .git in the given
  // folder only and does not climb.
  auto r = observe_git(repo() / "sub");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, GitRepositoryStatus::not_repository);
}

TEST_F(RealGit, ACleanRepository) {
  make_repository(repo());
  auto r = observe_git(repo());
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_EQ(r->status, GitRepositoryStatus::available);
  EXPECT_EQ(r->git_metadata_kind, GitMetadataKind::directory);
  // The expected id comes from a separate rev-parse, since a commit's id depends on its time and
  // cannot be written down.
  EXPECT_EQ(r->head_oid, head_of(repo()));
  EXPECT_EQ(r->head_ref, "main");
  EXPECT_FALSE(r->detached);
  EXPECT_EQ(r->upstream_ref, std::nullopt);
  // The counts are unsigned, so a sum of zero stands for each of them being zero.
  EXPECT_EQ(r->staged_count + r->unstaged_count + r->untracked_count + r->conflicted_count, 0u);
  EXPECT_FALSE(r->index_dirty);
  EXPECT_FALSE(r->worktree_dirty);
  const auto json = vellum_git::to_json(*r);
  EXPECT_EQ(json["status"], "AVAILABLE");
  EXPECT_EQ(json["git_metadata_kind"], "DIRECTORY");
}

TEST_F(RealGit, ARepositoryWithoutCommitsHasABranchButNoHead) {
  fs::create_directories(repo());
  // make_repository is not used because it commits. The branch is named so that the result does
  // not depend on git's default.
  git(repo(), {"init", "-q", "-b", "trunk"});
  put(repo() / "new.txt", "x");
  auto r = observe_git(repo());
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_EQ(r->head_oid, std::nullopt);
  EXPECT_EQ(r->head_ref, "trunk");
  EXPECT_EQ(r->untracked_count, 1u);
  EXPECT_FALSE(r->index_dirty);
  EXPECT_TRUE(r->worktree_dirty);
}

TEST_F(RealGit, ADirtyRepositoryCountsEachKindOfChange) {
  make_repository(repo());
  // Committed first so that the later rename has a tracked source; renaming a file that was only
  // added would show as a plain addition.
  put(repo() / "e.txt", "to rename\n");
  git(repo(), {"add", "e.txt"});
  git(repo(), {"commit", "-q", "-m", "second"});
  // Expected totals: b, c and the renamed f are staged, 3; a and c are changed in the working
  // tree, 2; d is untracked, 1. c counts twice because it is edited again after being added.
  put(repo() / "a.txt", "changed\n");  // .M
  put(repo() / "b.txt", "b\n");        // A.
  put(repo() / "c.txt", "c\n");
  git(repo(), {"add", "b.txt", "c.txt"});
  put(repo() / "c.txt", "c changed\n");  // AM
  // The content is unchanged, so git pairs the two names into one rename entry. As a deletion and
  // an addition it would make 4 staged.
  git(repo(), {"mv", "e.txt", "f.txt"});  // R.
  put(repo() / "d.txt", "untracked\n");
  // Read after the last setup command, since those write the index themselves. The edited files
  // leave its cached file data out of date, which is when a plain status would want to rewrite it.
  const std::string index_before = testing::read_file(repo() / ".git" / "index");

  auto r = observe_git(repo());
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_EQ(r->staged_count, 3u);
  EXPECT_EQ(r->unstaged_count, 2u);
  EXPECT_EQ(r->untracked_count, 1u);
  EXPECT_EQ(r->conflicted_count, 0u);
  EXPECT_TRUE(r->index_dirty);
  EXPECT_TRUE(r->worktree_dirty);
  // Without optional locks git does not refresh the index behind our back.
  EXPECT_EQ(testing::read_file(repo() / ".git" / "index"), index_before);
}

TEST_F(RealGit, ADetachedHead) {
  make_repository(repo());
  // Detaches at the commit already checked out, so the head id stays the same and only the branch
  // name goes.
  git(repo(), {"checkout", "-q", "--detach"});
  auto r = observe_git(repo());
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_TRUE(r->detached);
  EXPECT_EQ(r->head_ref, std::nullopt);
  EXPECT_EQ(r->head_oid, head_of(repo()));
}

TEST_F(RealGit, AConflictedMergeCountsOnceInEachColumn) {
  make_repository(repo());
  git(repo(), {"checkout", "-q", "-b", "side"});
  // Both branches change the same line from a common commit, so the merge cannot settle it.
  put(repo() / "a.txt", "side\n");
  git(repo(), {"commit", "-q", "-am", "side"});
  git(repo(), {"checkout", "-q", "main"});
  put(repo() / "a.txt", "main\n");
  git(repo(), {"commit", "-q", "-am", "main"});
  // A merge that stops on a conflict exits with a failure, which here is the state wanted.
  git(repo(), {"merge", "-q", "side"}, /*may_fail=*/true);

  auto r = observe_git(repo());
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_EQ(r->conflicted_count, 1u);
  EXPECT_EQ(r->staged_count, 1u);
  EXPECT_EQ(r->unstaged_count, 1u);
  EXPECT_TRUE(r->index_dirty);
  EXPECT_TRUE(r->worktree_dirty);
}

TEST_F(RealGit, ALinkedWorkingTreeHasAGitFile) {
  make_repository(repo());
  const fs::path tree = fs::canonical(dir_.path()) / "tree";
  // A linked working tree holds a small .git file that points to the main repository. It gets a
  // new branch because git will not check out "main" in two trees at once.
  git(repo(), {"worktree", "add", "-q", "-b", "feature", tree.string()});
  auto r = observe_git(tree);
  ASSERT_TRUE(r.has_value()) << code(r.error());
  EXPECT_EQ(r->git_metadata_kind, GitMetadataKind::file);
  EXPECT_EQ(r->head_ref, "feature");
  EXPECT_EQ(vellum_git::to_json(*r)["git_metadata_kind"], "FILE");
}

// Three entries that are neither a plain folder nor a plain file that can be examined: a link,
// even to a real repository, a FIFO, and a path below something that is not a folder.
TEST_F(RealGit, UnsafeGitEntriesAreRefusedBeforeAnyRun) {
  make_repository(repo());
  const fs::path linked = fs::canonical(dir_.path()) / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(repo() / ".git", linked / ".git");
  EXPECT_EQ(error_of(observe_git(linked)), GitError::metadata_unsafe);

  const fs::path fifo = fs::canonical(dir_.path()) / "fifo";
  fs::create_directories(fifo);
  // Opening a FIFO for reading waits until there is a writer, so an observer that tried to read
  // this entry would hang the test.
  ASSERT_EQ(::mkfifo((fifo / ".git").c_str(), 0600), 0);
  EXPECT_EQ(error_of(observe_git(fifo)), GitError::metadata_unsafe);

  // The root itself a file: `.git` below it cannot be examined.
  put(dir_.path() / "file", "x");
  EXPECT_EQ(error_of(observe_git(fs::canonical(dir_.path()) / "file")), GitError::metadata_unsafe);
}

TEST_F(RealGit, ATopLevelElsewhereIsARootMismatch) {
  make_repository(repo());
  const fs::path elsewhere = fs::canonical(dir_.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  // With this setting git reports the other folder as its top level, although .git lies in the one
  // observed.
  git(repo(), {"config", "core.worktree", elsewhere.string()});
  EXPECT_EQ(error_of(observe_git(repo())), GitError::root_mismatch);
}

TEST_F(RealGit, AGitFolderThatGitRefusesFailsTheObservation) {
  // An empty .git folder passes the check of its kind, and it is git that then rejects it by its
  // exit status.
  fs::create_directories(repo() / ".git");
  EXPECT_EQ(error_of(observe_git(repo())), GitError::observation_failed);
}

TEST_F(RealGit, WithoutGitOnThePathTheCommandIsUnavailable) {
  // Made while git can still be found; the changes to PATH come after.
  make_repository(repo());
  {
    ScopedEnv path("PATH", "");
    EXPECT_EQ(error_of(observe_git(repo())), GitError::command_unavailable);
  }
  {
    // An unset PATH counts as no git. The search must not fall back to a system default, which
    // could find the real one.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(error_of(observe_git(repo())), GitError::command_unavailable);
  }
  // A PATH whose only folder does not exist gives the same code as an empty one.
  ScopedEnv path("PATH", (dir_.path() / "nothing-here").string());
  EXPECT_EQ(error_of(observe_git(repo())), GitError::command_unavailable);
}

// ---- a fake git --------------------------------------------------------------

TEST(FakeGitRun, GitGetsItsArgumentsEnvironmentFolderAndNoInput) {
  // The script reports what it was given: each argument followed by "|", its folder, three
  // variables, and where its standard input leads. That last part reads /proc, so the test depends
  // on Linux.
  FakeGit fake(R"(printf '%s|' "$@"; echo; pwd -P; echo "$GIT_OPTIONAL_LOCKS $GIT_TERMINAL_PROMPT $LC_ALL";)"
               R"( readlink /proc/self/fd/0)");
  ScopedEnv path("PATH", fake.path_variable());
  // A different locale in the parent shows that the child's own setting wins; translated messages
  // would otherwise reach the parser.
  ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  testing::TempDir root;
  auto out = run_git(root.path(), {"status", "a b", "*"});
  ASSERT_TRUE(out.has_value()) << code(out.error());
  // run_git puts its own two arguments first. "a b" stays one argument and "*" is not expanded, so
  // no shell lies between, and the output comes back with its final newline.
  EXPECT_EQ(*out, "-c|core.fsmonitor=false|status|a b|*|\n" + fs::canonical(root.path()).string() + "\n0 0 C\n" +
                      "/dev/null\n");
}

TEST(FakeGitRun, TheExitStatusIsJudgedBeforeTheSize) {
  testing::TempDir root;
  struct Case {
    const char* script;
    // Empty when the run is expected to succeed.
    std::optional<GitError> error;
  };
  // The limit is 8388608 bytes, 8 x 1024 x 1024, for each stream apart: both may reach it
  // together, and one byte more on either is refused. The 9000000-byte case breaks two rules, and
  // its exit status decides the code. The octal 377 is the byte 0xFF, which never occurs in UTF-8,
  // while zero bytes are accepted.
  const Case cases[] = {
      {"exit 1", GitError::observation_failed},
      {"head -c 9000000 /dev/zero; exit 2", GitError::observation_failed},
      {"kill -9 $$", GitError::observation_failed},
      {"head -c 8388609 /dev/zero", GitError::output_invalid},
      {"head -c 8388609 /dev/zero >&2", GitError::output_invalid},
      {"printf 'ok\\377'", GitError::output_invalid},
      {"head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeGit fake(c.script);
    ScopedEnv path("PATH", fake.path_variable());
    auto out = run_git(root.path(), {"status"});
    if (c.error) {
      // A run that succeeds by mistake becomes an empty optional, so the comparison fails cleanly
      // without asking a successful result for its error.
      EXPECT_EQ(out ? std::nullopt : std::optional(error_of(out)), c.error) << c.script;
    } else {
      ASSERT_TRUE(out.has_value()) << c.script;
      EXPECT_EQ(out->size(), vellum_git::kOutputLimit);
    }
  }
}

TEST(FakeGitRun, AGitPastItsTimeLimitIsKilled) {
  testing::TempDir root;
  // The shell waits on a child that holds the pipes: only killing the whole
  // group ends the run.
  FakeGit fake("sleep 60; echo late");
  ScopedEnv path("PATH", fake.path_variable());
  // 300 ms against a sleep of 60 s leaves a wide margin on a slow machine.
  auto out = run_git(root.path(), {"status"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.has_value());
  // The same code as a failing exit, so callers cannot tell a time-out from a refusal by it.
  EXPECT_EQ(error_of(out), GitError::observation_failed);
}

TEST(FakeGitRun, TheObservationUsesBothRunsAndPassesTheirFailuresOn) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // An empty folder is enough, as only its kind is examined and the fake answers the rest.
  fs::create_directory(root / ".git");
  const fs::path status = root / "status.out";
  // The subcommand is the third argument because run_git puts "-c" and its setting before it. The
  // top level is printed with a leading space and an extra newline, so the match depends on
  // trimming. The raw strings need a delimiter of their own because the script contains a
  // parenthesis followed by a quote, which would end a plain one.
  FakeGit fake(R"sh(case "$3" in rev-parse) printf ' %s\n\n' "$(pwd -P)";; status) cat ")sh" + status.string() +
               R"sh(";; esac)sh");
  ScopedEnv path("PATH", fake.path_variable());

  // The fake prints this file on each status run, so rewriting it changes the next observation
  // without a new script.
  put(status, "# branch.oid " + kOid40 + "\n# branch.head main\n# branch.ab +1 -2\n");
  auto r = observe_git(root);
  ASSERT_TRUE(r.has_value()) << code(r.error());
  // The kind comes from the folder on disk; the other values come from the status output.
  EXPECT_EQ(r->git_metadata_kind, GitMetadataKind::directory);
  EXPECT_EQ(r->head_oid, kOid40);
  EXPECT_EQ(r->ahead_count, 1u);
  EXPECT_EQ(r->behind_count, 2u);

  // The behind count is missing, so the parser refuses the line, and the observation passes that
  // code on unchanged.
  put(status, "# branch.ab +1\n");
  EXPECT_EQ(error_of(observe_git(root)), GitError::output_invalid);
}

TEST(FakeGitRun, AnUnresolvableTopLevelIsARootMismatch) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / ".git");
  // In turn: a blank answer, a path that does not exist, and a real folder that is not the root.
  // The fake prints the same for any subcommand, and a status of "/" would be invalid output, so
  // the mismatch shows that the top level is judged first.
  for (const char* script : {"echo", "echo /no/such/folder", "echo /"}) {
    FakeGit fake(script);
    ScopedEnv path("PATH", fake.path_variable());
    EXPECT_EQ(error_of(observe_git(root)), GitError::root_mismatch) << script;
  }
}

}  // namespace
}  // namespace pavo::git_test
