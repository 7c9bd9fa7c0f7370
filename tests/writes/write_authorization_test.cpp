/*
 * Tests how write access is guarded: a write password kept in the keyring, and per-project grants
 * kept in a JSON registry beside the active profile. The password tests run against an in-memory
 * keyring. The grant tests run in a temporary home, where setup first saves an active profile,
 * because activation, revocation and status are refused without one. Changes go in through
 * activate, revoke or a hand-written registry file, and are then checked through status, the
 * authorizations and the file's exact text. The cached check used by restore runs builds on the
 * same fixture and counts how often the files are read.
 */
#include "writes/write_authorization.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "freed_secret_watch.h"
#include "stores/connect_profile.h"
#include "stores/profile_store.h"
#include "test_support.h"

using pavo::testing::error_of;
using pavo::testing::outcome_of;

namespace fs = std::filesystem;
namespace wa = pavo::write_authorization;
using pavo::WriteAuthError;
using pavo::WriteRight;
using E = pavo::WriteAuthError;

namespace {

// Profile ids are accepted as lowercase UUIDs only, so both constants keep to that form. kProfile
// is the one that setup makes active, while kOther stands for a foreign owner.
constexpr const char* kProfile = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
constexpr const char* kOther = "fedcba98-7654-3210-fedc-ba9876543210";
// A connection id is 64 lowercase hex digits. The VerifiedCaller test shows that 63 digits, or an
// upper-case last one, are refused.
constexpr const char* kConnection = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";

// Turns rights into their text names, in the order given, so a comparison checks the order as well
// as the content.
std::vector<std::string> texts(const std::vector<WriteRight>& rights) {
  std::vector<std::string> out;
  for (WriteRight r : rights) out.emplace_back(pavo::write_right_text(r));
  return out;
}

// ---- the write password ----------------------------------------------------------

class WritePasswordTest : public ::testing::Test {
 protected:
  // Must stay ahead of keychain_, which is built on it: members are initialized in declaration
  // order and destroyed in reverse.
  pavo::keychain_store::MemoryBackend backend_;
  pavo::NativeKeychain keychain_{backend_};
  // Appended, not concatenated: GCC 12 at -O2 misreads the move of a
  // concatenated temporary here as out of bounds (-Warray-bounds).
  std::string account_ = std::string("write-password:").append(kProfile);
};

TEST_F(WritePasswordTest, EncodingAndItsBounds) {
  auto encoded = wa::encode_password("abcdefgh");
  ASSERT_TRUE(encoded.has_value());
  // Each byte becomes two lowercase hex digits after the prefix, so 'a' (0x61) to 'h' (0x68) give
  // 16 digits.
  EXPECT_EQ(encoded->view(), "v1:6162636465666768");

  struct Case {
    std::string password;
    std::optional<std::size_t> stored_length;  // nothing: refused
  };
  // The bounds count bytes, 8 to 512, and the stored length is 3 for the prefix plus twice the
  // bytes: 8 gives 19 and 512 gives 1027. A zero byte at the start, middle or end is refused.
  // Those strings pass their length of 9, since otherwise construction would stop at the zero.
  const std::vector<Case> cases = {
      {std::string(7, 'a'), std::nullopt},
      {std::string(8, 'a'), 19},
      {std::string(512, '~'), 1027},
      {std::string(513, 'a'), std::nullopt},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 19},  // four two-byte characters make 8 bytes
      {std::string("\0abcdefgh", 9), std::nullopt},
      {std::string("abcd\0efgh", 9), std::nullopt},
      {std::string("abcdefgh\0", 9), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = wa::encode_password(c.password);
    // An assertion that ends the test, because the lines below read stored_length whenever a
    // password was accepted, and it must hold a value then.
    ASSERT_EQ(got.has_value(), c.stored_length.has_value()) << c.password.size();
    if (!got) {
      EXPECT_EQ(error_of(got), E::write_password_invalid);
      continue;
    }
    EXPECT_EQ(got->size(), *c.stored_length);
    EXPECT_TRUE(got->view().starts_with("v1:"));
    EXPECT_EQ(got->view().substr(3).find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
  EXPECT_EQ(wa::encode_password("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F")->view(), "v1:c3a4c3b6c3bcc39f");
}

TEST_F(WritePasswordTest, SetVerifyAndReplace) {
  // With nothing stored the answer is a plain false and not an error, while a well-formed
  // candidate is told that a password is required.
  EXPECT_EQ(wa::password_configured(keychain_, kProfile), false);
  EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, "abcdefgh")), E::write_password_required);
  // A candidate of the wrong form is refused before the keyring is read.
  const int reads = backend_.calls(pavo::keychain_store::MemoryBackend::Operation::read);
  EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, "short")), E::write_password_invalid);
  EXPECT_EQ(backend_.calls(pavo::keychain_store::MemoryBackend::Operation::read), reads);
  // Setting applies the same form rule as verifying, and it does so before anything reaches the
  // keyring, which stays empty.
  EXPECT_EQ(outcome_of(wa::set_password(keychain_, kProfile, "short")), E::write_password_invalid);
  EXPECT_EQ(backend_.item_count(), 0U);

  ASSERT_TRUE(wa::set_password(keychain_, kProfile, "abcdefgh").has_value());
  EXPECT_TRUE(backend_.contains(pavo::KeychainReference::service_name(), account_));
  EXPECT_EQ(wa::password_configured(keychain_, kProfile), true);
  EXPECT_TRUE(wa::verify_password(keychain_, kProfile, "abcdefgh").has_value());
  // Neither a longer candidate whose encoding extends the stored value nor a
  // shorter one that it extends matches.
  for (const char* wrong : {"abcdefghi", "abcdefgH", "bcdefgha"})
    EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, wrong)), E::write_password_invalid) << wrong;
  // The new encoding is the old one plus "69", so a comparison that stopped at the shorter length
  // would still accept the old password on the next line.
  ASSERT_TRUE(wa::set_password(keychain_, kProfile, "abcdefghi").has_value());
  EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, "abcdefgh")), E::write_password_invalid);
  EXPECT_TRUE(wa::verify_password(keychain_, kProfile, "abcdefghi").has_value());
  // Another profile has no password of its own.
  EXPECT_EQ(wa::password_configured(keychain_, kOther), false);
}

