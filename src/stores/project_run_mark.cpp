/*
 * Names, takes and tests a project's marks, each a kernel lock on a file in the profile store. The
 * test takes the mark and lets it go again, so both go through the same path.
 */
#include "stores/project_run_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "core/hash.h"

namespace pavo::project_run_mark {

std::string file_name(std::string_view project_id, RunMarkKind kind) {
  // Hashed, so that any project id gives one safe file name.
  const char* prefix = kind == RunMarkKind::switch_claim ? ".switch-claim." : ".run-mark.";
  return prefix + hash::sha256_hex(project_id) + ".lock";
}

std::expected<ProjectRunMark, RunMarkError> take(std::string_view project_id, RunMarkKind kind) {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(RunMarkError::unavailable);
  auto file = files::open_at(store->fd(), file_name(project_id, kind), O_RDWR | O_CREAT | O_NONBLOCK);
  if (!file) return std::unexpected(RunMarkError::unavailable);
  struct stat st {};
  // The check reads the open descriptor, so it judges the very file that gets locked.
  if (::fstat(file->get(), &st) != 0 || !files::is_private_file(st)) {
    return std::unexpected(RunMarkError::unavailable);
  }
  // Each call opens the file anew and flock belongs to that open, so a second take in this process
  // is busy too.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(RunMarkError::busy);
  return ProjectRunMark(files::FileLock(std::move(*file)));
}

std::expected<bool, RunMarkError> is_held(std::string_view project_id, RunMarkKind kind) {
  auto mark = take(project_id, kind);
  if (mark) return false;
  if (mark.error() == RunMarkError::busy) return true;
  return std::unexpected(mark.error());
}

}  // namespace pavo::project_run_mark
