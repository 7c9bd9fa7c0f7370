// The session-room operations and the persistent actions through the real
// ledger socket, with the real room registry, state, timeline and ledger
// databases in a temporary home: the room checks and their codes, replays
// of recorded successes and failures, replay conflicts, a capture left
// pending, a receipt the ledger refuses, a receipt that cannot be read, and
// the receipts themselves as the ledger keeps them.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "broker_socket_fixture.h"
#include "core/hash.h"
#include "ledger/vellum_store.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "timelines/vellum_agent_workspace.h"
#include "timelines/vellum_timeline.h"
#include "writes/write_authorization.h"

namespace pavo::broker_test {
namespace {

namespace aw = vellum_agent_workspace;
namespace tl = vellum_timeline;

// Gives a session principal as a digest of its number: 64 hex characters, the length of
// `kPrincipal`. The same number names the same session wherever a test uses it, and different
// numbers give sessions that share nothing.
std::string session(int n) { return hash::sha256_hex("session " + std::to_string(n)); }

// Fails the ledger's ingestion from the `fail_from`-th call on (counted
// from 1 while the object lives).
class IngestFails {
 public:
  // Installs a fault hook for the life of the object. With `fail_from` 2, the first ingestion
  // raises `calls_` to 1 and passes; the second raises it to 2 and fails, as does each one after
  // it. With 1, not even the first ingestion gets through.
  explicit IngestFails(int fail_from)
      : scoped_(testing::with_fault([this, fail_from](std::string_view point) -> std::optional<std::string> {
          // Other fault points pass and are not counted, so the number given to the constructor
          // counts ledger ingestions alone.
          if (point != "ledger:ingest:before_commit") return std::nullopt;
          if (++calls_ >= fail_from) return std::string(code(StoreError::vellum_store_failed));
          return std::nullopt;
        })) {}
  // The hook holds the address of this object, so a copy would go on counting in the original.
  // Deleting the copy operations also leaves the class without a move.
  IngestFails(const IngestFails&) = delete;
  IngestFails& operator=(const IngestFails&) = delete;

 private:
  // Declared before `scoped_`, so the counter is ready before the hook can be called. It is
  // atomic, so calls from several threads are each counted once.
  std::atomic<int> calls_{0};
  env::Scoped scoped_;  // after calls_: it ends first
};

// The timeline head cannot move: a capture stays pending.
class HeadMoveFails {
 public:
  // The hook is a static function without state, so unlike `IngestFails` there is no count: each
  // arrival at the point fails until the object goes. Tests keep it in a block of its own so that
  // the retry after the block runs without the fault.
  HeadMoveFails() : scoped_(testing::with_fault(&hook)) {}

 private:
  static std::optional<std::string> hook(std::string_view point) {
    if (point == "timeline:head:after_pending") return std::string(code(TimelineError::store_failed));
    return std::nullopt;
  }
  env::Scoped scoped_;
};

// One ledger row of a receipt. The first four members are columns of their own and `truth` is the
// parsed event, which repeats the event id; `receipt_of` compares the two. `event_hash` is what
// `linked` looks for among the links of a state root.
struct Receipt {
  std::string event_id;
  std::string producer_instance_id;
  std::string producer_event_id;
  std::string event_hash;
  Json truth;
};

// Each `ask` starts a new broker in a new run directory and ends it before the answer is returned.
// A replay therefore has to come from what the ledger holds, not from something a broker object
// remembered between two requests.
class BrokerActionTest : public VellumSocketTest {
 protected:

  // `members` is taken by value, so the caller's object stays as it was. A `project_id` already
  // among the members wins over the `project` argument, while `operation` is set in any case.
  static Json request(std::string_view operation, Json members, const std::string& project = kProject) {
    members["operation"] = std::string(operation);
    if (!members.contains("project_id")) members["project_id"] = project;
    return members;
  }

  // The receipts of a project, in chain order.
  std::vector<Receipt> receipts(const std::string& project = kProject) const {
    // Filters on the producer type because the ledger also takes events that are not receipts:
    // moving a timeline's head is an ingestion too. Chain order is the order in which the ledger
    // took them.
    std::vector<Receipt> out;
    for (const auto& row : query("vellum.v1.sqlite3",
                                 "SELECT event_id, producer_instance_id, producer_event_id, event_hash, truth_json "
                                 "FROM vellum_events WHERE producer_type = 'PAVO_VELLUM_ACTION' AND project_id = ?1 "
                                 "ORDER BY chain_position",
                                 {project})) {
      // The indexes follow the column order of the SELECT above; a change to one needs the same
      // change to the other.
      out.push_back({row[0], row[1], row[2], row[3], Json::parse(row[4])});
    }
    return out;
  }

  // Tells whether a state root is linked to the receipt with this hash. This is checked apart from
  // `state_refs`, which is what the receipt says about itself.
  bool linked(const std::string& root, const std::string& event_hash) const {
    const auto links = links_of(root);
    return std::find(links.begin(), links.end(), event_hash) != links.end();
  }

  // Taken before and after a request to show that a replay or an early refusal wrote nothing.
  // Where a test changes things in between, the count has to be taken again first.
  std::size_t event_count(const std::string& project = kProject) const { return ledger_actions(project).size(); }

  // The receipt of one run, checked against the identity and the form that
  // a receipt has; its recorded request and outcome are left to the caller.
  Receipt receipt_of(std::string_view operation, std::string_view operation_id, std::string_view result,
                     const std::string& project = kProject) const {
    // The producer event id joins the operation and its id, so one operation id can serve two
    // operations: `state_capture:c-1` and `state_rename:c-1` are two separate receipts.
    const std::string producer_event = std::string(operation) + ":" + std::string(operation_id);
    for (const Receipt& r : receipts(project)) {
      if (r.producer_event_id != producer_event) continue;
      // The project enters the event id as a digest, which has a fixed length and holds no colon.
      // Whatever text a project id contains, the parts stay apart, and the same operation id in
      // two projects gives two event ids.
      EXPECT_EQ(r.event_id, "pavo-vellum-action:" + hash::sha256_hex(project) + ":" + producer_event);
      EXPECT_EQ(r.truth["event_id"], r.event_id);
      EXPECT_EQ(r.producer_instance_id, project);
      EXPECT_EQ(r.truth["action"], "pavo.vellum." + std::string(operation));
      EXPECT_EQ(r.truth["result"], result);
      EXPECT_EQ(r.truth["producer"], Json::parse(R"({"kind":"PAVO_VELLUM_ACTION","component":"vellum_broker_s4"})"));
      EXPECT_EQ(r.truth["actor"], Json::parse(R"({"kind":"system","ref":"pavo-vellum-mcp"})"));
      EXPECT_EQ(r.truth["sensitivity"], "internal");
      // One moment serves as both times, so a receipt does not tell when the action began and when
      // it was recorded.
      EXPECT_EQ(r.truth["occurred_at"], r.truth["recorded_at"]);
      for (const char* list : {"target_refs", "evidence_refs", "relations"}) EXPECT_EQ(r.truth[list], Json::array());
      EXPECT_EQ(r.truth["artifact_refs"].size(), 1U);
      EXPECT_EQ(r.truth["artifact_refs"][0]["kind"], "persistent_action_receipt");
      EXPECT_EQ(r.truth["artifact_refs"][0]["operation_id"], operation_id);
      return r;
    }
    // `ADD_FAILURE` is used because the `ASSERT` macros need a function that returns void. The
    // caller goes on with an empty receipt after the failure has been noted.
    ADD_FAILURE() << "no receipt for " << producer_event;
    return {};
  }

