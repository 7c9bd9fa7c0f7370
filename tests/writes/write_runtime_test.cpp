/*
 * Exercises the write runtime from the outside, in the order a write request would meet it: error
 * codes, JSON parsing, value checks, path rules, descriptor-based file access, hunk application
 * and target claims. Most cases are tables of inputs run through one call, with the expected
 * result or WriteError beside each, so a refusal must carry the right code and not merely fail.
 * The file-system tests share a fixture that builds a fresh folder tree, opens a target's parent
 * folder and then looks names up relative to that handle. Claims are kept by key outside the guard
 * objects, so those tests depend on when each guard is destroyed.
 */
#include "writes/write_runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "test_support.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace fs = std::filesystem;
using pavo::CodeEdit;
using pavo::CreateFile;
using pavo::DeleteFile;
using pavo::LedgerError;
using pavo::Mkdir;
using pavo::TextHunk;
using pavo::WriteError;
using pavo::WriteOperation;
using pavo::WriteRequest;
using pavo::WriteResult;
namespace wr = pavo::write_runtime;

namespace {

// Has the shape the value rules demand of a hash, 64 lowercase hex digits, without being computed
// from any content used here.
const std::string kHash(64, 'a');

// --- Codes ------------------------------------------------------------------

TEST(WriteErrorTest, CodesStandInTheirFixedOrder) {
  // The position in this list is the numeric value of the enumerator, so inserting or reordering a
  // WriteError shifts every later entry and fails the comparison below.
  const std::vector<std::string_view> expected = {
      "write_authorization_denied",   "write_request_invalid",
      "write_operation_too_large",    "write_path_denied",
      "write_sensitive_target_denied", "write_target_busy",
      "write_target_missing",         "write_target_exists",
      "write_target_type_denied",     "write_link_denied",
      "write_version_conflict",       "write_patch_conflict",
      "write_delete_right_required",  "write_io_failed",
      "write_ledger_conflict",        "write_ledger_capacity_exceeded",
      "write_ledger_write_failed",    "write_pending_unresolved",
      "write_target_changed_during_operation",
  };
  // The count is checked first, and fatally, so that a code added to the enum without an entry
  // here is noticed; the loop alone would pass over it.
  ASSERT_EQ(expected.size(), pavo::kWriteErrorCount);
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(pavo::code(static_cast<WriteError>(i)), expected[i]) << i;
}

// Two ledger errors share one write code: invalid and conflict both become ledger_conflict, so a
// caller can't tell them apart after the mapping.
TEST(WriteErrorTest, LedgerFailuresMapOntoWriteCodes) {
  EXPECT_EQ(pavo::from_ledger_error(LedgerError::invalid), WriteError::ledger_conflict);
  EXPECT_EQ(pavo::from_ledger_error(LedgerError::conflict), WriteError::ledger_conflict);
  EXPECT_EQ(pavo::from_ledger_error(LedgerError::capacity_exceeded), WriteError::ledger_capacity_exceeded);
  EXPECT_EQ(pavo::from_ledger_error(LedgerError::write_failed), WriteError::ledger_write_failed);
}

// --- Reading requests -------------------------------------------------------

TEST(WriteRequestReadTest, ReadsEveryKindFromObjectsAndArrays) {
  // The keys are deliberately out of their written order, since objects are read by name. In the
  // array form position decides instead: start, end, remove, add.
  const std::string hunk_obj = R"({"add":"x","remove":"","end":0,"start":0})";
  struct Case {
    std::string operation;
    WriteOperation expected;
  };
  // Each kind appears as an object and as an array whose first element is the kind. For example,
  // [2,5,"abc",""] must give start 2, end 5, remove "abc" and an empty add.
  const std::vector<Case> cases = {
      {R"({"hunks":[)" + hunk_obj + R"(],"kind":"code_edit","expected_hash":")" + kHash + R"("})",
       CodeEdit{kHash, {TextHunk{0, 0, "", "x"}}}},
      {R"(["code_edit",")" + kHash + R"(",[[2,5,"abc",""]]])", CodeEdit{kHash, {TextHunk{2, 5, "abc", ""}}}},
      {R"({"kind":"create_file","content":""})", CreateFile{""}},
      {R"(["create_file","hi"])", CreateFile{"hi"}},
      {R"({"expected_hash":")" + kHash + R"(","kind":"delete_file"})", DeleteFile{kHash}},
      {R"(["delete_file",")" + kHash + R"("])", DeleteFile{kHash}},
      {R"({"kind":"mkdir"})", Mkdir{}},
      // mkdir alone reads and drops keys beside its kind.
      {R"({"content":"x","kind":"mkdir"})", Mkdir{}},
      {R"(["mkdir"])", Mkdir{}},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"project_id":"p","operation":)" + c.operation +
                             R"(,"operation_id":"op-1","relative_path":"src/a.txt"})";
    auto request = wr::read_write_request(text);
    ASSERT_TRUE(request.has_value()) << text;
    EXPECT_EQ(*request, (WriteRequest{"op-1", "p", "src/a.txt", c.expected})) << text;
  }
  // The outer request has an array form too, with the fixed order operation id, project id,
  // relative path, operation.
  auto from_array = wr::read_write_request(R"(["op-2","p","b",["mkdir"]])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, (WriteRequest{"op-2", "p", "b", Mkdir{}}));
}

TEST(WriteRequestReadTest, RefusesWhatItCannotReadExactly) {
  // Stops right after "operation": so that request_with can append any operation text and close
  // the object. A case built this way is bad only in its operation.
  const std::string head = R"({"operation_id":"o","project_id":"p","relative_path":"a","operation":)";
  auto request_with = [&](const std::string& operation) { return head + operation + "}"; };
  // The hash "h" is no valid digest, yet the last check of this test reads a request carrying it.
  // Reading settles shape and types only; the hash format is left to check_operation_values.
  auto edit_with_hunk = [&](const std::string& hunk) {
    return request_with(R"({"kind":"code_edit","expected_hash":"h","hunks":[)" + hunk + "]}");
  };
  // Covers missing, extra, repeated and wrongly typed keys, kinds in the wrong case, and arrays of
  // the wrong length. Offsets must be unsigned 64-bit integers: -1 and 1.5 fail, and so does
  // 18446744073709551616, which is one past the largest value.
  const std::vector<std::string> unreadable = {
      "",
      "[]",
      R"("text")",
      R"({"operation_id":"o","project_id":"p","relative_path":"a"})",
      R"({"operation_id":"o","project_id":"p","relative_path":"a","operation":{"kind":"mkdir"},"extra":1})",
      R"({"operation_id":"o","operation_id":"o","project_id":"p","relative_path":"a","operation":{"kind":"mkdir"}})",
      R"({"operation_id":1,"project_id":"p","relative_path":"a","operation":{"kind":"mkdir"}})",
      request_with(R"({"kind":"Mkdir"})"),
      request_with(R"({"kind":"rename"})"),
      request_with(R"({"content":"x"})"),
      request_with(R"({"kind":"mkdir","kind":"mkdir"})"),
      request_with(R"("mkdir")"),
      request_with(R"({"kind":"create_file","content":"x","extra":1})"),
      request_with(R"({"kind":"create_file"})"),
      request_with(R"({"kind":"create_file","content":null})"),
      request_with(R"({"kind":"delete_file","expected_hash":"h","content":""})"),
      request_with(R"({"kind":"code_edit","expected_hash":"h"})"),
      request_with(R"(["mkdir",1])"),
      request_with(R"(["create_file"])"),
      request_with(R"(["Mkdir"])"),
      edit_with_hunk(R"({"start":-1,"end":0,"remove":"","add":""})"),
      edit_with_hunk(R"({"start":1.5,"end":2,"remove":"","add":""})"),
      edit_with_hunk(R"({"start":0,"end":18446744073709551616,"remove":"","add":""})"),
      edit_with_hunk(R"({"start":0,"end":0,"remove":"","add":"","extra":""})"),
      edit_with_hunk(R"({"start":0,"end":0,"remove":""})"),
      edit_with_hunk(R"([0,0,""])"),
      edit_with_hunk(R"([-1,0,"",""])"),
      R"(["o","p","a"])",
  };
  for (const std::string& text : unreadable)
    EXPECT_EQ(outcome_of(wr::read_write_request(text)), WriteError::request_invalid) << text;
  // The widest offsets still read.
  EXPECT_TRUE(wr::read_write_request(
                  edit_with_hunk(R"({"start":18446744073709551615,"end":18446744073709551615,"remove":"","add":""})"))
                  .has_value());
}

TEST(WriteRequestReadTest, ValueRulesOfARequest) {
  const std::string upper(64, 'A');
  // An edit without hunks passes the value rules; it is apply_hunks that turns an empty list down,
  // with patch_conflict.
  EXPECT_TRUE(wr::check_operation_values(CodeEdit{kHash, {}}).has_value());
  EXPECT_TRUE(wr::check_operation_values(Mkdir{}).has_value());
  EXPECT_TRUE(wr::check_operation_values(CreateFile{std::string(wr::kMaxTextBytes, 'x')}).has_value());
  // The limit is inclusive: exactly kMaxTextBytes passed above, and a single byte more is refused.
  EXPECT_EQ(outcome_of(wr::check_operation_values(CreateFile{std::string(wr::kMaxTextBytes + 1, 'x')})),
            WriteError::request_invalid);
  // One hash per way to fail: uppercase digits, one character short, one character long, and the
  // right length with a letter outside a to f.
  for (const std::string& bad : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    EXPECT_EQ(outcome_of(wr::check_operation_values(DeleteFile{bad})), WriteError::request_invalid) << bad;
    EXPECT_EQ(outcome_of(wr::check_operation_values(CodeEdit{bad, {}})), WriteError::request_invalid) << bad;
  }
}

// --- Writing records --------------------------------------------------------

TEST(WriteRecordJsonTest, TypedAndValueFormsOfAnOperation) {
  // The quote inside the added text makes both output forms prove that they escape strings.
  const CodeEdit edit{kHash, {TextHunk{1, 2, "b", "x\"y"}}};
  // The typed form keeps a fixed key order, kind first and then start, end, remove, add within a
  // hunk. The text is compared byte for byte, so a reordering fails even though the JSON would
  // mean the same.
  EXPECT_EQ(wr::typed_json(edit), R"({"kind":"code_edit","expected_hash":")" + kHash +
                                      R"(","hunks":[{"start":1,"end":2,"remove":"b","add":"x\"y"}]})");
  // The value form of the same edit comes out with its keys in alphabetical order at both levels,
  // so the two texts differ and can't be swapped where bytes matter, as in hashing or comparing.
  EXPECT_EQ(pavo::json::compact(wr::value_json(edit)),
            R"({"expected_hash":")" + kHash + R"(","hunks":[{"add":"x\"y","end":2,"remove":"b","start":1}],"kind":"code_edit"})");
  EXPECT_EQ(wr::typed_json(CreateFile{"c"}), R"({"kind":"create_file","content":"c"})");
  EXPECT_EQ(wr::typed_json(DeleteFile{kHash}), R"({"kind":"delete_file","expected_hash":")" + kHash + R"("})");
  EXPECT_EQ(wr::typed_json(Mkdir{}), R"({"kind":"mkdir"})");
  EXPECT_EQ(pavo::json::compact(wr::value_json(Mkdir{})), R"({"kind":"mkdir"})");
  // The typed form reads back as the same operation.
  auto again = wr::read_write_request(R"({"operation_id":"o","project_id":"p","relative_path":"a","operation":)" +
                                      wr::typed_json(edit) + "}");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->operation, WriteOperation(edit));
}

