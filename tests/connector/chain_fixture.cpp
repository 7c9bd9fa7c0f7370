/*
 * Builds an application folder, a stored profile and two socket brokers, so that tests can run a
 * chain of real processes. make_chain_folder puts executables and resources in place first and
 * ends in set_scenarios, because the manifest is computed from the files as they then stand. The
 * driver calls start_broker through stand_in_brokers, and the listener it binds passes to a
 * StandInBroker, whose thread answers callers until stop. Broker threads and the test share one
 * BrokerLog: its mutex guards the lists, while the running flags are atomic and outlive their
 * brokers.
 */
#include "chain_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "connector/resource_resolver.h"
#include "core/files.h"
#include "platform/process.h"
#include "stores/profile_store.h"

namespace pavo::testing {

namespace fs = std::filesystem;

namespace {

void copy_executable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Sets the mode to exactly 0755, whatever the source had, so that the copy can be executed.
  fs::permissions(to, fs::perms(0755), fs::perm_options::replace);
}

void write_scenarios(const fs::path& root, const std::vector<std::string>& tunnel_scenario,
                     const json::Json& server_scenario) {
  std::string lines;
  // An empty scenario still produces a file, with no lines in it.
  for (const auto& line : tunnel_scenario) lines += line + "\n";
  write_file(root / "tunnel" / "scenario", lines);
  write_file(root / "MCP" / "core" / "scenario.json", json::compact(server_scenario));
}

// One stand-in broker: a listener and its accept thread.
class StandInBroker final : public native_driver::BrokerHandle {
 public:
  // The flag is registered before the thread starts, so a started broker is in the log by the time
  // its handle is returned.
  StandInBroker(std::string kind, files::UniqueFd listener, native_driver::BrokerStart start,
                std::shared_ptr<BrokerLog> log)
      : running_(std::make_shared<std::atomic<bool>>(true)) {
    {
      std::lock_guard lock(log->mutex);
      log->running.push_back(running_);
    }
    // The thread owns the listener, which closes when the thread's function is destroyed, and its
    // copy of `log` keeps the BrokerLog alive.
    thread_ = std::thread([this, kind, fd = std::move(listener), start, log]() mutable {
      while (!stop_) {
        pollfd entry{fd.get(), POLLIN, 0};
        // The 5 ms timeout bounds how long an idle thread takes to notice stop_.
        if (::poll(&entry, 1, 5) <= 0) continue;
        // The listener is non-blocking, so a caller that vanished after poll gives an invalid
        // descriptor here and not a blocked thread.
        files::UniqueFd connection(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        serve(kind, connection.get(), start, *log);
      }
      *running_ = false;
    });
  }
  ~StandInBroker() override { stop(); }

  // The flag must be set before the join, or the loop would never end. A second call, such as the
  // destructor's after an explicit stop, finds nothing to join.
  void stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool running() const override { return *running_; }

 private:
  static void serve(const std::string& kind, int fd, const native_driver::BrokerStart& start, BrokerLog& log) {
    auto& processes = platform::system_processes();
    bool ok = false;
    // The tunnel client leads its own group and session, so its pid is also the id of both, and
    // its descendants inherit them. The client itself is ruled out by pid.
    if (auto peer = processes.peer_credentials(fd); peer && peer->uid == ::geteuid() && peer->pid != start.tunnel_pid) {
      auto group = processes.process_group(peer->pid);
      auto session = processes.session(peer->pid);
      auto exe = processes.executable(peer->pid);
      // `python` is resolved first, so that a symlink in its path does not make the comparison
      // fail. A lookup that yields nothing refuses the caller.
      ok = group && session && exe && *group == start.tunnel_pid && *session == start.tunnel_pid &&
           *exe == fs::canonical(start.python);
    }
    // One frame: an 8-byte big-endian length and the body (read and
    // dropped, so that closing does not reset the caller's connection).
    unsigned char header[8];
    std::size_t got = 0;
    // Starts as the header's 8 bytes and grows by the body's length once that is known: a header
    // ending in 5 makes it 13.
    std::size_t want = sizeof(header);
    std::string body;
    while (got < want) {
      pollfd entry{fd, POLLIN, 0};
      // Two seconds without data end the reading, but an answer is still sent.
      if (::poll(&entry, 1, 2000) <= 0) break;
      char chunk[4096];
      // A read never goes past `want`, so the first 8 bytes arrive without any of the body and the
      // header check below meets got == 8 exactly.
      const std::size_t room = std::min(sizeof(chunk), want - got);
      const ssize_t n = ::read(fd, chunk, room);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++got) {
        if (got < sizeof(header)) header[got] = static_cast<unsigned char>(chunk[i]);
      }
      if (got == sizeof(header) && want == sizeof(header)) {
        std::uint64_t length = 0;
        for (unsigned char byte : header) length = (length << 8) | byte;
        // The cap is applied in 64 bits before the cast, so a huge announced length cannot wrap
        // `want`.
        want += static_cast<std::size_t>(std::min<std::uint64_t>(length, 65536));
      }
    }
    const std::string answer = ok ? R"({"ok":true})" : R"({"ok":false,"error":"peer"})";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::lock_guard lock(log.mutex);
    (ok ? log.accepted : log.refused).push_back(kind);
  }

