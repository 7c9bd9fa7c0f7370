// The ledger socket's readers, routing refusals, guard and answer writer,
// without a socket: what is read, what is refused, and the answer bytes.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "broker/vellum_broker.h"
#include "core/json.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::broker_test {
namespace {

namespace vb = vellum_broker;
using json::Json;

const std::string kPrincipal = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string body(const std::string& request_text, const std::string& principal = kPrincipal) {
  return R"({"session_principal_id":")" + principal + R"(","request":)" + request_text + "}";
}

std::optional<vb::BrokerPayload> payload(const std::string& request_text) {
  auto read = vb::read_broker_request(body(request_text));
  if (!read) return std::nullopt;
  return read->request;
}

std::optional<vb::VellumRequest> ledger(const std::string& request_text) {
  auto p = payload(request_text);
  if (!p || !std::holds_alternative<vb::VellumRequest>(*p)) return std::nullopt;
  return std::get<vb::VellumRequest>(*p);
}

std::optional<vb::InternalRoomRequest> room(const std::string& request_text) {
  auto p = payload(request_text);
  if (!p || !std::holds_alternative<vb::InternalRoomRequest>(*p)) return std::nullopt;
  return std::get<vb::InternalRoomRequest>(*p);
}

TEST(VellumBrokerRequest, ReadsLedgerRequestsWithExactlyTheirFields) {
  auto git = ledger(R"({"operation":"git","project_id":"p"})");
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->operation, vb::Operation::git);
  EXPECT_EQ(git->project_id, "p");
  // Member order is free; the operation may come last.
  EXPECT_EQ(ledger(R"({"project_id":"p","operation":"git"})"), git);

  auto bare = ledger(R"({"operation":"chronicle","project_id":"p1"})");
  ASSERT_TRUE(bare.has_value());
  vb::VellumRequest plain;
  plain.operation = vb::Operation::chronicle;
  plain.project_id = "p1";
  EXPECT_EQ(bare, plain);
  auto given = ledger(R"({"operation":"chronicle","project_id":"p1","limit":null,"families":[]})");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->chronicle.limit, std::nullopt);
  EXPECT_EQ(given->chronicle.families, std::vector<std::string>{});

  auto full = ledger(
      R"({"operation":"chronicle","project_id":"p1","before_sequence":-9223372036854775808,"limit":4294967295,)"
      R"("families":["A","B"],"actor_key":"a","thread_key":"t","timeline_id":"tl","result":"ok",)"
      R"("occurred_after_ms":9223372036854775807,"occurred_before_ms":0,"target_path":"x/y","search":""})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->chronicle.before_sequence, INT64_MIN);
  EXPECT_EQ(full->chronicle.limit, 4294967295U);
  EXPECT_EQ(full->chronicle.families, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(full->chronicle.occurred_after_ms, INT64_MAX);
  EXPECT_EQ(full->chronicle.search, "");
  EXPECT_EQ(ledger(R"({"operation":"chronicle","project_id":"p1","limit":0})")->chronicle.limit, 0U);

  EXPECT_EQ(ledger(R"({"operation":"states","project_id":"p1","verify":null})")->verify, std::nullopt);
  EXPECT_EQ(ledger(R"({"operation":"states","project_id":"p1","verify":false})")->verify, false);
  EXPECT_EQ(ledger(R"({"operation":"integrity","project_id":"p1","mode":"QUICK"})")->mode, "QUICK");
  auto rename = ledger(
      R"({"operation":"state_rename","project_id":"","operation_id":"o","state_root":"r","display_name":"n"})");
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(rename->project_id, "");  // the length rule is the dispatch's
  EXPECT_EQ(rename->display_name, "n");
}

TEST(VellumBrokerRequest, ReadsRoomRequestsFirst) {
  auto sw = room(R"({"operation":"timeline_switch","project_id":"p","operation_id":"o","target_timeline_id":"t",)"
                 R"("confirmed":true})");
  ASSERT_TRUE(sw.has_value());
  EXPECT_EQ(sw->operation, vb::RoomOperation::timeline_switch);
  EXPECT_TRUE(sw->confirmed);
  EXPECT_EQ(room(R"({"project_id":"p","operation_id":"o","target_timeline_id":"t","confirmed":true,)"
                 R"("operation":"timeline_switch"})"),
            sw);
  auto without = room(R"({"operation":"timeline_create","project_id":"p","operation_id":"o","fork_state_root":"f",)"
                       R"("label":"l"})");
  auto null_parent = room(R"({"operation":"timeline_create","project_id":"p","operation_id":"o",)"
                          R"("parent_timeline_id":null,"fork_state_root":"f","label":"l"})");
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without, null_parent);
  EXPECT_EQ(without->parent_timeline_id, std::nullopt);
  EXPECT_EQ(room(R"({"operation":"session_room_bind","project_id":""})")->project_id, "");
}

