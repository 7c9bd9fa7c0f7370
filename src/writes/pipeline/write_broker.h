// The write socket: `write.sock` in the connector's run directory, through
// which the tool server asks for file writes inside granted projects.
//
// The connector starts one per run, right after it has launched the tunnel
// client, and stops it when the run ends. One thread accepts and serves one
// connection at a time; each connection carries one request and gets one
// answer. Before anything is read the peer must be the tool server: a
// process of this user inside the tunnel client's process group and
// session, not the tunnel client itself, running the expected interpreter.
// A refused peer gets {"ok":false,"error":"write_peer_unverified"} and the
// connection is closed. Otherwise one frame (8-byte big-endian length, at
// most 9 MiB of JSON) carries {"session_principal_id", "request"} (or the
// two values as an array); the caller's identity comes from the profile and
// connection ids fixed at start, never from the request. The answer is one
// compact object, {"ok":true,"result":{...}} or {"ok":false,"error":"code"},
// written without a length, and the connection is closed. A malformed frame
// is answered "write_request_invalid"; a frame cut short gets no answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "connector/supervisor_error.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "writes/write_runtime.h"

namespace pavo {

namespace write_broker {

inline constexpr std::string_view kSocketName = "write.sock";
inline constexpr std::string_view kThreadName = "pavo-write-broker";
inline constexpr std::uint64_t kMaxFrameBytes = 9437184;  // 9 MiB
inline constexpr std::chrono::seconds kIoTimeout{3};

// The frame body: the assistant session and its write.
struct BrokerRequest {
  std::string session_principal_id;
  WriteRequest request;
};

// An object with exactly the two keys, or an array of the two values in this
// order; only white space may follow. Anything else is `request_invalid`,
// and so is a principal id that is not 64 lowercase hex characters.
std::expected<BrokerRequest, WriteError> read_broker_request(std::string_view body);

// The two answers, compact, keys in this order.
std::string success_answer(const WriteResult& result);
std::string failure_answer(std::string_view code);

// What a connection is served with; fixed at start.
struct StreamContext {
  platform::PeerRule peer;  // the tunnel client's pid and the expected executable
  std::string profile_id;
  std::string connection_id;
  platform::Processes* processes = nullptr;
};

// Serves one accepted connection (non-blocking, as accepted) to its end and
// closes it.
void handle_stream(files::UniqueFd connection, const StreamContext& context);

}  // namespace write_broker

class WriteBroker {
 public:
  // Binds `write.sock` in `run_dir` and starts the accept thread. The
  // expected executable is made canonical here; a path that cannot be is a
  // failure. Every failure is `resources_invalid`; the socket file, if one
  // was made, is left for the connector to remove with the run directory.
  // `processes` answers the peer checks (tests may pass a double).
  static std::expected<WriteBroker, SupervisorError> start(const std::filesystem::path& run_dir,
                                                           pid_t tunnel_pid, std::string profile_id,
                                                           std::string connection_id,
                                                           std::filesystem::path expected_executable,
                                                           platform::Processes& processes =
                                                               platform::system_processes());

  WriteBroker(WriteBroker&&) noexcept = default;
  WriteBroker& operator=(WriteBroker&&) = delete;
  WriteBroker(const WriteBroker&) = delete;
  WriteBroker& operator=(const WriteBroker&) = delete;
  // Stops: sets the stop flag and joins the thread, which finishes the
  // connection in progress first.
  ~WriteBroker() = default;

  // The same stop, earlier; later calls do nothing.
  void stop() { server_.stop(); }
  // Whether the accept thread still serves.
  bool running() const { return server_.running(); }

 private:
  explicit WriteBroker(platform::LocalSocketServer server) : server_(std::move(server)) {}
  platform::LocalSocketServer server_;
};

}  // namespace pavo
