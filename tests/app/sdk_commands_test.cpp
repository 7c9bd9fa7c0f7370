// The developer kit's thirteen commands through pavo-ipc-driver, in a private
// home with HOME on the same temporary folder: the kit's programs are fakes
// named by a settings file, the keyring is in memory, and a second run hands
// the application operations that all fail to reach each command's own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "driver_calls.h"
#include "sdk/sdk_credentials.h"
#include "test_support.h"

namespace pavo::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// A release folder is named this prefix plus its version, such as z88-extension-sdk-template-v0.3.
// The manifest in the fixture spells the same name out in its root and archive fields, so a change
// here must be made there too.
const std::string kPrefix = "z88-extension-sdk-template-";

// Creates missing parent folders first, so callers can name a path in a folder that does not exist
// yet. The mode is replaced with 0755 because the file has to be executable, and an empty body
// gives a program that exits 0.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// A release in the install parent whose tree passes the check.
void place_release(const fs::path& parent, const std::string& version) {
  const fs::path root = parent / (kPrefix + version);
  fs::create_directories(root / "registry");
  fs::create_directories(root / "execution-space/engine");
  // Left empty here; the session test later expects .env.staging-smoke inside it for v0.2.
  fs::create_directories(root / "api-access");
  write_file(root / "registry/registry.json", "{}");
  write_file(root / "extension.json", "{}");
  write_file(root / ".gitignore", "");
  write_file(root / "start_sdk.sh", "#!/bin/sh\n");
  write_file(root / "execution-space/engine/local_engine.py", "import sys\nsys.exit(0)\n");
  write_script(root / "execution-space/bin/corvana", "");
  write_script(root / "execution-space/bin/run.sh", "");
}

// The constructor fills tools_ with fake programs, a manifest and the settings file that names
// them; run() then hands that file to the driver with HOME set to home_. Googletest builds a new
// fixture for each test, so installed releases, the editor log and settings do not carry over from
// one test to the next.
class SdkCommands : public ::testing::Test {
 protected:
  SdkCommands() {
    const fs::path t = tools_.path();
    // curl serves the one manifest to whatever --output names.
    write_script(t / "curl", "out=; prev=\nfor a; do [ \"$prev\" = --output ] && out=$a; prev=$a; done\n"
                             "cp '" + (t / "manifest.json").string() + "' \"$out\"\n");
    // Version, root and archive all name v0.3, the newer of the two releases the session test
    // places, which is why v0.3 is the available version there.
    write_file(t / "manifest.json", R"({"schema_version":1,"product":"z88-extension-sdk","version":"v0.3",)"
                                    R"("root":"z88-extension-sdk-template-v0.3",)"
                                    R"("archive":"z88-extension-sdk-template-v0.3.zip","archive_sha256":")" +
                                        std::string(64, 'a') + "\"}");
    write_script(t / "bash", "echo 'GNU bash, version 5.2.15'\n");
    // Each launch appends one line with its arguments joined by spaces, so the log shows both how
    // often the editor was started and with what.
    write_script(t / "code", "printf '%s\\n' \"$*\" >> '" + (t / "code.log").string() + "'\n");
    // The paths no-brew, no-openssl and no-codium are never created, which makes those tools come
    // out as missing. The openssl entry is separate from openssl_candidates: the system check can
    // report openssl missing while the key pair command still returns a key.
    Json settings = {
        {"curl", (t / "curl").string()},
        {"interpreter_candidates", {"/usr/bin/python3"}},
        {"download_origin", "https://sdk.test.example"},
        {"install_archive_sha256", std::string(64, '0')},
        {"openssl", "/usr/bin/openssl"},
        {"api_base_url", "https://api.test.example"},
        {"homebrew_candidates", {(t / "no-brew").string()}},
        {"bash_candidates", {(t / "bash").string()}},
        {"openssl_candidates", {(t / "no-openssl").string()}},
        {"vscode_launchers", {(t / "code").string()}},
        {"vscodium_launchers", {(t / "no-codium").string()}},
    };
    write_file(settings_file(), settings.dump());
  }

  fs::path settings_file() const { return tools_.path() / "settings.json"; }
  // Lies below home_ because the driver runs with HOME pointing there; releases placed here are
  // the ones it finds.
  fs::path parent() const { return home_.path() / "z88-extension-school"; }

  // All lines of one call form one session. The keyring is in memory, so commands that depend on a
  // stored key belong in the same input list.
  DriverAnswers run(const std::vector<std::string>& input, bool failing = false) {
    std::vector<std::string> flags = {"--memory-keychain", "--sdk-settings", settings_file().string()};
    if (failing) flags.push_back("--sdk-failing");
    return drive(home_.path(), input, {"HOME=" + home_.path().string()}, flags);
  }

  TempDir home_;
  TempDir tools_;
};

