// Generated application folders that run a real connector chain: the
// tunnel client stand-in and a copy of the system python3 at their places in
// the resources, the tool server stand-in script, a copy of the built
// executable (so child mode runs), the scenario files of both stand-ins and
// a manifest of it all. Beside them: an active profile with its API key, and
// brokers that stand in for the write and ledger brokers with the same peer
// rule, recording what their callers were.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_folder_fixture.h"
#include "connector/native_driver.h"
#include "core/json.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "test_support.h"

namespace pavo::testing {

// An application folder with the two stand-ins; `tunnel_scenario` holds the
// lines of the tunnel client's scenario file, `server_scenario` the tool
// server's scenario.json.
// Its executable is a hard link of `executable`, by default of
// executable_copy().
AppFolder make_chain_folder(const std::filesystem::path& parent, std::string_view name,
                            const std::vector<std::string>& tunnel_scenario = {},
                            const json::Json& server_scenario = json::Json::object(),
                            const std::filesystem::path& executable = {});
// Rewrites both scenario files and the manifest.
void set_scenarios(const AppFolder& app, const std::vector<std::string>& tunnel_scenario,
                   const json::Json& server_scenario);

// The canonical path of the system python3.
std::filesystem::path system_python();

// A temporary home with an active profile and its API key in an in-memory
// keyring.
struct ProfileFixture {
  ProfileFixture();
  TempHome home;
  std::shared_ptr<keychain_store::MemoryBackend> keychain = std::make_shared<keychain_store::MemoryBackend>();
  Profile profile;
  std::string api_key = "pk-live-0123456789abcdef";
};

// What the broker stand-ins saw.
struct BrokerLog {
  std::mutex mutex;
  std::vector<native_driver::BrokerStart> starts;
  std::vector<std::string> accepted;  // "write"/"vellum" per served caller that passed the peer rule
  std::vector<std::string> refused;
  std::vector<std::shared_ptr<std::atomic<bool>>> running;  // per started broker
  bool fail_write = false;
  bool fail_vellum = false;
};

// Broker starts that bind `write.sock` and `vellum.sock` in the run
// directory, serve each caller one frame with {"ok":true} when it is a
// process of this user in the tunnel client's group and session, not the
// tunnel client, running `python` (else {"ok":false,"error":"peer"}).
native_driver::BrokerOperations stand_in_brokers(std::shared_ptr<BrokerLog> log);


// Reaps every exited child of this process without waiting.
void reap_exited_children();

// The NUL-separated items of a file.
std::vector<std::string> read_list(const std::filesystem::path& path);

}  // namespace pavo::testing
