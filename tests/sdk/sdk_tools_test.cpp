// The system check and tool installation with fake executables in a
// temporary prefix, and the editor launch with a fake launcher that records
// how it was started.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "sdk_fixture.h"

namespace pavo::sdk_testing {
namespace {

namespace sr = sdk_runtime;
using ::testing::ElementsAre;
using testing::read_file;
using testing::write_file;

// Missing parent folders are created, so callers can name deep paths. The mode is set explicitly
// because the umask may narrow that of a new file, and a script without execute bits would not
// count as a tool.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// A missing file gives an empty list, so a program that has not run can be checked like one that
// has.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  std::string text = read_file(file);
  std::size_t start = 0;
  // A line counts once its line feed is there: "a\nb" gives just "a", and the unfinished rest is
  // dropped.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class Tools : public SdkKit {
 protected:
  // The candidates lie in the test's own folders, which keeps tools installed on the machine out
  // of the result. The second Homebrew entry starts with a tilde to exercise its expansion to the
  // home folder, and openssl has two entries to exercise their order.
  Tools() {
    settings_.homebrew_candidates = {prefix() / "brew-a/brew", "~/.linuxbrew/bin/brew"};
    settings_.bash_candidates = {prefix() / "bash"};
    settings_.interpreter_candidates = {prefix() / "python3"};
    settings_.openssl_candidates = {prefix() / "first/openssl", prefix() / "second/openssl"};
  }
  fs::path prefix() const { return tools() / "prefix"; }
  fs::path log() const { return tools() / "probe.log"; }
  // A probe that records $0 and its arguments, then runs `body`.
  void tool(const fs::path& path, const std::string& body) const {
    // Logging $0 shows under which path the script was started, which tells a resolved path from a
    // link. The log is appended to, so one line stands for one run.
    write_script(path, "printf '%s %s\\n' \"$0\" \"$*\" >> '" + log().string() + "'\n" + body);
  }
  SdkToolStatus check(std::string_view probe = "--version") const {
    const std::vector<fs::path> candidates = {prefix() / "a", prefix() / "b", prefix() / "c"};
    return sr::check_tool("bash", candidates, probe);
  }
  // Joins both parts for one comparison: a ready tool gives for example "ready|v1", and one
  // without a version just its state.
  static std::string state(const SdkToolStatus& s) { return s.state + (s.version ? "|" + *s.version : ""); }
  std::string system() const { return json::compact(sr::to_json(sr::system_check(settings_))); }
};

TEST_F(Tools, ProbeOutputRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::string long_line(200, 'x');
  // Standard output comes first and standard error is used when there is none. The first line is
  // trimmed and must then be 1 to 200 bytes of UTF-8 without control characters, from a program
  // that exits with 0. Octal escapes take at most three digits, so \302\2051 is the two-byte
  // character U+0085 followed by the digit 1.
  const Case cases[] = {
      {"first line of the output", "printf 'GNU bash 5.2\\nmore\\n'; echo noise >&2", "ready|GNU bash 5.2"},
      {"only on standard error", "echo 'Python 3.11.2' >&2", "ready|Python 3.11.2"},
      {"carriage return and white space trimmed", "printf '  v1 \\r\\nnext'", "ready|v1"},
      {"no line feed at all", "printf 'v2'", "ready|v2"},
      {"200 bytes", "printf '" + long_line + "\\n'", "ready|" + long_line},
      {"201 bytes", "printf 'y" + long_line + "\\n'", "error"},
      {"empty first line", "printf '\\nv1\\n'", "error"},
      {"only white space", "printf '   \\n'", "error"},
      {"a tab inside", "printf 'v\\t1\\n'", "error"},
      {"a C1 control inside", "printf 'v\\302\\2051\\n'", "error"},
      {"not UTF-8", "printf 'v\\3771\\n'", "error"},
      {"no output", "exit 0", "error"},
      {"a version but a failure status", "echo v1; exit 3", "error"},
      {"killed", "echo v1; kill -9 $$", "error"},
  };
  for (const Case& c : cases) {
    tool(prefix() / "a", c.body);
    EXPECT_EQ(state(check()), c.expected) << c.name;
  }
}

// A candidate that is no executable file is passed over, as opposed to one that runs and fails,
// which ends as error. Here a is a folder, b first a dangling link and later a link to a file
// without execute bits, and c does not exist until the end.
TEST_F(Tools, CandidatesInOrderAndTheResolvedPathRuns) {
  EXPECT_EQ(state(check()), "missing");
  fs::create_directories(prefix() / "a");  // a folder
  tool(prefix() / "real", "echo \"v-$1\"");
  write_file(prefix() / "plain", "#!/bin/sh\necho no\n");  // no execute bit
  fs::create_symlink(prefix() / "gone", prefix() / "b");     // dangling
  EXPECT_EQ(state(check()), "missing");

  fs::remove(prefix() / "b");
  fs::create_symlink(prefix() / "plain", prefix() / "b");
  fs::create_symlink(prefix() / "real", prefix() / "c");
  EXPECT_EQ(state(check("version")), "ready|v-version");
  // The log holds the path of the real file and not that of the link c. A single line also shows
  // that nothing else was run.
  EXPECT_THAT(lines_of(log()), ElementsAre((prefix() / "real").string() + " version"));
}

TEST_F(Tools, SystemCheckReportsTheFourToolsInOrder) {
  tool(prefix() / "bash", "echo 'GNU bash, version 5.2.15'");
  tool(prefix() / "python3", "exit 1");
  // The script repeats its first argument, so the expected text shows that openssl is asked with
  // "version" and not "--version". The first candidate is absent, so the second one is used.
  tool(prefix() / "second/openssl", "echo \"OpenSSL 3.0.11 $1\"");
  EXPECT_EQ(system(),
            R"({"version":1,"tools":[{"id":"homebrew","state":"missing","version":null},)"
            R"({"id":"bash","state":"ready","version":"GNU bash, version 5.2.15"},)"
            R"({"id":"python3","state":"error","version":null},)"
            R"({"id":"openssl","state":"ready","version":"OpenSSL 3.0.11 version"}]})");

  // The user's own Homebrew below HOME.
  tool(home() / ".linuxbrew/bin/brew", "echo 'Homebrew 4.2.0'");
  EXPECT_THAT(system(), ::testing::HasSubstr(R"({"id":"homebrew","state":"ready","version":"Homebrew 4.2.0"})"));
}

TEST_F(Tools, InstallRefusesNamesAndTheToolsItDoesNotInstall) {
  // Names must match exactly: case, a trailing space and Homebrew's own formula name openssl@3 all
  // lead to a refusal.
  for (const char* name : {"Bash", "openssl@3", "", "python", "brew", "homebrew "})
    EXPECT_EQ(outcome(sr::install_tool(settings_, name)), "sdk_tool_unsupported") << name;
  // Homebrew is the means of installing the others and cannot install itself, so it gets a code of
  // its own.
  EXPECT_EQ(outcome(sr::install_tool(settings_, "homebrew")), "sdk_homebrew_install_manual_required");
  EXPECT_EQ(outcome(sr::install_tool(settings_, "openssl")), "sdk_homebrew_required");

  // A ready tool is answered as it is, without Homebrew.
  tool(prefix() / "first/openssl", "echo 'OpenSSL 1.1.1'");
  auto ready = sr::install_tool(settings_, "openssl");
  ASSERT_EQ(outcome(ready), "ok");
  // The answer is the report on all four tools, not just on the one asked for.
  EXPECT_EQ(json::compact(sr::to_json(*ready)), system());
}

TEST_F(Tools, InstallRunsHomebrewWithItsFormulaAndChecksAgain) {
  // Homebrew records its arguments, the variable and its standard input,
  // and installs openssl into the prefix.
  const fs::path brew_log = tools() / "brew.log";
  // The version probe exits before the logging line, so brew.log holds installs alone. In $(...)
  // the variable $$ is still the script's own process id; the readlink calls thus show the
  // script's streams and not the pipe of the substitution. Anything but openssl@3 exits with 1,
  // which the python case below needs.
  tool(prefix() / "brew-a/brew",
       "[ \"$1\" = --version ] && { echo 'Homebrew 4.2.0'; exit 0; }\n"
       "printf '%s|%s|%s|%s\\n' \"$*\" \"$HOMEBREW_NO_AUTO_UPDATE\" \"$(readlink /proc/$$/fd/0)\" "
       "\"$(readlink /proc/$$/fd/1)\" >> '" +
           brew_log.string() + "'\n" + "[ \"$2\" = openssl@3 ] || exit 1\n" + "mkdir -p '" +
           (prefix() / "second").string() + "'\nprintf '#!/bin/sh\\necho OpenSSL 3.2\\n' > '" +
           (prefix() / "second/openssl").string() + "'\nchmod 755 '" + (prefix() / "second/openssl").string() + "'\n");
  auto installed = sr::install_tool(settings_, "openssl");
  ASSERT_EQ(outcome(installed), "ok");
  // Index 3 is openssl, the last of the four tools. Its version comes from the script that the
  // fake Homebrew has just written, so the check must have run again after the install.
  EXPECT_EQ(installed->tools.at(3).version, "OpenSSL 3.2");
  EXPECT_THAT(lines_of(brew_log), ElementsAre("install openssl@3|1|/dev/null|/dev/null"));

  // Homebrew fails for python.
  EXPECT_EQ(outcome(sr::install_tool(settings_, "python3")), "sdk_tool_install_failed");
  // The tool is called python3 here but python by Homebrew, so the logged argument shows the
  // translation.
  EXPECT_EQ(lines_of(brew_log).back(), "install python|1|/dev/null|/dev/null");
}

TEST_F(Tools, AHomebrewThatSucceedsWithoutTheToolFailsTheCheckAfterwards) {
  // This Homebrew exits with 0 but prints no version and installs nothing. The install still goes
  // ahead, and its success is not believed until bash has been looked for again.
  tool(prefix() / "brew-a/brew", "exit 0");
  EXPECT_EQ(outcome(sr::install_tool(settings_, "bash")), "sdk_tool_verification_failed");
}

// ---- Editor launch -------------------------------------------------------------

class Editor : public SdkCredentialKit {
 protected:
  Editor() {
    settings_.vscode_launchers = {tools() / "usr-bin/code", tools() / "snap-bin/code"};
    settings_.vscodium_launchers = {tools() / "usr-bin/codium", tools() / "snap-bin/codium"};
  }
  fs::path launch_log() const { return tools() / "launch.log"; }
  // Records $0, its arguments and where its standard streams point.
  void launcher(const fs::path& path, int exit_status = 0) const {
    // The line is written before the script exits, so a launcher told to fail leaves a trace too.
    write_script(path, "printf '%s|%s|%s|%s|%s\\n' \"$0\" \"$*\" \"$(readlink /proc/$$/fd/0)\" "
                       "\"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" >> '" +
                           launch_log().string() + "'\nexit " + std::to_string(exit_status) + "\n");
  }
  // A smoke file needs both parts: the access file with the credential id and reference, and the
  // key stored under that same id.
  void with_key() {
    write_access(std::string(R"({"schema_version":1,"credential_id":")") + kId +
                 R"(","api_key_id":null,"api_key_prefix":null,"public_key_ref":"pk-1"})");
    backend_.put_raw(KeychainReference::service_name(), std::string("sdk-api-key:") + kId, api_key());
  }
  std::string open(SdkEditor editor) {
    auto opened = sr::open_workspace(settings_, keychain_, editor);
    return opened ? "ok" : std::string(code(opened.error()));
  }
  // No active state is written in these tests, so the workspace is the one under the fallback
  // name.
  fs::path smoke_file() const { return parent() / std::string(kSdkFallbackRoot) / "api-access/.env.staging-smoke"; }
};

