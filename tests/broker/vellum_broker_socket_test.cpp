// The ledger socket with real processes and real stores: a harness started
// in a session of its own stands in for the tunnel client and forks and
// execs the client binary, whose path is the executable the socket expects.
// Reads answer the page bodies' own results inside the read envelope; the
// refusals of the frame, the request and the peer; a throwing dispatch; the
// answer cap; a silent peer; stopping.
#include <signal.h>

#include "broker_socket_fixture.h"
#include "chronicle/vellum_git_commands.h"
#include "chronicle_fixture.h"
#include "test_support.h"
#include "timelines/vellum_timeline_commands.h"

using pavo::testing::error_of;

namespace pavo::broker_test {
namespace {

namespace sc = vellum_state_commands;

// Each read goes through the socket and is then repeated as a direct call to its owner; the two
// results must match. The setup gives project kProject two states, one timeline and no restores.
// The two answers compared as text pin the exact bytes of the envelope, while the later ones
// compare parsed values.
TEST_F(VellumSocketTest, EveryReadAnswersItsOwnersResult) {
  put("a.txt", "one");
  put("dir/b.txt", "two");
  const std::string first = captured().state_root;
  create_root_timeline("t1", first);
  put("a.txt", "changed");
  settle();
  const std::string second = captured().state_root;

  // A project without an active timeline: the bytes in full.
  EXPECT_EQ(ask({{"operation", "active_timeline"}, {"project_id", "p-none"}}),
            R"({"ok":true,"result":{"authoritative_owner":"vellum_timeline_commands::pavo_vellum_active_timeline",)"
            R"("operation":"active_timeline","operation_class":"READ_OPERATION","owner_result":null,)"
            R"("project_id":"p-none","truth_domain":"timeline"}})");

  // The restore journal: the only read of the recovery class.
  EXPECT_EQ(ask({{"operation", "restore_status"}, {"project_id", kProject}}),
            R"({"ok":true,"result":{"authoritative_owner":"vellum_restore_commands::pavo_vellum_restore_status",)"
            R"("operation":"restore_status","operation_class":"RECOVERY_STATUS_OPERATION","owner_result":null,)"
            R"("project_id":"p1","truth_domain":"restore"}})");
  // With no restore made, the history is an empty list, whereas the status read just before
  // answers null. A client has to tell the two forms of nothing apart.
  Json result = result_of(ask({{"operation", "restore_history"}, {"project_id", kProject}}));
  expect_envelope(result, "restore_history", "restore", "vellum_restore_commands::pavo_vellum_restore_history");
  EXPECT_EQ(result["owner_result"], Json::array());

  result = result_of(ask({{"operation", "active_timeline"}, {"project_id", kProject}}));
  expect_envelope(result, "active_timeline", "timeline", "vellum_timeline_commands::pavo_vellum_active_timeline");
  EXPECT_EQ(result["owner_result"],
            owner_json(vellum_timeline::to_json(*vellum_timeline_commands::pavo_vellum_active_timeline(runtime(),
                                                                                                     kProject))));
  // The comparison with the direct call would also hold if both sides were wrong in the same way,
  // so the identifier is pinned by its literal value too.
  EXPECT_EQ(result["owner_result"]["timeline_id"], "t1");

  result = result_of(ask({{"operation", "timelines"}, {"project_id", kProject}}));
  expect_envelope(result, "timelines", "timeline", "vellum_timeline_commands::pavo_vellum_list_timelines");
  EXPECT_EQ(result["owner_result"],
            owner_json(vellum_timeline_commands::to_json(
                *vellum_timeline_commands::pavo_vellum_list_timelines(runtime(), kProject))));

  // Null stands for a request without the verify member; it is never sent as a JSON null. The loop
  // so covers the three forms the owner tells apart: absent, false and true.
  for (const Json& verify : {Json(nullptr), Json(false), Json(true)}) {
    Json request = {{"operation", "states"}, {"project_id", kProject}};
    if (!verify.is_null()) request["verify"] = verify;
    result = result_of(ask(request));
    expect_envelope(result, "states", "state", "vellum_state_commands::pavo_vellum_list_states");
    // An absent member has to give the same result as nullopt in the direct call. Turning it into
    // false here would hide a reader that invents a default.
    const auto direct = sc::pavo_vellum_list_states(
        runtime(), kProject, verify.is_null() ? std::nullopt : std::optional<bool>(verify.get<bool>()));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(result["owner_result"], owner_json(sc::to_json(*direct))) << verify;
    // Two captures were made with different contents of a.txt, so two states are listed whatever
    // verify says.
    EXPECT_EQ(result["owner_result"].size(), 2U);
  }

  result = result_of(
      ask({{"operation", "state_compare"}, {"project_id", kProject}, {"source_root", first}, {"target_root", second}}));
  expect_envelope(result, "state_compare", "state", "vellum_state_commands::pavo_vellum_compare_states");
  // Between the captures only a.txt went from "one" to "changed", so changed is 1 and the
  // untouched dir/b.txt makes unchanged 1. The unchanged path is counted but has no entry in
  // changes. The hashes are those of the file contents, computed here independently of the store.
  EXPECT_EQ(result["owner_result"],
            Json::parse(R"({"added":0,"changed":1,"removed":0,"unchanged":1,"returned_changes":1,)"
                        R"("total_change_entries":1,"changes_truncated":false,"source_root":")" +
                        first + R"(","target_root":")" + second + R"(","changes":[{"kind":"CHANGED",)"
                        R"("relative_path":"a.txt","source_hash":")" + hash::sha256_hex("one") +
                        R"(","target_hash":")" + hash::sha256_hex("changed") + R"("}]})"));
  // An owner's refusal is the answer, unchanged.
  EXPECT_EQ(ask({{"operation", "state_compare"},
                 {"project_id", kProject},
                 {"source_root", first},
                 {"target_root", std::string(64, 'e')}}),
            refusal("vellum_state_invalid"));

  result = result_of(ask({{"operation", "integrity"}, {"project_id", kProject}, {"mode", "quick"}}));
  expect_envelope(result, "integrity", "integrity", "vellum_commands::pavo_vellum_verify");
  auto verified = vellum_commands::pavo_vellum_verify(runtime(), kProject, "quick");
  ASSERT_TRUE(verified.has_value());
  Json direct = owner_json(vellum_commands::to_json(*verified));
  // The verification runs twice, once behind the socket and once directly, and the two durations
  // need not agree. The member is removed from both sides before the rest is compared.
  direct.erase("elapsed_ms");
  result["owner_result"].erase("elapsed_ms");
  EXPECT_EQ(result["owner_result"], direct);
  EXPECT_EQ(result["owner_result"]["status"], "VERIFIED");
  // A mode the owner does not take answers the owner's code.
  EXPECT_EQ(ask({{"operation", "integrity"}, {"project_id", kProject}, {"mode", "deep"}}),
            refusal(error_of(vellum_commands::pavo_vellum_verify(runtime(), kProject, "deep"))));

  result = result_of(ask({{"operation", "chronicle"}, {"project_id", kProject}, {"limit", 2}}));
  expect_envelope(result, "chronicle", "chronicle", "vellum_commands::pavo_vellum_chronicle");
  ChronicleFilters filters;
  filters.limit = 2;
  auto page = vellum_commands::pavo_vellum_chronicle(app_.host, watchers_, kProject, filters);
  ASSERT_TRUE(page.has_value());
  // Only the events are compared; the other members of the page are not checked here. The size
  // check that follows shows that the limit of 2 was filled, so the equality is not one of two
  // empty lists.
  EXPECT_EQ(result["owner_result"]["events"], owner_json(vellum_commands::to_json(*page))["events"]);
  EXPECT_EQ(result["owner_result"]["events"].size(), 2U);
  const std::string git = ask({{"operation", "git"}, {"project_id", kProject}});
  auto direct_git = vellum_git_commands::pavo_vellum_git_coexistence(runtime(), kProject);
  // A failing direct call ends the test here with the owner's code, before its value is
  // dereferenced below.
  ASSERT_TRUE(direct_git.has_value()) << direct_git.error();
  result = result_of(git);
  expect_envelope(result, "git", "git", "vellum_git_commands::pavo_vellum_git_coexistence");
  EXPECT_EQ(result["owner_result"], owner_json(vellum_git_commands::to_json(*direct_git)));
}

