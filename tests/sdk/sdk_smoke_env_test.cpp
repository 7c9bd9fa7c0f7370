// The smoke environment: the five lines byte for byte, where its reference
// and key come from, and the checks that leave an old file untouched.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/sdk_credentials.h"
#include "sdk/sdk_runtime.h"
#include "sdk_fixture.h"
#include "stores/connect_profile.h"

namespace pavo::sdk_testing {
namespace {

namespace sr = sdk_runtime;
using ::testing::ElementsAre;

// Serves as the id of a connector profile that differs from the credential id kId, and in one test
// as both, to bring the two into conflict.
constexpr const char* kProfileId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The reference is pasted in as raw JSON, so callers bring their own quotes: "pk-1" with quotes
// gives a string, while null or 7 gives a value of another type.
std::string access_with(const std::string& ref_json) {
  return std::string(R"({"schema_version":1,"credential_id":")") + kId +
         R"(","api_key_id":null,"api_key_prefix":null,"public_key_ref":)" + ref_json + "}";
}

// The expected file depends on the key and the reference alone. All five lines end in a line feed,
// the last one included.
std::string smoke_text(const std::string& key, const std::string& ref) {
  return "Z88_API_KEY=" + key +
         "\nZ88_API_BASE_URL=https://api.test.example\nZ88_API_GATEWAY=/api/z88/llm\nZ88_PUBLIC_KEY_REF=" + ref +
         "\nZ88_PUBLIC_KEY_FILE=developer_api_public_key.export.pem\n";
}

class SmokeEnv : public SdkCredentialKit {
 protected:
  // The base fixture is constructed before this initializer runs, so make_workspace can already
  // use its folders, and each test body starts with a workspace in place.
  SmokeEnv() : workspace_(make_workspace()) {}

  fs::path smoke_file() const { return workspace_ / "api-access" / ".env.staging-smoke"; }
  void write_smoke(std::string_view text, mode_t mode = 0600) const {
    testing::write_file(smoke_file(), text);
    // The mode is set in a separate step because a newly created file is subject to the umask. The
    // default of 0600 is what the code under test accepts for an existing file.
    fs::permissions(smoke_file(), fs::perms(mode), fs::perm_options::replace);
  }
  // Writes straight to the backend under the account name "sdk-api-key:" plus the id. No key rule
  // is applied on the way, which lets tests store keys that the reading side must refuse.
  void store_key(const std::string& id, std::string_view key) {
    backend_.put_raw(KeychainReference::service_name(), "sdk-api-key:" + id, key);
  }
  // Turning the result into a string makes a failed comparison print the error code itself.
  std::string run() {
    auto done = sr::materialize_current_smoke_env(settings_, keychain_);
    return done ? "ok" : std::string(code(done.error()));
  }

  fs::path workspace_;
};

TEST_F(SmokeEnv, FiveLinesByteForByteInAPrivateFileReplacedWhole) {
  write_access(access_with(R"("pk-1")"));
  store_key(kId, api_key());
  // The old file holds no reference, and none is needed since the access file supplies one. It
  // must still pass the checks for an existing target before it is replaced.
  write_smoke("OLD=1\n");
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key(), "pk-1"));
  EXPECT_EQ(mode_of(smoke_file()), 0600u);
  EXPECT_THAT(names_in(workspace_ / "api-access"), ElementsAre(".env.staging-smoke"));
  // The access file already names a reference, so nothing is written back and its bytes stay the
  // same.
  EXPECT_EQ(read_access(), access_with(R"("pk-1")"));

  // Any key the rule allows, "/" included, and a reference of 512 bytes.
  const std::string ref(512, 'r');
  write_access(access_with("\"" + ref + "\""));
  store_key(kId, "k/e:y.-_1");
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text("k/e:y.-_1", ref));
  // One more byte makes 513, just over the limit that the run above has reached and passed.
  write_access(access_with("\"" + ref + "r\""));
  EXPECT_EQ(run(), "sdk_public_key_ref_invalid");
}

