// What the benchmarks that time a generated project tree against git share:
// writing the tree, timing git in a shell, waiting for the watcher.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "workspace/vellum_workspace.h"
#include "workspace/vellum_workspace_reconcile.h"

namespace pavo::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The i-th file of a generated tree: a hundred files to a folder.
inline std::string relative_name(std::size_t i) {
  return "src/module_" + std::to_string(i / 100) + "/file_" + std::to_string(i % 100) + ".c";
}

// Runs a shell command in `dir`, timed; exits on failure.
inline double timed_shell(const std::filesystem::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command;
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(line.c_str());
  const double seconds = seconds_since(start);
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, line.c_str());
    std::exit(1);
  }
  return seconds;
}

// Until the project's watcher has journalled what the kernel told it and
// the journal stops growing.
inline void settle(const std::string& project) {
  std::string last = "-";
  for (int i = 0; i < 2000; ++i) {
    bool drained = true;
    for (const auto& writer : vellum_workspace::journal_writers(project)) drained = drained && writer->drained();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto bytes = vellum_workspace::read_observation_bytes(project);
    if (drained && bytes && *bytes == last) return;
    if (bytes) last = *bytes;
  }
}

}  // namespace pavo::bench
