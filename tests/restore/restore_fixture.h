// The set-up of the restore execution, history and shared-operation tests:
// the state commands' fixture (temporary home with HOME pointed at it, a
// project folder mapped by the runtime projection, a headless application,
// the watcher registry, raw database readers), plus an active connector
// profile with a write grant of the project folder, states stored in the
// real state store, and journal records brought to the status a test needs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../states_commands/state_commands_fixture.h"
#include "restore/vellum_restore.h"
#include "restore/vellum_restore_commands.h"
#include "restore_test_support.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "writes/write_authorization.h"

namespace pavo::restore_test {

namespace fs = std::filesystem;
namespace wa = write_authorization;

// A command outcome's error code, or "<no error>", for comparing in one line.
template <class T>
std::string code_of(const vellum_restore_commands::CommandOutcome<T>& outcome) {
  return outcome ? std::string("<no error>") : outcome.error();
}

inline constexpr const char* kProfile = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
inline const std::vector<WriteRight> kAllRights = {WriteRight::code_edit, WriteRight::create_file,
                                                   WriteRight::delete_file, WriteRight::mkdir};

// A file as the folder or a state holds it.
struct FileSpec {
  std::string path;
  std::string bytes;
  bool executable = false;
};

class RestoreFixture : public state_commands_test::StateCommandsTest {
 protected:
  void SetUp() override {
    StateCommandsTest::SetUp();
    auto store = ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto profile = Profile::create(kProfile, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
  }

  void grant(const std::vector<WriteRight>& rights = kAllRights) {
    auto receipt = wa::activate(kProfile, kProject, root_.string(), rights);
    ASSERT_TRUE(receipt.has_value()) << code(receipt.error());
  }

  // Stores the files as a state of the project; answers its root.
  std::string store_files(const std::vector<FileSpec>& files, const std::string& project = kProject) {
    std::vector<StateFileInput> inputs;
    for (const auto& f : files) inputs.push_back({f.path, bytes_of(f.bytes), f.executable});
    auto stored = vellum_state_store::store_state(project, kPolicy, inputs);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : code(stored.error()));
    return stored ? stored->state_root : std::string();
  }

  void put_all(const std::vector<FileSpec>& files) {
    for (const auto& f : files) put(f.path, f.bytes, f.executable);
  }

  // A plan from the given current files to a stored target state, recorded
  // in the journal and moved to `status` (PREVIEWED, AUTHORIZED or
  // BEFORE_STATE_CAPTURED).
  RestoreTransactionRecord prepared(const std::vector<FileSpec>& current_files, const std::vector<FileSpec>& target,
                                    Status status = Status::BEFORE_STATE_CAPTURED,
                                    RestoreScope scope = RestoreScope::FULL,
                                    const std::vector<std::string>& selected = {}) {
    const std::string target_root = store_files(target);
    const std::string before_root = store_files(current_files);
    auto manifest = vellum_state_store::state_manifest(kProject, target_root);
    EXPECT_TRUE(manifest.has_value());
    if (!manifest) return {};
    std::vector<StateFileInput> current;
    std::vector<StateManifestEntry> current_entries;
    for (const auto& f : current_files) {
      current.push_back({f.path, bytes_of(f.bytes), f.executable});
      current_entries.push_back(current_entry(current.back()));
    }
    auto plan = vr::build_restore_plan_from_manifests(kProject, target_root, kPolicy, kPolicy, kCheckpoint,
                                                      before_root, current_entries, manifest->entries, scope,
                                                      selected, paths_of(current));
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : code(plan.error()));
    if (!plan) return {};
    auto record = vr::begin_restore_transaction(*plan);
    EXPECT_TRUE(record.has_value());
    for (Status next : {Status::AUTHORIZED, Status::BEFORE_STATE_CAPTURED}) {
      if (static_cast<int>(next) > static_cast<int>(status)) break;
      record = vr::transition_restore_transaction(kProject, plan->plan_hash, next);
      EXPECT_TRUE(record.has_value());
    }
    return record ? *record : RestoreTransactionRecord{};
  }

  std::optional<RestoreTransactionRecord> journal_record(const std::string& project = kProject) {
    auto loaded = vr::load_restore_transaction(project);
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  fs::path journal_path() const { return profiles() / "vellum-restore.v0.json"; }

  // Every regular file below the project folder with its bytes and whether
  // it is executable; folders as "<path>/".
  std::map<std::string, std::pair<std::string, bool>> folder() const {
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string rel = fs::relative(entry.path(), root_).generic_string();
      if (entry.is_directory()) {
        out[rel + "/"] = {"", false};
      } else {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        out[rel] = {testing::read_file(entry.path()), (st.st_mode & 0111) != 0};
      }
    }
    return out;
  }
};

}  // namespace pavo::restore_test
