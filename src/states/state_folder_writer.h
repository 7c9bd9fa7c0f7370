// Writing a stored state out into a folder: the one place that turns a
// state's files into files on disk. Isolated workspaces are written through
// it, and so is anything else that needs a state as a folder of its own.
//
// Everything is written below a folder the caller has opened (and checked),
// by descriptor: a folder on a file's path is created or opened below its
// parent without following a link, and a file is created new, so a link or
// an entry already at a name makes the write fail instead of leading it
// elsewhere or overwriting anything. Files are the user's private copies:
// mode 0600, or 0700 when the state marks them executable (folders get
// 0777 less the umask). Each file is flushed before the next is written;
// the folders themselves are not, as the caller decides when the whole is
// in place (a rename of a staging folder, say).
//
// A failed write leaves what it wrote so far; the caller removes it (it
// writes into a folder of its own for that reason).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "states/vellum_state_store.h"

namespace pavo::state_folder_writer {

enum class WriteError : std::uint8_t {
  state_failed,      // the state store could not hand the state over (not stored, unreadable, damaged)
  write_failed,      // a folder or file could not be created or written (a link or an entry at its name included)
  content_mismatch,  // the bytes handed over do not have the hash they were handed over with
};

template <class T>
using WriteResult = std::expected<T, WriteError>;

// Writes one proven file of a state below the open folder `folder_fd`,
// creating the folders on its path. A path that is not a plain relative one
// (empty parts, ".", "..", a leading "/") is refused as `write_failed`.
WriteResult<void> write_file(int folder_fd, const MaterializedStateFile& file);

// Writes every file of the stored state below the open folder `folder_fd`
// (normally empty), in manifest order; answers how many were written.
WriteResult<std::uint64_t> write_state(std::string_view project_id, std::string_view state_root, int folder_fd);

}  // namespace pavo::state_folder_writer
