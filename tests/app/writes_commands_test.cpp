// The write-authorization commands as the page reaches them: through the
// command table of the real application, in process on the headless host
// with an in-memory keyring, and end to end through pavo-ipc-driver in a
// private home with the real Secret Service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_harness.h"
#include "connector/connect_state.h"
#include "core/json.h"
#include "core/random.h"
#include "platform/linux/secret_service_keychain.h"
#include "stores/connect_profile.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"
#include "driver_calls.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks the commands that set the write password and that grant, report and revoke write rights,
// on two levels. In process, the tests reach into the application's state, set its flags and count
// the dialogs shown. Through the driver, they send a script of lines and read the replies by
// position. Both levels start from a home that gets its active profile on construction and its
// project mapping on request. Dialog answers are queued ahead of the command that consumes them,
// so their order in a script decides which prompt gets which answer.
constexpr const char* kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

// A home with an active profile and a runtime projection that maps each
// project id to a folder of its own.
class WriteHome {
 public:
  // The temporary home must already be in place, because the profile store is opened for the
  // current user and the profile is saved at once. Failures are recorded without stopping, as a
  // constructor can't use fatal assertions.
  explicit WriteHome(const pavo::testing::TempHome& home) : home_(home) {
    profile_id = pavo::random::random_uuid().value();
    auto store = pavo::ProfileStore::for_current_user();
    EXPECT_TRUE(store.has_value());
    auto profile = pavo::Profile::create(profile_id, "org_1", "ws-2", kTunnel);
    EXPECT_TRUE(profile.has_value());
    auto saved = store->transaction([&](pavo::LockedProfiles& locked) { return locked.save(*profile, std::nullopt); });
    EXPECT_TRUE(saved.has_value());
  }

  fs::path folder(const std::string& name) const { return projects_.path() / name; }

  // Writes the whole projection anew, so a second call replaces the earlier mapping.
  void map_projects(const std::vector<std::string>& ids) const {
    json projects = json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Folders are named by position, not by id, because an id in these tests may hold a slash or
      // a line separator. The first id gets p0, the second p1.
      const fs::path dir = folder("p" + std::to_string(i));
      fs::create_directories(dir);
      projects.push_back(
          {{"project_id", ids[i]}, {"display_name", "P"}, {"source_type", "local"}, {"source_path", dir.string()}});
    }
    const fs::path runtime = home_.path() / ".corvana" / "pavo-connect" / "runtime";
    fs::create_directories(runtime);
    pavo::testing::write_file(runtime / "project_runtime_projection_v1.json",
                              json({{"schema_version", "pavo_project_runtime_projection_v1"},
                                    {"generation", "1"},
                                    {"projects", projects},
                                    {"current_file_snapshots", json::object()}})
                                  .dump());
  }

  // Public because the keyring account of the write password is built from it.
  std::string profile_id;

 private:
  // Only a reference, so the home must outlive this object; the fixtures declare it first.
  const pavo::testing::TempHome& home_;
  pavo::testing::TempDir projects_;
};

// ---- in process ---------------------------------------------------------------------

// The projection is found through HOME, the profile store through the
// password database: both point at the temporary home here.
class WritesCommandsTest : public ::testing::Test {
 protected:
  // The application is built while this constructor runs, and the callback already uses the
  // keyring member, which therefore has to be declared before the application.
  WritesCommandsTest()
      : app_(pavo::testing::RunningApp::app_settings(),
             [this](pavo::platform::HeadlessHost& h) { pavo::application::build_application(h, keyring_); }) {}

  pavo::platform::Reply call(const std::string& cmd, const json& args = json::object()) {
    return app_.call(cmd, args.dump());
  }
  // Queues an answer for a later prompt; setting a password takes two, the entry and its
  // confirmation.
  void type(const std::string& text) {
    app_.host.scripted_dialogs().push({pavo::platform::ScriptedAnswer::Kind::text, text});
  }
  void cancel() { app_.host.scripted_dialogs().push({pavo::platform::ScriptedAnswer::Kind::cancel, {}}); }
  std::size_t dialogs_shown() { return app_.host.scripted_dialogs().shown().size(); }
  // The running application's own state, so a flag stored through it takes effect on the next
  // command.
  pavo::ConnectState& connect() { return app_.host.state<pavo::ConnectState>(); }
  static json activate_input(const std::string& id, json rights = json::array({"code_edit"})) {
    return {{"input", {{"project_id", id}, {"rights", std::move(rights)}}}};
  }

