// Folder scan throughput: a generated project of 10,000 files and 200 MB,
// scanned and hashed, next to `sha256sum` over the same files in the same
// run. Both read warm files from the page cache on one thread, so the figures
// compare reading plus hashing, not the disk.
//
// Then reconciliation of the same project with its watcher running: a capture
// after one file changed, which should verify that file alone from the
// watcher's journal (goal: under 50 ms), next to a full reconciliation of the
// same change. Bytes read are taken from /proc/self/io (`rchar`), so they
// include the journal, the checkpoint and the ledger as well as project files.
//
//   workspace_bench [runs]      (default 3; the best run of each is shown)
//
// `workspace_bench recapture [files] [rounds]` times the workspace side of a
// recapture alone on a tree of small files (default 50,000 files, 10 rounds):
// ten files changed and journalled by the watcher, then the capture's
// incremental reconciliation and the verified checkpoint index that follows
// it, each timed on its own, the median and the best of the rounds shown;
// then the checkpoint read from its file as another process left it, and a
// full reconciliation with nothing changed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/env.h"
#include "platform/fake/headless_host.h"
#include "stores/pavo_project_runtime_projection.h"
#include "test_support.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"
#include "workspace/vellum_workspace_verified.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 10000;
constexpr std::uint64_t kTotalBytes = 200ull * 1000 * 1000;

struct Tree {
  std::vector<std::string> relative_paths;
  std::uint64_t bytes = 0;
};

// 100 folders (some nested) of 100 files: nine in ten small (1-12 KiB), the
// rest sharing what is left of the 200 MB. Contents are pseudo-random so that
// nothing is cheaper than real source or build output would be.
Tree generate(const fs::path& root) {
  Tree tree;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::uint64_t> sizes(kFiles);
  std::uint64_t small_total = 0;
  std::size_t large_count = 0;
  for (std::size_t i = 0; i < kFiles; ++i) {
    if (i % 10 != 9) {
      sizes[i] = 1024 + next() % (11 * 1024);
      small_total += sizes[i];
    } else {
      ++large_count;
    }
  }
  const std::uint64_t large_each = (kTotalBytes - small_total) / large_count;
  std::uint64_t large_rest = (kTotalBytes - small_total) % large_count;
  for (std::size_t i = 9; i < kFiles; i += 10) {
    sizes[i] = large_each + (large_rest > 0 ? 1 : 0);
    if (large_rest > 0) --large_rest;
  }

  std::string buffer;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::size_t folder = i / 100;
    std::string dir = folder % 3 == 0 ? "src/mod" + std::to_string(folder) + "/inner" : "pkg" + std::to_string(folder);
    const std::string rel = dir + "/file" + std::to_string(i) + ".dat";
    fs::create_directories(root / dir);
    buffer.resize(sizes[i]);
    for (std::size_t k = 0; k + 8 <= buffer.size(); k += 8) {
      const std::uint64_t v = next();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, buffer.data() + k);
    }
    pavo::testing::write_file(root / rel, buffer);
    tree.relative_paths.push_back(rel);
    tree.bytes += sizes[i];
  }
  return tree;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_scan(const fs::path& root, std::size_t expected_files) {
  std::string timing_lines;
  std::optional<pavo::env::Scoped> capture(std::in_place, pavo::testing::with_diag_sink(&timing_lines));
  const auto start = Clock::now();
  auto entries = pavo::vellum_workspace::scan_tree(root);
  const double elapsed = seconds_since(start);
  capture.reset();
  if (!entries || entries->size() != expected_files) {
    std::fprintf(stderr, "scan failed or saw %zu files\n", entries ? entries->size() : std::size_t{0});
    std::exit(1);
  }
  return elapsed;
}

// sha256sum as a child in the project folder, all files on one command line.
double run_sha256sum(const fs::path& root, const Tree& tree) {
  std::vector<char*> argv;
  std::string program = "sha256sum";
  argv.push_back(program.data());
  std::vector<std::string> args = tree.relative_paths;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return elapsed;
}

