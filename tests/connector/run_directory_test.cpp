// The per-user lease and the run directory: one run per user, the checks a
// run directory's path and contents must pass, the quoting of the child
// command, and the child-error record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "chain_fixture.h"
#include "connector/native_driver.h"
#include "connector/process_inspection.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo {
namespace {

namespace fs = std::filesystem;
using native_driver::RunDirectory;

// The refusal that validate, the run path rule and the command quoting share. Cleanup answers with
// the separate code below, so a caller can tell an unusable directory from one that could not be
// removed.
constexpr auto kResources = SupervisorError::resources_invalid;
constexpr auto kCleanupUnconfirmed = SupervisorError::cleanup_unconfirmed;

// Counts directories right under the canonical /tmp whose names have both the run prefix and the
// exact run-name length. Runs from outside the test count too, so callers compare with an earlier
// count, not with zero.
std::size_t run_directories() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(fs::canonical("/tmp"))) {
    const std::string name = entry.path().filename().native();
    if (entry.is_directory() && name.size() == native_driver::kRunNameBytes &&
        name.starts_with(native_driver::kRunPrefix))
      ++count;
  }
  return count;
}

// Leaves a socket entry on disk with no listener behind it: bind makes the entry and closing the
// descriptor does not remove it. The path must be shorter than sun_path, because the zero-filled
// rest of the address supplies its terminator.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// The mode is set by chmod after the write, so it is exactly the one asked for, whatever the
// umask.
void write_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  testing::write_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Lease, OneRunPerUserAndAPrivateLeaseFile) {
  const std::size_t before = run_directories();
  auto first = RunDirectory::create();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(run_directories(), before + 1);
  // The lease is held: a second run, also within this process, is refused
  // before any directory is made.
  auto second = RunDirectory::create();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(error_of(second), SupervisorError::foreign_chain_present);
  EXPECT_EQ(run_directories(), before + 1);

  // A copy, because the run object that holds the path is destroyed below and the path is checked
  // once more after that.
  const fs::path path = first->path();
  EXPECT_EQ(path.parent_path(), fs::canonical("/tmp"));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode has to be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  first = std::unexpected(SupervisorError::operation_busy);  // drops the run: directory removed, lease free
  EXPECT_FALSE(fs::exists(path));

  const fs::path lease = native_driver::lease_path(fs::canonical("/tmp"));
  EXPECT_EQ(lease.filename(), "pavo-connect-" + std::to_string(::geteuid()) + ".lock");
  // The lease file outlasts the run that held it, so its mode can be changed here. With a mode
  // other than 0600 the answer is "unconfirmed" and not "present": nobody holds the lease, but the
  // file cannot be relied on to say so.
  ASSERT_EQ(::chmod(lease.c_str(), 0644), 0);
  EXPECT_EQ(error_of(RunDirectory::create()), SupervisorError::foreign_chain_check_unconfirmed);
  EXPECT_EQ(error_of(native_driver::acquire_lease(lease)), SupervisorError::foreign_chain_check_unconfirmed);
  // The path is the same for every run of this user, so a mode left at 0644 would make later runs
  // fail as well.
  ASSERT_EQ(::chmod(lease.c_str(), 0600), 0);
  // The run is a temporary and ends with this statement, which frees the lease again.
  EXPECT_TRUE(RunDirectory::create().has_value());
}

