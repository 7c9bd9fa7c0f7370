#include "io_fault_enumeration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/env.h"
#include "test_support.h"

namespace pavo::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_io(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Copies what is below `from` into the existing folder `to`: folders,
// regular files and links, with their modes and modification times, so
// that observers that compare sizes and times see the same files each run.
void copy_tree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path source = entry.path();
    const fs::path target = to / source.filename();
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) fail_io("lstat", source);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(target.c_str(), 0700) != 0) fail_io("mkdir", target);
      copy_tree(source, target);
    } else if (S_ISLNK(st.st_mode)) {
      if (::symlink(fs::read_symlink(source).c_str(), target.c_str()) != 0) fail_io("symlink", target);
      continue;
    } else if (S_ISREG(st.st_mode)) {
      write_file(target, read_file(source));
    } else {
      continue;  // sockets and the like belong to a run, not to the files
    }
    if (::chmod(target.c_str(), st.st_mode & 07777) != 0) fail_io("chmod", target);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail_io("utimensat", target);
  }
}

// Empties `folder` and fills it again from `saved`; the folder itself stays
// (its identity may be recorded), with the mode and time it had.
void bring_back(const fs::path& folder, const fs::path& saved) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  copy_tree(saved, folder);
  struct stat st {};
  if (::lstat(saved.c_str(), &st) != 0) fail_io("lstat", saved);
  if (::chmod(folder.c_str(), st.st_mode & 07777) != 0) fail_io("chmod", folder);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, folder.c_str(), times, 0) != 0) fail_io("utimensat", folder);
}

// The Env in force with an I/O fault that counts the calls and fails the
// chosen one (and, for a crash, every one after it).
class FaultScope {
 public:
  FaultScope(std::size_t fail_at, bool crash, int error) {
    env::Env with = *env::current();
    with.io_fault = [this, fail_at, crash, error](std::string_view call) {
      const std::size_t n = ++count_;
      if (fail_at == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++by_call_[std::string(call)];
        return 0;
      }
      if (n == fail_at) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_call_ = std::string(call);
        return error;
      }
      return crash && n > fail_at ? error : 0;
    };
    scope_ = std::make_unique<env::Scoped>(std::move(with));
  }
  // Puts the previous Env back: nothing is failed any more.
  void end() { scope_.reset(); }

  std::size_t count() const { return count_.load(); }
  std::map<std::string, std::size_t> by_call() {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_call_;
  }
  std::string failed_call() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_call_;
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::map<std::string, std::size_t> by_call_;
  std::string failed_call_;
  std::unique_ptr<env::Scoped> scope_;
};

}  // namespace

IoFaultRuns enumerate_io_faults(const IoFaultEnumeration& setup, const std::function<void()>& prepare,
                                const std::function<void()>& operation,
                                const std::function<void(const IoFault&)>& check) {
  IoFaultRuns runs;
  prepare();
  if (::testing::Test::HasFatalFailure()) return runs;
  TempDir saved;
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < setup.folders.size(); ++i) {
    const fs::path copy = saved.path() / std::to_string(i);
    fs::create_directory(copy);
    copy_tree(setup.folders[i], copy);
    struct stat st {};
    if (::lstat(setup.folders[i].c_str(), &st) != 0) fail_io("lstat", setup.folders[i]);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::chmod(copy.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0)
      fail_io("copy", copy);
    copies.push_back(copy);
  }
  const auto reset = [&] {
    for (std::size_t i = 0; i < copies.size(); ++i) bring_back(setup.folders[i], copies[i]);
  };

  // The untouched run, from the copy as every later run: its count bounds
  // the enumeration.
  reset();
  {
    FaultScope counting(0, false, setup.error);
    operation();
    counting.end();
    runs.calls = counting.count();
    runs.by_call = counting.by_call();
  }
  if (::testing::Test::HasFailure()) return runs;

  for (std::size_t n = 1 + setup.shard; n <= runs.calls; n += std::max<std::size_t>(setup.shards, 1)) {
    reset();
    FaultScope failing(n, setup.crash, setup.error);
    operation();
    failing.end();
    const IoFault fault{n, failing.failed_call(), setup.crash};
    // A call that a run no longer reaches (the calls can differ slightly
    // between runs) is still followed by the check.
    SCOPED_TRACE("failed call " + std::to_string(n) + " of " + std::to_string(runs.calls) + " (" +
                 (fault.call.empty() ? std::string("not reached") : fault.call) + ")" +
                 (setup.crash ? ", and every later call" : ""));
    check(fault);
    ++runs.runs;
    if (::testing::Test::HasFailure()) break;
  }
  std::string calls;
  for (const auto& [name, count] : runs.by_call) calls += (calls.empty() ? "" : ", ") + name + " " + std::to_string(count);
  std::cout << "[ io faults] " << runs.calls << " calls (" << calls << "), " << runs.runs << " failed runs checked"
            << (setup.crash ? ", each failing every later call too" : "")
            << (setup.shards > 1 ? ", share " + std::to_string(setup.shard + 1) + " of " + std::to_string(setup.shards)
                                 : std::string())
            << "\n";
  return runs;
}

std::vector<std::string> leftover_temporaries(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos || name.ends_with(".staging"))
      found.push_back(fs::relative(it->path(), root).generic_string());
  }
  return found;
}

std::vector<std::string> damaged_databases(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".sqlite3") continue;
    const std::string name = fs::relative(entry.path(), root).generic_string();
    try {
      // Read and write, as the stores open them: a journal left hot by a
      // failed deletion is rolled back on the way in, as the next store
      // connection would roll it back.
      SQLite::Database db(entry.path().string(), SQLite::OPEN_READWRITE);
      db.setBusyTimeout(5000);
      SQLite::Statement st(db, "PRAGMA integrity_check");
      const std::string answer = st.executeStep() ? st.getColumn(0).getString() : "no answer";
      if (answer != "ok") found.push_back(name + ": " + answer);
    } catch (const std::exception& e) {
      found.push_back(name + ": " + e.what());
    }
  }
  return found;
}

}  // namespace pavo::testing
