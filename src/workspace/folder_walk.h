// The one walk of a folder tree: link-free and with a bounded number of open
// descriptors. Restore, merge and the drop listing walk folders through it;
// what a caller leaves out (excluded folders, odd names) is its own rule,
// answered from the visitor.
#pragma once

#include <functional>
#include <string>

namespace pavo::folder_walk {

enum class Kind { file, folder };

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

// Depth first below the open folder `dir_fd` (not closed), each folder's
// entries in the order the file system lists them. Only regular files and
// folders are visited; links, pipes, sockets and devices are passed over,
// and a folder is opened below its parent without following a link.
//
// Only the folder being read is open: each folder is listed whole before
// anything below it is opened, and going back up opens ".." and checks that
// it is the folder the walk came down from (ESTALE otherwise), so a deep tree
// cannot run out of descriptors and a folder moved away meanwhile cannot lead
// the walk elsewhere. Answers 0 or the errno value that ended the walk; a
// folder that cannot be listed to its end ends the walk once the entries
// listed before the failure are visited.
int walk(int dir_fd, const std::string& relative, const Visitor& visit);

}  // namespace pavo::folder_walk
