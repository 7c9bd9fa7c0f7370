/*
 * Implements both ends of stream connections over Unix-domain sockets. On the server side, the
 * listener from listen_private goes to LocalSocketServer::start, whose thread accepts connections
 * and runs the serve callback on each. Accepted sockets are non-blocking, and read_frame and
 * send_all treat EAGAIN as failure, so make_blocking_with_timeouts belongs before them. The server
 * object and its thread share two atomics: one asks the thread to stop, the other reports that it
 * has ended. On the client side, connect_local opens a socket and uses wait_ready to sit out a
 * connection still in progress.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/runtime.h"

namespace pavo::platform {

namespace {

// Clients queue in the kernel while another connection is served; connect_local reports a full
// queue as queue_full.
constexpr int kListenBacklog = 16;
constexpr std::size_t kFrameHeaderBytes = 8;
constexpr std::chrono::milliseconds kLongestClientPoll{1000};

// The address of the socket file at `path`, which must fit with its
// terminating NUL and hold none of its own.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  // The structure starts zeroed, so the path copied in below is terminated without copying a NUL.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The `>=` reserves one byte for the terminator. A NUL inside the path would make the kernel see
  // a shorter name than the one given.
  if (text.empty() || text.size() >= sizeof(address.sun_path) || text.find('\0') != std::string::npos)
    return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

}  // namespace

std::expected<files::UniqueFd, int> listen_private(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  // Every path that socket_address refuses gets this code, an empty one included.
  if (!address) return std::unexpected(ENAMETOOLONG);
  const std::string& text = path.native();

  files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::unexpected(errno);
  if (::listen(listener.get(), kListenBacklog) != 0) return std::unexpected(errno);
  if (::chmod(text.c_str(), 0600) != 0) return std::unexpected(errno);
  // The file is examined by its path, because fstat on the descriptor would describe the socket
  // object and not the file in the directory.
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid())
    return std::unexpected(EPERM);
  // F_SETFL replaces the whole set of flags, so the present ones are read first. Without
  // O_NONBLOCK the accept loop would sleep in accept4 and not see its stop flag.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
  return listener;
}

bool accept_failure_is_transient(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, a second case label for it would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool peer_verified(int socket_fd, const PeerRule& rule, Processes& processes) {
  const auto peer = processes.peer_credentials(socket_fd);
  if (!peer || peer->uid != ::geteuid() || peer->pid <= 0) return false;
  // A default PeerRule has leader 0 and so admits nobody. With leader 500, a peer 512 goes on only
  // if its group and session are both 500, while peer 500 itself is refused.
  if (rule.session_leader <= 0 || peer->pid == rule.session_leader) return false;
  const auto group = processes.process_group(peer->pid);
  if (!group || *group != rule.session_leader) return false;
  const auto session = processes.session(peer->pid);
  if (!session || *session != rule.session_leader) return false;
  // The kernel's executable path is canonical, and so is the rule's; a
  // removed or replaced executable has none.
  const auto executable = processes.executable(peer->pid);
  return executable && !rule.executable.empty() && *executable == rule.executable;
}

void send_without_waiting(int socket_fd, std::string_view bytes) {
  (void)::send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The limit holds for each single send or receive, not for a whole frame. When it runs out, the
// call fails with EAGAIN, which send_all and read_exactly report as false. A timeout of 0 would
// mean waiting without limit.
bool make_blocking_with_timeouts(int socket_fd, std::chrono::seconds timeout) {
  const int flags = ::fcntl(socket_fd, F_GETFL);
  if (flags < 0 || ::fcntl(socket_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  return ::setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) == 0 &&
         ::setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) == 0;
}

// On false, part of the bytes may already have been sent.
bool send_all(int socket_fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Reads exactly `size` bytes; false on end of stream, time-out or error.
bool read_exactly(int socket_fd, char* out, std::size_t size) {
  // A stream keeps no message boundaries, so one recv may bring only part of the data; `done`
  // marks where the next one continues.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(socket_fd, out + done, size - done, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::string, FrameError> read_frame(int socket_fd, std::uint64_t max_length) {
  std::array<unsigned char, kFrameHeaderBytes> header{};
  if (!read_exactly(socket_fd, reinterpret_cast<char*>(header.data()), header.size()))
    return std::unexpected(FrameError::closed);
  std::uint64_t length = 0;
  // The first byte is the most significant: a header ending in 01 02 after six zero bytes gives 1
  // * 256 + 2 = 258. Eight shifts fill the 64 bits exactly.
  for (unsigned char byte : header) length = (length << 8) | byte;
  // This has to come before the body is allocated, so that the announced length never reserves
  // more than `max_length` bytes.
  if (length == 0 || length > max_length) return std::unexpected(FrameError::length_invalid);
  std::string body(static_cast<std::size_t>(length), '\0');
  if (!read_exactly(socket_fd, body.data(), body.size())) return std::unexpected(FrameError::closed);
  return body;
}

namespace {

// `serve` runs on this thread, so the stop flag is looked at only between connections. After a
// served connection the next accept follows at once, without the pause, which empties the queue
// quickly.
void accept_loop(int listener, const std::atomic<bool>& stop_flag, const LocalSocketServer::Serve& serve) {
  while (!stop_flag.load()) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are requested here.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      try {
        serve(files::UniqueFd(fd));
      } catch (...) {
        // A server answers every failure itself; whatever escapes ends only
        // this connection, which was closed on the way out.
      }
      continue;
    }
    if (!accept_failure_is_transient(errno)) return;
    std::this_thread::sleep_for(kAcceptPollInterval);
  }
}

}  // namespace

std::expected<LocalSocketServer, int> LocalSocketServer::start(files::UniqueFd listener, std::string thread_name,
                                                               Serve serve) {
  // The flags live on the heap because the server object can be moved while the thread is using
  // them. `running` starts as true, so running() is right even before the thread gets its first
  // turn.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread thread([listener = std::move(listener), stop_flag, running, serve = std::move(serve)]() mutable {
      accept_loop(listener.get(), *stop_flag, serve);
      // Leaving the loop closes the listener; the socket file stays.
      listener.reset();
      // Stored after the listener is closed, so whoever sees running() turn false can rely on
      // that.
      running->store(false);
    });
    // Named from here, so the name stands once start returns.
    name_thread(thread, thread_name);
    return LocalSocketServer(std::move(stop_flag), std::move(running), std::move(thread));
  } catch (const std::system_error& error) {
    // An error code of 0 would look like success to the caller, so EAGAIN takes its place.
    return std::unexpected(error.code().value() != 0 ? error.code().value() : EAGAIN);
  } catch (const std::exception&) {
    return std::unexpected(ENOMEM);
  }
}

// Destroying a std::thread that is still joinable would terminate the process.
LocalSocketServer::~LocalSocketServer() { stop(); }

// A moved-from server has no flag and no thread, hence both tests. The serve callback must not
// call this, as the thread would then be joining itself.
void LocalSocketServer::stop() {
  if (stop_flag_) stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::expected<void, ClientFailure> wait_ready(int socket_fd, SocketEvent event, ClientDeadline deadline) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A deadline already past gives timed_out without a poll, even if the socket is ready.
    if (now >= deadline) return std::unexpected(ClientFailure::timed_out);
    // Rounding up turns a remaining 0.3 ms into 1 ms; rounding down would poll with 0 and spin
    // until the deadline. With 2500 ms left, the polls last at most 1000, 1000 and about 500 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 1, kLongestClientPoll.count()));
    pollfd entry{socket_fd, static_cast<short>(event == SocketEvent::readable ? POLLIN : POLLOUT), 0};
    const int rc = ::poll(&entry, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ClientFailure::failed);
    }
    if (rc == 0) continue;
    // A hang-up or socket error counts as ready, so the caller learns of it from its next call on
    // the socket.
    if ((entry.revents & POLLNVAL) != 0) return std::unexpected(ClientFailure::failed);
    return {};
  }
}

std::expected<files::UniqueFd, ClientFailure> connect_local(const std::filesystem::path& path,
                                                            ClientDeadline deadline) {
  const auto address = socket_address(path);
  if (!address) return std::unexpected(ClientFailure::failed);
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ClientFailure::failed);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  switch (errno) {
    case ENOENT:
    case ECONNREFUSED:
      return std::unexpected(ClientFailure::no_listener);
    case EAGAIN:
      return std::unexpected(ClientFailure::queue_full);
    case EINPROGRESS:
      break;
    default:
      return std::unexpected(ClientFailure::failed);
  }
  if (auto ready = wait_ready(fd.get(), SocketEvent::writable, deadline); !ready)
    return std::unexpected(ready.error());
  // Writable only means that the attempt is over, not that it succeeded; SO_ERROR holds its
  // outcome, with 0 for a connection made.
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
    return std::unexpected(ClientFailure::failed);
  return fd;
}

}  // namespace pavo::platform