// Neither the password nor its stored form is left behind in freed memory.
TEST_F(WritePasswordTest, NoCopyIsLeftInFreedMemory) {
  // The watch depends on the sanitizer's allocator, so in other builds the test is skipped and not
  // counted as passed.
  if (!pavo::testing::FreedSecretWatch::available()) GTEST_SKIP() << "needs the sanitizer's allocator";
  // Static storage keeps the test's own two texts out of the heap blocks that get freed, so they
  // cannot be counted by the watch.
  static constexpr char kPassword[] = "a long enough write password 0123";
  // The hex digits of kPassword without the "v1:" prefix: 33 bytes make 66 digits, starting with
  // 61 for 'a' and 20 for the space.
  static constexpr char kEncoded[] = "61206c6f6e6720656e6f7567682077726974652070617373776f72642030313233";
  for (const char* secret : {kPassword, kEncoded}) {
    // A new watch for each form, alive across the set, the verify and the configured check. On the
    // second pass the keyring already holds the password, so replacing a stored value is covered
    // too.
    pavo::testing::FreedSecretWatch watch(secret);
    ASSERT_TRUE(wa::set_password(keychain_, kProfile, kPassword).has_value());
    ASSERT_TRUE(wa::verify_password(keychain_, kProfile, kPassword).has_value());
    ASSERT_EQ(wa::password_configured(keychain_, kProfile), true);
    EXPECT_EQ(watch.freed_with_secret(), 0u) << secret;
  }
}

TEST_F(WritePasswordTest, StoredValuesAndKeyringFailures) {
  using Op = pavo::keychain_store::MemoryBackend::Operation;
  // Values another program stored: not secrets, so never a match.
  for (const char* raw : {"v1:61 62", "v1:\xC3\xA4"}) {
    // put_raw bypasses encode_password, which would never produce a space or a non-ASCII byte
    // after the prefix.
    backend_.put_raw(pavo::KeychainReference::service_name(), account_, raw);
    EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, "abcdefgh")), E::write_password_invalid) << raw;
    // A malformed stored value is reported as an error here. Answering false would look the same
    // as having no password at all.
    EXPECT_EQ(outcome_of(wa::password_configured(keychain_, kProfile)), E::write_password_invalid) << raw;
  }
  // A profile id that is no lowercase UUID forms no account.
  EXPECT_EQ(outcome_of(wa::set_password(keychain_, "0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b", "abcdefgh")),
            E::write_password_invalid);
  // The profile id is checked on reads as well as on writes, and the error is the same one that a
  // bad password gives.
  EXPECT_EQ(outcome_of(wa::password_configured(keychain_, "nope")), E::write_password_invalid);

  // Whatever the keyring's reason for failing, callers see the single code
  // write_password_store_unavailable.
  for (auto error : {pavo::KeychainError::keychain_access_denied, pavo::KeychainError::keychain_authentication_required,
                     pavo::KeychainError::keychain_entitlement_missing, pavo::KeychainError::keychain_unavailable,
                     pavo::KeychainError::keychain_platform_unsupported}) {
    backend_.fail_next(Op::write, error);
    EXPECT_EQ(outcome_of(wa::set_password(keychain_, kProfile, "abcdefgh")), E::write_password_store_unavailable);
    // Set up for two reads, one for each call below. The malformed value from the first loop is
    // still stored, so a read that got through would give write_password_invalid instead.
    backend_.fail_next(Op::read, error, 2);
    EXPECT_EQ(outcome_of(wa::verify_password(keychain_, kProfile, "abcdefgh")), E::write_password_store_unavailable);
    EXPECT_EQ(outcome_of(wa::password_configured(keychain_, kProfile)), E::write_password_store_unavailable);
  }
}

// ---- grants -------------------------------------------------------------------------

class WriteGrantsTest : public ::testing::Test {
 protected:
  // Saves kProfile as the active profile. No expected revision is passed because the temporary
  // home has no profile yet. An assertion that fails here also keeps the test body from running.
  void SetUp() override {
    auto store = pavo::ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto profile = pavo::Profile::create(kProfile, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(profile.has_value());
    auto saved = store->transaction([&](pavo::LockedProfiles& locked) { return locked.save(*profile, std::nullopt); });
    ASSERT_TRUE(saved.has_value());
  }

  // Spelled out by hand and not asked of the store, so the tests also pin the directory and file
  // name on disk.
  fs::path registry_path() const {
    return home_.path() / ".corvana" / "pavo-connect" / "profiles" / "write-authorizations.v1.json";
  }
  std::string registry_text() const { return pavo::testing::read_file(registry_path()); }
  // Puts a registry in place directly, past all the checks of activate. The mode has to be 0600,
  // because a registry the group can read is refused before its text matters, as the cache test
  // shows with 0640.
  void write_registry(const std::string& text) const {
    pavo::testing::write_file(registry_path(), text);
    ::chmod(registry_path().c_str(), 0600);
  }
  // ASSERT_TRUE needs a function returning void, so a failed parse is recorded with EXPECT_TRUE
  // and an empty registry is returned.
  pavo::WriteRegistry registry() const {
    auto parsed = wa::parse_registry(registry_text());
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(pavo::WriteRegistry{});
  }
  std::expected<pavo::WriteStatus, WriteAuthError> status(std::string_view project) {
    return wa::status(keychain_, project);
  }
  // The defaults stand for an ordinary grant, so a test names only what it is about. The expected
  // active profile is always kProfile here; tests of another one call wa::activate directly.
  std::expected<pavo::GrantReceipt, WriteAuthError> activate(std::string_view project,
                                                             std::vector<WriteRight> rights = {WriteRight::code_edit},
                                                             std::string_view root = "/work/p") {
    return wa::activate(kProfile, project, root, std::move(rights));
  }
  // Unwraps without a check, so the profile passed in must be a valid lowercase UUID.
  pavo::VerifiedCaller caller(const char* profile) {
    return *pavo::VerifiedCaller::from_native_connection(profile, kConnection);
  }

  // Takes the place of the user's home directory, which is how ProfileStore::for_current_user and
  // registry_path come to the same files.
  pavo::testing::TempHome home_;
  pavo::keychain_store::MemoryBackend backend_;
  pavo::NativeKeychain keychain_{backend_};
};

TEST_F(WriteGrantsTest, FirstActivationStatusAndTheFile) {
  auto before = status("p1");
  ASSERT_TRUE(before.has_value());
  // A missing registry file reads as revision 1 with no grants, so status answers for a project
  // nobody has activated. The hash is null and not an empty text.
  EXPECT_EQ(wa::to_json(*before).dump(),
            R"({"password_configured":false,"registry_version":1,"active":false,"rights":[],"transaction_hash":null})");
  EXPECT_FALSE(fs::exists(registry_path())) << "a status read writes nothing";

  // The rights are given out of order and with mkdir twice, to show that activation sorts them and
  // drops repeats before it stores them.
  auto receipt = activate("p1", {WriteRight::mkdir, WriteRight::code_edit, WriteRight::mkdir});
  ASSERT_TRUE(receipt.has_value());
  // The missing file counted as revision 1, so the first change writes revision 2.
  EXPECT_EQ(receipt->registry_version, 2U);
  EXPECT_EQ(texts(receipt->rights), (std::vector<std::string>{"code_edit", "mkdir"}));
  EXPECT_TRUE(pavo::hash::valid_hash_text(receipt->transaction_hash));
  EXPECT_EQ(wa::to_json(*receipt).dump(), R"({"project_id":"p1","root":"/work/p","rights":["code_edit","mkdir"],)"
                                          R"("registry_version":2,"transaction_hash":")" +
                                              receipt->transaction_hash + R"("})");
  // The whole file is compared: compact JSON, fixed key order and no newline at the end. The
  // grant's activation_revision equals the revision this change wrote.
  EXPECT_EQ(registry_text(), R"({"schema_version":1,"revision":2,"grants":[{"project_id":"p1","root":"/work/p",)"
                             R"("owner_profile_id":")" +
                                 std::string(kProfile) +
                                 R"(","rights":["code_edit","mkdir"],"active":true,"activation_revision":2,)"
                                 R"("transaction_hash":")" +
                                 receipt->transaction_hash + R"("}]})");
  // Only the owner may read or write the file. The mask drops the file type bits and leaves the
  // permissions.
  struct stat st {};
  ASSERT_EQ(::stat(registry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The password lives in the keyring and not in the registry, so setting it leaves the revision
  // at 2 and the grant's hash as it was.
  ASSERT_TRUE(wa::set_password(keychain_, kProfile, "abcdefgh").has_value());
  auto after = status("p1");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->password_configured);
  EXPECT_TRUE(after->active);
  EXPECT_EQ(after->registry_version, 2U);
  EXPECT_EQ(after->transaction_hash, receipt->transaction_hash);

  // An empty list of rights is no way to revoke: it is refused, and the revision below stays at 2.
  EXPECT_EQ(outcome_of(activate("p2", {})), E::write_rights_invalid);
  EXPECT_EQ(registry().revision, 2U) << "a refused activation writes nothing";
}

