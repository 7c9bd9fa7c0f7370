/*
 * Exercises the command layer over the ignore list: JSON arguments become typed records, and add,
 * replace and remove then run against a policy kept in a temporary home folder. Path choices come
 * from a scripted dialog user: a test queues answers, a command takes one, and the recorded calls
 * show which picker opened, if one did. Each fixture test begins with no policy, which counts as
 * revision 0. A successful change raises the revision by one, so later calls in a test depend on
 * the earlier ones.
 */
#include "stores/pavo_ignore_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_store_env.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using nlohmann::json;
using pavo::PavoIgnoreError;
using pavo::PavoIgnoreKind;
namespace ic = pavo::pavo_ignore_commands;

namespace {

// A user who answers each picker with the next queued path (or cancels),
// and a record of which pickers were shown.
class PickingUser final : public pavo::platform::Dialogs {
 public:
  // Taken from the front, one per picker call. A queued nullopt and an empty queue both count as a
  // cancel.
  std::vector<std::optional<fs::path>> answers;
  std::vector<std::string> shown;

  bool on_main_thread() const override { return true; }
  std::optional<fs::path> pick_folder(const std::string& title) override { return next("folder:" + title); }
  std::optional<fs::path> pick_file_or_folder(const std::string& title) override {
    return next("file_or_folder:" + title);
  }
  std::optional<fs::path> open_file(const std::string& title,
                                    const std::vector<pavo::platform::FileFilter>& filters) override {
    // The suffix appears only when filters were passed, so a recorded "open:" proves both an empty
    // title and an empty filter list.
    return next("open:" + title + (filters.empty() ? "" : ":filtered"));
  }
  std::optional<fs::path> save_file(const std::string& title, const std::string&,
                                    const std::vector<pavo::platform::FileFilter>&) override {
    return next("save:" + title);
  }
  pavo::platform::SecretAlertAnswer secret_alert(const pavo::platform::SecretAlert&) override { return {}; }

