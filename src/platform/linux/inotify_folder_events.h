// The folder watch set of the running Linux system: an inotify instance
// with one watch per folder, and an event descriptor that `wake` signals so
// that a wait returns without an event. Needs no desktop library, so it is
// part of the platform library itself.
#pragma once

#include "core/files.h"
#include "platform/folder_events.h"

namespace pavo::platform {

class InotifyWatchSet final : public FolderWatchSet {
 public:
  // A new inotify instance and wake-up descriptor, both non-blocking.
  static std::expected<std::unique_ptr<InotifyWatchSet>, int> open();

  std::expected<int, int> watch_folder(int dir_fd, const std::filesystem::path& path) override;
  void unwatch_folder(int watch) override;
  std::expected<bool, int> wait(std::optional<std::chrono::milliseconds> timeout) override;
  void wake() override;
  std::expected<std::vector<FolderEvent>, int> read() override;
  bool nothing_queued() const override;

 private:
  InotifyWatchSet(files::UniqueFd inotify, files::UniqueFd wake);

  files::UniqueFd inotify_;
  files::UniqueFd wake_;
  // One read takes at most this much of the queue.
  std::unique_ptr<char[]> buffer_;
};

}  // namespace pavo::platform
