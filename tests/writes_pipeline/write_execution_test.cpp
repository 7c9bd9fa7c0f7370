// The write pipeline in process: each kind of write through the real grants,
// rooms, write ledger and project ledger; the refusals before anything is
// recorded; the PENDING record while the folder changes and what a failure
// leaves of it; and the ledger event a write is recorded with.
#include "test_support.h"
#include "writes/pipeline/write_execution.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "timelines/vellum_timeline.h"
#include "pipeline_fixture.h"
#include "writes/write_ledger.h"

using pavo::testing::error_of;

namespace pavo::pipeline_test {
namespace {

namespace wr = write_runtime;

// The hash of zero bytes. It serves as the expected hash of an empty file and, in the refusal
// cases, as a well-formed hash that matches none of the files there.
const std::string kEmptyHash = hash::sha256_hex("");

// The four kinds run as a chain on one file: the hash that each edit or delete expects is that of
// the content the step before it left, so a step that wrote wrong bytes would also make the next
// one fail.
TEST_F(PipelineTest, EachKindIsWrittenRecordedOnceAndAnswered) {
  grant_and_bind();

  // The parent folder must exist.
  EXPECT_EQ(error_of(run(request("docs//a.txt", CreateFile{"hello\n"}))), WriteError::path_denied);
  fs::create_directory(root_ / "docs");
  // The same request passes once the folder is there. The doubled slash is folded before anything
  // is answered or stored: the result and the ledger both carry "docs/a.txt".
  auto created = run(request("docs//a.txt", CreateFile{"hello\n"}));
  ASSERT_TRUE(created.has_value()) << code(created.error());
  EXPECT_EQ(testing::read_file(root_ / "docs" / "a.txt"), "hello\n");
  EXPECT_EQ(mode_of(root_ / "docs" / "a.txt"), 0600);
  // Compared as a whole text, so the order of the keys is fixed as well as their values. A create
  // carries the hash of the new content; the mkdir and the delete below have none.
  EXPECT_EQ(wr::result_json(*created),
            R"({"status":"WRITTEN","ledger_id":")" + created->ledger_id +
                R"(","project_id":"project-a","relative_path":"docs/a.txt","operation":"create_file","registry_version":)" +
                std::to_string(registry_version_) + R"(,"after_hash":")" + hash::sha256_hex("hello\n") + R"("})");

  // A hunk names a byte range with an exclusive end, the text expected there and its replacement.
  // Range 0 to 5 of "hello\n" covers "hello" and leaves the newline at offset 5, which gives
  // "bye\n".
  auto edited = run(request("docs/a.txt", CodeEdit{hash::sha256_hex("hello\n"), {{0, 5, "hello", "bye"}}}, "op-2"));
  ASSERT_TRUE(edited.has_value()) << code(edited.error());
  EXPECT_EQ(testing::read_file(root_ / "docs" / "a.txt"), "bye\n");
  EXPECT_EQ(edited->after_hash, hash::sha256_hex("bye\n"));
  EXPECT_EQ(edited->operation, "code_edit");

  auto made = run(request("docs/sub", Mkdir{}, "op-3"));
  ASSERT_TRUE(made.has_value()) << code(made.error());
  EXPECT_TRUE(fs::is_directory(root_ / "docs" / "sub"));
  // Only the group and other bits are checked; they must all be clear, while the owner's bits are
  // left open.
  EXPECT_EQ(mode_of(root_ / "docs" / "sub") & 0077, 0);
  EXPECT_EQ(made->after_hash, std::nullopt);

  auto removed = run(request("docs/a.txt", DeleteFile{hash::sha256_hex("bye\n")}, "op-4"));
  ASSERT_TRUE(removed.has_value()) << code(removed.error());
  EXPECT_FALSE(fs::exists(root_ / "docs" / "a.txt"));
  EXPECT_EQ(removed->after_hash, std::nullopt);

  // Four writes (the refused first create left nothing), each WRITTEN once in
  // the write ledger and once in the project's ledger.
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 4U);
  const std::vector<std::string> ids = {created->ledger_id, edited->ledger_id, made->ledger_id, removed->ledger_id};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(events[i]["event_id"], ids[i]);
    EXPECT_EQ(events[i]["status"], "WRITTEN");
    EXPECT_EQ(events[i]["room_lease_id"], lease_);
    // Index 2 is the mkdir, the one write of the four with a path of its own.
    EXPECT_EQ(events[i]["relative_path"], i == 2 ? "docs/sub" : "docs/a.txt");
  }
  EXPECT_EQ(recorded_writes(), 4);
}

