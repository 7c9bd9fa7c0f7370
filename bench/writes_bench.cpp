// The grant check that a restore asks before every operation: 5,000 checks
// against an unchanged store, each reading the active profile and the
// registry under the store lock, against the same 5,000 through one run's
// cache (one read, then a status query of each file per check). A registry
// of 200 grants stands for a user with many projects. Runs in a temporary
// home; prints the total and the time per check of each.
#include <chrono>
#include <cstdio>
#include <string>

#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "test_support.h"
#include "writes/write_authorization.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wa = pavo::write_authorization;

constexpr int kChecks = 5000;
constexpr int kGrants = 200;
constexpr const char* kProfileId = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";

bool seed() {
  auto store = pavo::ProfileStore::for_current_user();
  if (!store) return false;
  auto profile = pavo::Profile::create(kProfileId, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
  if (!profile) return false;
  auto saved = store->transaction([&](pavo::LockedProfiles& locked) { return locked.save(*profile, std::nullopt); });
  if (!saved) return false;
  for (int i = 0; i < kGrants; ++i) {
    const std::string project = "project-" + std::to_string(i);
    if (!wa::activate(kProfileId, project, "/work/" + project, {pavo::WriteRight::code_edit, pavo::WriteRight::mkdir}))
      return false;
  }
  return true;
}

template <class Check>
bool report(const char* label, Check&& check) {
  const auto start = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    if (!check()) {
      std::printf("%s: check %d failed\n", label, i);
      return false;
    }
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %d checks in %8.1f ms, %7.2f us per check\n", label, kChecks, total * 1e3,
              total * 1e6 / kChecks);
  return true;
}

}  // namespace

int main() {
  pavo::testing::TempHome home;
  if (!seed()) {
    std::printf("setup failed\n");
    return 1;
  }
  const std::string project = "project-" + std::to_string(kGrants / 2);
  const bool uncached = report("without the cache (store read)", [&] {
    return wa::authorize_current_profile_project(project, pavo::WriteRight::code_edit).has_value();
  });
  pavo::GrantCheckCache cache;
  const bool cached = report("with one run's cache", [&] {
    return cache.authorize(project, pavo::WriteRight::code_edit).has_value();
  });
  return uncached && cached ? 0 : 1;
}