TEST_F(Editor, ChoiceIsExact) {
  EXPECT_EQ(sr::editor_choice("vscode"), SdkEditor::vscode);
  EXPECT_EQ(sr::editor_choice("vscodium"), SdkEditor::vscodium);
  for (const char* other : {"VSCode", "VSCODIUM", "", "code", "vscode ", "codium"})
    EXPECT_FALSE(sr::editor_choice(other).has_value()) << other;
}

TEST_F(Editor, LaunchesTheWorkspaceWithNullStreamsAfterTheSmokeFile) {
  const fs::path workspace = make_workspace();
  with_key();
  launcher(tools() / "usr-bin/code");
  ASSERT_EQ(open(SdkEditor::vscode), "ok");
  // The launcher is handed the resolved path, so the expectation must be resolved too in case the
  // temporary folder is reached through a link.
  const std::string canonical = fs::canonical(workspace).string();
  EXPECT_THAT(lines_of(launch_log()), ElementsAre((tools() / "usr-bin/code").string() + "|" + canonical +
                                                  "|/dev/null|/dev/null|/dev/null"));
  EXPECT_TRUE(fs::exists(smoke_file()));
}

TEST_F(Editor, ASnapLauncherRunsByItsOwnNameAndWithoutAKeyTheEditorStillOpens) {
  make_workspace();
  launcher(tools() / "snap-program");
  fs::create_directories(tools() / "snap-bin");
  // Snap commands are links to one shared program that decides by the name it was called with.
  // Running the resolved path, as the tool check does, would lose that name, so the log must show
  // the link's path.
  fs::create_symlink(tools() / "snap-program", tools() / "snap-bin/codium");
  ASSERT_EQ(open(SdkEditor::vscodium), "ok");
  ASSERT_EQ(lines_of(launch_log()).size(), 1u);
  EXPECT_TRUE(lines_of(launch_log())[0].starts_with((tools() / "snap-bin/codium").string() + "|"));
  // Without access data no smoke file can be made, and that failure does not stop the launch.
  EXPECT_FALSE(fs::exists(smoke_file()));
}