// The stored record of a write whose content and path need escapes or hold
// non-ASCII bytes, written out by hand: the requested operation is a JSON
// text inside the record, so its escapes are escaped once more.
TEST_F(PipelineTest, TheStoredRecordOfAWriteWhoseTextsNeedEscapes) {
  grant_and_bind();
  fs::create_directory(root_ / "\xC3\xA9");
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would end after the six bytes before it. The 13 bytes are six printable ones, five from NUL to
  // newline, and two for the last letter in UTF-8.
  const std::string content("q\"b\\s/\0\x1F\x7F\t\n\xC3\xA9", 13);
  auto created = run(request("\xC3\xA9/\xC3\xBC.txt", CreateFile{content}));
  ASSERT_TRUE(created.has_value()) << code(created.error());
  // Written out instead of computed with sha256_hex, so the expectation does not rest on the hash
  // code that the pipeline itself uses.
  const std::string after = "47d3b51644a5d3413cbe5efd88f4c7da53fe460022888d043f78e78bd3c02247";
  EXPECT_EQ(created->after_hash, after);
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(testing::read_file(profiles() / std::string(kWriteLedgerFile)),
            "{\"schema_version\":1,\"events\":[{\"event_id\":\"" + created->ledger_id +
                "\",\"operation_id\":\"op-1\",\"timestamp_ms\":" +
                std::to_string(events[0]["timestamp_ms"].get<std::uint64_t>()) + ",\"connection_id\":\"" +
                kConnection + "\",\"project_id\":\"project-a\",\"room_lease_id\":\"" + lease_ +
                "\",\"relative_path\":\"\xC3\xA9/\xC3\xBC.txt\",\"operation\":\"create_file\",\"registry_version\":" +
                std::to_string(registry_version_) + ",\"grant_transaction_hash\":\"" + transaction_hash_ +
                "\",\"intended_operation\":\"{\\\"kind\\\":\\\"create_file\\\",\\\"content\\\":"
                "\\\"q\\\\\\\"b\\\\\\\\s/\\\\u0000\\\\u001f\x7F\\\\t\\\\n\xC3\xA9\\\"}\","
                "\"expected_before_hash\":null,\"status\":\"WRITTEN\",\"actual_after_hash\":\"" + after +
                "\",\"error\":null,\"recovery_ref\":null}]}");
}

TEST_F(PipelineTest, TheLedgerHoldsThePendingWriteWhileTheFolderChanges) {
  grant_and_bind();
  Json seen;
  auto created = run(request("a.txt", CreateFile{"x"}), [&](FileStepPoint point) {
    // The hook runs inside the write, so this is the ledger at the last moment before the folder
    // changes. If the process ended here, the record would already tell which write was under way.
    if (point == FileStepPoint::before_change) seen = ledger_events();
  });
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0]["status"], "PENDING");
  EXPECT_EQ(seen[0]["actual_after_hash"], nullptr);
  EXPECT_FALSE(seen[0].contains("error") && !seen[0]["error"].is_null());
  const Json after = ledger_events();
  ASSERT_EQ(after.size(), 1U);
  // The same event id and still one event: settling a write updates its pending record in place
  // and does not append a second one.
  EXPECT_EQ(after[0]["event_id"], seen[0]["event_id"]);
  EXPECT_EQ(after[0]["status"], "WRITTEN");
  EXPECT_EQ(after[0]["actual_after_hash"], hash::sha256_hex("x"));
}

