/*
 * Fetches one page over a local stream socket and judges what came back. http drives the path: it
 * checks the request path, connects, compares the peer's process id before a byte is sent, writes
 * the request, drains the socket with read_closed and hands the bytes to response_body. One
 * absolute deadline runs through these steps, so time spent in one is lost to the next.
 * poll_recent stands apart: it touches no socket and works on metrics text and a wall-clock time
 * given by the caller.
 */
#include "connector/native_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "core/text.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace pavo::native_io {
namespace {

constexpr std::string_view kMetricName = "commands_poll_last_successful_timestamp_seconds";
constexpr double kMaxAgeSeconds = 120.0;
constexpr double kMaxAheadSeconds = 5.0;
constexpr std::size_t kReadChunk = 4096;

std::unexpected<IoFailure> fail(IoFailure kind) { return std::unexpected(kind); }

// Folds just A to Z, independent of the locale; other bytes must match exactly. HTTP header names
// are case-insensitive, so response_body compares them through this.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "+"? digits, the whole text, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here. A lone "+" is then empty and
  // refused, and "++5" fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 is all digits but one above the 64-bit maximum; from_chars reports that
  // as out of range, so it yields nothing rather than a wrapped value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number, the whole text, with an optional sign.
std::optional<double> decimal_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus itself, so without this check "+-5" would be read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  // The default format also takes exponents such as 1.7e9 and the words inf and nan, so a caller
  // that needs a finite number must check for it.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Nobody listening yet is "unavailable"; a full queue counts as a wait that
// ran out.
IoFailure failure_of(platform::ClientFailure failure) {
  switch (failure) {
    case platform::ClientFailure::no_listener:
      return IoFailure::unavailable;
    case platform::ClientFailure::queue_full:
    case platform::ClientFailure::timed_out:
      return IoFailure::timed_out;
    case platform::ClientFailure::failed:
      break;
  }
  return IoFailure::invalid;
}

// http pastes the path into the request line, so this exact list also keeps spaces and line breaks
// out of the request.
bool valid_request_path(std::string_view path) { return path == "/healthz" || path == "/readyz" || path == "/metrics"; }

}  // namespace

std::expected<files::UniqueFd, IoFailure> connect(const std::filesystem::path& path, Deadline deadline) {
  const std::string& text = path.native();
  // An embedded NUL would end the path early once it is handled as a C string, naming a different
  // socket.
  if (text.empty() || text.size() > kMaxSocketPathBytes || text.front() != '/' ||
      text.find('\0') != std::string::npos)
    return fail(IoFailure::invalid);
  auto fd = platform::connect_local(path, deadline);
  if (!fd) return fail(failure_of(fd.error()));
  // A connection that succeeds at or after the deadline still counts as timed out, so no request
  // starts without time left.
  if (Clock::now() >= deadline) return fail(IoFailure::timed_out);
  return std::move(*fd);
}

std::expected<void, IoFailure> wait(int fd, Event event, Deadline deadline) {
  using platform::SocketEvent;
  const SocketEvent socket_event = event == Event::readable ? SocketEvent::readable : SocketEvent::writable;
  if (auto ready = platform::wait_ready(fd, socket_event, deadline); !ready) return fail(failure_of(ready.error()));
  return {};
}

std::expected<pid_t, IoFailure> peer_pid(int fd) {
  auto peer = platform::system_processes().peer_credentials(fd);
  if (!peer || peer->uid != ::geteuid() || peer->pid <= 0) return fail(IoFailure::invalid);
  return peer->pid;
}

std::expected<std::string, IoFailure> read_closed(int fd, Deadline deadline) {
  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    // Checked in each round, also after a successful read, so a peer that sends a few bytes at a
    // time cannot stretch the read past the deadline.
    if (Clock::now() >= deadline) return fail(IoFailure::timed_out);
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is non-blocking: this means no data yet, not a failure. Wait for readiness,
      // then read again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(fd, Event::readable, deadline); !ready) return std::unexpected(ready.error());
        continue;
      }
      return fail(IoFailure::invalid);
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Tested after the append, so the buffer can briefly exceed the limit by up to one chunk.
    // Exactly 262144 bytes pass, 262145 do not.
    if (bytes.size() > kMaxResponseBytes) return fail(IoFailure::invalid);
  }
}