// The overview wraps several reads in one answer. Each domain carries its own status, so one that
// fails does not fail the whole, and an available domain holds a complete read envelope under
// "result", which is why the paths below go through result and then owner_result.
TEST_F(VellumSocketTest, OverviewGathersEightReadsAndLeavesTheComparison) {
  put("a.txt", "one");
  const std::string root = captured().state_root;
  create_root_timeline("t1", root);

  Json result = result_of(ask({{"operation", "overview"}, {"project_id", kProject}}));
  expect_envelope(result, "overview", "multi_domain", "native_owner_composition");
  const Json& domains = result["owner_result"];
  // Eight reads and the placeholder for state_compare make nine. The comparison needs two state
  // roots that an overview request does not carry, so it is reported as not requested instead of
  // being left out.
  EXPECT_EQ(domains.size(), 9U);
  EXPECT_EQ(domains["state_compare"],
            Json::parse(R"({"status":"NOT_REQUESTED","truth_domain":"state","authoritative_owner":)"
                        R"("vellum_state_commands::pavo_vellum_compare_states",)"
                        R"("warnings":["requires_explicit_state_roots"]})"));
  for (const char* domain : {"chronicle", "integrity", "git", "states", "timelines", "active_timeline"}) {
    EXPECT_EQ(domains[domain]["status"], "AVAILABLE") << domain << domains[domain];
    EXPECT_EQ(domains[domain]["result"]["operation"], domain);
  }
  // The overview request names no mode, so this pins the one the composition picks for itself.
  EXPECT_EQ(domains["integrity"]["result"]["owner_result"]["mode"], "QUICK");
  EXPECT_EQ(domains["states"]["result"]["owner_result"].size(), 1U);
  EXPECT_EQ(domains["active_timeline"]["result"]["owner_result"]["timeline_id"], "t1");
  // This is an upper bound, not an exact count: the test fixes the largest page an overview may
  // carry, not how many events the setup records.
  EXPECT_LE(domains["chronicle"]["result"]["owner_result"]["events"].size(), 20U);
  EXPECT_EQ(domains["restore_status"]["status"], "AVAILABLE");
  EXPECT_EQ(domains["restore_status"]["result"]["operation_class"], "RECOVERY_STATUS_OPERATION");
  // Null beside the status AVAILABLE means that the read succeeded and found nothing. A read that
  // failed has the status UNAVAILABLE and an owner_error instead, as the git domain shows below.
  EXPECT_EQ(domains["restore_status"]["result"]["owner_result"], nullptr);
  EXPECT_EQ(domains["restore_history"]["status"], "AVAILABLE");
  EXPECT_EQ(domains["restore_history"]["result"]["owner_result"], Json::array());

  // A project the runtime projection does not list: still an answer, with
  // each failing domain and its code.
  result = result_of(ask({{"operation", "overview"}, {"project_id", "unknown"}}));
  // The assignment above replaced the value that domains refers into, so domains must not be used
  // from here on; a new reference is bound to the new answer.
  const Json& unknown = result["owner_result"];
  EXPECT_EQ(unknown["git"],
            Json::parse(R"({"status":"UNAVAILABLE","owner_error":"vellum_git_workspace_unavailable"})"));
  EXPECT_EQ(unknown["timelines"]["status"], "AVAILABLE");
  // An unknown project without an active timeline is no failure for this domain: it answers null,
  // as the single read does for p-none.
  EXPECT_EQ(unknown["active_timeline"]["result"]["owner_result"], nullptr);
}