TEST_F(SmokeEnv, NullReferenceIsTakenFromTheOldFileAndStoredOnce) {
  // The members are deliberately not in alphabetical order here, so the sorted text expected below
  // proves that the document was written anew.
  const std::string before = std::string(R"({"schema_version":1,"credential_id":")") + kId +
                             R"(","public_key_ref":null,"api_key_prefix":null,"api_key_id":null})";
  write_access(before);
  store_key(kId, api_key());
  // Two equal references count as one, and the carriage return before a line feed is not part of
  // the value: the line ending in CRLF and the one ending in LF both give from-old.
  write_smoke("Z88_API_KEY=old\r\nZ88_PUBLIC_KEY_REF=from-old\r\nZ88_PUBLIC_KEY_REF=from-old\n");
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key(), "from-old"));
  // Keys in bytewise order, the other members as they were; the credentials
  // module reads it.
  EXPECT_EQ(read_access(), std::string(R"({"api_key_id":null,"api_key_prefix":null,"credential_id":")") + kId +
                               R"(","public_key_ref":"from-old","schema_version":1})");
  EXPECT_EQ(sdk_credentials::credential_status(keychain_)->public_key_ref, "from-old");
  // From now on the state is the source; the old file is not consulted.
  write_smoke("Z88_PUBLIC_KEY_REF=other\n");
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key(), "from-old"));
}

// Both references are good enough for the smoke file, whose limit is 512 bytes, but not for the
// stricter reader of the access file. Storing them would make that file unreadable to the
// credentials module, so it keeps its null, and the next run has to take the reference from the
// smoke file again.
TEST_F(SmokeEnv, ReferenceTheAccessReaderWouldRefuseNeverReachesTheAccessFile) {
  for (const std::string& ref : {std::string("https://keys.example/pk/1"), std::string(300, 'r')}) {
    SCOPED_TRACE(ref);
    write_access(access_with("null"));
    store_key(kId, api_key());
    write_smoke("Z88_PUBLIC_KEY_REF=" + ref + "\n");
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key(), ref));
    EXPECT_EQ(read_access(), access_with("null"));
    EXPECT_TRUE(sdk_credentials::credential_status(keychain_));
  }
}