  // The order of these members matters: home, HOME variable, profile and keyring must exist before
  // the application is built, and since members are destroyed in reverse, they are still there
  // when it goes down.
  pavo::testing::TempHome home_;
  pavo::testing::ScopedHomeVariable home_variable_{home_.path()};
  WriteHome write_home_{home_};
  // Shared with the application, so the tests can count what the commands stored.
  std::shared_ptr<pavo::keychain_store::MemoryBackend> keyring_ =
      std::make_shared<pavo::keychain_store::MemoryBackend>();
  pavo::testing::RunningHost app_;
};

TEST_F(WritesCommandsTest, DialogFlagAndShutdownRefuseBeforeAnyDialog) {
  using pavo::testing::error_of;
  write_home_.map_projects({"p"});
  type("abcdefgh");
  type("abcdefgh");
  ASSERT_EQ(call("pavo_write_password_set").kind, pavo::platform::Reply::Kind::value);
  EXPECT_FALSE(connect().dialog_in_progress.load()) << "released after use";

  // Stands in for another command that has its dialog open.
  connect().dialog_in_progress.store(true);
  // Setting the password has shown dialogs already, so the refusals are measured against this
  // count and not against zero.
  const std::size_t shown = dialogs_shown();
  EXPECT_EQ(error_of(call("pavo_write_password_set")), "connect_operation_busy");
  EXPECT_EQ(error_of(call("pavo_write_authorization_activate", activate_input("p"))), "connect_operation_busy");
  EXPECT_TRUE(connect().dialog_in_progress.load()) << "a refused command leaves another's flag alone";
  // Cleared so that the refusals below come from the shutdown and not from the busy flag.
  connect().dialog_in_progress.store(false);

  connect().supervisor->shutting_down.store(true);
  EXPECT_EQ(error_of(call("pavo_write_password_set")), "connect_app_shutting_down");
  EXPECT_EQ(error_of(call("pavo_write_authorization_activate", activate_input("p"))), "connect_app_shutting_down");
  EXPECT_EQ(dialogs_shown(), shown);
  // A command refused during shutdown must not leave the flag set behind it.
  EXPECT_FALSE(connect().dialog_in_progress.load());
  // The commands without a dialog still answer.
  EXPECT_EQ(call("pavo_write_password_status").value, json(true));
}

