// The developer kit's error codes, its build settings, the records' JSON
// forms and the small helpers that its runtime sources share
// (sdk_runtime_internal.h). The operations live beside this file, one
// concern each: the install root and its lock (_install_root), the release
// download (_download), the smoke environment (_smoke_env), install, update,
// rollback and the reports (_lifecycle), and the tool check and editor
// launch (_tools).
#include "sdk/sdk_runtime.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/build_values.h"
#include "core/files.h"
#include "platform/child_process.h"
#include "sdk/sdk_runtime_internal.h"

namespace pavo {

namespace fs = std::filesystem;
using files::UniqueFd;

// Each code's text is its enumerator's own name. The views refer to string literals, so a caller
// may keep them. With no default label, a compiler that checks switches over enums can point out a
// newly added code that has no case here.
std::string_view code(SdkError error) {
  switch (error) {
    case SdkError::sdk_workspace_home_unavailable: return "sdk_workspace_home_unavailable";
    case SdkError::sdk_install_parent_unavailable: return "sdk_install_parent_unavailable";
    case SdkError::sdk_install_parent_invalid: return "sdk_install_parent_invalid";
    case SdkError::sdk_workspace_missing: return "sdk_workspace_missing";
    case SdkError::sdk_workspace_invalid: return "sdk_workspace_invalid";
    case SdkError::sdk_active_state_unavailable: return "sdk_active_state_unavailable";
    case SdkError::sdk_active_state_invalid: return "sdk_active_state_invalid";
    case SdkError::sdk_install_lock_unavailable: return "sdk_install_lock_unavailable";
    case SdkError::sdk_install_busy: return "sdk_install_busy";
    case SdkError::sdk_download_unavailable: return "sdk_download_unavailable";
    case SdkError::sdk_release_manifest_unavailable: return "sdk_release_manifest_unavailable";
    case SdkError::sdk_release_manifest_invalid: return "sdk_release_manifest_invalid";
    case SdkError::sdk_download_failed: return "sdk_download_failed";
    case SdkError::sdk_download_invalid: return "sdk_download_invalid";
    case SdkError::sdk_install_unavailable: return "sdk_install_unavailable";
    case SdkError::sdk_python_missing: return "sdk_python_missing";
    case SdkError::sdk_archive_invalid: return "sdk_archive_invalid";
    case SdkError::sdk_cli_missing: return "sdk_cli_missing";
    case SdkError::sdk_verification_failed: return "sdk_verification_failed";
    case SdkError::sdk_install_commit_failed: return "sdk_install_commit_failed";
    case SdkError::sdk_profile_unavailable: return "sdk_profile_unavailable";
    case SdkError::sdk_access_metadata_unavailable: return "sdk_access_metadata_unavailable";
    case SdkError::sdk_access_metadata_missing: return "sdk_access_metadata_missing";
    case SdkError::sdk_access_metadata_invalid: return "sdk_access_metadata_invalid";
    case SdkError::sdk_credential_id_invalid: return "sdk_credential_id_invalid";
    case SdkError::sdk_public_key_ref_invalid: return "sdk_public_key_ref_invalid";
    case SdkError::sdk_smoke_env_existing_invalid: return "sdk_smoke_env_existing_invalid";
    case SdkError::sdk_api_key_unavailable: return "sdk_api_key_unavailable";
    case SdkError::sdk_profile_invalid: return "sdk_profile_invalid";
    case SdkError::sdk_api_key_env_invalid: return "sdk_api_key_env_invalid";
    case SdkError::sdk_api_access_directory_invalid: return "sdk_api_access_directory_invalid";
    case SdkError::sdk_smoke_env_unavailable: return "sdk_smoke_env_unavailable";
    case SdkError::sdk_workspace_conflict: return "sdk_workspace_conflict";
    case SdkError::sdk_install_verification_failed: return "sdk_install_verification_failed";
    case SdkError::sdk_rollback_unavailable: return "sdk_rollback_unavailable";
    case SdkError::sdk_tool_unsupported: return "sdk_tool_unsupported";
    case SdkError::sdk_homebrew_install_manual_required: return "sdk_homebrew_install_manual_required";
    case SdkError::sdk_homebrew_required: return "sdk_homebrew_required";
    case SdkError::sdk_tool_install_failed: return "sdk_tool_install_failed";
    case SdkError::sdk_tool_verification_failed: return "sdk_tool_verification_failed";
    case SdkError::sdk_editor_not_installed: return "sdk_editor_not_installed";
    case SdkError::sdk_editor_launch_failed: return "sdk_editor_launch_failed";
  }
  // Reached only by a value outside the listed cases, so that the function still returns a valid
  // code.
  return "sdk_install_unavailable";
}

// The cause is a variant, and the generic lambda picks the code overload for whichever error type
// it holds. A new alternative therefore needs its own code overload, or this does not compile.
std::string_view code(const SmokeEnvError& error) {
  return std::visit([](auto cause) { return code(cause); }, error.cause);
}

// The candidate lists keep the order of the build values. That order is a preference wherever a
// list goes through first_executable, which stops at the first match. The two hosts come without a
// scheme, so https is fixed here and not by the build.
SdkSettings SdkSettings::from_build() {
  SdkSettings s;
  s.curl = PAVO_SDK_CURL;
  for (const char* candidate : PAVO_SDK_PYTHON_CANDIDATES) s.interpreter_candidates.emplace_back(candidate);
  s.download_origin = std::string("https://") + PAVO_SDK_DOWNLOAD_HOST;
  s.install_archive_sha256 = PAVO_SDK_INSTALL_ARCHIVE_SHA256;
  s.openssl = PAVO_SDK_OPENSSL;
  s.api_base_url = std::string("https://") + PAVO_PAGE_HOST;
  for (const char* path : PAVO_SDK_HOMEBREW_CANDIDATES) s.homebrew_candidates.emplace_back(path);
  for (const char* path : PAVO_SDK_BASH_CANDIDATES) s.bash_candidates.emplace_back(path);
  for (const char* path : PAVO_SDK_OPENSSL_CANDIDATES) s.openssl_candidates.emplace_back(path);
  for (const char* path : PAVO_SDK_VSCODE_LAUNCHERS) s.vscode_launchers.emplace_back(path);
  for (const char* path : PAVO_SDK_VSCODIUM_LAUNCHERS) s.vscodium_launchers.emplace_back(path);
  return s;
}

namespace sdk_runtime {

// Nanoseconds since the epoch as decimal text, built by joining the two clock fields, with no
// 64-bit sum that could overflow. Nothing is returned when the clock fails or stands before the
// epoch.
std::optional<std::string> now_nanoseconds_text() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  // Without this case the padding below would leave leading zeros: 345 ns must give "345", not
  // "0000000345".
  if (ts.tv_sec == 0) return std::to_string(ts.tv_nsec);
  std::string fraction = std::to_string(ts.tv_nsec);
  // The fraction is padded to nine digits so that place values hold: 12 s and 345 ns give "12" +
  // "000000" + "345" = "12000000345". tv_nsec stays below 1,000,000,000, so the subtraction cannot
  // go below zero.
  return std::to_string(ts.tv_sec) + std::string(9 - fraction.size(), '0') + fraction;
}

// Resolves symbolic links and dot parts, which requires the path to exist; a missing path gives
// nothing. The error_code overload reports such failures without throwing.
std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

std::optional<fs::path> canonical_home() {
  const char* home = ::getenv("HOME");
  // An empty HOME counts as unset.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return canonical_path(home);
}

// Compares component by component, so a doubled slash makes no difference, while a trailing slash
// adds an empty last component and does. The test is purely lexical: links and ".." are not
// resolved, so the arguments must already be in the same form.
bool direct_child(const fs::path& path, const fs::path& parent, const fs::path& joined) {
  return std::ranges::equal(path.parent_path(), parent) && std::ranges::equal(path, joined);
}

// Describes a symbolic link itself, not its target, so a link fails a later S_ISREG test.
bool lstat_path(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// True when owner, group or others may execute; it does not tell whether this process may.
bool has_execute_bit(const struct stat& st) { return (st.st_mode & 0111) != 0; }

// The owner must be the effective user, and group and others must have no permission bits at all:
// mode 0600 passes, 0640 fails because 0640 & 077 is 040.
bool private_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::expected<std::string, ReadFailure> read_whole(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing path counts as absent, so a caller can tell "not there yet" from a file that
  // exists but cannot be opened, such as one without read permission.
  if (fd < 0) return std::unexpected(errno == ENOENT ? ReadFailure::absent : ReadFailure::failed);
  UniqueFd owned(fd);
  auto bytes = files::read_up_to(owned.get(), limit);
  if (!bytes) return std::unexpected(ReadFailure::failed);
  return std::move(*bytes);
}

// Best effort: a missing path and a failed removal look the same to the caller. A directory goes
// only if it is empty.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool all_digits(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 is accepted and gives UINT64_MAX; a 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Goes through the text form, so both functions agree on the number; a value too large for 64 bits
// gives nothing.
std::optional<std::uint64_t> now_nanoseconds() {
  auto text = now_nanoseconds_text();
  return text ? decimal(*text) : std::nullopt;
}

// Answers true only for a child that ran and exited with 0. A program that could not be started
// and one that reported failure both give false, and its output is discarded.
bool run_quietly(const fs::path& program, std::vector<std::string> arguments, const fs::path& working_folder,
                 std::vector<std::pair<std::string, std::string>> environment) {
  platform::ChildSpec spec;
  spec.program = program.string();
  spec.arguments = std::move(arguments);
  spec.working_folder = working_folder;
  spec.environment = std::move(environment);
  spec.standard_output = platform::ChildOutput::null_device;
  spec.standard_error = platform::ChildOutput::null_device;
  auto result = platform::run_child(spec);
  return result && result->exited_with(0);
}

// Three outcomes: nothing when no interpreter was found, otherwise whether validation passed.
// Callers must look at the inner value, since an optional holding false still tests as true. The
// script path is relative and depends on release_root being the working folder.
std::optional<bool> run_kit_validator(const SdkSettings& settings, const fs::path& release_root) {
  auto interpreter = first_executable(settings.interpreter_candidates);
  if (!interpreter) return std::nullopt;
  return run_quietly(*interpreter, {"execution-space/engine/local_engine.py", "validate"}, release_root);
}

// Accepts the prefix followed by 1 to 32 digits or dots. No slash can pass, so the name stays a
// single path component. The suffix is not parsed as a version here.
bool valid_release_root_name(std::string_view name) {
  if (name.size() < kSdkReleaseRootPrefix.size() + 1 || name.size() > kSdkReleaseRootPrefix.size() + 32) return false;
  if (!name.starts_with(kSdkReleaseRootPrefix)) return false;
  return std::ranges::all_of(name.substr(kSdkReleaseRootPrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<fs::path> first_executable(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
    // stat follows links, so a link to an executable file qualifies here, whereas executable_file
    // refuses one. The answer is the resolved target, and a candidate that cannot be resolved is
    // skipped like a missing one.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !has_execute_bit(st)) continue;
    if (auto resolved = canonical_path(candidate)) return resolved;
  }
  return std::nullopt;
}

bool executable_file(const fs::path& path) {
  struct stat st {};
  // Only a fixed absolute path: a bare name would be looked up in PATH.
  return path.is_absolute() && lstat_path(path, st) && S_ISREG(st.st_mode) && has_execute_bit(st);
}

// Reads "v" and dot-separated decimal numbers. Parts left out stay zero, so "v1.2" gives {1, 2,
// 0}, the same as "v1.2.0". "v", "v1." and "v1..2" fail because decimal refuses an empty part.
std::optional<SdkVersion> version_tuple(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  SdkVersion version{0, 0, 0};
  std::size_t part = 0;
  for (;;) {
    // Checked before the part is stored, so a surplus part is refused and never written past the
    // end.
    if (part == version.size()) return std::nullopt;
    // With no dot left, find gives npos and min turns it into the text's length, so the last part
    // takes the same path as the others.
    const std::size_t end = std::min(text.find('.'), text.size());
    const auto value = decimal(text.substr(0, end));
    if (!value) return std::nullopt;
    version[part++] = *value;
    if (end == text.size()) return version;
    text.remove_prefix(end + 1);
  }
}

namespace {

// `{"version": <version>, <key>: [<entry of each element>]}`, the shape of
// both lists the kit reports.
template <class Element, class Entry>
json::OrderedJson versioned_list(std::uint8_t version, std::string_view key, const std::vector<Element>& elements,
                                 Entry entry) {
  json::OrderedJson out;
  out["version"] = version;
  // Starting from an explicit array makes an empty list print as [] and not null. The reference
  // points into out, so add no further key to out while it is in use.
  json::OrderedJson& list = out[std::string(key)] = json::OrderedJson::array();
  for (const Element& element : elements) list.push_back(entry(element));
  return out;
}

}  // namespace

json::OrderedJson to_json(const SdkLifecycleStatus& status) {
  json::OrderedJson out;
  out["version"] = status.version;
  // An absent version is written as null, so the key is present either way. Both branches are
  // wrapped to give the conditional one common type.
  out["installed_version"] =
      status.installed_version ? json::OrderedJson(*status.installed_version) : json::OrderedJson(nullptr);
  out["available_version"] = status.available_version;
  out["state"] = status.state;
  out["can_rollback"] = status.can_rollback;
  return out;
}

json::OrderedJson to_json(const SdkInstallStatus& status) {
  return versioned_list(status.version, "items", status.items, [](const SdkInstallItem& item) {
    json::OrderedJson entry;
    entry["id"] = item.id;
    entry["state"] = item.state;
    return entry;
  });
}

json::OrderedJson to_json(const SdkSystemCheck& check) {
  return versioned_list(check.version, "tools", check.tools, [](const SdkToolStatus& tool) {
    json::OrderedJson entry;
    entry["id"] = tool.id;
    entry["state"] = tool.state;
    // Null stands for a tool whose version is not known; the key itself stays.
    entry["version"] = tool.version ? json::OrderedJson(*tool.version) : json::OrderedJson(nullptr);
    return entry;
  });
}

}  // namespace sdk_runtime
}  // namespace pavo