TEST_F(SmokeEnv, ReferenceSourcesThatFail) {
  store_key(kId, api_key());
  struct Case {
    const char* name;
    std::string access;
    // No value means that there is no old file, while an empty string means a file of zero bytes.
    // The two lead to different codes below.
    std::optional<std::string> old_file;
    const char* code;
  };
  // In the upper-case row, the text before the id is 37 bytes long, so position 37 is the id's
  // first character. In the oversized row, a line of 21 bytes plus 16,384 marks gives 16,405
  // bytes; the reference in it is well formed, so the size alone is at fault.
  const std::vector<Case> cases = {
      {"member absent", std::string(R"({"schema_version":1,"credential_id":")") + kId + R"("})", "Z88_PUBLIC_KEY_REF=a\n",
       "sdk_public_key_ref_invalid"},
      {"member a number", access_with("7"), "Z88_PUBLIC_KEY_REF=a\n", "sdk_public_key_ref_invalid"},
      {"no old file", access_with("null"), std::nullopt, "sdk_public_key_ref_invalid"},
      {"two references in the old file", access_with("null"), "Z88_PUBLIC_KEY_REF=a\nZ88_PUBLIC_KEY_REF=b\n",
       "sdk_public_key_ref_invalid"},
      {"an empty reference", access_with("null"), "Z88_PUBLIC_KEY_REF=\n", "sdk_public_key_ref_invalid"},
      {"a reference with a space", access_with("null"), "Z88_PUBLIC_KEY_REF=a \n", "sdk_public_key_ref_invalid"},
      {"old file not UTF-8", access_with("null"), "Z88_PUBLIC_KEY_REF=a\n\xff\n", "sdk_smoke_env_existing_invalid"},
      {"old file empty", access_with("null"), "", "sdk_smoke_env_existing_invalid"},
      {"old file over 16,384 bytes", access_with("null"), "Z88_PUBLIC_KEY_REF=a\n" + std::string(16384, '#'),
       "sdk_smoke_env_existing_invalid"},
      {"two references in the state",
       std::string(R"({"schema_version":1,"credential_id":")") + kId +
           R"(","public_key_ref":"a","extra":[{"public_key_ref":"b"}]})",
       std::nullopt, "sdk_public_key_ref_invalid"},
      {"a state reference out of rule", access_with(R"("a b")"), std::nullopt, "sdk_public_key_ref_invalid"},
      {"not JSON", "{", std::nullopt, "sdk_access_metadata_invalid"},
      {"credential id upper-case", access_with("\"a\"").replace(37, 1, "F"), std::nullopt,
       "sdk_credential_id_invalid"},
      {"no credential id", R"({"schema_version":1,"public_key_ref":"a"})", std::nullopt,
       "sdk_credential_id_invalid"},
      {"not an object", R"(["a"])", std::nullopt, "sdk_credential_id_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_access(c.access);
    // The file of the previous case must go first, or a case meant to run without an old file
    // would find one. Removing a file that is not there is no error.
    fs::remove(smoke_file());
    if (c.old_file) write_smoke(*c.old_file);
    EXPECT_EQ(run(), c.code);
    // A failed run must change neither file: the access state is compared here and the old smoke
    // file below, both byte for byte.
    EXPECT_EQ(read_access(), c.access);
    if (c.old_file) {
      EXPECT_EQ(testing::read_file(smoke_file()), *c.old_file);
    }
  }
  // One reference under several keys counts once.
  write_access(std::string(R"({"schema_version":1,"credential_id":")") + kId +
               R"(","public_key_ref":"a","x":{"public_key_ref":"a"}})");
  EXPECT_EQ(run(), "ok");
}

// The steps go from no access file, to one that others may read, to a good one whose store is
// locked. Just the last run, with the lock gone, may produce a smoke file.
TEST_F(SmokeEnv, AccessStateUnavailable) {
  store_key(kId, api_key());
  EXPECT_EQ(run(), "sdk_access_metadata_missing");
  write_access(access_with(R"("a")"), 0644);
  EXPECT_EQ(run(), "sdk_access_metadata_unavailable");
  write_access(access_with(R"("a")"));
  auto store = ProfileStore::for_current_user();
  {
    // The lock is held by this same process for the length of the block. The run answers with an
    // error and does not wait, which would hang here for ever.
    auto held = store->lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(run(), "sdk_access_metadata_unavailable");
  }
  EXPECT_FALSE(fs::exists(smoke_file()));
  EXPECT_EQ(run(), "ok");
}

// The write-back receives the bytes that were read earlier and compares them with what is stored
// now. If they differ, the reference is not written, so a change made in the meantime is not lost.
TEST_F(SmokeEnv, WriteBackOnlyOverTheBytesThatWereRead) {
  const std::string read = access_with("null");
  write_access(read);
  auto store = ProfileStore::for_current_user();
  // A store landed in between: its state is kept.
  const std::string landed = access_with(R"("stored")");
  write_access(landed);
  EXPECT_EQ(outcome(sr::write_back_public_key_ref(*store, nlohmann::json::parse(read), read, "old")), "sdk_access_metadata_unavailable");
  EXPECT_EQ(read_access(), landed);
  // A file that has disappeared counts as changed too, and the write-back must not bring it back
  // from the old document.
  fs::remove(access_file());
  EXPECT_EQ(outcome(sr::write_back_public_key_ref(*store, nlohmann::json::parse(read), read, "old")), "sdk_access_metadata_unavailable");
  EXPECT_FALSE(fs::exists(access_file()));
  // A document grown past the store's limit is not written.
  const std::string big = std::string(R"({"schema_version":1,"credential_id":")") + kId +
                          R"(","public_key_ref":null,"pad":")" + std::string(16100, 'p') + "\"}";
  write_access(big);
  EXPECT_EQ(outcome(sr::write_back_public_key_ref(*store, nlohmann::json::parse(big), big, std::string(200, 'r'))), "sdk_access_metadata_unavailable");
  EXPECT_EQ(read_access(), big);
}

