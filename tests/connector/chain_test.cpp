// The whole connector chain with its stand-ins, in generated application
// folders with a copy of the built executable: prepare, spawn, readiness,
// the exact command lines and environments at each step, the brokers' peer
// rule, stop, child mode's refusals, and the process inspection that finds,
// recovers and refuses chains.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "chain_fixture.h"
#include "freed_secret_watch.h"
#include "connector/native_driver.h"
#include "connector/process_inspection.h"
#include "platform/process.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using native_driver::NativeDriver;
using NativeReadiness = native_driver::Readiness;
using json::Json;

// The same id that ProfileFixture stores, for the tests that start a chain by hand without a
// driver.
constexpr std::string_view kProfileId = "0f8e4c2a-1b3d-4e5f-8a7b-9c0d1e2f3a4b";
// Sixty-four lowercase characters, the accepted form; the refusal tests use the same length in
// uppercase.
const std::string kConnectionId(64, 'c');

std::string quoted_child(const fs::path& executable) {
  // The path is quoted because the command travels as one argument and is split again by the
  // tunnel client. value() throws for a path that cannot be quoted.
  return native_driver::quote_command_path(executable).value() + " --pavo-connect-mcp-child";
}

// Resolved, so that comparisons with run directories hold even where /tmp is a symlink.
fs::path tmp() { return fs::canonical("/tmp"); }

// Probes until the chain is no longer pending (or 20 s passed).
std::expected<NativeReadiness, SupervisorError> settle(const NativeDriver& driver,
                                                       native_driver::NativeProcess& process) {
  std::expected<NativeReadiness, SupervisorError> readiness = NativeReadiness::pending;
  EXPECT_TRUE(testing::eventually([&] {
    readiness = driver.readiness(process);
    // An error ends the wait as well, so callers get the first outcome that is not pending. After
    // a timeout the result is still pending and the expectation has failed.
    return !readiness || *readiness != NativeReadiness::pending;
  }));
  return readiness;
}

// The server writes its report and closes, so reading to the end gives the whole document. A
// failure to connect or read gives a null Json, which the caller's is_object check catches.
Json diagnostics(const fs::path& run) {
  auto fd = native_io::connect(run / "mcp.sock", native_io::Clock::now() + std::chrono::seconds(2));
  if (!fd) return Json();
  auto bytes = native_io::read_closed(fd->get(), native_io::Clock::now() + std::chrono::seconds(2));
  return bytes ? Json::parse(*bytes) : Json();
}

// Taken from the password database and not from HOME, which TempHome replaces for the test
// process; the tool server is expected to get this one.
std::string password_home() { return ::getpwuid(::geteuid())->pw_dir; }

// The processes of this user whose executable is `path`.
std::vector<pid_t> running(const fs::path& path) {
  std::vector<pid_t> found;
  auto& processes = platform::system_processes();
  const std::vector<pid_t> pids = processes.user_processes(::geteuid()).value();
  for (pid_t pid : pids) {
    // A process may exit between the listing and these lookups, so one without a record or
    // executable is skipped. Zombies are left out too: they run nothing any more.
    auto record = processes.record(pid);
    auto exe = processes.executable(pid);
    if (record && !record->zombie && exe && *exe == path) found.push_back(pid);
  }
  return found;
}

// The five variables child mode reads, for run directory `run`.
std::vector<std::string> child_variables(const fs::path& run) {
  return {"PAVO_CONNECT_NATIVE_RUN=" + run.native(), "PAVO_WRITE_PROFILE_ID=" + std::string(kProfileId),
          "PAVO_WRITE_CONNECTION_ID=" + kConnectionId, "PAVO_WRITE_BROKER_SOCKET=" + (run / "write.sock").native(),
          "PAVO_VELLUM_BROKER_SOCKET=" + (run / "vellum.sock").native()};
}

// The tunnel client's command line for `run`, naming `child` in child mode.
std::vector<std::string> tunnel_command(const fs::path& tunnel, const fs::path& run, const fs::path& child) {
  // Shorter than the driver's own command line, which also carries the control-plane options. The
  // health socket names the run and the MCP command names the application copy, which is what
  // chain recognition reads.
  return {tunnel.native(), "run", "--health.unix-socket", (run / "health.sock").native(), "--mcp.command",
          quoted_child(child)};
}