  // Checks the envelope around an action's result and leaves `owner_result` to the caller. A
  // warning and the audit status go together: no warning means RECORDED, and a single warning
  // means DEGRADED with that warning as the whole list.
  static void expect_action(const Json& result, std::string_view operation, std::string_view operation_id,
                            std::string_view owner, bool replayed, std::string_view warning = "",
                            const std::string& project = kProject) {
    EXPECT_EQ(result.value("operation", ""), operation);
    EXPECT_EQ(result.value("operation_id", ""), operation_id);
    EXPECT_EQ(result.value("operation_class", ""), "PERSISTENT_SEMANTIC_ACTION");
    EXPECT_EQ(result.value("project_id", ""), project);
    EXPECT_EQ(result.value("truth_domain", ""), "state");
    EXPECT_EQ(result.value("authoritative_owner", ""), owner);
    // The fallback is the opposite of what is expected, so a missing field fails in both cases:
    // with `replayed` true it reads as false, and with false it reads as true.
    EXPECT_EQ(result.value("replayed", !replayed), replayed) << operation;
    EXPECT_EQ(result.value("audit_status", ""), warning.empty() ? "RECORDED" : "DEGRADED") << operation;
    EXPECT_EQ(result["warnings"], warning.empty() ? Json::array() : Json::array({std::string(warning)}));
    // The nine fields checked above and `owner_result` make ten; a field added to the answer fails
    // here until this helper knows it.
    EXPECT_EQ(result.size(), 10U);
  }

  // Reads the room from its registry without the socket, so a comparison shows that the answer is
  // the owner's own JSON, passed on unchanged. Parsing it again drops the owner's key order, which
  // would otherwise get in the way. The status must be readable, since it is dereferenced
  // unchecked; a session without a room has one too.
  Json room_of(const std::string& principal) {
    return owner_json(aw::to_json(*aw::status(kProject, principal)));
  }

  // Verifies the project's stored ledger as a whole, so it comes last in a test, when all receipts
  // are in. The assertion leaves this helper but not the test that called it.
  void expect_fully_verified(const std::string& project = kProject) {
    auto verified = vellum_store::verify_project_full(project);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, "VERIFIED") << verified->error_code.value_or("");
  }

  // A timeline made through the socket by a session without a room, and an
  // isolated workspace of `principal` opened on it; answers the timeline id.
  std::string timeline_with_workspace(const std::string& base, const std::string& principal) {
    // The operation id carries the first eight characters of the principal, so two sessions that
    // create timelines in one project do not meet each other's receipt. `open-1` below is fixed,
    // so a second call in the same project would send that id again.
    const Json created = result_of(ask(request("timeline_create", {{"operation_id", "create-" + principal.substr(0, 8)},
                                                                   {"fork_state_root", base},
                                                                   {"label", "agent"}}),
                                       principal));
    const std::string timeline = created["owner_result"].value("timeline_id", "");
    const Json opened = result_of(ask(request("timeline_workspace_open", {{"operation_id", "open-1"},
                                                                          {"timeline_id", timeline},
                                                                          {"expected_state_root", base}}),
                                      principal));
    // The later steps need an open workspace. `base` can serve as both the fork root and the
    // expected root because the head of a new timeline stands where it was forked.
    EXPECT_EQ(opened["owner_result"]["state"], "ISOLATED_ACTIVE") << opened;
    return timeline;
  }

  // Gives the folder in which a test changes files so that the next capture finds something new. A
  // session without an isolated workspace fails the check and gets an empty path.
  fs::path workspace_of(const std::string& principal) {
    auto room = aw::status(kProject, principal);
    EXPECT_TRUE(room && room->workspace_id);
    if (!room || !room->workspace_id) return {};
    return *aw::isolated_workspace_root(kProject, *room->workspace_id);
  }

