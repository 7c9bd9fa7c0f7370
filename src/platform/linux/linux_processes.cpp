/*
 * Answers questions about processes from system calls and from the text files under /proc, with
 * errno values as errors. Nothing is cached, so each call asks the kernel anew. A process can end
 * between two reads, which counts as a normal outcome: record reports ESRCH, while the scans of
 * /proc skip the entry. The stat and status parsers accept only the layout they expect, and their
 * callers turn anything else into EIO instead of guessing.
 */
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

// An empty leaf gives the process directory itself, as in "/proc/42/", which executable uses to
// test whether the process exists.
std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// Stricter than std::from_chars, which would accept the minus sign of "-1".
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

// In "42 (a) b) S 1 40 ..." the last ")" is the one after b, so the rest reads " S 1 40 ...":
// state S, parent 1 skipped, group 40.
std::optional<StatFields> parse_stat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // " S ppid pgrp ..."
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  StatFields fields;
  fields.state = rest[1];
  // Drops " S ", so that the rest starts at the parent's pid.
  rest.remove_prefix(3);
  const std::size_t ppid_end = rest.find(' ');
  if (ppid_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(ppid_end + 1);
  const char* first = rest.data();
  const char* last = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(first, last, fields.pgrp);
  // The number must end at a space or at the end of the text; "40x" is refused instead of read as
  // 40.
  if (ec != std::errc() || ptr == first || (ptr != last && *ptr != ' ')) return std::nullopt;
  return fields;
}

// The stat line of `pid`, or nothing when the process is gone.
std::expected<std::optional<std::string>, int> read_stat(pid_t pid) {
  // The result has two levels: an error means that the read failed, an empty optional that the
  // process is gone. Callers have to test both.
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

// Closes the directory on every way out of a scan, including the early error returns.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A whole small /proc file of `pid`: ESRCH when the process is gone.
std::expected<std::string, int> read_proc_file(pid_t pid, std::string_view leaf, std::size_t limit) {
  const std::string path = proc_path(pid, leaf);
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A missing file means here that the process has gone, so ENOENT becomes the ESRCH that
  // user_processes skips. Other errors pass through unchanged.
  if (!fd.valid()) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  auto text = files::read_up_to(fd.get(), limit);
  if (!text) return std::unexpected(text.error());
  if (text->size() > limit) return std::unexpected(E2BIG);
  return std::move(*text);
}

// The effective user id from the "Uid:" line of a status file.
std::optional<uid_t> effective_uid(std::string_view status) {
  // The newline in the pattern ties the match to the start of a line, so "Uid:" within a process
  // name does not count. The 5 below is the length of "\nUid:".
  std::size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  // The line lists the real id first and the effective one second: "Uid:\t1000\t0\t0\t0" fills ids
  // with 1000 and 0, and the answer is 0.
  uid_t ids[2] = {0, 0};
  for (uid_t& id : ids) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
  }
  return ids[1];
}

// Entries such as "self" or "meminfo" give nothing, and so do zero and a number too large for
// pid_t.
std::optional<pid_t> pid_of(std::string_view name) {
  if (!all_digits(name)) return std::nullopt;
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;

}  // namespace

// The kernel recorded these credentials when the connection was set up. The pid may therefore
// belong to a process that has ended since.
std::expected<PeerCredentials, int> LinuxProcesses::peer_credentials(int socket_fd) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::unexpected(errno);
  // A shorter answer would leave part of cred at zero, and user id 0 is root.
  if (length != sizeof(cred)) return std::unexpected(EINVAL);
  return PeerCredentials{cred.uid, cred.pid};
}

