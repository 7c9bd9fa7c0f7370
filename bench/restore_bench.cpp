// Restores and timeline switches next to git, on identical copies of one
// generated tree of source-like text, in one run; each line prints both
// times and the ratio (ours / git's). The watcher running in this process
// has journalled every change before a clock starts, as it has while the
// user edits.
//
//   restore  (default) FULL restores back to the committed state after 10,
//            1,000 and 5,000 changed files of a 10,000-file tree of about
//            100 MB: preview, then the confirmed execute with its
//            finalisation, against `git checkout A -- .`.
//   switch   a switch to a timeline whose head differs in 1,000 files,
//            against `git switch`.
//   memory   a FULL restore of 5,000 changed files of a 50,000-file tree of
//            about 540 MB, run in a child process of its own: its peak
//            resident memory.
//   large    a FULL restore of 100,000 operations (every file of a
//            100,000-file tree is gone): preview, execute and the
//            verification, and the bytes written to the restore journal
//            and its plan file, against the plan's size.
//
// Usage: restore_bench [--scenario restore|switch|memory|large] [--files N] [--mb M] [--changed K[,K...]]
// Runs in a temporary home and temporary folders; nothing touches the real home.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "bench_project.h"
#include "test_support.h"
#include "states/commands/vellum_state_commands.h"
#include "timelines/vellum_timeline.h"
#include "workspace/vellum_workspace.h"

namespace {

namespace fs = std::filesystem;
namespace rc = pavo::vellum_restore_commands;
namespace sc = pavo::vellum_state_commands;
using pavo::bench::BenchProject;
using pavo::bench::or_exit;
using pavo::bench::seconds_since;
using pavo::bench::timed_shell;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string scenario = "restore";
  std::size_t files = 0;
  std::size_t megabytes = 0;
  std::vector<std::size_t> changed;
};

std::string capture(BenchProject& project) {
  return or_exit(sc::pavo_vellum_capture_state(project.host(), project.watchers(), pavo::text::ProjectId::from(project.id())), "capture")
      .state_root;
}

// A watched project with a generated tree, committed in the git copy and
// captured as a state: `files` and `megabytes` unless the options say.
struct CapturedTree {
  std::unique_ptr<BenchProject> project;
  std::size_t files = 0;
  std::size_t megabytes = 0;
  std::size_t mean = 0;  // bytes of a file, about
  std::string root;
};

CapturedTree captured_tree(const Options& options, std::size_t files, std::size_t megabytes) {
  CapturedTree tree;
  tree.project = std::make_unique<BenchProject>();
  tree.files = options.files ? options.files : files;
  tree.megabytes = options.megabytes ? options.megabytes : megabytes;
  tree.mean = pavo::bench::generate_tree(*tree.project, tree.files, tree.megabytes);
  if (!tree.project->watch()) BenchProject::fail("watcher");
  tree.root = capture(*tree.project);
  return tree;
}

// Preview and execute, timed; exits unless the restore completes.
std::pair<double, double> restore_to(BenchProject& project, const std::string& target, std::size_t* operations) {
  auto start = Clock::now();
  const pavo::RestoreTransactionRecord previewed = or_exit(
      rc::pavo_vellum_restore_preview(project.host(), project.watchers(),
                                      {project.id(), target, pavo::RestoreScope::FULL, {}}),
      "preview");
  const double preview_s = seconds_since(start);
  start = Clock::now();
  const pavo::RestoreTransactionRecord done = or_exit(
      rc::pavo_vellum_restore_execute(project.host(), project.watchers(),
                                      {project.id(), previewed.plan.plan_hash, true}),
      "execute");
  const double execute_s = seconds_since(start);
  if (done.status != pavo::RestoreTransactionStatus::COMPLETED) BenchProject::fail("restore not completed");
  if (operations != nullptr) *operations = previewed.plan.operations.size();
  return {preview_s, execute_s};
}