TEST_F(Editor, FailuresAndWhatTheyLeaveAlone) {
  // No launcher: nothing else happens.
  make_workspace();
  with_key();
  launcher(tools() / "usr-bin/codium");  // the other editor's
  EXPECT_EQ(open(SdkEditor::vscode), "sdk_editor_not_installed");
  // Key and reference are ready here, so the missing file shows that the launcher is looked for
  // before the smoke file is written.
  EXPECT_FALSE(fs::exists(smoke_file()));

  // A launcher that is not executable does not count either.
  write_file(tools() / "usr-bin/code", "#!/bin/sh\n");
  EXPECT_EQ(open(SdkEditor::vscode), "sdk_editor_not_installed");

  // Writing the script again also gives it its execute bits. Its status of 1 has to reach the
  // caller, so the launch must wait for the launcher to end.
  launcher(tools() / "usr-bin/code", 1);
  EXPECT_EQ(open(SdkEditor::vscode), "sdk_editor_launch_failed");

  // No workspace: its code, no launch, no smoke file.
  fs::remove_all(parent() / std::string(kSdkFallbackRoot));
  // The failed launch above has already left a line in the log, so the count is taken now and
  // compared, not expected to be zero.
  const std::size_t launches = lines_of(launch_log()).size();
  EXPECT_EQ(open(SdkEditor::vscode), "sdk_workspace_missing");
  EXPECT_EQ(lines_of(launch_log()).size(), launches);
}

}  // namespace
}  // namespace pavo::sdk_testing
