#include "sdk/sdk_runtime.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/build_values.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "sdk/sdk_credentials.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"

namespace pavo {

namespace fs = std::filesystem;
using files::UniqueFd;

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
  return "sdk_install_unavailable";
}

std::string_view code(const SmokeEnvError& error) {
  return std::visit([](auto cause) { return code(cause); }, error.cause);
}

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

namespace {

// The wall clock as decimal nanoseconds since the epoch (seconds, then the
// nine digits of the fraction), or nothing before the epoch.
std::optional<std::string> now_nanoseconds_text() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  if (ts.tv_sec == 0) return std::to_string(ts.tv_nsec);
  std::string fraction = std::to_string(ts.tv_nsec);
  return std::to_string(ts.tv_sec) + std::string(9 - fraction.size(), '0') + fraction;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

std::optional<fs::path> canonical_home() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return canonical_path(home);
}

// `path` is `parent` joined with one more component, compared component by
// component, and equal to `joined`.
bool direct_child(const fs::path& path, const fs::path& parent, const fs::path& joined) {
  return std::ranges::equal(path.parent_path(), parent) && std::ranges::equal(path, joined);
}

bool lstat_path(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

bool has_execute_bit(const struct stat& st) { return (st.st_mode & 0111) != 0; }

// Written form of the active state: the core pretty form, keys in field
// order, "previous_root" null when absent.
std::expected<std::string, std::string> active_state_text(const SdkActiveState& state) {
  json::OrderedJson value;
  value["schema_version"] = state.schema_version;
  value["active_root"] = state.active_root;
  value["previous_root"] = state.previous_root ? json::OrderedJson(*state.previous_root) : json::OrderedJson(nullptr);
  return json::pretty(value);
}

enum class ReadFailure { absent, failed };

std::expected<std::string, ReadFailure> read_whole(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? ReadFailure::absent : ReadFailure::failed);
  UniqueFd owned(fd);
  auto bytes = files::read_up_to(owned.get(), limit);
  if (!bytes) return std::unexpected(ReadFailure::failed);
  return std::move(*bytes);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The wall clock in nanoseconds since the epoch, when it fits 64 bits.
std::optional<std::uint64_t> now_nanoseconds() {
  auto text = now_nanoseconds_text();
  return text ? decimal(*text) : std::nullopt;
}

// The temporary names that operations make in the install parent.
enum class ScratchKind {
  download,      // ".pavo-sdk-" + P + "-" + N + ".zip" or ".stage"
  manifest,      // ".pavo-sdk-release-" + N + ".json"
  active_state,  // ".pavo-sdk-active-" + N + ".tmp"
};

struct ScratchName {
  ScratchKind kind;
  std::string_view nanoseconds;  // N
};

std::optional<ScratchName> scratch_name(std::string_view name) {
  if (!name.starts_with(".pavo-sdk-")) return std::nullopt;
  name.remove_prefix(std::string_view(".pavo-sdk-").size());
  const auto between = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string_view> {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
      return std::nullopt;
    std::string_view n = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return all_digits(n) ? std::optional(n) : std::nullopt;
  };
  if (auto n = between("release-", ".json")) return ScratchName{ScratchKind::manifest, *n};
  if (auto n = between("active-", ".tmp")) return ScratchName{ScratchKind::active_state, *n};
  for (std::string_view suffix : {".zip", ".stage"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view base = name.substr(0, name.size() - suffix.size());
    const std::size_t dash = base.find('-');
    if (dash != std::string_view::npos && all_digits(base.substr(0, dash)) && all_digits(base.substr(dash + 1)))
      return ScratchName{ScratchKind::download, base.substr(dash + 1)};
  }
  return std::nullopt;
}

// A temporary active state lives for one small write and its rename; one
// named this long before now was left by a writer that died in between.
constexpr std::uint64_t kActiveStateWriteSettled = 10ULL * 60 * 1000000000;

// A fetch holds an exclusive lock on its release manifest file from its
// creation until it has removed it, so a manifest nobody holds is one whose
// fetch died. Answers the sweep's own lock on it, to be held while the file
// is removed (a fetch that created the file but has not locked it yet finds
// it taken and starts over), or nothing while a fetch holds it.
std::optional<UniqueFd> claim_manifest(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // Vanished, or not a file a fetch made (a link): nothing to wait for.
  if (!fd.valid()) return UniqueFd();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

// Run by the install lock's new holder. Scratch of a run that died half way
// (killed, crashed) would otherwise stay for good: an archive and its stage
// folder are made only under the lock, so every one found is dead; a release
// manifest is fetched without the lock, so only one that no fetch holds is;
// a temporary active state is dead once it is old (see above). One that
// cannot be removed is reported with the install parent's I/O code, after
// the others have been removed.
std::expected<void, SdkError> remove_dead_scratch(const fs::path& parent) {
  const auto failed = std::unexpected(SdkError::sdk_install_parent_unavailable);
  std::error_code error;
  fs::directory_iterator it(parent, error);
  if (error) return failed;
  std::vector<std::pair<fs::path, ScratchKind>> found;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().native();
    const auto scratch = scratch_name(name);
    if (!scratch) continue;
    if (scratch->kind == ScratchKind::active_state) {
      const auto written = decimal(scratch->nanoseconds);
      const auto now = now_nanoseconds();
      // A time beyond now or beyond 64 bits cannot be judged; it stays.
      if (!written || !now || *written > *now || *now - *written < kActiveStateWriteSettled) continue;
    }
    found.emplace_back(it->path(), scratch->kind);
  }
  if (error) return failed;
  bool all_removed = true;
  for (const auto& [path, kind] : found) {
    std::optional<UniqueFd> claim;
    if (kind == ScratchKind::manifest) {
      claim = claim_manifest(path);
      if (!claim) continue;
    }
    std::error_code removal;
    fs::remove_all(path, removal);  // a link is removed, never followed
    if (removal) all_removed = false;
  }
  if (!all_removed) return failed;
  return {};
}

// The file a fetch's curl writes the release manifest into, created empty
// and locked before the transfer so that the sweep leaves it alone (see
// `claim_manifest`).
struct HeldManifest {
  fs::path path;
  UniqueFd lock;
};

std::optional<HeldManifest> create_held_manifest(const fs::path& parent, std::string n) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto fresh = now_nanoseconds_text();
      if (!fresh) return std::nullopt;
      n = std::move(*fresh);
    }
    fs::path path = parent / (".pavo-sdk-release-" + n + ".json");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // A sweep that opened the file between its creation and this lock
    // removes it; the name must still be this file once the lock is held.
    struct stat held {}, named {};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return HeldManifest{std::move(path), std::move(fd)};
  }
  return std::nullopt;
}