void report(const char* name, double seconds, const Tree& tree) {
  std::printf("%-10s %8.1f ms  %10.0f files/s  %8.1f MB/s\n", name, seconds * 1000.0,
              static_cast<double>(tree.relative_paths.size()) / seconds,
              static_cast<double>(tree.bytes) / 1e6 / seconds);
}

// Bytes this process has read through read-like calls so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

struct PassFigures {
  double seconds = 1e9;
  std::uint64_t bytes_read = 0;
  bool incremental = false;
  std::size_t files_read = 0;
};

// Which project files a pass reads, told by their access times: each file's
// access time is set before its modification time, which the file system
// (relatime) then moves forward on the next read of the file.
class ReadProbe {
 public:
  ReadProbe(const fs::path& root, const std::vector<std::string>& files) : root_(root), files_(files) {}

  void arm() {
    before_.clear();
    for (const auto& relative : files_) {
      struct stat st {};
      const fs::path path = root_ / relative;
      if (::stat(path.c_str(), &st) != 0) fail("stat");
      timespec times[2] = {st.st_mtim, {0, UTIME_OMIT}};
      times[0].tv_sec -= 1;
      if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimensat");
      before_.push_back(times[0]);
    }
  }

  std::size_t files_read() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      struct stat st {};
      if (::stat((root_ / files_[i]).c_str(), &st) != 0) fail("stat");
      if (st.st_atim.tv_sec != before_[i].tv_sec || st.st_atim.tv_nsec != before_[i].tv_nsec) ++n;
    }
    return n;
  }

 private:
  fs::path root_;
  const std::vector<std::string>& files_;
  std::vector<timespec> before_;
};

// The project watched by a real watcher on a headless host, reconciled as a
// capture would reconcile it.
class WatchedProject {
 public:
  static constexpr const char* kProject = "bench";

