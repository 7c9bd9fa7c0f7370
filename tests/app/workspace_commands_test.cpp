// The watcher commands as the page reaches them: pavo-ipc-driver runs the real
// application in a private home, and a file changed while it runs must reach
// the page as a workspace event among the scripts the driver prints.
//
// The driver answers one line at a time, so this test keeps it running over
// pipes: it sends the start, changes a file, waits for the event script, and
// only then stops the watcher and closes the driver's input.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// pavo-ipc-driver in a private home, talked to line by line while it runs.
class StreamingDriver {
 public:
  explicit StreamingDriver(const fs::path& home) : session_(home, {PAVO_IPC_DRIVER_PATH}) {}

  void send(const json& line) { session_.write_line(line.dump()); }

  // The next output line that satisfies `wanted`; the lines passed over are
  // kept in `seen`. Nothing after `seconds`.
  std::optional<json> line_where(const std::function<bool(const json&)>& wanted, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const std::optional<std::string> text = session_.read_line(static_cast<int>(left.count()));
      if (!text) return std::nullopt;
      json line = json::parse(*text);
      if (wanted(line)) return line;
      seen.push_back(std::move(line));
    }
  }

  // The answer to the last call (event scripts are skipped).
  std::optional<json> answer() {
    return line_where([](const json& l) { return l.contains("ok") || l.contains("error"); });
  }

  // Closes the driver's input and waits for its end: its exit status and
  // standard error.
  pavo::testing::ProcessResult finish() { return session_.finish(); }

  std::vector<json> seen;

 private:
  pavo::testing::PrivateHomeSession session_;
};

json workspace_call(const std::string& cmd, json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

constexpr std::string_view kHead = "window.dispatchEvent(new CustomEvent('corvana:pavo-workspace-event', { detail: ";
constexpr std::string_view kTail = " }));";

// The payload of a workspace event script, or nothing for any other line.
std::optional<json> workspace_event(const json& line) {
  if (!line.contains("eval")) return std::nullopt;
  const std::string script = line.at("eval").get<std::string>();
  if (!script.starts_with(kHead) || !script.ends_with(kTail)) return std::nullopt;
  return json::parse(script.substr(kHead.size(), script.size() - kHead.size() - kTail.size()));
}

TEST(WorkspaceCommandsTest, AChangedFileReachesThePageAsAWorkspaceEvent) {
  pavo::testing::TempDir home;
  pavo::testing::TempDir project;
  const fs::path root = fs::canonical(project.path());
  StreamingDriver driver(home.path());

  driver.send(workspace_call("start_pavo_workspace_watcher", {{"projectId", " p1 "}, {"sourcePath", root.string()}}));
  auto started = driver.answer();
  ASSERT_TRUE(started.has_value()) << driver.finish().err;
  EXPECT_EQ(*started, json({{"ok", true}}));
  driver.send(workspace_call("start_pavo_workspace_watcher", {{"projectId", "p1"}, {"sourcePath", root.string()}}));
  EXPECT_EQ(driver.answer(), json({{"ok", false}}));

  pavo::testing::write_file(root / "hello.txt", "hello");
  auto line = driver.line_where([](const json& l) {
    auto event = workspace_event(l);
    return event && event->at("relative_paths") == json::array({"hello.txt"});
  });
  ASSERT_TRUE(line.has_value()) << driver.finish().err;
  const json event = *workspace_event(*line);
  EXPECT_EQ(event.at("event_kind"), "Create(File)");
  EXPECT_EQ(event.at("needs_rescan"), false);
  EXPECT_EQ(event.at("producer_sequence"), 2);
  EXPECT_EQ(event.at("project_id"), "p1");
  EXPECT_TRUE(event.at("watcher_instance_id").get<std::string>().starts_with("workspace-watcher:p1:"));
  EXPECT_GT(event.at("observed_at_unix_ms").get<std::uint64_t>(), 0u);

  // The event was journalled in the private home as well.
  const fs::path journal =
      home.path() / ".corvana/pavo-connect/state/vellum-producers/p1/workspace/events.jsonl";
  EXPECT_NE(pavo::testing::read_file(journal).find("\"relative_paths\":[\"hello.txt\"]"), std::string::npos);

  driver.send(workspace_call("stop_pavo_workspace_watcher", {{"projectId", "p1"}}));
  EXPECT_EQ(driver.answer(), json({{"ok", true}}));
  driver.send(workspace_call("stop_pavo_workspace_watcher", {{"projectId", "p1"}}));
  EXPECT_EQ(driver.answer(), json({{"ok", false}}));
  driver.send(
      workspace_call("start_pavo_workspace_watcher", {{"projectId", "p1"}, {"sourcePath", (root / "nope").string()}}));
  EXPECT_EQ(driver.answer(), json({{"error", "pavo_workspace_watcher_source_path_unavailable"}}));
  driver.send(workspace_call("stop_pavo_workspace_watcher", {{"projectId", "   "}}));
  EXPECT_EQ(driver.answer(), json({{"error", "pavo_workspace_watcher_project_id_invalid"}}));
  const pavo::testing::ProcessResult ended = driver.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