TEST(Lease, ARunWaitsOutASweepAndASweepGivesWay) {
  using native_driver::LeaseUse;
  const fs::path lease = native_driver::lease_path(fs::canonical("/tmp"));
  // Within this process: a run that meets the monitor's sweep waits for it
  // rather than calling its own process a foreign chain.
  std::optional<native_driver::Lease> sweep;
  // A sweep gives way to any holder, also another process's for a moment.
  ASSERT_TRUE(testing::eventually([&] {
    // An attempt that is refused leaves nothing behind and is repeated. The lease that is won
    // moves into the outer optional, so that it outlives the lambda and can be dropped at a chosen
    // moment.
    auto taken = native_driver::acquire_lease(lease, LeaseUse::sweep);
    if (taken) sweep.emplace(std::move(*taken));
    return sweep.has_value();
  }));
  EXPECT_EQ(error_of(native_driver::acquire_lease(lease, LeaseUse::sweep)), SupervisorError::foreign_chain_present)
      << "a second sweep gives way at once";
  std::optional<std::expected<RunDirectory, SupervisorError>> run;
  // RunDirectory::create blocks while the sweep is held, so it needs its own thread; this one has
  // to stay free to release the sweep.
  std::thread starter([&] { run.emplace(RunDirectory::create()); });
  // Gives the starter time to meet the held lease before the sweep is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sweep.reset();
  // The join also orders the thread's write to `run` before the reads that follow.
  starter.join();
  ASSERT_TRUE(run->has_value());
  // While a run holds it, a sweep gives way and the recovery leaves everything alone.
  EXPECT_EQ(error_of(native_driver::acquire_lease(lease, LeaseUse::sweep)), SupervisorError::foreign_chain_present);
  // Success here means that recovery found a live holder and had nothing to do, not that it
  // cleaned anything up.
  EXPECT_TRUE(native_driver::recover_orphaned_current_chain().has_value());
  // The lease must be free before the flock child starts, or the child would queue behind this run
  // and not become the holder.
  run.reset();

  // Another process's short holder (a sweep there) is waited out as well.
  const pid_t holder = testing::start_child({"/usr/bin/flock", "-x", lease.native(), "/bin/sleep", "0.3"}, false);
  // Waits until the child really has the lock, seen by a sweep being refused. A sweep that
  // succeeds too early is dropped at once, so it does not keep the child out. What remains of the
  // 0.3 seconds is what create has to wait out.
  ASSERT_TRUE(testing::eventually([&] { return !native_driver::acquire_lease(lease, LeaseUse::sweep).has_value(); }));
  auto after = RunDirectory::create();
  EXPECT_TRUE(after.has_value());
  int status = 0;
  // Reaps the child so that no zombie stays behind; its exit status is not checked.
  EXPECT_EQ(::waitpid(holder, &status, 0), holder);
}

TEST(RunDirectory, ValidateRefusesChangedModeAndReplacement) {
  auto run = RunDirectory::create();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->validate().has_value());
  // The same changed mode gives two codes: validate calls the directory invalid, while cleanup
  // says removal is unconfirmed and leaves the directory in place, so the mode can be set back.
  ASSERT_EQ(::chmod(run->path().c_str(), 0755), 0);
  EXPECT_EQ(error_of(run->validate()), kResources);
  EXPECT_EQ(error_of(run->cleanup()), kCleanupUnconfirmed);
  ASSERT_EQ(::chmod(run->path().c_str(), 0700), 0);

  // Another folder (or a link) put where the run directory was.
  const fs::path moved = run->path().native() + "-moved";
  // A rename keeps the directory itself, so the original can return later. Until then its path is
  // taken first by a link that leads to the right directory and then by a new directory with the
  // right mode. Both must be refused, so neither path nor mode is enough to identify the run
  // directory.
  fs::rename(run->path(), moved);
  fs::create_directory_symlink(moved, run->path());
  EXPECT_EQ(error_of(run->validate()), kResources);
  fs::remove(run->path());
  ASSERT_EQ(::mkdir(run->path().c_str(), 0700), 0);
  EXPECT_EQ(error_of(run->validate()), kResources);
  fs::remove(run->path());
  fs::rename(moved, run->path());
  // With the original back in place cleanup succeeds, so the earlier refusals have no lasting
  // effect.
  EXPECT_TRUE(run->cleanup().has_value());
}

TEST(RunDirectory, CleanupRemovesOnlyWhatARunMakes) {
  auto run = RunDirectory::create();
  ASSERT_TRUE(run.has_value());
  for (std::string_view name : {native_driver::kHealthSocket, native_driver::kMcpSocket, native_driver::kWriteSocket,
                                native_driver::kVellumSocket})
    make_socket(run->path() / name);
  // One unknown entry stops the whole cleanup. The health socket, which cleanup would otherwise
  // remove, must still exist afterwards, so the contents are judged before anything is deleted.
  write_mode(run->path() / "stray", "x", 0600);
  EXPECT_EQ(error_of(run->cleanup()), kCleanupUnconfirmed);
  EXPECT_TRUE(fs::exists(run->path() / "stray"));
  EXPECT_TRUE(fs::exists(run->path() / native_driver::kHealthSocket));
  fs::remove(run->path() / "stray");

  struct Record {
    std::string bytes;
    mode_t mode;
    bool removable;
  };
  // Two bytes are refused for their length, one byte with mode 0644 for its mode, and the same
  // byte with mode 0600 is accepted. The removable record has to come last, since cleaning it up
  // takes the directory with it.
  for (const Record& record : {Record{"ab", 0600, false}, Record{"\x0c", 0644, false}, Record{"\x0c", 0600, true}}) {
    // Clears the record of the previous pass; in the first pass there is none, and removing a
    // missing file is no error.
    fs::remove(run->path() / native_driver::kChildError);
    write_mode(run->path() / native_driver::kChildError, record.bytes, record.mode);
    if (record.removable) {
      EXPECT_TRUE(run->cleanup().has_value());
      EXPECT_FALSE(fs::exists(run->path()));
    } else {
      EXPECT_EQ(error_of(run->cleanup()), kCleanupUnconfirmed) << record.bytes.size() << " " << record.mode;
    }
  }
  EXPECT_TRUE(run->removed());
  // Cleaning up a run that is already gone counts as success, so cleanup may be repeated.
  EXPECT_TRUE(run->cleanup().has_value());
}