// A good key and reference are in place, so each refusal comes from the target itself. The blocks
// remove their target at the end because the next one needs the name.
TEST_F(SmokeEnv, ExistingTargetThatIsNotAPrivateFileOfTheUserIsLeftAlone) {
  write_access(access_with(R"("pk")"));
  store_key(kId, api_key());
  {
    SCOPED_TRACE("group-readable");
    write_smoke("OLD\n", 0640);
    EXPECT_EQ(run(), "sdk_smoke_env_existing_invalid");
    EXPECT_EQ(testing::read_file(smoke_file()), "OLD\n");
    fs::remove(smoke_file());
  }
  {
    SCOPED_TRACE("a symbolic link");
    testing::write_file(workspace_ / "elsewhere", "OLD\n");
    // The link's target is given the private mode that would be accepted, which leaves the link as
    // the one reason for the refusal.
    fs::permissions(workspace_ / "elsewhere", fs::perms(0600), fs::perm_options::replace);
    fs::create_symlink(workspace_ / "elsewhere", smoke_file());
    EXPECT_EQ(run(), "sdk_smoke_env_existing_invalid");
    EXPECT_TRUE(fs::is_symlink(smoke_file()));
    EXPECT_EQ(testing::read_file(workspace_ / "elsewhere"), "OLD\n");
    fs::remove(smoke_file());
  }
  {
    SCOPED_TRACE("a folder");
    fs::create_directory(smoke_file());
    EXPECT_EQ(run(), "sdk_smoke_env_existing_invalid");
    fs::remove(smoke_file());
  }
  // Giving a file to another user takes root, so this case is left out for ordinary users.
  if (::geteuid() == 0) {
    SCOPED_TRACE("another user's");
    write_smoke("OLD\n");
    ASSERT_EQ(::chown(smoke_file().c_str(), 65534, 65534), 0);
    EXPECT_EQ(run(), "sdk_smoke_env_existing_invalid");
    EXPECT_EQ(testing::read_file(smoke_file()), "OLD\n");
    fs::remove(smoke_file());
  }
  // When the reference must come from it, an old file failing its checks
  // answers the same.
  write_access(access_with("null"));
  write_smoke("Z88_PUBLIC_KEY_REF=a\n", 0604);
  EXPECT_EQ(run(), "sdk_smoke_env_existing_invalid");
}

TEST_F(SmokeEnv, ApiAccessFolderMustBeARealFolderInTheWorkspace) {
  write_access(access_with(R"("pk")"));
  store_key(kId, api_key());
  const fs::path folder = workspace_ / "api-access";
  // The folder is part of the workspace. When it is gone the run reports that and does not make a
  // new one.
  fs::remove_all(folder);
  EXPECT_EQ(run(), "sdk_api_access_directory_invalid");
  EXPECT_FALSE(fs::exists(folder));  // never created here

  fs::create_directory(workspace_ / "real-access");
  // The link stays within the workspace and leads to a real folder, yet it is refused. The empty
  // target afterwards shows that nothing was written through it.
  fs::create_directory_symlink(workspace_ / "real-access", folder);
  EXPECT_EQ(run(), "sdk_api_access_directory_invalid");
  EXPECT_TRUE(fs::is_empty(workspace_ / "real-access"));
  fs::remove(folder);

  testing::write_file(folder, "");
  EXPECT_EQ(run(), "sdk_api_access_directory_invalid");
  fs::remove(folder);

  // Without a workspace, its code.
  fs::remove_all(workspace_);
  EXPECT_EQ(run(), "sdk_workspace_missing");
}