void restore_series(const Options& options) {
  std::vector<std::size_t> rounds = options.changed;
  if (rounds.empty()) rounds = {10, 1000, 5000};
  const CapturedTree tree = captured_tree(options, 10000, 100);
  BenchProject& project = *tree.project;
  const std::size_t files = tree.files;
  const std::size_t mean = tree.mean;
  const std::string& target = tree.root;
  std::printf("tree files=%zu mb=%zu\n", files, tree.megabytes);
  std::uint64_t seed = 1000000;
  for (const std::size_t changed : rounds) {
    pavo::bench::change_files(project, files, std::min(changed, files), 0, seed, mean);
    seed += changed;
    pavo::bench::settle(project.id());
    std::size_t operations = 0;
    const auto [preview_s, execute_s] = restore_to(project, target, &operations);
    const double git_s = timed_shell(project.repo(), "git checkout -q A -- .");
    std::printf(
        "restore changed=%zu operations=%zu preview_s=%.3f execute_s=%.3f total_s=%.3f git_checkout_s=%.3f "
        "ratio=%.2f\n",
        changed, operations, preview_s, execute_s, preview_s + execute_s, git_s, (preview_s + execute_s) / git_s);
    std::fflush(stdout);
    pavo::bench::settle(project.id());
  }
}

void switch_timelines(const Options& options) {
  namespace tl = pavo::vellum_timeline;
  const std::size_t changed = options.changed.empty() ? 1000 : options.changed.front();
  const CapturedTree tree = captured_tree(options, 10000, 100);
  BenchProject& project = *tree.project;
  if (!tl::create_timeline({"main", project.id(), tree.root, "main", std::nullopt, 1000})) {
    BenchProject::fail("main");
  }
  pavo::bench::change_files(project, tree.files, changed, 0, 2000000, tree.mean);
  pavo::bench::settle(project.id());
  capture(project);  // moves main's head
  if (!tl::create_timeline({"alt", project.id(), tree.root, "alt", std::string("main"), 2000})) {
    BenchProject::fail("alt");
  }
  timed_shell(project.repo(), "git branch alt && git add -A && git commit -q -m second");

  const auto start = Clock::now();
  const auto active = or_exit(rc::pavo_vellum_switch_timeline(project.host(), project.watchers(),
                                                                {"op-switch", project.id(), "alt", true}),
                              "switch");
  const double switch_s = seconds_since(start);
  if (active.timeline_id != "alt" || active.state_root != tree.root) BenchProject::fail("switch target");
  const double git_s = timed_shell(project.repo(), "git switch -q alt");
  std::printf("switch files=%zu mb=%zu differing=%zu switch_s=%.3f git_switch_s=%.3f ratio=%.2f\n", tree.files,
              tree.megabytes,
              changed, switch_s, git_s, switch_s / git_s);
}

// ---- memory: the restore in a process of its own -------------------------------------------

int restore_child(const std::string& home, const std::string& target) {
  const pavo::env::Scoped in_home(pavo::testing::with_home(home));
  pavo::platform::HeadlessHost host;
  pavo::platform::HostSettings settings;
  pavo::platform::WindowSettings window;
  window.label = "main";
  settings.windows.push_back(window);
  if (!host.build(std::move(settings))) return 1;
  std::thread loop([&] { host.run(); });
  while (!host.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pavo::WorkspaceWatcherState watchers;
  auto start = Clock::now();
  auto previewed =
      rc::pavo_vellum_restore_preview(host, watchers, {"bench", target, pavo::RestoreScope::FULL, {}});
  const double preview_s = seconds_since(start);
  int status = 1;
  if (previewed) {
    start = Clock::now();
    auto done = rc::pavo_vellum_restore_execute(host, watchers, {"bench", previewed->plan.plan_hash, true});
    const double execute_s = seconds_since(start);
    if (done && done->status == pavo::RestoreTransactionStatus::COMPLETED) {
      std::printf("child operations=%zu preview_s=%.3f execute_s=%.3f\n", previewed->plan.operations.size(),
                  preview_s, execute_s);
      status = 0;
    } else {
      std::fprintf(stderr, "execute failed: %s\n", done ? "not completed" : done.error().c_str());
    }
  } else {
    std::fprintf(stderr, "preview failed: %s\n", previewed.error().c_str());
  }
  std::fflush(stdout);
  watchers.stop_all();
  host.request_exit(0);
  loop.join();
  return status;
}

void memory(const Options& options) {
  const std::size_t changed = options.changed.empty() ? 5000 : options.changed.front();
  const CapturedTree tree = captured_tree(options, 50000, 540);
  BenchProject& project = *tree.project;
  pavo::bench::change_files(project, tree.files, changed, 0, 3000000, tree.mean);
  pavo::bench::settle(project.id());
  // The child is the application now; this process stops watching.
  project.watchers().stop_all();

  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "restore_bench", "--child", project.home().c_str(), tree.root.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    BenchProject::fail("restore child");
  }
  const double total_s = seconds_since(start);
  const double git_s = timed_shell(project.repo(), "git checkout -q A -- .");
  std::printf("memory files=%zu mb=%zu changed=%zu peak_rss_mib=%.1f restore_s=%.3f git_checkout_s=%.3f ratio=%.2f\n",
              tree.files, tree.megabytes, changed, static_cast<double>(usage.ru_maxrss) / 1024.0, total_s, git_s,
              total_s / git_s);
}

