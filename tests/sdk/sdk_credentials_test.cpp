// The kit's credentials: the access file's format and rules, status, store
// and clear against the in-memory keyring (and once the Secret Service), and
// the key pair with the real openssl and with scripted stand-ins.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/random.h"
#include "platform/child_process.h"
#include "platform/linux/secret_service_keychain.h"
#include "sdk/sdk_credentials.h"
#include "freed_secret_watch.h"
#include "sdk_fixture.h"
#include "stores/connect_profile.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::sdk_testing {
namespace {

namespace sc = sdk_credentials;
using Op = keychain_store::MemoryBackend::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string access_text(const std::string& id, const std::string& rest = R"("api_key_id":null,"api_key_prefix":null,"public_key_ref":null)") {
  return R"({"schema_version":1,"credential_id":")" + id + R"(",)" + rest + "}";
}

std::string status_text(const SdkCredentialStatus& status) { return sc::to_json(status).dump(); }

std::string private_account(const std::string& id) { return "sdk-private-key:" + id; }
std::string api_account(const std::string& id) { return "sdk-api-key:" + id; }
const std::string kService = KeychainReference::service_name();

// A fixed, valid public key text for the stand-in's `pkey` answer.
const std::string kPublicPem =
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n";

// Generator output around a body of `length` Base64 characters in 64-column lines.
std::string generator_output(std::size_t length, const std::string& before = "", const std::string& eol = "\n") {
  std::string body(length, 'Q');
  std::string out = before + "-----BEGIN PRIVATE KEY-----" + eol;
  for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + eol;
  return out + "-----END PRIVATE KEY-----" + eol;
}

class SdkCredentials : public SdkCredentialKit {};

TEST_F(SdkCredentials, AccessStateTextIsCompactInFieldOrderAndReadsBackInBothForms) {
  SdkAccessState s;
  s.credential_id = kId;
  EXPECT_EQ(sc::encode_state(s).value(), access_text(kId));
  s.api_key_id = 18446744073709551615ULL;
  s.api_key_prefix = api_key().substr(0, 24);
  s.public_key_ref = "ref:1";
  const std::string text = sc::encode_state(s).value();
  EXPECT_EQ(text, access_text(kId, R"("api_key_id":18446744073709551615,"api_key_prefix":")" +
                                       api_key().substr(0, 24) + R"(","public_key_ref":"ref:1")"));
  EXPECT_EQ(sc::parse_state(text).value(), s);
  // Missing optional keys read as null; any key order; the array form.
  SdkAccessState bare;
  bare.credential_id = kId;
  EXPECT_EQ(sc::parse_state(std::string(R"({"credential_id":")") + kId + R"(","schema_version":1})").value(), bare);
  EXPECT_EQ(sc::parse_state(std::string(R"([1,")") + kId + R"(",null,null,null])").value(), bare);
}

TEST_F(SdkCredentials, DamagedAccessFileIsInvalidForEveryCommandAndTheKeyringIsNotRead) {
  const std::string prefix = api_key().substr(0, 24);
  const std::vector<std::string> damaged = {
      access_text(kId).substr(0, 20),
      R"({"schema_version":2,"credential_id":")" + std::string(kId) + R"("})",
      R"({"schema_version":1,"credential_id":")" + std::string(kId) + R"(","extra":1})",
      R"({"schema_version":1,"schema_version":1,"credential_id":")" + std::string(kId) + R"("})",
      R"({"schema_version":1})",
      access_text("0F8FAD5B-D9CB-469F-A165-70867728950E"),
      access_text(kId, R"("api_key_id":5,"api_key_prefix":null,"public_key_ref":null)"),
      access_text(kId, R"("api_key_id":null,"api_key_prefix":")" + prefix + R"(","public_key_ref":null)"),
      access_text(kId, R"("api_key_id":0,"api_key_prefix":")" + prefix + R"(","public_key_ref":null)"),
      access_text(kId, R"("api_key_id":1.0,"api_key_prefix":")" + prefix + R"(","public_key_ref":null)"),
      access_text(kId, R"("api_key_id":null,"api_key_prefix":null,"public_key_ref":"a/b")"),
      R"([1,")" + std::string(kId) + R"(",null,null])",
  };
  use_fake_openssl(generator_output(300), kPublicPem);
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_access(text);
    EXPECT_EQ(outcome(sc::credential_status(keychain_)), "sdk_credential_invalid");
    EXPECT_EQ(outcome(sc::store_api_key(keychain_, input(1, api_key(), "ref"))), "sdk_credential_invalid");
    EXPECT_EQ(outcome(sc::clear_api_key(keychain_)), "sdk_credential_invalid");
    EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_credential_invalid");
    EXPECT_EQ(read_access(), text);  // never repaired or replaced
  }
  for (Op op : {Op::read, Op::write, Op::remove}) EXPECT_EQ(backend_.calls(op), 0);
  EXPECT_THAT(openssl_calls(), IsEmpty());
}

TEST_F(SdkCredentials, AccessFileFailingTheStoreChecksIsUnavailable) {
  use_fake_openssl(generator_output(300), kPublicPem);
  const auto expect_unavailable = [&] {
    EXPECT_EQ(outcome(sc::credential_status(keychain_)), "sdk_credential_state_unavailable");
    EXPECT_EQ(outcome(sc::store_api_key(keychain_, input(1, api_key(), "ref"))), "sdk_credential_state_unavailable");
    EXPECT_EQ(outcome(sc::clear_api_key(keychain_)), "sdk_credential_state_unavailable");
    EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_credential_state_unavailable");
  };
  {
    SCOPED_TRACE("group-readable");
    write_access(access_text(kId), 0640);
    expect_unavailable();
  }
  {
    SCOPED_TRACE("larger than 16,384 bytes");
    write_access(access_text(kId) + std::string(16384, ' '));
    expect_unavailable();
  }
  {
    SCOPED_TRACE("a symbolic link");
    fs::remove(access_file());
    testing::write_file(profiles() / "real.json", access_text(kId));
    fs::permissions(profiles() / "real.json", fs::perms(0600), fs::perm_options::replace);
    fs::create_symlink("real.json", access_file());
    expect_unavailable();
    fs::remove(access_file());
  }
  {
    SCOPED_TRACE("the store's lock held elsewhere");
    write_access(access_text(kId));
    auto store = ProfileStore::for_current_user();
    auto held = store->lock();
    ASSERT_TRUE(held);
    expect_unavailable();
  }
  EXPECT_EQ(backend_.item_count(), 0u);
  EXPECT_THAT(openssl_calls(), IsEmpty());
}

TEST_F(SdkCredentials, WithoutAccessFileStatusAndClearReportNothingAndCreateNothing) {
  const std::string none =
      R"({"version":1,"keypair_present":false,"api_key_present":false,"api_key_id":null,"api_key_prefix":null,"public_key_ref":null})";
  EXPECT_EQ(status_text(sc::credential_status(keychain_).value()), none);
  EXPECT_EQ(status_text(sc::clear_api_key(keychain_).value()), none);
  EXPECT_FALSE(fs::exists(access_file()));
  for (Op op : {Op::read, Op::write, Op::remove}) EXPECT_EQ(backend_.calls(op), 0);
}

TEST_F(SdkCredentials, StoreCreatesTheIdentityStoresTheKeyAndAnswersTheStatus) {
  const std::string key = api_key('7');
  auto status = sc::store_api_key(keychain_, input(42, key, "pk-ref.1:a_b"));
  ASSERT_TRUE(status) << code(error_of(status));
  const std::string id = credential_id();
  EXPECT_TRUE(connect_profile::is_lowercase_uuid(id));
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(read_access(), access_text(id, R"("api_key_id":42,"api_key_prefix":")" + key.substr(0, 24) +
                                               R"(","public_key_ref":"pk-ref.1:a_b")"));
  EXPECT_EQ(status_text(*status), R"({"version":1,"keypair_present":false,"api_key_present":true,"api_key_id":42,)"
                                  R"("api_key_prefix":")" + key.substr(0, 24) +
                                      R"(","public_key_ref":"pk-ref.1:a_b"})");
  EXPECT_EQ(status_text(*status).find(id), std::string::npos);
  EXPECT_EQ(keychain_.read(KeychainReference::sdk_api_key(id).value())->view(), key);