TEST_F(PipelineTest, AWriteRefusedBeforeItChangedAnythingIsSettledAndTheTargetStaysOpen) {
  // Each write is recorded PENDING, then meets a folder changed under it
  // before its own change: it is recorded FAILED with its code, the file is
  // as it was, and the next write of the same file in the same room goes on.
  grant_and_bind();
  // The hook calls meddle once, at the given point, to change the folder under the write. After
  // the refusal has been checked, undo puts the folder back where the later write needs it, and
  // next must then succeed.
  struct Case {
    const char* name;
    std::string path;
    WriteOperation operation;
    FileStepPoint point;
    std::function<void()> meddle;
    WriteError error;
    std::string content;  // of the target afterwards; "-" for none
    std::function<void()> undo;
    WriteOperation next;  // the later write of the same target
  };
  fs::create_directory(root_ / "docs");
  testing::write_file(root_ / "docs" / "a.txt", "v1");
  fs::create_directory(root_ / "elsewhere");
  testing::write_file(root_ / "elsewhere" / "a.txt", "v1");
  testing::write_file(root_ / "b.txt", "same");
  testing::write_file(root_ / "c.txt", "gone?");
  // The folder behind the link holds a file of the same name and content, so a check of the hash
  // alone would pass and the edit would land in "elsewhere". The refusal has to come from how the
  // path is resolved.
  const auto swap_for_link = [this] {
    fs::rename(root_ / "docs", root_ / "docs.real");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "docs");
  };
  const auto swap_back = [this] {
    fs::remove(root_ / "docs");
    fs::rename(root_ / "docs.real", root_ / "docs");
  };
  // The rename puts a different file with equal content in place. The expected hash still matches,
  // so the refusal can only come from noticing that it is no longer the same file.
  const auto replace_b = [this] {
    testing::write_file(root_ / "b.tmp", "same");
    fs::rename(root_ / "b.tmp", root_ / "b.txt");
  };
  // The point decides which check meets the change. c.txt is altered at "recorded" and gets a
  // version conflict, so the content is still compared after the record is made. At before_change
  // it is the file's identity, or the exclusive create or mkdir, that stops the write.
  const std::vector<Case> cases = {
      {"folder swapped for a link", "docs/a.txt", CodeEdit{hash::sha256_hex("v1"), {{0, 2, "v1", "v2"}}},
       FileStepPoint::recorded, swap_for_link, WriteError::path_denied, "v1", swap_back,
       CodeEdit{hash::sha256_hex("v1"), {{0, 2, "v1", "v3"}}}},
      {"file replaced before the change", "b.txt", CodeEdit{hash::sha256_hex("same"), {{0, 4, "same", "new"}}},
       FileStepPoint::before_change, replace_b, WriteError::target_changed_during_operation, "same", [] {},
       DeleteFile{hash::sha256_hex("same")}},
      {"file made before the exclusive create", "n.txt", CreateFile{"mine"}, FileStepPoint::before_change,
       [this] { testing::write_file(root_ / "n.txt", "theirs"); }, WriteError::target_exists, "theirs", [] {},
       DeleteFile{hash::sha256_hex("theirs")}},
      {"folder made before the mkdir", "made", Mkdir{}, FileStepPoint::before_change,
       [this] { fs::create_directory(root_ / "made"); }, WriteError::target_exists, "-",
       [this] { fs::remove(root_ / "made"); }, Mkdir{}},
      {"file changed before the delete", "c.txt", DeleteFile{hash::sha256_hex("gone?")}, FileStepPoint::recorded,
       [this] { testing::write_file(root_ / "c.txt", "kept"); }, WriteError::version_conflict, "kept", [] {},
       DeleteFile{hash::sha256_hex("kept")}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string op = "op-" + std::to_string(++n);
    // A write passes several points, so the hook filters for the one wanted. Without that, meddle
    // would run again at the next point, and a second rename or mkdir would fail or spoil the
    // case.
    const auto refused = run(request(c.path, c.operation, op), [&](FileStepPoint point) {
      if (point == c.point) c.meddle();
    });
    EXPECT_EQ(error_of(refused), c.error);
    // The "made" case leaves a folder, which has no content to read.
    if (c.content != "-") {
      EXPECT_EQ(testing::read_file(root_ / c.path), c.content);
    }
    const Json events = ledger_events();
    // back() on an empty array is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(events.empty());
    const Json& last = events.back();
    // The later write has not run yet, so the last event is still the refused one. The ledger
    // grows as op-1, op-1-next, op-2, op-2-next and so on.
    EXPECT_EQ(last["operation_id"], op);
    EXPECT_EQ(last["status"], "FAILED");
    EXPECT_EQ(last["error"], std::string(code(c.error)));
    EXPECT_EQ(last["actual_after_hash"], nullptr);
    EXPECT_EQ(last["room_lease_id"], lease_);

    c.undo();
    // Had the refused write stayed PENDING, this one would be turned away as pending_unresolved,
    // since it names the same target in the same room.
    const auto next = run(request(c.path, c.next, op + "-next"));
    EXPECT_TRUE(next.has_value()) << code(next.error());
  }
  // The refused edit would have written "v2" and the later one writes "v3", so the content tells
  // which of the two took effect.
  EXPECT_EQ(testing::read_file(root_ / "docs" / "a.txt"), "v3");
  EXPECT_EQ(testing::read_file(root_ / "elsewhere" / "a.txt"), "v1") << "nothing was written through the link";
  // Five cases, five events in the project's ledger: those of the later writes. The refused ones
  // add none.
  EXPECT_EQ(recorded_writes(), static_cast<std::int64_t>(cases.size()));
}

