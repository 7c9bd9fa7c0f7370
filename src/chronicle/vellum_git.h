// A read-only look at the git repository in a project folder, set beside
// the ledger's own record of the project and never reconciled with it.
//
// The observation runs the `git` found on the inherited PATH twice, without a
// shell, in the project folder, with standard input on the null device and
// three added variables (no optional locks, so git never waits on or takes
// the index lock; no terminal prompt; the C locale, so the machine format
// stays the same): once for the top-level folder, once for the status in
// porcelain format version 2 with branch headers. Nothing is written
// anywhere.
//
// Every git run has a time limit: the ledger broker runs this on its one
// thread, and a hung git would otherwise stop the socket and the
// application's quit. Output beyond the size limit is read and dropped, so
// memory stays bounded while the exit status is still checked first.
//
// Safe to call from any thread; several observations may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pavo {

// "NOT_REPOSITORY": the project folder has no `.git` entry; "AVAILABLE": git
// was observed.
enum class GitRepositoryStatus { not_repository, available };

// What the folder's `.git` entry is: a regular file (a linked working tree or
// a submodule) or a folder.
enum class GitMetadataKind { file, directory };

struct GitCoexistenceObservation {
  GitRepositoryStatus status = GitRepositoryStatus::not_repository;
  std::optional<GitMetadataKind> git_metadata_kind;
  std::optional<std::string> head_oid;  // 40 or 64 lowercase hex; none before the first commit
  std::optional<std::string> head_ref;  // the branch; none when detached or unknown
  bool detached = false;
  std::optional<std::string> upstream_ref;
  // Counts stop at the largest value instead of wrapping.
  std::uint64_t ahead_count = 0;
  std::uint64_t behind_count = 0;
  std::uint64_t staged_count = 0;
  std::uint64_t unstaged_count = 0;
  std::uint64_t untracked_count = 0;
  std::uint64_t conflicted_count = 0;
  bool index_dirty = false;     // staged or conflicted entries
  bool worktree_dirty = false;  // unstaged, untracked or conflicted entries

  bool operator==(const GitCoexistenceObservation&) const = default;
};

// The failures of an observation, in the order they are checked.
enum class GitError {
  metadata_unsafe,     // `.git` unexaminable, a symbolic link, or neither file nor folder
  command_unavailable, // no `git` on the search path
  observation_failed,  // git did not start, failed, was killed, or ran past its time limit
  root_mismatch,       // git's top-level folder is not the project folder
  output_invalid,      // a stream past the size limit, output not UTF-8, or a status line out of the rules
};

// "vellum_git_metadata_unsafe", "vellum_git_command_unavailable",
// "vellum_git_observation_failed", "vellum_git_root_mismatch",
// "vellum_git_output_invalid".
std::string_view code(GitError error);

namespace vellum_git {

inline constexpr std::chrono::milliseconds kTimeLimit{60'000};
// Bytes per stream; one more and the run is refused.
inline constexpr std::size_t kOutputLimit = 8'388'608;

// "NOT_REPOSITORY", "AVAILABLE".
std::string_view status_text(GitRepositoryStatus status);
// "FILE", "DIRECTORY".
std::string_view kind_text(GitMetadataKind kind);

// Standard output of `git -c core.fsmonitor=false <arguments>` run in `root`,
// or command_unavailable, observation_failed or output_invalid. The exit
// status is judged before the size of the streams; standard error is read
// (for its size) and dropped.
std::expected<std::string, GitError> run_git(const std::filesystem::path& root,
                                             const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds time_limit = kTimeLimit);

// The observation of the folder `root`. Without a `.git` entry no git runs
// and the answer is the empty NOT_REPOSITORY observation.
std::expected<GitCoexistenceObservation, GitError> observe_git(const std::filesystem::path& root,
                                                               std::chrono::milliseconds time_limit = kTimeLimit);

// Reads porcelain-v2 status output with branch headers into an AVAILABLE
// observation without a metadata kind; output_invalid for a line out of the
// rules. Lines are scanned once and not kept.
std::expected<GitCoexistenceObservation, GitError> parse_status(std::string_view output);

// The observation's JSON fields in their fixed order.
json::OrderedJson to_json(const GitCoexistenceObservation& observation);

}  // namespace vellum_git
}  // namespace pavo
