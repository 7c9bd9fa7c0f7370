// The watcher commands as the page reaches them: pavo-ipc-driver runs the real
// application in a private home, and a file changed while it runs must reach
// the page as a workspace event among the scripts the driver prints.
//
// The driver answers one line at a time, so this test keeps it running over
// pipes: it sends the start, changes a file, waits for the event script, and
// only then stops the watcher and closes the driver's input.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

extern char** environ;

namespace {

// pavo-ipc-driver in a private mount namespace with `home` bound over the
// password-database home, its standard input and output kept open as pipes.
class StreamingDriver {
 public:
  explicit StreamingDriver(const fs::path& home) {
    std::vector<char> buffer(65536, 0);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      throw std::runtime_error("no password-database home");
    // Everything the child needs is prepared before fork.
    const std::string source = fs::absolute(home).string();
    const std::string target = pw.pw_dir;
    const bool as_root = ::geteuid() == 0;
    const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    std::string program = PAVO_IPC_DRIVER_PATH;
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0) env_storage.emplace_back(*e);
    }
    env_storage.push_back("HOME=" + target);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err_path = (home / "driver-stderr.txt").string();

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
      ::close_range(3, ~0U, 0);
      signal(SIGPIPE, SIG_DFL);
      auto write_proc = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
      };
      if (as_root) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(125);
      } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", uid_map) || !write_proc("/proc/self/gid_map", gid_map))
          ::_exit(125);
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || ::chdir(target.c_str()) != 0)
        ::_exit(125);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  ~StreamingDriver() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next output line that satisfies `wanted`; the lines passed over are
  // kept in `seen`. Nothing after `seconds`.
  std::optional<json> line_where(const std::function<bool(const json&)>& wanted, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        json line = json::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        if (wanted(line)) return line;
        seen.push_back(std::move(line));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The answer to the last call (event scripts are skipped).
  std::optional<json> answer() {
    return line_where([](const json& l) { return l.contains("ok") || l.contains("error"); });
  }

  // Closes the driver's input and answers its exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    while (line_where([](const json&) { return false; }, 20)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<json> seen;

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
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
  ASSERT_TRUE(started.has_value()) << pavo::testing::read_file(home.path() / "driver-stderr.txt");
  EXPECT_EQ(*started, json({{"ok", true}}));
  driver.send(workspace_call("start_pavo_workspace_watcher", {{"projectId", "p1"}, {"sourcePath", root.string()}}));
  EXPECT_EQ(driver.answer(), json({{"ok", false}}));

  pavo::testing::write_file(root / "hello.txt", "hello");
  auto line = driver.line_where([](const json& l) {
    auto event = workspace_event(l);
    return event && event->at("relative_paths") == json::array({"hello.txt"});
  });
  ASSERT_TRUE(line.has_value()) << pavo::testing::read_file(home.path() / "driver-stderr.txt");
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
  EXPECT_EQ(driver.finish(), 0) << pavo::testing::read_file(home.path() / "driver-stderr.txt");
}

}  // namespace