  // `expected` is the head the caller believes the timeline has. It is part of the recorded
  // request, so sending the same operation id with another root is a conflict and not a replay.
  Json capture_request(const std::string& timeline, const std::string& operation_id, const std::string& expected) {
    return request("timeline_workspace_capture",
                   {{"operation_id", operation_id}, {"timeline_id", timeline}, {"expected_current_state_root", expected}});
  }
};

// Receipts of known runs, every field as the ledger is handed it; the ids
// computed outside this code base.
TEST(BrokerReceipt, KnownRunsGiveKnownEvents) {
  // Any text of the right shape will do as a root here: the functions under test build the event
  // from the receipt alone and look nothing up.
  const std::string root(64, 'b');
  struct Case {
    vb::PersistentActionReceipt receipt;
    std::string event_id;
    std::string producer_event_id;
    JsonList state_refs;
  };
  const Json captured = {{"status", "CAPTURED_HEAD_UPDATED"}, {"state_root", root}};
  // The two cases share this request, so what differs between their events comes from the identity
  // and the outcome.
  const Json request = {{"arguments", {{"timeline_id", "tl-1"}}}, {"session_principal_id", std::string(64, 'c')}};
  // The first case is a success with a state root and an owner result; the second is a failure
  // with neither and an error code instead. The second project id holds multi-byte text, which
  // reaches the event id only through its digest, and an operation id with its own colon, which
  // goes in unescaped: `timeline_switch:A.b:c_d-e`.
  const Case cases[] = {
      {{"p1", "timeline_workspace_capture", "wc-1", "success", root, request, captured, std::nullopt},
       "pavo-vellum-action:f64551fcd6f07823cb87971cfb91446425da18286b3ab1ef935e0cbd7a69f68a:"
       "timeline_workspace_capture:wc-1",
       "timeline_workspace_capture:wc-1",
       {Json{{"kind", "state_root"}, {"ref", root}}}},
      {{"d\xC3\xA9mo \xE2\x98\x83", "timeline_switch", "A.b:c_d-e", "failed", std::nullopt, request, std::nullopt,
        "vellum_timeline_switch_confirmation_required"},
       "pavo-vellum-action:0c00100e67088005fe13f8dddfd8149f1b28ba826cf965a8731cb8153858802b:"
       "timeline_switch:A.b:c_d-e",
       "timeline_switch:A.b:c_d-e",
       {}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure below, since the checks are the same lines for both.
    SCOPED_TRACE(c.event_id);
    const vb::PersistentActionReceipt& r = c.receipt;
    EXPECT_EQ(vb::receipt_event_id(r.project_id, r.operation, r.operation_id), c.event_id);
    // The time is handed in as a number and comes out as decimal text in both time fields.
    const CanonicalEventInput event = vb::receipt_event(r, 1797551462659);
    EXPECT_EQ(event.event_id, c.event_id);
    EXPECT_EQ(event.project_id, r.project_id);
    EXPECT_EQ(event.occurred_at, "1797551462659");
    EXPECT_EQ(event.recorded_at, "1797551462659");
    EXPECT_EQ(event.identity.producer_type, "PAVO_VELLUM_ACTION");
    EXPECT_EQ(event.identity.producer_instance_id, r.project_id);
    EXPECT_EQ(event.identity.producer_event_id, c.producer_event_id);
    EXPECT_EQ(event.producer, Json::parse(R"({"component":"vellum_broker_s4","kind":"PAVO_VELLUM_ACTION"})"));
    EXPECT_EQ(event.actor, Json::parse(R"({"kind":"system","ref":"pavo-vellum-mcp"})"));
    EXPECT_EQ(event.action, "pavo.vellum." + r.operation);
    EXPECT_EQ(event.result, r.result);
    // A state root in the receipt becomes one reference of kind `state_root`; without one the list
    // is empty, not a list with a null in it.
    EXPECT_EQ(event.state_refs, c.state_refs);
    EXPECT_TRUE(event.target_refs.empty());
    EXPECT_TRUE(event.evidence_refs.empty());
    EXPECT_TRUE(event.relations.empty());
    // The request and the outcome are kept whole because a replay is compared with the one and
    // answered from the other. The outcome that does not apply is an explicit null, so both keys
    // are present in a success and in a failure.
    EXPECT_EQ(event.artifact_refs,
              (JsonList{Json{{"kind", "persistent_action_receipt"},
                             {"operation_id", r.operation_id},
                             {"request", request},
                             {"owner_result", r.owner_result.value_or(Json(nullptr))},
                             {"owner_error", r.owner_error ? Json(*r.owner_error) : Json(nullptr)}}}));
    EXPECT_EQ(event.sensitivity, "internal");
  }
}

// Takes one session from unassigned through canonical to released, comparing each answer with the
// registry, then sends malformed requests from a second session. These room operations carry no
// operation id and so have nothing to be replayed by.
TEST_F(BrokerActionTest, PlainRoomOperationsAnswerTheAssignment) {
  const std::string s1 = session(1);
  // Asking needs no room: a session that was never bound gets a normal answer with a null room
  // kind, not a refusal.
  Json status = result_of(ask(request("session_room_status", Json::object()), s1));
  EXPECT_EQ(status["state"], "PROJECT_BOUND_UNASSIGNED");
  EXPECT_EQ(status["room_kind"], nullptr);
  EXPECT_EQ(status, room_of(s1));

  Json bound = result_of(ask(request("session_room_bind", Json::object()), s1));
  EXPECT_EQ(bound["state"], "CANONICAL_ACTIVE");
  EXPECT_EQ(bound["room_kind"], "canonical");
  EXPECT_EQ(bound, room_of(s1));
  // Binding answers the same object that a status request gives afterwards, so a client need not
  // ask again after it has bound.
  EXPECT_EQ(result_of(ask(request("session_room_status", Json::object()), s1)), bound);
  // A canonical room is on no timeline.
  EXPECT_EQ(ask(request("timeline_workspace_status", {{"timeline_id", "t1"}}), s1), refusal("room_authority_conflict"));

  Json released = result_of(ask(request("session_room_release", Json::object()), s1));
  EXPECT_EQ(released["state"], "RELEASED_FINAL");
  EXPECT_EQ(released, room_of(s1));

  struct Case {
    const char* name;
    Json request;
    std::string answer;
  };
  // One byte more than the longest id taken; the request with 256 bytes below the table shows the
  // other side of the bound.
  const std::string long_id(257, 'p');
  const std::vector<Case> cases = {
      {"bind, empty project", request("session_room_bind", Json::object(), ""), refusal("vellum_request_invalid")},
      {"release, 257-byte project", request("session_room_release", Json::object(), long_id),
       refusal("vellum_request_invalid")},
      {"status, 257-byte project", request("session_room_status", Json::object(), long_id),
       refusal("vellum_request_invalid")},
      {"workspace status, empty timeline", request("timeline_workspace_status", {{"timeline_id", ""}}),
       refusal("vellum_request_invalid")},
      {"workspace status, 257-byte timeline", request("timeline_workspace_status", {{"timeline_id", long_id}}),
       refusal("vellum_request_invalid")},
      {"workspace status, 257-byte project", request("timeline_workspace_status", {{"timeline_id", "t"}}, long_id),
       refusal("vellum_request_invalid")},
      // Before any room call, also where the room is read first.
      {"create, empty project",
       request("timeline_create", {{"operation_id", "o"}, {"fork_state_root", "r"}, {"label", "l"}}, ""),
       refusal("vellum_request_invalid")},
      {"open, 257-byte project",
       request("timeline_workspace_open", {{"operation_id", "o"}, {"timeline_id", "t"}, {"expected_state_root", "r"}},
               long_id),
       refusal("vellum_request_invalid")},
      {"capture, 257-byte project",
       request("timeline_workspace_capture",
               {{"operation_id", "o"}, {"timeline_id", "t"}, {"expected_current_state_root", "r"}}, long_id),
       refusal("vellum_request_invalid")},
      {"release, empty project", request("timeline_workspace_release", {{"operation_id", "o"}, {"timeline_id", "t"}}, ""),
       refusal("vellum_request_invalid")},
      {"switch, 257-byte project",
       request("timeline_switch", {{"operation_id", "o"}, {"target_timeline_id", "t"}, {"confirmed", true}}, long_id),
       refusal("vellum_request_invalid")},
      // Within the broker's bounds, the room authority judges the id.
      {"bind, control character", request("session_room_bind", Json::object(), "p\x01"),
       refusal("room_authority_invalid")},
      {"workspace status without a room", request("timeline_workspace_status", {{"timeline_id", "t"}}),
       refusal("room_authority_conflict")},
  };
  // The one session sends the whole table, and each bind in it is refused, so the session is still
  // without a room when the last row asks for a workspace.
  for (const Case& c : cases) EXPECT_EQ(ask(c.request, session(2)), c.answer) << c.name;
  const Json wide = result_of(ask(request("session_room_status", Json::object(), std::string(256, 'p')), session(2)));
  EXPECT_EQ(wide["state"], "PROJECT_BOUND_UNASSIGNED");
  // Reads the receipts of the default project, where the first session was bound and released:
  // neither step leaves one.
  EXPECT_TRUE(receipts().empty());
}

// Follows one timeline through creation, opening, capture and release. The steps build on each
// other: the roots, the operation ids already used and the state of each room carry over, so a
// step put in between can change the answers after it.
TEST_F(BrokerActionTest, WorkspaceLifecycleRecordsReplaysAndRefuses) {
  put("a.txt", "one");
  // The state of the project folder that the timeline forks from; until the first capture it is
  // also the timeline's head.
  const std::string base = captured().state_root;
  const std::string s1 = session(1);

  // A timeline for a session without a room.
  const Json create = request("timeline_create",
                              {{"operation_id", "create-1"}, {"fork_state_root", base}, {"label", "  agent work "}});
  Json created = result_of(ask(create, s1));
  expect_action(created, "timeline_create", "create-1",
                "vellum_agent_workspace::create_timeline_for_unassigned_session", false);
  const std::string timeline = created["owner_result"].value("timeline_id", "");
  // Two layers are checked: whether the lookup worked, and whether it found a timeline.
  auto stored_timeline = tl::get_timeline(kProject, timeline);
  ASSERT_TRUE(stored_timeline && *stored_timeline);
  EXPECT_EQ(created["owner_result"], owner_json(tl::to_json(**stored_timeline)));
  // The label is trimmed before the timeline is stored, and the receipt below holds the trimmed
  // form as well.
  EXPECT_EQ(created["owner_result"]["label"], "agent work");
  Receipt receipt = receipt_of("timeline_create", "create-1", "success");
  // The request left out `parent_timeline_id`, yet the record has it as null. Recording the
  // normalized arguments is what lets a differently written but equal request match later.
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["request"],
            (Json{{"arguments", {{"fork_state_root", base}, {"label", "agent work"}, {"parent_timeline_id", nullptr}}},
                  {"session_principal_id", s1}}));
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["owner_result"], created["owner_result"]);
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["owner_error"], nullptr);
  // Creation records no state reference although it names a fork root: it produces a timeline, not
  // a state.
  EXPECT_EQ(receipt.truth["state_refs"], Json::array());

  // The same label but for the white space at its ends replays; another
  // label is another request.
  Json again = create;
  again["label"] = "agent work";
  // Spelling out the null equals leaving the member out, because the record holds null for both.
  again["parent_timeline_id"] = nullptr;
  Json replayed = result_of(ask(again, s1));
  expect_action(replayed, "timeline_create", "create-1",
                "vellum_agent_workspace::create_timeline_for_unassigned_session", true);
  EXPECT_EQ(replayed["owner_result"], created["owner_result"]);
  again["label"] = "other work";
  EXPECT_EQ(ask(again, s1), refusal("vellum_action_replay_conflict"));
  // Neither the replay nor the conflict left a receipt of its own.
  EXPECT_EQ(receipts().size(), 1U);

  // The session's isolated workspace on it.
  Json opened = result_of(ask(request("timeline_workspace_open",
                                      {{"operation_id", "open-1"}, {"timeline_id", timeline}, {"expected_state_root", base}}),
                              s1));
  expect_action(opened, "timeline_workspace_open", "open-1", "vellum_agent_workspace::open_isolated", false);
  EXPECT_EQ(opened["owner_result"]["state"], "ISOLATED_ACTIVE");
  EXPECT_EQ(opened["owner_result"]["timeline_id"], timeline);
  EXPECT_EQ(result_of(ask(request("timeline_workspace_status", {{"timeline_id", timeline}}), s1)), room_of(s1));
  // The session has a room, but on another timeline than the one asked for; the answer is the same
  // as for a session without any room.
  EXPECT_EQ(ask(request("timeline_workspace_status", {{"timeline_id", timeline + "x"}}), s1),
            refusal("room_authority_conflict"));
  // Makes the room differ from `base`, so that the capture further down has a new state to store.
  testing::write_file(workspace_of(s1) / "a.txt", "changed in the room");

  // Refused before anything is recorded: the room first (even with a
  // malformed operation id), then the operation id.
  const std::size_t events = event_count();
  EXPECT_EQ(ask(capture_request("other-timeline", "not an id", base), s1), refusal("room_authority_conflict"));
  // The bad ids are one byte over the limit of 128, one with a space, one with a slash, and an
  // empty one.
  for (const std::string& bad : {std::string(129, 'o'), std::string("op 1"), std::string("op/1"), std::string()}) {
    EXPECT_EQ(ask(capture_request(timeline, bad, base), s1), refusal("vellum_request_invalid")) << bad;
    EXPECT_EQ(ask(request("timeline_workspace_release", {{"operation_id", bad}, {"timeline_id", timeline}}), s1),
              refusal("vellum_request_invalid"))
        << bad;
  }
  // A session without a room may not capture or switch; an isolated room
  // may not switch.
  EXPECT_EQ(ask(capture_request(timeline, "cap-1", base), session(9)), refusal("room_authority_conflict"));
  // The one request serves both sessions, and the timeline is a real one, so the refusals come
  // from the rooms and not from the target.
  const Json switch_request =
      request("timeline_switch", {{"operation_id", "sw-1"}, {"target_timeline_id", timeline}, {"confirmed", true}});
  EXPECT_EQ(ask(switch_request, s1), refusal("room_write_denied"));
  EXPECT_EQ(ask(switch_request, session(9)), refusal("room_write_denied"));
  EXPECT_EQ(event_count(), events);

  // The capture: recorded, its state linked to the receipt, acknowledged.
  Json capture = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  expect_action(capture, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", false);
  // A reference into `capture`, which must therefore stay as it is; the later answers go into
  // variables of their own.
  const Json& result = capture["owner_result"];
  EXPECT_EQ(result["status"], "CAPTURED_HEAD_UPDATED");
  const std::string root = result.value("state_root", "");
  EXPECT_NE(root, base);
  EXPECT_EQ((*tl::get_timeline(kProject, timeline))->current_state_root, root);
  // Shows the acknowledgement: a capture whose receipt was not written leaves the room in
  // CAPTURED_HEAD_PENDING instead.
  EXPECT_EQ(room_of(s1)["state"], "ISOLATED_ACTIVE");
  receipt = receipt_of("timeline_workspace_capture", "cap-1", "success");
  EXPECT_EQ(receipt.truth["state_refs"], Json::parse(R"([{"kind":"state_root","ref":")" + root + R"("}])"));
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["request"],
            (Json{{"arguments", {{"expected_current_state_root", base}, {"timeline_id", timeline}}},
                  {"session_principal_id", s1}}));
  // The receipt's own reference is not enough; the state must also be reachable the other way,
  // from its root to the receipt.
  EXPECT_TRUE(linked(root, receipt.event_hash));

  // Sent again: the recorded result, not a second capture.
  const std::size_t states = stored_state_count();
  const std::size_t recorded = event_count();
  // Gives a second capture something new to store. If the request ran again in error, the counts
  // below would have a change to show.
  testing::write_file(workspace_of(s1) / "b.txt", "after the capture");
  Json replay = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  expect_action(replay, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", true);
  EXPECT_EQ(replay["owner_result"], result);
  EXPECT_EQ(stored_state_count(), states);
  EXPECT_EQ(event_count(), recorded);
  // Here `root` is the true head, so the request would make sense as a new one. Under a used id it
  // is still measured against the recorded arguments, where `base` stands.
  EXPECT_EQ(ask(capture_request(timeline, "cap-1", root), s1), refusal("vellum_action_replay_conflict"));

  // A failing capture is recorded and answered again without running.
  EXPECT_EQ(ask(capture_request(timeline, "cap-2", base), s1), refusal("room_authority_conflict"));
  receipt = receipt_of("timeline_workspace_capture", "cap-2", "failed");
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["owner_error"], "room_authority_conflict");
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["owner_result"], nullptr);
  EXPECT_EQ(receipt.truth["state_refs"], Json::array());
  const std::size_t after_failure = event_count();
  EXPECT_EQ(ask(capture_request(timeline, "cap-2", base), s1), refusal("room_authority_conflict"));
  // The second answer came from the receipt: a run that failed again would have had its own
  // outcome to record.
  EXPECT_EQ(event_count(), after_failure);

  // The capture's operation id serves the release as well: another action.
  Json released = result_of(
      ask(request("timeline_workspace_release", {{"operation_id", "cap-1"}, {"timeline_id", timeline}}), s1));
  expect_action(released, "timeline_workspace_release", "cap-1", "vellum_agent_workspace::release", false);
  EXPECT_EQ(released["owner_result"]["state"], "RELEASED_FINAL");
  EXPECT_EQ(released["owner_result"], room_of(s1));
  receipt = receipt_of("timeline_workspace_release", "cap-1", "success");
  EXPECT_EQ(receipt.truth["state_refs"], Json::array());
  // The capture still replays once the room is gone.
  replay = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  // The recorded answer does not depend on the workspace still being open, so a client that lost
  // the first answer can ask after the release.
  EXPECT_EQ(replay["replayed"], true);

  // Another session whose room passes the check (the timeline is free
  // again) brings another request.
  const Json s2_open = result_of(ask(request("timeline_workspace_open",
                                             {{"operation_id", "open-2"}, {"timeline_id", timeline},
                                              {"expected_state_root", root}}),
                                     session(2)));
  // The expected root is the head moved by the first session's capture; `base` is out of date for
  // anyone who opens the timeline now.
  EXPECT_EQ(s2_open["owner_result"]["state"], "ISOLATED_ACTIVE");
  // Project, operation, id and arguments all equal the recorded ones. Only the session differs,
  // and it is part of the recorded request, so one session cannot collect another's result.
  EXPECT_EQ(ask(capture_request(timeline, "cap-1", base), session(2)), refusal("vellum_action_replay_conflict"));

  // An operation id of exactly 128 bytes is taken.
  const std::string longest(128, 'r');
  released = result_of(
      ask(request("timeline_workspace_release", {{"operation_id", longest}, {"timeline_id", timeline}}), session(2)));
  expect_action(released, "timeline_workspace_release", longest, "vellum_agent_workspace::release", false);
  // Called for the checks it makes; the receipt it returns is not needed.
  receipt_of("timeline_workspace_release", longest, "success");
  expect_fully_verified();
}