// The cap applies to the listed changes and not to the counts: 250 files differ, 100 are returned,
// and the total still says 250 so that a client can see what was cut.
TEST_F(VellumSocketTest, AComparisonAnswersAtMostAHundredChanges) {
  for (int i = 0; i < 250; ++i) put("f" + std::to_string(i), "before");
  // One file keeps its content through all three captures, so the unchanged count is never zero
  // and unchanged paths would show up if they were listed.
  put("keep", "same");
  const std::string first = captured().state_root;
  for (int i = 0; i < 250; ++i) put("f" + std::to_string(i), "after");
  settle();
  const std::string second = captured().state_root;
  Json summary = result_of(ask({{"operation", "state_compare"},
                               {"project_id", kProject},
                               {"source_root", first},
                               {"target_root", second}}))["owner_result"];
  EXPECT_EQ(summary["changes"].size(), 100U);
  EXPECT_EQ(summary["returned_changes"], 100);
  EXPECT_EQ(summary["total_change_entries"], 250);
  EXPECT_EQ(summary["changes_truncated"], true);
  EXPECT_EQ(summary["unchanged"], 1);
  // In the owner's order (by path), unchanged entries skipped.
  EXPECT_EQ(summary["changes"][0]["relative_path"], "f0");
  // Paths sort as text, not by number. f0 and f1 take indexes 0 and 1; then each of f10, f11 and
  // so on is followed by its ten longer names, eleven entries a group. The group of f18 starts at
  // 2 + 8 * 11 = 90, so f180 is at 91 and f188 at 99, the last one returned.
  EXPECT_EQ(summary["changes"][99]["relative_path"], "f188");

  // Three differences among many unchanged paths.
  for (int i = 0; i < 3; ++i) put("f" + std::to_string(i), "third");
  settle();
  const std::string third = captured().state_root;
  summary = result_of(ask({{"operation", "state_compare"},
                           {"project_id", kProject},
                           {"source_root", second},
                           {"target_root", third}}))["owner_result"];
  EXPECT_EQ(summary["changes"].size(), 3U);
  // Of the 251 files f0, f1 and f2 changed, which leaves 247 numbered files and "keep". All three
  // changes are listed, so the cap counts changes and not the paths walked to find them.
  EXPECT_EQ(summary["unchanged"], 248);
  EXPECT_EQ(summary["total_change_entries"], 3);
  EXPECT_EQ(summary["changes_truncated"], false);
}

