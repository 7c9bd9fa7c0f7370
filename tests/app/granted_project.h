// The project "demo" as the page and the user set it up before a restore,
// switch or merge: the runtime projection's input mapping it to a folder,
// and an active profile with a write grant of every right on that folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/json.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "writes/write_authorization.h"

namespace pavo::testing {

inline constexpr const char* kGrantProfileId = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";

inline json::Json demo_projection(const std::filesystem::path& root) {
  return {{"projects", json::Json::array({{{"project_id", "demo"},
                                           {"display_name", "Demo"},
                                           {"source_type", "directory"},
                                           {"source_path", root.string()}}})},
          {"current_file_snapshots", json::Json::object()}};
}

// Under the HOME of the running test; fatal assertions end only this call.
inline void grant_demo_writes(const std::filesystem::path& root) {
  auto store = ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  auto profile = Profile::create(kGrantProfileId, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
  auto granted = write_authorization::activate(
      kGrantProfileId, "demo", root.string(),
      {WriteRight::code_edit, WriteRight::create_file, WriteRight::delete_file, WriteRight::mkdir});
  ASSERT_TRUE(granted.has_value()) << code(granted.error());
}

}  // namespace pavo::testing
