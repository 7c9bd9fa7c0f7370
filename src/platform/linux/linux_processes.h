// The processes of the running Linux system, read from the kernel: socket
// peers by SO_PEERCRED, groups and sessions by getpgid and getsid, and
// executables and group members from /proc. Needs no desktop library, so it
// is part of the platform library itself.
#pragma once

#include "platform/process.h"

namespace pavo::platform {

class LinuxProcesses final : public Processes {
 public:
  std::expected<PeerCredentials, int> peer_credentials(int socket_fd) override;
  std::expected<pid_t, int> process_group(pid_t pid) override;
  std::expected<pid_t, int> session(pid_t pid) override;
  std::expected<std::filesystem::path, int> executable(pid_t pid) override;
  std::expected<std::vector<GroupMember>, int> group_members(pid_t pgid) override;
  std::expected<ProcessRecord, int> record(pid_t pid) override;
  std::expected<std::vector<pid_t>, int> user_processes(uid_t uid) override;
  std::expected<std::vector<std::string>, int> arguments(pid_t pid) override;
};

}  // namespace pavo::platform