TEST_F(WriteGrantsTest, RootRule) {
  // A root must be absolute, and a ".." component is refused wherever it stands, even where it
  // could not climb above "/".
  for (const char* bad : {"work/p", "", "/work/../p", "/..", "/work/p/.."})
    EXPECT_EQ(outcome_of(activate("p", {WriteRight::mkdir}, bad)), E::write_root_invalid) << bad;
  // One slash and 4096 letters make 4097 bytes, one over the limit. The accepted list below has
  // the longest root, at exactly 4096.
  EXPECT_EQ(outcome_of(activate("p", {WriteRight::mkdir}, "/" + std::string(4096, 'a'))), E::write_root_invalid);
  // The length of 11 keeps the zero byte and the "/.." after it in the string. Cut at the zero, it
  // would look like the valid root "/work/p".
  EXPECT_EQ(outcome_of(activate("p", {WriteRight::mkdir}, std::string("/work/p\0/..", 11))), E::write_root_invalid);
  // The byte 0xff can't occur in UTF-8, so this root is not valid text for the JSON file.
  EXPECT_EQ(outcome_of(activate("p", {WriteRight::mkdir}, "/work/\xff")), E::write_root_invalid);
  // No path is normalized: "." components, doubled slashes and a slash at the end are all kept.
  // Names such as "..b" and "c.." merely contain dots and are not parent references.
  for (const std::string& good :
       std::vector<std::string>{"/", "/work/./p", "//work//p/", "/" + std::string(4095, 'a'), "/a/..b/c.."}) {
    auto receipt = activate("p", {WriteRight::mkdir}, good);
    ASSERT_TRUE(receipt.has_value()) << good;
    EXPECT_EQ(receipt->root, good) << "stored exactly as supplied";
    // Each round activates the same project again, which replaces its grant, so the current root
    // is always at index 0.
    EXPECT_EQ(registry().grants.at(0).root, good);
  }
}

TEST_F(WriteGrantsTest, ProjectIdRule) {
  // The longest project id accepted. The first bad id below is one letter longer.
  ASSERT_TRUE(activate(std::string(256, 'p')).has_value());
  const auto mine = caller(kProfile);
  // Besides the length, control characters are refused, both the ASCII tab and U+0085 from the
  // upper control range, and so is an empty id.
  for (const std::string& bad : {std::string(257, 'p'), std::string("a\tb"), std::string("a\u0085b"), std::string()}) {
    EXPECT_EQ(outcome_of(activate(bad)), E::write_project_invalid);
    EXPECT_EQ(outcome_of(wa::revoke(kProfile, bad)), E::write_project_invalid);
    EXPECT_EQ(outcome_of(status(bad)), E::write_project_invalid);
    // Activation, revocation and status name the bad project id, but the authorizations answer it
    // with the same write_denied as a missing grant.
    EXPECT_EQ(outcome_of(wa::authorize_registered_project(mine, bad, WriteRight::code_edit)), E::write_denied);
    EXPECT_EQ(outcome_of(wa::authorize_current_profile_project(bad, WriteRight::code_edit)), E::write_denied);
  }
}

TEST_F(WriteGrantsTest, ReactivationReplacesAndNewGrantsAreSorted) {
  const std::string other_hash(64, 'e');
  // The grants are written as c before a on purpose: the reader accepts any order, and the sorting
  // happens when a new grant is added.
  write_registry(R"({"schema_version":1,"revision":5,"grants":[)"
                 R"({"project_id":"c","root":"/c","owner_profile_id":")" +
                 std::string(kOther) +
                 R"(","rights":["mkdir"],"active":false,"activation_revision":3,"transaction_hash":")" + other_hash +
                 R"("},{"project_id":"a","root":"/a","owner_profile_id":")" + std::string(kProfile) +
                 R"(","rights":["code_edit","create_file","delete_file"],"active":true,"activation_revision":4,)"
                 R"("transaction_hash":")" +
                 other_hash + R"("}]})");

  // Adding b to the file's c and a gives the order a, b, c, and the revision goes from 5 to 6.
  ASSERT_TRUE(activate("b").has_value());
  auto reg = registry();
  ASSERT_EQ(reg.grants.size(), 3U);
  EXPECT_EQ(reg.grants[0].project_id, "a");
  EXPECT_EQ(reg.grants[1].project_id, "b");
  EXPECT_EQ(reg.grants[2].project_id, "c");
  EXPECT_EQ(reg.revision, 6U);

  // Fewer rights replace the old ones; the grant keeps its place and its hash changes.
  auto again = activate("a", {WriteRight::delete_file}, "/a2");
  ASSERT_TRUE(again.has_value());
  reg = registry();
  EXPECT_EQ(reg.grants[0].project_id, "a");
  EXPECT_EQ(texts(reg.grants[0].rights), (std::vector<std::string>{"delete_file"}));
  EXPECT_EQ(reg.grants[0].root, "/a2");
  // The change to b wrote revision 6, so this one writes 7 and the grant records it as its
  // activation revision.
  EXPECT_EQ(reg.grants[0].activation_revision, 7U);
  EXPECT_NE(reg.grants[0].transaction_hash, other_hash);

  // Taking over another profile's grant makes the active profile its owner.
  ASSERT_TRUE(activate("c").has_value());
  // Ownership follows the activating profile with no refusal for the earlier owner, and the grant,
  // stored as inactive, becomes active again.
  EXPECT_EQ(registry().grants[2].owner_profile_id, kProfile);
  EXPECT_TRUE(registry().grants[2].active);
}