TEST(VellumBrokerRequest, RefusesEveryOtherForm) {
  const std::string git = R"({"operation":"git","project_id":"p"})";
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"a key the operation lacks", body(R"({"operation":"git","project_id":"p","limit":5})")},
      {"camelCase key", body(R"({"operation":"git","projectId":"p"})")},
      {"operation in other case", body(R"({"operation":"Git","project_id":"p"})")},
      {"operation by number", body(R"({"operation":3,"project_id":"p"})")},
      {"operation missing", body(R"({"project_id":"p"})")},
      {"operation repeated", body(R"({"operation":"git","operation":"git","project_id":"p"})")},
      {"project_id repeated", body(R"({"operation":"git","project_id":"p","project_id":"p"})")},
      {"project_id null", body(R"({"operation":"git","project_id":null})")},
      {"project_id a number", body(R"({"operation":"git","project_id":1})")},
      {"limit -1", body(R"({"operation":"chronicle","project_id":"p","limit":-1})")},
      {"limit 4294967296", body(R"({"operation":"chronicle","project_id":"p","limit":4294967296})")},
      {"limit 2.5", body(R"({"operation":"chronicle","project_id":"p","limit":2.5})")},
      {"limit 1e2", body(R"({"operation":"chronicle","project_id":"p","limit":1e2})")},
      {"limit \"20\"", body(R"({"operation":"chronicle","project_id":"p","limit":"20"})")},
      {"before_sequence 2^63",
       body(R"({"operation":"chronicle","project_id":"p","before_sequence":9223372036854775808})")},
      {"families with a number", body(R"({"operation":"chronicle","project_id":"p","families":["a",1]})")},
      {"families a string", body(R"({"operation":"chronicle","project_id":"p","families":"a"})")},
      {"integrity without mode", body(R"({"operation":"integrity","project_id":"p1"})")},
      {"verify \"true\"", body(R"({"operation":"states","project_id":"p1","verify":"true"})")},
      {"state_capture without operation_id", body(R"({"operation":"state_capture","project_id":"p1"})")},
      {"compare without target", body(R"({"operation":"state_compare","project_id":"p","source_root":"a"})")},
      {"confirmed as text", body(R"({"operation":"timeline_switch","project_id":"p","operation_id":"o",)"
                                 R"("target_timeline_id":"t","confirmed":"true"})")},
      {"confirmed null", body(R"({"operation":"timeline_switch","project_id":"p","operation_id":"o",)"
                              R"("target_timeline_id":"t","confirmed":null})")},
      {"room operation in other case", body(R"({"operation":"Timeline_switch","project_id":"p","operation_id":"o",)"
                                            R"("target_timeline_id":"t","confirmed":true})")},
      {"timeline_create without label", body(R"({"operation":"timeline_create","project_id":"p",)"
                                             R"("operation_id":"o","fork_state_root":"f"})")},
      {"principal inside a room request",
       body(R"({"operation":"session_room_bind","project_id":"p","session_principal_id":")" + kPrincipal + "\"}")},
      {"a member of another room operation",
       body(R"({"operation":"session_room_bind","project_id":"p","timeline_id":"t"})")},
      {"request as an array", body(R"(["git","p"])")},
      {"request as a number", body("3")},
      {"envelope as an array", "[\"" + kPrincipal + "\"," + git + "]"},
      {"a third top-level key", body(git).insert(1, R"("x":1,)")},
      {"request missing", R"({"session_principal_id":")" + kPrincipal + "\"}"},
      {"principal repeated", body(git).insert(1, R"("session_principal_id":")" + kPrincipal + "\",")},
      {"principal with upper case", body(git, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")},
      {"principal of 63", body(git, kPrincipal.substr(1))},
      {"principal a number", R"({"session_principal_id":1,"request":)" + git + "}"},
      {"text after the object", body(git) + " x"},
      {"two objects", body(git) + body(git)},
      {"not JSON", "{"},
      {"empty", ""},
  };
  for (const auto& [name, text] : bodies) EXPECT_FALSE(vb::read_broker_request(text).has_value()) << name;
  // White space around the object is allowed.
  EXPECT_TRUE(vb::read_broker_request(" \n" + body(git) + " \r\n\t").has_value());
}