enum class Transfer { manifest, archive };

// curl with exactly the fixed arguments; only its exit status counts.
// Nothing when it could not be started.
std::optional<bool> run_curl(const SdkSettings& settings, Transfer kind, const fs::path& output,
                             const std::string& url) {
  platform::ChildSpec spec;
  spec.program = settings.curl.string();
  const bool manifest = kind == Transfer::manifest;
  spec.arguments = {"--fail",
                    "--location",
                    "--silent",
                    "--show-error",
                    "--proto",
                    "=https",
                    "--proto-redir",
                    "=https",
                    "--tlsv1.2",
                    "--connect-timeout",
                    "15",
                    "--max-time",
                    manifest ? "30" : "120",
                    "--max-filesize",
                    manifest ? std::to_string(kSdkReleaseManifestLimit) : std::to_string(kSdkMaxReleaseBytes),
                    "--output",
                    output.string(),
                    url};
  spec.standard_output = platform::ChildOutput::null_device;
  spec.standard_error = platform::ChildOutput::null_device;
  auto result = platform::run_child(spec);
  if (!result) return std::nullopt;
  return result->exited_with(0);
}

std::expected<SdkReleaseManifest, SdkError> parse_release_manifest(std::string_view text) {
  const auto invalid = std::unexpected(SdkError::sdk_release_manifest_invalid);
  auto doc = json::read_strict(text);
  if (!doc || !doc->is_object()) return invalid;
  json::ObjectReader reader(*doc);
  SdkReleaseManifest m;
  const std::uint64_t schema = reader.u64("schema_version");
  m.product = reader.string("product");
  m.version = reader.string("version");
  m.root = reader.string("root");
  m.archive = reader.string("archive");
  m.archive_sha256 = reader.string("archive_sha256");
  // Other keys are ignored: the manifest may grow.
  if (!reader.ok() || schema > 255) return invalid;
  m.schema_version = static_cast<std::uint8_t>(schema);
  if (auto valid = validate_release_manifest(m); !valid) return std::unexpected(valid.error());
  return m;
}

// Runs the interpreter with its standard streams on the null device; true
// when it exited with 0.
bool run_interpreter(const fs::path& interpreter, std::vector<std::string> arguments,
                     const fs::path& working_folder) {
  platform::ChildSpec spec;
  spec.program = interpreter.string();
  spec.arguments = std::move(arguments);
  spec.working_folder = working_folder;
  spec.standard_output = platform::ChildOutput::null_device;
  spec.standard_error = platform::ChildOutput::null_device;
  auto result = platform::run_child(spec);
  return result && result->exited_with(0);
}

constexpr std::string_view kExtractionScript = R"PY(import os, stat, sys, zipfile

def main():
    archive, destination, root, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        if not 1 <= len(entries) <= 50000:
            return 1
        seen = set()
        total = 0
        for entry in entries:
            name = entry.filename
            if "\\" in name or name.startswith("/"):
                return 1
            parts = [p for p in name.split("/") if p not in ("", ".")]
            if not parts or parts[0] != root or ".." in parts:
                return 1
            key = "/".join(parts)
            if key in seen:
                return 1
            seen.add(key)
            total += entry.file_size
            if total > limit:
                return 1
            if stat.S_ISLNK(entry.external_attr >> 16):
                return 1
        z.extractall(destination)
        for entry in entries:
            if entry.is_dir() or not (entry.external_attr >> 16) & 0o111:
                continue
            path = os.path.join(destination, *[p for p in entry.filename.split("/") if p not in ("", ".")])
            os.chmod(path, stat.S_IMODE(os.lstat(path).st_mode) | 0o111)
    return 0

sys.exit(main())
)PY";

}  // namespace

