#include "stores/connect_profile.h"
#include "core/build_values.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace fs = std::filesystem;
using pavo::KeychainReference;
using pavo::LockedProfiles;
using pavo::Profile;
using pavo::ProfileError;
using pavo::ProfileStore;
using pavo::StoredProfile;

namespace {

const std::string kService = std::string(PAVO_APP_IDENTIFIER) + ".connect";
const std::string kProfileId = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kOtherId = "fedcba98-7654-3210-fedc-ba9876543210";
const std::string kTunnel = "tunnel_0123456789abcdef0123456789abcdef";

Profile sample(const std::string& id = kProfileId) {
  auto profile = Profile::create(id, "org_1", "ws-2", kTunnel);
  EXPECT_TRUE(profile.has_value());
  return profile.value_or(Profile{});
}

// The exact stored form of revision `revision` of `sample()`.
std::string stored_text(const std::string& revision = "1", const std::string& schema = "1") {
  return R"({"schema_version":)" + schema + R"(,"revision":)" + revision +
         R"(,"profile":{"profile_id":")" + kProfileId +
         R"(","organization_id":"org_1","workspace_id":"ws-2","tunnel_id":")" + kTunnel +
         R"(","keychain":{"service":")" + kService + R"(","account":"profile:)" + kProfileId + R"("}}})";
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ConnectProfileTest : public ::testing::Test {
 protected:
  fs::path profiles() const { return home_.path() / ".corvana/pavo-connect/profiles"; }

  ProfileStore open() {
    auto store = ProfileStore::for_current_user();
    if (!store) ADD_FAILURE() << pavo::code(store.error());
    return std::move(store.value());
  }

  void put(std::string_view name, std::string_view bytes) {
    const fs::path path = profiles() / std::string(name);
    pavo::testing::write_file(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  std::expected<StoredProfile, ProfileError> save(const ProfileStore& store, const Profile& profile,
                                                  std::optional<std::uint64_t> expected) {
    return store.transaction([&](LockedProfiles& locked) { return locked.save(profile, expected); });
  }

  pavo::testing::TempHome home_;
};

TEST_F(ConnectProfileTest, CreateDerivesTheCredentialReference) {
  auto profile = Profile::create(kProfileId, "org_1", "ws-2", kTunnel);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->profile_id, kProfileId);
  EXPECT_EQ(profile->organization_id, "org_1");
  EXPECT_EQ(profile->workspace_id, "ws-2");
  EXPECT_EQ(profile->tunnel_id, kTunnel);
  EXPECT_EQ(profile->keychain, (KeychainReference{kService, "profile:" + kProfileId}));
  EXPECT_EQ(KeychainReference::service_name(), kService);
  EXPECT_TRUE(profile->validate().has_value());
}

TEST_F(ConnectProfileTest, CreateRefusesFieldsThatBreakTheirRules) {
  struct Case {
    const char* what;
    std::string id, org, workspace, tunnel;
    bool ok;
  };
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"any digits at version and variant", "00000000-0000-0000-0000-000000000000", "o", "w", kTunnel, true},
      {"uppercase id", "0123ABCD-4567-89ef-0123-456789abcdef", "o", "w", kTunnel, false},
      {"dash moved", "0123abc-d4567-89ef-0123-456789abcdef", "o", "w", kTunnel, false},
      {"id one short", kProfileId.substr(1), "o", "w", kTunnel, false},
      {"id one long", kProfileId + "0", "o", "w", kTunnel, false},
      {"id braces", "{123abcd-4567-89ef-0123-456789abcdef", "o", "w", kTunnel, false},
      {"org of 128 bytes", kProfileId, std::string(128, 'A'), "w", kTunnel, true},
      {"org of 129 bytes", kProfileId, std::string(129, 'A'), "w", kTunnel, false},
      {"org empty", kProfileId, "", "w", kTunnel, false},
      {"org with space", kProfileId, "my org", "w", kTunnel, false},
      {"org with dot", kProfileId, "my.org", "w", kTunnel, false},
      {"org with non-ASCII letter", kProfileId, "caf\xc3\xa9", "w", kTunnel, false},
      {"org with leading space is not trimmed", kProfileId, " org", "w", kTunnel, false},
      {"workspace of 128 bytes", kProfileId, "o", std::string(128, '_'), kTunnel, true},
      {"workspace of 129 bytes", kProfileId, "o", std::string(129, '-'), kTunnel, false},
      {"workspace empty", kProfileId, "o", "", kTunnel, false},
      {"workspace with slash", kProfileId, "o", "a/b", kTunnel, false},
      {"tunnel with 31 hex", kProfileId, "o", "w", "tunnel_" + hex32.substr(1), false},
      {"tunnel with 33 hex", kProfileId, "o", "w", "tunnel_" + hex32 + "0", false},
      {"tunnel with uppercase digit", kProfileId, "o", "w", "tunnel_" + hex32.substr(1) + "A", false},
      {"tunnel with another prefix", kProfileId, "o", "w", "Tunnel_" + hex32, false},
      {"tunnel with non-hex", kProfileId, "o", "w", "tunnel_" + hex32.substr(1) + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = Profile::create(c.id, c.org, c.workspace, c.tunnel);
    EXPECT_EQ(profile.has_value(), c.ok);
    if (!profile) {
      EXPECT_EQ(error_of(profile), ProfileError::profile_invalid);
    }
  }
}