// The error code tells how far the search went. Without a profile it is sdk_api_key_unavailable;
// with a profile that has no stored key it becomes keychain_credential_missing.
TEST_F(SmokeEnv, KeyFallsBackToTheConnectorProfilesItem) {
  write_access(access_with(R"("pk")"));
  EXPECT_EQ(run(), "sdk_api_key_unavailable");  // no item, no profile

  auto store = ProfileStore::for_current_user();
  auto profile = Profile::create(kProfileId, "org", "ws", "tunnel_" + std::string(32, 'a'));
  ASSERT_TRUE(profile);
  ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
  EXPECT_EQ(run(), "keychain_credential_missing");
  // The keys differ by their argument, '5' for the profile and '6' for the kit, so the written
  // file shows which item was used.
  store_key(kProfileId, api_key('5'));
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key('5'), "pk"));

  // The kit's own item wins once it exists.
  store_key(kId, api_key('6'));
  ASSERT_EQ(run(), "ok");
  EXPECT_EQ(testing::read_file(smoke_file()), smoke_text(api_key('6'), "pk"));
}

// The profile shares its id with the credential, so its key would be the very item that was
// already found missing. The search ends with sdk_api_key_unavailable and not with the keychain
// code that a real fallback would give.
TEST_F(SmokeEnv, FallbackProfileWithTheCredentialIdIsNoFallback) {
  const std::string access = std::string(R"({"schema_version":1,"credential_id":")") + kProfileId +
                             R"(","public_key_ref":"pk"})";
  write_access(access);
  auto store = ProfileStore::for_current_user();
  auto profile = Profile::create(kProfileId, "org", "ws", "tunnel_" + std::string(32, 'a'));
  ASSERT_TRUE(store->transaction([&](LockedProfiles& locked) { return locked.save(*profile, std::nullopt); }));
  EXPECT_EQ(run(), "sdk_api_key_unavailable");
}

TEST_F(SmokeEnv, KeyringFailuresAndKeysOutsideTheRule) {
  write_access(access_with(R"("pk")"));
  write_smoke("OLD\n");
  // No key is stored yet, so treating this denial as an absent item would end in
  // sdk_api_key_unavailable. The keychain's own code has to come through.
  backend_.fail_next(keychain_store::MemoryBackend::Operation::read, KeychainError::keychain_access_denied);
  EXPECT_EQ(run(), "keychain_access_denied");
  // Two rules apply one after the other. The keychain reader lets this key pass and the narrower
  // rule for the smoke file stops it, while the key with a space below is already refused by the
  // reader.
  store_key(kId, "key!with!bangs");
  EXPECT_EQ(run(), "sdk_api_key_env_invalid");
  store_key(kId, "has space");
  EXPECT_EQ(run(), "keychain_credential_invalid");
  EXPECT_EQ(testing::read_file(smoke_file()), "OLD\n");
}

TEST_F(SmokeEnv, OldFileReferenceReading) {
  // The last line counts even without a line feed, and a colon may be part of the value.
  EXPECT_EQ(sr::smoke_env_public_key_ref("A=1\nZ88_PUBLIC_KEY_REF=x:y\r\nZ88_PUBLIC_KEY_REF=x:y").value(), "x:y");
  // The name has to start the line; with a space before it the line is not a reference, and none
  // is left.
  EXPECT_EQ(outcome(sr::smoke_env_public_key_ref(" Z88_PUBLIC_KEY_REF=x\n")), "sdk_public_key_ref_invalid");
  // A carriage return not before a line feed stays in the value.
  EXPECT_EQ(outcome(sr::smoke_env_public_key_ref("Z88_PUBLIC_KEY_REF=x\r")), "sdk_public_key_ref_invalid");
  // The search goes through nested arrays and objects. It meets b, a, b and the number 1, skips
  // the number, and returns the distinct strings in sorted order.
  EXPECT_THAT(sr::collect_public_key_refs(nlohmann::json::parse(
                  R"({"public_key_ref":"b","l":[[{"public_key_ref":"a"}],{"public_key_ref":"b"}],"o":{"public_key_ref":1}})")),
              ElementsAre("a", "b"));
}

}  // namespace
}  // namespace pavo::sdk_testing