TEST_F(WriteGrantsTest, RevokeAndForeignGrants) {
  // Revoking a grant that does not exist is an error, and it must not create a registry file as a
  // side effect.
  EXPECT_EQ(outcome_of(wa::revoke(kProfile, "p")), E::write_denied);
  EXPECT_FALSE(fs::exists(registry_path()));

  auto granted = activate("p", {WriteRight::create_file, WriteRight::code_edit});
  ASSERT_TRUE(granted.has_value());
  // revoke returns the new registry revision: the activation wrote 2, this writes 3 and the repeat
  // below writes 4.
  EXPECT_EQ(wa::revoke(kProfile, "p"), 3U);
  const auto first_revocation = registry().grants[0].transaction_hash;
  EXPECT_NE(first_revocation, granted->transaction_hash);
  EXPECT_EQ(wa::revoke(kProfile, "p"), 4U) << "an inactive grant is revoked again";
  const auto grant = registry().grants[0];
  EXPECT_NE(grant.transaction_hash, first_revocation);
  // A revocation changes the hash and the registry's revision, but the activation revision still
  // tells when the grant was last activated.
  EXPECT_EQ(grant.activation_revision, 2U);

  auto after = status("p");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->active);
  // The rights stay listed on an inactive grant, so a reader must look at the active flag and not
  // at whether there are rights.
  EXPECT_EQ(texts(after->rights), (std::vector<std::string>{"code_edit", "create_file"}));
  EXPECT_EQ(after->transaction_hash, grant.transaction_hash);
  EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("p", WriteRight::code_edit)), E::write_denied);

  // A grant of another profile: reported, revocable, and only ever granted
  // to a caller of that profile.
  write_registry(R"({"schema_version":1,"revision":9,"grants":[{"project_id":"f","root":"/f","owner_profile_id":")" +
                 std::string(kOther) +
                 R"(","rights":["code_edit"],"active":true,"activation_revision":9,)"
                 R"("transaction_hash":")" +
                 std::string(64, '1') + R"("}]})");
  EXPECT_TRUE(status("f")->active);
  EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("f", WriteRight::code_edit)), E::write_denied);
  EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kProfile), "f", WriteRight::code_edit)),
            E::write_denied);
  // The same request that was denied to kProfile succeeds for kOther: the grant's owner is
  // compared with the caller, and the active profile plays no part.
  auto theirs = wa::authorize_registered_project(caller(kOther), "f", WriteRight::code_edit);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->root, "/f");
  EXPECT_EQ(theirs->connection_id, kConnection);
  EXPECT_EQ(theirs->registry_version, 9U);
  // Being the owner is not enough, since the right asked for must be in the grant, and this one
  // has code_edit only.
  EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kOther), "f", WriteRight::mkdir)), E::write_denied);
  // The active profile may withdraw a grant it does not own. That takes the registry from revision
  // 9 to 10, and from then on the owner is denied as well.
  EXPECT_EQ(wa::revoke(kProfile, "f"), 10U);
  EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kOther), "f", WriteRight::code_edit)),
            E::write_denied);
}

TEST_F(WriteGrantsTest, AuthorizationsAnswerTheGrant) {
  auto receipt = activate("p", {WriteRight::code_edit, WriteRight::mkdir}, "/work/p");
  ASSERT_TRUE(receipt.has_value());
  // The answer carries the one right that was asked for, not the grant's whole list, with the
  // root, hash and revision it was based on.
  auto restore = wa::authorize_current_profile_project("p", WriteRight::mkdir);
  ASSERT_TRUE(restore.has_value());
  EXPECT_EQ(restore->project_id, "p");
  EXPECT_EQ(restore->root, "/work/p");
  EXPECT_EQ(restore->transaction_hash, receipt->transaction_hash);
  EXPECT_EQ(restore->registry_version, 2U);
  EXPECT_EQ(restore->right, WriteRight::mkdir);
  // A right that was not granted and a project with no grant give the same answer.
  EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("p", WriteRight::delete_file)), E::write_denied);
  EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("q", WriteRight::mkdir)), E::write_denied);
  auto write = wa::authorize_registered_project(caller(kProfile), "p", WriteRight::code_edit);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->transaction_hash, receipt->transaction_hash);
}

TEST_F(WriteGrantsTest, ActiveProfileMustBeTheExpectedOne) {
  // The profile id passed to activate and revoke is the one the caller expects to be active. If
  // another is active, the change is refused as a conflict and nothing is written.
  EXPECT_EQ(outcome_of(wa::activate(kOther, "p", "/p", {WriteRight::mkdir})), E::write_registry_conflict);
  ASSERT_TRUE(activate("p").has_value());
  EXPECT_EQ(outcome_of(wa::revoke(kOther, "p")), E::write_registry_conflict);
  EXPECT_TRUE(registry().grants[0].active);
  // Only the successful activation counted, so the revision is 2 and not 3.
  EXPECT_EQ(registry().revision, 2U);
}

TEST_F(WriteGrantsTest, WithoutAProfile) {
  // Removes only the record of the active profile. The calls below fail on it before they get as
  // far as looking for a registry or a grant.
  fs::remove(home_.path() / ".corvana" / "pavo-connect" / "profiles" / "active-profile.v1.json");
  EXPECT_EQ(outcome_of(activate("p")), E::write_profile_missing);
  EXPECT_EQ(outcome_of(wa::revoke(kProfile, "p")), E::write_profile_missing);
  EXPECT_EQ(outcome_of(status("p")), E::write_profile_missing);
  EXPECT_EQ(outcome_of(wa::current_profile()), E::write_profile_missing);
  EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("p", WriteRight::mkdir)), E::write_profile_missing);
  // The write socket's caller decides there, not the active profile.
  EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kProfile), "p", WriteRight::mkdir)), E::write_denied);
}