TEST_F(ConnectProfileTest, ValidateRequiresTheDerivedReference) {
  struct Case {
    const char* what;
    KeychainReference keychain;
  };
  const Case cases[] = {
      {"account naming another profile", {kService, "profile:" + kOtherId}},
      {"account of another kind", {kService, "sdk-api-key:" + kProfileId}},
      {"account with uppercase id", {kService, "profile:0123ABCD-4567-89ef-0123-456789abcdef"}},
      {"another service", {"com.example.other.connect", "profile:" + kProfileId}},
      {"empty service", {"", "profile:" + kProfileId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile profile = sample();
    profile.keychain = c.keychain;
    auto valid = profile.validate();
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(error_of(valid), ProfileError::profile_invalid);
  }
}

TEST_F(ConnectProfileTest, SdkReferencesUseTheConnectorService) {
  auto api = KeychainReference::sdk_api_key(kOtherId);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(*api, (KeychainReference{kService, "sdk-api-key:" + kOtherId}));
  auto key = KeychainReference::sdk_private_key(kOtherId);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (KeychainReference{kService, "sdk-private-key:" + kOtherId}));

  for (const std::string bad : {"FEDCBA98-7654-3210-fedc-ba9876543210", "fedcba98-7654-3210-fedc-ba987654321",
                                "fedcba98-7654-3210-fedc_ba9876543210", ""}) {
    SCOPED_TRACE(bad);
    auto a = KeychainReference::sdk_api_key(bad);
    auto p = KeychainReference::sdk_private_key(bad);
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(error_of(a), ProfileError::profile_invalid);
    EXPECT_EQ(error_of(p), ProfileError::profile_invalid);
  }
}

TEST_F(ConnectProfileTest, StoredFormIsCompactInFieldOrder) {
  const StoredProfile stored{1, 1, sample()};
  EXPECT_EQ(pavo::connect_profile::to_text(stored), stored_text());
  auto back = pavo::connect_profile::parse(stored_text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, stored);
}

TEST_F(ConnectProfileTest, StoredFileIsReadStrictly) {
  const std::string base = stored_text();
  const std::string max_u64 = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // The nested profile object alone: from its brace to the one before the last.
  const auto profile_start = base.find(R"({"profile_id")");
  const std::string profile_object = base.substr(profile_start, base.size() - profile_start - 1);
  struct Case {
    const char* what;
    std::string text;
    std::optional<ProfileError> expected;
  };
  const std::vector<Case> cases = {
      {"as written", base, std::nullopt},
      {"trailing line feed", base + "\n", std::nullopt},
      {"trailing white space", base + " \t\r\n ", std::nullopt},
      {"keys in another order", R"({"profile":)" + profile_object + R"(,"revision":1,"schema_version":1})",
       std::nullopt},
      {"largest revision", stored_text(max_u64), std::nullopt},
      {"trailing form feed", base + "\f", ProfileError::profile_invalid},
      {"trailing text", base + "x", ProfileError::profile_invalid},
      {"second value", base + "{}", ProfileError::profile_invalid},
      {"extra top-level key", replace(base, R"("revision":1,)", R"("revision":1,"note":"x",)"),
       ProfileError::profile_invalid},
      {"extra profile key", replace(base, R"("workspace_id")", R"("extra":1,"workspace_id")"),
       ProfileError::profile_invalid},
      {"extra keychain key", replace(base, R"("account")", R"("label":"","account")"),
       ProfileError::profile_invalid},
      {"repeated key", replace(base, R"("revision":1,)", R"("revision":1,"revision":1,)"),
       ProfileError::profile_invalid},
      {"missing revision", replace(base, R"("revision":1,)", ""), ProfileError::profile_invalid},
      {"missing account", replace(base, R"(,"account":"profile:)" + kProfileId + "\"", ""),
       ProfileError::profile_invalid},
      {"schema version 2", stored_text("1", "2"), ProfileError::profile_version_unsupported},
      {"schema version as text", stored_text("1", "\"1\""), ProfileError::profile_invalid},
      {"schema version beyond 32 bits", stored_text("1", "4294967297"), ProfileError::profile_invalid},
      {"revision 0", stored_text("0"), ProfileError::profile_invalid},
      {"negative revision", stored_text("-1"), ProfileError::profile_invalid},
      {"fractional revision", stored_text("1.0"), ProfileError::profile_invalid},
      {"revision beyond 64 bits", stored_text("18446744073709551616"), ProfileError::profile_invalid},
      {"profile not an object", R"({"schema_version":1,"revision":1,"profile":[]})",
       ProfileError::profile_invalid},
      {"uppercase profile id", replace(base, R"("profile_id":"0123abcd)", R"("profile_id":"0123ABCD)"),
       ProfileError::profile_invalid},
      {"account naming another profile", replace(base, "\"profile:" + kProfileId, "\"profile:" + kOtherId),
       ProfileError::profile_invalid},
      {"not an object", "[]", ProfileError::profile_invalid},
      {"empty", "", ProfileError::profile_invalid},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(pavo::kActiveProfileFile, c.text);
    auto read = store.read();
    if (c.expected) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(error_of(read), *c.expected) << pavo::code(error_of(read));
    } else {
      ASSERT_TRUE(read.has_value()) << pavo::code(read.error());
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->profile, sample());
    }
  }
}