std::expected<std::string, IoFailure> response_body(std::string_view response) {
  if (response.size() > kMaxResponseBytes) return fail(IoFailure::invalid);
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail(IoFailure::invalid);
  const std::string_view header = response.substr(0, end);
  if (header.size() > kMaxHeaderBytes || !text::valid_utf8(header)) return fail(IoFailure::invalid);

  std::size_t line_end = header.find("\r\n");
  // With no line break in the header, line_end is npos: substr takes the whole header as the
  // status line and the loop below does not run.
  const std::string_view status = header.substr(0, line_end);
  if (status != "HTTP/1.0 200 OK" && status != "HTTP/1.1 200 OK") return fail(IoFailure::timed_out);

  std::optional<std::uint64_t> content_length;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = header.find("\r\n", start);
    // The last header line has no line break after it; npos as the length makes substr take the
    // rest.
    const std::size_t length = line_end == std::string_view::npos ? line_end : line_end - start;
    const std::string_view line = header.substr(start, length);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(IoFailure::invalid);
    const std::string_view name = line.substr(0, colon);
    if (ascii_iequal(name, "transfer-encoding")) return fail(IoFailure::invalid);
    if (ascii_iequal(name, "content-length")) {
      // A second content-length is refused even when it repeats the same value.
      if (content_length) return fail(IoFailure::invalid);
      content_length = unsigned_decimal(text::trim_white_space(line.substr(colon + 1)));
      if (!content_length) return fail(IoFailure::invalid);
    }
  }
  const std::string_view body = response.substr(end + 4);
  // A content-length of 5 with 3 bytes of body means the answer was cut short. Without the header,
  // the peer's close alone marks the end.
  if (content_length && *content_length != body.size()) return fail(IoFailure::invalid);
  return std::string(body);
}

std::expected<std::string, IoFailure> http(const std::filesystem::path& socket_path, std::string_view request_path,
                                           pid_t expected_peer, Deadline deadline) {
  if (!valid_request_path(request_path)) return fail(IoFailure::invalid);
  auto fd = connect(socket_path, deadline);
  if (!fd) return std::unexpected(fd.error());
  auto peer = peer_pid(fd->get());
  if (!peer || *peer != expected_peer) return fail(IoFailure::invalid);

  // HTTP/1.0 with "Connection: close" asks the server to close after its answer, which is the end
  // that read_closed waits for.
  const std::string request =
      "GET " + std::string(request_path) + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    if (Clock::now() >= deadline) return fail(IoFailure::timed_out);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    const ssize_t n = ::send(fd->get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait(fd->get(), Event::writable, deadline); !ready) return std::unexpected(ready.error());
        continue;
      }
      return fail(IoFailure::invalid);
    }
    if (n == 0) return fail(IoFailure::invalid);
    // send may take part of the request; the next round continues with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto response = read_closed(fd->get(), deadline);
  if (!response) return std::unexpected(response.error());
  return response_body(*response);
}

bool poll_recent(std::string_view metrics, std::chrono::system_clock::time_point now) {
  if (!text::valid_utf8(metrics)) return false;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch <= std::chrono::system_clock::duration::zero()) return false;

  std::optional<double> value;
  std::size_t start = 0;
  // The bound is inclusive, so text ending in a newline gives one last empty line; start then
  // becomes size + 1 and the loop ends.
  while (start <= metrics.size()) {
    const std::size_t newline = metrics.find('\n', start);
    std::string_view line =
        metrics.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    start = newline == std::string_view::npos ? metrics.size() + 1 : newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Dropping a line that is just the name also guarantees that rest is not empty, which the
    // front() calls below need.
    if (line.empty() || line.front() == '#' || !line.starts_with(kMetricName) || line == kMetricName) continue;
    std::string_view rest = line.substr(kMetricName.size());
    if (rest.front() == '{') {
      // The last brace is taken because a label value may itself contain one.
      const std::size_t close = rest.rfind('}');
      if (close == std::string_view::npos) return false;
      rest.remove_prefix(close + 1);
      if (rest.empty()) continue;
    }
    // A longer metric name that merely starts with this one ends up here and is skipped.
    if (!white(rest.front())) continue;
    if (value) return false;
    // The sample must end with its value: a trailing timestamp leaves two numbers in the text,
    // which does not parse, and the whole check fails.
    const auto number = decimal_number(text::trim_white_space(rest));
    if (!number || !std::isfinite(*number) || *number <= 0) return false;
    value = *number;
  }
  if (!value) return false;
  const double now_seconds = std::chrono::duration<double>(since_epoch).count();
  const double age = now_seconds - *value;
  // With now at 1000 s, a value of 900 has age 100 and passes; 879 has age 121 and is too old;
  // 1006 has age -6 and lies too far ahead.
  return age >= -kMaxAheadSeconds && age <= kMaxAgeSeconds;
}

}  // namespace pavo::native_io