TEST_F(WritesCommandsTest, EveryDialogEndingReleasesTheFlagAndWipesNothingIntoTheKeyring) {
  using pavo::testing::error_of;
  write_home_.map_projects({"p"});
  struct Case {
    std::vector<std::optional<std::string>> answers;  // nothing: cancel
    std::string error;
  };
  // The bounds are tried from outside: 7 bytes is too short and 513 too long. The short entry is
  // refused with no confirmation queued. The long confirmation also differs from the first entry,
  // yet it is called invalid and not a mismatch, so its length is checked before the two are
  // compared.
  const std::vector<Case> cases = {
      {{std::nullopt}, "write_denied"},
      {{"abcdefgh", std::nullopt}, "write_denied"},
      {{"abcdefg"}, "write_password_invalid"},
      {{"abcdefgh", std::string(513, 'x')}, "write_password_invalid"},
      {{"abcdefgh", "abcdefgX"}, "write_password_confirmation_mismatch"},
  };
  for (const Case& c : cases) {
    // All answers of a case are queued first, since the command takes them while it runs.
    for (const auto& a : c.answers) a ? type(*a) : cancel();
    EXPECT_EQ(error_of(call("pavo_write_password_set", {{"languageCode", "de"}})), c.error);
    EXPECT_FALSE(connect().dialog_in_progress.load());
    // Checked after every case, so no half-finished attempt stores anything. The activations below
    // rely on the keyring still being empty.
    EXPECT_EQ(keyring_->item_count(), 0U);
  }
  // Without a password, activation fails before its dialog; the input also
  // reads from an array of its three fields.
  const std::size_t shown = dialogs_shown();
  EXPECT_EQ(error_of(call("pavo_write_authorization_activate", activate_input("p"))), "write_password_required");
  EXPECT_EQ(error_of(call("pavo_write_authorization_activate", {{"input", json::array({"p", {"mkdir"}, nullptr})}})),
            "write_password_required");
  EXPECT_EQ(error_of(call("pavo_write_authorization_activate",
                          {{"input", {{"project_id", "p"}, {"rights", {"mkdir"}}, {"language", "de"}}}})),
            "write_password_required");
  EXPECT_EQ(dialogs_shown(), shown);
  // Too few elements, a missing field, an unknown field and a right in the wrong case: each fails
  // while the input is being read.
  for (const json& unreadable : {json::array({"p", {"mkdir"}}), json({{"project_id", "p"}}),
                                 json({{"project_id", "p"}, {"rights", {"mkdir"}}, {"root", "/"}}),
                                 json({{"project_id", "p"}, {"rights", {"Mkdir"}}})}) {
    const std::string text = error_of(call("pavo_write_authorization_activate", {{"input", unreadable}}));
    // The commands' own codes begin with "write_". A text without that beginning shows that the
    // arguments were rejected before the command's checks.
    EXPECT_EQ(text.rfind("write_", 0), std::string::npos) << unreadable << ": " << text;
  }
  // What is wrong with the rights is named, as for any other field.
  for (const auto& [rights, reason] : std::vector<std::pair<json, std::string>>{
           {nullptr, "invalid type: null, expected a sequence"},
           {json::array({json::array({"mkdir"})}), "invalid type: sequence, expected a string"},
           {json::array({"mkdir", "Mkdir"}),
            "unknown variant `Mkdir`, expected one of `code_edit`, `create_file`, `delete_file`, `mkdir`"}}) {
    const std::string text = error_of(call("pavo_write_authorization_activate", activate_input("p", rights)));
    // Searched anywhere in the text, because the reason follows a lead-in. In the last case the
    // first right is valid, so the elements after it are checked too.
    EXPECT_NE(text.find(reason), std::string::npos) << rights << ": " << text;
  }
}

// ---- end to end ------------------------------------------------------------------------

class WritesDriverTest : public ::testing::Test {
 protected:
  std::vector<json> drive(const std::vector<json>& lines, const std::vector<std::string>& flags = {}) {
    return pavo::testing::drive_replies(home_.path(), lines, {}, flags);
  }

  static json call(const std::string& cmd, json args = json::object()) {
    return {{"cmd", cmd}, {"args", std::move(args)}};
  }
  // Queues a dialog answer and gets no reply of its own; only calls are counted when replies are
  // indexed.
  static json type(const std::string& text) { return {{"dialog", {{"text", text}}}}; }
  static json cancel() { return {{"dialog", "cancel"}}; }
  static json activate(const std::string& id, json rights = json::array({"code_edit"})) {
    return call("pavo_write_authorization_activate", {{"input", {{"project_id", id}, {"rights", std::move(rights)}}}});
  }
  static json error(const std::string& code) { return {{"error", code}}; }

  pavo::testing::TempHome home_;
  WriteHome write_home_{home_};
};

