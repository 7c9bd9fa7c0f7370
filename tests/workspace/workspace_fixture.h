// Shared helpers of the workspace observation tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/diag.h"
#include "core/json.h"
#include "test_support.h"
#include "workspace/vellum_workspace.h"

namespace pavo::vellum_workspace::test {

namespace fs = std::filesystem;

// A temporary home (the observation folders land below it), a temporary
// project root, and a fixed clock that tests may move.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.change([this](env::Env& e) {
      // The lambda reads clock_ms_ at each call, so a test moves the time by assigning to it;
      // nullopt plays a clock that fails.
      e.clock = [this]() -> std::optional<std::int64_t> { return clock_ms_; };
      e.diag_sink = &diag_;
    });
  }

  // The path is spelled out here, so a change of the folder layout fails the tests that use it.
  fs::path observation_dir(std::string_view project) const {
    return home_.path() / ".corvana" / "pavo-connect" / "state" / "vellum-producers" / std::string(project) /
           "workspace";
  }
  fs::path journal(std::string_view project) const { return observation_dir(project) / "events.jsonl"; }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. A failure gives 0, the same as a
    // file with no permission bits.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
    return st.st_mode & 07777;
  }

  testing::TempHome home_;
  testing::TempDir root_;
  std::optional<std::int64_t> clock_ms_ = 1700000000000;
  std::string diag_;
  // Declared last and so destroyed first, while clock_ms_ and diag_, which SetUp hands to it,
  // still exist.
  testing::FixtureEnv env_;
};

inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Moving on by one position counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// One journal line as the recorder writes it, line feed included.
inline std::string journal_line(std::string_view project, std::string_view watcher, std::uint64_t sequence,
                                std::uint64_t observed_at, std::vector<std::string> paths = {"a.txt"},
                                bool needs_rescan = false, std::string_view kind = "modify") {
  // An ordered object keeps the keys in the order of assignment below, which therefore fixes the
  // bytes of the line.
  json::OrderedJson line = json::OrderedJson::object();
  line["schema_version"] = "z88_vellum_workspace_observation_v0";
  line["project_id"] = std::string(project);
  line["watcher_instance_id"] = std::string(watcher);
  line["local_sequence"] = sequence;
  line["observed_at_unix_ms"] = observed_at;
  line["event_kind"] = std::string(kind);
  line["relative_paths"] = paths;
  line["needs_rescan"] = needs_rescan;
  return json::compact(line) + "\n";
}

}  // namespace pavo::vellum_workspace::test
