// The per-project run mark: a lock that a process holds for as long as it
// changes a project folder on the user's behalf (a restore's execution, a
// timeline switch). The mark lives in the profile store as one lock file per
// project, `.run-mark.<sha256 of the project id>.lock`, so every process of
// the user, every window included, tests the same mark. The kernel releases
// it when its holder dies, which is what lets a later status read tell a
// restore that is still running from one whose process is gone.
//
// A project has a second mark of the same kind, the switch claim: a timeline
// switch holds it from its first read of the switch intent until it answers,
// so that nobody else takes the intent of a live switch for stale. It is a
// file of its own (`.switch-claim.<sha256 of the project id>.lock`) because
// the restore that a switch runs takes the run mark itself while the switch
// still holds its claim.
//
// A mark is never waited for: taking a held mark answers `busy` at once.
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

// Which of a project's marks.
enum class RunMarkKind : std::uint8_t {
  restore_run = 0,   // a restore's execution changes the folder
  switch_claim = 1,  // a timeline switch is running
};

namespace project_run_mark {

// The lock file's name inside `profiles`.
std::string file_name(std::string_view project_id, RunMarkKind kind = RunMarkKind::restore_run);

// Takes the project's mark without waiting.
std::expected<ProjectRunMark, RunMarkError> take(std::string_view project_id,
                                                 RunMarkKind kind = RunMarkKind::restore_run);

// Whether someone holds the project's mark now. The answer may be stale by
// the time it is read; a caller that acts on "not held" takes the mark
// instead, so that nobody can start in between.
std::expected<bool, RunMarkError> is_held(std::string_view project_id, RunMarkKind kind = RunMarkKind::restore_run);

}  // namespace project_run_mark
}  // namespace pavo
