// A stand-in for the tunnel client runtime, built with the tests and copied
// into generated application folders as
// `resources/pavo-connect/tunnel/tunnel-client-runtime`. It behaves at the
// endpoints the connector relies on: it serves the health endpoint on the
// socket of `--health.unix-socket` from its own process, runs the value of
// `--mcp.command` (a single-quoted path and one flag) as its child with the
// environment it received, and exits with that child's status.
//
// A scenario file beside it (`scenario`, one "key value" per line) switches
// what it does:
//   report <folder>    writes argv, environment, working folder and umask
//                      there (NUL-separated files)
//   readyz <status>    the status of "/readyz" (default 200)
//   metrics <kind>     fresh (default), stale (121 s old), ahead (6 s ahead)
//   child none         runs no child and serves until it is signalled
//   dying <ms>         once its child has exited, holds the next health
//                      request unanswered for <ms> and exits with it still
//                      open, so that its exit resets the connection: a
//                      client going down mid-request
//   env NAME=VALUE     sets a variable for the child (may repeat)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> read_scenario(const std::string& self_dir) {
  std::map<std::string, std::string> scenario;
  std::ifstream in(self_dir + "/scenario");
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    if (key == "env") {
      scenario["env"] += line.substr(space + 1) + '\n';
    } else {
      scenario[key] = line.substr(space + 1);
    }
  }
  return scenario;
}

void write_list(const std::string& path, const std::vector<std::string>& items) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& item : items) out << item << '\0';
}

// The shell's single-quote form: 'a'\''b' c → ["a'b", "c"].
std::vector<std::string> split_command(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\'') {
      in_word = true;
      const auto close = command.find('\'', i + 1);
      if (close == std::string::npos) return {};
      word += command.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '\\' && i + 1 < command.size()) {
      in_word = true;
      word += command[++i];
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string response(const std::string& path, const std::map<std::string, std::string>& scenario) {
  auto setting = [&](const char* key, const char* fallback) {
    auto it = scenario.find(key);
    return it == scenario.end() ? std::string(fallback) : it->second;
  };
  std::string status = "200 OK";
  std::string body;
  if (path == "/healthz") {
    body = "live";
  } else if (path == "/readyz") {
    const std::string code = setting("readyz", "200");
    if (code != "200") status = code + " Not Ready";
    body = code == "200" ? "ready" : "not ready";
  } else if (path == "/metrics") {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string kind = setting("metrics", "fresh");
    if (kind == "stale") now -= 121;
    if (kind == "ahead") now += 6;
    char line[128];
    std::snprintf(line, sizeof(line), "commands_poll_last_successful_timestamp_seconds %.3f\n", now);
    body = "# HELP commands_poll_last_successful_timestamp_seconds last poll\n" + std::string(line);
  } else {
    status = "404 Not Found";
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void serve_one(int listener, const std::map<std::string, std::string>& scenario) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buffer[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string path;
  if (request.rfind("GET ", 0) == 0) path = request.substr(4, request.find(' ', 4) - 4);
  const std::string answer = response(path, scenario);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Takes the next health request and holds it unread for `ms`; the caller
// then exits with the connection open. The exit resets it, so the prober
// sees the reset only as the process goes, however slowly a loaded machine
// runs the stand-in (closing it first left a gap that scheduling could
// stretch past the connector's wait for the exit).
void go_down_mid_request(int listener, int ms) {
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 2000) > 0) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      pollfd request{fd, POLLIN, 0};
      (void)::poll(&request, 1, 1000);
    }
  }
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return 70;
  const std::string self_path(self, static_cast<std::size_t>(n));
  const auto scenario = read_scenario(self_path.substr(0, self_path.rfind('/')));

  if (auto it = scenario.find("report"); it != scenario.end()) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    write_list(it->second + "/tunnel-argv", args);
    write_list(it->second + "/tunnel-env", environment);
    char cwd[4096];
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::ostringstream state;
    state << (::getcwd(cwd, sizeof(cwd)) ? cwd : "?") << '\0' << mask << '\0';
    std::ofstream(it->second + "/tunnel-state", std::ios::binary) << state.str();
  }

  std::string health;
  std::string command;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--health.unix-socket") health = args[i + 1];
    if (args[i] == "--mcp.command") command = args[i + 1];
  }
  if (health.empty() || command.empty()) return 64;

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (health.size() >= sizeof(address.sun_path)) return 64;
  std::memcpy(address.sun_path, health.data(), health.size());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 16) != 0)
    return 71;

  pid_t child = -1;
  if (scenario.count("child") == 0 || scenario.at("child") != "none") {
    const std::vector<std::string> words = split_command(command);
    if (words.size() != 2) return 65;
    child = ::fork();
    if (child < 0) return 71;
    if (child == 0) {
      ::close(listener);
      if (auto it = scenario.find("env"); it != scenario.end()) {
        std::istringstream lines(it->second);
        std::string assignment;
        while (std::getline(lines, assignment)) {
          const auto equals = assignment.find('=');
          if (equals != std::string::npos)
            ::setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
        }
      }
      std::vector<char*> child_argv;
      std::vector<std::string> storage = words;
      for (auto& w : storage) child_argv.push_back(w.data());
      child_argv.push_back(nullptr);
      ::execve(storage[0].c_str(), child_argv.data(), environ);
      ::_exit(127);
    }
  }

  for (;;) {
    if (child > 0) {
      int status = 0;
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (auto it = scenario.find("dying"); it != scenario.end()) {
          go_down_mid_request(listener, std::stoi(it->second));
          // No exit handlers: the held request is reset by the exit itself.
          ::_exit(code);
        }
        return code;
      }
    }
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 20) > 0) serve_one(listener, scenario);
  }
}