bool valid_release_root_name(std::string_view name) {
  if (name.size() < kSdkReleaseRootPrefix.size() + 1 || name.size() > kSdkReleaseRootPrefix.size() + 32) return false;
  if (!name.starts_with(kSdkReleaseRootPrefix)) return false;
  return std::ranges::all_of(name.substr(kSdkReleaseRootPrefix.size()),
                             [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::expected<SdkInstallParent, SdkError> install_parent() {
  auto home = canonical_home();
  if (!home) return std::unexpected(SdkError::sdk_workspace_home_unavailable);
  const fs::path joined = *home / kSdkInstallParentName;
  struct stat st {};
  if (!lstat_path(joined, st)) {
    if (errno != ENOENT) return std::unexpected(SdkError::sdk_install_parent_unavailable);
    if (::mkdir(joined.c_str(), 0777) != 0 || ::chmod(joined.c_str(), 0700) != 0)
      return std::unexpected(SdkError::sdk_install_parent_unavailable);
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(SdkError::sdk_install_parent_invalid);
  }
  auto parent = canonical_path(joined);
  if (!parent) return std::unexpected(SdkError::sdk_install_parent_unavailable);
  if (!direct_child(*parent, *home, joined)) return std::unexpected(SdkError::sdk_install_parent_invalid);
  return SdkInstallParent{std::move(*home), std::move(*parent)};
}

std::expected<fs::path, SdkError> sdk_workspace() {
  auto home = canonical_home();
  if (!home) return std::unexpected(SdkError::sdk_workspace_home_unavailable);
  const fs::path parent = *home / kSdkInstallParentName;
  auto state = read_active_state(parent);
  if (!state) return std::unexpected(state.error());
  const std::string root = *state ? (*state)->active_root : std::string(kSdkFallbackRoot);
  const fs::path joined = parent / root;
  struct stat st {};
  if (!lstat_path(joined, st)) return std::unexpected(SdkError::sdk_workspace_missing);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SdkError::sdk_workspace_invalid);
  auto workspace = canonical_path(joined);
  if (!workspace || !direct_child(*workspace, parent, joined)) return std::unexpected(SdkError::sdk_workspace_invalid);
  for (const char* marker : {"registry/registry.json", "execution-space/engine/local_engine.py", "start_sdk.sh"}) {
    struct stat marker_st {};
    if (::stat((*workspace / marker).c_str(), &marker_st) != 0 || !S_ISREG(marker_st.st_mode))
      return std::unexpected(SdkError::sdk_workspace_invalid);
  }
  return std::move(*workspace);
}

std::expected<std::optional<std::string>, SdkError> current_root() {
  auto workspace = sdk_workspace();
  if (!workspace) {
    if (workspace.error() == SdkError::sdk_workspace_missing) return std::optional<std::string>();
    return std::unexpected(workspace.error());
  }
  std::string name = workspace->filename().string();
  if (!text::valid_utf8(name)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(name));
}

std::expected<std::optional<SdkActiveState>, SdkError> read_active_state(const fs::path& parent) {
  auto bytes = read_whole(parent / kSdkActiveStateFile, SIZE_MAX);
  if (!bytes) {
    if (bytes.error() == ReadFailure::absent) return std::optional<SdkActiveState>();
    return std::unexpected(SdkError::sdk_active_state_unavailable);
  }
  const auto invalid = std::unexpected(SdkError::sdk_active_state_invalid);
  auto doc = json::read_strict(*bytes);
  if (!doc || !doc->is_object()) return invalid;
  json::ObjectReader reader(*doc);
  const std::uint64_t schema = reader.u64("schema_version");
  SdkActiveState state;
  state.active_root = reader.string("active_root");
  state.previous_root = reader.opt_string("previous_root");
  // Other keys are ignored.
  if (!reader.ok() || schema != 1 || !valid_release_root_name(state.active_root) ||
      (state.previous_root && !valid_release_root_name(*state.previous_root)))
    return invalid;
  return std::optional<SdkActiveState>(std::move(state));
}

std::expected<void, SdkError> write_active_state(const fs::path& parent, const SdkActiveState& state) {
  const auto unavailable = std::unexpected(SdkError::sdk_active_state_unavailable);
  auto n = now_nanoseconds_text();
  if (!n) return unavailable;
  auto dir = files::open_dir(parent);
  if (!dir) return unavailable;
  const std::string temp_name = ".pavo-sdk-active-" + *n + ".tmp";
  // Flushed before the rename and the folder after it: a crash leaves the
  // old state or the new one, never an empty file that blocks the kit.
  auto text = active_state_text(state);
  if (!text) return unavailable;
  if (!files::atomic_write_at(dir->get(), kSdkActiveStateFile, temp_name, *text, 0600)) return unavailable;
  return {};
}

std::expected<files::FileLock, SdkError> take_install_lock(const fs::path& parent) {
  auto dir = files::open_dir(parent);
  if (!dir) return std::unexpected(SdkError::sdk_install_lock_unavailable);
  // The file's mode is set before the lock is tried, so a lock file whose
  // mode drifted is private again even when another install holds it.
  auto fd = files::open_at(dir->get(), kSdkInstallLockFile, O_RDWR | O_CREAT, 0600);
  if (!fd || ::fchmod(fd->get(), 0600) != 0) return std::unexpected(SdkError::sdk_install_lock_unavailable);
  auto lock = files::lock_fd(std::move(*fd));
  if (!lock) {
    return std::unexpected(lock.error() == files::LockError::busy ? SdkError::sdk_install_busy
                                                                  : SdkError::sdk_install_lock_unavailable);
  }
  if (auto swept = remove_dead_scratch(parent); !swept) return std::unexpected(swept.error());
  return std::move(*lock);
}

std::optional<fs::path> first_executable(std::span<const fs::path> candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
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

std::optional<SdkVersion> version_tuple(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  SdkVersion version{0, 0, 0};
  std::size_t part = 0;
  for (;;) {
    if (part == version.size()) return std::nullopt;
    const std::size_t end = std::min(text.find('.'), text.size());
    const auto value = decimal(text.substr(0, end));
    if (!value) return std::nullopt;
    version[part++] = *value;
    if (end == text.size()) return version;
    text.remove_prefix(end + 1);
  }
}

std::expected<void, SdkError> validate_release_manifest(const SdkReleaseManifest& m) {
  const auto invalid = std::unexpected(SdkError::sdk_release_manifest_invalid);
  if (m.schema_version != 1 || m.product != "z88-extension-sdk") return invalid;
  if (!version_tuple(m.version)) return invalid;
  if (!valid_release_root_name(m.root)) return invalid;
  const std::string_view root_version = std::string_view(m.root).substr(kSdkReleaseNamePrefix.size());
  if (!version_tuple(root_version) || root_version != m.version) return invalid;
  if (m.archive != m.root + ".zip" || m.archive.find_first_of("/\\") != std::string::npos) return invalid;
  if (m.archive_sha256.size() != 64 || !all_hex(m.archive_sha256)) return invalid;
  return {};
}

std::expected<SdkReleaseManifest, SdkError> fetch_release_manifest(const SdkSettings& settings,
                                                                   const fs::path& parent) {
  const auto unavailable = std::unexpected(SdkError::sdk_release_manifest_unavailable);
  auto n = now_nanoseconds_text();
  if (!n) return unavailable;
  if (!executable_file(settings.curl)) return std::unexpected(SdkError::sdk_download_unavailable);
  // Held until the file is removed, or left to a sweep when it cannot be read.
  auto held = create_held_manifest(parent, std::move(*n));
  if (!held) return unavailable;
  const fs::path& temp = held->path;
  auto transferred = run_curl(settings, Transfer::manifest, temp, settings.download_origin + std::string(kSdkReleaseManifestPath));
  if (!transferred || !*transferred) {
    remove_quietly(temp);
    return unavailable;
  }
  // Bounded here whatever curl enforced: a transfer of unannounced size may
  // pass its --max-filesize.
  auto bytes = read_whole(temp, kSdkReleaseManifestLimit);
  if (!bytes) return unavailable;
  remove_quietly(temp);
  if (bytes->empty() || bytes->size() > kSdkReleaseManifestLimit)
    return std::unexpected(SdkError::sdk_release_manifest_invalid);
  return parse_release_manifest(*bytes);
}

std::expected<std::string, SdkError> sha256_file(const fs::path& path) {
  const auto invalid = std::unexpected(SdkError::sdk_download_invalid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return invalid;
  UniqueFd owned(fd);
  hash::Sha256 sha;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(owned.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return invalid;
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  return sha.finish_hex();
}

std::expected<InstallScratch, SdkError> InstallScratch::create(const fs::path& parent) {
  auto n = now_nanoseconds_text();
  if (!n) return std::unexpected(SdkError::sdk_install_unavailable);
  const std::string base = ".pavo-sdk-" + std::to_string(::getpid()) + "-" + *n;
  fs::path stage = parent / (base + ".stage");
  if (::mkdir(stage.c_str(), 0777) != 0) return std::unexpected(SdkError::sdk_install_unavailable);
  // From here the scratch owns the folder, so a failed mode change removes it too.
  InstallScratch scratch(parent / (base + ".zip"), std::move(stage));
  if (::chmod(scratch.stage().c_str(), 0700) != 0) return std::unexpected(SdkError::sdk_install_unavailable);
  return scratch;
}

InstallScratch::InstallScratch(InstallScratch&& other) noexcept
    : archive_(std::move(other.archive_)), stage_(std::move(other.stage_)) {
  other.archive_.clear();
  other.stage_.clear();
}

InstallScratch::~InstallScratch() {
  std::error_code ignored;
  if (!archive_.empty()) fs::remove(archive_, ignored);
  if (!stage_.empty()) fs::remove_all(stage_, ignored);
}

std::expected<void, SdkError> download_and_unpack(const SdkSettings& settings, const fs::path& parent,
                                                  std::string_view root, std::string_view url_path,
                                                  std::string_view expected_sha256) {
  // The root becomes a path component below the stage and the install parent.
  if (!valid_release_root_name(root)) return std::unexpected(SdkError::sdk_install_unavailable);
  auto scratch = InstallScratch::create(parent);
  if (!scratch) return std::unexpected(scratch.error());

  if (!executable_file(settings.curl)) return std::unexpected(SdkError::sdk_download_unavailable);
  auto transferred =
      run_curl(settings, Transfer::archive, scratch->archive(), settings.download_origin + std::string(url_path));
  if (!transferred || !*transferred) return std::unexpected(SdkError::sdk_download_failed);
  struct stat st {};
  if (!lstat_path(scratch->archive(), st)) return std::unexpected(SdkError::sdk_download_failed);
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kSdkMaxReleaseBytes)
    return std::unexpected(SdkError::sdk_download_invalid);
  auto digest = sha256_file(scratch->archive());
  if (!digest) return std::unexpected(digest.error());
  // Nothing of the archive is unpacked or run before this comparison.
  if (*digest != lower(expected_sha256)) return std::unexpected(SdkError::sdk_download_invalid);

  auto interpreter = first_executable(settings.interpreter_candidates);
  if (!interpreter) return std::unexpected(SdkError::sdk_python_missing);
  const std::string root_name(root);
  if (!run_interpreter(*interpreter,
                       {"-I", "-B", "-c", std::string(kExtractionScript), scratch->archive().string(),
                        scratch->stage().string(), root_name, std::to_string(kSdkMaxReleaseBytes)},
                       {}))
    return std::unexpected(SdkError::sdk_archive_invalid);

  if (auto tree = verify_sdk_tree(settings, scratch->stage() / root_name); !tree) return tree;
  if (::rename((scratch->stage() / root_name).c_str(), (parent / root_name).c_str()) != 0)
    return std::unexpected(SdkError::sdk_install_commit_failed);
  return {};
}

std::expected<void, SdkError> verify_sdk_tree(const SdkSettings& settings, const fs::path& release_root) {
  struct stat st {};
  if (!lstat_path(release_root, st) || !S_ISDIR(st.st_mode)) return std::unexpected(SdkError::sdk_workspace_invalid);
  for (const char* file : {"registry/registry.json", "extension.json", ".gitignore",
                           "execution-space/engine/local_engine.py", "start_sdk.sh"}) {
    if (!lstat_path(release_root / file, st) || !S_ISREG(st.st_mode))
      return std::unexpected(SdkError::sdk_workspace_invalid);
  }
  for (const char* tool : {"execution-space/bin/corvana", "execution-space/bin/run.sh"}) {
    if (!lstat_path(release_root / tool, st) || !S_ISREG(st.st_mode) || !has_execute_bit(st))
      return std::unexpected(SdkError::sdk_cli_missing);
  }
  auto interpreter = first_executable(settings.interpreter_candidates);
  if (!interpreter) return std::unexpected(SdkError::sdk_python_missing);
  if (!run_interpreter(*interpreter, {"execution-space/engine/local_engine.py", "validate"}, release_root))
    return std::unexpected(SdkError::sdk_verification_failed);
  return {};
}

std::string_view extraction_script() { return kExtractionScript; }

// ---- Smoke environment -------------------------------------------------

namespace {

bool smoke_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// A regular file of the effective user without group or other bits.
bool private_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void collect_refs(const json::Json& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "public_key_ref" && member.is_string()) out.push_back(member.get<std::string>());
      collect_refs(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) collect_refs(element, out);
  }
}

}  // namespace

std::expected<void, SdkError> write_back_public_key_ref(const ProfileStore& store, json::Json document,
                                                        std::string_view original, std::string_view reference) {
  if (!document.is_object()) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  document["public_key_ref"] = std::string(reference);
  auto text = json::canonical_json(document);
  if (!text) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  auto written = store.transaction([&](LockedProfiles& locked) -> std::expected<bool, ProfileError> {
    auto current = locked.read_fixed(kSdkAccessFile, kSdkAccessLimit);
    if (!current) return std::unexpected(current.error());
    if (!*current || **current != original) return false;
    if (auto w = locked.write_bytes_with_limit(kSdkAccessFile, *text, kSdkAccessLimit); !w)
      return std::unexpected(w.error());
    return true;
  });
  if (!written || !*written) return std::unexpected(SdkError::sdk_access_metadata_unavailable);
  return {};
}

bool valid_smoke_public_key_ref(std::string_view text) {
  return !text.empty() && text.size() <= kSmokePublicKeyRefLimit && std::ranges::all_of(text, smoke_char);
}

bool valid_smoke_api_key(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && std::ranges::all_of(text, smoke_char);
}

std::vector<std::string> collect_public_key_refs(const json::Json& document) {
  std::vector<std::string> refs;
  collect_refs(document, refs);
  std::ranges::sort(refs);
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

std::expected<std::string, SdkError> smoke_env_public_key_ref(std::string_view text) {
  if (!text::valid_utf8(text)) return std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  constexpr std::string_view kName = "Z88_PUBLIC_KEY_REF=";
  std::vector<std::string_view> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kName)) values.push_back(line.substr(kName.size()));
    start = end + 1;
  }
  std::ranges::sort(values);
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (values.size() != 1 || !valid_smoke_public_key_ref(values.front()))
    return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  return std::string(values.front());
}

