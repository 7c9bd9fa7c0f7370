// The watchers of this process that feed a journal, as reconciliation knows
// them: a registry of weak entries by project, and the condition on which a
// waiter for drained journals sleeps until a watcher reports progress.
#include "workspace/vellum_workspace_reconcile.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace pavo::vellum_workspace {

namespace {

std::mutex& writers_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<const JournalWriter>>& writers_list() {
  static std::vector<std::weak_ptr<const JournalWriter>> list;
  return list;
}

std::mutex& progress_mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& progress_signal() {
  static std::condition_variable signal;
  return signal;
}

}  // namespace

void register_journal_writer(std::weak_ptr<const JournalWriter> writer) {
  std::lock_guard<std::mutex> lock(writers_mutex());
  auto& list = writers_list();
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(std::move(writer));
}

std::vector<std::shared_ptr<const JournalWriter>> journal_writers(std::string_view project_id) {
  std::vector<std::weak_ptr<const JournalWriter>> all;
  {
    std::lock_guard<std::mutex> lock(writers_mutex());
    all = writers_list();
  }
  // Outside the lock: a watcher whose last owner let go meanwhile is
  // destroyed (and its thread joined) right here.
  std::vector<std::shared_ptr<const JournalWriter>> out;
  for (const auto& weak : all) {
    if (auto writer = weak.lock(); writer && writer->project_id() == project_id) out.push_back(std::move(writer));
  }
  return out;
}

void journal_writer_progressed() {
  // Taken and released before the signal: a waiter that found a watcher not
  // drained is then already waiting, so the signal cannot fall between its
  // look and its wait.
  { const std::lock_guard<std::mutex> lock(progress_mutex()); }
  progress_signal().notify_all();
}

bool wait_for_drained_journal(std::string_view project_id, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Taken outside the lock: dropping the last hold on a stopped watcher
    // joins its thread, which may itself be about to signal.
    const auto writers = journal_writers(project_id);
    {
      std::unique_lock<std::mutex> lock(progress_mutex());
      const bool drained =
          std::all_of(writers.begin(), writers.end(), [](const auto& writer) { return writer->drained(); });
      if (drained) return true;
      if (progress_signal().wait_until(lock, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return std::all_of(writers.begin(), writers.end(), [](const auto& writer) { return writer->drained(); });
      }
    }
  }
}

}  // namespace pavo::vellum_workspace
