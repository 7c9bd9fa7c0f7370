// Install, update and rollback of the active release, and the two reports:
// where the active release stands against the release manifest, and the
// active workspace piece by piece.
#include <sys/stat.h>

#include <algorithm>

#include "sdk/sdk_runtime.h"
#include "sdk/sdk_runtime_internal.h"

namespace pavo::sdk_runtime {

namespace fs = std::filesystem;

namespace {

// The version text of a release root name ("v0.2"), when it is one.
std::optional<std::string> installed_version_of(const std::optional<std::string>& root) {
  // No root at all and a name outside the release prefix both answer nothing. lifecycle_status
  // reports that as "not_installed", and update_sdk treats it as older than whatever the manifest
  // offers.
  if (!root || !root->starts_with(kSdkReleaseNamePrefix)) return std::nullopt;
  std::string rest = root->substr(kSdkReleaseNamePrefix.size());
  // The parse serves as a check and the text itself is returned. Since it passed here, callers
  // dereference version_tuple of the answer without testing it again.
  if (!version_tuple(rest)) return std::nullopt;
  return rest;
}

// Metadata of the path, links followed, can be read.
bool exists_following(const fs::path& path) {
  struct stat st {};
  // Any failure of stat counts as absent, a dangling link included, and sends
  // bring_in_and_activate down the download path.
  return ::stat(path.c_str(), &st) == 0;
}

// The switch of releases is this one state file write. Only the two roots are set; the schema
// version keeps the default of SdkActiveState.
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
  // The checksum and URL matter only for a download. A tree already on disk is judged by
  // verify_sdk_tree alone.
  if (exists_following(parent / root)) {
    if (auto tree = verify_sdk_tree(settings, parent / root); !tree) return tree;
  } else if (auto unpacked = download_and_unpack(settings, parent, root, url_path, expected_sha256); !unpacked) {
    return unpacked;
  }
  // Activation comes last: a failed check, download or unpack returns earlier, so the state file
  // still names the old root.
  return activate(parent, root, std::move(previous));
}

// The same four ids, in the same order, that sdk_install_status builds for a usable workspace, so
// a reader of the report finds them in either case.
std::vector<SdkInstallItem> items_all(std::string_view state) {
  std::vector<SdkInstallItem> items;
  for (const char* id : {"sdk", "workspace", "cli", "verification"}) items.push_back({id, std::string(state)});
  return items;
}

// An empty list would count as ready; sdk_install_status fills in four items on each of its paths.
bool all_ready(const SdkInstallStatus& status) {
  return std::ranges::all_of(status.items, [](const SdkInstallItem& i) { return i.state == kReady; });
}

// The lifecycle report that ends update and rollback.
std::expected<SdkLifecycleStatus, SmokeEnvError> lifecycle_answer(const SdkSettings& settings) {
  auto status = lifecycle_status(settings);
  // lifecycle_status fails with an SdkError. Wrapping it again widens it to SmokeEnvError, which
  // can carry a keyring error as well.
  if (!status) return std::unexpected(status.error());
  return std::move(*status);
}

// The smoke environment rewritten, then the lifecycle report.
std::expected<SdkLifecycleStatus, SmokeEnvError> refreshed_lifecycle_answer(const SdkSettings& settings,
                                                                            const NativeKeychain& keychain) {
  // The smoke file lies inside the active workspace, so after a switch the newly active root needs
  // its own. A failure here returns before the report is made, but does not undo the switch.
  if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
  return lifecycle_answer(settings);
}

}  // namespace

// Installs the fixed root kSdkInstallRoot. The lock is held until the function returns, so the
// activation, the smoke file and the final check all happen under it.
std::expected<SdkInstallStatus, SmokeEnvError> install_sdk(const SdkSettings& settings,
                                                           const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto lock = take_install_lock(parent->parent);
  if (!lock) return std::unexpected(lock.error());

  // Read after the lock is taken, so a root that another install has just activated is seen here.
  auto workspace = sdk_workspace();
  std::optional<std::string> previous;
  bool already_active = false;
  if (workspace) {
    const std::string name = workspace->filename().string();
    // When the wanted root is already active, the download and the state write are skipped. The
    // recorded previous root then survives; activating again would replace it.
    already_active = name == kSdkInstallRoot;
    // A root the active state could not hold would make activation fail.
    if (!already_active && valid_release_root_name(name)) previous = name;
  } else if (workspace.error() != SdkError::sdk_workspace_missing) {
    // A missing workspace means a first install. One that exists but does not pass the checks is
    // left untouched and reported as a conflict.
    return std::unexpected(SdkError::sdk_workspace_conflict);
  }
  if (!already_active) {
    if (auto active = bring_in_and_activate(settings, parent->parent, std::string(kSdkInstallRoot),
                                            kSdkInstallArchivePath, settings.install_archive_sha256, previous);
        !active)
      return std::unexpected(active.error());
  }
  // This has to precede the status below, whose verification item needs a private, non-empty smoke
  // file. In the other order a first install would find it missing and fail.
  if (auto smoke = materialize_current_smoke_env(settings, keychain); !smoke) return std::unexpected(smoke.error());
  SdkInstallStatus status = sdk_install_status(settings);
  // The new root stays active when this check fails. A repeated install then finds it active and
  // redoes only the smoke file and the check.
  if (!all_ready(status)) return std::unexpected(SdkError::sdk_install_verification_failed);
  return status;
}

