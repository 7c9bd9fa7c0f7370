// The per-project run mark: a lock that a process holds for as long as it
// changes a project folder on the user's behalf (a restore's execution, a
// timeline switch). The mark lives in the profile store as one lock file per
// project, `.run-mark.<sha256 of the project id>.lock`, so every process of
// the user, every window included, tests the same mark. The kernel releases
// it when its holder dies, which is what lets a later status read tell a
// restore that is still running from one whose process is gone.
//
// The mark is never waited for: taking a held mark answers `busy` at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/file_lock.h"
#include "stores/profile_store.h"

namespace pavo {

enum class RunMarkError : std::uint8_t {
  busy = 0,         // another holder has the mark (this process included)
  unavailable = 1,  // the profile store or the lock file cannot be opened
};

// A held mark; released (unlock, then close) when the object goes away.
class ProjectRunMark {
 public:
  ProjectRunMark() = default;
  explicit ProjectRunMark(files::FileLock lock) : lock_(std::move(lock)) {}
  ProjectRunMark(ProjectRunMark&&) noexcept = default;
  ProjectRunMark& operator=(ProjectRunMark&&) noexcept = default;

 private:
  files::FileLock lock_;
};

namespace project_run_mark {

// The lock file's name inside `profiles`.
std::string file_name(std::string_view project_id);

// Takes the project's mark without waiting.
std::expected<ProjectRunMark, RunMarkError> take(std::string_view project_id);

// Whether someone holds the project's mark now. The answer may be stale by
// the time it is read; a caller that acts on "not held" takes the mark
// instead, so that nobody can start in between.
std::expected<bool, RunMarkError> is_held(std::string_view project_id);

}  // namespace project_run_mark
}  // namespace pavo