TEST(WriteRecordJsonTest, ResultKeepsItsKeyOrderAndNullHash) {
  // after_hash is left unset here and must appear as an explicit null rather than disappear from
  // the record.
  WriteResult result;
  result.ledger_id = kHash;
  result.project_id = "p";
  result.relative_path = "d";
  result.operation = "mkdir";
  result.registry_version = 7;
  EXPECT_EQ(wr::result_json(result), R"({"status":"WRITTEN","ledger_id":")" + kHash +
                                         R"(","project_id":"p","relative_path":"d","operation":"mkdir",)"
                                         R"("registry_version":7,"after_hash":null})");
  // Hashing no bytes still gives a real digest, so a result for an empty file stays distinct from
  // one that has no content hash at all.
  result.after_hash = wr::hash_bytes("");
  EXPECT_NE(wr::result_json(result).find(
                R"("after_hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"),
            std::string::npos);
}

TEST(WriteRecordJsonTest, KindsStandInRightOrder) {
  // The right follows from which alternative the operation holds, not from its values:
  // default-constructed operations with empty hashes are enough.
  EXPECT_EQ(wr::required_right(CodeEdit{}), pavo::WriteRight::code_edit);
  EXPECT_EQ(wr::required_right(CreateFile{}), pavo::WriteRight::create_file);
  EXPECT_EQ(wr::required_right(DeleteFile{}), pavo::WriteRight::delete_file);
  EXPECT_EQ(wr::required_right(Mkdir{}), pavo::WriteRight::mkdir);
  EXPECT_EQ(wr::kind_text(DeleteFile{}), "delete_file");
}