TEST_F(VellumSocketTest, FramesAndRequestsOfTheWrongForm) {
  const Json git = {{"operation", "git"}, {"project_id", kProject}};
  // The bytes are sent as they stand, and the answer is the complete text expected back. An empty
  // answer means that the connection closed without one.
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  // Two outcomes are told apart. A complete header with a length out of range, or a complete body
  // of the wrong form, gets the refusal; a header or body that ends early gets no answer. The
  // oversized lengths come with an empty body, so they must be refused from the header alone. The
  // short header is built with an explicit size because a plain literal would end at its first
  // zero byte.
  const std::vector<Case> cases = {
      {"length 0", frame(""), refusal("vellum_request_invalid")},
      {"length 65,537", frame("", 65537), refusal("vellum_request_invalid")},
      {"length 2^64-1", frame("", UINT64_MAX), refusal("vellum_request_invalid")},
      {"short header", std::string("\0\0\0\0\0", 5), ""},
      {"short body", frame(std::string(60, ' '), 100), ""},
      {"not JSON", frame("{"), refusal("vellum_request_invalid")},
      {"a key the operation lacks", frame(request_body({{"operation", "git"}, {"project_id", "p"}, {"limit", 5}})),
       refusal("vellum_request_invalid")},
      {"a third top-level key",
       frame(Json{{"session_principal_id", kPrincipal}, {"request", git}, {"x", 1}}.dump()),
       refusal("vellum_request_invalid")},
      {"upper-case principal",
       frame(Json{{"session_principal_id", std::string(64, 'C')}, {"request", git}}.dump()),
       refusal("vellum_request_invalid")},
      {"repeated project_id", frame(request_body(git).insert(request_body(git).size() - 2, R"(,"project_id":"p1")")),
       refusal("vellum_request_invalid")},
      {"project_id of 257 bytes", frame(request_body({{"operation", "git"}, {"project_id", std::string(257, 'p')}})),
       refusal("vellum_request_invalid")},
      {"limit -1", frame(request_body({{"operation", "chronicle"}, {"project_id", "p"}, {"limit", -1}})),
       refusal("vellum_request_invalid")},
      {"integrity without mode", frame(request_body({{"operation", "integrity"}, {"project_id", "p"}})),
       refusal("vellum_request_invalid")},
      {"array form", frame(Json::array({kPrincipal, git}).dump()), refusal("vellum_request_invalid")},
      {"a room request with another operation's member",
       frame(request_body({{"operation", "session_room_bind"}, {"project_id", "p"}, {"timeline_id", "t"}})),
       refusal("vellum_request_invalid")},
  };
  for (const Case& c : cases) EXPECT_EQ(serve_one("harness", c.bytes), c.answer) << c.name;

  // A body of exactly 65,536 bytes is read in full (white space may follow).
  std::string padded = request_body({{"operation", "active_timeline"}, {"project_id", "p-none"}});
  // Together with the case of 65,537 above, this pins both sides of the limit: the largest
  // permitted body is served, and one byte more is refused.
  padded.resize(vb::kMaxFrameBytes, ' ');
  EXPECT_TRUE(serve_one("harness", frame(padded)).starts_with(R"({"ok":true,"result":{)"));

  // A peer that sends 4 bytes and waits is closed without an answer.
  EXPECT_EQ(serve_one("harness-hold", std::string("\0\0\0\0", 4)), "");
}

