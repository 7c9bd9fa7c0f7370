/*
 * Joins the layout's folder names onto a given home; the functions build on connect_dir or
 * state_dir, so a change to a parent folder carries over to everything below it.
 */
#include "stores/profile_layout.h"

#include <algorithm>

namespace pavo::profile_layout {

namespace fs = std::filesystem;

fs::path connect_dir(const fs::path& home) { return home / kCorvanaDir / kPavoConnectDir; }
fs::path profiles_dir(const fs::path& home) { return connect_dir(home) / kProfilesDir; }
fs::path policies_dir(const fs::path& home) { return connect_dir(home) / kPoliciesDir; }
fs::path runtime_dir(const fs::path& home) { return connect_dir(home) / kRuntimeDir; }
fs::path state_dir(const fs::path& home) { return connect_dir(home) / kStateDir; }
fs::path agent_workspaces_dir(const fs::path& home) { return connect_dir(home) / kAgentWorkspacesDir; }
fs::path producers_dir(const fs::path& home) { return state_dir(home) / kProducersDir; }

// Compares whole names byte for byte: "target" matches, "Target" and "target2" do not.
bool excluded_folder_name(std::string_view name) {
  return std::find(kExcludedFolderNames.begin(), kExcludedFolderNames.end(), name) != kExcludedFolderNames.end();
}

}  // namespace pavo::profile_layout