TEST_F(ConnectProfileTest, ReadObeysTheFileLimitAndChecks) {
  auto store = open();
  auto nothing = store.read();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  // Padding after the value is allowed, so the limit itself decides.
  std::string exact = stored_text();
  exact.resize(pavo::kActiveProfileLimit, ' ');
  put(pavo::kActiveProfileFile, exact);
  auto at_limit = store.read();
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_TRUE(at_limit->has_value());

  put(pavo::kActiveProfileFile, exact + " ");
  auto over = store.read();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error_of(over), ProfileError::profile_invalid);

  ASSERT_EQ(::chmod((profiles() / std::string(pavo::kActiveProfileFile)).c_str(), 0640), 0);
  auto open_file = store.read();
  ASSERT_FALSE(open_file.has_value());
  EXPECT_EQ(error_of(open_file), ProfileError::profile_permissions_invalid);
}

TEST_F(ConnectProfileTest, SaveChecksTheExpectedRevision) {
  auto store = open();
  const fs::path file = profiles() / std::string(pavo::kActiveProfileFile);

  auto first_with = save(store, sample(), 1);
  ASSERT_FALSE(first_with.has_value());
  EXPECT_EQ(error_of(first_with), ProfileError::profile_revision_conflict);
  EXPECT_FALSE(fs::exists(file));

  auto first = save(store, sample(), std::nullopt);
  ASSERT_TRUE(first.has_value()) << pavo::code(first.error());
  EXPECT_EQ(*first, (StoredProfile{1, 1, sample()}));
  EXPECT_EQ(pavo::testing::read_file(file), stored_text("1"));

  const Profile moved = sample(kOtherId);
  for (std::optional<std::uint64_t> wrong : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                             std::optional<std::uint64_t>(2)}) {
    auto conflict = save(store, moved, wrong);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(error_of(conflict), ProfileError::profile_revision_conflict);
    EXPECT_EQ(pavo::testing::read_file(file), stored_text("1"));
  }

  auto second = save(store, moved, 1);
  ASSERT_TRUE(second.has_value()) << pavo::code(second.error());
  EXPECT_EQ(second->revision, 2u);
  auto read = store.read();
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (StoredProfile{1, 2, moved}));

  Profile broken = moved;
  broken.keychain.account = "profile:" + kProfileId;
  auto invalid = save(store, broken, 2);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(error_of(invalid), ProfileError::profile_invalid);
}

