/*
 * Pins the per-user folder paths, checks that the profile and ignore stores really create their
 * folders there, and checks which folder names count as excluded.
 */
#include "stores/profile_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stores/pavo_ignore.h"
#include "stores/profile_store.h"
#include "test_support.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;

// Compares paths alone, so the home named here need not exist. The producers folder is the one
// that sits a level deeper, inside state.
TEST(ProfileLayout, NamesEveryPerUserFolderBelowOneRoot) {
  const fs::path home = "/home/someone";
  const fs::path root = "/home/someone/.corvana/pavo-connect";
  EXPECT_EQ(profile_layout::connect_dir(home), root);
  EXPECT_EQ(profile_layout::profiles_dir(home), root / "profiles");
  EXPECT_EQ(profile_layout::policies_dir(home), root / "policies");
  EXPECT_EQ(profile_layout::runtime_dir(home), root / "runtime");
  EXPECT_EQ(profile_layout::state_dir(home), root / "state");
  EXPECT_EQ(profile_layout::producers_dir(home), root / "state" / "vellum-producers");
  EXPECT_EQ(profile_layout::agent_workspaces_dir(home), root / "agent-workspaces");
}

// The stores that create their folders put them where the layout says.
TEST(ProfileLayout, TheStoresCreateTheirFoldersWhereTheLayoutSays) {
  testing::TempHome home;
  ASSERT_TRUE(ProfileStore::for_current_user().has_value());
  auto ignore = PavoIgnoreStore::for_current_user();
  ASSERT_TRUE(ignore.has_value());
  // The temporary home may itself be reached through a link, while the store reports its folder at
  // the canonical place; without this the path comparison could fail on spelling alone.
  const fs::path real = fs::canonical(home.path());
  EXPECT_TRUE(fs::is_directory(profile_layout::profiles_dir(real)));
  EXPECT_EQ(ignore->policies_dir(), profile_layout::policies_dir(real));
  EXPECT_TRUE(fs::is_directory(profile_layout::policies_dir(real)));
}

TEST(ProfileLayout, ExcludedFoldersMatchByExactName) {
  for (const char* name : {".git", ".next", "target", "node_modules"}) {
    EXPECT_TRUE(profile_layout::excluded_folder_name(name)) << name;
  }
  // Near misses: other case, a trailing space, a missing dot, a longer name. Matching by prefix
  // would wrongly exclude .gitignore along with .git.
  for (const char* name : {"", ".", "git", ".gitignore", ".git ", "Target", "targets", "node_modules2", "src"}) {
    EXPECT_FALSE(profile_layout::excluded_folder_name(name)) << name;
  }
}

}  // namespace
}  // namespace pavo