// The lease is good when the write is recorded and gone when it is checked again. The second check
// must stop the write before the folder changes and settle the record, so it does not stay
// PENDING.
TEST_F(PipelineTest, ALeaseWithdrawnAfterTheRecordSettlesTheWriteAsFailed) {
  grant_and_bind();
  const auto refused = run(request("a.txt", CreateFile{"x"}), [&](FileStepPoint point) {
    if (point != FileStepPoint::recorded) return;
    // The room released behind the write's back, as another process would.
    auto store = ProfileStore::for_current_user();
    // A failed ASSERT inside a lambda leaves only the lambda. The write would then carry on with
    // its lease intact, and the checks after it would fail.
    ASSERT_TRUE(store.has_value());
    auto held = store->lock();
    ASSERT_TRUE(held.has_value());
    // Stands for the lock held just above, so it is built while that lock lives. The lock is given
    // up when the hook returns, before the write goes on to its own lease check.
    const LockedProfiles locked(*store);
    ASSERT_TRUE(vellum_agent_workspace::release_locked(locked, kProject, principal_).has_value());
  });
  EXPECT_EQ(error_of(refused), WriteError::authorization_denied);
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["status"], "FAILED");
  EXPECT_EQ(events[0]["error"], "write_authorization_denied");
}

TEST_F(PipelineTest, AFailureThatMayHaveChangedTheTargetStaysPendingInThisRoomOnly) {
  grant_and_bind();
  testing::write_file(root_ / "a.txt", "same");
  // The file is rewritten, then found replaced by another: what the write
  // left is unknown.
  auto edited = run(request("a.txt", CodeEdit{hash::sha256_hex("same"), {{0, 4, "same", "new"}}}),
                    [&](FileStepPoint point) {
                      // The same kind of swap before the change is settled as FAILED. After the
                      // change the pipeline cannot tell what became of its bytes, so it may not
                      // claim that nothing happened.
                      if (point != FileStepPoint::after_change) return;
                      testing::write_file(root_ / "b.tmp", "same");
                      fs::rename(root_ / "b.tmp", root_ / "a.txt");
                    });
  EXPECT_EQ(error_of(edited), WriteError::target_changed_during_operation);
  Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U);
  // PENDING together with an error code marks a write whose outcome is open; a write still under
  // way is PENDING without one.
  EXPECT_EQ(events[0]["status"], "PENDING");
  EXPECT_EQ(events[0]["error"], "write_target_changed_during_operation");
  EXPECT_EQ(recorded_writes(), 0);

  // The same target in the same room is refused until resolved; another
  // target is not.
  EXPECT_EQ(error_of(run(request("a.txt", DeleteFile{hash::sha256_hex("same")}, "op-2"))),
            WriteError::pending_unresolved);
  EXPECT_TRUE(run(request("b.txt", CreateFile{""}, "op-3")).has_value());

  // A new room lease (another session takes the canonical room) is not
  // blocked by the old room's record.
  const std::string old_lease = lease_;
  // run() and bind() act for principal_, so changing it makes the rest of the test speak for the
  // second session. The grant stays as it was; only the lease is new.
  principal_ = session(2);
  lease_ = bind(principal_);
  ASSERT_NE(lease_, old_lease);
  EXPECT_TRUE(run(request("a.txt", DeleteFile{hash::sha256_hex("same")}, "op-4")).has_value());
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(PipelineTest, AStoreLockHeldForAMomentAtTheLeaseCheckDoesNotBlockTheTarget) {
  // Once the write is recorded as pending, a lease check refused only
  // because a page command holds the store's lock would leave the target
  // refused in this room for good.
  grant_and_bind();
  // Declared outside the hook because the destructor of a future from std::async waits for its
  // task. Inside the hook it would hold the write back until the lock was free, and the lease
  // check would never meet a held lock.
  std::future<void> released;
  const auto created = run(request("a.txt", CreateFile{"x"}), [&](FileStepPoint point) {
    if (point != FileStepPoint::recorded) return;
    auto store = ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto held = store->lock();
    ASSERT_TRUE(held.has_value());
    // The lock moves into the task, so it stays held for about 200 ms after the hook has returned.
    // The lambda is mutable because it gives the lock up by assigning an empty one.
    released = std::async(std::launch::async, [lock = std::move(*held)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock = {};
    });
  });
  // If the hook never reached its point the future is empty, and get() on it would be undefined.
  ASSERT_TRUE(released.valid());
  released.get();
  ASSERT_TRUE(created.has_value()) << code(created.error());
  EXPECT_EQ(testing::read_file(root_ / "a.txt"), "x");
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["status"], "WRITTEN");
  EXPECT_TRUE(run(request("a.txt", DeleteFile{hash::sha256_hex("x")}, "op-2")).has_value());
}