// Each part breaks one condition of the peer rule and leaves the request well formed, so a refusal
// can only come from the check of the peer.
TEST_F(VellumSocketTest, PeersOtherThanTheToolServerAreRefusedBeforeAnythingIsRead) {
  const std::string bytes = frame(request_body({{"operation", "timelines"}, {"project_id", kProject}}));
  // The tunnel client itself: its group and session match, its pid does not.
  EXPECT_EQ(serve_one("self", bytes), refusal("vellum_peer_unverified"));
  // Another executable in the session.
  const fs::path copy = runs_.path() / "other-client";
  // The copy has the same content as the expected client and runs in the right session. Only its
  // path and file differ, so a check by content would let it through.
  fs::copy_file(kClient, copy);
  fs::permissions(copy, fs::perms::owner_all);
  EXPECT_EQ(serve_one("harness", bytes, copy), refusal("vellum_peer_unverified"));
  // Another user in the session (needs root to make one).
  if (::geteuid() == 0) {
    // Without root this part is skipped and the test still passes, so an ordinary run says nothing
    // about the rule on users.
    EXPECT_EQ(serve_one("other-uid", bytes), refusal("vellum_peer_unverified"));
  }
  // A process outside the tunnel client's session: this test.
  const pid_t tunnel = testing::start_child({"/bin/sleep", "60"}, true);
  const fs::path run = make_run_dir();
  {
    // The broker lives in a block of its own, so it is gone before the process it names as the
    // tunnel client is killed.
    auto broker = VellumBroker::start(run, tunnel, kClient);
    ASSERT_TRUE(broker.has_value());
    EXPECT_EQ(connect_and_send(run / "vellum.sock", bytes), refusal("vellum_peer_unverified"));
  }
  ::kill(tunnel, SIGKILL);
  exit_code_of(tunnel);
}