  // A second store keeps the id and replaces key and metadata.
  const std::string other = api_key('c');
  status = sc::store_api_key(keychain_, input(43, other, "second"));
  ASSERT_TRUE(status);
  EXPECT_EQ(credential_id(), id);
  EXPECT_EQ(keychain_.read(KeychainReference::sdk_api_key(id).value())->view(), other);
  EXPECT_EQ(status->api_key_id, 43u);
  EXPECT_EQ(status->public_key_ref, "second");
  EXPECT_EQ(backend_.item_count(), 1u);
}

TEST_F(SdkCredentials, StoreRefusesBadInputBeforeTouchingAnything) {
  const std::string key = api_key();
  std::string upper = key;
  upper.back() = 'A';
  std::string foreign = key;
  foreign[0] = foreign[0] == 'x' ? 'y' : 'x';
  struct Case {
    const char* name;
    StoreApiKeyInput in;
  };
  std::vector<Case> cases;
  cases.push_back({"id 0", input(0, key, "ref")});
  cases.push_back({"raw of 75", input(1, key.substr(0, 75), "ref")});
  cases.push_back({"raw of 77", input(1, key + "a", "ref")});
  cases.push_back({"upper-case hex", input(1, upper, "ref")});
  cases.push_back({"not the maker's prefix", input(1, foreign, "ref")});
  cases.push_back({"ref of 257", input(1, key, std::string(257, 'r'))});
  cases.push_back({"empty ref", input(1, key, "")});
  cases.push_back({"ref with /", input(1, key, "a/b")});
  cases.push_back({"ref with a space", input(1, key, "a b")});
  {
    auto in = input(1, key, "ref");
    in.api_key_prefix = key.substr(0, 23);
    cases.push_back({"prefix of 23", std::move(in)});
  }
  {
    auto in = input(1, key, "ref");
    in.api_key_prefix = key.substr(0, 25);
    cases.push_back({"prefix of 25", std::move(in)});
  }
  {
    auto in = input(1, key, "ref");
    in.api_key_prefix = api_key('b').substr(0, 24);
    cases.push_back({"prefix not the key's", std::move(in)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(sc::store_api_key(keychain_, c.in)), "sdk_credential_invalid");
  }
  EXPECT_FALSE(fs::exists(access_file()));
  EXPECT_EQ(backend_.calls(Op::write), 0);

  // The longest reference passes.
  EXPECT_TRUE(sc::store_api_key(keychain_, input(1, key, std::string(256, 'r'))));
}

TEST_F(SdkCredentials, ClearRemovesTheKeyNullsTheMetadataAndKeepsTheKeyPair) {
  ASSERT_TRUE(sc::store_api_key(keychain_, input(9, api_key(), "ref")));
  const std::string id = credential_id();
  backend_.put_raw(kService, private_account(id), std::string(300, 'K'));

  auto status = sc::clear_api_key(keychain_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->keypair_present);
  EXPECT_FALSE(status->api_key_present);
  EXPECT_EQ(read_access(), access_text(id));
  EXPECT_FALSE(backend_.contains(kService, api_account(id)));
  EXPECT_TRUE(backend_.contains(kService, private_account(id)));

  // Again, with the item already gone: done, nothing else changes.
  EXPECT_EQ(sc::clear_api_key(keychain_).value(), *status);
  EXPECT_EQ(credential_id(), id);
}

TEST_F(SdkCredentials, KeyringFailuresAnswerKeychainUnavailableAndLeaveTheFileAlone) {
  ASSERT_TRUE(sc::store_api_key(keychain_, input(9, api_key(), "ref")));
  const std::string before = read_access();

  backend_.fail_next(Op::write, KeychainError::keychain_access_denied);
  EXPECT_EQ(outcome(sc::store_api_key(keychain_, input(10, api_key('b'), "new"))), "sdk_credential_keychain_unavailable");

  // The read-back differs: the item keeps what was written, the file is unchanged.
  backend_.corrupt_reads(api_key('d'));
  EXPECT_EQ(outcome(sc::store_api_key(keychain_, input(10, api_key('b'), "new"))), "sdk_credential_keychain_unavailable");
  backend_.corrupt_reads(std::nullopt);
  EXPECT_EQ(keychain_.read(KeychainReference::sdk_api_key(credential_id()).value())->view(), api_key('b'));

  backend_.fail_next(Op::remove, KeychainError::keychain_unavailable);
  EXPECT_EQ(outcome(sc::clear_api_key(keychain_)), "sdk_credential_keychain_unavailable");
  EXPECT_EQ(read_access(), before);

  // Status: a failed read, and a stored value the keyring layer rejects.
  backend_.fail_next(Op::read, KeychainError::keychain_authentication_required);
  EXPECT_EQ(outcome(sc::credential_status(keychain_)), "sdk_credential_keychain_unavailable");
  backend_.put_raw(kService, private_account(credential_id()), "two words");
  EXPECT_EQ(outcome(sc::credential_status(keychain_)), "sdk_credential_keychain_unavailable");
}

// A keyring that runs a hook when an item is written: what another command
// could do between the keyring step and the file step.
class HookedBackend final : public keychain_store::Backend {
 public:
  std::expected<SecretBuffer, KeychainError> read(const keychain_store::Scope& s) override { return inner.read(s); }
  std::expected<void, KeychainError> write(const keychain_store::Scope& s, const Secret& secret) override {
    if (on_write) on_write();
    return inner.write(s, secret);
  }
  std::expected<void, KeychainError> remove(const keychain_store::Scope& s) override {
    if (on_write) on_write();
    return inner.remove(s);
  }
  std::expected<void, KeychainError> add_probe(const keychain_store::Scope& s, const Secret& secret) override {
    return inner.add_probe(s, secret);
  }
  keychain_store::MemoryBackend inner;
  std::function<void()> on_write;
};

TEST_F(SdkCredentials, StateReplacedBetweenKeyringAndFileIsRefusedNotOverwritten) {
  HookedBackend hooked;
  const NativeKeychain keychain(hooked);
  ASSERT_TRUE(sc::store_api_key(keychain, input(9, api_key(), "ref")));
  const std::string other = access_text("11111111-2222-4333-8444-555555555555");
  hooked.on_write = [&] { write_access(other); };
  EXPECT_EQ(outcome(sc::store_api_key(keychain, input(10, api_key('b'), "new"))), "sdk_credential_invalid");
  EXPECT_EQ(read_access(), other);
  // Clear reads `other`; a third identity replaces it before the file step.
  const std::string third = access_text("99999999-2222-4333-8444-555555555555");
  hooked.on_write = [&] { write_access(third); };
  EXPECT_EQ(outcome(sc::clear_api_key(keychain)), "sdk_credential_invalid");
  EXPECT_EQ(read_access(), third);
  hooked.on_write = [&] { fs::remove(access_file()); };
  EXPECT_EQ(outcome(sc::store_api_key(keychain, input(10, api_key('b'), "new"))), "sdk_credential_invalid");
  EXPECT_FALSE(fs::exists(access_file()));
}

TEST_F(SdkCredentials, NoRandomBytesMeansNoIdentity) {
  const auto stored = testing::run_with(testing::with_random([](void*, std::size_t) { return false; }),
                                       [&] { return sc::store_api_key(keychain_, input(1, api_key(), "ref")); });
  EXPECT_EQ(outcome(stored), "sdk_credential_operation_unavailable");
  EXPECT_FALSE(fs::exists(access_file()));
  EXPECT_EQ(backend_.item_count(), 0u);
}

TEST_F(SdkCredentials, StatusStoreAndClearOnTheSecretService) {
  if (std::getenv("PAVO_TEST_SECRET_SERVICE") == nullptr)
    GTEST_SKIP() << "needs the Secret Service of scripts/with-test-services (PAVO_TEST_SECRET_SERVICE=1)";
  platform::SecretServiceKeychain service;
  const NativeKeychain keychain(service);
  ASSERT_TRUE(sc::store_api_key(keychain, input(5, api_key('e'), "svc-ref")));
  const std::string id = credential_id();
  auto status = sc::credential_status(keychain);
  ASSERT_TRUE(status) << code(error_of(status));
  EXPECT_TRUE(status->api_key_present);
  EXPECT_FALSE(status->keypair_present);
  EXPECT_EQ(keychain.read(KeychainReference::sdk_api_key(id).value())->view(), api_key('e'));

  status = sc::clear_api_key(keychain);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->api_key_present);
  EXPECT_EQ(status->api_key_id, std::nullopt);
  EXPECT_EQ(outcome(keychain.read(KeychainReference::sdk_api_key(id).value())), "keychain_credential_missing");
}