TEST(VellumBrokerDispatch, RefusesBeforeAnyOwnerRuns) {
  // The one request that reaches its owner reads the stores of this home.
  testing::TempHome home;
  platform::Runtime runtime(1, 1);
  auto answer = [&](const std::string& request_text) {
    auto read = vb::read_broker_request(body(request_text));
    if (!read) return std::string("<unread>");
    auto out = vb::dispatch_broker_payload(read->session_principal_id, read->request, runtime);
    return out ? std::string("<value>") : out.error();
  };
  const std::string long_id(257, 'p');
  for (const char* op : {"overview", "git", "timelines", "active_timeline", "restore_history"}) {
    EXPECT_EQ(answer(std::string(R"({"operation":")") + op + R"(","project_id":")" + long_id + "\"}"),
              "vellum_request_invalid")
        << op;
    EXPECT_EQ(answer(std::string(R"({"operation":")") + op + R"(","project_id":""})"), "vellum_request_invalid")
        << op;
  }
  // 256 bytes reach the owner, whose own rule answers.
  EXPECT_EQ(answer(R"({"operation":"active_timeline","project_id":")" + std::string(256, '\x01') + "\"}"),
            "<unread>");  // control characters must be escaped in JSON text
  EXPECT_EQ(answer(R"({"operation":"active_timeline","project_id":")" + std::string(256, 'p') + "\"}"), "<value>");
  // Room requests and persistent actions check their bounds first.
  EXPECT_EQ(answer(R"({"operation":"session_room_status","project_id":")" + long_id + "\"}"),
            "vellum_request_invalid");
  EXPECT_EQ(answer(R"({"operation":"state_capture","project_id":"","operation_id":"o"})"),
            "vellum_request_invalid");
  EXPECT_EQ(answer(R"({"operation":"state_capture","project_id":"p","operation_id":"o/1"})"),
            "vellum_request_invalid");
}

TEST(VellumBrokerAnswer, WritesTheTwoFormsWithSortedKeysAndTheCap) {
  const Json value = Json::parse(R"({"z":1,"a":{"y":[{"b":2,"a":1}],"x":"é\n"}})");
  EXPECT_EQ(vb::encoded_response(value), R"({"ok":true,"result":{"a":{"x":"é\n","y":[{"a":1,"b":2}]},"z":1}})");
  EXPECT_EQ(vb::encoded_response(std::unexpected(std::string("vellum_store_failed"))),
            R"({"ok":false,"error":"vellum_store_failed"})");
  EXPECT_EQ(vb::encoded_response(Json(nullptr)), R"({"ok":true,"result":null})");
  // Text that is not UTF-8 cannot be written: nothing is.
  EXPECT_EQ(vb::encoded_response(Json{{"a", std::string("\xff")}}), std::nullopt);

  // The cap counts the whole answer: 1,048,576 bytes pass, one more does not.
  const std::size_t frame = std::string(R"({"ok":true,"result":""})").size();
  EXPECT_EQ(vb::encoded_response(Json(std::string(vb::kMaxResponseBytes - frame, 'x')))->size(),
            vb::kMaxResponseBytes);
  EXPECT_EQ(vb::encoded_response(Json(std::string(vb::kMaxResponseBytes - frame + 1, 'x'))),
            R"({"ok":false,"error":"vellum_response_too_large"})");
}

TEST(VellumBrokerAnswer, TheGuardTurnsAFaultIntoItsCode) {
  EXPECT_EQ(error_of(vb::guard_broker_dispatch([]() -> vb::Outcome { throw std::runtime_error("boom"); })),
            "vellum_broker_dispatch_panicked");
  EXPECT_EQ(error_of(vb::guard_broker_dispatch([]() -> vb::Outcome { throw 7; })), "vellum_broker_dispatch_panicked");
  EXPECT_EQ(vb::guard_broker_dispatch([] { return vb::Outcome(Json(1)); }), vb::Outcome(Json(1)));
  EXPECT_EQ(error_of(vb::guard_broker_dispatch([] { return vb::Outcome(std::unexpected(std::string("c"))); })), "c");
}

}  // namespace
}  // namespace pavo::broker_test
