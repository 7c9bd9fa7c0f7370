// The system check of the four tools, a tool's install with Homebrew, and
// the editor launched on the active workspace.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "platform/child_process.h"
#include "sdk/sdk_runtime.h"
#include "sdk/sdk_runtime_internal.h"

namespace pavo::sdk_runtime {

namespace fs = std::filesystem;

namespace {

// One row drives both the check and the install. The id is the key for candidates_of, the name
// reported in SdkToolStatus and the name install_tool is asked for, so these must stay equal.
struct ToolRow {
  std::string_view id;
  std::string_view probe;
  std::string_view formula;  // empty: never installed by us
};

// Row order is the order of the tools in SdkSystemCheck. A new row also needs its own branch in
// candidates_of, or it is probed at the openssl paths.
constexpr std::array<ToolRow, 4> kTools{{
    {"homebrew", "--version", ""},
    {"bash", "--version", "bash"},
    {"python3", "--version", "python"},
    {"openssl", "version", "openssl@3"},
}};

// The candidates with a leading "~/" taken below HOME (dropped without one).
std::vector<fs::path> expand_candidates(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> out;
  for (const fs::path& candidate : candidates) {
    const std::string& text = candidate.native();
    if (!text.starts_with("~/")) {
      out.push_back(candidate);
      continue;
    }
    const char* home = ::getenv("HOME");
    // An unset, empty or relative HOME drops the candidate, so a lookup never depends on the
    // current directory.
    if (home == nullptr || *home != '/') continue;
    // Both characters of "~/" are cut: with HOME=/home/u, "~/bin/bash" gives /home/u/bin/bash.
    // Keeping the slash would make the right side absolute, and operator/ would then discard HOME.
    out.push_back(fs::path(home) / text.substr(2));
  }
  return out;
}

std::vector<fs::path> candidates_of(const SdkSettings& settings, std::string_view id) {
  if (id == "homebrew") return expand_candidates(settings.homebrew_candidates);
  if (id == "bash") return expand_candidates(settings.bash_candidates);
  if (id == "python3") return expand_candidates(settings.interpreter_candidates);
  // The fallback serves "openssl" and also any id not named above.
  return expand_candidates(settings.openssl_candidates);
}

// The probe's version line, or nothing when the text breaks a rule.
std::optional<std::string> version_line(std::string_view text) {
  if (text.empty() || !text::valid_utf8(text)) return std::nullopt;
  // Without a newline, find gives npos and substr keeps the whole text. "OpenSSL 3\r\nmore" gives
  // "OpenSSL 3\r", whose carriage return is removed next.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim_white_space(line);
  if (!text::valid_text(line, 200)) return std::nullopt;
  return std::string(line);
}

}  // namespace

SdkToolStatus check_tool(std::string_view id, std::span<const fs::path> candidates, std::string_view probe) {
  SdkToolStatus status{std::string(id), std::string(kMissing), std::nullopt};
  // Only the first executable candidate is probed. If it fails, the tool is reported as kError and
  // later candidates are not tried.
  auto program = first_executable(candidates);
  if (!program) return status;
  // From here a program exists, so each early return means present but not usable. kReady is set
  // only together with a version.
  status.state = kError;
  platform::ChildSpec spec;
  spec.program = program->string();
  spec.arguments = {std::string(probe)};
  auto result = platform::run_child(spec);
  if (!result || !result->exited_with(0)) return status;
  // Error output is read only when standard output is wholly empty, for programs that print their
  // version there.
  auto line = version_line(result->output.empty() ? result->error_output : result->output);
  if (!line) return status;
  status.state = kReady;
  status.version = std::move(*line);
  return status;
}

SdkSystemCheck system_check(const SdkSettings& settings) {
  SdkSystemCheck check;
  for (const ToolRow& row : kTools) {
    const std::vector<fs::path> candidates = candidates_of(settings, row.id);
    check.tools.push_back(check_tool(row.id, candidates, row.probe));
  }
  return check;
}

// Runs the system check before and after the install and returns the later one, so the caller gets
// fresh states for all the tools, not just the installed one.
std::expected<SdkSystemCheck, SdkError> install_tool(const SdkSettings& settings, std::string_view tool) {
  SdkSystemCheck check = system_check(settings);
  const auto entry = [&](const SdkSystemCheck& c) {
    return std::ranges::find_if(c.tools, [&](const SdkToolStatus& t) { return t.id == tool; });
  };
  auto found = entry(check);
  if (found == check.tools.end()) return std::unexpected(SdkError::sdk_tool_unsupported);
  // A tool in kError goes on to the install just like a missing one.
  if (found->state == kReady) return check;
  // Dereferenced without an end test: the check holds one entry per kTools row, so an id found
  // there is in the table too.
  const ToolRow& row = *std::ranges::find_if(kTools, [&](const ToolRow& r) { return r.id == tool; });
  // Tested before looking for brew, so a missing Homebrew is answered with the manual install and
  // not with "Homebrew required".
  if (row.formula.empty()) return std::unexpected(SdkError::sdk_homebrew_install_manual_required);
  auto brew = first_executable(candidates_of(settings, "homebrew"));
  if (!brew) return std::unexpected(SdkError::sdk_homebrew_required);

  if (!run_quietly(*brew, {"install", std::string(row.formula)}, {}, {{"HOMEBREW_NO_AUTO_UPDATE", "1"}}))
    return std::unexpected(SdkError::sdk_tool_install_failed);

  SdkSystemCheck again = system_check(settings);
  // The iterator must be taken anew from the second check, since the old one points into the first
  // check's vector.
  found = entry(again);
  // A successful brew run is not enough: the tool must also be found at a configured candidate and
  // answer its probe.
  if (found == again.tools.end() || found->state != kReady)
    return std::unexpected(SdkError::sdk_tool_verification_failed);
  return again;
}

// ---- Editor -------------------------------------------------------------------

std::optional<SdkEditor> editor_choice(std::string_view editor) {
  if (editor == "vscode") return SdkEditor::vscode;
  if (editor == "vscodium") return SdkEditor::vscodium;
  return std::nullopt;
}

std::expected<void, SmokeEnvError> open_workspace(const SdkSettings& settings, const NativeKeychain& keychain,
                                                  SdkEditor editor) {
  // The launcher runs by the path it was found at, not its target: a snap
  // launcher is a link to the snap program, which picks the application by
  // the name it was started under.
  const auto& launchers = editor == SdkEditor::vscode ? settings.vscode_launchers : settings.vscodium_launchers;
  std::optional<fs::path> launcher;
  for (const fs::path& candidate : launchers) {
    struct stat st {};
    // stat follows links, so a link to a regular executable passes while its own path is kept.
    // Candidates are not expanded here, so one starting with "~/" is skipped as not absolute.
    if (candidate.is_absolute() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        has_execute_bit(st)) {
      launcher = candidate;
      break;
    }
  }
  if (!launcher) return std::unexpected(SdkError::sdk_editor_not_installed);
  auto workspace = sdk_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  // A missing key or profile must not keep the editor closed.
  (void)materialize_current_smoke_env(settings, keychain);

  if (!run_quietly(*launcher, {workspace->string()})) return std::unexpected(SdkError::sdk_editor_launch_failed);
  return {};
}

}  // namespace pavo::sdk_runtime
