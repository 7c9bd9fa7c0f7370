// The small local-socket client that probes the connector chain: a
// non-blocking connect with a deadline (the platform's local-socket client),
// the peer's process id from the kernel (SO_PEERCRED), an HTTP/1.0 GET that
// reads until the peer closes, and the strict reading of the answer. Every operation takes an absolute
// deadline on the monotonic clock and never waits longer than 1 s in one
// poll, so the deadline is looked at again.
//
// Failures come in three kinds. `unavailable`: nobody listens yet (no socket
// file, refused). `timed_out`: the deadline passed, the listen queue is full,
// or the health endpoint did not answer 200. `invalid`: everything else (a
// wrong peer, a malformed answer, a local error). The first two mean "not
// ready yet", the last is a hard failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/files.h"

namespace pavo::native_io {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class IoFailure : std::uint8_t { unavailable = 0, timed_out = 1, invalid = 2 };

enum class Event : std::uint8_t { readable, writable };

inline constexpr std::size_t kMaxResponseBytes = 262144;
inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// A connected, non-blocking, close-on-exec stream socket to `path` (absolute,
// 1 to 103 bytes, no NUL), or the failure kind.
std::expected<files::UniqueFd, IoFailure> connect(const std::filesystem::path& path, Deadline deadline);

// Until `fd` is ready for `event`, or the deadline.
std::expected<void, IoFailure> wait(int fd, Event event, Deadline deadline);

// The peer's process id: the peer must run as this process's effective user
// and have an id above 0; otherwise invalid.
std::expected<pid_t, IoFailure> peer_pid(int fd);

// Every byte until the peer closes (at most kMaxResponseBytes).
std::expected<std::string, IoFailure> read_closed(int fd, Deadline deadline);

// The body of an accepted HTTP answer: status line "HTTP/1.0 200 OK" or
// "HTTP/1.1 200 OK" (another status line is timed_out), a header block of at
// most 8,192 bytes of UTF-8 with a ':' in every line, at most one exact
// content-length, no transfer-encoding. Anything else is invalid.
std::expected<std::string, IoFailure> response_body(std::string_view response);

// GET `request_path` ("/healthz", "/readyz" or "/metrics"; another path is
// invalid before anything connects) over the socket at `socket_path`, whose
// peer must be `expected_peer` of this user. The body, or the failure.
std::expected<std::string, IoFailure> http(const std::filesystem::path& socket_path, std::string_view request_path,
                                           pid_t expected_peer, Deadline deadline);

// Whether the metrics text holds exactly one sample of
// `commands_poll_last_successful_timestamp_seconds` whose value lies between
// 120 s before and 5 s after `now` (wall clock).
bool poll_recent(std::string_view metrics, std::chrono::system_clock::time_point now);

}  // namespace pavo::native_io
