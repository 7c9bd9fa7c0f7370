// The developer kit's install root and the checked path by which a release
// arrives in it.
//
// Files. The install parent is `z88-extension-school` directly below the
// canonical form of HOME (the environment variable: the kit lives where the
// user's shell says home is, unlike the per-user stores). In it:
//   z88-extension-sdk-template-v<version>/   one folder per installed release
//   .pavo-sdk-active.json                    the active state (SdkActiveState)
//   .pavo-sdk-install.lock                   flock'ed by install and update; never removed
//   .pavo-sdk-active-<N>.tmp                 a state being written, renamed over the file
//   .pavo-sdk-release-<N>.json               a downloaded release manifest, removed after reading;
//                                            flock'ed by its fetch while that runs
//   .pavo-sdk-<P>-<N>.zip / .stage           one download's archive and unpacking folder
// N is the wall clock in nanoseconds since the epoch, P the process id.
//
// The active state is replaced whole: flushed, renamed over the old file and
// the folder flushed, so a reader sees the old or the new state and a crash
// leaves one of them. A release folder appears by one rename out of the stage
// folder, after the archive's digest, the extraction checks and the tree check
// have all passed; nothing of an archive is unpacked or run before its digest
// matched.
//
// The smoke environment is `api-access/.env.staging-smoke` in the active
// workspace: five lines (API key, API endpoint, gateway path, public-key
// reference, public-key file name), mode 0600, replaced whole by an
// exclusive temporary file, flush, rename and folder flush. Its key comes
// from the keyring, its reference from `sdk-access.v1.json` of the profile
// store or, once, from the smoke file written before; the profile store's
// lock is tried, never waited for, and held only around each read and the
// one write-back.
//
// Programs (curl, the Python interpreter, the kit's validator) run through the
// platform's child-process runner from fixed paths given by `SdkSettings`,
// never through a shell or PATH. Every operation blocks; callers run them on
// the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_lock.h"
#include "core/json.h"
#include "stores/keychain_store.h"
#include "stores/profile_store.h"

namespace pavo {

enum class SdkError : std::uint8_t {
  sdk_workspace_home_unavailable,
  sdk_install_parent_unavailable,
  sdk_install_parent_invalid,
  sdk_workspace_missing,
  sdk_workspace_invalid,
  sdk_active_state_unavailable,
  sdk_active_state_invalid,
  sdk_install_lock_unavailable,
  sdk_install_busy,
  sdk_download_unavailable,
  sdk_release_manifest_unavailable,
  sdk_release_manifest_invalid,
  sdk_download_failed,
  sdk_download_invalid,
  sdk_install_unavailable,
  sdk_python_missing,
  sdk_archive_invalid,
  sdk_cli_missing,
  sdk_verification_failed,
  sdk_install_commit_failed,
  // The smoke environment's own codes.
  sdk_profile_unavailable,
  sdk_access_metadata_unavailable,
  sdk_access_metadata_missing,
  sdk_access_metadata_invalid,
  sdk_credential_id_invalid,
  sdk_public_key_ref_invalid,
  sdk_smoke_env_existing_invalid,
  sdk_api_key_unavailable,
  sdk_profile_invalid,
  sdk_api_key_env_invalid,
  sdk_api_access_directory_invalid,
  sdk_smoke_env_unavailable,
  // Install, rollback, tools and editors.
  sdk_workspace_conflict,
  sdk_install_verification_failed,
  sdk_rollback_unavailable,
  sdk_tool_unsupported,
  sdk_homebrew_install_manual_required,
  sdk_homebrew_required,
  sdk_tool_install_failed,
  sdk_tool_verification_failed,
  sdk_editor_not_installed,
  sdk_editor_launch_failed,
};

std::string_view code(SdkError error);

// A failure of the smoke environment: the kit's own code, or the keyring's
// code passed on unchanged.
struct SmokeEnvError {
  std::variant<SdkError, KeychainError> cause;

  SmokeEnvError(SdkError error) : cause(error) {}       // NOLINT(google-explicit-constructor)
  SmokeEnvError(KeychainError error) : cause(error) {}  // NOLINT(google-explicit-constructor)
  bool operator==(const SmokeEnvError&) const = default;
};

std::string_view code(const SmokeEnvError& error);

// What the build fixes and a test build replaces: the programs the kit runs
// and where its releases come from. `from_build` gives the configured values.
struct SdkSettings {
  std::filesystem::path curl;
  // Tried in order by `first_executable`.
  std::vector<std::filesystem::path> interpreter_candidates;
  // "https://" and the download host, without a trailing slash.
  std::string download_origin;
  // Expected SHA-256 of the install release's archive (hex, either case).
  std::string install_archive_sha256;
  // Makes the key pair and derives its public key.
  std::filesystem::path openssl;
  // The developer platform's API endpoint written into the smoke
  // environment: "https://" and the hosted page's host, no path, no
  // trailing slash.
  std::string api_base_url;
  // The tool table's places, each tried in order (python3 is looked for at
  // the interpreter candidates). A path beginning with "~/" is taken below
  // HOME; without a HOME it is skipped.
  std::vector<std::filesystem::path> homebrew_candidates;
  std::vector<std::filesystem::path> bash_candidates;
  std::vector<std::filesystem::path> openssl_candidates;
  // Each editor's own launchers, tried in order.
  std::vector<std::filesystem::path> vscode_launchers;
  std::vector<std::filesystem::path> vscodium_launchers;