// A revocation lengthens the registry ("true" becomes "false", the revision
// may gain a digit). However full activations leave the registry, every
// grant in it must still be revocable.
TEST_F(WriteGrantsTest, EveryGrantOfTheFullestRegistryCanBeRevoked) {
  const std::size_t limit = pavo::kWriteAuthorizationsLimit;
  // Starting at 1000 keeps each id at the same length, so that per_grant, measured once, fits the
  // later grants too.
  auto id = [](int i) { return "p" + std::to_string(1000 + i); };
  // Gives a root of exactly the wanted length: the slash counts as one byte and the letters fill
  // the rest.
  auto root = [](std::size_t length) { return "/" + std::string(length - 1, 'r'); };
  int grants = 0;
  ASSERT_TRUE(activate(id(grants++), {WriteRight::mkdir}, root(4000)).has_value());
  const std::size_t one = registry_text().size();
  ASSERT_TRUE(activate(id(grants++), {WriteRight::mkdir}, root(4000)).has_value());
  // Taken from the second grant so that it includes the comma between grants but not the file's
  // opening and closing text.
  const std::size_t per_grant = registry_text().size() - one - 4000;  // besides its root
  // Grants until the room left is what one more grant can just fill.
  for (std::size_t room = limit - registry_text().size(); room > per_grant + 4096;
       room = limit - registry_text().size()) {
    // Uses 4000 bytes while there is plenty of room. Near the end the root is cut so that about
    // per_grant + 1 bytes remain for one last grant. If per_grant were 300 with 4500 bytes left,
    // the root would be 3899 and 301 would remain.
    const std::size_t length = std::min<std::size_t>(4000, room - 2 * per_grant - 1);
    ASSERT_TRUE(activate(id(grants++), {WriteRight::mkdir}, root(length)).has_value());
  }
  // The last grant's root as long as activation takes it.
  std::size_t low = 1;
  // Bisects between a length known to be accepted (low) and the longest root the rule allows. Each
  // success replaces the same grant, since the count is not raised here, so the probes don't add
  // up in the file.
  std::size_t high = 4096;
  ASSERT_TRUE(activate(id(grants), {WriteRight::mkdir}, root(low)).has_value());
  while (low < high) {
    // Rounded up so that the range always shrinks: with low 1 and high 2 this tries 2, where
    // rounding down would try 1 for ever.
    const std::size_t mid = (low + high + 1) / 2;
    auto activated = activate(id(grants), {WriteRight::mkdir}, root(mid));
    if (activated) {
      low = mid;
    } else {
      // The root itself is valid at each of these lengths, so a refusal can only be about the
      // registry as a whole.
      EXPECT_EQ(error_of(activated), E::write_registry_invalid);
      high = mid - 1;
    }
  }
  // Settles on the longest accepted root and raises the count, so that the loop below revokes this
  // grant too.
  ASSERT_TRUE(activate(id(grants++), {WriteRight::mkdir}, root(low)).has_value());
  // Each revocation makes the file one byte longer, as "false" replaces "true", so the last ones
  // need room that the activations must have left free.
  for (int i = 0; i < grants; ++i) {
    auto revoked = wa::revoke(kProfile, id(i));
    ASSERT_TRUE(revoked.has_value()) << id(i) << ": " << pavo::code(revoked.error());
  }
  for (const pavo::WriteGrant& grant : registry().grants) EXPECT_FALSE(grant.active);
  EXPECT_LE(registry_text().size(), limit);
}

TEST_F(WriteGrantsTest, BrokenRegistriesAreRefusedByEveryReader) {
  const std::string grant_head =
      R"({"project_id":"p","root":"/p","owner_profile_id":")" + std::string(kProfile) + "\",";
  const std::string hash(64, 'a');
  // Wraps grants in a complete registry. The header can be replaced, so a case can break the
  // schema version or the revision alone.
  auto file = [&](const std::string& grants, const std::string& head = R"("schema_version":1,"revision":3)") {
    return "{" + head + R"(,"grants":[)" + grants + "]}";
  };
  // Builds one grant for project p. The tail goes in after the hash, which is where a case adds a
  // key that does not belong.
  auto grant = [&](const std::string& rights, const std::string& tail = "") {
    return grant_head + R"("rights":)" + rights + R"(,"active":true,"activation_revision":2,"transaction_hash":")" +
           hash + "\"" + tail + "}";
  };
  const std::string good = grant(R"(["code_edit"])");
  // Shows that the base text is valid, so each case below is refused for its own change and not
  // for a slip in these helpers.
  ASSERT_TRUE(wa::parse_registry(file(good)).has_value());

  struct Case {
    std::string name;
    std::string text;
    WriteAuthError error;
  };
  std::string huge = file(good);
  // Pads the file to 262145 bytes with spaces before the closing brace. The JSON stays valid, so
  // its size is the only thing wrong with it.
  huge.insert(huge.size() - 1, std::string(262145 - huge.size(), ' '));
  // Rights must be known, sorted, unrepeated and not empty, keys must be exactly the expected
  // ones, and a project may appear once. "Activation after revision" has a grant activated at
  // revision 2 in a registry still at 1. The relative root is the one case that keeps a more
  // precise error.
  const std::vector<Case> cases = {
      {"over the limit", huge, E::write_registry_invalid},
      {"schema 2", file(good, R"("schema_version":2,"revision":3)"), E::write_registry_invalid},
      {"revision 0", file(good, R"("schema_version":1,"revision":0)"), E::write_registry_invalid},
      {"upper-case hash",
       file(grant_head +
            R"("rights":["code_edit"],"active":true,"activation_revision":2,)"
            R"("transaction_hash":")" +
            std::string(63, 'a') + "A\"}"),
       E::write_registry_invalid},
      {"rights out of order", file(grant(R"(["mkdir","code_edit"])")), E::write_registry_invalid},
      {"rights repeated", file(grant(R"(["mkdir","mkdir"])")), E::write_registry_invalid},
      {"no rights", file(grant("[]")), E::write_registry_invalid},
      {"unknown right", file(grant(R"(["rename"])")), E::write_registry_invalid},
      {"extra grant key", file(grant(R"(["mkdir"])", R"(,"note":1)")), E::write_registry_invalid},
      {"extra top key", R"({"schema_version":1,"revision":3,"grants":[],"x":null})", E::write_registry_invalid},
      {"repeated key", R"({"schema_version":1,"revision":3,"revision":3,"grants":[]})", E::write_registry_invalid},
      {"missing key", R"({"schema_version":1,"grants":[]})", E::write_registry_invalid},
      {"trailing text", file(good) + "x", E::write_registry_invalid},
      {"activation after revision", file(good, R"("schema_version":1,"revision":1)"), E::write_registry_invalid},
      {"same project twice", file(good + "," + good), E::write_registry_invalid},
      {"relative root",
       file(R"({"project_id":"p","root":"p","owner_profile_id":")" + std::string(kProfile) +
            R"(","rights":["mkdir"],"active":true,"activation_revision":2,"transaction_hash":")" + hash + "\"}"),
       E::write_root_invalid},
  };
  for (const Case& c : cases) {
    write_registry(c.text);
    EXPECT_EQ(outcome_of(status("p")), c.error) << c.name;
    // Activates a project other than the broken one: one bad grant spoils the whole registry, and
    // a change must not write over it.
    EXPECT_EQ(outcome_of(activate("q")), c.error) << c.name;
    EXPECT_EQ(outcome_of(wa::revoke(kProfile, "p")), c.error) << c.name;
    EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("p", WriteRight::code_edit)), c.error) << c.name;
    // Here a broken registry is reported as such and not as write_denied, so the caller can tell
    // damage from a missing grant.
    EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kProfile), "p", WriteRight::code_edit)), c.error)
        << c.name;
    EXPECT_EQ(registry_text(), c.text) << c.name << ": nothing is rewritten";
  }
  // White space after the object is allowed.
  write_registry(file(good) + " \n");
  EXPECT_TRUE(status("p").has_value());
}