std::expected<std::string, SdkError> existing_smoke_env_public_key_ref() {
  auto workspace = sdk_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  const fs::path path = *workspace / kSmokeEnvDir / kSmokeEnvFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  UniqueFd file(fd);
  const auto existing_invalid = std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !private_regular(st) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kSmokeEnvLimit)
    return existing_invalid;
  auto bytes = files::read_up_to(file.get(), kSmokeEnvLimit);
  if (!bytes || bytes->size() > kSmokeEnvLimit) return existing_invalid;
  // The old file holds the API key too.
  SecretBuffer held(*bytes);
  secure_wipe(bytes->data(), bytes->capacity());
  return smoke_env_public_key_ref(held.view());
}

std::expected<SdkStoredAccess, SdkError> stored_sdk_access() {
  auto store = ProfileStore::for_current_user();
  if (!store) return std::unexpected(SdkError::sdk_profile_unavailable);
  auto read = store->transaction([](LockedProfiles& locked) { return locked.read_fixed(kSdkAccessFile, kSdkAccessLimit); });
  if (!read) return std::unexpected(SdkError::sdk_access_metadata_unavailable);
  if (!*read) return std::unexpected(SdkError::sdk_access_metadata_missing);
  const std::string& original = **read;

  auto document = json::read_strict(original);
  if (!document) return std::unexpected(SdkError::sdk_access_metadata_invalid);
  SdkStoredAccess access;
  {
    const json::Json* id = document->is_object() && document->contains("credential_id") ? &(*document)["credential_id"]
                                                                                       : nullptr;
    if (id == nullptr || !id->is_string() || !KeychainReference::sdk_api_key(id->get<std::string>()))
      return std::unexpected(SdkError::sdk_credential_id_invalid);
    access.credential_id = id->get<std::string>();
  }

  const std::vector<std::string> refs = collect_public_key_refs(*document);
  if (refs.size() == 1) {
    access.public_key_ref = refs.front();
  } else if (refs.empty() && document->contains("public_key_ref") && (*document)["public_key_ref"].is_null()) {
    auto from_old = existing_smoke_env_public_key_ref();
    if (!from_old) return std::unexpected(from_old.error());
    access.public_key_ref = std::move(*from_old);
    // A reference the state's own reader would refuse stays out of the
    // state, which no command could repair afterwards; the smoke file still
    // gets it.
    if (sdk_credentials::valid_public_key_ref(access.public_key_ref)) {
      if (auto stored = write_back_public_key_ref(*store, std::move(*document), original, access.public_key_ref); !stored)
        return std::unexpected(stored.error());
    }
  } else {
    return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  }
  if (!valid_smoke_public_key_ref(access.public_key_ref)) return std::unexpected(SdkError::sdk_public_key_ref_invalid);
  return access;
}