  static SdkSettings from_build();
};

inline constexpr std::string_view kSdkInstallParentName = "z88-extension-school";
inline constexpr std::string_view kSdkActiveStateFile = ".pavo-sdk-active.json";
inline constexpr std::string_view kSdkInstallLockFile = ".pavo-sdk-install.lock";
// A release root name is this prefix and 1 to 32 digits or dots.
inline constexpr std::string_view kSdkReleaseRootPrefix = "z88-extension-sdk-template-v";
// The release root name without its version text.
inline constexpr std::string_view kSdkReleaseNamePrefix = "z88-extension-sdk-template-";
// The workspace assumed when no active state exists.
inline constexpr std::string_view kSdkFallbackRoot = "z88-extension-sdk-template-v0.1";
// The release the install command installs, and its archive's path.
inline constexpr std::string_view kSdkInstallRoot = "z88-extension-sdk-template-v0.2";
inline constexpr std::string_view kSdkInstallArchivePath = "/downloads/z88-extension-sdk-template-v0.2.zip";
inline constexpr std::string_view kSdkReleaseManifestPath = "/downloads/z88-extension-sdk-release.json";
inline constexpr std::size_t kSdkReleaseManifestLimit = 65536;
// Bound of an archive download and of an unpacked release's declared size.
inline constexpr std::uint64_t kSdkMaxReleaseBytes = 536870912;

struct SdkInstallParent {
  std::filesystem::path home;    // canonical HOME
  std::filesystem::path parent;  // home / z88-extension-school, canonical
};

struct SdkActiveState {
  std::uint8_t schema_version = 1;
  std::string active_root;
  std::optional<std::string> previous_root;  // the root a rollback makes active
};

struct SdkReleaseManifest {
  std::uint8_t schema_version = 1;
  std::string product;
  std::string version;
  std::string root;
  std::string archive;
  std::string archive_sha256;
};

// The smoke environment: its folder and file in the workspace, what an old
// file may hold, the reference's length limit, and the fixed lines.
inline constexpr std::string_view kSmokeEnvDir = "api-access";
inline constexpr std::string_view kSmokeEnvFile = ".env.staging-smoke";
inline constexpr std::size_t kSmokeEnvLimit = 16384;
inline constexpr std::size_t kSmokePublicKeyRefLimit = 512;
inline constexpr std::string_view kSmokeApiGateway = "/api/z88/llm";
inline constexpr std::string_view kSmokePublicKeyFile = "developer_api_public_key.export.pem";

// What the smoke environment takes from the access state.
struct SdkStoredAccess {
  std::string credential_id;
  std::string public_key_ref;
};

// (major, minor, patch).
using SdkVersion = std::array<std::uint64_t, 3>;

// Where the active release stands against the release manifest.
struct SdkLifecycleStatus {
  std::uint8_t version = 1;
  std::optional<std::string> installed_version;  // "v0.2" of the active root's name
  std::string available_version;                 // the manifest's version
  std::string state;                             // "not_installed", "current", "update_available"
  bool can_rollback = false;
};

// One piece of the active workspace: id "sdk", "workspace", "cli" or
// "verification"; state "ready", "missing" or "error".
struct SdkInstallItem {
  std::string id;
  std::string state;
};

struct SdkInstallStatus {
  std::uint8_t version = 1;
  std::vector<SdkInstallItem> items;  // always the four ids, in that order
};

// One tool of the system check: id "homebrew", "bash", "python3" or
// "openssl"; state "ready" (with the probe's version line), "missing" or
// "error".
struct SdkToolStatus {
  std::string id;
  std::string state;
  std::optional<std::string> version;
};

struct SdkSystemCheck {
  std::uint8_t version = 1;
  std::vector<SdkToolStatus> tools;  // always the four tools, in table order
};

enum class SdkEditor : std::uint8_t { vscode, vscodium };

namespace sdk_runtime {

// `z88-extension-sdk-template-v` and 1 to 32 digits or dots (29 to 60 bytes).
bool valid_release_root_name(std::string_view name);

// The install parent below the canonical HOME, created (0700) when missing.
// It must be a real folder, a direct child of the home and canonical.
std::expected<SdkInstallParent, SdkError> install_parent();

// The canonical path of the active workspace: the active state's root, or
// the fallback root without a state. It must be a real folder directly in the
// install parent with the three marker files. Creates nothing.
std::expected<std::filesystem::path, SdkError> sdk_workspace();

// The active workspace's folder name; nothing when no workspace is installed
// or its name is not UTF-8.
std::expected<std::optional<std::string>, SdkError> current_root();

// Nothing when the install parent holds no active state file.
std::expected<std::optional<SdkActiveState>, SdkError> read_active_state(const std::filesystem::path& parent);
std::expected<void, SdkError> write_active_state(const std::filesystem::path& parent, const SdkActiveState& state);

// The exclusive, non-blocking install lock in the install parent, held until
// the returned object goes away. A held lock answers sdk_install_busy at once.
// Taking it removes the temporary files and folders that runs which died half
// way left in the install parent (never those of a live fetch or write);
// one that cannot be removed answers sdk_install_parent_unavailable, and the
// lock is not kept.
std::expected<files::FileLock, SdkError> take_install_lock(const std::filesystem::path& parent);

// The canonical path of the first candidate that is (after following links)
// a regular file with an execute bit.
std::optional<std::filesystem::path> first_executable(std::span<const std::filesystem::path> candidates);

// A regular file (not a link) with at least one execute bit.
bool executable_file(const std::filesystem::path& path);

// "v" and one to three dot-separated decimal parts, each fitting 64 bits;
// missing parts count as 0.
std::optional<SdkVersion> version_tuple(std::string_view text);

// Nothing when every rule holds, else sdk_release_manifest_invalid.
std::expected<void, SdkError> validate_release_manifest(const SdkReleaseManifest& manifest);

// Downloads the release manifest with curl into the install parent, reads it
// (at most 65,536 bytes), removes it and checks it.
std::expected<SdkReleaseManifest, SdkError> fetch_release_manifest(const SdkSettings& settings,
                                                                   const std::filesystem::path& parent);

// Lowercase hex SHA-256 of a file, read 64 KiB at a time.
std::expected<std::string, SdkError> sha256_file(const std::filesystem::path& path);

// The archive file and stage folder of one download in the install parent.
// Dropping it removes both, whatever they hold; failures to remove are
// ignored. Created only by `create`, which makes the stage folder 0700.
class InstallScratch {
 public:
  static std::expected<InstallScratch, SdkError> create(const std::filesystem::path& parent);
  InstallScratch(InstallScratch&& other) noexcept;
  InstallScratch& operator=(InstallScratch&&) = delete;
  InstallScratch(const InstallScratch&) = delete;
  InstallScratch& operator=(const InstallScratch&) = delete;
  ~InstallScratch();

