// Where the application keeps its per-user files, and which folders of a
// project it never looks into. Every module that builds a per-user path or
// walks a project folder takes the names from here, so that the profile
// store, the projections, the observation journal, the agent workspaces and
// the folder scans cannot drift apart.
//
// The per-user folder is `.corvana/pavo-connect` in a home the caller
// resolves (the password database's home, or the home a caller's own rule
// gives); the functions below only join names and touch nothing on disk.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace pavo::profile_layout {

// Folder names from the home down.
inline constexpr std::string_view kCorvanaDir = ".corvana";
inline constexpr std::string_view kPavoConnectDir = "pavo-connect";
// Below `pavo-connect`.
inline constexpr std::string_view kProfilesDir = "profiles";        // the profile store and its databases
inline constexpr std::string_view kPoliciesDir = "policies";        // the ignore policy
inline constexpr std::string_view kRuntimeDir = "runtime";          // the page's projections
inline constexpr std::string_view kStateDir = "state";              // producer state
inline constexpr std::string_view kAgentWorkspacesDir = "agent-workspaces";
// Below `state`: one folder per project with the workspace producer's journal.
inline constexpr std::string_view kProducersDir = "vellum-producers";

// <home>/.corvana/pavo-connect
std::filesystem::path connect_dir(const std::filesystem::path& home);
// <home>/.corvana/pavo-connect/<profiles|policies|runtime|state|agent-workspaces>
std::filesystem::path profiles_dir(const std::filesystem::path& home);
std::filesystem::path policies_dir(const std::filesystem::path& home);
std::filesystem::path runtime_dir(const std::filesystem::path& home);
std::filesystem::path state_dir(const std::filesystem::path& home);
std::filesystem::path agent_workspaces_dir(const std::filesystem::path& home);
// <home>/.corvana/pavo-connect/state/vellum-producers
std::filesystem::path producers_dir(const std::filesystem::path& home);

// What a capture of a project folder covers: regular files, no links, and
// nothing below a folder named as one of the excluded folders (version
// control, dependencies, build output), wherever it sits. The folder scan,
// the watcher and the isolated workspaces all follow it, and every state
// records the version, so states taken under one policy compare with each
// other. A change to the list is a new version.
inline constexpr std::string_view kCoveragePolicyVersion =
    "workspace_v0_regular_files_no_symlink_excludes_vcs_deps_build_cache";
inline constexpr std::array<std::string_view, 4> kExcludedFolderNames = {".git", ".next", "target", "node_modules"};

// True when a folder of this name is never walked, watched or captured.
bool excluded_folder_name(std::string_view name);

}  // namespace pavo::profile_layout
