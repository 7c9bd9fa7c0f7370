// Capture of a project folder next to git on an identical copy of the tree:
//   1. a generated project of source-like text (10,000 files, about 100 MB):
//      the first capture (folder watched from then on) against
//      `git add -A && git commit -q` in a fresh repository;
//   2. 10 files changed in both trees: a capture while the watcher runs in
//      this process (as in the application; the watcher has journalled the
//      changes before the clock starts, as it does while the user edits)
//      against the second `git add -A && git commit -q`.
// The first capture is followed by the creation of the project's timeline,
// so the second capture moves a head as it does in the application.
//   3. a capture with nothing changed, against git's commit of the unchanged
//      tree (`git add -A && git commit -q --allow-empty`);
//   4. 5,000 small files added to both trees, captured against git's commit,
//      an unchanged capture, then the same files deleted and captured again.
// Prints the times and the ratios (capture / git), the peak resident memory
// of each capture, the phases of each capture as its timing line gives them
// (`store_parts` is checkpoint load, blob lookup and state commit together),
// and at the end the whole run as one table row.
//
// Usage: state_commands_bench [--files N] [--mb M] [--adds K]
// (default 10,000 files of 89 MB; --files 100000 for the large tree, and
// --files 50000 --mb 540 --adds 0 for the first capture's peak memory)
// Runs in a temporary home and temporary folders; nothing touches the real home.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "platform/fake/headless_host.h"
#include "states/commands/vellum_state_commands.h"
#include "stores/pavo_project_runtime_projection.h"
#include "test_support.h"
#include "timelines/vellum_timeline.h"
#include "workspace/pavo_workspace_watcher.h"
#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace {

namespace fs = std::filesystem;
using pavo::bench::relative_name;
using pavo::bench::seconds_since;
using pavo::bench::settle;
using pavo::bench::timed_shell;
using pavo::bench::write;
namespace sc = pavo::vellum_state_commands;

// Deterministic text that looks like source code.
class SourceText {
 public:
  explicit SourceText(std::uint64_t seed) : state_(seed * 2654435761u + 1) {}

  std::string file(std::size_t bytes) {
    static const char* const kWords[] = {"int",    "return", "const",  "static", "value", "count", "index",
                                         "buffer", "result", "if",     "else",   "for",   "while", "struct",
                                         "size_t", "error",  "string", "next",   "node",  "length"};
    std::string out;
    out.reserve(bytes + 80);
    int depth = 0;
    while (out.size() < bytes) {
      out.append(static_cast<std::size_t>(depth) * 4, ' ');
      const std::size_t words = 2 + next() % 8;
      for (std::size_t w = 0; w < words; ++w) {
        if (w) out += ' ';
        out += kWords[next() % std::size(kWords)];
        if (next() % 4 == 0) out += "_" + std::to_string(next() % 1000);
      }
      switch (next() % 6) {
        case 0:
          out += " {\n";
          ++depth;
          break;
        case 1:
          if (depth > 0) {
            out += ";\n";
            --depth;
            out.append(static_cast<std::size_t>(depth) * 4, ' ');
            out += "}\n";
            break;
          }
          [[fallthrough]];
        default:
          out += ";\n";
      }
    }
    return out;
  }

 private:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  std::uint64_t state_;
};

// Peak resident memory since the last reset, in MiB (VmHWM); the reset
// (writing 5 to clear_refs) makes the next figure that of one capture. Heap
// memory that earlier work freed but the allocator kept is given back
// first, so that it does not count as the next capture's.
void reset_peak_memory() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}
double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The capture's own account of its phases, from its timing line on
// standard error (passed on as it was written).
struct Phases {
  double reconcile = 0, checkpoint_load = 0, missing_lookup = 0, state_commit = 0, total = 0;
  // What the store's side of a capture costs beside the reconciliation.
  double store_parts() const { return checkpoint_load + missing_lookup + state_commit; }
};
Phases last_phases;

double field_ms(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + name.size() + 2, nullptr);
}

