#include "core/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/files.h"

namespace pavo::folder_walk {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Listed {
  std::string name;
  unsigned char type;
};

// One folder of the walk: its listing, and its identity, by which the walk
// knows it again on its way back up.
struct Frame {
  std::string name;
  std::string relative;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Listed> entries;
  std::size_t next = 0;
  int error = 0;  // ends the walk once the entries listed before it are done
};

// Lists a folder into `frame`, in the order the file system returns it. The
// stream's descriptor is closed before this returns.
void list_folder(int dir_fd, Frame& frame) {
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    frame.error = errno;
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    frame.error = errno;
    ::close(own);
    return;
  }
  ::rewinddir(dir.get());
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      frame.error = errno;
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.entries.push_back(Listed{std::string(name), entry->d_type});
  }
}

std::optional<int> identify(int fd, Frame& frame) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  return std::nullopt;
}

// The folder of the top frame, opened again down from the start folder: the
// way back up from a folder that could be listed but not searched, whose ".."
// cannot be looked up. Each folder on the way must still be the one walked.
std::expected<files::UniqueFd, int> reopen_from_start(int start_fd, const std::vector<Frame>& stack) {
  const int own = ::fcntl(start_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(errno);
  files::UniqueFd dir(own);
  for (std::size_t i = 1; i < stack.size(); ++i) {
    auto next = files::open_at(dir.get(), stack[i].name, O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) return std::unexpected(errno);
    if (st.st_dev != stack[i].dev || st.st_ino != stack[i].ino) return std::unexpected(ESTALE);
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

int walk(int dir_fd, const std::string& relative, const Visitor& visit, const Hooks& hooks) {
  // A failure the caller may pass over: 0 goes on, anything else ends the walk.
  const auto failure = [&](const std::string& at, int error) { return hooks.failed ? hooks.failed(at, error) : error; };
  // The hook on a folder just opened: 0 lists it, `kLeaveOut` does not.
  const auto enter = [&](int fd, const std::string& at) { return hooks.entered ? hooks.entered(fd, at) : 0; };

  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  files::UniqueFd current(own);
  std::vector<Frame> stack(1);
  stack.back().relative = relative;
  if (auto err = identify(current.get(), stack.back())) return *err;
  if (const int answer = enter(current.get(), relative); answer != 0) return answer == kLeaveOut ? 0 : answer;
  list_folder(current.get(), stack.back());

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (frame.error != 0) {
        if (const int answer = failure(frame.relative, frame.error); answer != 0) return answer;
      }
      const Frame done = std::move(frame);
      stack.pop_back();
      if (stack.empty()) return 0;
      auto up = files::open_at(current.get(), "..", O_RDONLY | O_DIRECTORY);
      if (!up && up.error() == EACCES) up = reopen_from_start(dir_fd, stack);
      if (!up) return up.error();
      struct stat st {};
      if (::fstat(up->get(), &st) != 0) return errno;
      if (st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) return ESTALE;
      current = std::move(*up);
      if (hooks.left) {
        const int answer = hooks.left(Entry{current.get(), done.name, done.relative, Kind::folder});
        if (answer != 0 && answer != kLeaveOut) return answer;
      }
      continue;
    }
    const Listed listed = frame.entries[frame.next++];
    const int fd = current.get();
    const std::string child = frame.relative.empty() ? listed.name : frame.relative + "/" + listed.name;

    unsigned char type = listed.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (const int answer = failure(child, errno); answer != 0) return answer;
        continue;
      }
      type = IFTODT(st.st_mode);
    }
    const Kind kind = type == DT_REG ? Kind::file : type == DT_DIR ? Kind::folder : Kind::other;
    const int answer = visit(Entry{fd, listed.name, child, kind});
    if (answer == kLeaveOut) continue;
    if (answer != 0) return answer;
    if (kind != Kind::folder) continue;

    // Opened below this folder without following a link, so a folder
    // swapped for a link since the listing is not entered.
    auto sub = files::open_at(fd, listed.name, O_RDONLY | O_DIRECTORY);
    if (!sub) {
      if (const int outcome = failure(child, sub.error()); outcome != 0) return outcome;
      continue;
    }
    Frame below;
    below.name = listed.name;
    below.relative = child;
    if (auto err = identify(sub->get(), below)) {
      if (const int outcome = failure(child, *err); outcome != 0) return outcome;
      continue;
    }
    if (const int entered = enter(sub->get(), child); entered != 0) {
      if (entered == kLeaveOut) continue;
      return entered;
    }
    list_folder(sub->get(), below);
    current = std::move(*sub);
    stack.push_back(std::move(below));  // `frame` is not used after this
  }
  return 0;
}

}  // namespace pavo::folder_walk
