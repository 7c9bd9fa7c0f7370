// Concurrent producers: threads and processes ingesting into one project at
// once, a writer that dies before its commit, and a writer that cannot get
// the lock in time. The chain must never fork and no event may be lost.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "ledger_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::ledger_test {
namespace {

namespace vs = vellum_store;

constexpr int kPerWriter = 30;

// Ingests `count` events of one producer into `project`, retrying an event
// whose ingest met a busy database (the one failure a producer retries).
// Answers the number of events stored, or -1 on any other failure.
int produce(const std::string& project, const std::string& producer, int count) {
  for (int i = 0; i < count; ++i) {
    CanonicalEventInput in = make_event(project, producer + "-" + std::to_string(i), producer);
    for (int attempt = 0;; ++attempt) {
      auto stored = vs::ingest(in);
      if (stored) break;
      if (stored.error() != StoreError::vellum_store_failed || attempt > 50) return -1;
    }
  }
  return count;
}

void expect_complete_chain(const std::filesystem::path& home, const std::string& project,
                           const std::vector<std::string>& producers, std::size_t other_events = 0) {
  RawDb raw(home);
  std::set<std::string> ids;
  for (const auto& row : raw.rows("SELECT event_id FROM vellum_events WHERE project_id=" + sql_text(project))) {
    ids.insert(row[0]);
  }
  for (const auto& producer : producers) {
    for (int i = 0; i < kPerWriter; ++i) {
      EXPECT_TRUE(ids.count(project + "/" + producer + "-" + std::to_string(i))) << producer << " " << i;
    }
  }
  const auto total = static_cast<std::int64_t>(producers.size()) * kPerWriter;
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events WHERE project_id=" + sql_text(project)), total);
  EXPECT_EQ(raw.count("SELECT MAX(chain_position) FROM vellum_events WHERE project_id=" + sql_text(project)), total);
  // One successor per event: no two rows share a predecessor.
  EXPECT_EQ(raw.count("SELECT COUNT(DISTINCT predecessor_hash) FROM vellum_events WHERE project_id=" +
                      sql_text(project)),
            total);
  EXPECT_EQ(check_all_hashes(home), static_cast<std::size_t>(total) + other_events);
  auto full = vs::verify_project_full(project);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, "VERIFIED");
  EXPECT_EQ(full->checked_event_count, static_cast<std::uint64_t>(total));
}

TEST(VellumConcurrency, TwoThreadsIngestingIntoOneProject) {
  testing::TempHome home;
  // Both threads also race for the first open of a database not yet there.
  std::atomic<int> ready{0};
  int stored_a = 0, stored_b = 0;
  auto run = [&](std::string producer, int& stored) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    stored = produce("shared", producer, kPerWriter);
  };
  std::thread a(run, "thread-a", std::ref(stored_a));
  std::thread b(run, "thread-b", std::ref(stored_b));
  a.join();
  b.join();
  EXPECT_EQ(stored_a, kPerWriter);
  EXPECT_EQ(stored_b, kPerWriter);
  expect_complete_chain(home.path(), "shared", {"thread-a", "thread-b"});
}