// Runs `body` with standard error sent to a file, then writes that out and
// reads the capture's timing line from it.
template <class Body>
auto with_timing_line(Body&& body) {
  std::fflush(stderr);
  char name[] = "/tmp/pavo-bench-stderr-XXXXXX";
  const int file = ::mkstemp(name);
  const int saved = ::dup(2);
  if (file < 0 || saved < 0) std::exit(1);
  ::dup2(file, 2);
  auto result = body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(name);
  std::string line;
  while (std::getline(in, line)) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (line.rfind("S7_STATE_CAPTURE_TIMING ", 0) == 0) {
      last_phases = Phases{field_ms(line, "reconcile_ms"), field_ms(line, "checkpoint_load_ms"),
                           field_ms(line, "missing_lookup_ms"), field_ms(line, "state_commit_ms"),
                           field_ms(line, "total_ms")};
    }
  }
  ::unlink(name);
  return result;
}

void print_phases(const char* label) {
  const Phases& p = last_phases;
  std::printf("%s phases_ms reconcile=%.0f checkpoint_load=%.0f missing_lookup=%.0f state_commit=%.0f "
              "store_parts=%.0f head_advance_and_links=%.0f\n",
              label, p.reconcile, p.checkpoint_load, p.missing_lookup, p.state_commit, p.store_parts(),
              p.total - p.reconcile - p.store_parts());
}