std::expected<pid_t, int> LinuxProcesses::process_group(pid_t pid) {
  // Zero is not refused here, unlike in executable, record and arguments: getpgid, and getsid
  // below, take it as the calling process.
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
    // Saved first, because the access call below may overwrite errno.
    const int err = errno;
    // A zombie has no executable any more; a missing /proc entry no process.
    if (err == ENOENT && ::access(proc_path(pid, "").c_str(), F_OK) != 0) return std::unexpected(ESRCH);
    return std::unexpected(err);
  }
  // readlink adds no NUL and cuts a long target without an error. A completely filled buffer is
  // therefore taken as cut off, and 4095 bytes is the longest path accepted.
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
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without this reset, an error left by an earlier call would make the end look like a failure.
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
    // One unreadable process fails the whole scan, so the caller gets an error and not a list with
    // a gap.
    if (!line) return std::unexpected(line.error());
    if (!*line) continue;  // gone while we looked
    const auto fields = parse_stat(**line);
    if (!fields) return std::unexpected(EIO);
    // A zombie stays in its group until it is reaped, so it is listed with its flag set and not
    // left out.
    if (fields->pgrp == pgid) members.push_back(GroupMember{pid, fields->state == 'Z'});
  }
  return members;
}

// Joins two files: stat gives the state, parent, group and session, and status gives the effective
// user id. The process may end between the two reads, which also comes out as ESRCH.
std::expected<ProcessRecord, int> LinuxProcesses::record(pid_t pid) {
  if (pid <= 0) return std::unexpected(ESRCH);
  auto line = read_stat(pid);
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::unexpected(ESRCH);
  const std::string_view text = **line;
  // "pid (comm) S ppid pgrp session ..."
  pid_t own = 0;
  auto [own_end, own_ec] = std::from_chars(text.data(), text.data() + text.size(), own);
  if (own_ec != std::errc() || own != pid || own_end == text.data()) return std::unexpected(EIO);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 3 > text.size()) return std::unexpected(EIO);
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::unexpected(EIO);
  ProcessRecord record;
  record.pid = pid;
  record.zombie = rest[1] == 'Z';
  rest.remove_prefix(3);
  // From "1 40 38 0 ..." the three rounds take parent 1, group 40 and session 38. More fields
  // follow the session in a stat line, so a number without a space after it means a cut or foreign
  // text. The + 1 steps over that space.
  for (pid_t* field : {&record.parent, &record.process_group, &record.session}) {
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *field);
    if (ec != std::errc() || ptr == rest.data() || ptr == rest.data() + rest.size() || *ptr != ' ')
      return std::unexpected(EIO);
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()) + 1);
  }
  auto status = read_proc_file(pid, "status", kMaxStatusBytes);
  if (!status) return std::unexpected(status.error());
  if (status->empty()) return std::unexpected(ESRCH);
  const auto uid = effective_uid(*status);
  if (!uid) return std::unexpected(EIO);
  record.uid = *uid;
  return record;
}

// Compares the effective user id, so a setuid program is listed under the user whose rights it
// has, not under the one who started it.
std::expected<std::vector<pid_t>, int> LinuxProcesses::user_processes(uid_t uid) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return std::unexpected(errno);
  std::vector<pid_t> pids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const auto pid = pid_of(entry->d_name);
    if (!pid) continue;
    auto status = read_proc_file(*pid, "status", kMaxStatusBytes);
    if (!status) {
      if (status.error() == ESRCH) continue;
      return std::unexpected(status.error());
    }
    // Opened in time but ended before the read: treated like a process that was already gone.
    if (status->empty()) continue;
    const auto owner = effective_uid(*status);
    if (!owner) return std::unexpected(EIO);
    if (*owner == uid) pids.push_back(*pid);
  }
  return pids;
}

std::expected<std::vector<std::string>, int> LinuxProcesses::arguments(pid_t pid) {
  if (pid <= 0) return std::unexpected(ESRCH);
  auto table = read_proc_file(pid, "cmdline", kMaxArgumentBytes);
  if (!table) return std::unexpected(table.error());
  // Every argument ends with a NUL; a table that does not was rewritten by
  // the process itself and says nothing reliable.
  if (table->empty() || table->back() != '\0') return std::unexpected(EINVAL);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < table->size()) {
    // The check above makes sure of a final NUL, so find succeeds in each round. "ls\0-l\0" gives
    // "ls" and "-l", and "a\0\0" gives "a" and an empty argument, which is kept.
    const std::size_t end = table->find('\0', start);
    arguments.emplace_back(*table, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// Created on the first call, which C++ makes thread-safe for a local static; later calls return
// the same object.
Processes& system_processes() {
  static LinuxProcesses processes;
  return processes;
}

}  // namespace pavo::platform