std::expected<void, SdkError> materialize_smoke_env(const SdkSettings& settings, std::string_view api_key,
                                                    std::string_view public_key_ref) {
  auto workspace = sdk_workspace();
  if (!workspace) return std::unexpected(workspace.error());
  const auto directory_invalid = std::unexpected(SdkError::sdk_api_access_directory_invalid);
  const fs::path joined = *workspace / kSmokeEnvDir;
  struct stat st {};
  if (!lstat_path(joined, st) || !S_ISDIR(st.st_mode)) return directory_invalid;
  auto canonical = canonical_path(joined);
  if (!canonical || !direct_child(*canonical, *workspace, joined)) return directory_invalid;
  // Everything below goes through this descriptor, so a folder swapped
  // after the checks is never written into.
  auto dir = files::open_dir(joined);
  if (!dir) return directory_invalid;
  struct stat dir_st {};
  if (::fstat(dir->get(), &dir_st) != 0 || dir_st.st_dev != st.st_dev || dir_st.st_ino != st.st_ino)
    return directory_invalid;

  const auto unavailable = std::unexpected(SdkError::sdk_smoke_env_unavailable);
  const std::string target(kSmokeEnvFile);
  struct stat existing {};
  if (::fstatat(dir->get(), target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!private_regular(existing)) return std::unexpected(SdkError::sdk_smoke_env_existing_invalid);
  } else if (errno != ENOENT) {
    return unavailable;
  }

  auto n = now_nanoseconds_text();
  if (!n) return unavailable;
  const std::string temp = target + "-" + std::to_string(::getpid()) + "-" + *n + ".tmp";
  std::string lines;
  lines.reserve(api_key.size() + settings.api_base_url.size() + public_key_ref.size() + 160);
  lines.append("Z88_API_KEY=").append(api_key).append("\n");
  lines.append("Z88_API_BASE_URL=").append(settings.api_base_url).append("\n");
  lines.append("Z88_API_GATEWAY=").append(kSmokeApiGateway).append("\n");
  lines.append("Z88_PUBLIC_KEY_REF=").append(public_key_ref).append("\n");
  lines.append("Z88_PUBLIC_KEY_FILE=").append(kSmokePublicKeyFile).append("\n");
  const SecretBuffer content(lines);
  secure_wipe(lines.data(), lines.capacity());
  if (!files::atomic_write_at(dir->get(), target, temp, content.view(), 0600)) return unavailable;
  return {};
}