// ---- Key pair --------------------------------------------------------------

TEST_F(SdkCredentials, KeyPairWithTheRealOpensslIsMadeOnceAndReused) {
  use_real_openssl();
  auto first = sc::ensure_keypair(settings_, keychain_);
  ASSERT_TRUE(first) << code(error_of(first));
  EXPECT_TRUE(first->public_key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(first->public_key.ends_with("-----END PUBLIC KEY-----\n"));
  EXPECT_THAT(openssl_calls(), ElementsAre("genpkey", "pkey"));

  // The first call made the identity; the key sits under it as one line.
  const std::string id = credential_id();
  auto stored = keychain_.read(KeychainReference::sdk_private_key(id).value());
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->size(), sc::kMinGeneratedBodyLength);
  EXPECT_EQ(std::string(stored->view()).find('\n'), std::string::npos);
  // It is a 3,072-bit RSA key.
  platform::ChildSpec inspect;
  inspect.program = "/usr/bin/openssl";
  inspect.arguments = {"pkey", "-noout", "-text"};
  inspect.input = std::string(sc::private_key_pem(stored->view()).view());
  auto text = platform::run_child(inspect);
  ASSERT_TRUE(text && text->exited_with(0));
  EXPECT_NE(text->output.find("3072 bit"), std::string::npos);

  auto second = sc::ensure_keypair(settings_, keychain_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_THAT(openssl_calls(), ElementsAre("genpkey", "pkey", "pkey"));
  EXPECT_EQ(nlohmann::json(nlohmann::json::parse(sc::to_json(*second).dump())).size(), 1u);
  EXPECT_TRUE(sc::credential_status(keychain_)->keypair_present);
}

// Neither the API key nor the private key is left behind in freed memory:
// not by the store and the status, not by the generation, not by the
// derivation from the stored key.
TEST_F(SdkCredentials, NoCopyOfAKeyIsLeftInFreedMemory) {
  if (!testing::FreedSecretWatch::available()) GTEST_SKIP() << "needs the sanitizer's allocator";
  const std::string key = api_key('7');
  {
    testing::FreedSecretWatch watch(key);
    ASSERT_TRUE(sc::store_api_key(keychain_, input(42, key, "pk-ref.1:a_b")));
    ASSERT_TRUE(sc::credential_status(keychain_));
    EXPECT_EQ(watch.freed_with_secret(), 0u) << "API key";
  }
  use_real_openssl();
  {
    // Every PKCS #8 RSA key begins so: only key material holds these bytes.
    testing::FreedSecretWatch watch("PRIVATE KEY-----\nMII");
    ASSERT_TRUE(sc::ensure_keypair(settings_, keychain_));
    EXPECT_EQ(watch.freed_with_secret(), 0u) << "generation";
  }
  std::string body;
  {
    auto stored = keychain_.read(KeychainReference::sdk_private_key(credential_id()).value());
    ASSERT_TRUE(stored);
    body.assign(stored->view().substr(100, 64));
  }
  testing::FreedSecretWatch watch(body);
  ASSERT_TRUE(sc::ensure_keypair(settings_, keychain_));
  EXPECT_EQ(watch.freed_with_secret(), 0u) << "derivation";
}

TEST_F(SdkCredentials, BodyIsRebuiltInLinesOf64) {
  const std::string body(3900, 'A');
  const std::string pem(sc::private_key_pem(body).view());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < pem.size();) {
    const std::size_t end = pem.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(pem.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 63u);
  EXPECT_EQ(lines.front(), "-----BEGIN PRIVATE KEY-----");
  for (std::size_t i = 1; i <= 60; ++i) EXPECT_EQ(lines[i].size(), 64u);
  EXPECT_EQ(lines[61].size(), 60u);
  EXPECT_EQ(lines.back(), "-----END PRIVATE KEY-----");

  EXPECT_EQ(std::string(sc::private_key_pem(std::string(128, 'B')).view()),
            "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'B') + "\n" + std::string(64, 'B') +
                "\n-----END PRIVATE KEY-----\n");
}

TEST_F(SdkCredentials, StoredBodyIsCheckedBeforeTheToolRuns) {
  use_fake_openssl(generator_output(300), kPublicPem, 0, 1);
  ASSERT_TRUE(sc::load_or_create_state(*ProfileStore::for_current_user()));
  const std::string account = private_account(credential_id());

  for (const std::string& bad : {std::string(3901, 'A'), std::string(300, 'A') + "-"}) {
    backend_.put_raw(kService, account, bad);
    EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_keypair_generation_failed");
    EXPECT_THAT(openssl_calls(), IsEmpty());
    EXPECT_EQ(keychain_.read(KeychainReference::sdk_private_key(credential_id()).value())->view(), bad);
  }

  // 3,900 characters pass and reach the derivation as 61 body lines; the
  // tool's refusal is the answer and the stored value stays.
  backend_.put_raw(kService, account, std::string(3900, 'A'));
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_keypair_generation_failed");
  EXPECT_THAT(openssl_calls(), ElementsAre("pkey"));
  EXPECT_EQ(pkey_input(), std::string(sc::private_key_pem(std::string(3900, 'A')).view()));
  EXPECT_EQ(keychain_.read(KeychainReference::sdk_private_key(credential_id()).value())->size(), 3900u);
}

TEST_F(SdkCredentials, GeneratorOutputIsParsedStrictly) {
  struct Case {
    const char* name;
    std::string output;
    int exit_status;
    bool accepted;
  };
  std::string empty_line = generator_output(320);
  empty_line.insert(empty_line.find('\n', 30) + 1, "\n");
  std::string bad_char = generator_output(320);
  bad_char[40] = '*';
  const std::string no_end = generator_output(320).substr(0, generator_output(320).find("-----END"));
  const std::vector<Case> cases = {
      {"text before the begin line", generator_output(300, "noise\n-----END PRIVATE KEY-----\n"), 0, true},
      {"CRLF lines with spaces", generator_output(300, "", "  \r\n"), 0, true},
      {"the longest body", generator_output(3900), 0, true},
      {"body of 255", generator_output(255), 0, false},
      {"body of 3,901", generator_output(3901), 0, false},
      {"an empty line inside", empty_line, 0, false},
      {"a character outside Base64", bad_char, 0, false},
      {"no end line", no_end, 0, false},
      {"no begin line", "nothing here\n", 0, false},
      {"exit status 1", generator_output(300), 1, false},
      {"not UTF-8", generator_output(300, "\xff\xfe\n"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(access_file());
    fs::remove(tools() / "openssl.log");
    use_fake_openssl(c.output, kPublicPem, c.exit_status);
    auto view = sc::ensure_keypair(settings_, keychain_);
    const std::string account = private_account(credential_id());
    if (c.accepted) {
      ASSERT_TRUE(view) << code(error_of(view));
      EXPECT_EQ(view->public_key, kPublicPem);
      EXPECT_THAT(openssl_calls(), ElementsAre("genpkey", "pkey"));
      // What the derivation read is the stored body rebuilt.
      auto stored = keychain_.read(KeychainReference::sdk_private_key(credential_id()).value());
      EXPECT_EQ(pkey_input(), std::string(sc::private_key_pem(stored->view()).view()));
    } else {
      EXPECT_EQ(outcome(view), "sdk_keypair_generation_failed");
      EXPECT_FALSE(backend_.contains(kService, account));
      EXPECT_THAT(openssl_calls(), ElementsAre("genpkey"));
    }
  }
}

TEST_F(SdkCredentials, DerivationOutputIsChecked) {
  const std::string long_pem = "-----BEGIN PUBLIC KEY-----\n" + std::string(4096 - 52, 'A') + "\n-----END PUBLIC KEY-----\n";
  ASSERT_EQ(long_pem.size(), 4097u);
  struct Case {
    const char* name;
    std::string output;
    int exit_status;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"trailing white space kept", kPublicPem + " \n\n", 0, true},
      {"exactly 4,096 bytes", long_pem.substr(0, 27) + long_pem.substr(28), 0, true},
      {"4,097 bytes", long_pem, 0, false},
      {"not the public-key begin line", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0, false},
      {"text before the begin line", "x\n" + kPublicPem, 0, false},
      {"no end line", "-----BEGIN PUBLIC KEY-----\nAAAA\n", 0, false},
      {"exit status 2", kPublicPem, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_fake_openssl(generator_output(300), c.output, 0, c.exit_status);
    auto view = sc::ensure_keypair(settings_, keychain_);
    if (c.accepted) {
      ASSERT_TRUE(view) << code(error_of(view));
      EXPECT_EQ(view->public_key, c.output);
    } else {
      EXPECT_EQ(outcome(view), "sdk_keypair_generation_failed");
    }
  }
  // The key was made once and kept through every failed derivation.
  EXPECT_EQ(openssl_calls().front(), "genpkey");
  EXPECT_EQ(std::ranges::count(openssl_calls(), "genpkey"), 1);
}

TEST_F(SdkCredentials, MissingOpensslOrKeyringFailures) {
  // No program: nothing stored; with a stored key, the same answer.
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_keypair_generation_failed");
  const std::string account = private_account(credential_id());
  EXPECT_FALSE(backend_.contains(kService, account));
  backend_.put_raw(kService, account, std::string(300, 'A'));
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_keypair_generation_failed");

  fs::remove(access_file());
  use_fake_openssl(generator_output(300), kPublicPem);
  // A first read that fails for another reason never generates.
  backend_.fail_next(Op::read, KeychainError::keychain_access_denied);
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_credential_keychain_unavailable");
  EXPECT_THAT(openssl_calls(), IsEmpty());
  // The write, or the read-back, fails after generation.
  backend_.fail_next(Op::write, KeychainError::keychain_unavailable);
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_credential_keychain_unavailable");
  backend_.fail_next(Op::read, KeychainError::keychain_unavailable, 1, 1);
  EXPECT_EQ(outcome(sc::ensure_keypair(settings_, keychain_)), "sdk_credential_keychain_unavailable");
  // The key written before the failed read-back is reused from now on.
  EXPECT_TRUE(sc::ensure_keypair(settings_, keychain_));
  EXPECT_THAT(openssl_calls(), ElementsAre("genpkey", "genpkey", "pkey"));
}

}  // namespace
}  // namespace pavo::sdk_testing
