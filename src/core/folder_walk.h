// The one walk of a folder tree: link-free and with a bounded number of open
// descriptors. The drop listing, the isolated workspaces (their scan and
// their removal), the workspace watcher and the restore's clearing of an
// emptied folder walk folders through it; what a caller leaves out
// (excluded folders, odd names, links) and what it makes of a folder it
// cannot read is its own rule, answered from the visitor and the hooks.
#pragma once

#include <functional>
#include <string>

namespace pavo::folder_walk {

// `other` is anything but a regular file or a folder: a link (never
// followed), a pipe, a socket or a device.
enum class Kind { file, folder, other };

// One entry met by the walk. `dir_fd` is the folder holding it, open only
// for the visit; `relative` is the entry's path from the walk's start, with
// "/" between components and the start's own `relative` in front.
struct Entry {
  int dir_fd;
  const std::string& name;
  const std::string& relative;
  Kind kind;
};

// A visitor's answer: 0 goes on (and into a folder), `kLeaveOut` leaves the
// entry out (a folder is not entered), an errno value ends the walk with it.
inline constexpr int kLeaveOut = -1;
using Visitor = std::function<int(const Entry&)>;

// What a walk does besides visiting entries; each member may be left empty.
struct Hooks {
  // A folder's own descriptor, right after the walk opened it and before it
  // is listed (the start folder included): 0 lists it, `kLeaveOut` passes
  // over what is in it, an errno value ends the walk.
  std::function<int(int folder_fd, const std::string& relative)> entered;
  // A folder once everything in it is visited (not the start folder), as an
  // entry of its parent, which is open as `dir_fd`: 0 goes on, an errno
  // value ends the walk. Removing the folder from there is safe.
  Visitor left;
  // A folder that cannot be opened, identified or listed to its end, or an
  // entry whose kind cannot be read, with the errno value: 0 passes over it
  // (entries of a folder listed before the failure are still visited), an
  // errno value ends the walk. Without it the walk ends with the failure.
  std::function<int(const std::string& relative, int error)> failed;
};

// Depth first below the open folder `dir_fd` (not closed), each folder's
// entries in the order the file system lists them. Every entry is visited;
// only folders are entered, each opened below its parent without following
// a link.
//
// Only the folder being read is open: each folder is listed whole before
// anything below it is opened, and going back up opens ".." and checks that
// it is the folder the walk came down from (ESTALE otherwise, whatever
// `failed` says), so a deep tree cannot run out of descriptors and a folder
// moved away meanwhile cannot lead the walk elsewhere. From a folder that
// could be listed but not searched, ".." cannot be looked up: the folder
// above is then opened again down from the start, each folder on the way
// checked the same. Answers 0 or the errno value that ended the walk.
int walk(int dir_fd, const std::string& relative, const Visitor& visit, const Hooks& hooks = {});

}  // namespace pavo::folder_walk