  std::shared_ptr<std::atomic<bool>> running_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> start_broker(
    const std::string& kind, std::string_view socket_name, const native_driver::BrokerStart& start,
    const std::shared_ptr<BrokerLog>& log) {
  {
    // The start is recorded before a requested failure, so tests can find the tunnel pid of a
    // failed start too. The lock ends with this block because StandInBroker's constructor takes
    // the same mutex.
    std::lock_guard lock(log->mutex);
    log->starts.push_back(start);
    if ((kind == "write" && log->fail_write) || (kind == "vellum" && log->fail_vellum))
      return std::unexpected(SupervisorError::resources_invalid);
  }
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (start.run_dir / socket_name).native();
  std::memcpy(address.sun_path, path.data(), path.size());
  // Listening begins before the handle is returned, so callers can connect at once and wait in the
  // backlog until the thread accepts them.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return std::unexpected(SupervisorError::resources_invalid);
  return std::make_unique<StandInBroker>(kind, std::move(fd), start, log);
}

}  // namespace

fs::path system_python() { return fs::canonical("/usr/bin/python3"); }

AppFolder make_chain_folder(const fs::path& parent, std::string_view name,
                            const std::vector<std::string>& tunnel_scenario, const json::Json& server_scenario,
                            const fs::path& executable) {
  AppFolder app{parent / name};
  fs::create_directories(app.dir);
  // Throws when the executable's name is already taken, so a folder is made once per parent and
  // name.
  fs::create_hard_link(executable.empty() ? executable_copy() : executable, app.executable());
  write_resources(app.root());
  copy_executable(PAVO_TUNNEL_STAND_IN_PATH, app.root() / resource_resolver::kTunnel);
  copy_executable(system_python(), app.root() / resource_resolver::kPython);
  fs::copy_file(PAVO_TOOL_SERVER_STAND_IN_PATH, app.root() / resource_resolver::kServer,
                fs::copy_options::overwrite_existing);
  set_scenarios(app, tunnel_scenario, server_scenario);
  return app;
}

void set_scenarios(const AppFolder& app, const std::vector<std::string>& tunnel_scenario,
                   const json::Json& server_scenario) {
  write_scenarios(app.root(), tunnel_scenario, server_scenario);
  // Comes after the scenario files, which the manifest would otherwise describe in their old
  // state, and prepare() refuses resources that do not match it.
  write_manifest(app.root(), manifest_for(app.root()));
}

ProfileFixture::ProfileFixture() {
  auto created = Profile::create("0f8e4c2a-1b3d-4e5f-8a7b-9c0d1e2f3a4b", "org_test", "workspace_test",
                                 "tunnel_0123456789abcdef0123456789abcdef");
  // Failures throw because the fatal assertions of gtest cannot be used in a constructor.
  if (!created) throw std::runtime_error("profile");
  profile = *created;
  auto store = ProfileStore::for_current_user();
  if (!store) throw std::runtime_error("profile store");
  auto saved = store->transaction([&](LockedProfiles& locked) { return locked.save(profile, std::nullopt); });
  if (!saved) throw std::runtime_error("profile save");
  auto secret = Secret::from_text(std::string(api_key));
  if (!secret || !NativeKeychain(*keychain).write(profile.keychain, *secret)) throw std::runtime_error("key");
}

native_driver::BrokerOperations stand_in_brokers(std::shared_ptr<BrokerLog> log) {
  return native_driver::BrokerOperations{
      [log](const native_driver::BrokerStart& start) { return start_broker("write", "write.sock", start, log); },
      [log](const native_driver::BrokerStart& start) { return start_broker("vellum", "vellum.sock", start, log); },
  };
}

void reap_exited_children() {
  int status = 0;
  // Zero means that the remaining children still run and -1 that there are none; both end the
  // loop.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

std::vector<std::string> read_list(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    // Bytes after the last NUL are dropped: "a\0b\0" gives a and b, "a\0b" just a. Two NULs in a
    // row give an empty item.
    if (end == std::string::npos) break;
    items.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace pavo::testing