TEST_F(WriteGrantsTest, TheLargestRevisionStillAuthorizes) {
  // The revision is the largest 64-bit unsigned value, so there is no next one for a change to
  // write.
  write_registry(R"({"schema_version":1,"revision":18446744073709551615,"grants":[{"project_id":"p","root":"/p",)"
                 R"("owner_profile_id":")" +
                 std::string(kProfile) +
                 R"(","rights":["code_edit"],"active":true,"activation_revision":7,"transaction_hash":")" +
                 std::string(64, 'b') + R"("}]})");
  // An authorization only reads, so the registry at its last revision still serves it. Below,
  // activate and revoke fail with a conflict and do not wrap to 0.
  auto granted = wa::authorize_current_profile_project("p", WriteRight::code_edit);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->registry_version, 18446744073709551615ULL);
  EXPECT_EQ(outcome_of(activate("p")), E::write_registry_conflict);
  EXPECT_EQ(outcome_of(wa::revoke(kProfile, "p")), E::write_registry_conflict);
}

TEST_F(WriteGrantsTest, TransactionHashes) {
  // Equal activations never share a hash.
  auto first = activate("p");
  auto second = activate("p");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The hash covers a nonce, a timestamp and the revision along with the grant's content, so the
  // same content activated twice still differs.
  EXPECT_NE(first->transaction_hash, second->transaction_hash);

  // The hash input, written out by hand: keys in byte order, compact.
  const std::vector<WriteRight> rights = {WriteRight::code_edit, WriteRight::mkdir};
  const std::string nonce(64, '7');
  // The raw string keeps the backslashes, giving the JSON escapes for the quotes in the project
  // id, while "ü" and "/" stand unescaped. The 12 and the true passed below come out as
  // registry_revision and active.
  const std::string expected_input =
      R"({"active":true,"nonce":")" + nonce + R"(","owner_profile_id":")" + std::string(kProfile) +
      R"(","project_id":"p \"x\"/ü","registry_revision":12,"rights":["code_edit","mkdir"],"root":"/w/p",)"
      R"("timestamp_ns":1700000000123456789,"version":1})";
  auto hash = wa::transaction_hash_with({kProfile, "p \"x\"/\xC3\xBC", "/w/p", rights, 12, true}, nonce,
                                        1700000000123456789ULL);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, pavo::hash::sha256_hex(expected_input));
  // A fixed digest besides the computed one, so that the expected value does not rest on
  // sha256_hex alone.
  EXPECT_EQ(*hash, "a7cea52d48b8b6b766df662a78c42cd90afbf66a423d77ed0ace49c986ed5c28");
  // A revocation at the largest revision, with a root that needs escapes.
  auto revoked = wa::transaction_hash_with({kProfile, "q", "/w/t\tb\x01\x7F\n", {WriteRight::delete_file},
                                            UINT64_MAX, false},
                                           std::string(64, '0'), 0);
  ASSERT_TRUE(revoked.has_value());
  // Here only the digest is pinned. The input has active false, a timestamp of 0, the largest
  // revision and a root with control characters, so a change in how any of these are written shows
  // up.
  EXPECT_EQ(*revoked, "c00269710d132c00eb67358c60a6bfa9c430494e3f5b1e6db254f63a2856b258");
}

// Texts that need escapes, in the registry file and in the receipt.
TEST_F(WriteGrantsTest, TextsThatNeedEscapesInTheFileAndTheReceipt) {
  // Of these characters only the quote and the backslash need a JSON escape. The slash and the
  // two-byte letters are written as they are.
  const std::string project = "q\"\\\xC3\xB8/\xC3\xA9";
  auto receipt = activate(project, {WriteRight::mkdir, WriteRight::create_file}, "/w/t\tb\"q\\\xC3\xA9\x7F");
  ASSERT_TRUE(receipt.has_value());
  const std::string& tx = receipt->transaction_hash;
  // The tab becomes \t, but the byte 0x7F is written raw, since JSON requires escapes only below
  // 0x20 and for the quote and the backslash.
  EXPECT_EQ(wa::to_json(*receipt).dump(),
            "{\"project_id\":\"q\\\"\\\\\xC3\xB8/\xC3\xA9\",\"root\":\"/w/t\\tb\\\"q\\\\\xC3\xA9\x7F\","
            "\"rights\":[\"create_file\",\"mkdir\"],\"registry_version\":2,\"transaction_hash\":\"" + tx + "\"}");
  // The registry text must escape exactly like the receipt, so the two outputs stay in step for
  // the same strings.
  EXPECT_EQ(registry_text(),
            "{\"schema_version\":1,\"revision\":2,\"grants\":[{\"project_id\":\"q\\\"\\\\\xC3\xB8/\xC3\xA9\","
            "\"root\":\"/w/t\\tb\\\"q\\\\\xC3\xA9\x7F\",\"owner_profile_id\":\"" + std::string(kProfile) +
            "\",\"rights\":[\"create_file\",\"mkdir\"],\"active\":true,\"activation_revision\":2,"
            "\"transaction_hash\":\"" + tx + "\"}]}");
}