// `command` under `env -i` with exactly `variables`, in a session of its own.
pid_t start_clean(const std::vector<std::string>& variables, const std::vector<std::string>& command) {
  // env replaces itself with the command, so the returned pid becomes the command's own and its
  // parent is this test process.
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  argv.insert(argv.end(), variables.begin(), variables.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return testing::start_child(argv, true);
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Follows the shell's convention for signals: a process ended by SIGKILL, number 9, gives 137.
  // The -1 above stands for a pid that is no child of this process.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A run directory that outlives the lease (as an orphan's does).
fs::path detached_run_directory() {
  auto run = native_driver::RunDirectory::create();
  if (!run) throw std::runtime_error("run directory");
  // Without this the directory would be removed when `run` goes out of scope. The lease is
  // released at that point either way.
  run->keep_on_drop();
  return run->path();
}

// Whatever of an application's chains a test leaves running (a failed
// assertion returns early) is killed when the test ends.
struct ChainsKilledAtEnd {
  fs::path tunnel;
  ~ChainsKilledAtEnd() {
    // The negated pid addresses the whole group, so a child and tool server under the tunnel
    // client end with it. This relies on the client leading its own group.
    for (pid_t pid : running(tunnel)) ::kill(-pid, SIGKILL);
  }
};

struct ReapingSubreaperScope {
  // Orphaned descendants are handed to this process and not to init, so the tests can see them as
  // children and reap them.
  ReapingSubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ReapingSubreaperScope() {
    testing::reap_exited_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// A chain whose starting application is gone: a shell starts the tunnel
// client in a session of its own and exits, so the client is handed to this
// process (a subreaper), which runs no executable that the chain names.
pid_t start_orphan(const testing::AppFolder& app, const fs::path& run) {
  // "sh" fills $0, so "$@" is everything after it and the arguments need no quoting inside the
  // script. The & lets the shell exit at once while the client lives on in its new session.
  std::vector<std::string> argv = {"/bin/sh", "-c", "/usr/bin/setsid \"$@\" & exit 0", "sh", "/usr/bin/env", "-i"};
  for (const auto& v : child_variables(run)) argv.push_back(v);
  for (const auto& a : tunnel_command(app.root() / "tunnel/tunnel-client-runtime", run, app.executable()))
    argv.push_back(a);
  const pid_t shell = testing::start_child(argv, false);
  // Once the shell has been reaped, the client has lost its first parent and belongs to this
  // process.
  EXPECT_EQ(exit_status(shell), 0);
  std::vector<pid_t> tunnels;
  EXPECT_TRUE(testing::eventually([&] {
    // setsid and env run first under the same pid, so the scan matches only after the tunnel
    // client has been executed.
    tunnels = running(app.root() / "tunnel/tunnel-client-runtime");
    return !tunnels.empty();
  }));
  // With several clients running this could be another one's pid, so a test that starts two
  // orphans ignores the result and scans by itself.
  return tunnels.empty() ? -1 : tunnels.front();
}

void kill_group_and_reap(pid_t pid) {
  // The guard matters because start_orphan can return -1: negated, that would name process 1, and
  // 0 would name this process's own group.
  if (pid > 0) ::kill(-pid, SIGKILL);
  // A killed client stays a zombie until it is reaped, and zombies do not count as live members,
  // so this wait can finish before the reaping below.
  ASSERT_TRUE(testing::eventually([&] { return native_driver::group_has_live_members(pid) == false; }));
  testing::reap_exited_children();
}

TEST(Chain, StartsReadyWithExactCommandsAndEnvironmentsAndStops) {
  testing::TempDir dir;
  testing::TempDir report;
  testing::ProfileFixture profile;
  // Handed to the tool server through its scenario and expected back unchanged, first from the
  // driver and later from the inspection functions.
  const Json observations = Json::array({{{"tool_name", "vellum_read"}, {"observed_at_ms", 1}}});
  const auto app = testing::make_chain_folder(dir.path(), "app", {"report " + report.path().native()},
                                              {{"relay", true}, {"tool_observations", observations}});
  auto log = std::make_shared<testing::BrokerLog>();
  NativeDriver driver({profile.keychain, testing::stand_in_brokers(log), app.executable()});

  auto prepared = driver.prepare();
  ASSERT_TRUE(prepared.has_value()) << code(prepared.error());
  // The run path and connection id are copied out now, because spawn takes `prepared` by move.
  const fs::path run = prepared->run.path();
  const std::string connection = prepared->connection_id;
  EXPECT_EQ(connection.size(), 64u);
  auto process = driver.spawn(std::move(*prepared));
  ASSERT_TRUE(process.has_value()) << code(process.error());
  auto readiness = settle(driver, *process);
  ASSERT_TRUE(readiness.has_value()) << code(readiness.error());
  ASSERT_EQ(*readiness, NativeReadiness::ready);
  EXPECT_EQ(process->tool_observations(), observations);

  // The tunnel client: its arguments, exactly six variables, the resources
  // root as working folder, umask 077.
  const fs::path root = app.root();
  // The key's value must not appear here, since other processes can read a command line: the
  // argument names the variable that holds it.
  EXPECT_EQ(testing::read_list(report.path() / "tunnel-argv"),
            (std::vector<std::string>{(root / "tunnel/tunnel-client-runtime").native(), "run",
                                      "--control-plane.base-url", native_driver::control_plane_url(),
                                      "--control-plane.initial-poll-timeout", "5s", "--control-plane.tunnel-id",
                                      profile.profile.tunnel_id, "--control-plane.api-key",
                                      "env:CONTROL_PLANE_API_KEY", "--health.unix-socket",
                                      (run / "health.sock").native(), "--mcp.command",
                                      quoted_child(app.executable())}));
  // Items are compared in order, so a variable that is added, dropped or moved fails the test as
  // surely as a wrong value.
  EXPECT_EQ(testing::read_list(report.path() / "tunnel-env"),
            (std::vector<std::string>{"CONTROL_PLANE_API_KEY=" + profile.api_key,
                                      "PAVO_CONNECT_NATIVE_RUN=" + run.native(),
                                      "PAVO_WRITE_PROFILE_ID=" + profile.profile.profile_id,
                                      "PAVO_WRITE_CONNECTION_ID=" + connection,
                                      "PAVO_WRITE_BROKER_SOCKET=" + (run / "write.sock").native(),
                                      "PAVO_VELLUM_BROKER_SOCKET=" + (run / "vellum.sock").native()}));
  // The mask is reported in decimal: octal 077 is 7 * 8 + 7 = 63.
  EXPECT_EQ(testing::read_list(report.path() / "tunnel-state"), (std::vector<std::string>{root.native(), "63"}));

  // The tool server, started by child mode: the interpreter's arguments,
  // exactly seven variables and never the key, the same folder and mask.
  const Json server = diagnostics(run);
  // Stops here when the server could not be asked, since diagnostics then gives a null value and
  // the lookups below would say nothing useful.
  ASSERT_TRUE(server.is_object());
  // With -c, the two paths become sys.argv[1] and sys.argv[2]. Isolated mode keeps the script's
  // folder off the module path, so the inline program inserts it, and -B keeps Python from writing
  // bytecode files among the resources.
  EXPECT_EQ(server["argv"], Json::array({(root / "python/bin/python3.13").native(), "-I", "-B", "-c",
                                         "import runpy,sys; sys.path.insert(0,sys.argv[1]); "
                                         "runpy.run_path(sys.argv[2],run_name='__main__')",
                                         (root / "MCP/core").native(), (root / "MCP/core/stdio_server.py").native()}));
  // The API key is absent although the tunnel client had it, so child mode passes on a chosen set
  // of variables and not its own environment. HOME is the password database's, not the test's
  // temporary one.
  EXPECT_EQ(server["environment"],
            Json::array({"PAVO_CONNECT_NATIVE_RUN=" + run.native(), "HOME=" + password_home(),
                         "PAVO_MCP_DIAGNOSTIC_SOCKET=" + (run / "mcp.sock").native(),
                         "PAVO_WRITE_PROFILE_ID=" + profile.profile.profile_id,
                         "PAVO_WRITE_CONNECTION_ID=" + connection,
                         "PAVO_WRITE_BROKER_SOCKET=" + (run / "write.sock").native(),
                         "PAVO_VELLUM_BROKER_SOCKET=" + (run / "vellum.sock").native()}));
  EXPECT_EQ(server["cwd"], root.native());
  EXPECT_EQ(server["umask"], 63);

  // Both brokers were started with the run's values, and the tool server's
  // calls passed their peer rule.
  EXPECT_EQ(server["relay"], Json({{"write", R"({"ok":true})"}, {"vellum", R"({"ok":true})"}}));
  {
    std::lock_guard lock(log->mutex);
    // Exactly one start for each broker; a retry would show up as a third entry.
    ASSERT_EQ(log->starts.size(), 2u);
    for (const auto& start : log->starts) {
      EXPECT_EQ(start.run_dir, run);
      EXPECT_EQ(start.tunnel_pid, process->tunnel_pid());
      EXPECT_EQ(start.profile_id, profile.profile.profile_id);
      EXPECT_EQ(start.connection_id, connection);
      EXPECT_EQ(start.python, root / "python/bin/python3.13");
    }
    // A multiset, because the order in which the two brokers log their callers is not fixed, while
    // a repeated call must still be noticed.
    EXPECT_EQ(std::multiset<std::string>(log->accepted.begin(), log->accepted.end()),
              (std::multiset<std::string>{"vellum", "write"}));
    EXPECT_TRUE(log->refused.empty());
  }

  // While the run holds the lease, recovery leaves the chain alone; the
  // foreign-chain check sees it; another copy could read its observations,
  // this copy reads nothing there.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  // Probing again shows that the recovery call did not merely succeed but left every part of the
  // chain running.
  EXPECT_EQ(driver.readiness(*process), NativeReadiness::ready);
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::present);
  // PAVO_EXECUTABLE_PATH plays the other copy of the application, since its path differs from the
  // executable that this chain names.
  EXPECT_EQ(native_driver::active_connector_tool_observations(PAVO_EXECUTABLE_PATH).value(),
            std::optional<Json>(observations));
  EXPECT_EQ(native_driver::active_connector_tool_observations(app.executable()).value(), std::nullopt);

  const pid_t tunnel = process->tunnel_pid();
  EXPECT_TRUE(driver.stop(*process, std::chrono::milliseconds(100)).has_value());
  EXPECT_FALSE(fs::exists(run));
  EXPECT_TRUE(process->tunnel().reaped());
  errno = 0;
  // -1 means that the pid is no longer a child, so the driver has reaped it. A client still
  // running would give 0, and an unreaped one its pid.
  EXPECT_EQ(::waitpid(tunnel, nullptr, WNOHANG), -1);
  {
    std::lock_guard lock(log->mutex);
    // The flags can be read after the brokers have stopped because the log shares their ownership.
    for (const auto& broker : log->running) EXPECT_FALSE(*broker);
  }
  EXPECT_TRUE(testing::eventually([] { return native_driver::foreign_chain() == native_driver::ForeignChain::none; }));
  // Stopping again, even without any grace period, must succeed, so that callers need not track
  // whether a chain was already stopped.
  EXPECT_TRUE(driver.stop(*process, std::chrono::milliseconds(0)).has_value());
}

// One folder serves three scenarios in turn. Each round ends with a full stop, since the next
// prepare needs the lease and no foreign chain may remain.
TEST(Chain, StaysPendingWhileTheTunnelClientIsNotReady) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  for (const std::string scenario : {"readyz 503", "metrics stale", "metrics ahead"}) {
    testing::set_scenarios(app, {scenario}, Json::object());
    auto log = std::make_shared<testing::BrokerLog>();
    NativeDriver driver({profile.keychain, testing::stand_in_brokers(log), app.executable()});
    auto prepared = driver.prepare();
    ASSERT_TRUE(prepared.has_value()) << scenario;
    const fs::path run = prepared->run.path();
    auto process = driver.spawn(std::move(*prepared));
    ASSERT_TRUE(process.has_value()) << scenario;
    // Once the tool server listens, only the tunnel client holds it back.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "mcp.sock"); })) << scenario;
    // Several probes, because a single pending answer would not show that the state holds once
    // everything else is up.
    for (int probe = 0; probe < 3; ++probe) EXPECT_EQ(driver.readiness(*process), NativeReadiness::pending) << scenario;
    // A broker whose thread ended fails the chain.
    {
      // running() reads this shared flag, so clearing it makes the last started broker look ended
      // to the driver while its thread is in fact still serving.
      std::lock_guard lock(log->mutex);
      *log->running.back() = false;
    }
    EXPECT_EQ(error_of(driver.readiness(*process)), SupervisorError::readiness_failed);
    // The failed probe has not torn anything down: the chain still has to be stopped, and a broker
    // that looks ended does not prevent it.
    EXPECT_TRUE(driver.stop(*process, std::chrono::nanoseconds(0)).has_value()) << scenario;
  }
}

TEST(Chain, ChildModeRefusalReachesReadinessThroughTheRecord) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  struct Case {
    std::string env;
    // Holds either a readiness or an error, so one comparison covers both a refusal that left a
    // record and a bare exit.
    std::expected<NativeReadiness, SupervisorError> want;
  };
  // The first id has the right length but uppercase letters, which child mode refuses after
  // accepting the run directory, so it can leave a record there. In the second the directory
  // itself is refused, and there is nowhere to write one.
  const Case cases[] = {
      {"PAVO_WRITE_CONNECTION_ID=" + std::string(64, 'C'),
       std::unexpected(SupervisorError::process_ownership_unconfirmed)},
      // A run directory that fails its check leaves no record: just an exit.
      {"PAVO_CONNECT_NATIVE_RUN=/tmp", NativeReadiness::exited},
  };
  for (const Case& c : cases) {
    testing::set_scenarios(app, {"env " + c.env}, Json::object());
    NativeDriver driver({profile.keychain, testing::stand_in_brokers(std::make_shared<testing::BrokerLog>()),
                         app.executable()});
    // value() throws when prepare fails, which ends the test at the case that broke.
    auto process = driver.spawn(driver.prepare().value());
    ASSERT_TRUE(process.has_value());
    // After the exit: a probe racing the tunnel client's exit may meet a
    // connection it closed, which is a failure of its own.
    ASSERT_TRUE(testing::eventually([&] { return process->tunnel().exited() == true; }));
    EXPECT_EQ(driver.readiness(*process), c.want) << c.env;
    // An exited tunnel client is still the driver's to reap and its run directory to remove, so
    // stop is required and must succeed. It also frees the lease for the next case.
    EXPECT_TRUE(driver.stop(*process, std::chrono::nanoseconds(0)).has_value());
  }
}

TEST(ChildMode, EveryRefusalExitsWith78AndRecordsFromTheRunDirectoryOn) {
  testing::TempDir dir;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  // A second complete copy, whose tunnel client is genuine but belongs to a different application
  // folder than the child.
  const auto other = testing::make_chain_folder(dir.path(), "other");
  // One directory is shared by all cases, so each must leave it as it found it.
  auto run = native_driver::RunDirectory::create();
  ASSERT_TRUE(run.has_value());
  const fs::path tunnel = app.root() / "tunnel/tunnel-client-runtime";
  const std::vector<std::string> good = child_variables(run->path());
  auto with = [&](std::string_view name, const std::string& value) {
    std::vector<std::string> variables;
    // The "=" is part of the match, so a variable whose name merely begins with `name` stays.
    for (const auto& v : good)
      if (!v.starts_with(std::string(name) + "=")) variables.push_back(v);
    // An empty value means removal and nothing is appended, which is how `without` is built on
    // `with`.
    if (!value.empty()) variables.push_back(std::string(name) + "=" + value);
    return variables;
  };
  auto without = [&](std::string_view name) { return with(name, ""); };
  // Never created: its name has the right form, so the case turns on the socket lying outside the
  // run and not on a malformed path.
  fs::path other_run = tmp() / "pavo-connect-zzzzzz";

  struct Case {
    std::string name;
    std::vector<std::string> variables;
    std::vector<std::string> command;
    std::optional<SupervisorError> record;
  };
  const std::string flag = "--pavo-connect-mcp-child";
  // Each case departs from a valid start in one respect. The first three fail before there is an
  // accepted run directory and so expect no record. Commands that name the executable directly
  // make this test the parent; the others go through a tunnel client, so that the parent check
  // passes and the variables are reached.
  const std::vector<Case> cases = {
      {"one argument too many", good, {app.executable().native(), flag, "extra"}, std::nullopt},
      {"no run directory", without("PAVO_CONNECT_NATIVE_RUN"), {app.executable().native(), flag}, std::nullopt},
      {"run directory outside /tmp", with("PAVO_CONNECT_NATIVE_RUN", dir.path().native()),
       {app.executable().native(), flag}, std::nullopt},
      {"parent is not a tunnel client", good, {app.executable().native(), flag},
       SupervisorError::process_ownership_unconfirmed},
      {"another copy's tunnel client", good,
       tunnel_command(other.root() / "tunnel/tunnel-client-runtime", run->path(), app.executable()),
       SupervisorError::process_ownership_unconfirmed},
      {"uppercase connection id", with("PAVO_WRITE_CONNECTION_ID", std::string(64, 'A')),
       tunnel_command(tunnel, run->path(), app.executable()), SupervisorError::process_ownership_unconfirmed},
      {"short profile id", with("PAVO_WRITE_PROFILE_ID", "abc"), tunnel_command(tunnel, run->path(), app.executable()),
       SupervisorError::process_ownership_unconfirmed},
      {"missing broker variable", without("PAVO_VELLUM_BROKER_SOCKET"),
       tunnel_command(tunnel, run->path(), app.executable()), SupervisorError::process_ownership_unconfirmed},
      {"write socket of another run", with("PAVO_WRITE_BROKER_SOCKET", (other_run / "write.sock").native()),
       tunnel_command(tunnel, run->path(), app.executable()), SupervisorError::process_ownership_unconfirmed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_status(start_clean(c.variables, c.command)), 78) << c.name;
    // Taking the record also removes it, so the next case starts without one and cannot pass on a
    // leftover.
    EXPECT_EQ(native_driver::take_child_error(run->path()).value(), c.record) << c.name;
    // A tunnel client leaves its socket behind, and the next one could not bind to a path that
    // exists. Removing an absent file is no error, as after the direct starts.
    fs::remove(run->path() / "health.sock");
  }

  // A record already there stays: the reader sees the first failure.
  native_driver::write_child_error(run->path(), SupervisorError::profile_invalid);
  // This start would record process_ownership_unconfirmed, as its parent is the test; the reader
  // below must still get profile_invalid.
  EXPECT_EQ(exit_status(start_clean(good, {app.executable().native(), flag})), 78);
  EXPECT_EQ(native_driver::take_child_error(run->path()).value(), SupervisorError::profile_invalid);
}

TEST(Chain, TheKeyReachesTheTunnelClientWithoutACopyLeftInFreedMemory) {
  if (!testing::FreedSecretWatch::available()) GTEST_SKIP() << "needs the sanitizer's allocator";
  testing::TempDir dir;
  testing::ProfileFixture profile;
  // With "child none" the client starts no child, so the chain has no tool server. That is enough
  // for tests about the client, the brokers and cleanup.
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  NativeDriver driver({profile.keychain, testing::stand_in_brokers(std::make_shared<testing::BrokerLog>()),
                       app.executable()});
  // Created after the fixture has stored the key, so copies freed during setup are not counted and
  // those of prepare, spawn and stop are.
  testing::FreedSecretWatch watch(profile.api_key);
  auto prepared = driver.prepare();
  ASSERT_TRUE(prepared.has_value());
  auto process = driver.spawn(std::move(*prepared));
  ASSERT_TRUE(process.has_value());
  EXPECT_TRUE(driver.stop(*process, std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(watch.freed_with_secret(), 0u);
}

TEST(Chain, SpawnCleansUpWhenABrokerCannotStart) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  // The write broker starts first, so its failure leaves no broker behind, while a failure of the
  // second one leaves the first to be stopped.
  for (bool vellum_fails : {false, true}) {
    auto log = std::make_shared<testing::BrokerLog>();
    log->fail_write = !vellum_fails;
    log->fail_vellum = vellum_fails;
    NativeDriver driver({profile.keychain, testing::stand_in_brokers(log), app.executable()});
    auto prepared = driver.prepare();
    ASSERT_TRUE(prepared.has_value());
    const fs::path run = prepared->run.path();
    auto process = driver.spawn(std::move(*prepared));
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(error_of(process), SupervisorError::resources_invalid);
    // The handle never reached the caller, so nobody else could remove the directory: spawn has to
    // do it before returning.
    EXPECT_FALSE(fs::exists(run));
    std::lock_guard lock(log->mutex);
    // The first entry is the write broker's in both rounds, as a start is logged even when it then
    // fails. Its tunnel pid is the one way to reach the client here.
    ASSERT_FALSE(log->starts.empty());
    // The tunnel client was stopped and reaped; a started write broker ended.
    EXPECT_EQ(::waitpid(log->starts.front().tunnel_pid, nullptr, WNOHANG), -1);
    // Refused starts never register a flag: 0 when the write broker fails, 1 when the other one
    // does.
    EXPECT_EQ(log->running.size(), vellum_fails ? 1u : 0u);
    for (const auto& broker : log->running) EXPECT_FALSE(*broker);
  }
  // The lease was released with the directory.
  EXPECT_TRUE(native_driver::RunDirectory::create().has_value());
}

TEST(Chain, ABrokerFailureWithoutAConfirmedTunnelStopIsCleanupUnconfirmed) {
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  // The write broker's start kills and reaps the tunnel client behind the
  // driver's back, so its stop can no longer be confirmed.
  native_driver::BrokerOperations brokers;
  // Runs inside spawn, after the tunnel client has started, so start.tunnel_pid is a child of this
  // process that can be waited for here.
  brokers.start_write = [](const native_driver::BrokerStart& start)
      -> std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> {
    ::kill(-start.tunnel_pid, SIGKILL);
    ::waitpid(start.tunnel_pid, nullptr, 0);
    return std::unexpected(SupervisorError::resources_invalid);
  };
  brokers.start_vellum = [](const native_driver::BrokerStart&)
      -> std::expected<std::unique_ptr<native_driver::BrokerHandle>, SupervisorError> {
    // Fails the test if called at all: after the first broker's error, spawn must go to cleanup
    // and not on to the next start.
    ADD_FAILURE() << "the ledger broker starts only after the write broker";
    return std::unexpected(SupervisorError::resources_invalid);
  };
  NativeDriver driver({profile.keychain, brokers, app.executable()});
  auto prepared = driver.prepare();
  ASSERT_TRUE(prepared.has_value());
  const fs::path run = prepared->run.path();
  auto process = driver.spawn(std::move(*prepared));
  ASSERT_FALSE(process.has_value());
  // The broker's own resources_invalid is replaced, because a client that may still be running
  // matters more to the caller than why the start failed.
  EXPECT_EQ(error_of(process), SupervisorError::cleanup_unconfirmed);
  // The directory stays for a later recovery; the lease went with the run.
  EXPECT_TRUE(fs::exists(run));
  // The group is in fact dead, so cleanup by path can confirm that and remove the directory that
  // spawn had to keep.
  EXPECT_TRUE(native_driver::cleanup_orphaned_run(run).has_value());
  EXPECT_FALSE(fs::exists(run));
  EXPECT_TRUE(native_driver::RunDirectory::create().has_value());
}

// The cases supply one thing after another, profile, key, resources and lease, so each error comes
// from the first thing still absent.
TEST(Chain, PrepareAnswersWhatIsMissing) {
  testing::TempDir dir;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  {
    testing::TempHome home;
    // Empty broker operations are enough here, because brokers are started by spawn and prepare
    // never calls them.
    NativeDriver driver({std::make_shared<keychain_store::MemoryBackend>(), {}, app.executable()});
    EXPECT_EQ(error_of(driver.prepare()), SupervisorError::profile_missing);
  }
  testing::ProfileFixture profile;
  // The profile now exists, but this keyring is a new, empty one and not the fixture's.
  EXPECT_EQ(error_of(NativeDriver({std::make_shared<keychain_store::MemoryBackend>(), {}, app.executable()}).prepare()),
            SupervisorError::credentials_unavailable);
  EXPECT_EQ(error_of(NativeDriver({profile.keychain, {}, fs::path(PAVO_EXECUTABLE_PATH)}).prepare()),
            SupervisorError::resources_invalid);
  {
    // A held lease alone counts as a foreign chain, although no tunnel client is running. The
    // block releases it before the next case.
    auto held = native_driver::RunDirectory::create();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(error_of(NativeDriver({profile.keychain, {}, app.executable()}).prepare()),
              SupervisorError::foreign_chain_present);
  }
  // A changed resource fails the integrity check.
  testing::write_file(app.root() / "MCP/core/session_state.py", "changed");
  // The file was changed without rewriting the manifest, unlike set_scenarios, which always
  // updates both.
  EXPECT_EQ(error_of(NativeDriver({profile.keychain, {}, app.executable()}).prepare()),
            SupervisorError::resources_invalid);
}

TEST(Recovery, StopsARealOrphanAndRemovesItsRunDirectory) {
  // Declared first and so destroyed last: processes killed by the later guards can then still be
  // reaped by this one.
  ReapingSubreaperScope subreaper;
  testing::TempDir dir;
  testing::TempHome home;
  const auto app = testing::make_chain_folder(dir.path(), "app");
  // Destroyed before `dir`, so the clients are found by the path of their executable while that
  // file still exists.
  const ChainsKilledAtEnd cleanup{app.root() / "tunnel/tunnel-client-runtime"};
  const fs::path run = detached_run_directory();
  const pid_t tunnel = start_orphan(app, run);
  ASSERT_GT(tunnel, 0);
  // The tool server creates this socket, so the whole chain is up by now and recovery has more
  // than the client to stop.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "mcp.sock"); }));
  auto parent = native_driver::process_parent(tunnel);
  // Being handed to this process is what makes the client an orphan: its parent is alive but is
  // not the executable that the chain names.
  EXPECT_EQ(parent.value(), ::getpid());

  auto candidate = native_driver::orphaned_pavo_chain(tmp());
  // Two separate answers: the scan was conclusive, and it found a chain.
  ASSERT_TRUE(candidate.has_value() && candidate->has_value());
  EXPECT_EQ((*candidate)->pid, tunnel);
  EXPECT_EQ((*candidate)->run_dir, run);
  // Another copy of the application may read the orphan's observations.
  EXPECT_EQ(native_driver::active_connector_tool_observations(PAVO_EXECUTABLE_PATH).value(),
            std::optional<Json>(Json()));

  // Needs no pid or path: it repeats the scan, stops the group it finds and then removes the run
  // directory.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(native_driver::group_has_live_members(tunnel), false);
  // Recovery cannot reap a process for its parent. Here this process is the parent, and the
  // client's pid lasts as a zombie until this call, so the check for `gone` comes after it.
  testing::reap_exited_children();
  EXPECT_EQ(native_driver::process_live(tunnel), native_driver::Liveness::gone);
  EXPECT_EQ(native_driver::orphaned_pavo_chain(tmp()).value(), std::nullopt);
  // With nothing left to recover the call still succeeds, so it can be made before every start.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
}

TEST(Recovery, StrayFileKeepsTheDirectoryAfterTheGroupIsStopped) {
  ReapingSubreaperScope subreaper;
  testing::TempDir dir;
  testing::TempHome home;
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  const ChainsKilledAtEnd cleanup{app.root() / "tunnel/tunnel-client-runtime"};
  const fs::path run = detached_run_directory();
  const pid_t tunnel = start_orphan(app, run);
  ASSERT_GT(tunnel, 0);
  // Without a child there is no mcp.sock, so the client's own socket shows that it is up.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "health.sock"); }));
  testing::write_file(run / "stray", "x");
  auto recovered = native_driver::recover_orphaned_current_chain();
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(error_of(recovered), SupervisorError::cleanup_unconfirmed);
  // The failure concerns the directory alone: the processes are stopped before the files are
  // looked at.
  EXPECT_EQ(native_driver::group_has_live_members(tunnel), false);
  EXPECT_TRUE(fs::exists(run / "stray"));
  // Even the known socket stays, so the unknown file is noticed before anything is deleted and not
  // halfway through.
  EXPECT_TRUE(fs::exists(run / "health.sock"));
  fs::remove_all(run);
  // A directory that is already gone counts as cleaned up.
  EXPECT_TRUE(native_driver::cleanup_orphaned_run(run).has_value());
}

TEST(Recovery, RemovesTheEmptyRunDirectoriesThatNothingHolds) {
  testing::TempHome home;
  // A run directory as a process killed while it held it leaves it (made,
  // lease released), and beside it what a sweep must leave alone.
  const fs::path abandoned = detached_run_directory();
  const fs::path holding_a_file = detached_run_directory();
  // Not empty, so it could hold something that a later recovery or a person needs.
  testing::write_file(holding_a_file / "stray", "x");
  const fs::path open_to_others = detached_run_directory();
  // Run directories are private, so one with mode 0755 does not pass for one of them.
  ASSERT_EQ(::chmod(open_to_others.c_str(), 0755), 0);
  // Run names end in exactly six characters; the seventh makes this a different name with the same
  // beginning.
  const fs::path longer_name = abandoned.native() + "x";
  ASSERT_EQ(::mkdir(longer_name.c_str(), 0700), 0);
  // A link named like a run directory, to an empty private folder.
  testing::TempDir elsewhere;
  const fs::path link_target = elsewhere.path() / "empty";
  ASSERT_EQ(::mkdir(link_target.c_str(), 0700), 0);
  // Created and removed at once to get a valid, unused name, which the link then takes.
  const fs::path link = detached_run_directory();
  ASSERT_EQ(::rmdir(link.c_str()), 0);
  fs::create_directory_symlink(link_target, link);
  std::vector<fs::path> kept = {holding_a_file, open_to_others, longer_name, link};
  // Giving a directory to another user needs root, so this case is added just when the tests run
  // as root.
  if (::geteuid() == 0) {
    const fs::path foreign = detached_run_directory();
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  // While a run holds the lease (this process's, or another's between its
  // mkdtemp and its start) nothing is touched.
  {
    // The block ends the lease, and with it the held directory, before another process takes its
    // turn.
    auto held = native_driver::RunDirectory::create();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
    EXPECT_TRUE(fs::exists(held->path()));
    EXPECT_TRUE(fs::exists(abandoned));
  }
  // flock and the sleep it starts share a new session, so one signal to the group ends both. Both
  // have the lock file open.
  const pid_t holder = testing::start_child(
      {"/usr/bin/flock", "-x", native_driver::lease_path(tmp()).native(), "/bin/sleep", "60"}, true);
  // Waits until the lease can no longer be had, since the new process needs a moment to lock it
  // and a recovery before that would sweep.
  ASSERT_TRUE(testing::eventually([] {
    return !native_driver::acquire_lease(native_driver::lease_path(tmp()), native_driver::LeaseUse::sweep);
  }));
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  EXPECT_TRUE(fs::exists(abandoned));
  ::kill(-holder, SIGKILL);
  EXPECT_EQ(exit_status(holder), 128 + SIGKILL);
  // The holder's child lets go of the lease once it has exited as well.
  ASSERT_TRUE(testing::eventually([] {
    return native_driver::acquire_lease(native_driver::lease_path(tmp()), native_driver::LeaseUse::sweep).has_value();
  }));

  // The lease is free now and the directories are unchanged, so the lease alone accounts for the
  // different result.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  EXPECT_FALSE(fs::exists(abandoned));
  // symlink_status looks at the link itself; fs::exists on the plain path would follow it and miss
  // a removed link for the wrong reason.
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(fs::exists(link_target));
  EXPECT_TRUE(fs::exists(holding_a_file / "stray"));
  // For the symlink this removes the link and leaves its target alone.
  for (const fs::path& path : kept) fs::remove_all(path);
}

TEST(Recovery, TwoChainsCannotBeToldApartAndAForeignChainRefusesASpawn) {
  ReapingSubreaperScope subreaper;
  testing::TempDir dir;
  testing::ProfileFixture profile;
  const auto app = testing::make_chain_folder(dir.path(), "app", {"child none"});
  const ChainsKilledAtEnd cleanup{app.root() / "tunnel/tunnel-client-runtime"};
  std::vector<fs::path> runs;
  std::vector<pid_t> tunnels;
  for (int i = 0; i < 2; ++i) {
    std::string name = (tmp() / "pavo-connect-XXXXXX").native();
    // mkdtemp replaces the six X in place, so `name` holds the final path afterwards.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    runs.emplace_back(name);
    // Waiting for one more than before makes sure that each client is really running before the
    // next is started or the list is taken.
    const auto before = running(app.root() / "tunnel/tunnel-client-runtime");
    start_orphan(app, runs.back());
    ASSERT_TRUE(testing::eventually(
        [&] { return running(app.root() / "tunnel/tunnel-client-runtime").size() == before.size() + 1; }));
  }
  // The scan's order need not match `runs`, so from here the pids are not paired with directories.
  tunnels = running(app.root() / "tunnel/tunnel-client-runtime");
  ASSERT_EQ(tunnels.size(), 2u);

  // Choosing one of two candidates could stop the wrong chain, so the scan reports that it cannot
  // decide, and the recovery and observation calls below pass the same error on.
  auto scanned = native_driver::orphaned_pavo_chain(tmp());
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(error_of(scanned), SupervisorError::foreign_chain_check_unconfirmed);
  auto recovered = native_driver::recover_orphaned_current_chain();
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(error_of(recovered), SupervisorError::foreign_chain_check_unconfirmed);
  auto observed = native_driver::active_connector_tool_observations(PAVO_EXECUTABLE_PATH);
  ASSERT_FALSE(observed.has_value());
  EXPECT_EQ(error_of(observed), SupervisorError::foreign_chain_check_unconfirmed);
  // Nothing was touched.
  for (pid_t pid : tunnels) EXPECT_EQ(native_driver::process_live(pid), native_driver::Liveness::alive);

  // With one chain left, the spawn's own check finds it.
  NativeDriver driver({profile.keychain, testing::stand_in_brokers(std::make_shared<testing::BrokerLog>()),
                       app.executable()});
  auto prepared = driver.prepare();
  // Succeeds with two chains running: prepare looks at the lease, which orphans do not hold, and
  // the processes are scanned in spawn.
  ASSERT_TRUE(prepared.has_value());
  // Leaves exactly one chain, so the scan has a definite answer and spawn reports
  // foreign_chain_present and not the undecided error.
  kill_group_and_reap(tunnels[1]);
  auto spawned = driver.spawn(std::move(*prepared));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(error_of(spawned), SupervisorError::foreign_chain_present);

  kill_group_and_reap(tunnels[0]);
  // The groups were killed directly, without recovery, so their directories are still there.
  for (const auto& run : runs) fs::remove_all(run);
}

TEST(ForeignChain, HomeSocketAndConnectorLikeProcesses) {
  testing::TempDir dir;
  testing::TempHome home;
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::none);
  const fs::path diagnostics = home.path() / ".corvana/pavo-connect/diagnostics";
  fs::create_directories(diagnostics);
  const fs::path socket = diagnostics / "mcp.sock";

  // A regular file where a socket belongs cannot be connected to, but its presence is no proof of
  // absence either, hence `undecided`.
  testing::write_file(socket, "");
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::undecided);
  fs::remove(socket);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL is not copied; the zeroed address already has it.
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Bound, nobody listening: refused, so the process scan decides.
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::none);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Nobody accepts, yet the connection succeeds, because the kernel completes it into the backlog.
  // That alone decides, without a matching process.
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::present);
  ::close(fd);
  // Closing the descriptor leaves the file in place. With it gone, the next result can come from
  // the process scan alone.
  fs::remove(socket);

  // A program named like a tunnel client, from anywhere.
  fs::copy_file(PAVO_TUNNEL_STAND_IN_PATH, dir.path() / "tunnel-client");
  testing::write_file(dir.path() / "scenario", "child none\n");
  const fs::path run = dir.path() / "run";
  fs::create_directory(run);
  // Neither a run directory's name nor a usable MCP command is given, so the process could not be
  // recovered as a chain, but it must still count as a foreign one.
  const pid_t pid = testing::start_child({(dir.path() / "tunnel-client").native(), "--health.unix-socket",
                                          (run / "health.sock").native(), "--mcp.command", "x"},
                                         true);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "health.sock"); }));
  EXPECT_EQ(native_driver::foreign_chain(), native_driver::ForeignChain::present);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(SetupGuard, HoldsTheLeaseOrRefusesWhileAForeignChainRuns) {
  testing::TempDir dir;
  testing::TempHome home;
  {
    auto guard = native_driver::setup_guard();
    ASSERT_TRUE(guard.has_value()) << code(guard.error());
    // The guard holds the same lease that a run needs, so no chain can start while setup is under
    // way.
    EXPECT_EQ(error_of(native_driver::RunDirectory::create()), SupervisorError::foreign_chain_present);
  }
  // A longer name than in the previous test, which must be recognised as a tunnel client too.
  fs::copy_file(PAVO_TUNNEL_STAND_IN_PATH, dir.path() / "tunnel-client-runtime-cloudflared");
  testing::write_file(dir.path() / "scenario", "child none\n");
  const pid_t pid = testing::start_child({(dir.path() / "tunnel-client-runtime-cloudflared").native(),
                                          "--health.unix-socket", (dir.path() / "health.sock").native(),
                                          "--mcp.command", "x"},
                                         true);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir.path() / "health.sock"); }));
  // Counts by name, so a directory left behind by the refused guard would show.
  auto run_directories = [] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(tmp()))
      if (entry.is_directory() && entry.path().filename().native().starts_with("pavo-connect-")) ++count;
    return count;
  };
  const std::size_t before = run_directories();
  // The lease is free here, so the refusal comes from the running process.
  EXPECT_EQ(error_of(native_driver::setup_guard()), SupervisorError::foreign_chain_present);
  EXPECT_EQ(run_directories(), before);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Also shows that the refused attempt gave back the lease, or this one would fail.
  EXPECT_TRUE(native_driver::setup_guard().has_value());
}