TEST_F(ConnectProfileTest, SaveStopsAtTheLastRevisionAndOnAnUnreadableFile) {
  auto store = open();
  const std::string max_u64 = std::to_string(std::numeric_limits<std::uint64_t>::max());
  put(pavo::kActiveProfileFile, stored_text(max_u64));
  auto at_end = save(store, sample(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(error_of(at_end), ProfileError::profile_revision_conflict);

  // A broken file is never overwritten by a save: the read fails first.
  put(pavo::kActiveProfileFile, stored_text("3", "2"));
  auto unsupported = save(store, sample(), 3);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(error_of(unsupported), ProfileError::profile_version_unsupported);
  EXPECT_EQ(pavo::testing::read_file(profiles() / std::string(pavo::kActiveProfileFile)),
            stored_text("3", "2"));
}

TEST_F(ConnectProfileTest, PendingSetupBlocksLoadUntilCleared) {
  auto store = open();
  auto none = store.load();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save(store, sample(), std::nullopt).has_value());
  for (const std::string pending : {"", "{\"anything\":true}"}) {
    SCOPED_TRACE(pending);
    put(pavo::kPendingSetupFile, pending);
    auto blocked = store.load();
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(error_of(blocked), ProfileError::profile_setup_recovery_required);
  }

  auto cleared = store.transaction([](LockedProfiles& locked) { return locked.clear_pending(); });
  ASSERT_TRUE(cleared.has_value()) << pavo::code(cleared.error());
  EXPECT_FALSE(fs::exists(profiles() / std::string(pavo::kPendingSetupFile)));

  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value()) << pavo::code(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (StoredProfile{1, 1, sample()}));

  // Load takes the lock itself: held elsewhere it answers busy, and it
  // leaves the lock free when it returns.
  {
    auto held = store.lock();
    ASSERT_TRUE(held.has_value());
    auto busy = store.load();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(error_of(busy), ProfileError::profile_store_busy);
  }
  EXPECT_TRUE(store.lock().has_value());
}

TEST_F(ConnectProfileTest, ClearPendingChecksTheFileAndAcceptsAMissingOne) {
  auto store = open();
  auto clear = [&] {
    return store.transaction([](LockedProfiles& locked) { return locked.clear_pending(); });
  };
  EXPECT_TRUE(clear().has_value());

  const fs::path pending = profiles() / std::string(pavo::kPendingSetupFile);
  pavo::testing::TempDir outside;
  pavo::testing::write_file(outside.path() / "record", "x");
  fs::create_symlink(outside.path() / "record", pending);
  auto linked = clear();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(error_of(linked), ProfileError::profile_read_failed);
  EXPECT_TRUE(fs::is_symlink(pending));
  fs::remove(pending);

  put(pavo::kPendingSetupFile, "x");
  ASSERT_EQ(::chmod(pending.c_str(), 0604), 0);
  auto open_file = clear();
  ASSERT_FALSE(open_file.has_value());
  EXPECT_EQ(error_of(open_file), ProfileError::profile_permissions_invalid);
  EXPECT_TRUE(fs::exists(pending));

  auto synced = store.transaction([](LockedProfiles& locked) { return locked.sync(); });
  EXPECT_TRUE(synced.has_value());
}

}  // namespace