TEST_F(VellumSocketTest, AThrowingDispatchAndAnOversizedAnswerLeaveTheSocketServing) {
  // One broker, three connections: a fault, an answer over the cap, a read.
  const fs::path run = make_run_dir();
  // The counter and the hook that refers to it are declared before the broker. Locals are
  // destroyed in reverse order, so the hook cannot run after its counter is gone.
  int calls = 0;
  // The result of the hook decides who answers: a value takes the place of the owner's result, and
  // nullopt lets the real dispatch run. The text in the second value alone fills
  // kMaxResponseBytes, so the JSON around it is enough to pass the cap.
  const vb::DispatchHook hook = [&calls](const vb::BrokerPayload&) -> std::optional<vb::Outcome> {
    ++calls;
    if (calls == 1) throw std::runtime_error("owner fault");
    if (calls == 2) return vb::Outcome(Json{{"big", std::string(vb::kMaxResponseBytes, 'x')}});
    return std::nullopt;
  };
  const std::string bytes = frame(request_body({{"operation", "active_timeline"}, {"project_id", "p-none"}}));
  std::vector<std::string> answers;
  // The outer optional lets a turn drop the previous broker before the next is started; the
  // expected inside it holds the outcome of start.
  std::optional<std::expected<VellumBroker, SupervisorError>> broker;
  // Each turn starts a broker on the same run directory, while the hook and its counter carry on
  // across the turns.
  for (int i = 0; i < 3; ++i) {
    // The peer rule names the tunnel client, started afresh for each turn.
    // The last turn's socket goes first, so that the new client (which
    // retries while there is none) cannot reach a broker that is stopping.
    broker.reset();
    // Stopping leaves the socket file in place, and start refuses a path that is already taken, so
    // the file has to be removed between turns.
    fs::remove(run / "vellum.sock");
    testing::write_file(run / "send", bytes);
    // The harness has to exist before the broker because start takes its pid as the tunnel client.
    // The client path appears twice: first as the program run in harness mode, then as the binary
    // it execs to connect.
    const pid_t harness = testing::start_child({kClient.string(), "harness", kClient.string(),
                                                (run / "vellum.sock").string(), (run / "send").string(),
                                                (run / ("answer" + std::to_string(i))).string()},
                                               true);
    broker.emplace(VellumBroker::start(run, harness, kClient, platform::system_processes(), hook));
    ASSERT_TRUE(broker->has_value());
    // The answer file is read only after the harness has ended, so it cannot be caught half
    // written.
    EXPECT_EQ(exit_code_of(harness), 0);
    answers.push_back(testing::read_file(run / ("answer" + std::to_string(i))));
  }
  EXPECT_EQ(answers[0], refusal("vellum_broker_dispatch_panicked"));
  EXPECT_EQ(answers[1], refusal("vellum_response_too_large"));
  EXPECT_TRUE(answers[2].starts_with(R"({"ok":true,"result":{"authoritative_owner":)")) << answers[2];
  // The hook ran once for each connection; neither the throw nor the oversized answer caused a
  // second dispatch.
  EXPECT_EQ(calls, 3);
}

TEST_F(VellumSocketTest, AReadOverTheCapAnswersTooLarge) {
  // Events with long paths: a page (and the file facets over the whole
  // project) of more than 1 MiB.
  for (int i = 0; i < 100; ++i) {
    chronicle_test::Spec spec;
    spec.id = "e" + std::to_string(i);
    // A hundred paths of 12,000 characters come to 1,200,000 bytes, above the 1,048,576 of 1 MiB
    // before any other member is counted. The leading number keeps the paths distinct.
    spec.paths = {std::to_string(i) + std::string(12000, 'x')};
    chronicle_test::seed(kProject, spec);
  }
  EXPECT_EQ(ask({{"operation", "chronicle"}, {"project_id", kProject}, {"limit", 100}}),
            refusal("vellum_response_too_large"));
}