 private:
  std::optional<fs::path> next(std::string what) {
    // Recorded before the answer is looked up, so a cancelled picker is listed too.
    shown.push_back(std::move(what));
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

TEST(IgnoreCommandInputs, RecordsAreReadAsObjectsOrArraysWithExactlyTheirKeys) {
  // 18446744073709551615 is the largest 64-bit unsigned value and must survive unchanged. One
  // more, in the refused list below, no longer fits an integer and is turned down like 1.0.
  auto add = ic::read_add_input(json::parse(R"({"expectedRevision": 18446744073709551615, "kind": "DIRECTORY"})"));
  ASSERT_TRUE(add.has_value()) << add.error();
  EXPECT_EQ(add->expected_revision, 18446744073709551615ull);
  EXPECT_EQ(add->kind, PavoIgnoreKind::Directory);
  // In the array form the position names the field: revision, id, kind. The reader keeps the
  // spaces around the id; trimming is left to the command.
  auto replace = ic::read_replace_input(json::parse(R"([4, " id ", "FILE"])"));
  ASSERT_TRUE(replace.has_value()) << replace.error();
  EXPECT_EQ(replace->expected_revision, 4u);
  EXPECT_EQ(replace->entry_id, " id ");
  EXPECT_EQ(replace->kind, PavoIgnoreKind::File);
  // An empty id is well formed here. The command itself answers it with entry_missing.
  auto remove = ic::read_remove_input(json::parse(R"({"entryId": "", "expectedRevision": 0})"));
  ASSERT_TRUE(remove.has_value()) << remove.error();
  EXPECT_EQ(remove->entry_id, "");

  // Extra, absent and wrongly typed fields are refused, not ignored or converted, in the object
  // form and in the array form alike.
  const std::vector<std::string> refused_add = {
      R"({"expectedRevision": 0, "kind": "FILE", "path": "/etc"})",
      R"({"expectedRevision": 0})",
      R"({"expectedRevision": -1, "kind": "FILE"})",
      R"({"expectedRevision": 1.0, "kind": "FILE"})",
      R"({"expectedRevision": "1", "kind": "FILE"})",
      R"({"expectedRevision": 18446744073709551616, "kind": "FILE"})",
      R"({"expectedRevision": 0, "kind": "file"})",
      R"({"expectedRevision": 0, "kind": null})",
      R"([0])",
      R"([0, "FILE", "extra"])",
      R"("FILE")",
      R"(null)",
  };
  for (const auto& text : refused_add) EXPECT_FALSE(ic::read_add_input(json::parse(text)).has_value()) << text;
  EXPECT_FALSE(ic::read_remove_input(json::parse(R"({"expectedRevision": 0, "entryId": 5})")).has_value());
  EXPECT_FALSE(ic::read_replace_input(json::parse(R"({"expectedRevision": 0, "entryId": "x"})")).has_value());
  EXPECT_FALSE(ic::read_replace_input(json::parse(R"([0, "x", "FILE", 1])")).has_value());
}

class IgnoreCommandsTest : public ::testing::Test {
 protected:
  // Root of what the store writes. While it does not exist, no command has got as far as opening
  // the store.
  fs::path corvana() const { return home_.path() / ".corvana"; }

  pavo::testing::TempHome home_;
  pavo::testing::TempDir work_;
  PickingUser user_;
};

TEST_F(IgnoreCommandsTest, EachKindOpensItsOwnPickerAndACancelTouchesNothing) {
  // Revision 7 would conflict with a new store, yet the call succeeds with an empty optional: a
  // cancel returns before the revision is compared.
  auto cancelled_file = ic::pavo_ignore_add(user_, {7, PavoIgnoreKind::File});
  auto cancelled_dir = ic::pavo_ignore_replace(user_, {7, "some-id", PavoIgnoreKind::Directory});
  ASSERT_TRUE(cancelled_file.has_value());
  ASSERT_TRUE(cancelled_dir.has_value());
  EXPECT_FALSE(cancelled_file->has_value());
  EXPECT_FALSE(cancelled_dir->has_value());
  // Plain panels: no title, no filter.
  EXPECT_EQ(user_.shown, (std::vector<std::string>{"open:", "folder:"}));
  EXPECT_FALSE(fs::exists(corvana()));

  // Listing creates the folders and the lock, never the policy file.
  auto listed = ic::pavo_ignore_list();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->revision, 0u);
  EXPECT_FALSE(fs::exists(corvana() / "pavo-connect" / "policies" / "pavo-ignore.v1.json"));
}

TEST_F(IgnoreCommandsTest, BlankIdsAreMissingBeforeAnyPicker) {
  // The last id is the UTF-8 form of U+3000, the ideographic space, so blank means Unicode white
  // space and not just the ASCII kind.
  for (std::string id : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    EXPECT_EQ(pavo::testing::error_of(ic::pavo_ignore_replace(user_, {0, id, PavoIgnoreKind::File})),
              PavoIgnoreError::entry_missing);
    EXPECT_EQ(pavo::testing::error_of(ic::pavo_ignore_remove({0, id})), PavoIgnoreError::entry_missing);
  }
  EXPECT_TRUE(user_.shown.empty());
}

TEST_F(IgnoreCommandsTest, ChosenPathsBecomeCanonicalEntriesUnderTheRevision) {
  fs::create_directories(work_.path() / "real");
  pavo::testing::write_file(work_.path() / "real" / "a.txt", "a");
  fs::create_directory_symlink(work_.path() / "real", work_.path() / "via");

  // One answer for each of the three picker calls below, in order: the add that works, the add of
  // the linked folder, and the stale replace.
  user_.answers = {work_.path() / "via" / "a.txt", work_.path() / "via", work_.path() / "real"};
  auto added = ic::pavo_ignore_add(user_, {0, PavoIgnoreKind::File});
  // The outer value is missing on an error, the inner one on a cancel, so both are checked before
  // the policy is used.
  ASSERT_TRUE(added.has_value() && added->has_value());
  const auto& entry = (*added)->entries.at(0);
  EXPECT_EQ(entry.path, (work_.path() / "real" / "a.txt").string());

  // The linked folder itself is not a usable choice.
  EXPECT_EQ(pavo::testing::error_of(ic::pavo_ignore_add(user_, {1, PavoIgnoreKind::Directory})),
            PavoIgnoreError::invalid_path);
  // A stale revision is noticed only after the user has chosen.
  EXPECT_EQ(pavo::testing::error_of(ic::pavo_ignore_replace(user_, {0, " " + entry.id + " ", PavoIgnoreKind::Directory})),
            PavoIgnoreError::revision_conflict);
  EXPECT_EQ(user_.shown.size(), 3u);

  // Neither refused call raised the revision, so 1 is still current and the removal writes 2. The
  // leading tab is trimmed, otherwise the id would not be found.
  auto removed = ic::pavo_ignore_remove({1, "\t" + entry.id});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->revision, 2u);
  EXPECT_TRUE(removed->entries.empty());
}

}  // namespace