// --- Paths ------------------------------------------------------------------

TEST(NormalizedRelativeTest, RebuildsPlainPaths) {
  // Doubled slashes, inner "." segments and a trailing slash are dropped, so "a//b/./c/" becomes
  // "a/b/c". Only a segment that is exactly ".." counts as a parent step; "..b" and "c.." are
  // ordinary names.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"a//b/./c/", "a/b/c"}, {"a/.", "a"}, {"a", "a"}, {".hidden/x", ".hidden/x"}, {"a/..b/c..", "a/..b/c.."},
      {std::string(4096, 'x'), std::string(4096, 'x')},
  };
  for (const auto& [in, out] : accepted) {
    auto normalized = wr::normalized_relative(in);
    ASSERT_TRUE(normalized.has_value()) << in;
    EXPECT_EQ(*normalized, out);
  }
  // A "." is dropped only after a first real segment, so "./a" is refused while "a/." is accepted.
  // The NUL case passes its length of 3 because a plain literal would end at "a". The last two
  // entries are not valid UTF-8.
  const std::vector<std::string> refused = {
      "./a", "a/../b", "..", "/a", ".", "./", "", std::string(4097, 'x'), std::string("a\0b", 3),
      "docs\\a.txt", "\xff", "a/\xc3",
  };
  for (const std::string& in : refused)
    EXPECT_EQ(outcome_of(wr::normalized_relative(in)), WriteError::path_denied) << in;
}