  WatchedProject(const fs::path& home, const fs::path& root)
      : in_home_(pavo::testing::with_home(home)), root_(root) {
    ::setenv("HOME", home.c_str(), 1);
    nlohmann::json input = {{"projects", nlohmann::json::array({{{"project_id", kProject},
                                                                  {"display_name", "bench"},
                                                                  {"source_type", "directory"},
                                                                  {"source_path", root.string()}}})},
                            {"current_file_snapshots", nlohmann::json::object()}};
    if (!pavo::pavo_project_runtime_projection::pavo_project_runtime_projection_write(input)) fail("projection");
    pavo::platform::HostSettings settings;
    pavo::platform::WindowSettings window;
    window.label = "main";
    settings.windows.push_back(window);
    if (!host_.build(std::move(settings))) fail("host");
    loop_ = std::thread([this] { host_.run(); });
    while (!host_.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto started = pavo::pavo_workspace_watcher::start_pavo_workspace_watcher(kProject, root.string(), host_, state_);
    if (!started || !*started) fail("watcher");
    capture(false);  // the first capture stores the folder
  }
  ~WatchedProject() {
    state_.stop_all();
    host_.request_exit(0);
    loop_.join();
  }

  // Changes one small file and waits until the watcher has journalled it.
  void change(const std::string& relative, int round) { change(std::vector<std::string>{relative}, round); }
  void change(const std::vector<std::string>& relatives, int round) {
    for (const auto& relative : relatives) {
      pavo::testing::write_file(root_ / relative, "changed in round " + std::to_string(round));
    }
    for (int i = 0; i < 5000; ++i) {
      bool drained = true;
      for (const auto& writer : pavo::vellum_workspace::journal_writers(kProject)) drained = drained && writer->drained();
      if (drained && i > 20) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fail("the watcher did not settle");
  }

  PassFigures capture(bool full) {
    std::string lines;
    std::optional<pavo::env::Scoped> capture(std::in_place, pavo::testing::with_diag_sink(&lines));
    const std::uint64_t read_before = bytes_read_so_far();
    const auto start = Clock::now();
    const auto answer = full ? pavo::vellum_workspace::reconcile_project(kProject, true)
                             : pavo::vellum_workspace::reconcile_project_for_state_capture(kProject, true);
    const double elapsed = seconds_since(start);
    const std::uint64_t read = bytes_read_so_far() - read_before;
    capture.reset();
    if (answer.state_completeness != "VERIFIED") fail("reconciliation did not verify");
    return PassFigures{elapsed, read, lines.find("S7_STATE_INCREMENTAL_RECONCILE_TIMING") != std::string::npos};
  }

 private:
  pavo::env::Scoped in_home_;
  fs::path root_;
  pavo::platform::HeadlessHost host_;
  std::thread loop_;
  pavo::WorkspaceWatcherState state_;
};

void report_pass(const char* name, const PassFigures& f) {
  std::printf("%-24s %8.1f ms  %12llu bytes read  %6zu project files read  %s\n", name, f.seconds * 1000.0,
              static_cast<unsigned long long>(f.bytes_read), f.files_read,
              f.incremental ? "journal only" : "full scan");
}

// CPU time of the whole process (every thread) so far.
double cpu_ms_so_far() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The recapture's workspace side alone, on `files` small files.
int run_recapture(std::size_t files, int rounds) {
  pavo::testing::TempDir dir;
  const fs::path root = dir.path() / "project";
  std::vector<std::string> paths;
  paths.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 100 == 0) fs::create_directories(root / "src" / ("module_" + std::to_string(i / 100)));
    paths.push_back("src/module_" + std::to_string(i / 100) + "/file_" + std::to_string(i % 100) + ".c");
    pavo::testing::write_file(root / paths.back(),
                              "int value_" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
  }
  pavo::testing::TempDir home;
  WatchedProject project(home.path(), fs::canonical(root));
  std::vector<double> reconcile_ms;
  std::vector<double> index_ms;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> changed;
    for (std::size_t k = 0; k < 10; ++k) {
      changed.push_back(paths[(k * files / 10 + static_cast<std::size_t>(round)) % files]);
    }
    project.change(changed, round);
    const PassFigures pass = project.capture(false);
    if (!pass.incremental) fail("the capture did not take the incremental path");
    const auto start = Clock::now();
    auto index = pavo::vellum_workspace::verified_checkpoint_index(WatchedProject::kProject);
    const double index_s = seconds_since(start);
    if (!index || index->files.size() != files) fail("the checkpoint index failed");
    reconcile_ms.push_back(pass.seconds * 1000.0);
    index_ms.push_back(index_s * 1000.0);
  }
  // The checkpoint as a process that did not write it reads it: the file
  // rewritten with another creation time, so that nothing kept in memory
  // stands for it.
  std::vector<double> read_ms;
  const fs::path checkpoint = *pavo::vellum_workspace::checkpoint_path(WatchedProject::kProject);
  for (int round = 0; round < rounds; ++round) {
    std::string text = pavo::testing::read_file(checkpoint);
    const std::string key = "\"created_at_unix_ms\":";
    const std::size_t at = text.find(key) + key.size();
    const std::size_t digits = text.find(',', at) - at;
    const std::uint64_t created = std::stoull(text.substr(at, digits));
    text.replace(at, digits, std::to_string(created + 1));
    pavo::testing::write_file(checkpoint, text);
    const auto start = Clock::now();
    auto loaded = pavo::vellum_workspace::load_checkpoint_shared(WatchedProject::kProject);
    read_ms.push_back(seconds_since(start) * 1000.0);
    if (!loaded || !*loaded || (*loaded)->entries.size() != files) fail("the checkpoint did not load");
  }
  // A capture with nothing changed and nothing journalled: a full
  // reconciliation, which hashes every file.
  std::vector<double> full_ms;
  std::vector<double> full_cpu_ms;
  for (int round = 0; round < rounds; ++round) {
    const double cpu_before = cpu_ms_so_far();
    const PassFigures pass = project.capture(true);
    full_cpu_ms.push_back(cpu_ms_so_far() - cpu_before);
    full_ms.push_back(pass.seconds * 1000.0);
  }
  std::printf("recapture of 10 changed files at %zu files, %d rounds:\n", files, rounds);
  std::printf("incremental reconciliation  median %7.1f ms  best %7.1f ms\n", median_of(reconcile_ms),
              *std::min_element(reconcile_ms.begin(), reconcile_ms.end()));
  std::printf("verified checkpoint index   median %7.1f ms  best %7.1f ms\n", median_of(index_ms),
              *std::min_element(index_ms.begin(), index_ms.end()));
  std::printf("checkpoint read from file   median %7.1f ms  best %7.1f ms\n", median_of(read_ms),
              *std::min_element(read_ms.begin(), read_ms.end()));
  std::printf("unchanged full reconcile    median %7.1f ms  best %7.1f ms  (CPU median %.1f ms)\n",
              median_of(full_ms), *std::min_element(full_ms.begin(), full_ms.end()), median_of(full_cpu_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "recapture") {
    const std::size_t files = argc > 2 ? static_cast<std::size_t>(std::max(100, std::atoi(argv[2]))) : 50000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    return run_recapture(files, rounds);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  pavo::testing::TempDir dir;
  const fs::path root = dir.path() / "project";
  std::printf("generating %zu files, %llu bytes in %s\n", kFiles, static_cast<unsigned long long>(kTotalBytes),
              root.c_str());
  const Tree tree = generate(root);

  // Warm the page cache once for both.
  run_scan(root, tree.relative_paths.size());
  run_sha256sum(root, tree);

  double best_scan = 1e9;
  double best_sum = 1e9;
  for (int i = 0; i < runs; ++i) {
    best_scan = std::min(best_scan, run_scan(root, tree.relative_paths.size()));
    best_sum = std::min(best_sum, run_sha256sum(root, tree));
  }
  std::printf("best of %d runs over %zu files, %.1f MB:\n", runs, tree.relative_paths.size(),
              static_cast<double>(tree.bytes) / 1e6);
  report("scan_tree", best_scan, tree);
  report("sha256sum", best_sum, tree);
  std::printf("scan_tree / sha256sum time: %.2f (goal: at most 1.50)\n", best_scan / best_sum);

  pavo::testing::TempDir home;
  WatchedProject project(home.path(), fs::canonical(root));
  const std::string changed = tree.relative_paths.front();
  ReadProbe probe(fs::canonical(root), tree.relative_paths);
  PassFigures incremental;
  PassFigures full;
  std::size_t most_files_read = 0;
  for (int i = 0; i < runs; ++i) {
    project.change(changed, 2 * i);
    probe.arm();
    PassFigures inc = project.capture(false);
    inc.files_read = probe.files_read();
    most_files_read = std::max(most_files_read, inc.files_read);
    if (!inc.incremental) fail("the capture did not take the incremental path");
    if (inc.seconds < incremental.seconds) incremental = inc;
    project.change(changed, 2 * i + 1);
    probe.arm();
    PassFigures all = project.capture(true);
    all.files_read = probe.files_read();
    if (all.seconds < full.seconds) full = all;
  }
  std::printf("reconciliation after one changed file (%s), best of %d runs:\n", changed.c_str(), runs);
  report_pass("incremental capture", incremental);
  report_pass("full reconciliation", full);
  std::printf("incremental capture: %.1f ms (goal: under 50 ms); at most %zu project file(s) read in any run "
              "(goal: only the changed one)\n",
              incremental.seconds * 1000.0, most_files_read);
  return 0;
}
