// The install parent below HOME, the active workspace in it, the active
// state file and the install lock, whose new holder sweeps what runs that
// died half way left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "sdk/sdk_runtime.h"
#include "sdk/sdk_runtime_internal.h"

namespace pavo::sdk_runtime {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

// Written form of the active state: the core pretty form, keys in field
// order, "previous_root" null when absent.
std::expected<std::string, std::string> active_state_text(const SdkActiveState& state) {
  json::OrderedJson value;
  value["schema_version"] = state.schema_version;
  value["active_root"] = state.active_root;
  value["previous_root"] = state.previous_root ? json::OrderedJson(*state.previous_root) : json::OrderedJson(nullptr);
  return json::pretty(value);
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

}  // namespace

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

}  // namespace pavo::sdk_runtime