TEST(ProtectedTargetTest, SystemStateAndExcludedSources) {
  // protected_ ends in an underscore because protected is a keyword.
  struct Case {
    std::string path;
    bool is_file;
    bool protected_;
  };
  // The folder name must match a whole path segment, at any depth: "a/b/.corvana" is protected,
  // ".corvanax/a" and "a/x.corvana" are not. The state file names are also caught behind a
  // backslash or a prefix, as "notes-write-ledger.v1.json" shows.
  const std::vector<Case> cases = {
      {".corvana", false, true},
      {".corvana/pavo-connect/x", true, true},
      {"vendor/.corvana/profiles/x.json", true, true},
      {"a/b/.corvana", false, true},
      {".corvanax/a", true, false},
      {"a/x.corvana", true, false},
      {"docs\\write-ledger.v1.json", true, true},
      {"deep/dir/active-profile.v1.json", true, true},
      {"notes-write-ledger.v1.json", true, true},
      {"write-authorizations.v1.json", true, true},
      {"src/main.rs", true, false},
      {".git/config", true, true},
      {"lib/node_modules/x.js", true, true},
      // Suffix rules apply to files only.
      {"cache/mod.pyc", true, true},
      {"cache/mod.pyc", false, false},
  };
  for (const Case& c : cases) {
    auto result = wr::protected_target(c.path, c.is_file);
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(*result, c.protected_) << c.path;
  }
  // Text that is not valid UTF-8 yields an error instead of a yes or no, so callers have to check
  // the result before reading the flag.
  EXPECT_EQ(outcome_of(wr::protected_target("a\xff", true)), WriteError::path_denied);
}

// --- Folders and files ------------------------------------------------------

class SafeFileTest : public ::testing::Test {
 protected:
  // The root sits one level below the temporary folder, which leaves room beside it for entries
  // outside the root, such as a link pointing at it.
  fs::path root() const { return dir_.path() / "root"; }
  void SetUp() override { fs::create_directories(root() / "src"); }

  // The last segment of the path need not exist: tests pass "src/x" just to get a handle on src. A
  // failure is recorded with EXPECT because ASSERT can't be used in a function that returns a
  // value, and an empty handle is returned.
  wr::ParentHandle parent_of(const std::string& path) {
    auto parent = wr::open_parent(root(), path);
    EXPECT_TRUE(parent.has_value()) << path;
    return parent ? std::move(*parent) : wr::ParentHandle{};
  }

  pavo::testing::TempDir dir_;
};