// A capture that stores its state but cannot move the head is neither a success nor a failure to
// be recorded. Leaving it without a receipt is what keeps its operation id open for another try.
TEST_F(BrokerActionTest, APendingCaptureIsDegradedUnrecordedAndRunsAgain) {
  put("a.txt", "one");
  const std::string base = captured().state_root;
  const std::string s1 = session(1);
  const std::string timeline = timeline_with_workspace(base, s1);
  testing::write_file(workspace_of(s1) / "a.txt", "two");

  Json pending;
  {
    // The fault ends with this block, before the same request is sent again.
    HeadMoveFails fault;
    pending = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  }
  expect_action(pending, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", false,
                "vellum_action_partial_pending");
  // The answer and the room agree that the head has not moved, so a client can learn it from
  // either.
  EXPECT_EQ(pending["owner_result"]["status"], "CAPTURED_HEAD_PENDING");
  EXPECT_EQ(room_of(s1)["state"], "CAPTURED_HEAD_PENDING");
  // Had a receipt been written, the next request would be answered from it and the head would stay
  // where it was.
  for (const Receipt& r : receipts()) EXPECT_NE(r.producer_event_id, "timeline_workspace_capture:cap-1");

  // The same id captures again: the head moves, the receipt is written and
  // the capture acknowledged.
  Json done = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  expect_action(done, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", false);
  // The workspace was not touched in between, so the second run arrives at the same state and
  // finishes the first rather than adding another.
  EXPECT_EQ(done["owner_result"]["state_root"], pending["owner_result"]["state_root"]);
  EXPECT_EQ((*tl::get_timeline(kProject, timeline))->current_state_root, done["owner_result"]["state_root"]);
  EXPECT_EQ(room_of(s1)["state"], "ISOLATED_ACTIVE");
  receipt_of("timeline_workspace_capture", "cap-1", "success");
  expect_fully_verified();
}

// Here the action takes effect and only its record is missing. The answer must report the effect
// and the gap together, and the operation id must still be usable to make up for it.
TEST_F(BrokerActionTest, AReceiptTheLedgerRefusesLeavesTheEffectDegraded) {
  put("a.txt", "one");
  const std::string base = captured().state_root;
  const std::string s1 = session(1);
  const std::string timeline = timeline_with_workspace(base, s1);
  testing::write_file(workspace_of(s1) / "a.txt", "two");

  // The head moves (the ledger's first ingestion here); the receipt, the
  // second, is refused: the capture stays, unacknowledged.
  Json degraded;
  {
    // Made after the setup, whose own ingestions would otherwise be counted. With 1 instead of 2
    // the move of the head would be refused, which is another case.
    IngestFails fault(2);
    degraded = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  }
  expect_action(degraded, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", false,
                "vellum_action_audit_failed");
  const std::string root = degraded["owner_result"].value("state_root", "");
  EXPECT_EQ((*tl::get_timeline(kProject, timeline))->current_state_root, root);
  // The head has moved, yet the room still counts the capture as pending: acknowledgement waits
  // for the receipt, not for the head.
  EXPECT_EQ(room_of(s1)["state"], "CAPTURED_HEAD_PENDING");
  // Kept so that the reconciliation can be shown to add one link and no more.
  const std::vector<std::string> head_links = links_of(root);

  // Unrecorded, so the same id runs again: the pending capture is
  // reconciled, recorded and acknowledged.
  Json reconciled = result_of(ask(capture_request(timeline, "cap-1", base), s1));
  expect_action(reconciled, "timeline_workspace_capture", "cap-1", "vellum_agent_workspace::capture_isolated", false);
  // Not CAPTURED_HEAD_UPDATED as for a first run: the head already stands at this root, so there
  // is nothing left to move.
  EXPECT_EQ(reconciled["owner_result"]["status"], "CAPTURED_HEAD_RECONCILED");
  EXPECT_EQ(room_of(s1)["state"], "ISOLATED_ACTIVE");
  const Receipt receipt = receipt_of("timeline_workspace_capture", "cap-1", "success");
  EXPECT_TRUE(linked(root, receipt.event_hash));
  // The one new link is the receipt's. A second link would mean that the head's move had been
  // entered twice.
  EXPECT_EQ(links_of(root).size(), head_links.size() + 1);

  // A release, which writes nothing else to the ledger, with every
  // ingestion refused.
  const Json release = request("timeline_workspace_release", {{"operation_id", "rel-1"}, {"timeline_id", timeline}});
  {
    IngestFails fault(1);
    Json released = result_of(ask(release, s1));
    expect_action(released, "timeline_workspace_release", "rel-1", "vellum_agent_workspace::release", false,
                  "vellum_action_audit_failed");
    // The room is released for good even though the ledger has no word of it; the effect is not
    // undone when the record fails.
    EXPECT_EQ(released["owner_result"]["state"], "RELEASED_FINAL");
  }
  for (const Receipt& r : receipts()) EXPECT_NE(r.producer_event_id, "timeline_workspace_release:rel-1");
  // An ingestion that fails before its commit must leave the chain as it was, so the ledger
  // verifies in spite of both faults.
  expect_fully_verified();
}

// These two operations work on the project and not on a room, so they are sent with the default
// principal, which has no room here, and their recorded requests name no session.
TEST_F(BrokerActionTest, StateCaptureAndRenameAreRecordedAndReplayed) {
  put("a.txt", "one");
  settle();
  const Json capture = request("state_capture", {{"operation_id", "c-1"}});
  Json first = result_of(ask(capture));
  expect_action(first, "state_capture", "c-1", "vellum_state_commands::pavo_vellum_capture_state", false);
  const Json& result = first["owner_result"];
  // The size is fixed so that a field added to or dropped from the result is noticed; the replay
  // below hands out the same object.
  EXPECT_EQ(result.size(), 8U);
  EXPECT_EQ(result["availability"], "RESTORABLE");
  const std::string root = result.value("state_root", "");
  Receipt receipt = receipt_of("state_capture", "c-1", "success");
  // A state capture has no arguments and its record does not name the session, so in one project
  // the operation id alone tells one capture from the next.
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["request"], Json::object());
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["owner_result"], result);
  EXPECT_EQ(receipt.truth["state_refs"], Json::parse(R"([{"kind":"state_root","ref":")" + root + R"("}])"));
  EXPECT_TRUE(linked(root, receipt.event_hash));

  // Sent again after the folder changed: the first result, no capture.
  put("a.txt", "two");
  settle();
  // Counted after the change has settled, so that what the change itself brings about is not taken
  // for an effect of the replay.
  const std::size_t states = stored_state_count();
  const std::size_t events = event_count();
  Json replay = result_of(ask(capture));
  expect_action(replay, "state_capture", "c-1", "vellum_state_commands::pavo_vellum_capture_state", true);
  EXPECT_EQ(replay["owner_result"], result);
  EXPECT_EQ(stored_state_count(), states);
  EXPECT_EQ(event_count(), events);

  // The same id names the rename as well; the display name is recorded
  // trimmed.
  const Json rename = request("state_rename", {{"operation_id", "c-1"}, {"state_root", root}, {"display_name", " First "}});
  Json renamed = result_of(ask(rename));
  expect_action(renamed, "state_rename", "c-1", "vellum_state_commands::pavo_vellum_rename_state", false);
  // Stands for two things below: the owner's answer and the recorded request. For a rename they
  // hold the same two members.
  const Json named = {{"display_name", "First"}, {"state_root", root}};
  EXPECT_EQ(renamed["owner_result"], named);
  receipt = receipt_of("state_rename", "c-1", "success");
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["request"], named);
  EXPECT_EQ(receipt.truth["state_refs"], Json::parse(R"([{"kind":"state_root","ref":")" + root + R"("}])"));
  // Asks the list of states and not the answer, so the name is shown to be stored and not just
  // returned. The root is matched as well, since other states may be listed.
  auto listed = vellum_state_commands::list_states_job(kProject, false);
  ASSERT_TRUE(listed.has_value());
  bool shown = false;
  for (const auto& item : *listed) shown = shown || (item.state_root == root && item.display_name == "First");
  EXPECT_TRUE(shown);

  Json same = rename;
  // The spaces of the first request have become a tab; both trim to `First`, so this is a replay.
  same["display_name"] = "First\t";
  EXPECT_EQ(result_of(ask(same))["replayed"], true);
  same["display_name"] = "Second";
  EXPECT_EQ(ask(same), refusal("vellum_action_replay_conflict"));
  same["display_name"] = "First";
  // The name is the recorded one again, so the conflict comes from the root alone. That no such
  // state exists does not matter, for the request is not run.
  same["state_root"] = std::string(64, 'e');
  EXPECT_EQ(ask(same), refusal("vellum_action_replay_conflict"));

  // The owner's refusal, recorded and answered again.
  const Json unknown =
      request("state_rename", {{"operation_id", "r-2"}, {"state_root", std::string(64, 'e')}, {"display_name", "x"}});
  const std::string refused = ask(unknown);
  // Just the start of the code is checked here; the whole of it is compared with the receipt's
  // error below, so that the client and the ledger are sure to have the same one.
  EXPECT_TRUE(refused.starts_with(R"({"ok":false,"error":"vellum_state)")) << refused;
  receipt = receipt_of("state_rename", "r-2", "failed");
  EXPECT_EQ(refused, refusal(receipt.truth["artifact_refs"][0].value("owner_error", "")));
  const std::size_t before = event_count();
  EXPECT_EQ(ask(unknown), refused);
  EXPECT_EQ(event_count(), before);

  // The operation id rule comes before everything else.
  for (const std::string& bad : {std::string(129, 'c'), std::string("c 1"), std::string("c/1")}) {
    EXPECT_EQ(ask(request("state_capture", {{"operation_id", bad}})), refusal("vellum_request_invalid")) << bad;
  }
  // The same id in another project runs there.
  map_projects({{kProject, root_}, {"p2", root_}});
  // The second project maps to the same folder, so what makes this a new action is the project id
  // and not the content.
  Json elsewhere = result_of(ask(request("state_capture", {{"operation_id", "c-1"}}, "p2")));
  expect_action(elsewhere, "state_capture", "c-1", "vellum_state_commands::pavo_vellum_capture_state", false, "", "p2");
  receipt_of("state_capture", "c-1", "success", "p2");
  // Each project is verified by itself; the first call says nothing about the second project's
  // events.
  expect_fully_verified();
  expect_fully_verified("p2");
}