  const std::filesystem::path& archive() const { return archive_; }
  const std::filesystem::path& stage() const { return stage_; }

 private:
  InstallScratch(std::filesystem::path archive, std::filesystem::path stage)
      : archive_(std::move(archive)), stage_(std::move(stage)) {}
  std::filesystem::path archive_;
  std::filesystem::path stage_;
};

// Brings release root `root` (a release root name) into the install parent:
// stage folder, archive download from `url_path` on the download endpoint,
// size and digest check against `expected_sha256`, extraction by the
// interpreter, `verify_sdk_tree`, rename into place. On any failure the
// archive and stage folder are gone and the install parent is as before.
std::expected<void, SdkError> download_and_unpack(const SdkSettings& settings, const std::filesystem::path& parent,
                                                  std::string_view root, std::string_view url_path,
                                                  std::string_view expected_sha256);

// The release tree requirements on `release_root`, then the kit's validator
// ("execution-space/engine/local_engine.py validate") run in it.
std::expected<void, SdkError> verify_sdk_tree(const SdkSettings& settings, const std::filesystem::path& release_root);

// 1 to 512 ASCII letters, digits, "-", ".", "/", ":" or "_".
bool valid_smoke_public_key_ref(std::string_view text);
// 1 to 4,096 ASCII letters, digits, "-", ".", "/", ":" or "_".
bool valid_smoke_api_key(std::string_view text);

// Every string under a key "public_key_ref", at any depth (arrays too),
// sorted, without duplicates.
std::vector<std::string> collect_public_key_refs(const json::Json& document);

// The reference of an old smoke file's text: its lines
// "Z88_PUBLIC_KEY_REF=<value>" must name exactly one distinct value that
// meets the reference rule. Text that is not UTF-8 answers
// sdk_smoke_env_existing_invalid, any other fault sdk_public_key_ref_invalid.
std::expected<std::string, SdkError> smoke_env_public_key_ref(std::string_view text);
// The same read from the active workspace's smoke file, which must be a
// private regular file of the user (not a link) of 1 to 16,384 bytes.
std::expected<std::string, SdkError> existing_smoke_env_public_key_ref();

// Sets the top-level `public_key_ref` of the access state document read as
// `original` and writes the document (canonical JSON) in one transaction,
// only while the file still holds exactly `original`: a store or clear that
// landed since the read is kept and the answer is
// sdk_access_metadata_unavailable.
std::expected<void, SdkError> write_back_public_key_ref(const ProfileStore& store, json::Json document,
                                                        std::string_view original, std::string_view reference);

// The credential id and the public-key reference from the access state.
// When the state's `public_key_ref` is null, the reference comes from the
// old smoke file and is written back into the state, but only when the
// state's own reader accepts it and the file is unchanged since it was read.
std::expected<SdkStoredAccess, SdkError> stored_sdk_access();

// Writes the five lines into the workspace's `api-access` folder (never
// created here), replacing an existing smoke file only when it is a private
// regular file of the user.
std::expected<void, SdkError> materialize_smoke_env(const SdkSettings& settings, std::string_view api_key,
                                                    std::string_view public_key_ref);

// The whole step: access state, API key from the keyring (falling back to
// the key under the active connector profile's id when the credential id has
// none), then the write. The key is held only in wiped buffers.
std::expected<void, SmokeEnvError> materialize_current_smoke_env(const SdkSettings& settings,
                                                                 const NativeKeychain& keychain);

// The Python text that checks and unpacks an archive; arguments: archive,
// destination folder, expected root name, maximum total size.
std::string_view extraction_script();

// ---- Install, update, rollback and the two reports ----------------------
// Install and the changing part of update hold the install lock; a second
// one answers sdk_install_busy at once. Rollback takes no lock. Each ends by
// rewriting the smoke environment, whose codes it passes on.

// Makes the install root (kSdkInstallRoot, checked against the build's
// digest) active, the former workspace its previous root, and answers the
// install status, which must be ready throughout
// (else sdk_install_verification_failed).
std::expected<SdkInstallStatus, SmokeEnvError> install_sdk(const SdkSettings& settings,
                                                           const NativeKeychain& keychain);
// Activates the manifest's release when it is newer than the installed one
// (or nothing is installed); an installed version equal or newer changes
// nothing and takes no lock.
std::expected<SdkLifecycleStatus, SmokeEnvError> update_sdk(const SdkSettings& settings,
                                                            const NativeKeychain& keychain);
// Swaps the active and the previous root after checking the previous one's
// tree; sdk_rollback_unavailable without a previous root.
std::expected<SdkLifecycleStatus, SmokeEnvError> rollback_sdk(const SdkSettings& settings,
                                                              const NativeKeychain& keychain);

// Fetches the release manifest (so it needs the network) and compares.
std::expected<SdkLifecycleStatus, SdkError> lifecycle_status(const SdkSettings& settings);
// The active workspace piece by piece, without the network; every failure
// becomes an item state. May run the kit's validator.
SdkInstallStatus sdk_install_status(const SdkSettings& settings);

// ---- Tools ----------------------------------------------------------------

// The four tools, probed one after the other; never fails.
SdkSystemCheck system_check(const SdkSettings& settings);
// The first executable candidate, run by its canonical path with the one
// probe argument; its version line is the first line of standard output
// (of standard error when the output is empty), trimmed, 1 to 200 bytes
// without control characters.
SdkToolStatus check_tool(std::string_view id, std::span<const std::filesystem::path> candidates,
                         std::string_view probe);
// Installs a tool that is not ready with Homebrew ("install" and its
// formula, HOMEBREW_NO_AUTO_UPDATE=1, output discarded) and checks again.
// The name must be one of the four ids exactly; Homebrew is never installed.
std::expected<SdkSystemCheck, SdkError> install_tool(const SdkSettings& settings, std::string_view tool);

// ---- Editor -----------------------------------------------------------------

// Exact, case-sensitive: "vscode" or "vscodium".
std::optional<SdkEditor> editor_choice(std::string_view editor);
// Runs the editor's first launcher found with the active workspace's
// absolute path (standard streams on the null device) and waits for it.
// The smoke environment is refreshed first; its failure does not stop the
// launch.
std::expected<void, SmokeEnvError> open_workspace(const SdkSettings& settings, const NativeKeychain& keychain,
                                                  SdkEditor editor);

// The records as compact JSON in field order.
json::OrderedJson to_json(const SdkLifecycleStatus& status);
json::OrderedJson to_json(const SdkInstallStatus& status);
json::OrderedJson to_json(const SdkSystemCheck& check);

}  // namespace sdk_runtime
}  // namespace pavo
