// A process table that tests fill by hand, for the cases the real system
// cannot be made to show on demand: a peer of another user, a group or
// session that changes under a check, a process list that cannot be read.
// Nothing here touches a real process; a process id the table does not know
// is answered as gone (ESRCH).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pavo::platform {

class FakeProcesses final : public Processes {
 public:
  struct Record {
    pid_t process_group = 0;
    pid_t session = 0;
    std::filesystem::path executable;  // empty: answered as ENOENT
    bool zombie = false;
  };
  // What `record`, `user_processes` and `arguments` add to a process's
  // entry; a process without them has parent 1, the effective user and no
  // arguments (EINVAL).
  struct Details {
    pid_t parent = 1;
    uid_t uid = 0;
    std::vector<std::string> arguments;
  };

  // Adds or replaces what the table says of `pid`.
  void set(pid_t pid, Record record);
  void set_details(pid_t pid, Details details);
  void remove(pid_t pid);
  // Every question about `pid` fails with `error` until cleared (error 0).
  void fail(pid_t pid, int error);
  // The peer that `peer_credentials` reports for `socket_fd`.
  void set_peer(int socket_fd, PeerCredentials peer);
  // `group_members` fails with `error` (0: it lists again).
  void fail_listing(int error);

  std::expected<PeerCredentials, int> peer_credentials(int socket_fd) override;
  std::expected<pid_t, int> process_group(pid_t pid) override;
  std::expected<pid_t, int> session(pid_t pid) override;
  std::expected<std::filesystem::path, int> executable(pid_t pid) override;
  std::expected<std::vector<GroupMember>, int> group_members(pid_t pgid) override;
  std::expected<ProcessRecord, int> record(pid_t pid) override;
  std::expected<std::vector<pid_t>, int> user_processes(uid_t uid) override;
  std::expected<std::vector<std::string>, int> arguments(pid_t pid) override;

 private:
  std::expected<Record, int> lookup(pid_t pid) const;
  Details details_of(pid_t pid) const;

  mutable std::mutex mutex_;
  std::map<pid_t, Record> records_;
  std::map<pid_t, Details> details_;
  std::map<pid_t, int> failures_;
  std::map<int, PeerCredentials> peers_;
  int listing_failure_ = 0;
};

}  // namespace pavo::platform