TEST_F(SafeFileTest, OpenParentWalksOnlyRealFolders) {
  pavo::testing::write_file(root() / "src" / "a.txt", "a");
  // Both links lead to perfectly good folders, so the refusals below come from the links
  // themselves and not from a missing target.
  fs::create_directory_symlink(root() / "src", root() / "linked");
  fs::create_directory_symlink(root(), dir_.path() / "root-link");

  auto parent = wr::open_parent(root(), "src/a.txt");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->name, "a.txt");
  // The handle is the target's own folder.
  struct stat held {}, src {};
  // Comparing inode numbers shows that the open descriptor refers to src itself, which a check of
  // the path text could not.
  ASSERT_EQ(::fstat(parent->dir.get(), &held), 0);
  ASSERT_EQ(::stat((root() / "src").c_str(), &src), 0);
  EXPECT_EQ(held.st_ino, src.st_ino);
  // A target directly under the root has the root as its parent, and the target itself does not
  // exist yet.
  EXPECT_TRUE(wr::open_parent(root(), "top.txt").has_value());

  // From here on each failure has the same code, path_denied: a link in the middle, a link as the
  // root, a missing folder, a file used as a folder, ".." as the final name and a missing root.
  EXPECT_EQ(outcome_of(wr::open_parent(root(), "linked/a.txt")), WriteError::path_denied);
  EXPECT_EQ(outcome_of(wr::open_parent(dir_.path() / "root-link", "src/a.txt")), WriteError::path_denied);
  EXPECT_EQ(outcome_of(wr::open_parent(root(), "missing/a.txt")), WriteError::path_denied);
  EXPECT_EQ(outcome_of(wr::open_parent(root(), "src/a.txt/b")), WriteError::path_denied);
  EXPECT_EQ(outcome_of(wr::open_parent(root(), "src/..")), WriteError::path_denied);
  EXPECT_EQ(outcome_of(wr::open_parent(root() / "nothing", "a")), WriteError::path_denied);
  // The path holds a NUL after "/tm". Handed to a system call as a C string it would be cut there
  // and name a different place, so it has to be refused beforehand.
  EXPECT_EQ(outcome_of(wr::open_parent(fs::path(std::string("/tm\0p", 5)), "a")), WriteError::path_denied);
}

TEST_F(SafeFileTest, EntryAndDirectoryLookupsNeverFollowLinks) {
  pavo::testing::write_file(root() / "src" / "a.txt", "a");
  fs::create_directory(root() / "src" / "d");
  fs::create_directory_symlink(root() / "src" / "d", root() / "src" / "dl");
  // The link's target is never created. A lookup that followed links would report the name as
  // free, though an entry already occupies it.
  fs::create_symlink(root() / "nowhere", root() / "src" / "dangling");
  auto parent = parent_of("src/x");

  EXPECT_EQ(wr::entry_exists(parent, "a.txt"), true);
  EXPECT_EQ(wr::entry_exists(parent, "dangling"), true);
  EXPECT_EQ(wr::entry_exists(parent, "none"), false);

  EXPECT_TRUE(wr::existing_directory(parent, "d").has_value());
  // A link to a real folder is a wrong type, the same as a file; only a name with no entry at all
  // gives target_missing.
  EXPECT_EQ(outcome_of(wr::existing_directory(parent, "dl")), WriteError::target_type_denied);
  EXPECT_EQ(outcome_of(wr::existing_directory(parent, "a.txt")), WriteError::target_type_denied);
  EXPECT_EQ(outcome_of(wr::existing_directory(parent, "none")), WriteError::target_missing);
}

