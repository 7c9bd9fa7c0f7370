// A write from the tool server through the write socket with each of its
// file-system and database calls failed in turn (and, in a second pass,
// with every call after it failed too, as a crash there would leave the
// files): the peer always gets an answer; a success is written and
// recorded whole; a failure leaves the target absent, or present and
// recorded as an unresolved PENDING write; the write ledger file stays
// readable, nothing half-written stays in the stores, the ledger verifies
// in full, and the next write succeeds.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "io_fault_enumeration.h"
#include "ledger_verification.h"
#include "pipeline_fixture.h"
#include "writes/pipeline/write_broker.h"

namespace pavo::pipeline_test {
namespace {

const fs::path kSocketClient = PAVO_WRITE_SOCKET_CLIENT;

class WriteSocketIoFaultTest : public PipelineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The framed request of a create_file of `path` holding `content`.
  std::string framed(std::string_view path, std::string_view content) const {
    const Json request = {{"operation_id", "op-1"},
                          {"project_id", kProject},
                          {"relative_path", std::string(path)},
                          {"operation", {{"kind", "create_file"}, {"content", std::string(content)}}}};
    const std::string body = Json{{"session_principal_id", principal_}, {"request", request}}.dump();
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
    return out + body;
  }

  // One connection of the tool server, by way of a stand-in tunnel client
  // in a session of its own; answers what the server answered it.
  std::string send_write(std::string_view path, std::string_view content) {
    const fs::path run = runs_.path() / ("run-" + std::to_string(++run_count_));
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    testing::write_file(run / "send", framed(path, content));
    const pid_t harness = testing::start_child({kSocketClient.string(), "harness", kSocketClient.string(),
                                                (run / "write.sock").string(), (run / "send").string(),
                                                (run / "answer").string()},
                                               true);
    {
      auto broker = WriteBroker::start(run, harness, kProfile, kConnection, kSocketClient);
      EXPECT_TRUE(broker.has_value());
      int status = 0;
      EXPECT_EQ(::waitpid(harness, &status, 0), harness);
    }
    return fs::exists(run / "answer") ? testing::read_file(run / "answer") : "<no answer>";
  }

  // The write ledger's events for `path`.
  std::vector<Json> events_for(std::string_view path) const {
    std::vector<Json> out;
    for (const Json& event : ledger_events()) {
      if (event["relative_path"] == path) out.push_back(event);
    }
    return out;
  }


  testing::TempDir runs_;
  int run_count_ = 0;
};

TEST_P(WriteSocketIoFaultTest, EveryFailedCallIsAnsweredAndLeavesTheFolderAndTheLedgersConsistent) {
  std::string answer;
  const auto runs = testing::enumerate_io_faults(
      {.folders = {home_.path(), root_}, .crash = GetParam()},
      [&] {
        grant_and_bind();
        testing::write_file(root_ / "keep.txt", "kept");
        // A first write, so that the write ledger and the ledger exist.
        ASSERT_TRUE(send_write("first.txt", "one").starts_with(R"({"ok":true,)"));
      },
      [&] { answer = send_write("a.txt", "hello"); },
      [&](const testing::IoFault&) {
        const auto events = events_for("a.txt");
        ASSERT_LE(events.size(), 1U);
        const std::string status = events.empty() ? "" : events[0]["status"].get<std::string>();
        EXPECT_TRUE(answer.starts_with(R"({"ok":true,"result":{"status":"WRITTEN")") ||
                    answer.starts_with(R"({"ok":false,"error":"write_)"))
            << answer;
        if (answer.starts_with(R"({"ok":true,)")) {
          EXPECT_EQ(status, "WRITTEN");
        }
        if (status.empty() || status == "FAILED") {
          // Refused before the write ledger held it, or failed before the
          // change: nothing was done.
          EXPECT_FALSE(fs::exists(root_ / "a.txt"));
        } else if (status == "PENDING") {
          // Created, then a later step failed: what was written stays, and
          // the write ledger says the write is unresolved.
          if (fs::exists(root_ / "a.txt")) {
            EXPECT_TRUE(std::string("hello").starts_with(testing::read_file(root_ / "a.txt")));
          }
        } else {
          // Recorded as written (the answer may still be the failure of
          // the ledger's folder flush after its rename): written whole.
          EXPECT_EQ(status, "WRITTEN");
          EXPECT_EQ(testing::read_file(root_ / "a.txt"), "hello");
          EXPECT_EQ(events[0]["actual_after_hash"], hash::sha256_hex("hello"));
        }
        // Nothing else in the folder changed.
        auto files = testing::folder_files(root_);
        files.erase("a.txt");
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"first.txt", "one"}, {"keep.txt", "kept"}}));
        EXPECT_EQ(testing::leftover_temporaries(home_.path()), std::vector<std::string>{});
        EXPECT_EQ(testing::damaged_databases(home_.path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(profiles() / "write-ledger-blocked.v1"));
        testing::expect_ledger_verifies(kProject);

        // The same write again: written now, unless the first one stands
        // (written, or unresolved in this room, which only a new room clears).
        const std::string again = send_write("a.txt", "hello");
        if (status == "WRITTEN") {
          EXPECT_EQ(again, R"({"ok":false,"error":"write_target_exists"})");
        } else if (status == "PENDING") {
          EXPECT_EQ(again, R"({"ok":false,"error":"write_pending_unresolved"})");
        } else {
          EXPECT_TRUE(again.starts_with(R"({"ok":true,)")) << again;
          EXPECT_EQ(testing::read_file(root_ / "a.txt"), "hello");
        }
        // And any other write goes through.
        const std::string other = send_write("b.txt", "bee");
        EXPECT_TRUE(other.starts_with(R"({"ok":true,)")) << other;
        EXPECT_EQ(testing::read_file(root_ / "b.txt"), "bee");
        testing::expect_ledger_verifies(kProject);
      });
  EXPECT_GT(runs.runs, 0U);
}

INSTANTIATE_TEST_SUITE_P(FailedCallAlone, WriteSocketIoFaultTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(FailedCallAndAllAfter, WriteSocketIoFaultTest, ::testing::Values(true));

}  // namespace
}  // namespace pavo::pipeline_test
