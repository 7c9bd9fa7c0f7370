// The local sockets through which the connector's tool server reaches this
// process (the write socket, the ledger socket): a private listening socket
// in the run directory, one thread that accepts and serves one connection at
// a time, the check that the peer is the expected process of the tunnel
// client's session, and the one request frame each connection carries.
//
// The listener is polled: a non-blocking accept every 5 ms while idle, so a
// stop is seen within one poll and no wake-up descriptor is needed. Accepted
// connections start non-blocking, so a refusal written to an unverified peer
// never waits on it; a served connection is switched to blocking with send
// and receive time-outs. Nothing here writes to a closed peer with a signal:
// every send uses MSG_NOSIGNAL.
//
// A request frame is an 8-byte big-endian length N and N bytes of body; the
// answer goes back without a length, and the connection is closed.
//
// The client side (the connector's probes of its chain's sockets) makes
// non-blocking connections and waits on them with an absolute deadline on the
// monotonic clock, never longer than 1 s in one poll, so that the deadline is
// looked at again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "platform/process.h"

namespace pavo::platform {

// How long the accept thread sleeps when nothing waits or an accept failed
// for a passing reason.
inline constexpr std::chrono::milliseconds kAcceptPollInterval{5};

// Binds a Unix-domain stream listener at `path` (an existing file makes it
// fail), sets the path's bits to 0600, checks without following a link that
// it is a socket of exactly 0600 owned by the effective user, and makes the
// listener non-blocking. The socket file is left in place on failure: it
// lies in a private run directory that its owner removes. errno on failure.
std::expected<files::UniqueFd, int> listen_private(const std::filesystem::path& path);

// Accept failures that say nothing about the listener itself (an interrupted
// call, a client that gave up before it was accepted, no descriptor or
// memory for the moment): the accept loop waits one poll and goes on. Any
// other failure means the listener is closed or broken and ends the loop.
bool accept_failure_is_transient(int error);

// What a peer of a connector socket must be: a process of the effective
// user, in the process group and session that the tunnel client leads, not
// the tunnel client itself, running exactly `executable` (a canonical path).
struct PeerRule {
  pid_t session_leader = 0;
  std::filesystem::path executable;
};

// Checks the peer of a connected socket against the rule. Every failure to
// learn something about the peer counts as unverified.
bool peer_verified(int socket_fd, const PeerRule& rule, Processes& processes);

// Sends the bytes once without waiting on a non-blocking socket; whatever
// does not fit is dropped. For refusals to peers that were never verified.
void send_without_waiting(int socket_fd, std::string_view bytes);

// Switches an accepted connection to blocking with receive and send
// time-outs; false when any step fails.
bool make_blocking_with_timeouts(int socket_fd, std::chrono::seconds timeout);

// Sends all bytes (retrying short sends and EINTR); false on failure.
bool send_all(int socket_fd, std::string_view bytes);

enum class FrameError {
  closed,          // fewer bytes than the header or the length announced arrived
  length_invalid,  // N is 0 or above the limit; the body was not read
};

// Reads one frame of at most `max_length` body bytes into one buffer of
// exactly the announced length.
std::expected<std::string, FrameError> read_frame(int socket_fd, std::uint64_t max_length);

// The accept thread of one listener. Serves connections strictly one after
// another with `serve`, which gets each accepted connection (non-blocking,
// close-on-exec) and owns it. The thread ends when the stop flag is set or
// the listener fails for good; stopping (or destroying the server) sets the
// flag and joins, so a connection in progress is always finished first.
class LocalSocketServer {
 public:
  using Serve = std::function<void(files::UniqueFd connection)>;

  // Starts the thread named `thread_name` on a listener from listen_private.
  // errno on failure (EAGAIN when no thread could be started); the listener
  // is closed then.
  static std::expected<LocalSocketServer, int> start(files::UniqueFd listener, std::string thread_name,
                                                     Serve serve);

  LocalSocketServer(LocalSocketServer&&) noexcept = default;
  LocalSocketServer& operator=(LocalSocketServer&&) = delete;
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;
  ~LocalSocketServer();

  // Sets the stop flag and waits for the thread; later calls do nothing.
  void stop();
  // Whether the thread still serves: false once it ended, for a stop or
  // because the listener failed for good.
  bool running() const { return running_ && running_->load(); }

 private:
  LocalSocketServer(std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<std::atomic<bool>> running,
                    std::thread thread)
      : stop_flag_(std::move(stop_flag)), running_(std::move(running)), thread_(std::move(thread)) {}

  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

// Why a client's connection or wait failed.
enum class ClientFailure : std::uint8_t {
  no_listener,  // no socket file, or nobody listens on it (ENOENT, ECONNREFUSED)
  queue_full,   // the listener's queue of connections is full (EAGAIN)
  timed_out,    // the deadline passed first
  failed,       // anything else: no socket, a path that fits no address, a broken descriptor, a failed connection
};

using ClientDeadline = std::chrono::steady_clock::time_point;

enum class SocketEvent : std::uint8_t { readable, writable };

// Until `socket_fd` is ready for `event` (or closed, or failed), or the
// deadline: timed_out or failed.
std::expected<void, ClientFailure> wait_ready(int socket_fd, SocketEvent event, ClientDeadline deadline);

// A connected, non-blocking, close-on-exec stream socket to the listener at
// `path`. A connection that the kernel leaves in progress is waited for
// until the deadline.
std::expected<files::UniqueFd, ClientFailure> connect_local(const std::filesystem::path& path,
                                                            ClientDeadline deadline);

}  // namespace pavo::platform