std::expected<void, SmokeEnvError> materialize_current_smoke_env(const SdkSettings& settings,
                                                                 const NativeKeychain& keychain) {
  auto access = stored_sdk_access();
  if (!access) return std::unexpected(access.error());

  auto reference = KeychainReference::sdk_api_key(access->credential_id);
  if (!reference) return std::unexpected(SdkError::sdk_credential_id_invalid);
  auto key = keychain.read(*reference);
  if (!key) {
    if (key.error() != KeychainError::keychain_credential_missing) return std::unexpected(key.error());
    // The connector's own key serves when the kit has none of its own.
    auto store = ProfileStore::for_current_user();
    if (!store) return std::unexpected(SdkError::sdk_profile_unavailable);
    auto loaded = store->load();
    if (!loaded) return std::unexpected(SdkError::sdk_profile_unavailable);
    if (!*loaded || (*loaded)->profile.profile_id == access->credential_id)
      return std::unexpected(SdkError::sdk_api_key_unavailable);
    auto fallback = KeychainReference::sdk_api_key((*loaded)->profile.profile_id);
    if (!fallback) return std::unexpected(SdkError::sdk_profile_invalid);
    key = keychain.read(*fallback);
    if (!key) return std::unexpected(key.error());
  }
  if (!text::valid_utf8(key->view()) || !valid_smoke_api_key(key->view()))
    return std::unexpected(SdkError::sdk_api_key_env_invalid);
  if (auto written = materialize_smoke_env(settings, key->view(), access->public_key_ref); !written)
    return std::unexpected(written.error());
  return {};
}

// ---- Install, update, rollback and the two reports ----------------------

namespace {

constexpr std::string_view kReady = "ready";
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kError = "error";

// The version text of a release root name ("v0.2"), when it is one.
std::optional<std::string> installed_version_of(const std::optional<std::string>& root) {
  if (!root || !root->starts_with(kSdkReleaseNamePrefix)) return std::nullopt;
  std::string rest = root->substr(kSdkReleaseNamePrefix.size());
  if (!version_tuple(rest)) return std::nullopt;
  return rest;
}

// Metadata of the path, links followed, can be read.
bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, SdkError> activate(const fs::path& parent, std::string root, std::optional<std::string> previous) {
  SdkActiveState state;
  state.active_root = std::move(root);
  state.previous_root = std::move(previous);
  return write_active_state(parent, state);
}

// A release already in the install parent is checked and activated; a
// missing one is downloaded, unpacked and then activated.
std::expected<void, SdkError> bring_in_and_activate(const SdkSettings& settings, const fs::path& parent,
                                                    const std::string& root, std::string_view url_path,
                                                    std::string_view expected_sha256,
                                                    std::optional<std::string> previous) {
  if (exists_following(parent / root)) {
    if (auto tree = verify_sdk_tree(settings, parent / root); !tree) return tree;
  } else if (auto unpacked = download_and_unpack(settings, parent, root, url_path, expected_sha256); !unpacked) {
    return unpacked;
  }
  return activate(parent, root, std::move(previous));
}

std::vector<SdkInstallItem> items_all(std::string_view state) {
  std::vector<SdkInstallItem> items;
  for (const char* id : {"sdk", "workspace", "cli", "verification"}) items.push_back({id, std::string(state)});
  return items;
}

bool all_ready(const SdkInstallStatus& status) {
  return std::ranges::all_of(status.items, [](const SdkInstallItem& i) { return i.state == kReady; });
}

}  // namespace