std::expected<SdkLifecycleStatus, SmokeEnvError> update_sdk(const SdkSettings& settings,
                                                            const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  // Fetched before the install lock is taken, so a slow download of the manifest does not keep
  // other installs out.
  auto manifest = fetch_release_manifest(settings, parent->parent);
  if (!manifest) return std::unexpected(manifest.error());
  auto root = current_root();
  if (!root) return std::unexpected(root.error());
  const std::optional<std::string> installed = installed_version_of(*root);
  const auto available = version_tuple(manifest->version);
  if (!available) return std::unexpected(SdkError::sdk_release_manifest_invalid);

  // An installed release that is equal or newer is never replaced: with 0.3 installed and 0.2
  // offered, only the smoke file and the report are refreshed. An active root without a readable
  // version goes on to the update.
  if (installed && *version_tuple(*installed) >= *available) return refreshed_lifecycle_answer(settings, keychain);

  // The values read here replace the earlier ones: this parent is the one that gets locked, and
  // this root becomes the previous root.
  parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  root = current_root();
  if (!root) return std::unexpected(root.error());
  // Reached with equal names when the active root's name yields no version to compare. Going on
  // would record the root as its own previous one and lose the real rollback target.
  if (*root == manifest->root) return refreshed_lifecycle_answer(settings, keychain);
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
  // The report fetches the manifest again: not under the lock.
  return lifecycle_answer(settings);
}

// Swaps the two roots of the state file: active B with previous A becomes active A with previous
// B, so a second rollback returns to B. The swap needs no manifest, but the closing report fetches
// one; if that fails, the caller gets an error although the switch has been made.
std::expected<SdkLifecycleStatus, SmokeEnvError> rollback_sdk(const SdkSettings& settings,
                                                              const NativeKeychain& keychain) {
  auto parent = install_parent();
  if (!parent) return std::unexpected(parent.error());
  auto state = read_active_state(parent->parent);
  if (!state) return std::unexpected(state.error());
  if (!*state || !(*state)->previous_root) return std::unexpected(SdkError::sdk_rollback_unavailable);
  const SdkActiveState& old = **state;
  // Checked before the switch, so a previous release that was deleted or damaged in the meantime
  // does not become active.
  if (auto tree = verify_sdk_tree(settings, parent->parent / *old.previous_root); !tree)
    return std::unexpected(tree.error());
  if (auto active = activate(parent->parent, *old.previous_root, old.active_root); !active)
    return std::unexpected(active.error());
  return refreshed_lifecycle_answer(settings, keychain);
}

// Combines three sources: the manifest for the available version, the workspace in use for the
// installed one, and the state file for the rollback. An error in one of them fails the whole
// report.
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
  // Tells that a previous root is recorded, not that its folder still passes; rollback_sdk checks
  // that itself.
  status.can_rollback = *state && (*state)->previous_root.has_value();
  const auto available = version_tuple(manifest->version);
  if (!available) return std::unexpected(SdkError::sdk_release_manifest_invalid);
  if (!status.installed_version) {
    status.state = "not_installed";
  } else {
    // An installed version newer than the manifest's also counts as "current".
    status.state = *version_tuple(*status.installed_version) < *available ? "update_available" : "current";
  }
  return status;
}

// Has no error path of its own: what goes wrong shows as the state of an item, which install_sdk
// then tests with all_ready.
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
  // The link itself is examined, so a symbolic link is not a regular file and counts as absent, as
  // does an empty file or one open to group or others.
  const bool smoke_present = lstat_path(smoke, st) && private_regular(st) && st.st_size > 0;
  std::string_view verification = kMissing;
  if (cli) {
    // No interpreter counts as not passed. With the programs and the smoke file present,
    // verification is therefore "ready" or "error"; if either is absent it stays "missing".
    const bool valid = run_kit_validator(settings, w).value_or(false);
    if (smoke_present) verification = valid ? kReady : kError;
  }
  // The first two items are ready by the time this is reached, because sdk_workspace has already
  // checked the folder and its marker files.
  status.items = {{"sdk", std::string(kReady)},
                  {"workspace", std::string(kReady)},
                  {"cli", std::string(cli ? kReady : kMissing)},
                  {"verification", std::string(verification)}};
  return status;
}

}  // namespace pavo::sdk_runtime