TEST_F(SafeFileTest, OpenExistingRefusesAnythingButAOneLinkRegularFile) {
  const fs::path src = root() / "src";
  pavo::testing::write_file(src / "a.txt", "a");
  pavo::testing::write_file(src / "linked.txt", "b");
  // The second name lies outside src, so only the file's link count can reveal it, not a look
  // through the folder.
  fs::create_hard_link(src / "linked.txt", root() / "second-name");
  fs::create_symlink(src / "a.txt", src / "sym");
  fs::create_directory(src / "d");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  {
    // Binding creates the socket entry in the file system, and the entry stays after the
    // descriptor is closed.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (src / "sock").string();
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero,
    // which the zeroed structure already provides.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
  }
  auto parent = parent_of("src/x");

  // Both modes run because the system answers differently: a folder can be opened for reading but
  // not for writing, yet the result must be link_denied either way.
  for (auto mode : {wr::OpenMode::read_only, wr::OpenMode::read_write}) {
    auto fd = wr::open_existing(parent, "a.txt", mode);
    ASSERT_TRUE(fd.has_value());
    // The non-blocking flag used while opening is cleared again.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the descriptor from leaking into a program started by this process.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

    for (const char* name : {"sym", "linked.txt", "d", "sock"})
      EXPECT_EQ(outcome_of(wr::open_existing(parent, name, mode)), WriteError::link_denied) << name;
    EXPECT_EQ(outcome_of(wr::open_existing(parent, "none", mode)), WriteError::target_missing);

    // A FIFO with no writer would hold a blocking open forever: it must be
    // refused at once. The wait only keeps a regression from hanging the run.
    auto opened = std::async(std::launch::async, [&] { return wr::open_existing(parent, "fifo", mode); });
    // A prompt refusal makes the future ready at once, so the 30 seconds pass only when the open
    // is stuck.
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening the FIFO for reading and writing supplies the missing other end, which lets the
      // stuck open return. Without it the future's destructor would wait forever, because a future
      // from std::async joins its task.
      const int unblock = ::open((src / "fifo").c_str(), O_RDWR | O_NONBLOCK);
      opened.wait();
      ::close(unblock);
      FAIL() << "open_existing blocked on a FIFO";
    }
    EXPECT_EQ(outcome_of(opened.get()), WriteError::link_denied);
  }
}

TEST_F(SafeFileTest, ReadRegularHoldsTheTextBounds) {
  const fs::path src = root() / "src";
  // These two files sit on either side of the text limit, at exactly the maximum and one byte
  // above it.
  pavo::testing::write_file(src / "max.txt", std::string(wr::kMaxTextBytes, 'a'));
  pavo::testing::write_file(src / "over.txt", std::string(wr::kMaxTextBytes + 1, 'a'));
  pavo::testing::write_file(src / "binary", std::string("ok\xff", 3));
  pavo::testing::write_file(src / "empty", "");
  auto parent = parent_of("src/x");
  // Chooses between the two readers: the byte reader when bytes is true, the text reader
  // otherwise. The return type is spelled out so that both the error and the string convert to it.
  auto read = [&](const char* name, bool bytes) -> std::expected<std::string, WriteError> {
    auto fd = wr::open_existing(parent, name, wr::OpenMode::read_only);
    if (!fd) return std::unexpected(error_of(fd));
    // Move away from the start: both readers read from offset 0.
    ::lseek(fd->get(), 1, SEEK_SET);
    return bytes ? wr::read_regular_bytes(fd->get()) : wr::read_regular(fd->get());
  };

  auto max = read("max.txt", false);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), wr::kMaxTextBytes);
  EXPECT_EQ(outcome_of(read("over.txt", false)), WriteError::target_type_denied);
  EXPECT_EQ(outcome_of(read("binary", false)), WriteError::target_type_denied);
  EXPECT_EQ(read("empty", false), "");

  // The byte reader takes the content the text reader has just refused, both the invalid UTF-8 and
  // the file one byte over the text limit.
  EXPECT_EQ(read("binary", true), std::string("ok\xff", 3));
  auto over = read("over.txt", true);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->size(), wr::kMaxTextBytes + 1);

  // A second link made after opening is still refused by the reader.
  auto fd = wr::open_existing(parent, "binary", wr::OpenMode::read_only);
  // The file has one link when it is opened, so opening succeeds. The link count must be looked at
  // again on the descriptor at reading time for the next two checks to hold.
  ASSERT_TRUE(fd.has_value());
  fs::create_hard_link(src / "binary", root() / "binary-2");
  EXPECT_EQ(outcome_of(wr::read_regular_bytes(fd->get())), WriteError::link_denied);
  EXPECT_EQ(outcome_of(wr::read_regular(fd->get())), WriteError::link_denied);
}