// The answer as the driver wrote it, in the record's own key order.
std::string written(const DriverAnswers& out, std::size_t i) {
  // at() throws on a missing answer instead of reading past the end. The check below is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  const std::string& line = out.raw.at(i);
  EXPECT_TRUE(line.starts_with(R"({"ok":)")) << line;
  // Drops the six characters of {"ok": and the closing brace. For {"ok":true}, 11 characters long,
  // this takes 4 from position 6 and returns true.
  return line.substr(6, line.size() - 7);
}

// Built as text rather than as Json so that the comparison also covers key order and spacing. All
// four items get the same state, as before and after a full install.
std::string items(const char* state) {
  std::string out = R"({"version":1,"items":[)";
  bool first = true;
  for (const char* id : {"sdk", "workspace", "cli", "verification"}) {
    out += std::string(first ? "" : ",") + R"({"id":")" + id + R"(","state":")" + state + R"("})";
    first = false;
  }
  return out + "]}";
}

TEST_F(SdkCommands, TheThirteenCommandsInOneSession) {
  // Both releases are in the install parent already, so nothing downloads.
  place_release(parent(), "v0.2");
  place_release(parent(), "v0.3");
  const std::string raw = std::string(sdk_credentials::maker_key_prefix()) + std::string(64, 'c');
  const Json input = {{"api_key_id", 7}, {"api_key_prefix", raw.substr(0, 24)}, {"public_key_ref", "pk-1"},
                      {"raw", raw}};
  // Order matters: install status is read before and after the install at 8, the smoke file and
  // the editor need an installed release, and rollback at 15 needs the update at 14. The trailing
  // numbers are the answer indexes used below.
  const auto out = run({
      call("pavo_sdk_system_check", Json::object()),                // 0
      call("pavo_sdk_install_tool", {{"tool", "Bash"}}),            // 1
      call("pavo_sdk_install_tool", {{"tool", "homebrew"}}),        // 2
      call("pavo_sdk_install_tool", {{"tool", 5}}),                 // 3
      call("pavo_sdk_install_status", Json::object()),              // 4
      call("pavo_sdk_credential_status", Json::object()),           // 5
      call("pavo_sdk_store_api_key", {{"input", input}}),           // 6
      call("pavo_sdk_lifecycle_status", Json::object()),            // 7
      call("pavo_sdk_install", Json::object()),                     // 8
      call("pavo_sdk_materialize_smoke_env", Json::object()),       // 9
      call("pavo_sdk_open_workspace", {{"editor", "VSCode"}}),      // 10
      call("pavo_sdk_open_workspace", {{"editor", 1}}),             // 11
      call("pavo_sdk_open_workspace", {{"editor", "vscodium"}}),    // 12
      call("pavo_sdk_open_workspace", {{"editor", "vscode"}}),      // 13
      call("pavo_sdk_update", Json::object()),                      // 14
      call("pavo_sdk_rollback", Json::object()),                    // 15
      call("pavo_sdk_ensure_keypair", Json::object()),              // 16
      call("pavo_sdk_clear_api_key", Json::object()),               // 17
      call("pavo_sdk_store_api_key", {{"input", {7, "short", "pk-1", raw}}}),  // 18
  });
  ASSERT_EQ(out.lines.size(), 19u) << out.err;
  // The Python version depends on the machine, so it is copied from the answer itself; only its
  // state and its place in the text are tested.
  EXPECT_EQ(written(out, 0),
            R"({"version":1,"tools":[{"id":"homebrew","state":"missing","version":null},)"
            R"({"id":"bash","state":"ready","version":"GNU bash, version 5.2.15"},)"
            R"({"id":"python3","state":"ready","version":)" +
                json::compact(ok(out, 0)["tools"][2]["version"]) +
                R"(},{"id":"openssl","state":"missing","version":null}]})");
  EXPECT_EQ(error_text(out.lines[1]), "sdk_tool_unsupported");
  EXPECT_EQ(error_text(out.lines[2]), "sdk_homebrew_install_manual_required");
  EXPECT_THAT(error_text(out.lines[3]), ::testing::HasSubstr("tool"));
  // A number instead of a string is refused with a message naming the argument, not with one of
  // the kit's own codes.
  EXPECT_THAT(error_text(out.lines[3]), ::testing::Not(::testing::StartsWith("sdk_")));
  EXPECT_EQ(written(out, 4), items("missing"));
  EXPECT_EQ(ok(out, 5)["api_key_present"], false);
  EXPECT_EQ(ok(out, 6)["api_key_present"], true);
  EXPECT_EQ(written(out, 7),
            R"({"version":1,"installed_version":null,"available_version":"v0.3","state":"not_installed",)"
            R"("can_rollback":false})");
  EXPECT_EQ(written(out, 8), items("ready"));
  EXPECT_TRUE(ok(out, 9).is_null());
  EXPECT_EQ(error_text(out.lines[10]), "sdk_editor_unsupported");
  EXPECT_THAT(error_text(out.lines[11]), ::testing::HasSubstr("editor"));
  EXPECT_EQ(error_text(out.lines[12]), "sdk_editor_not_installed");
  EXPECT_TRUE(ok(out, 13).is_null());
  // Exactly one line proves that the refused calls 10 to 12 started nothing. It names v0.2, so the
  // install chose that release although v0.3 was available.
  EXPECT_EQ(read_file(tools_.path() / "code.log"), fs::canonical(parent() / (kPrefix + "v0.2")).string() + "\n");
  EXPECT_EQ(written(out, 14),
            R"({"version":1,"installed_version":"v0.3","available_version":"v0.3","state":"current",)"
            R"("can_rollback":true})");
  // The update moved from v0.2 to v0.3, so rolling back returns to v0.2.
  EXPECT_EQ(ok(out, 15)["installed_version"], "v0.2");
  EXPECT_THAT(ok(out, 16)["public_key"].get<std::string>(), ::testing::StartsWith("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(ok(out, 17)["api_key_present"], false);
  // This input is an array in field order, and its prefix "short" is not the start of the raw key.
  EXPECT_EQ(error_text(out.lines[18]), "sdk_credential_invalid");
  // The file is in v0.2 because call 9 ran before the update.
  EXPECT_TRUE(fs::exists(parent() / (kPrefix + "v0.2") / "api-access/.env.staging-smoke"));
}

TEST_F(SdkCommands, ABlockingTaskWithoutAnOutcomeAnswersEachCommandsOwnCode) {
  const std::string raw = std::string(sdk_credentials::maker_key_prefix()) + std::string(64, 'c');
  const Json input = {{"api_key_id", 7}, {"api_key_prefix", raw.substr(0, 24)}, {"public_key_ref", "pk-1"},
                      {"raw", raw}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"pavo_sdk_system_check", Json::object()},
      {"pavo_sdk_install_tool", {{"tool", "bash"}}},
      {"pavo_sdk_install_status", Json::object()},
      {"pavo_sdk_install", Json::object()},
      {"pavo_sdk_materialize_smoke_env", Json::object()},
      {"pavo_sdk_lifecycle_status", Json::object()},
      {"pavo_sdk_update", Json::object()},
      {"pavo_sdk_rollback", Json::object()},
      {"pavo_sdk_open_workspace", {{"editor", "vscode"}}},
      {"pavo_sdk_open_workspace", {{"editor", "Vscode"}}},
      {"pavo_sdk_credential_status", Json::object()},
      {"pavo_sdk_ensure_keypair", Json::object()},
      {"pavo_sdk_store_api_key", {{"input", input}}},
      {"pavo_sdk_clear_api_key", Json::object()},
  };
  // Matched to calls by position, so both lists must grow together. "Vscode" still gets the
  // unsupported code, which shows the editor name is checked before the failing operation matters;
  // the four credential commands share one code.
  const std::vector<std::string> expected = {
      "sdk_system_check_unavailable",     "sdk_tool_install_unavailable", "sdk_install_status_unavailable",
      "sdk_install_unavailable",          "sdk_smoke_env_unavailable",    "sdk_lifecycle_status_unavailable",
      "sdk_update_unavailable",           "sdk_rollback_unavailable",     "sdk_editor_launch_failed",
      "sdk_editor_unsupported",           "sdk_credential_operation_unavailable",
      "sdk_credential_operation_unavailable", "sdk_credential_operation_unavailable",
      "sdk_credential_operation_unavailable",
  };
  std::vector<std::string> input_lines;
  for (const auto& [name, args] : calls) input_lines.push_back(call(name, args));
  const auto out = run(input_lines, /*failing=*/true);
  // Stops here on a count mismatch, since the loop indexes the answers by the number of calls.
  ASSERT_EQ(out.lines.size(), calls.size()) << out.err;
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(error_text(out.lines[i]), expected[i]) << calls[i].first;
}

}  // namespace
}  // namespace pavo::testing
