// A stand-in for the tool server and the tunnel client at a connector socket
// (the write socket and the ledger socket).
//
//   client <socket> <send-file> <answer-file>
//       connects (retrying while the socket is not there yet), sends the
//       bytes of <send-file>, closes its sending side and stores everything
//       it receives until the end in <answer-file>.
//   hold <socket> <send-file> <answer-file>
//       as client, but keeps its sending side open: a peer that stops
//       sending part-way and waits.
//   harness <client-exe> <socket> <send-file> <answer-file>
//   harness-hold <client-exe> <socket> <send-file> <answer-file>
//       the tunnel client: started as the leader of its own session, it
//       forks and execs <client-exe> in client (or hold) mode, and exits as
//       it did.
//   self <socket> <send-file> <answer-file>
//       the tunnel client connecting itself.
//   other-uid <socket> <send-file> <answer-file>
//       (as root) a forked member of the session that runs as user 65534
//       (keeping file-system access as root, so it can reach the socket).
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int connect_to(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int run_client(const char* socket_path, const char* send_file, const char* answer_file, bool hold = false) {
  const std::string bytes = read_all(send_file);
  const int fd = connect_to(socket_path);
  if (fd < 0) return 2;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server stopped reading; its answer may still be there
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!hold) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a reset after the answer
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::ofstream(answer_file, std::ios::binary) << answer;
  return 0;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 3;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client" && argc == 5) return run_client(argv[2], argv[3], argv[4]);
  if (mode == "hold" && argc == 5) return run_client(argv[2], argv[3], argv[4], true);
  if (mode == "self" && argc == 5) return run_client(argv[2], argv[3], argv[4]);
  if ((mode == "harness" || mode == "harness-hold") && argc == 6) {
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
      char client_mode[] = "client";
      char hold_mode[] = "hold";
      char* args[] = {argv[2], mode == "harness" ? client_mode : hold_mode, argv[3], argv[4], argv[5], nullptr};
      ::execv(argv[2], args);
      ::_exit(6);
    }
    return exit_code_of(child);
  }
  if (mode == "other-uid" && argc == 5) {
    const pid_t child = ::fork();
    if (child < 0) return 5;
    if (child == 0) {
      // The effective user changes; the real user stays root, which lets the
      // file-system user go back to root to open the private socket.
      if (::seteuid(65534) != 0) ::_exit(7);
      ::setfsuid(0);
      if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0) ::_exit(8);
      ::_exit(run_client(argv[2], argv[3], argv[4]));
    }
    return exit_code_of(child);
  }
  return 64;
}