// ---- large: 100,000 operations and the journal's bytes ------------------------------------------

// Sums the sizes of the restore journal and of the plan files each time one
// is moved into place in the store's folder.
class JournalBytes {
 public:
  explicit JournalBytes(const fs::path& profiles) : profiles_(profiles) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, profiles.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      BenchProject::fail("inotify");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~JournalBytes() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint64_t journal() const { return journal_; }
  std::uint64_t plans() const { return plans_; }
  std::uint64_t journal_writes() const { return writes_; }

 private:
  void run() {
    alignas(inotify_event) char buffer[1 << 16];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || (event->mask & IN_MOVED_TO) == 0) continue;
        const std::string name(event->name);
        struct stat st {};
        if (::stat((profiles_ / name).c_str(), &st) != 0) continue;
        if (name == "vellum-restore.v0.json") {
          journal_ += static_cast<std::uint64_t>(st.st_size);
          ++writes_;
        } else if (name.starts_with("vellum-restore-plan.")) {
          plans_ += static_cast<std::uint64_t>(st.st_size);
        }
      }
    }
  }

  fs::path profiles_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> journal_{0};
  std::atomic<std::uint64_t> plans_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::thread thread_;
};

void large(const Options& options) {
  const std::size_t files = options.files ? options.files : 100000;
  BenchProject project;
  for (std::size_t i = 0; i < files; ++i) project.put(pavo::bench::relative_name(i), pavo::bench::source_text(i, 64));
  timed_shell(project.repo(), "git init -q -b main && git config user.name bench && "
                              "git config user.email bench@example.invalid && git config gc.auto 0 && "
                              "git add -A && git commit -q -m first && git tag A");
  if (!project.watch()) BenchProject::fail("watcher");
  const std::string target = capture(project);
  fs::remove_all(project.project() / "src");
  fs::remove_all(project.repo() / "src");
  pavo::bench::settle(project.id());

  const fs::path profiles = project.home() / ".corvana" / "pavo-connect" / "profiles";
  std::uint64_t journal = 0;
  std::uint64_t plans = 0;
  std::uint64_t writes = 0;
  std::size_t operations = 0;
  double preview_s = 0;
  double execute_s = 0;
  std::uint64_t plan_bytes = 0;
  {
    JournalBytes counted(profiles);
    std::tie(preview_s, execute_s) = restore_to(project, target, &operations);
    for (const auto& entry : fs::directory_iterator(profiles)) {
      if (entry.path().filename().string().starts_with("vellum-restore-plan.")) plan_bytes += entry.file_size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    journal = counted.journal();
    plans = counted.plans();
    writes = counted.journal_writes();
  }
  const double git_s = timed_shell(project.repo(), "git checkout -q A -- .");
  std::printf(
      "large files=%zu operations=%zu preview_s=%.3f execute_s=%.3f total_s=%.3f git_checkout_s=%.3f ratio=%.2f\n",
      files, operations, preview_s, execute_s, preview_s + execute_s, git_s, (preview_s + execute_s) / git_s);
  std::printf("journal writes=%llu journal_bytes=%llu plan_file_bytes=%llu plan_bytes=%llu written/plan=%.2f\n",
              static_cast<unsigned long long>(writes), static_cast<unsigned long long>(journal),
              static_cast<unsigned long long>(plans), static_cast<unsigned long long>(plan_bytes),
              plan_bytes ? static_cast<double>(journal + plans) / static_cast<double>(plan_bytes) : 0.0);
}

std::vector<std::size_t> numbers(const std::string& list) {
  std::vector<std::size_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return restore_child(argv[2], argv[3]);
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--scenario") options.scenario = argv[i + 1];
    if (flag == "--files") options.files = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--mb") options.megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--changed") options.changed = numbers(argv[i + 1]);
  }
  if (options.scenario == "restore") {
    restore_series(options);
  } else if (options.scenario == "switch") {
    switch_timelines(options);
  } else if (options.scenario == "memory") {
    memory(options);
  } else if (options.scenario == "large") {
    large(options);
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