TEST_F(PipelineTest, AnEditThatRemovesEverythingBecomesADeletion) {
  grant();
  lease_ = bind(principal_);
  testing::write_file(root_ / "gone.txt", "abc");
  const std::string before = hash::sha256_hex("abc");
  // The hunk covers all three bytes and adds nothing. The pipeline then treats the edit as a
  // deletion, in the answer as well as in the ledger, instead of leaving an empty file behind.
  auto removed = run(request("gone.txt", CodeEdit{before, {{0, 3, "abc", ""}}}));
  ASSERT_TRUE(removed.has_value()) << code(removed.error());
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
  EXPECT_EQ(removed->operation, "delete_file");
  EXPECT_EQ(removed->after_hash, std::nullopt);
  const Json events = ledger_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["operation"], "delete_file");
  EXPECT_EQ(events[0]["expected_before_hash"], before);
  // The original edit is kept inside a wrapper that says what it became and why. The keys here are
  // in alphabetical order, unlike those of a plain edit's record, which begins with "kind".
  EXPECT_EQ(events[0]["intended_operation"],
            R"({"effective_operation":"delete_file","reason":"content_removed_100_percent","request":{"expected_hash":")" +
                before + R"(","hunks":[{"add":"","end":3,"remove":"abc","start":0}],"kind":"code_edit"}})");

  // An empty file edited by an empty hunk stays, rewritten.
  testing::write_file(root_ / "empty.txt", "");
  // Nothing was removed because there was nothing to remove, so the rule about removed content
  // does not apply: the file stays and the operation remains an edit.
  auto kept = run(request("empty.txt", CodeEdit{kEmptyHash, {{0, 0, "", ""}}}, "op-2"));
  ASSERT_TRUE(kept.has_value()) << code(kept.error());
  EXPECT_EQ(kept->operation, "code_edit");
  EXPECT_EQ(kept->after_hash, kEmptyHash);
  EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
}

TEST_F(PipelineTest, RemovingEverythingNeedsTheDeleteRight) {
  // Editing alone is granted. The right is checked for what the edit amounts to, so emptying a
  // file cannot serve as a way round a missing delete right, and the refusal comes before any
  // record is made.
  grant({WriteRight::code_edit});
  lease_ = bind(principal_);
  testing::write_file(root_ / "keep.txt", "abc");
  EXPECT_EQ(error_of(run(request("keep.txt", CodeEdit{hash::sha256_hex("abc"), {{0, 3, "abc", ""}}}))),
            WriteError::delete_right_required);
  EXPECT_EQ(testing::read_file(root_ / "keep.txt"), "abc");
  EXPECT_EQ(ledger_events().size(), 0U);
}