TEST_F(WriteGrantsTest, BusyStoreLock) {
  // A second store on the same files plays the part of someone else holding the lock.
  auto other = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(activate("p").has_value());
  {
    // Registry changes and status never wait.
    auto held = other->lock();
    ASSERT_TRUE(held.has_value());
    // The grant is valid and the store intact, so the conflict here can come only from the held
    // lock.
    EXPECT_EQ(outcome_of(activate("p")), E::write_registry_conflict);
    EXPECT_EQ(outcome_of(wa::revoke(kProfile, "p")), E::write_registry_conflict);
    EXPECT_EQ(outcome_of(status("p")), E::write_registry_conflict);
  }
  // The authorizations wait out a hold that ends a moment after they began,
  // and give up on one that lasts past their wait.
  auto released_soon = [&] {
    // The lock is taken before the thread starts, so it is surely held when the authorization
    // begins. The local pointer ends with this function, which leaves the thread's copy as the
    // last one, and resetting it releases the lock.
    auto held = std::make_shared<std::expected<pavo::files::FileLock, pavo::ProfileError>>(other->lock());
    EXPECT_TRUE(held->has_value());
    return std::thread([held]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      held.reset();
    });
  };
  std::thread release = released_soon();
  EXPECT_TRUE(wa::authorize_current_profile_project("p", WriteRight::code_edit).has_value());
  // The thread has to be joined before the variable is used again, since assigning to a
  // std::thread that is still joinable ends the program.
  release.join();
  release = released_soon();
  EXPECT_TRUE(wa::authorize_registered_project(caller(kProfile), "p", WriteRight::code_edit).has_value());
  release.join();
  {
    // Held until each call has given up.
    auto held = other->lock();
    // Held by this thread to the end of the block, so neither call can find the lock free, however
    // long it waits.
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(outcome_of(wa::authorize_current_profile_project("p", WriteRight::code_edit)),
              E::write_registry_conflict);
    EXPECT_EQ(outcome_of(wa::authorize_registered_project(caller(kProfile), "p", WriteRight::code_edit)),
              E::write_registry_conflict);
  }
}

// ---- the grant check of a restore run ----------------------------------------------

class GrantCheckCacheTest : public WriteGrantsTest {
 protected:
  // The active profile is kept in the same directory as the registry.
  fs::path profile_path() const { return registry_path().parent_path() / "active-profile.v1.json"; }
  // Saves `id` as the active profile, as connector setup does.
  static void switch_profile(const char* id) {
    auto store = pavo::ProfileStore::for_current_user();
    ASSERT_TRUE(store.has_value());
    auto profile = pavo::Profile::create(id, "org_1", "ws-2", "tunnel_0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(profile.has_value());
    auto saved = store->transaction(
        [&](pavo::LockedProfiles& locked) -> std::expected<pavo::StoredProfile, pavo::ProfileError> {
          // The save must name the revision it replaces, or none when there is no profile yet.
          // Reading it inside the transaction, under the lock, means it can't be out of date. Both
          // cases occur below: switching owners, and setting up after the profile was removed.
          auto current = locked.read();
          if (!current) return std::unexpected(current.error());
          return locked.save(*profile, *current ? std::optional((*current)->revision) : std::nullopt);
        });
    ASSERT_TRUE(saved.has_value());
  }
  std::expected<pavo::ProjectGrantAuthorization, WriteAuthError> check(WriteRight right = WriteRight::code_edit) {
    return cache_.authorize("p", right);
  }

  // Declared before cache_, whose callback raises it through this each time the cache reads the
  // files.
  int reads_ = 0;
  pavo::GrantCheckCache cache_{[this] { ++reads_; }};
};

TEST_F(GrantCheckCacheTest, RepeatedChecksAnswerWithoutReading) {
  auto receipt = activate("p", {WriteRight::code_edit, WriteRight::mkdir}, "/work/p");
  ASSERT_TRUE(receipt.has_value());
  auto first = check();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(first->project_id, "p");
  EXPECT_EQ(first->root, "/work/p");
  EXPECT_EQ(first->transaction_hash, receipt->transaction_hash);
  EXPECT_EQ(first->registry_version, 2U);

  // The kept data is the grant and not one answer, so a right that was not asked for before is
  // also decided without reading.
  for (WriteRight right : {WriteRight::mkdir, WriteRight::code_edit, WriteRight::mkdir}) {
    auto again = check(right);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->right, right);
    EXPECT_EQ(again->transaction_hash, receipt->transaction_hash);
    EXPECT_EQ(again->registry_version, 2U);
  }
  // Refusals come from the kept data as well: a right not in the grant, a project without a grant
  // and an id that is too long.
  EXPECT_EQ(outcome_of(check(WriteRight::delete_file)), E::write_denied);
  EXPECT_EQ(outcome_of(cache_.authorize("q", WriteRight::mkdir)), E::write_denied);
  EXPECT_EQ(outcome_of(cache_.authorize(std::string(257, 'p'), WriteRight::mkdir)), E::write_denied);
  EXPECT_EQ(reads_, 1);

  // An unchanged store is answered without its lock, so a long hold by
  // someone else does not make the check wait or fail.
  auto other = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(other.has_value());
  auto held = other->lock();
  ASSERT_TRUE(held.has_value());
  // BusyStoreLock shows that an uncached authorization gives up under such a hold. This one needs
  // neither the lock nor a new read.
  EXPECT_TRUE(check().has_value());
  EXPECT_EQ(reads_, 1);
}