// Puts receipts straight into the ledger, each wrong in one respect, and asks for a capture under
// the same id. None of them may lead to a capture: a used id is answered or refused, even when its
// record makes no sense.
TEST_F(BrokerActionTest, ReceiptsThatCannotBeUsedAreRefused) {
  auto seed = [](const std::string& operation_id, const std::string& action, std::string result, Json artifacts) {
    CanonicalEventInput event;
    // Not the form a real receipt's event id has. The records are found all the same, because the
    // lookup goes by the producer identity below.
    event.event_id = "seeded-" + operation_id;
    event.project_id = kProject;
    event.occurred_at = event.recorded_at = "1000";
    // The identity says `state_capture` whatever `action` is, so the request finds the record, and
    // the mismatch shows only when its contents are compared.
    event.identity = {"PAVO_VELLUM_ACTION", kProject, "state_capture:" + operation_id};
    event.producer = {{"kind", "PAVO_VELLUM_ACTION"}};
    event.actor = {{"kind", "system"}};
    event.action = action;
    event.result = std::move(result);
    for (const Json& a : artifacts) event.artifact_refs.push_back(a);
    event.sensitivity = "internal";
    // Ends the lambda and not the test; the loop over the cases would then fail as well, since the
    // record is missing.
    ASSERT_TRUE(vellum_store::ingest(event).has_value());
  };
  // A receipt that would replay as a success once its id fits; each seed departs from it in one
  // point.
  const Json good = {{"kind", "persistent_action_receipt"}, {"operation_id", "x"}, {"request", Json::object()},
                     {"owner_result", {{"state_root", std::string(64, 'a')}}}, {"owner_error", nullptr}};
  // Sets the id first and then one more member. Passing `kind` with its usual value changes
  // nothing, so in those seeds the fault lies in another argument: in the action for
  // `other-action`, and in the id for `other-id`.
  auto with = [&](const std::string& id, const char* key, Json value) {
    Json a = good;
    a["operation_id"] = id;
    a[key] = std::move(value);
    return Json::array({a});
  };
  // The event is a success of the right action, but none of its artifacts is a receipt, so there
  // is no outcome to hand out.
  seed("no-receipt", "pavo.vellum.state_capture", "success", Json::array({{{"kind", "other"}}}));
  seed("other-action", "pavo.vellum.state_rename", "success", with("other-action", "kind", "persistent_action_receipt"));
  seed("other-request", "pavo.vellum.state_capture", "success", with("other-request", "request", {{"a", 1}}));
  // The identity ends in `other-id` while the receipt inside says `another-id`; that counts as
  // another request, a conflict, not as a damaged record.
  seed("other-id", "pavo.vellum.state_capture", "success", with("another-id", "kind", "persistent_action_receipt"));
  // A success must have a result and a failure a code that is not empty; this record and the next
  // break one rule each and are answered as invalid.
  seed("null-result", "pavo.vellum.state_capture", "success", with("null-result", "owner_result", nullptr));
  seed("empty-error", "pavo.vellum.state_capture", "failed", with("empty-error", "owner_error", ""));
  // A result that is not a success but carries an error code is answered with that code, just as
  // `failed` would be.
  seed("blocked", "pavo.vellum.state_capture", "blocked", with("blocked", "owner_error", "some_code"));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no-receipt", refusal("vellum_action_replay_invalid")},
      {"other-action", refusal("vellum_action_replay_conflict")},
      {"other-request", refusal("vellum_action_replay_conflict")},
      {"other-id", refusal("vellum_action_replay_conflict")},
      {"null-result", refusal("vellum_action_replay_invalid")},
      {"empty-error", refusal("vellum_action_replay_invalid")},
      {"blocked", refusal("some_code")},
  };
  const std::size_t events = event_count();
  for (const auto& [id, answer] : cases) EXPECT_EQ(ask(request("state_capture", {{"operation_id", id}})), answer) << id;
  EXPECT_EQ(event_count(), events);
  // Nothing in this test captures by itself, so the count is zero and not merely unchanged.
  EXPECT_EQ(stored_state_count(), 0U);
}