TEST_F(SafeFileTest, SameEntryComparesIdentityWithoutFollowing) {
  const fs::path src = root() / "src";
  pavo::testing::write_file(src / "a.txt", "same");
  auto parent = parent_of("src/a.txt");
  // Device and inode are recorded once and used for the whole test, while the entries around them
  // are renamed, replaced and linked.
  struct stat st {};
  ASSERT_EQ(::stat((src / "a.txt").c_str(), &st), 0);

  EXPECT_TRUE(wr::same_entry(parent, "a.txt", st.st_dev, st.st_ino));
  EXPECT_FALSE(wr::same_entry(parent, "a.txt", st.st_dev, st.st_ino + 1));
  EXPECT_FALSE(wr::same_entry(parent, "a.txt", st.st_dev + 1, st.st_ino));

  // The same content under a new inode is another file.
  pavo::testing::write_file(src / "b.txt", "same");
  // The original is renamed, not deleted, so its inode stays in use and the replacement is certain
  // to have a different number.
  fs::rename(src / "a.txt", src / "old.txt");
  fs::rename(src / "b.txt", src / "a.txt");
  EXPECT_FALSE(wr::same_entry(parent, "a.txt", st.st_dev, st.st_ino));

  // The original behind a link, or with a second link, is not the same entry.
  fs::remove(src / "a.txt");
  // Following this link would arrive at the recorded inode and wrongly report a match, so the
  // entry itself has to be examined.
  fs::create_symlink(src / "old.txt", src / "a.txt");
  EXPECT_FALSE(wr::same_entry(parent, "a.txt", st.st_dev, st.st_ino));
  // The name plays no part in the identity: the recorded file still matches under its new name,
  // until the hard link below raises its link count to two.
  EXPECT_TRUE(wr::same_entry(parent, "old.txt", st.st_dev, st.st_ino));
  fs::create_hard_link(src / "old.txt", src / "old-2.txt");
  EXPECT_FALSE(wr::same_entry(parent, "old.txt", st.st_dev, st.st_ino));
  EXPECT_FALSE(wr::same_entry(parent, "none", st.st_dev, st.st_ino));
}

TEST_F(SafeFileTest, ApplyExecutableSetsExactBits) {
  pavo::testing::write_file(root() / "src" / "a", "a");
  ::chmod((root() / "src" / "a").c_str(), 0644);
  auto parent = parent_of("src/a");
  auto fd = wr::open_existing(parent, "a", wr::OpenMode::read_write);
  ASSERT_TRUE(fd.has_value());
  struct stat st {};
  // Starting from 0644, the result must be 0700: the owner gains execute and the read bits of
  // group and others are cleared. The mode is set outright, not adjusted bit by bit.
  ASSERT_TRUE(wr::apply_executable(fd->get(), true).has_value());
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(wr::apply_executable(fd->get(), false).has_value());
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A descriptor of -1 makes the system call fail, which must surface as io_failed.
  EXPECT_EQ(outcome_of(wr::apply_executable(-1, false)), WriteError::io_failed);
}

// --- Hashes and hunks -------------------------------------------------------