// Each change is seen by the very next check, which reads the files again
// and answers what an uncached check answers; a check after it reads nothing
// when what it read could be kept.
TEST_F(GrantCheckCacheTest, EveryChangeIsReadAtTheNextCheck) {
  ASSERT_TRUE(activate("p", {WriteRight::code_edit, WriteRight::mkdir}).has_value());
  ASSERT_TRUE(check().has_value());
  std::string kept_registry;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<WriteAuthError> refused;  // nothing: granted
    bool kept = true;                       // a failed read is not kept
  };
  // The steps build on each other and must run in this order. Changing the mode or adding a hard
  // link leaves the text alone, yet has to be noticed. A missing registry is a valid empty one, so
  // its refusal is kept, while a broken file, a wrong mode, a second link or a missing profile is
  // a failed read.
  const std::vector<Step> steps = {
      {"narrowed", [&] { ASSERT_TRUE(activate("p", {WriteRight::mkdir}).has_value()); }, E::write_denied},
      {"activated again", [&] { ASSERT_TRUE(activate("p", {WriteRight::code_edit}).has_value()); }, std::nullopt},
      {"revoked", [&] { ASSERT_TRUE(wa::revoke(kProfile, "p").has_value()); }, E::write_denied},
      {"activated after revocation", [&] { ASSERT_TRUE(activate("p").has_value()); }, std::nullopt},
      {"another profile active", [&] { switch_profile(kOther); }, E::write_denied},
      {"the owner active again", [&] { switch_profile(kProfile); }, std::nullopt},
      {"registry readable by the group", [&] { ::chmod(registry_path().c_str(), 0640); }, E::write_profile_invalid,
       false},
      {"registry private again", [&] { ::chmod(registry_path().c_str(), 0600); }, std::nullopt},
      {"registry linked twice",
       [&] { fs::create_hard_link(registry_path(), registry_path().parent_path() / "second-name"); },
       E::write_profile_invalid, false},
      {"second link gone", [&] { fs::remove(registry_path().parent_path() / "second-name"); }, std::nullopt},
      {"registry removed",
       [&] {
         // Saved before the file goes, as two later steps write this same text back to make the
         // grant valid again.
         kept_registry = registry_text();
         fs::remove(registry_path());
       },
       E::write_denied},
      {"registry back", [&] { write_registry(kept_registry); }, std::nullopt},
      {"registry broken", [&] { write_registry("{}"); }, E::write_registry_invalid, false},
      {"registry repaired", [&] { write_registry(kept_registry); }, std::nullopt},
      {"no active profile", [&] { fs::remove(profile_path()); }, E::write_profile_missing, false},
      {"profile set up again", [&] { switch_profile(kProfile); }, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int before = reads_;
    auto answer = check();
    EXPECT_EQ(reads_, before + 1);
    // Asked without the cache on the same files, so the cached answer is measured against the
    // plain one as well as against the table.
    auto truth = wa::authorize_current_profile_project("p", WriteRight::code_edit);
    ASSERT_EQ(answer.has_value(), !step.refused.has_value());
    ASSERT_EQ(truth.has_value(), answer.has_value());
    if (step.refused) {
      EXPECT_EQ(error_of(answer), *step.refused);
      EXPECT_EQ(error_of(truth), *step.refused);
    } else {
      EXPECT_EQ(answer->transaction_hash, truth->transaction_hash);
      EXPECT_EQ(answer->registry_version, truth->registry_version);
    }
    (void)check();
    // Repeats the check with nothing changed. A kept result leaves the count at before + 1, and a
    // failed read has to be tried again, which makes it before + 2.
    EXPECT_EQ(reads_, step.kept ? before + 1 : before + 2);
  }
}

// The registry replaced (as every writer replaces it, by rename) with text of
// the same length and given back the old modification time, as a rewrite
// within the clock's tick would have it.
TEST_F(GrantCheckCacheTest, SameSizeReplacementAtTheSameTimeIsSeen) {
  ASSERT_TRUE(activate("p").has_value());
  auto first = check();
  ASSERT_TRUE(first.has_value());
  struct stat old_status {};
  ASSERT_EQ(::stat(registry_path().c_str(), &old_status), 0);

  pavo::WriteRegistry changed = registry();
  // Another 64-digit hash keeps the length of the file the same while its content differs, and the
  // next line makes sure it really does differ.
  changed.grants[0].transaction_hash = std::string(64, 'a');
  ASSERT_NE(changed.grants[0].transaction_hash, first->transaction_hash);
  auto store = pavo::ProfileStore::for_current_user();
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store
                  ->write_bytes_with_limit(pavo::kWriteAuthorizationsFile, wa::to_text(changed),
                                           pavo::kWriteAuthorizationsLimit)
                  .has_value());
  // Puts back both times to the nanosecond. utimensat takes the access time first and the
  // modification time second.
  const struct timespec times[2] = {old_status.st_atim, old_status.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, registry_path().c_str(), times, 0), 0);
  struct stat new_status {};
  ASSERT_EQ(::stat(registry_path().c_str(), &new_status), 0);
  // These assertions prove the setup: if size or modification time differed, the cache could
  // notice the change the easy way and the test would show nothing.
  ASSERT_EQ(new_status.st_size, old_status.st_size);
  ASSERT_EQ(new_status.st_mtim.tv_sec, old_status.st_mtim.tv_sec);
  ASSERT_EQ(new_status.st_mtim.tv_nsec, old_status.st_mtim.tv_nsec);

  auto second = check();
  ASSERT_TRUE(second.has_value());
  // A second read took place, so the cache must go by more than size and modification time.
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(second->transaction_hash, std::string(64, 'a'));
}

TEST(VerifiedCaller, Forms) {
  EXPECT_TRUE(pavo::VerifiedCaller::from_native_connection(kProfile, kConnection).has_value());
  // One fault for each entry: an upper-case profile id, one that is a digit short, a connection id
  // of 63 digits, and one of 64 whose last letter is upper-case.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"0123ABCD-4567-89ef-0a1b-2c3d4e5f6a7b", kConnection},
      {"0123abcd-4567-89ef-0a1b-2c3d4e5f6a7", kConnection},
      {kProfile, std::string(63, 'c')},
      {kProfile, std::string(63, 'c') + "C"},
  };
  for (const auto& [profile, connection] : bad)
    EXPECT_EQ(outcome_of(pavo::VerifiedCaller::from_native_connection(profile, connection)), E::write_caller_invalid);
}

TEST(WriteAuthError, Codes) {
  // The order matters: the loop casts each index to the enum, so this list must follow the order
  // in which the errors are declared.
  const std::vector<std::string> expected = {"write_profile_invalid",
                                             "write_profile_missing",
                                             "write_password_required",
                                             "write_password_invalid",
                                             "write_password_confirmation_mismatch",
                                             "write_password_store_unavailable",
                                             "write_registry_invalid",
                                             "write_registry_conflict",
                                             "write_project_invalid",
                                             "write_rights_invalid",
                                             "write_root_invalid",
                                             "write_caller_invalid",
                                             "write_denied"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pavo::code(static_cast<WriteAuthError>(i)), expected[i]);
  // Errors from the profile store are mapped by meaning: an unsupported version means an invalid
  // registry, and a revision that moved means a conflict. The two setup and durability errors
  // below come out as write_profile_invalid.
  EXPECT_EQ(wa::from_profile_error(pavo::ProfileError::profile_version_unsupported), E::write_registry_invalid);
  EXPECT_EQ(wa::from_profile_error(pavo::ProfileError::profile_revision_conflict), E::write_registry_conflict);
  EXPECT_EQ(wa::from_profile_error(pavo::ProfileError::profile_setup_recovery_required), E::write_profile_invalid);
  EXPECT_EQ(wa::from_profile_error(pavo::ProfileError::profile_commit_durability_unknown), E::write_profile_invalid);
}

}  // namespace