// The owner's refusal to switch without confirmation is an outcome like any other: recorded, and
// final for its operation id. To confirm after such a refusal, a client has to send a new id.
TEST_F(BrokerActionTest, ASwitchRefusalIsRecordedAndTiedToItsRequest) {
  put("a.txt", "one");
  const std::string base = captured().state_root;
  // The target exists, so the missing confirmation is what the switch is refused for.
  create_root_timeline("t1", base);
  const std::string s1 = session(1);
  // A canonical room is needed to get as far as the owner: without a room, or with an isolated
  // one, the switch is turned away earlier and leaves no record.
  ASSERT_TRUE(result_of(ask(request("session_room_bind", Json::object()), s1)).is_object());

  const Json unconfirmed =
      request("timeline_switch", {{"operation_id", "sw-1"}, {"target_timeline_id", "t1"}, {"confirmed", false}});
  const std::string refused = ask(unconfirmed, s1);
  EXPECT_EQ(refused, refusal("vellum_timeline_switch_confirmation_required"));
  const Receipt receipt = receipt_of("timeline_switch", "sw-1", "failed");
  // `confirmed` is among the recorded arguments, which is why turning it to true under the same id
  // below is a conflict and does not switch.
  EXPECT_EQ(receipt.truth["artifact_refs"][0]["request"],
            (Json{{"arguments", {{"confirmed", false}, {"target_timeline_id", "t1"}}}, {"session_principal_id", s1}}));
  const std::size_t events = event_count();
  EXPECT_EQ(ask(unconfirmed, s1), refused);
  Json confirmed = unconfirmed;
  confirmed["confirmed"] = true;
  EXPECT_EQ(ask(confirmed, s1), refusal("vellum_action_replay_conflict"));
  EXPECT_EQ(event_count(), events);
  // A released room may not switch either.
  ASSERT_TRUE(result_of(ask(request("session_room_release", Json::object()), s1)).is_object());
  // A new id, so that the answer comes from the room check; under `sw-1` a receipt is there to be
  // compared with.
  confirmed["operation_id"] = "sw-2";
  EXPECT_EQ(ask(confirmed, s1), refusal("room_write_denied"));
  // Still the count from before the conflict: neither that refusal nor the one for the released
  // room was recorded.
  EXPECT_EQ(event_count(), events);
}

