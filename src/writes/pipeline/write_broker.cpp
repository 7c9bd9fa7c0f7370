/*
 * Serves write requests that arrive over a local socket. WriteBroker::start builds one
 * StreamContext and hands it to the socket server's callback, which passes each accepted
 * connection to handle_stream. There the peer is checked, one frame is read, and answer_for parses
 * it, derives the caller from the context and runs the write. The context is shared by the
 * connections of a run and is only read, so nothing carries over from one request to the next.
 */
#include "writes/pipeline/write_broker.h"

#include <system_error>
#include <utility>

#include "core/hash.h"
#include "core/json.h"
#include "writes/pipeline/write_execution.h"
#include "writes/write_authorization.h"

namespace pavo {

namespace write_broker {

namespace {

constexpr std::string_view kPeerUnverified = "write_peer_unverified";

}  // namespace

std::expected<BrokerRequest, WriteError> read_broker_request(std::string_view body) {
  const auto invalid = std::unexpected(WriteError::request_invalid);
  try {
    auto value = json::read_strict(body);
    if (!value) return invalid;
    // An object with exactly these two keys, or an array of the two values.
    json::ObjectReader r(*value, json::ObjectReader::Form::object_or_array);
    // Both pointers may be used only once finish() has accepted the value, so the order of the
    // tests below matters.
    const json::Json* principal = r.member("session_principal_id");
    const json::Json* request = r.member("request");
    if (!r.finish() || !principal->is_string()) return invalid;
    auto parsed = write_runtime::write_request_from_json(*request);
    if (!parsed) return invalid;
    BrokerRequest out{principal->get<std::string>(), std::move(*parsed)};
    if (!hash::valid_hash_text(out.session_principal_id)) return invalid;
    return out;
  } catch (const std::exception&) {
    return invalid;
  }
}

// The result text is inserted as it stands, so result_json must itself yield one complete JSON
// value.
std::string success_answer(const WriteResult& result) {
  return R"({"ok":true,"result":)" + write_runtime::result_json(result) + "}";
}

std::string failure_answer(std::string_view code) {
  std::string out = R"({"ok":false,"error":)";
  json::append_escaped_string(out, code);
  out += '}';
  return out;
}

namespace {

// Parsing, caller and write are tried in that order, and the first to fail supplies the error
// code; a body that does not parse never reaches execute.
std::string answer_for(std::string_view body, const StreamContext& context) {
  auto request = read_broker_request(body);
  if (!request) return failure_answer(code(request.error()));
  // Copies: the values fixed at start serve every connection of the run.
  auto caller = VerifiedCaller::from_native_connection(context.profile_id, context.connection_id);
  if (!caller) return failure_answer(code(caller.error()));
  auto result = write_runtime::execute(*caller, std::move(request->session_principal_id),
                                       std::move(request->request));
  if (!result) return failure_answer(code(result.error()));
  return success_answer(*result);
}

}  // namespace

void handle_stream(files::UniqueFd connection, const StreamContext& context) {
  const int fd = connection.get();
  // A context without a process source counts as an unverified peer.
  if (context.processes == nullptr || !platform::peer_verified(fd, context.peer, *context.processes)) {
    // The socket is still non-blocking here, so a refused peer cannot hold up the only serving
    // thread.
    platform::send_without_waiting(fd, failure_answer(kPeerUnverified));
    return;
  }
  if (!platform::make_blocking_with_timeouts(fd, kIoTimeout)) return;
  auto body = platform::read_frame(fd, kMaxFrameBytes);
  if (!body) {
    // Other read errors, such as a timeout or an early end, close the connection silently.
    if (body.error() == platform::FrameError::length_invalid)
      platform::send_all(fd, failure_answer(code(WriteError::request_invalid)));
    return;
  }
  std::string answer;
  // An exception can come after execute has already changed the folder, for example while the
  // answer is built, so neither success nor failure could be reported truthfully.
  try {
    answer = answer_for(*body, context);
  } catch (const std::exception&) {
    // Nothing that can be vouched for: close without an answer.
    return;
  }
  // The frame can be 9 MiB and clear() alone may keep its capacity; it is released before a send
  // that may wait on the peer.
  body->clear();
  body->shrink_to_fit();
  platform::send_all(fd, answer);
}

}  // namespace write_broker

std::expected<WriteBroker, SupervisorError> WriteBroker::start(const std::filesystem::path& run_dir,
                                                               pid_t tunnel_pid, std::string profile_id,
                                                               std::string connection_id,
                                                               std::filesystem::path expected_executable,
                                                               platform::Processes& processes) {
  const auto invalid = std::unexpected(SupervisorError::resources_invalid);
  try {
    std::error_code error;
    // Resolved before the socket is bound, so a missing executable leaves no socket file behind.
    auto executable = std::filesystem::canonical(expected_executable, error);
    if (error) return invalid;
    auto listener = platform::listen_private(run_dir / write_broker::kSocketName);
    if (!listener) return invalid;
    // Only the address of `processes` is kept, so it must outlive the server thread; the ids and
    // the path are owned by the context.
    write_broker::StreamContext context{platform::PeerRule{tunnel_pid, std::move(executable)},
                                        std::move(profile_id), std::move(connection_id), &processes};
    auto server = platform::LocalSocketServer::start(
        std::move(*listener), std::string(write_broker::kThreadName),
        [context = std::move(context)](files::UniqueFd connection) {
          write_broker::handle_stream(std::move(connection), context);
        });
    if (!server) return invalid;
    return WriteBroker(std::move(*server));
  } catch (const std::exception&) {
    return invalid;
  }
}

}  // namespace pavo