TEST(ProcessInspection, ChainRecognitionFromArguments) {
  const fs::path t = tmp();
  const fs::path tunnel = "/opt/pavo/resources/pavo-connect/tunnel/tunnel-client-runtime";
  // The root is what remains after removing /resources/pavo-connect/tunnel/tunnel-client-runtime
  // from the end.
  EXPECT_EQ(native_driver::pavo_bundle_root_from_tunnel(tunnel).value(), "/opt/pavo");
  // In turn: nothing is left as a root, the resources folders are missing, and the path is
  // relative.
  for (const char* bad : {"/resources/pavo-connect/tunnel/tunnel-client-runtime", "/opt/pavo/tunnel-client-runtime",
                          "opt/resources/pavo-connect/tunnel/tunnel-client-runtime"})
    EXPECT_EQ(error_of(native_driver::pavo_bundle_root_from_tunnel(bad)),
              SupervisorError::foreign_chain_check_unconfirmed)
        << bad;

  // Names the executable under the same root, /opt/pavo, that the tunnel path gives; the two have
  // to agree.
  const std::string command = "'/opt/pavo/pavo' --pavo-connect-mcp-child";
  // Six characters follow the prefix, as mkdtemp makes them. The directory need not exist, since
  // the arguments are judged by their text.
  const std::string health = (t / "pavo-connect-a1B2c3/health.sock").native();
  auto args = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), {tunnel.native(), "run"});
    return rest;
  };
  EXPECT_EQ(native_driver::orphan_run_from_arguments(
                t, tunnel, args({"--health.unix-socket", health, "--mcp.command", command}))
                .value(),
            t / "pavo-connect-a1B2c3");
  // Each entry spoils one thing: no MCP command, another copy's executable, a repeated option, an
  // option without its value, a wrong socket name, a folder outside /tmp, a suffix of four
  // characters and an empty socket path.
  const std::vector<std::vector<std::string>> bad = {
      args({"--health.unix-socket", health}),
      args({"--health.unix-socket", health, "--mcp.command", "'/opt/other/pavo' --pavo-connect-mcp-child"}),
      args({"--health.unix-socket", health, "--mcp.command", command, "--mcp.command", command}),
      args({"--health.unix-socket", health, "--mcp.command"}),
      args({"--health.unix-socket", (t / "pavo-connect-a1B2c3/other.sock").native(), "--mcp.command", command}),
      args({"--health.unix-socket", "/var/pavo-connect-a1B2c3/health.sock", "--mcp.command", command}),
      args({"--health.unix-socket", (t / "pavo-connect-a1B2/health.sock").native(), "--mcp.command", command}),
      args({"--health.unix-socket", "", "--mcp.command", command}),
  };
  // Every doubt gives the same error and never "no chain", since a caller would take that as leave
  // to start one.
  for (const auto& arguments : bad)
    EXPECT_EQ(error_of(native_driver::orphan_run_from_arguments(t, tunnel, arguments)),
              SupervisorError::foreign_chain_check_unconfirmed);
}

}  // namespace
}  // namespace pavo