std::expected<SdkInstallStatus, SmokeEnvError> install_sdk(const SdkSettings& settings,
                                                           const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto lock = take_install_lock(parent->parent);
  if (!lock) return std::unexpected(lock.error());

  auto workspace = sdk_workspace();
  std::optional<std::string> previous;
  bool already_active = false;
  if (workspace) {
    const std::string name = workspace->filename().string();
    already_active = name == kSdkInstallRoot;
    // A root the active state could not hold would make activation fail.
    if (!already_active && valid_release_root_name(name)) previous = name;
  } else if (workspace.error() != SdkError::sdk_workspace_missing) {
    return std::unexpected(SdkError::sdk_workspace_conflict);
  }
  if (!already_active) {
    if (auto active = bring_in_and_activate(settings, parent->parent, std::string(kSdkInstallRoot),
                                            kSdkInstallArchivePath, settings.install_archive_sha256, previous);
        !active)
      return std::unexpected(active.error());
  }
  if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
  SdkInstallStatus status = sdk_install_status(settings);
  if (!all_ready(status)) return std::unexpected(SdkError::sdk_install_verification_failed);
  return status;
}

std::expected<SdkLifecycleStatus, SmokeEnvError> update_sdk(const SdkSettings& settings,
                                                            const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto manifest = fetch_release_manifest(settings, parent->parent);
  if (!manifest) return std::unexpected(manifest.error());
  auto root = current_root();
  if (!root) return std::unexpected(root.error());
  const std::optional<std::string> installed = installed_version_of(*root);
  const auto available = version_tuple(manifest->version);
  if (!available) return std::unexpected(SdkError::sdk_release_manifest_invalid);

  const auto unchanged = [&]() -> std::expected<SdkLifecycleStatus, SmokeEnvError> {
    if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
    auto status = lifecycle_status(settings);
    if (!status) return std::unexpected(status.error());
    return std::move(*status);
  };
  if (installed && *version_tuple(*installed) >= *available) return unchanged();

  parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  root = current_root();
  if (!root) return std::unexpected(root.error());
  if (*root == manifest->root) return unchanged();
  {
    auto lock = take_install_lock(parent->parent);
    if (!lock) return std::unexpected(lock.error());
    // A previous root the active state could not hold is left out.
    std::optional<std::string> previous = *root && valid_release_root_name(**root) ? *root : std::nullopt;
    if (auto active = bring_in_and_activate(settings, parent->parent, manifest->root,
                                            "/downloads/" + manifest->archive, manifest->archive_sha256,
                                            std::move(previous));
        !active)
      return std::unexpected(active.error());
    if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
  }
  auto status = lifecycle_status(settings);
  if (!status) return std::unexpected(status.error());
  return std::move(*status);
}

std::expected<SdkLifecycleStatus, SmokeEnvError> rollback_sdk(const SdkSettings& settings,
                                                              const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto state = read_active_state(parent->parent);
  if (!state) return std::unexpected(state.error());
  if (!*state || !(*state)->previous_root) return std::unexpected(SdkError::sdk_rollback_unavailable);
  const SdkActiveState& old = **state;
  if (auto tree = verify_sdk_tree(settings, parent->parent / *old.previous_root); !tree)
    return std::unexpected(tree.error());
  if (auto active = activate(parent->parent, *old.previous_root, old.active_root); !active)
    return std::unexpected(active.error());
  if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
  auto status = lifecycle_status(settings);
  if (!status) return std::unexpected(status.error());
  return std::move(*status);
}

std::expected<SdkLifecycleStatus, SdkError> lifecycle_status(const SdkSettings& settings) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto manifest = fetch_release_manifest(settings, parent->parent);
  if (!manifest) return std::unexpected(manifest.error());
  auto root = current_root();
  if (!root) return std::unexpected(root.error());
  SdkLifecycleStatus status;
  status.installed_version = installed_version_of(*root);
  status.available_version = manifest->version;
  auto state = read_active_state(parent->parent);
  if (!state) return std::unexpected(state.error());
  status.can_rollback = *state && (*state)->previous_root.has_value();
  const auto available = version_tuple(manifest->version);
  if (!available) return std::unexpected(SdkError::sdk_release_manifest_invalid);
  if (!status.installed_version) {
    status.state = "not_installed";
  } else {
    status.state = *version_tuple(*status.installed_version) < *available ? "update_available" : "current";
  }
  return status;
}

