// Change events of folders, as the workspace watcher follows a project tree.
//
// A watch set holds one watch per folder. A watch reports what happens to
// the folder's own entries and to the folder itself, never to the entries of
// its subfolders, so a caller that follows a tree watches every folder of it
// and adds or drops watches as folders come and go. The events of all
// watches arrive in one queue, in the order in which they happened.
//
// The queue is bounded. When it overflows, events are lost, among them
// perhaps the creation or removal of folders: that is reported as an event of
// its own (`FolderChange::overflowed`) in its place in the queue, and after
// it only a new look at the tree can tell what changed.
//
// One thread uses a watch set (watching, unwatching, waiting and reading);
// `wake` and `nothing_queued` may be called from any thread at any time.
// Failures are errno values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pavo::platform {

// What an event reports; an event carries one of these, and `folder` with it
// when the entry it names is a folder.
enum class FolderChange : std::uint32_t {
  created = 1u << 0,             // an entry was created in the folder
  removed = 1u << 1,             // an entry was removed from it
  modified = 1u << 2,            // a file's content was written
  metadata = 1u << 3,            // permissions, times, owner or link count changed
  closed_after_write = 1u << 4,  // a file opened for writing was closed
  moved_from = 1u << 5,          // an entry was renamed away from the folder
  moved_to = 1u << 6,            // an entry was renamed into the folder
  self_removed = 1u << 7,        // the watched folder itself was removed
  self_moved = 1u << 8,          // the watched folder itself was renamed
  unmounted = 1u << 9,           // the file system of the folder was unmounted
  watch_ended = 1u << 10,        // the watch is gone (unwatched, or its folder is)
  overflowed = 1u << 11,         // the queue overflowed: events were lost
  folder = 1u << 12,             // the entry named is a folder
};

struct FolderEvent {
  // The watch that reported it; -1 for an overflow.
  int watch = -1;
  // FolderChange bits.
  std::uint32_t changes = 0;
  // The two halves of one rename (`moved_from` in one folder, `moved_to` in
  // the same or another watched folder) carry the same non-zero cookie.
  std::uint32_t cookie = 0;
  // The entry's name in the watched folder, as raw bytes; empty when the
  // event is about the folder itself.
  std::string name;

  bool has(FolderChange change) const { return (changes & static_cast<std::uint32_t>(change)) != 0; }
  FolderEvent& add(FolderChange change) {
    changes |= static_cast<std::uint32_t>(change);
    return *this;
  }
};

class FolderWatchSet {
 public:
  virtual ~FolderWatchSet() = default;

  // Watches the folder open at `dir_fd` for every change above. The
  // descriptor was reached without following links, so the watch lands on
  // exactly that folder; `path` names the same folder and is used only
  // where the descriptor cannot be named, and then without following a link
  // at its end. The watch's id, or errno (ENOTDIR for a file, ENOSPC when
  // the user's limit of watches is reached). A folder watched already keeps
  // its id.
  virtual std::expected<int, int> watch_folder(int dir_fd, const std::filesystem::path& path) = 0;
  // Ends a watch; one that has ended already is no failure. A `watch_ended`
  // event of it follows.
  virtual void unwatch_folder(int watch) = 0;

  // Waits until events are queued or `wake` has been called since the last
  // wait returned, at most `timeout` when one is given. True when either
  // happened, false when the time ran out. An interrupted wait goes on.
  virtual std::expected<bool, int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Makes the current or next `wait` return.
  virtual void wake() = 0;

  // One read of the queue, without waiting: the events it brought, in
  // order, or none when nothing is queued. What is still queued after it
  // is left for the next read.
  virtual std::expected<std::vector<FolderEvent>, int> read() = 0;
  // Whether nothing is queued; false when that cannot be told.
  virtual bool nothing_queued() const = 0;
};

// A new, empty watch set of the running system.
std::expected<std::unique_ptr<FolderWatchSet>, int> open_folder_watch_set();

}  // namespace pavo::platform
