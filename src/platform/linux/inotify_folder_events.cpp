/*
 * Turns the kernel's inotify queue into lists of FolderEvent. One poll covers both the inotify
 * descriptor and an eventfd, so wake can end a wait although no folder changed. A wait only tells
 * that something is ready; the caller then calls read, which does not block and gives an empty
 * list when a wake-up was the only cause. Watches are known by the number that watch_folder
 * returns, and events carry it back.
 */
#include "platform/linux/inotify_folder_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace pavo::platform {
namespace {

// Every change a watch reports. IN_ONLYDIR: only a folder is watched;
// IN_EXCL_UNLINK: a file removed while still open reports nothing more.
constexpr std::uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                       IN_EXCL_UNLINK;
// Far more than the largest record, a header plus a name of NAME_MAX + 1 bytes; inotify fails a
// read whose buffer cannot hold the next event.
constexpr std::size_t kInotifyReadBytes = 65536;

// One event may set several bits: IN_CREATE | IN_ISDIR adds both created and folder. The rows from
// IN_UNMOUNT on are missing from kInotifyMask because the kernel reports them unasked.
constexpr struct {
  std::uint32_t mask;
  FolderChange change;
} kInotifyChanges[] = {
    {IN_CREATE, FolderChange::created},
    {IN_DELETE, FolderChange::removed},
    {IN_MODIFY, FolderChange::modified},
    {IN_ATTRIB, FolderChange::metadata},
    {IN_CLOSE_WRITE, FolderChange::closed_after_write},
    {IN_MOVED_FROM, FolderChange::moved_from},
    {IN_MOVED_TO, FolderChange::moved_to},
    {IN_DELETE_SELF, FolderChange::self_removed},
    {IN_MOVE_SELF, FolderChange::self_moved},
    {IN_UNMOUNT, FolderChange::unmounted},
    {IN_IGNORED, FolderChange::watch_ended},
    {IN_Q_OVERFLOW, FolderChange::overflowed},
    {IN_ISDIR, FolderChange::folder},
};

// The event records of one read, in order. The kernel hands out whole
// records only; the name is padded with NUL bytes to its length.
std::vector<FolderEvent> inotify_records(const char* data, std::size_t size) {
  std::vector<FolderEvent> events;
  std::size_t pos = 0;
  while (pos + sizeof(inotify_event) <= size) {
    inotify_event header;
    std::memcpy(&header, data + pos, sizeof header);
    // For "a.txt" the kernel sends len 16, so the record takes 16 + 16 = 32 bytes and the next one
    // starts 32 further on.
    const std::size_t record = sizeof(inotify_event) + header.len;
    if (pos + record > size) break;
    FolderEvent event;
    event.watch = header.wd;
    event.cookie = header.cookie;
    for (const auto& known : kInotifyChanges) {
      if (header.mask & known.mask) event.add(known.change);
    }
    event.name.assign(data + pos + sizeof(inotify_event), header.len);
    // Cuts the padding at the first NUL. An event about the watched folder itself has len 0 and
    // keeps an empty name.
    event.name.resize(std::strlen(event.name.c_str()));
    pos += record;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

InotifyWatchSet::InotifyWatchSet(files::UniqueFd inotify, files::UniqueFd wake)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), buffer_(new char[kInotifyReadBytes]) {}

std::expected<std::unique_ptr<InotifyWatchSet>, int> InotifyWatchSet::open() {
  files::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return std::unexpected(errno);
  files::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(errno);
  return std::unique_ptr<InotifyWatchSet>(new InotifyWatchSet(std::move(inotify), std::move(wake)));
}

std::expected<int, int> InotifyWatchSet::watch_folder(int dir_fd, const std::filesystem::path& path) {
  // This link leads to the folder that dir_fd holds open, even if its path was renamed or replaced
  // since. The lookup has to follow the link, so kInotifyMask lacks IN_DONT_FOLLOW.
  const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
  int wd = ::inotify_add_watch(inotify_.get(), proc.c_str(), kInotifyMask);
  if (wd < 0 && errno == ENOENT) {
    // Without /proc: by path, at least not following a final link.
    wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kInotifyMask | IN_DONT_FOLLOW);
  }
  if (wd < 0) return std::unexpected(errno);
  return wd;
}

// The kernel answers a removal with IN_IGNORED, so read can still report watch_ended for this
// number afterwards.
void InotifyWatchSet::unwatch_folder(int watch) { ::inotify_rm_watch(inotify_.get(), watch); }

std::expected<bool, int> InotifyWatchSet::wait(std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so a poll restarted after EINTR waits only for the time that is left.
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // Rounded up, because 0.4 ms cut down to 0 would make poll return before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)) : 0;
    }
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (ready == 0) return false;
    // The wake-up is used up by the wait it ended.
    std::uint64_t count = 0;
    // Reading sets the counter back to 0, so several wake calls made before it end a single wait.
    // If only inotify was ready, the non-blocking read fails with EAGAIN and changes nothing.
    [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    return true;
  }
}

// The counter holds the signal: a wake that comes before the wait makes that wait return at once.
void InotifyWatchSet::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

std::expected<std::vector<FolderEvent>, int> InotifyWatchSet::read() {
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer_.get(), kInotifyReadBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::vector<FolderEvent>{};
      return std::unexpected(errno);
    }
    return inotify_records(buffer_.get(), static_cast<std::size_t>(got));
  }
}

bool InotifyWatchSet::nothing_queued() const {
  int queued = 0;
  // A failed ioctl answers false, as if events were still queued.
  return ::ioctl(inotify_.get(), FIONREAD, &queued) == 0 && queued == 0;
}

std::expected<std::unique_ptr<FolderWatchSet>, int> open_folder_watch_set() {
  auto opened = InotifyWatchSet::open();
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<FolderWatchSet>(std::move(*opened));
}

}  // namespace pavo::platform