TEST_F(PipelineTest, RefusalsBeforeTheRecordChangeNothing) {
  grant_and_bind();
  testing::write_file(root_ / "text.txt", "text");
  // The length keeps the NUL in the content. The case below gives the correct hash of these three
  // bytes, so it is refused for the type of the file and not for a version conflict.
  testing::write_file(root_ / "binary.bin", std::string("\xff\xfe\x00", 3));
  fs::create_directory(root_ / "dir");
  const std::string text_hash = hash::sha256_hex("text");

  struct Case {
    const char* name;
    WriteRequest request;
    WriteError error;
  };
  // Some answers show the order of the checks. "sub" does not exist, yet the path through it is
  // refused as sensitive and not for its missing parent. Content of exactly kMaxTextBytes passes
  // the text limit and fails on the record's smaller one; one byte more fails on the text limit
  // first.
  const std::vector<Case> cases = {
      {"other project", WriteRequest{"op", "project-b", "n.txt", CreateFile{"x"}}, WriteError::authorization_denied},
      {"operation id of 129 bytes", request("n.txt", CreateFile{"x"}, std::string(129, 'a')),
       WriteError::request_invalid},
      {"operation id with a space", request("n.txt", CreateFile{"x"}, "op 1"), WriteError::request_invalid},
      {"operation id with a slash", request("n.txt", CreateFile{"x"}, "op/1"), WriteError::request_invalid},
      {"empty operation id", request("n.txt", CreateFile{"x"}, ""), WriteError::request_invalid},
      {"path leaving the root", request("../n.txt", CreateFile{"x"}), WriteError::path_denied},
      {"absolute path", request("/etc/n.txt", CreateFile{"x"}), WriteError::path_denied},
      {"missing parent", request("nope/n.txt", CreateFile{"x"}), WriteError::path_denied},
      {"system state", request("sub/.corvana/n.txt", CreateFile{"x"}), WriteError::sensitive_target_denied},
      {"existing file", request("text.txt", CreateFile{"x"}), WriteError::target_exists},
      {"existing folder", request("dir", Mkdir{}), WriteError::target_exists},
      {"binary file", request("binary.bin", DeleteFile{hash::sha256_hex(std::string("\xff\xfe\x00", 3))}),
       WriteError::target_type_denied},
      {"upper-case hash", request("text.txt", DeleteFile{std::string(64, 'A')}), WriteError::request_invalid},
      {"other content", request("text.txt", DeleteFile{kEmptyHash}), WriteError::version_conflict},
      {"missing file", request("none.txt", DeleteFile{kEmptyHash}), WriteError::target_missing},
      {"a folder as file", request("dir", DeleteFile{kEmptyHash}), WriteError::link_denied},
      {"hunk not matching", request("text.txt", CodeEdit{text_hash, {{0, 2, "xx", "y"}}}),
       WriteError::patch_conflict},
      {"content of 8 MiB makes too large a record",
       request("big.txt", CreateFile{std::string(wr::kMaxTextBytes, 'a')}), WriteError::operation_too_large},
      {"content above 8 MiB", request("big.txt", CreateFile{std::string(wr::kMaxTextBytes + 1, 'a')}),
       WriteError::request_invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(run(c.request)), c.error) << c.name;
  EXPECT_EQ(testing::read_file(root_ / "text.txt"), "text");
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));
  EXPECT_FALSE(fs::exists(root_ / "big.txt"));
  EXPECT_EQ(ledger_events().size(), 0U);

  // A busy target: another change of this process holds it.
  {
    // The guard must be taken under the key the pipeline derives for the same root and path, or
    // the two would not meet. It is released at the end of the block, after which the same request
    // succeeds.
    auto held = wr::TargetGuard::acquire(wr::target_key(root_, "text.txt"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(error_of(run(request("text.txt", DeleteFile{text_hash}))), WriteError::target_busy);
  }
  EXPECT_TRUE(run(request("text.txt", DeleteFile{text_hash})).has_value());
}

TEST_F(PipelineTest, GrantAndRoomAreBothRequired) {
  // No grant at all, then a grant without the kind's right, then no room.
  EXPECT_EQ(error_of(run(request("n.txt", CreateFile{"x"}))), WriteError::authorization_denied);
  // A second activation replaces the rights of the first, so the test can go from mkdir alone to
  // create_file alone.
  grant({WriteRight::mkdir});
  lease_ = bind(principal_);
  EXPECT_EQ(error_of(run(request("n.txt", CreateFile{"x"}))), WriteError::authorization_denied);
  grant({WriteRight::create_file});
  // Called directly because run() would use principal_, which does hold a room. The grant now
  // covers the create, so the missing room is what is left to refuse.
  const auto unbound = write_runtime::execute(caller(), session(2), request("n.txt", CreateFile{"x"}));
  EXPECT_EQ(error_of(unbound), WriteError::authorization_denied);
  // A caller of another profile holds no grant.
  auto other = VerifiedCaller::from_native_connection("fedcba98-7654-3210-fedc-ba9876543210", kConnection);
  EXPECT_EQ(error_of(write_runtime::execute(*other, principal_, request("n.txt", CreateFile{"x"}))),
            WriteError::authorization_denied);
  EXPECT_FALSE(fs::exists(root_ / "n.txt"));
  // The same request from the right caller and session goes through, so each refusal above came
  // from the one thing that was missing.
  EXPECT_TRUE(run(request("n.txt", CreateFile{"x"})).has_value());
}

TEST_F(PipelineTest, AGrantOrRoomWithdrawnDuringAWriteLeavesNoChangeAfterIt) {
  // The grant revoked or narrowed, or the room released or moved, from
  // another thread just before the write changes the folder: once that has
  // answered, the write may no longer change the folder.
  auto state = vellum_state_store::store_state(kProject, vellum_agent_workspace::kCoveragePolicyVersion, {});
  ASSERT_TRUE(state.has_value());
  const std::string fork_root = state->state_root;
  ASSERT_TRUE(vellum_timeline::create_timeline({"tl-room", kProject, fork_root, "room", std::nullopt, 1000}));
  struct Case {
    const char* name;
    std::function<bool(const std::string& principal)> withdraw;
  };
  const std::vector<Case> cases = {
      {"revoke", [](const std::string&) { return write_authorization::revoke(kProfile, kProject).has_value(); }},
      {"narrowed",
       [this](const std::string&) {
         return write_authorization::activate(kProfile, kProject, root_.native(), {WriteRight::mkdir}).has_value();
       }},
      {"moved to an isolated room",
       [&fork_root](const std::string& principal) {
         return vellum_agent_workspace::open_isolated(kProject, principal, "tl-room", fork_root).has_value();
       }},
      {"release",
       [](const std::string& principal) {
         return vellum_agent_workspace::release(kProject, principal).has_value();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh session and a fresh grant, since the one before took its grant
    // or room away. The session is set before grant_and_bind, which binds principal_; n goes up
    // only when the name is built, giving session 10 with w0.txt up to session 13 with w3.txt.
    principal_ = session(10 + n);
    grant_and_bind();
    const std::string name = "w" + std::to_string(n++) + ".txt";
    std::future<bool> withdrawn;
    bool answered_before_change = false;
    const auto result = run(request(name, CreateFile{"x"}), [&](FileStepPoint point) {
      if (point != FileStepPoint::before_change) return;
      // The withdrawal runs on another thread and is waited for at most 500 ms. It may need
      // something the write holds at this point, and waiting for it without limit would then stop
      // both. The future lives outside the hook for the same reason: its destructor would wait.
      withdrawn = std::async(std::launch::async, [&] { return c.withdraw(principal_); });
      answered_before_change = withdrawn.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    });
    ASSERT_TRUE(withdrawn.valid());
    EXPECT_TRUE(withdrawn.get());
    // Both orders are allowed. A withdrawal that answered first must have stopped the write. One
    // still waiting may let the write finish, as it then takes effect afterwards.
    if (answered_before_change) {
      EXPECT_FALSE(result.has_value());
      EXPECT_FALSE(fs::exists(root_ / name));
    }
  }
}

TEST_F(PipelineTest, WriteLedgerFailuresAreAnsweredWithTheirCodes) {
  grant_and_bind();
  ASSERT_TRUE(run(request("first.txt", CreateFile{"1"})).has_value());

  // Full: the stored write cannot be dropped without a recorded check.
  const fs::path file = profiles() / std::string(kWriteLedgerFile);
  const std::string good = testing::read_file(file);
  {
    // The byte limit leaves 16 bytes above the present size, less than an event's id alone takes,
    // while the limit on the number of events stays at its usual value. The refusal therefore
    // comes from the size.
    env::Scoped full(testing::with_write_ledger_limits({write_ledger::kMaxEvents, good.size() + 16}));
    EXPECT_EQ(error_of(run(request("second.txt", CreateFile{"2"}, "op-2"))), WriteError::ledger_capacity_exceeded);
  }
  EXPECT_FALSE(fs::exists(root_ / "second.txt"));

  // Unreadable.
  testing::write_file(file, "{");
  EXPECT_EQ(error_of(run(request("second.txt", CreateFile{"2"}, "op-2"))), WriteError::ledger_conflict);
  // The good content is put back so that the next refusal can come only from the marker file.
  testing::write_file(file, good);

  // Blocked for good.
  testing::write_file(profiles() / std::string(kWriteLedgerBlockedFile), "blocked\n");
  ::chmod((profiles() / std::string(kWriteLedgerBlockedFile)).c_str(), 0600);
  EXPECT_EQ(error_of(run(request("second.txt", CreateFile{"2"}, "op-2"))), WriteError::ledger_write_failed);
  EXPECT_FALSE(fs::exists(root_ / "second.txt"));
}

TEST_F(PipelineTest, TheEventOfAWriteFieldByField) {
  // The values are told apart easily, so two fields filled from the wrong source would show in the
  // comparison.
  Authorization authorization{kProject, "/room/root", kConnection, std::string(64, '7'), 9, WriteRight::create_file};
  auto event = testing::run_with(testing::with_clock(testing::fixed_clock(1700000000123)), [&] {
    return wr::build_event_for_room(request("a.txt", CreateFile{"x"}), authorization, std::string(64, 'e'), false,
                                    std::string(64, 'l'));
  });
  ASSERT_TRUE(event.has_value());
  // Fields not set below keep their defaults, so the comparison also checks that a create has no
  // expected hash and that a new event has no result or error yet.
  LedgerEvent expected;
  expected.event_id = std::string(64, 'e');
  expected.operation_id = "op-1";
  expected.timestamp_ms = 1700000000123;
  expected.connection_id = kConnection;
  expected.project_id = kProject;
  expected.room_lease_id = std::string(64, 'l');
  expected.relative_path = "a.txt";
  expected.operation = "create_file";
  expected.registry_version = 9;
  expected.grant_transaction_hash = std::string(64, '7');
  expected.intended_operation = R"({"kind":"create_file","content":"x"})";
  expected.status = LedgerStatus::PENDING;
  EXPECT_EQ(*event, expected);

  // An edit quotes its expected hash and its typed hunks.
  auto edit = wr::build_event_for_room(request("a.txt", CodeEdit{kEmptyHash, {{0, 0, "", "y"}}}), authorization,
                                       std::string(64, 'e'), false, std::string(64, 'l'));
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->expected_before_hash, kEmptyHash);
  // Built outside the fixed clock, so single fields are compared and not the whole event with its
  // timestamp.
  EXPECT_EQ(edit->intended_operation, R"({"kind":"code_edit","expected_hash":")" + kEmptyHash +
                                          R"(","hunks":[{"start":0,"end":0,"remove":"","add":"y"}]})");

  // A clock before the epoch.
  {
    env::Scoped failing(testing::with_clock(testing::fixed_clock(std::nullopt)));
    EXPECT_EQ(error_of(wr::build_event_for_room(request("a.txt", Mkdir{}), authorization, std::string(64, 'e'), false,
                                                std::string(64, 'l'))),
              WriteError::ledger_conflict);
  }

  // The record's limit lies at exactly 1,000,000 bytes.
  const std::size_t frame = std::string(R"({"kind":"create_file","content":""})").size();
  EXPECT_TRUE(wr::intended_operation(CreateFile{std::string(wr::kMaxIntendedOperationBytes - frame, 'a')}, false));
  EXPECT_EQ(error_of(wr::intended_operation(CreateFile{std::string(wr::kMaxIntendedOperationBytes - frame + 1, 'a')},
                                            false)),
            WriteError::operation_too_large);
}

}  // namespace
}  // namespace pavo::pipeline_test
