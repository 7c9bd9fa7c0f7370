#include "platform/linux/linux_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"

namespace pavo::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// A stat line is a few hundred bytes; anything longer is not one.
constexpr std::size_t kMaxStatBytes = 4096;

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The state letter and process group of one /proc/<pid>/stat line. Both
// come after the last ")": the command name in parentheses before it may
// itself hold spaces and parentheses.
struct StatFields {
  char state = 0;
  pid_t pgrp = 0;
};

std::optional<StatFields> parse_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // " S ppid pgrp ..."
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  StatFields fields;
  fields.state = rest[1];
  rest.remove_prefix(3);
  const std::size_t ppid_end = rest.find(' ');
  if (ppid_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(ppid_end + 1);
  const char* first = rest.data();
  const char* last = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(first, last, fields.pgrp);
  if (ec != std::errc() || ptr == first || (ptr != last && *ptr != ' ')) return std::nullopt;
  return fields;
}

// The stat line of `pid`, or nothing when the process is gone.
std::expected<std::optional<std::string>, int> read_stat(pid_t pid) {
  const std::string path = proc_path(pid, "stat");
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return std::optional<std::string>();
    return std::unexpected(errno);
  }
  auto text = files::read_up_to(fd.get(), kMaxStatBytes);
  if (!text) {
    if (text.error() == ESRCH) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  // A process reaped between open and read leaves an empty file.
  if (text->empty()) return std::optional<std::string>();
  if (text->size() > kMaxStatBytes) return std::unexpected(EIO);
  return std::optional<std::string>(std::move(*text));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::expected<PeerCredentials, int> LinuxProcesses::peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::unexpected(errno);
  if (length != sizeof(cred)) return std::unexpected(EINVAL);
  return PeerCredentials{cred.uid, cred.pid};
}

std::expected<pid_t, int> LinuxProcesses::process_group(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group < 0) return std::unexpected(errno);
  return group;
}

std::expected<pid_t, int> LinuxProcesses::session(pid_t pid) {
  const pid_t sid = ::getsid(pid);
  if (sid < 0) return std::unexpected(errno);
  return sid;
}

std::expected<std::filesystem::path, int> LinuxProcesses::executable(pid_t pid) {
  if (pid <= 0) return std::unexpected(ESRCH);
  const std::string link = proc_path(pid, "exe");
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer));
  if (n < 0) {
    const int err = errno;
    // A zombie has no executable any more; a missing /proc entry no process.
    if (err == ENOENT && ::access(proc_path(pid, "").c_str(), F_OK) != 0) return std::unexpected(ESRCH);
    return std::unexpected(err);
  }
  if (static_cast<std::size_t>(n) >= sizeof(buffer)) return std::unexpected(ENAMETOOLONG);
  const std::string_view path(buffer, static_cast<std::size_t>(n));
  // The kernel marks an executable that was removed or replaced after the
  // start; the path then names nothing that the process runs.
  if (path.empty() || path.front() != '/' || path.ends_with(kDeletedSuffix)) return std::unexpected(ENOENT);
  return std::filesystem::path(std::string(path));
}

std::expected<std::vector<GroupMember>, int> LinuxProcesses::group_members(pid_t pgid) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return std::unexpected(errno);
  std::vector<GroupMember> members;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (!all_digits(name)) continue;
    pid_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    auto line = read_stat(pid);
    if (!line) return std::unexpected(line.error());
    if (!*line) continue;  // gone while we looked
    const auto fields = parse_stat(**line);
    if (!fields) return std::unexpected(EIO);
    if (fields->pgrp == pgid) members.push_back(GroupMember{pid, fields->state == 'Z'});
  }
  return members;
}

Processes& system_processes() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace pavo::platform
