// What the connector and its two sockets learn about other processes: who is
// at the other end of a local socket, which process group and session a
// process belongs to, which executable it runs, and who else is in a group.
//
// Every answer is a snapshot: a process can exit or be replaced the moment
// after. Callers that act on an answer (signal a group, serve a peer) confirm
// what they need right before acting and treat a vanished process as gone.
// Failures are errno values; ESRCH always means "no such process (any more)".
// An implementation is safe to use from several threads at once.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pavo::platform {

// The peer of a connected local stream socket, as the kernel recorded it
// when the connection was made.
struct PeerCredentials {
  uid_t uid = 0;
  pid_t pid = 0;
};

// One member of a process group. A zombie has exited and waits to be
// reaped: it runs nothing any more.
struct GroupMember {
  pid_t pid = 0;
  bool zombie = false;

  bool operator==(const GroupMember&) const = default;
};

// What the process table says of one process. `uid` is the effective user.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  uid_t uid = 0;
  pid_t process_group = 0;
  pid_t session = 0;
  bool zombie = false;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // The credentials of the peer of `socket_fd`.
  virtual std::expected<PeerCredentials, int> peer_credentials(int socket_fd) = 0;
  // getpgid and getsid of `pid`.
  virtual std::expected<pid_t, int> process_group(pid_t pid) = 0;
  virtual std::expected<pid_t, int> session(pid_t pid) = 0;
  // The absolute path of the executable that `pid` runs. An executable that
  // was removed or replaced since it was started has no path: ENOENT.
  virtual std::expected<std::filesystem::path, int> executable(pid_t pid) = 0;
  // Every process currently in group `pgid`, the leader included, in no
  // particular order. A process that vanishes while it is looked at is left
  // out; any other failure to read a process fails the whole listing.
  virtual std::expected<std::vector<GroupMember>, int> group_members(pid_t pgid) = 0;
  // The record of `pid`, read in one piece.
  virtual std::expected<ProcessRecord, int> record(pid_t pid) = 0;
  // Every process whose effective user is `uid`, in no particular order;
  // processes that vanish while they are looked at are left out.
  virtual std::expected<std::vector<pid_t>, int> user_processes(uid_t uid) = 0;
  // The argument vector of `pid`, program name first, each argument as the
  // bytes it was given. A process without arguments (a zombie, a kernel
  // thread) is EINVAL.
  virtual std::expected<std::vector<std::string>, int> arguments(pid_t pid) = 0;
};

// The processes of the running system.
Processes& system_processes();

}  // namespace pavo::platform