TEST(HashBytesTest, LowercaseSha256) {
  // These are the well-known SHA-256 digests of the empty input and of "abc", so the expected
  // values don't come from the code under test.
  EXPECT_EQ(wr::hash_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(wr::hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ApplyHunksTest, AppliesInOrder) {
  struct Case {
    std::string text;
    std::vector<TextHunk> hunks;
    std::string expected;
  };
  // Offsets count bytes of the original text, not of the partly edited one. In "abcd", replacing 0
  // to 2 with "1" leaves "1cd", but the second hunk still names 2 to 4 and the result is "12". Two
  // inserts at the same offset keep their list order. The accented letter takes two bytes, hence
  // the range 1 to 3.
  const std::vector<Case> cases = {
      {"abc", {{0, 0, "", "x"}, {0, 0, "", "y"}}, "xyabc"},
      {"abc", {{1, 2, "b", "BB"}}, "aBBc"},
      {"abc", {{0, 3, "abc", ""}}, ""},
      {"abc", {{3, 3, "", "!"}}, "abc!"},
      // A hunk may begin where the previous one ended.
      {"abcd", {{0, 2, "ab", "1"}, {2, 4, "cd", "2"}}, "12"},
      {"", {{0, 0, "", ""}}, ""},
      {"h\xc3\xa9llo", {{1, 3, "\xc3\xa9", "e"}}, "hello"},
  };
  for (const Case& c : cases) {
    auto result = wr::apply_hunks(c.text, c.hunks);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(ApplyHunksTest, RefusesHunksThatDoNotFit) {
  const std::string big(wr::kMaxTextBytes, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::vector<TextHunk> hunks;
  };
  // Each case breaks one rule. In "h\xc3\xa9" offset 2 falls between the two bytes of one
  // character, and a matching remove text does not excuse that. The growth case fills the limit
  // with its first insert, so copying the "a" before offset 1 already exceeds it.
  const std::vector<Case> cases = {
      {"no hunks", "abc", {}},
      {"too many", "abc", std::vector<TextHunk>(1025, TextHunk{0, 0, "", ""})},
      {"inside a character", "h\xc3\xa9", {{2, 2, "", "x"}}},
      {"end inside a character", "h\xc3\xa9", {{1, 2, "\xc3", ""}}},
      {"descending", "abcd", {{2, 3, "c", ""}, {0, 1, "a", ""}}},
      {"overlapping", "abcd", {{0, 2, "ab", ""}, {1, 3, "bc", ""}}},
      {"end before start", "abc", {{2, 1, "", ""}}},
      {"beyond the end", "abc", {{2, 4, "c", ""}}},
      {"remove differs", "abc", {{0, 1, "b", ""}}},
      {"result too large", big, {{0, 0, "", "x"}}},
      {"grows past the limit before the next hunk", "ab", {{0, 0, "", big}, {1, 1, "", "y"}}},
      {"offset past 64 bits of text", "abc", {{~0ULL, ~0ULL, "", ""}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome_of(wr::apply_hunks(c.text, c.hunks)), WriteError::patch_conflict) << c.name;
  // Exactly the limit is allowed.
  EXPECT_TRUE(wr::apply_hunks(big.substr(1), {{0, 0, "", "x"}}).has_value());
  // The largest accepted number of hunks is 1024; the table above has 1025 refused. The hunks are
  // empty, so only their count matters.
  EXPECT_TRUE(wr::apply_hunks("abc", std::vector<TextHunk>(1024, TextHunk{0, 0, "", ""})).has_value());
}

// --- Claims -----------------------------------------------------------------

TEST(TargetGuardTest, OneClaimPerKeyUntilReleased) {
  // The key is plain text, root, colon and relative path. Nothing is resolved, so a trailing slash
  // on the root makes another key, as checked further down.
  EXPECT_EQ(wr::target_key("/home/u/p", "src/a.rs"), "/home/u/p:src/a.rs");
  const std::string key = wr::target_key("/claim-test/root", "src/a.rs");
  // Declared outside the block so that it outlives first, whose destruction is the moment being
  // tested.
  std::optional<wr::TargetGuard> again;
  {
    auto first = wr::TargetGuard::acquire(key);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->key(), key);
    // A second claim is refused immediately rather than waiting for the holder.
    EXPECT_EQ(outcome_of(wr::TargetGuard::acquire(key)), WriteError::target_busy);
    // Another target, or the same path under another root text, is free.
    EXPECT_TRUE(wr::TargetGuard::acquire(wr::target_key("/claim-test/root", "src/b.rs")).has_value());
    EXPECT_TRUE(wr::TargetGuard::acquire(wr::target_key("/claim-test/root/", "src/a.rs")).has_value());
    {
      // A moved guard carries the claim with it.
      wr::TargetGuard moved(std::move(*first));
      EXPECT_EQ(outcome_of(wr::TargetGuard::acquire(key)), WriteError::target_busy);
    }
    // The moved guard was destroyed at the end of the inner block and released the key, even
    // though first is still in scope.
    auto next = wr::TargetGuard::acquire(key);
    ASSERT_TRUE(next.has_value());
    again.emplace(std::move(*next));
  }  // the moved-from guard goes away here and must not release the new claim
  // If the emptied guard had released the key on its way out, this claim would succeed and two
  // holders could exist at once.
  EXPECT_EQ(outcome_of(wr::TargetGuard::acquire(key)), WriteError::target_busy);
  again.reset();
  EXPECT_TRUE(wr::TargetGuard::acquire(key).has_value());
}

TEST(TargetGuardTest, ClaimsFromManyThreadsNeverOverlap) {
  const std::string key = wr::target_key("/claim-test/threads", "f");
  // Counts the threads that currently believe they hold the claim; with working exclusion it never
  // exceeds one.
  std::atomic<int> holders{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto guard = wr::TargetGuard::acquire(key);
        // Losing the race is expected, since acquire does not wait. The thread simply goes on to
        // its next attempt.
        if (!guard) continue;
        // fetch_add returns the earlier count, so anything but zero means another holder was
        // inside. The flag is only ever set, so a single overlap survives until the check after
        // the joins.
        if (holders.fetch_add(1) != 0) overlap = true;
        // Must come before the guard is destroyed at the end of the iteration. Otherwise another
        // thread could claim the key while the count is still one and report a false overlap.
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Shows that no claim was left behind once all the threads had finished.
  EXPECT_TRUE(wr::TargetGuard::acquire(key).has_value());
}

}  // namespace
