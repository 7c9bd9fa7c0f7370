/*
 * Copies a stored state to disk one file at a time, holding no state between calls. write_state
 * passes the store a callback that runs write_file on each file and answers false at the first
 * failure, and the count comes back only if the whole walk succeeds.
 */
#include "states/state_folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "core/files.h"
#include "core/hash.h"
#include "core/text.h"

namespace pavo::state_folder_writer {
namespace {

std::unexpected<WriteError> fail(WriteError error) { return std::unexpected(error); }

}  // namespace

WriteResult<void> write_file(int folder_fd, const MaterializedStateFile& file) {
  // The state store proves its paths; a path that would leave the folder is
  // refused all the same.
  const std::string_view path = file.relative_path;
  if (!text::valid_relative_path(path)) return fail(WriteError::write_failed);
  files::UniqueFd parent;
  // Borrowed: it starts as the caller's descriptor, which `parent` never owns and so never closes.
  int dir = folder_fd;
  std::size_t begin = 0;
  // For "a/b/c.txt" the loop enters "a" and "b" and leaves `begin` at 4, the start of "c.txt"; a
  // path without a slash skips it.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', begin)) {
    const std::string part(path.substr(begin, slash - begin));
    // EEXIST is normal, as files share folders; the O_DIRECTORY open below rejects an entry that
    // is not a folder.
    if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) return fail(WriteError::write_failed);
    auto next = files::open_at(dir, part, O_RDONLY | O_DIRECTORY);
    if (!next) return fail(WriteError::write_failed);
    parent = std::move(*next);
    dir = parent.get();
    begin = slash + 1;
  }
  auto out = files::open_at(dir, path.substr(begin), O_WRONLY | O_CREAT | O_EXCL, file.executable ? 0700 : 0600);
  if (!out) return fail(WriteError::write_failed);
  const std::string_view bytes(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  if (files::write_all(out->get(), bytes) != 0) return fail(WriteError::write_failed);
  if (files::full_flush(out->get()) != 0) return fail(WriteError::write_failed);
  // Hashes the bytes in memory, not a read back from disk.
  if (hash::sha256_hex(std::span<const std::uint8_t>(file.bytes)) != file.blob_hash) {
    return fail(WriteError::content_mismatch);
  }
  return {};
}

WriteResult<std::uint64_t> write_state(std::string_view project_id, std::string_view state_root, int folder_fd) {
  std::optional<WriteError> failure;
  std::uint64_t written = 0;
  auto walked = vellum_state_store::materialize_state(project_id, state_root, [&](MaterializedStateFile& file) {
    auto one = write_file(folder_fd, file);
    if (!one) {
      failure = one.error();
      return false;
    }
    ++written;
    return true;
  });
  // Tested before `walked`, so that a failed write keeps its own error instead of becoming
  // state_failed.
  if (failure) return fail(*failure);
  if (!walked) return fail(WriteError::state_failed);
  return written;
}

}  // namespace pavo::state_folder_writer