pavo::StateCaptureResult capture_or_exit(pavo::platform::Host& host, pavo::WorkspaceWatcherState& watchers,
                                         const std::string& project) {
  reset_peak_memory();
  auto result = with_timing_line(
      [&] { return sc::pavo_vellum_capture_state(host, watchers, pavo::text::ProjectId::from(project)); });
  if (!result) {
    std::fprintf(stderr, "capture failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does (see its main).
  pavo::sqlite::keep_databases_warm(true);
  std::size_t files = 10000;
  std::size_t megabytes = 0;
  std::size_t adds = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--adds") == 0) adds = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // About 8.9 kB a file, as in a tree of source files of 5 to 400 lines.
  if (megabytes == 0) megabytes = (files * 89 + 9999) / 10000;
  if (files == 0) return 2;

  pavo::testing::TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  pavo::testing::TempDir project_dir;
  pavo::testing::TempDir git_dir;
  const fs::path project = fs::canonical(project_dir.path());
  const fs::path repo = fs::canonical(git_dir.path());
  const std::string project_id = "bench";

  // Sizes spread from half to one and a half times the mean.
  const std::size_t mean = megabytes * 1000000 / files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    SourceText text(i);
    const std::string bytes = text.file(mean / 2 + (i * 7919) % (mean + 1));
    write(project / relative_name(i), bytes);
    write(repo / relative_name(i), bytes);
    total += bytes.size();
  }
  std::printf("tree files=%zu mb=%.1f\n", files, static_cast<double>(total) / 1e6);
  timed_shell(repo, "git init -q && git config user.name bench && git config user.email bench@example.invalid && "
                    "git config gc.auto 0");

  const pavo::json::Json projection = {
      {"projects", pavo::json::Json::array({{{"project_id", project_id},
                                             {"display_name", project_id},
                                             {"source_type", "directory"},
                                             {"source_path", project.string()}}})},
      {"current_file_snapshots", pavo::json::Json::object()}};
  if (!pavo::pavo_project_runtime_projection::pavo_project_runtime_projection_write(projection)) return 1;

  pavo::platform::HeadlessHost host;
  pavo::platform::HostSettings settings;
  pavo::platform::WindowSettings window;
  window.label = "main";
  settings.windows.push_back(window);
  if (!host.build(std::move(settings))) return 1;
  std::thread loop([&] { host.run(); });
  while (!host.has_webview_window("main")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pavo::WorkspaceWatcherState watchers;

  // 1. First capture and first commit.
  auto start = std::chrono::steady_clock::now();
  const pavo::StateCaptureResult first = capture_or_exit(host, watchers, project_id);
  const double first_capture = seconds_since(start);
  const double first_peak = peak_memory_mib();
  const double first_git = timed_shell(repo, "git add -A && git commit -q -m first");
  if (!pavo::vellum_timeline::create_timeline(
          {"tl-main", project_id, first.state_root, "Main", std::nullopt, first.created_at_unix_ms})) {
    std::fprintf(stderr, "timeline creation failed\n");
    return 1;
  }

  // 2. Ten files changed in both trees.
  settle(project_id);
  for (std::size_t k = 0; k < 10; ++k) {
    const std::string name = relative_name((k * files) / 10);
    SourceText text(1000000 + k);
    const std::string bytes = text.file(mean);
    write(project / name, bytes);
    write(repo / name, bytes);
  }
  settle(project_id);
  start = std::chrono::steady_clock::now();
  const pavo::StateCaptureResult second = capture_or_exit(host, watchers, project_id);
  const double second_capture = seconds_since(start);
  const double second_git = timed_shell(repo, "git add -A && git commit -q -m second");
  if (second.state_root == first.state_root) return 1;

  const double peak = peak_memory_mib();
  std::printf("first  peak_mib=%.1f\n", first_peak);
  std::printf("first  capture_s=%.3f git_commit_s=%.3f ratio=%.2f\n", first_capture, first_git,
              first_capture / first_git);
  std::printf("second capture_s=%.3f git_commit_s=%.3f ratio=%.2f peak_mib=%.1f\n", second_capture, second_git,
              second_capture / second_git, peak);
  print_phases("second");
  std::fflush(stdout);

  // 3. Nothing changed: against git's commit of an unchanged tree (its
  // `add` still looks at every file).
  auto unchanged = [&](const char* label) {
    settle(project_id);
    const auto t0 = std::chrono::steady_clock::now();
    capture_or_exit(host, watchers, project_id);
    const double ms = seconds_since(t0) * 1000.0;
    const double git_ms = timed_shell(repo, "git add -A && git commit -q --allow-empty -m unchanged") * 1000.0;
    std::printf("%s capture_ms=%.1f git_commit_ms=%.1f ratio=%.2f\n", label, ms, git_ms, ms / git_ms);
    print_phases(label);
    std::fflush(stdout);
    return std::pair<double, double>(ms, git_ms);
  };
  const auto [unchanged_ms, unchanged_git_ms] = unchanged("unchanged");
  double added_capture = 0, added_git = 0, deleted_capture = 0, deleted_git = 0;

  // 4. A burst of added files, then the same files deleted again.
  if (adds > 0) {
    const std::size_t add_mean = 2000;
    for (std::size_t k = 0; k < adds; ++k) {
      const std::string name = "added/dir_" + std::to_string(k / 100) + "/new_" + std::to_string(k) + ".c";
      SourceText text(2000000 + k);
      const std::string bytes = text.file(add_mean / 2 + (k * 7919) % (add_mean + 1));
      write(project / name, bytes);
      write(repo / name, bytes);
    }
    settle(project_id);
    start = std::chrono::steady_clock::now();
    capture_or_exit(host, watchers, project_id);
    added_capture = seconds_since(start);
    added_git = timed_shell(repo, "git add -A && git commit -q -m added");
    std::printf("added  files=%zu capture_s=%.3f git_commit_s=%.3f ratio=%.2f\n", adds, added_capture, added_git,
                added_capture / added_git);
    print_phases("added");
    std::fflush(stdout);
    unchanged("unchanged after adding");

    fs::remove_all(project / "added");
    fs::remove_all(repo / "added");
    settle(project_id);
    start = std::chrono::steady_clock::now();
    capture_or_exit(host, watchers, project_id);
    deleted_capture = seconds_since(start);
    deleted_git = timed_shell(repo, "git add -A && git commit -q -m deleted");
    std::printf("deleted files=%zu capture_s=%.3f git_commit_s=%.3f ratio=%.2f\n", adds, deleted_capture,
                deleted_git, deleted_capture / deleted_git);
    print_phases("deleted");
    std::fflush(stdout);
    unchanged("unchanged after deleting");
  }

  // The run as one row of the table in the README.
  std::printf("\n| tree | first capture / git | recapture, 10 files changed / git | %zu added / git | %zu deleted / git "
              "| unchanged / git | peak memory (first, recapture) |\n|---|---|---|---|---|---|---|\n",
              adds, adds);
  auto cell = [](double capture, double git) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s / %.2f s (%.2f)", capture, git, git > 0 ? capture / git : 0.0);
    return std::string(text);
  };
  std::printf("| %zu files, %.0f MB | %s | %s | %s | %s | %.0f ms / %.0f ms (%.2f) | %.0f MiB, %.0f MiB |\n", files,
              static_cast<double>(total) / 1e6, cell(first_capture, first_git).c_str(),
              cell(second_capture, second_git).c_str(), adds > 0 ? cell(added_capture, added_git).c_str() : "-",
              adds > 0 ? cell(deleted_capture, deleted_git).c_str() : "-", unchanged_ms, unchanged_git_ms,
              unchanged_ms / unchanged_git_ms, first_peak, peak);
  std::fflush(stdout);

  watchers.stop_all();
  host.request_exit(0);
  loop.join();
  return 0;
}
