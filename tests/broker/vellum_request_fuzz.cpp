// Fuzz entry for the ledger socket's request reader. The reader may refuse
// anything, but what it accepts must hold up: the principal is 64 lowercase
// hexadecimal characters, the operation named in the text is the one read,
// a room name never reads as a ledger request, and the same value written
// compactly with its members in another order reads to the same request.
// Crashes, hangs and sanitizer reports are the fuzzer's to find.
#include "vellum_request_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "broker/vellum_broker.h"
#include "core/hash.h"
#include "core/json.h"

namespace pavo::broker_fuzz {

namespace vb = vellum_broker;

namespace {

bool same(const vb::BrokerPayload& a, const vb::BrokerPayload& b) {
  if (a.index() != b.index()) return false;
  if (const auto* room = std::get_if<vb::InternalRoomRequest>(&a)) return *room == std::get<vb::InternalRoomRequest>(b);
  return std::get<vb::VellumRequest>(a) == std::get<vb::VellumRequest>(b);
}

std::string_view name_of(const vb::BrokerPayload& payload) {
  if (const auto* room = std::get_if<vb::InternalRoomRequest>(&payload)) {
    return vb::room_operation_name(room->operation);
  }
  return vb::operation_name(std::get<vb::VellumRequest>(payload).operation);
}

}  // namespace

Outcome check_input(std::string_view input) {
  Outcome outcome;
  const auto request = vb::read_broker_request(input);
  if (!request) return outcome;
  outcome.accepted = true;
  if (!hash::valid_hash_text(request->session_principal_id)) {
    outcome.problem = "accepted a principal that is not 64 lowercase hexadecimal characters";
    return outcome;
  }
  const auto value = json::read_strict(input);
  if (!value || !value->is_object() || !value->contains("request")) {
    outcome.problem = "accepted text that is not an object with a request";
    return outcome;
  }
  const json::Json& payload = value->at("request");
  if (!payload.is_object() || !payload.contains("operation") || !payload.at("operation").is_string() ||
      payload.at("operation").get<std::string>() != name_of(request->request)) {
    outcome.problem = "the operation read is not the one the request names";
    return outcome;
  }
  if (std::holds_alternative<vb::InternalRoomRequest>(request->request) && vb::read_vellum_request(payload)) {
    outcome.problem = "a request read both as a room request and as a ledger request";
    return outcome;
  }
  // The sorted, compact form of the same value reads to the same request.
  const auto again = vb::read_broker_request(json::compact(*value));
  if (!again || again->session_principal_id != request->session_principal_id ||
      !same(again->request, request->request)) {
    outcome.problem = "the same value written again reads differently";
  }
  return outcome;
}

}  // namespace pavo::broker_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto problem = pavo::broker_fuzz::check_input(input).problem) {
    std::fprintf(stderr, "ledger request fuzz: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
