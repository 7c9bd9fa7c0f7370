// The folder watch set on real inotify and real folders: what a watch
// reports of its folder's entries and of the folder itself, the pairing of
// a rename's halves, the end of a watch, the wake-up, and a real overflow of
// the kernel's queue.
#include "platform/linux/inotify_folder_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "test_support.h"

namespace pavo::platform {
namespace {

namespace fs = std::filesystem;
using C = FolderChange;

std::unique_ptr<FolderWatchSet> open_set() {
  auto set = open_folder_watch_set();
  EXPECT_TRUE(set.has_value());
  return set ? std::move(*set) : nullptr;
}

int watch(FolderWatchSet& set, const fs::path& folder) {
  auto fd = files::open_dir(folder);
  EXPECT_TRUE(fd.has_value()) << folder;
  if (!fd) return -1;
  auto id = set.watch_folder(fd->get(), folder);
  EXPECT_TRUE(id.has_value()) << folder;
  return id.value_or(-1);
}

// Waits for and reads events until `enough` holds of what was read (or a
// generous deadline passes); everything read, in order.
std::vector<FolderEvent> read_until(FolderWatchSet& set,
                                    const std::function<bool(const std::vector<FolderEvent>&)>& enough) {
  std::vector<FolderEvent> all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!enough(all) && std::chrono::steady_clock::now() < deadline) {
    auto waited = set.wait(std::chrono::milliseconds(500));
    EXPECT_TRUE(waited.has_value());
    if (!waited) break;
    for (;;) {
      auto got = set.read();
      EXPECT_TRUE(got.has_value());
      if (!got || got->empty()) break;
      all.insert(all.end(), got->begin(), got->end());
    }
  }
  return all;
}

bool ends_with(const std::vector<FolderEvent>& events, int watch, C change) {
  return !events.empty() && events.back().watch == watch && events.back().has(change);
}

struct Seen {
  int watch;
  std::uint32_t changes;
  std::string name;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<FolderEvent>& events) {
  std::vector<Seen> out;
  for (const auto& e : events) out.push_back(Seen{e.watch, e.changes, e.name});
  return out;
}

std::uint32_t bits(std::initializer_list<C> changes) {
  FolderEvent e;
  for (const C c : changes) e.add(c);
  return e.changes;
}

TEST(FolderEventsTest, AWatchReportsTheChangesOfItsFolderInOrder) {
  testing::TempDir dir;
  auto set = open_set();
  ASSERT_NE(set, nullptr);
  const int root = watch(*set, dir.path());
  fs::create_directory(dir.path() / "sub");  // made before its watch: its own creation is the root's
  const int sub = watch(*set, dir.path() / "sub");
  ASSERT_NE(root, sub);
  EXPECT_EQ(watch(*set, dir.path()), root);  // watched again: the same watch

  const fs::path a = dir.path() / "a.txt";
  const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ::chmod(a.c_str(), 0640);
  fs::rename(a, dir.path() / "sub" / "b.txt");
  fs::remove(dir.path() / "sub" / "b.txt");

  const auto events = read_until(*set, [&](const auto& all) { return ends_with(all, sub, C::removed); });
  EXPECT_EQ(seen(events), (std::vector<Seen>{
                              {root, bits({C::created, C::folder}), "sub"},
                              {root, bits({C::created}), "a.txt"},
                              {root, bits({C::modified}), "a.txt"},
                              {root, bits({C::closed_after_write}), "a.txt"},
                              {root, bits({C::metadata}), "a.txt"},
                              {root, bits({C::moved_from}), "a.txt"},
                              {sub, bits({C::moved_to}), "b.txt"},
                              {sub, bits({C::removed}), "b.txt"},
                          }));
  // The two halves of the rename carry one cookie, and only they do.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_NE(events[5].cookie, 0u);
  EXPECT_EQ(events[5].cookie, events[6].cookie);
  EXPECT_EQ(events[4].cookie, 0u);
  EXPECT_TRUE(set->nothing_queued());
  auto rest = set->read();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());

  // A watched folder removed: its own watch reports that and ends, its
  // parent's reports the entry gone (the two watches' events in either order).
  fs::remove(dir.path() / "sub");
  const auto removal = read_until(*set, [&](const auto& all) {
    return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.watch == root; }) &&
           std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.has(C::watch_ended); });
  });
  std::vector<FolderEvent> of_sub;
  std::vector<FolderEvent> of_root;
  for (const auto& e : removal) (e.watch == sub ? of_sub : of_root).push_back(e);
  EXPECT_EQ(seen(of_sub), (std::vector<Seen>{{sub, bits({C::self_removed}), ""}, {sub, bits({C::watch_ended}), ""}}));
  EXPECT_EQ(seen(of_root), (std::vector<Seen>{{root, bits({C::removed, C::folder}), "sub"}}));

  // An ended watch says so; a file cannot be watched.
  set->unwatch_folder(root);
  EXPECT_EQ(seen(read_until(*set, [](const auto& all) { return !all.empty(); })),
            (std::vector<Seen>{{root, bits({C::watch_ended}), ""}}));
  testing::write_file(a, "x");
  files::UniqueFd file_fd(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file_fd.valid());
  auto refused = set->watch_folder(file_fd.get(), a);
  EXPECT_EQ(testing::error_of(refused), ENOTDIR);
}

TEST(FolderEventsTest, AWakeUpEndsOneWait) {
  auto set = open_set();
  ASSERT_NE(set, nullptr);
  auto idle = set->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(*idle);

  set->wake();
  set->wake();  // wake-ups before a wait count as one
  auto woken = set->wait(std::chrono::seconds(20));
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
  auto after = set->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(*after);
  auto nothing = set->read();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

// More changes than the kernel's queue holds: the events that fit come
// first, then one overflow in place of all that did not.
TEST(FolderEventsTest, AQueueOverflowIsReportedAsSuch) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 1 << 20) GTEST_SKIP() << "no usable inotify queue limit";
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "a");
  testing::write_file(dir.path() / "b", "b");
  auto set = open_set();
  ASSERT_NE(set, nullptr);
  const int root = watch(*set, dir.path());
  // Alternating files: the kernel merges an event with an equal one queued
  // right before it.
  for (long i = 0; i <= limit; ++i) ::chmod((dir.path() / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0644 : 0600);

  const auto events = read_until(*set, [](const auto& all) { return !all.empty() && all.back().has(C::overflowed); });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().watch, -1);
  EXPECT_EQ(events.back().changes, bits({C::overflowed}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].watch, root);
    ASSERT_EQ(events[i].changes, bits({C::metadata}));
  }
  EXPECT_EQ(static_cast<long>(events.size()), limit + 1);
  EXPECT_TRUE(set->nothing_queued());
}

}  // namespace
}  // namespace pavo::platform
