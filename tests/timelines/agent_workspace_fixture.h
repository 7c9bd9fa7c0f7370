// Fixtures of the session-room tests: a temporary home per test, the room
// registry file read and written raw, states and timelines made through the
// real stores, and folder helpers that look at modes and owners.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "states/vellum_state_store.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "timelines/vellum_agent_workspace.h"
#include "timelines/vellum_timeline.h"

namespace pavo::room_test {

namespace fs = std::filesystem;
namespace aw = pavo::vellum_agent_workspace;
namespace tl = pavo::vellum_timeline;
using json::Json;

// A session principal id made from a number: 64 lowercase hex digits.
inline std::string session(int n) { return hash::sha256_hex("session " + std::to_string(n)); }

inline const std::string kProject = "project-a";
inline const std::string kOtherProject = "project-b";

using pavo::testing::error_of;

// Files of a state: path -> (content, executable).
using Files = std::map<std::string, std::pair<std::string, bool>>;

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every regular file below a folder by relative path, with its content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = testing::read_file(entry.path());
  }
  return out;
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ownership tests make files of another user, which needs root; the
    // rest runs for anyone.
    is_root_ = ::geteuid() == 0;
  }

  fs::path per_user() const { return home_.path() / ".corvana" / "pavo-connect"; }
  fs::path profiles() const { return per_user() / "profiles"; }
  fs::path registry_path() const { return profiles() / std::string(kSessionRoomAuthorityFile); }
  fs::path workspaces() const { return per_user() / "agent-workspaces"; }
  fs::path project_folder(const std::string& project) const { return workspaces() / hash::sha256_hex(project); }

  bool has_registry() const { return fs::exists(registry_path()); }
  std::string registry_text() const { return testing::read_file(registry_path()); }
  Json registry_json() const { return Json::parse(registry_text()); }
  ino_t registry_inode() const {
    struct stat st {};
    return ::stat(registry_path().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Writes the registry file as the profile store would keep it.
  void write_registry(std::string_view text) {
    ASSERT_TRUE(ProfileStore::for_current_user().has_value());
    ASSERT_TRUE(files::atomic_write(registry_path(), text, 0600).has_value());
  }

  // The lease of a session in a project from the raw file, or null.
  Json lease_of(const std::string& project, const std::string& principal) const {
    if (!has_registry()) return nullptr;
    const Json registry = registry_json();
    for (const auto& lease : registry["leases"]) {
      if (lease["project_id"] == project && lease["session_principal_id"] == principal) return lease;
    }
    return nullptr;
  }

  // Runs a locked room step inside the profile store's lock.
  template <class Body>
  auto locked(Body&& body) {
    auto store = ProfileStore::for_current_user();
    EXPECT_TRUE(store.has_value());
    auto held = store->lock();
    EXPECT_TRUE(held.has_value());
    const LockedProfiles locked_store(*store);
    return body(locked_store);
  }

  StoredState store(const std::string& project, const Files& files) {
    std::vector<StateFileInput> inputs;
    for (const auto& [path, content] : files) {
      inputs.push_back({path, std::vector<std::uint8_t>(content.first.begin(), content.first.end()),
                        content.second});
    }
    auto stored = vellum_state_store::store_state(project, aw::kCoveragePolicyVersion, inputs);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : code(stored.error()));
    return stored ? *stored : StoredState{};
  }

  TimelineV0 timeline(const std::string& project, const std::string& id, const std::string& root) {
    CreateTimelineInput in{id, project, root, "label " + id, std::nullopt, 1000};
    auto made = tl::create_timeline(in);
    EXPECT_TRUE(made.has_value()) << (made ? "" : code(made.error()));
    return made ? *made : TimelineV0{};
  }

  std::string head_of(const std::string& project, const std::string& id) {
    auto found = tl::get_timeline(project, id);
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->current_state_root : std::string();
  }

  std::int64_t stored_state_count() {
    SQLite::Database db((profiles() / "vellum-states.v1.sqlite3").string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT count(*) FROM vellum_state_manifests");
    st.executeStep();
    return st.getColumn(0).getInt64();
  }

  // Damages every stored blob so that no state verifies.
  void damage_blobs() {
    SQLite::Database db((profiles() / "vellum-states.v1.sqlite3").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE vellum_state_blobs SET content = x'00'");
    db.exec("DELETE FROM vellum_verified_blobs");
    db.exec("DELETE FROM vellum_state_verifications");
  }

  testing::TempHome home_;
  bool is_root_ = false;
};

}  // namespace pavo::room_test