// Even a failure that would pass by itself is bound to its operation id. A client that sends the
// same id again gets the old answer and has to choose a new one to try again.
TEST_F(BrokerActionTest, ABusyStoreIsTheRecordedOutcomeOfItsOperationId) {
  put("a.txt", "one");
  const std::string base = captured().state_root;
  const Json create =
      request("timeline_create", {{"operation_id", "create-1"}, {"fork_state_root", base}, {"label", "agent"}});
  std::string busy;
  {
    // Another holder of the profile store's lock: the room is not waited for.
    auto store = ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    // The lock must be held while the request runs. It is declared after `store`, so it is given
    // up first at the end of the block.
    auto held = store->lock();
    ASSERT_TRUE(held.has_value());
    busy = ask(create, session(1));
  }
  EXPECT_TRUE(busy.starts_with(R"({"ok":false,"error":")")) << busy;
  // The receipt was written while the lock was held, so recording the failure does not need the
  // profile store.
  const Receipt receipt = receipt_of("timeline_create", "create-1", "failed");
  // The code is taken from the receipt and not written out here; what matters is that the client
  // got the one that was recorded.
  EXPECT_EQ(busy, refusal(receipt.truth["artifact_refs"][0].value("owner_error", "")));
  // The lock is free now, and the same id still answers the busy store; a
  // new id runs.
  EXPECT_EQ(ask(create, session(1)), busy);
  Json again = create;
  again["operation_id"] = "create-2";
  expect_action(result_of(ask(again, session(1))), "timeline_create", "create-2",
                "vellum_agent_workspace::create_timeline_for_unassigned_session", false);
}

TEST_F(BrokerActionTest, ASwitchFromTheCanonicalRoomIsRecordedWithItsState) {
  // The folder may be written: an active profile with a grant of it.
  auto store = ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  auto profile = Profile::create("0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b", "org_1", "ws-2",
                                 "tunnel_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
  // The switch writes to the project folder: going to `alt` rewrites `a.txt` and deletes `b.txt`,
  // so the folder needs a grant with editing and deleting in it.
  ASSERT_TRUE(write_authorization::activate(profile->profile_id, kProject, root_.string(),
                                            {WriteRight::code_edit, WriteRight::create_file, WriteRight::delete_file,
                                             WriteRight::mkdir}));
  // "main" is active with its head at the folder; "alt" forks from its
  // first state.
  put("a.txt", "one");
  const std::string first = captured().state_root;
  create_root_timeline("main", first);
  put("a.txt", "two");
  put("b.txt", "new");
  settle();
  const std::string second = captured().state_root;
  // The two timelines must stand at different states. If the head of `main` had not followed the
  // second capture, the folder would not match its active timeline and the switch would start from
  // another situation.
  ASSERT_EQ(active()->state_root, second);
  // Forks from the older state, so the switch has to take the folder back: one file changes and
  // one disappears.
  ASSERT_TRUE(tl::create_timeline({"alt", kProject, first, "alt", std::string("main"), 2000}).has_value());
  // Only the published application watches the folder from here on.
  watchers_.stop_all();

  const std::string s1 = session(1);
  ASSERT_EQ(result_of(ask(request("session_room_bind", Json::object()), s1))["state"], "CANONICAL_ACTIVE");
  const Json to_alt =
      request("timeline_switch", {{"operation_id", "sw-1"}, {"target_timeline_id", "alt"}, {"confirmed", true}});
  Json switched = result_of(ask(to_alt, s1));
  expect_action(switched, "timeline_switch", "sw-1", "vellum_restore_commands::pavo_vellum_switch_timeline", false);
  // Compared with the active timeline as stored after the switch, so the answer describes what is
  // now in force and not what was asked for.
  EXPECT_EQ(switched["owner_result"], owner_json(tl::to_json(*active())));
  EXPECT_EQ(switched["owner_result"]["timeline_id"], "alt");
  EXPECT_EQ(switched["owner_result"]["state_root"], first);
  EXPECT_EQ(testing::read_file(root_ / "a.txt"), "one");
  // The file came after the fork, so it is not in the state of `alt`. Its absence shows that the
  // folder was brought to that state exactly and not just overlaid with it.
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  const Receipt receipt = receipt_of("timeline_switch", "sw-1", "success");
  // The reference names the state switched to, not the one that was left.
  EXPECT_EQ(receipt.truth["state_refs"], Json::parse(R"([{"kind":"state_root","ref":")" + first + R"("}])"));
  EXPECT_TRUE(linked(first, receipt.event_hash));

  // Sent again: the recorded answer; the folder is not touched.
  const std::size_t events = event_count();
  Json replay = result_of(ask(to_alt, s1));
  expect_action(replay, "timeline_switch", "sw-1", "vellum_restore_commands::pavo_vellum_switch_timeline", true);
  EXPECT_EQ(replay["owner_result"], switched["owner_result"]);
  EXPECT_EQ(event_count(), events);
  expect_fully_verified();
}

// Before the shell's setup step has published the application handle: the
// switch and the state capture fail, and the failure is their recorded
// outcome. Runs in a process of its own (below), where nothing has
// published the handle; answers the number of failed checks.
int unpublished_action_failures() {
  testing::TempHome home;
  testing::TempDir runs;
  int failures = 0;
  int turn = 0;
  auto ask_here = [&](const Json& request, const std::string& principal) {
    // Each request needs a fresh folder: a leftover `answer` file from an earlier run could be
    // read as this one's.
    const fs::path run = runs.path() / std::to_string(++turn);
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    return serve_in(run, "harness", frame(request_body(request, principal)));
  };
  auto check = [&](bool ok, const std::string& what) {
    // Goes to standard error, which the death test collects and prints when the exit status is
    // wrong.
    if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
    failures += !ok;
  };
  const std::string principal = session(1);
  const std::string project = "p1";
  // Binds the room directly. Without a canonical room the switch would be refused by the room
  // check and would not get to the missing handle.
  check(aw::bind_canonical(project, principal).has_value(), "bind");
  // No timeline `t1` is made here. That does not matter while the handle is missing, because the
  // switch fails before its target counts.
  const Json switch_request = {{"operation", "timeline_switch"}, {"project_id", project}, {"operation_id", "sw-1"},
                               {"target_timeline_id", "t1"}, {"confirmed", true}};
  const Json capture_request = {{"operation", "state_capture"}, {"project_id", project}, {"operation_id", "c-1"}};
  const std::string unavailable = refusal("vellum_app_context_unavailable");
  std::string answer = ask_here(switch_request, principal);
  check(answer == unavailable, "switch before the handle: " + answer);
  answer = ask_here(capture_request, principal);
  check(answer == unavailable, "capture before the handle: " + answer);
  for (const char* id : {"timeline_switch:sw-1", "state_capture:c-1"}) {
    // Reads the record by producer identity, without the socket, to show that the failure was
    // written and not just answered.
    auto truth = vellum_store::event_truth_for_producer_identity("PAVO_VELLUM_ACTION", project, id);
    check(truth && *truth && (**truth)["result"] == "failed" &&
              (**truth)["artifact_refs"][0]["owner_error"] == "vellum_app_context_unavailable",
          std::string("recorded failure of ") + id);
  }

  // Once the handle exists, the same ids answer their recorded failure; a
  // new id runs the switch.
  RunningHeadless app;
  // The watcher registry is added before the handle is published, so whoever gets the handle finds
  // it complete.
  app.host.manage(std::make_shared<WorkspaceWatcherState>());
  // This has to succeed, which also shows that nothing in the process had published a handle
  // earlier; otherwise the refusals above would prove little.
  check(vb::APP_CONTEXT.set(app.host), "publish");
  answer = ask_here(switch_request, principal);
  // The cause is gone, but the id has its outcome. A client that was too early has to send a new
  // id.
  check(answer == unavailable, "switch replayed: " + answer);
  answer = ask_here(capture_request, principal);
  check(answer == unavailable, "capture replayed: " + answer);
  Json fresh = switch_request;
  fresh["operation_id"] = "sw-2";
  answer = ask_here(fresh, principal);
  // Whether the switch succeeds is left open, since its target does not exist. It is enough that
  // the answer is a proper one and no longer blames the handle.
  check(answer != unavailable && answer.starts_with("{\"ok\":"), "switch under a new id: " + answer);
  // The run under the new id has left its own record, whatever its result was.
  auto truth = vellum_store::event_truth_for_producer_identity("PAVO_VELLUM_ACTION", project, "timeline_switch:sw-2");
  check(truth && *truth, "the new id's receipt");
  // Stops the watchers while the application and the temporary folders are still there.
  app.host.state<WorkspaceWatcherState>().stop_all();
  return failures;
}

TEST(VellumBrokerActionContext, AMissingApplicationHandleIsARecordedFailure) {
  // In this style the child starts the test binary anew and runs this test alone. The default
  // style may just fork, and the child would then inherit a handle that an earlier test had
  // published.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The count is reduced to 0 or 1 because an exit status keeps only eight bits, so 256 failures
  // would read as none. `_Exit` leaves without static destructors or exit handlers; the
  // application published in the function is already gone by then.
  EXPECT_EXIT(std::_Exit(unpublished_action_failures() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pavo::broker_test