TEST(RunDirectory, PathRule) {
  testing::TempDir other;
  const fs::path tmp = fs::canonical("/tmp");
  // A live run supplies a name that passes, so the first and last cases below fail only for where
  // the directory is or how the path is spelled.
  auto run = RunDirectory::create();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(native_driver::validate_run_path(run->path()).has_value());
  const std::string name = run->path().filename().native();
  const fs::path cases[] = {
      other.path() / name,                 // not directly in /tmp
      tmp / "pavo-connect-abc",            // too short
      tmp / "pavo-connect-abc-ef",         // not a letter or digit
      tmp / "pavo-connect-ZZZZZZ",         // does not exist
      fs::path("/tmp/../tmp") / name,      // not canonical
  };
  for (const fs::path& path : cases) EXPECT_EQ(error_of(native_driver::validate_run_path(path)), kResources) << path;
}

TEST(QuoteCommandPath, QuotesEverySingleQuoteAndRefusesControlCharacters) {
  EXPECT_EQ(native_driver::quote_command_path("/opt/pavo/pavo"), "'/opt/pavo/pavo'");
  // A quote inside the path becomes four characters: close the quoted part, an escaped quote, open
  // it again. So it's turns into it'\''s, and two quotes in a row give that group twice.
  EXPECT_EQ(native_driver::quote_command_path("/opt/it's/pavo"), "'/opt/it'\\''s/pavo'");
  EXPECT_EQ(native_driver::quote_command_path("/a b/''"), "'/a b/'\\'''\\'''");
  // Besides the tab, the relative path and the empty one, these are DEL, the two-byte UTF-8 form
  // of the control character U+0085, and a byte that is not valid UTF-8.
  for (const char* bad : {"/opt/a\tb/pavo", "relative/pavo", "/opt/\x7f/pavo", "/opt/\xc2\x85/pavo", "/opt/\xff/pavo",
                          ""})
    EXPECT_EQ(error_of(native_driver::quote_command_path(bad)), kResources) << bad;
}

TEST(ChildError, FirstRecordStaysAndOnlyKnownBytesAreRead) {
  auto run = RunDirectory::create();
  ASSERT_TRUE(run.has_value());
  const fs::path record = run->path() / native_driver::kChildError;
  // No record is a normal answer: the call succeeds and holds an empty optional.
  EXPECT_EQ(native_driver::take_child_error(run->path()).value(), std::optional<SupervisorError>());

  native_driver::write_child_error(run->path(), SupervisorError::profile_invalid);
  // The later error must not replace the first. The record still reads profile_invalid below, and
  // taking it also deletes the file.
  native_driver::write_child_error(run->path(), SupervisorError::spawn_failed);
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(native_driver::take_child_error(run->path()).value(), std::optional(SupervisorError::profile_invalid));
  EXPECT_FALSE(fs::exists(record));

  // The record is a single byte holding the error's number. Each take removes the file, so every
  // pass starts without one.
  for (std::uint8_t byte : {4, 5, 8, 12}) {
    write_mode(record, std::string(1, static_cast<char>(byte)), 0600);
    EXPECT_EQ(native_driver::take_child_error(run->path()).value(), std::optional(static_cast<SupervisorError>(byte)));
  }
  struct Bad {
    std::string bytes;
    mode_t mode;
  };
  // In turn: a value that is not accepted, two bytes where one is allowed, a mode open to others,
  // and an empty file. All are reported as readiness_failed, which keeps a damaged record apart
  // from a missing one.
  for (const Bad& bad : {Bad{"\x07", 0600}, Bad{"\x0c\x0c", 0600}, Bad{"\x0c", 0644}, Bad{"", 0600}}) {
    fs::remove(record);
    write_mode(record, bad.bytes, bad.mode);
    EXPECT_EQ(error_of(native_driver::take_child_error(run->path())), SupervisorError::readiness_failed);
  }
  fs::remove(record);
  // A link in the record's place is refused as well.
  fs::create_symlink("/etc/hostname", record);
  EXPECT_EQ(error_of(native_driver::take_child_error(run->path())), SupervisorError::readiness_failed);
  fs::remove(record);
}

}  // namespace
}  // namespace pavo