SdkInstallStatus sdk_install_status(const SdkSettings& settings) {
  SdkInstallStatus status;
  auto workspace = sdk_workspace();
  if (!workspace) {
    status.items = items_all(workspace.error() == SdkError::sdk_workspace_missing ? kMissing : kError);
    return status;
  }
  const fs::path& w = *workspace;
  const bool cli =
      executable_file(w / "execution-space/bin/corvana") && executable_file(w / "execution-space/bin/run.sh");
  struct stat st {};
  const fs::path smoke = w / kSmokeEnvDir / kSmokeEnvFile;
  const bool smoke_present = lstat_path(smoke, st) && private_regular(st) && st.st_size > 0;
  std::string_view verification = kMissing;
  if (cli) {
    auto interpreter = first_executable(settings.interpreter_candidates);
    const bool valid =
        interpreter && run_interpreter(*interpreter, {"execution-space/engine/local_engine.py", "validate"}, w);
    if (smoke_present) verification = valid ? kReady : kError;
  }
  status.items = {{"sdk", std::string(kReady)},
                  {"workspace", std::string(kReady)},
                  {"cli", std::string(cli ? kReady : kMissing)},
                  {"verification", std::string(verification)}};
  return status;
}

// ---- Tools --------------------------------------------------------------------

namespace {

struct ToolRow {
  std::string_view id;
  std::string_view probe;
  std::string_view formula;  // empty: never installed by us
};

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
    if (home == nullptr || *home != '/') continue;
    out.push_back(fs::path(home) / text.substr(2));
  }
  return out;
}

std::vector<fs::path> candidates_of(const SdkSettings& settings, std::string_view id) {
  if (id == "homebrew") return expand_candidates(settings.homebrew_candidates);
  if (id == "bash") return expand_candidates(settings.bash_candidates);
  if (id == "python3") return expand_candidates(settings.interpreter_candidates);
  return expand_candidates(settings.openssl_candidates);
}

// The probe's version line, or nothing when the text breaks a rule.
std::optional<std::string> version_line(std::string_view text) {
  if (text.empty() || !text::valid_utf8(text)) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim_white_space(line);
  if (!text::valid_text(line, 200)) return std::nullopt;
  return std::string(line);
}

}  // namespace

SdkToolStatus check_tool(std::string_view id, std::span<const fs::path> candidates, std::string_view probe) {
  SdkToolStatus status{std::string(id), std::string(kMissing), std::nullopt};
  auto program = first_executable(candidates);
  if (!program) return status;
  status.state = kError;
  platform::ChildSpec spec;
  spec.program = program->string();
  spec.arguments = {std::string(probe)};
  auto result = platform::run_child(spec);
  if (!result || !result->exited_with(0)) return status;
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

std::expected<SdkSystemCheck, SdkError> install_tool(const SdkSettings& settings, std::string_view tool) {
  SdkSystemCheck check = system_check(settings);
  const auto entry = [&](const SdkSystemCheck& c) {
    return std::ranges::find_if(c.tools, [&](const SdkToolStatus& t) { return t.id == tool; });
  };
  auto found = entry(check);
  if (found == check.tools.end()) return std::unexpected(SdkError::sdk_tool_unsupported);
  if (found->state == kReady) return check;
  const ToolRow& row = *std::ranges::find_if(kTools, [&](const ToolRow& r) { return r.id == tool; });
  if (row.formula.empty()) return std::unexpected(SdkError::sdk_homebrew_install_manual_required);
  auto brew = first_executable(candidates_of(settings, "homebrew"));
  if (!brew) return std::unexpected(SdkError::sdk_homebrew_required);

  platform::ChildSpec spec;
  spec.program = brew->string();
  spec.arguments = {"install", std::string(row.formula)};
  spec.environment = {{"HOMEBREW_NO_AUTO_UPDATE", "1"}};
  spec.standard_output = platform::ChildOutput::null_device;
  spec.standard_error = platform::ChildOutput::null_device;
  auto result = platform::run_child(spec);
  if (!result || !result->exited_with(0)) return std::unexpected(SdkError::sdk_tool_install_failed);

  SdkSystemCheck again = system_check(settings);
  found = entry(again);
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

  platform::ChildSpec spec;
  spec.program = launcher->string();
  spec.arguments = {workspace->string()};
  spec.standard_output = platform::ChildOutput::null_device;
  spec.standard_error = platform::ChildOutput::null_device;
  auto result = platform::run_child(spec);
  if (!result || !result->exited_with(0)) return std::unexpected(SdkError::sdk_editor_launch_failed);
  return {};
}

json::OrderedJson to_json(const SdkLifecycleStatus& status) {
  json::OrderedJson out;
  out["version"] = status.version;
  out["installed_version"] =
      status.installed_version ? json::OrderedJson(*status.installed_version) : json::OrderedJson(nullptr);
  out["available_version"] = status.available_version;
  out["state"] = status.state;
  out["can_rollback"] = status.can_rollback;
  return out;
}

json::OrderedJson to_json(const SdkInstallStatus& status) {
  json::OrderedJson out;
  out["version"] = status.version;
  out["items"] = json::OrderedJson::array();
  for (const SdkInstallItem& item : status.items) {
    json::OrderedJson entry;
    entry["id"] = item.id;
    entry["state"] = item.state;
    out["items"].push_back(std::move(entry));
  }
  return out;
}

json::OrderedJson to_json(const SdkSystemCheck& check) {
  json::OrderedJson out;
  out["version"] = check.version;
  out["tools"] = json::OrderedJson::array();
  for (const SdkToolStatus& tool : check.tools) {
    json::OrderedJson entry;
    entry["id"] = tool.id;
    entry["state"] = tool.state;
    entry["version"] = tool.version ? json::OrderedJson(*tool.version) : json::OrderedJson(nullptr);
    out["tools"].push_back(std::move(entry));
  }
  return out;
}

}  // namespace sdk_runtime
}  // namespace pavo