TEST_F(VellumSocketTest, StartsPrivateAndStopsPromptly) {
  const fs::path run = make_run_dir();
  // A plain file already stands at the socket's path. Start must refuse it instead of replacing
  // it; the missing directory and the missing client executable below get the same code.
  testing::write_file(run / "vellum.sock", "");
  EXPECT_EQ(error_of(VellumBroker::start(run, ::getpid(), kClient)), SupervisorError::resources_invalid);
  EXPECT_EQ(error_of(VellumBroker::start(run / "missing", ::getpid(), kClient)), SupervisorError::resources_invalid);
  EXPECT_EQ(error_of(VellumBroker::start(make_run_dir(), ::getpid(), runs_.path() / "none")),
            SupervisorError::resources_invalid);

  const fs::path good = make_run_dir();
  auto broker = VellumBroker::start(good, ::getpid(), kClient);
  ASSERT_TRUE(broker.has_value());
  EXPECT_EQ(state_commands_test::StateCommandsTest::profiles().empty(), false);
  struct stat st {};
  // lstat does not follow a symbolic link, so the check sees the entry in the directory itself.
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly read and write
  // for the owner.
  ASSERT_EQ(::lstat((good / "vellum.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  bool named = false;
  // Linux keeps at most 15 characters of a thread's name, which is the length of the one looked
  // for, and the comm file ends in a newline.
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    named = named || testing::read_file(task.path() / "comm") == "pavo-vellum-bro\n";
  EXPECT_TRUE(named);
  // Idle: stop returns once the thread has seen the flag; the listener is
  // closed and the socket file stays for the connector.
  broker->stop();
  // The second call checks that stopping a broker that has already stopped does no harm.
  broker->stop();
  EXPECT_TRUE(fs::exists(good / "vellum.sock"));
  // The file is still there but nobody listens on it, so the connection itself fails; the peer is
  // not refused with an answer.
  EXPECT_EQ(connect_and_send(good / "vellum.sock", ""), "<no connection>");
}

// Before the shell's setup step has published the application handle. Runs
// in a process of its own (below), where nothing has published it; answers
// the number of failed checks.
int unpublished_context_failures() {
  testing::TempHome home;
  platform::Runtime runtime(1, 2);
  int failures = 0;
  // Every outcome becomes a text: the error code, "<value>" for a success, or "<unread>" when the
  // reader refuses the request. A request that was never dispatched so cannot pass for either of
  // the others.
  auto answer = [&](Json request) {
    request["project_id"] = "p1";
    auto read = vb::read_vellum_request(request);
    if (!read) return std::string("<unread>");
    auto out = vb::dispatch_operation(*read, runtime);
    return out ? std::string("<value>") : out.error();
  };
  failures += vb::app_context().error() != "vellum_app_context_unavailable";
  failures += answer({{"operation", "chronicle"}}) != "vellum_app_context_unavailable";
  failures += answer({{"operation", "git"}}) != "vellum_app_context_unavailable";
  failures += answer({{"operation", "restore_status"}}) != "vellum_app_context_unavailable";
  // The two restore reads differ: the history answers without the handle, while the status needs
  // it.
  failures += answer({{"operation", "restore_history"}}) != "<value>";
  failures += answer({{"operation", "timelines"}}) != "<value>";
  vb::VellumRequest overview;
  // Only the project is set, so the call relies on the overview being the default operation of a
  // VellumRequest.
  overview.project_id = "p1";
  auto all = vb::dispatch_operation(overview, runtime);
  failures += !all.has_value();
  if (all) {
    const Json& d = (*all)["owner_result"];
    const Json unavailable = {{"status", "UNAVAILABLE"}, {"owner_error", "vellum_app_context_unavailable"}};
    // The whole domain object is compared, so an extra member would count as a failure as well as
    // a wrong code.
    for (const char* domain : {"chronicle", "git", "restore_status"}) failures += d[domain] != unavailable;
    for (const char* domain : {"integrity", "states", "timelines", "active_timeline", "restore_history"})
      failures += d[domain]["status"] != "AVAILABLE";
  }
  // Published once: the first handle stays.
  RunningHeadless first, second;
  // Publishing comes last because the first handle stays for the life of the process, and the
  // checks above need it absent. The first set must answer true, the second false, and get must
  // still point to the first host.
  failures += !vb::APP_CONTEXT.set(first.host);
  failures += vb::APP_CONTEXT.set(second.host);
  failures += vb::APP_CONTEXT.get() != &first.host;
  return failures;
}

TEST(VellumBrokerContext, ReadsNeedingTheHandleAnswerUnavailableUntilItIsPublished) {
  // The threadsafe style runs the test binary anew for the child, so a handle published by another
  // test is not inherited. The fast style forks the current process and would carry it along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The count is reduced to 0 or 1 because an exit status keeps only its low bits. _Exit leaves at
  // once without running static destructors, and the empty pattern accepts whatever is on stderr.
  EXPECT_EXIT(std::_Exit(unpublished_context_failures() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pavo::broker_test