TEST(VellumConcurrency, TwoProcessesIngestingIntoOneProject) {
  testing::TempHome home;
  ASSERT_TRUE(vs::ingest(make_event("other", "seed")));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<pid_t> children;
  for (std::string producer : {"process-a", "process-b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Start together: wait until the parent closes the pipe.
      ::close(pipe_fds[1]);
      char byte;
      while (::read(pipe_fds[0], &byte, 1) > 0) {
      }
      const int stored = produce("shared", producer, kPerWriter);
      ::_exit(stored == kPerWriter ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  expect_complete_chain(home.path(), "shared", {"process-a", "process-b"}, 1);
}

// The process keeps the ledger's log index between operations: a ledger
// whose file is written back from a copy, its log and index removed, is
// read as the copy has it, never through the index of the old log.
// As in the application, whose process keeps its ledger warm: the kept
// connection must not survive the files it was opened on.
TEST(VellumConcurrency, ALedgerWrittenBackFromACopyIsReadAsTheCopyHasIt) {
  pavo::sqlite::keep_databases_warm(true);
  struct Cold {
    ~Cold() { pavo::sqlite::keep_databases_warm(false); }
  } cold;
  testing::TempHome home;
  const auto first = vs::ingest(make_event("p", "e1"));
  ASSERT_TRUE(first);
  const auto db = ledger_path(home.path());
  RawDb(home.path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string copy = testing::read_file(db);
  for (const char* id : {"e2", "e3"}) ASSERT_TRUE(vs::ingest(make_event("p", id)));
  testing::write_file(db, copy);
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_TRUE(std::filesystem::remove(db.string() + suffix)) << suffix;
  const auto next = vs::ingest(make_event("p", "e4"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chain_position, 2);
  EXPECT_EQ(next->predecessor_hash, first->event_hash);
  const auto full = vs::verify_project_full("p");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, "VERIFIED");
  EXPECT_EQ(full->checked_event_count, 2u);
}

std::optional<std::string> die_before_commit(std::string_view point) {
  if (point == "ledger:ingest:before_commit") ::_exit(42);
  return std::nullopt;
}

// The log is left in place between connections: a process killed right
// after its commits still leaves every committed event readable.
TEST(VellumConcurrency, AWriterKilledAfterItsCommitsLosesNothing) {
  testing::TempHome home;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 20; ++i) {
      if (!vs::ingest(make_event("p", "e" + std::to_string(i)))) ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto full = vs::verify_project_full("p");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, "VERIFIED");
  EXPECT_EQ(full->checked_event_count, 20u);
}

TEST(VellumConcurrency, AWriterThatDiesBeforeItsCommitLeavesNothing) {
  testing::TempHome home;
  const auto first = vs::ingest(make_event("p", "e1"));
  ASSERT_TRUE(first);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    env::Scoped dies(testing::with_fault(&die_before_commit));
    (void)vs::ingest(make_event("p", "e2"));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);

  RawDb raw(home.path());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events"), 1);
  // The same event goes in afterwards at the next position.
  const auto second = vs::ingest(make_event("p", "e2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chain_position, 2);
  EXPECT_EQ(second->predecessor_hash, first->event_hash);
  EXPECT_EQ(check_all_hashes(home.path()), 2u);
}

std::optional<std::string> refuse_commit(std::string_view point) {
  if (point == "ledger:ingest:before_commit") return std::string(code(StoreError::vellum_store_failed));
  return std::nullopt;
}

TEST(VellumConcurrency, AFailureBeforeTheCommitRollsBackTheWholeEvent) {
  testing::TempHome home;
  ASSERT_TRUE(vs::ingest(make_event("p", "e1")));
  auto failed = testing::run_with(testing::with_fault(&refuse_commit), [] { return vs::ingest(make_event("p", "e2")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_of(failed), StoreError::vellum_store_failed);
  RawDb raw(home.path());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM vellum_events"), 1);
  EXPECT_EQ(vs::ingest(make_event("p", "e2"))->chain_position, 2);
}

TEST(VellumConcurrency, AWriterThatCannotGetTheLockInTimeWritesNothing) {
  testing::TempHome home;
  ASSERT_TRUE(vs::ingest(make_event("p", "e1")));
  RawDb holder(home.path());
  holder.exec("BEGIN IMMEDIATE");
  // The store waits its 2 s busy timeout, then gives up.
  auto blocked = vs::ingest(make_event("p", "e2"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(error_of(blocked), StoreError::vellum_store_failed);
  holder.exec("ROLLBACK");
  EXPECT_EQ(holder.count("SELECT COUNT(*) FROM vellum_events"), 1);
  auto later = vs::ingest(make_event("p", "e2"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->chain_position, 2);
}

}  // namespace
}  // namespace pavo::ledger_test