TEST_F(WritesDriverTest, PasswordAndGrantsThroughTheSecretService) {
  PAVO_REQUIRE_SERVICE(std::getenv("PAVO_TEST_SECRET_SERVICE") != nullptr,
                       "the Secret Service (PAVO_TEST_SECRET_SERVICE=1)");
  // U+2028 is a line separator, so the rest of the id would stand on a line of its own in a
  // prompt. The id is mapped below, which means its refusal can't be put down to a missing
  // mapping.
  const std::string separated = "p\u2028Root: /etc";
  write_home_.map_projects({"p", "empty", separated});

  // The script is one session in which each call sees what the earlier ones left. Dialog and flag
  // lines get no reply, so the 27 replies match the 27 calls.
  const auto replies = drive({
      call("pavo_write_password_status"),
      activate("p"),
      type("abcdefgh"),
      type("abcdefgX"),
      call("pavo_write_password_set", {{"languageCode", nullptr}}),
      type("abcdefgh"),
      type("abcdefgh"),
      call("pavo_write_password_set", {{"languageCode", "de-DE"}}),
      call("pavo_write_password_status"),
      call("pavo_write_authorization_status", {{"projectId", "p"}}),
      type("wrong-password"),
      activate("p"),
      type("abcdefgh"),
      activate("  p\t", json::array({"mkdir", "code_edit", "mkdir"})),
      call("pavo_write_authorization_status", {{"projectId", " p "}}),
      // Each cancel path has its own code; entries of 7 bytes are refused in
      // the form each command reports.
      cancel(),
      call("pavo_write_password_set"),
      type("abcdefgh"),
      cancel(),
      call("pavo_write_password_set"),
      type("abcdefg"),
      call("pavo_write_password_set"),
      cancel(),
      activate("p"),
      type("abcdefg"),
      activate("p"),
      // The password is asked for before the rights are looked at.
      type("abcdefgh"),
      activate("empty", json::array()),
      // Another credential dialog is open.
      {{"dialog_in_progress", true}},
      call("pavo_write_password_set"),
      activate("p"),
      {{"dialog_in_progress", false}},
      // Refused before any dialog: with none queued, a dialog would cancel.
      activate(separated),
      activate("p\u0085q"),
      activate("unmapped"),
      // Revocation: confirmation first, even without a grant.
      call("pavo_write_authorization_revoke", {{"projectId", "nothing"}, {"confirmed", false}}),
      call("pavo_write_authorization_revoke", {{"projectId", "nothing"}, {"confirmed", true}}),
      call("pavo_write_authorization_revoke", {{"projectId", " p"}, {"confirmed", true}}),
      call("pavo_write_authorization_status", {{"projectId", "p"}}),
      // Ill-typed arguments are the table's rejection.
      activate("p", json::array({"rename"})),
      call("pavo_write_authorization_revoke", {{"projectId", "p"}, {"confirmed", "yes"}}),
      call("pavo_write_authorization_status", {{"projectId", 7}}),
  });

  ASSERT_EQ(replies.size(), 27U);
  EXPECT_EQ(replies[0], json({{"ok", false}}));
  EXPECT_EQ(replies[1], error("write_password_required"));
  EXPECT_EQ(replies[2], error("write_password_confirmation_mismatch"));
  // Success is a null value; the status call after it shows that the password is there.
  EXPECT_EQ(replies[3], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[4], json({{"ok", true}}));
  // Version 1 is the state before any grant, with no transaction to name yet.
  EXPECT_EQ(replies[5]["ok"]["registry_version"], 1);
  EXPECT_EQ(replies[5]["ok"]["password_configured"], true);
  EXPECT_EQ(replies[5]["ok"]["transaction_hash"], nullptr);
  EXPECT_EQ(replies[6], error("write_password_invalid"));
  ASSERT_TRUE(replies[7].contains("ok")) << replies[7];
  // The request had blanks around the id and listed mkdir twice. The receipt has the trimmed id
  // and each right once, with code_edit first.
  const json receipt = replies[7]["ok"];
  EXPECT_EQ(receipt["project_id"], "p");
  EXPECT_EQ(receipt["root"], fs::canonical(write_home_.folder("p0")).string());
  EXPECT_EQ(receipt["rights"], json::array({"code_edit", "mkdir"}));
  // Exactly one step up from 1: the attempt with the wrong password in between did not count.
  EXPECT_EQ(receipt["registry_version"], 2);
  EXPECT_EQ(replies[8]["ok"]["active"], true);
  // The status must point to the very transaction that the receipt reported.
  EXPECT_EQ(replies[8]["ok"]["transaction_hash"], receipt["transaction_hash"]);
  // Cancelling the entry and cancelling its confirmation give the same code; cancelling an
  // activation gives a different one.
  EXPECT_EQ(replies[9], error("write_denied"));
  EXPECT_EQ(replies[10], error("write_denied"));
  EXPECT_EQ(replies[11], error("write_password_invalid"));
  EXPECT_EQ(replies[12], error("setup_cancelled"));
  EXPECT_EQ(replies[13], error("keychain_credential_invalid"));
  EXPECT_EQ(replies[14], error("write_rights_invalid"));
  EXPECT_EQ(replies[15], error("connect_operation_busy"));
  // The right password was typed here, so the empty rights list is what gets refused.
  EXPECT_EQ(replies[16], error("connect_operation_busy"));
  EXPECT_EQ(replies[17], error("write_project_invalid"));
  EXPECT_EQ(replies[18], error("write_project_invalid"));
  EXPECT_EQ(replies[19], error("pavo_write_project_mapping_missing"));
  // This id holds the control character U+0085 and is not mapped. It is still called invalid and
  // not unmapped, so the id is checked before the mapping is looked up.
  EXPECT_EQ(replies[20], error("write_revoke_confirmation_required"));
  EXPECT_EQ(replies[21], error("write_denied"));
  EXPECT_EQ(replies[22], json({{"ok", 3}}));
  // Once confirmed, the lack of a grant is what stops it.
  EXPECT_EQ(replies[23]["ok"]["active"], false);
  // The revocation returns the new registry version. It is 3, directly after the grant's 2, so
  // none of the refused calls in between changed the registry.
  EXPECT_EQ(replies[23]["ok"]["rights"], json::array({"code_edit", "mkdir"}));
  // A revoked grant still lists its rights, so only the active field tells whether it holds. The
  // revocation is a transaction of its own, hence the different hash.
  EXPECT_NE(replies[23]["ok"]["transaction_hash"], receipt["transaction_hash"]);
  // Ill-typed arguments must not produce one of the commands' own codes, which begin with
  // "write_".
  for (std::size_t i = 24; i < 27; ++i) {
    ASSERT_TRUE(replies[i].contains("error")) << replies[i];
    EXPECT_NE(replies[i]["error"].get<std::string>().rfind("write_", 0), 0U) << replies[i];
  }

  // The keyring holds the encoded password under the profile's account.
  pavo::platform::SecretServiceKeychain backend;
  pavo::NativeKeychain keychain(backend);
  // The account name ends in the random profile id, which keeps the entries of separate runs
  // apart.
  const pavo::KeychainReference reference{pavo::KeychainReference::service_name(),
                                          "write-password:" + write_home_.profile_id};
  auto stored = keychain.read(reference);
  ASSERT_TRUE(stored.has_value());
  // After the "v1:" prefix comes the password in hexadecimal: "a" is 61, "b" is 62, and so on to
  // "h", which is 68.
  EXPECT_EQ(stored->view(), "v1:6162636465666768");
  // The entry lives in the Secret Service and not in the temporary home, so deleting the home
  // would leave it behind.
  EXPECT_TRUE(keychain.remove(reference).has_value());
}

TEST_F(WritesDriverTest, MemoryKeychainLivesAsLongAsTheDriver) {
  const std::vector<json> lines = {
      call("pavo_write_password_status"), type("abcdefgh"), type("abcdefgh"), call("pavo_write_password_set"),
      call("pavo_write_password_status"),
  };
  const auto replies = drive(lines, {"--memory-keychain"});
  // Five lines give three replies, as the two dialog answers have none.
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[0], json({{"ok", false}}));
  EXPECT_EQ(replies[1], json({{"ok", nullptr}}));
  EXPECT_EQ(replies[2], json({{"ok", true}}));
  // A second driver on the same home no longer knows the password, so nothing of it was kept on
  // disk.
  EXPECT_EQ(drive({call("pavo_write_password_status")}, {"--memory-keychain"}).at(0), json({{"ok", false}}));
  // Without a profile the status is an error, not false.
  fs::remove(home_.path() / ".corvana" / "pavo-connect" / "profiles" / "active-profile.v1.json");
  // The same call gave false just before, so the removed profile file is what turns it into an
  // error.
  EXPECT_EQ(drive({call("pavo_write_password_status")}, {"--memory-keychain"}).at(0), error("write_profile_missing"));
}

}  // namespace
