// Release manifest, versions, archive download with its digest check, the
// extraction script's refusals and the release tree check.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "platform/child_process.h"
#include "sdk_fixture.h"
#include "test_support.h"

using pavo::testing::error_of;

namespace pavo::sdk_testing {
namespace {
// A namespace of its own keeps the using-directive to this file when the
// build compiles several test files as one.
namespace download_tests {

using namespace sdk_runtime;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These are the 16 leading arguments that curl must receive, in this order. The output path
// follows as argument 17 and the URL as argument 18, so callers compare the first 16 and then look
// at indices 16 and 17. A manifest gets 30 seconds and 64 KiB, an archive 120 seconds and 512 MiB.
std::vector<std::string> fixed_arguments(bool manifest) {
  return {"--fail",       "--location",  "--silent",          "--show-error", "--proto",
          "=https",       "--proto-redir", "=https",          "--tlsv1.2",    "--connect-timeout",
          "15",           "--max-time",  manifest ? "30" : "120", "--max-filesize",
          manifest ? "65536" : "536870912", "--output"};
}

// Root and archive are built from the version, so a text made here is consistent in itself. The
// key order matters to callers: they cut off the opening brace with substr(1), or cut everything
// before "product" to put another schema_version in front.
std::string manifest_text(const std::string& version, const std::string& sha = std::string(64, 'a')) {
  const std::string root = "z88-extension-sdk-template-" + version;
  return R"({"schema_version":1,"product":"z88-extension-sdk","version":")" + version + R"(","root":")" + root +
         R"(","archive":")" + root + R"(.zip","archive_sha256":")" + sha + R"("})";
}

TEST(SdkVersion, VersionTextsAndTheirOrder) {
  // Parts left out count as zero, so v1 and v1.0.0 give the same tuple, and leading zeros carry no
  // weight: v007.01 is 7.1.0.
  EXPECT_EQ(version_tuple("v1"), (SdkVersion{1, 0, 0}));
  EXPECT_EQ(version_tuple("v1.0"), version_tuple("v1.0.0"));
  EXPECT_EQ(version_tuple("v007.01"), (SdkVersion{7, 1, 0}));
  // This is the largest value a 64-bit part can hold. The same number plus one is in the refused
  // list below, so an overflow must give no value rather than wrap to zero.
  EXPECT_EQ(version_tuple("v18446744073709551615"), (SdkVersion{UINT64_MAX, 0, 0}));
  // Parts compare as numbers. As text, "v0.10" would sort before "v0.9", because '1' comes before
  // '9'.
  EXPECT_GT(*version_tuple("v0.10"), *version_tuple("v0.9"));
  EXPECT_GT(*version_tuple("v1"), *version_tuple("v0.99.99"));
  for (const char* bad : {"v1.2.3.4", "v1..2", "v1.", "1.2", "v", "", "v.1", "v1.a", "V1", "v1.-2", "v 1",
                          "v18446744073709551616", "v1.2.3."}) {
    // A malformed text gives an empty optional, which is why the comparisons above may dereference
    // only texts known to be well formed.
    EXPECT_FALSE(version_tuple(bad).has_value()) << bad;
  }
}

TEST(SdkVersion, ManifestRules) {
  // The digest is in upper case here and made of digits in the next manifest, so both forms of hex
  // must pass.
  const SdkReleaseManifest good{1, "z88-extension-sdk", "v0.3", kV03, kV03 + ".zip", std::string(64, 'A')};
  EXPECT_TRUE(validate_release_manifest(good).has_value());
  SdkReleaseManifest v1{1, "z88-extension-sdk", "v1", "z88-extension-sdk-template-v1",
                        "z88-extension-sdk-template-v1.zip", std::string(64, '0')};
  EXPECT_TRUE(validate_release_manifest(v1).has_value());

  using Edit = void (*)(SdkReleaseManifest&);
  // Each edit is applied to a fresh copy of the good manifest. The v0.3.0 case shows that names
  // are matched by text: v0.3.0 and v0.3 are equal as tuples, yet the root must carry the version
  // exactly as written.
  const std::pair<const char*, Edit> broken[] = {
      {"schema 2", [](SdkReleaseManifest& m) { m.schema_version = 2; }},
      {"product", [](SdkReleaseManifest& m) { m.product = "z88-extension-sdk-x"; }},
      {"version v0.3.0 beside root v0.3", [](SdkReleaseManifest& m) { m.version = "v0.3.0"; }},
      {"version v1.2.3.4", [](SdkReleaseManifest& m) {
         // Root and archive move along with the version, so the three still agree and the refusal
         // comes from the four-part version, not from a mismatch of names.
         m.version = "v1.2.3.4";
         m.root = "z88-extension-sdk-template-v1.2.3.4";
         m.archive = m.root + ".zip";
       }},
      {"version v1..2", [](SdkReleaseManifest& m) {
         m.version = "v1..2";
         m.root = "z88-extension-sdk-template-v1..2";
         m.archive = m.root + ".zip";
       }},
      {"version v1.", [](SdkReleaseManifest& m) {
         m.version = "v1.";
         m.root = "z88-extension-sdk-template-v1.";
         m.archive = m.root + ".zip";
       }},
      {"version 1.2", [](SdkReleaseManifest& m) { m.version = "1.2"; }},
      {"root of another product", [](SdkReleaseManifest& m) { m.root = "z88-extension-sdk-templatX-v0.3"; }},
      {"root 61 bytes", [](SdkReleaseManifest& m) {
         // The prefix up to and including "template-" has 27 bytes and this version has 34, one
         // letter and 33 digits, which makes the 61 bytes of the label.
         m.version = "v" + std::string(33, '1');
         m.root = "z88-extension-sdk-template-" + m.version;
         m.archive = m.root + ".zip";
       }},
      {"archive .ZIP", [](SdkReleaseManifest& m) { m.archive = kV03 + ".ZIP"; }},
      {"archive with a folder", [](SdkReleaseManifest& m) { m.archive = "x/" + kV03 + ".zip"; }},
      {"digest 63", [](SdkReleaseManifest& m) { m.archive_sha256.pop_back(); }},
      {"digest not hex", [](SdkReleaseManifest& m) { m.archive_sha256[5] = 'g'; }},
  };
  for (const auto& [what, edit] : broken) {
    // Copying inside the loop keeps one edit from leaking into the next case.
    SdkReleaseManifest m = good;
    edit(m);
    auto r = validate_release_manifest(m);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(error_of(r), SdkError::sdk_release_manifest_invalid) << what;
  }
}

using SdkManifest = SdkKit;

// The alias gives these tests a suite name of their own while they share the SdkKit fixture with
// the SdkUnpack tests.
TEST_F(SdkManifest, FetchRunsCurlWithTheFixedArgumentsAndLeavesNothing) {
  ASSERT_TRUE(install_parent().has_value());
  serve("z88-extension-sdk-release.json", manifest_text("v0.3", std::string(64, 'B')));
  auto m = fetch_release_manifest(settings_, parent());
  ASSERT_TRUE(m.has_value()) << code(m.error());
  EXPECT_EQ(m->version, "v0.3");
  EXPECT_EQ(m->root, kV03);
  // The digest comes back as it was served, still in upper case; nothing on this path folds it to
  // lower case.
  EXPECT_EQ(m->archive_sha256, std::string(64, 'B'));
  // The downloaded manifest is a temporary file inside the parent folder, so an empty folder after
  // success shows that it was removed.
  EXPECT_TRUE(names_in(parent()).empty());

  const auto calls = curl_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto expected = fixed_arguments(true);
  // Sixteen fixed arguments, the output path and the URL. This has to be an ASSERT, because the
  // lines below index up to 17 and would read past the end of a shorter list.
  ASSERT_EQ(calls[0].size(), 18u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 16), expected);
  const fs::path temp = calls[0][16];
  // The temporary file lies directly in the install parent, and its prefix is the one the lock
  // sweep test further down counts.
  EXPECT_EQ(temp.parent_path(), parent());
  EXPECT_TRUE(temp.filename().string().starts_with(".pavo-sdk-release-"));
  EXPECT_TRUE(temp.filename().string().ends_with(".json"));
  EXPECT_EQ(calls[0][17], "https://sdk.test.example/downloads/z88-extension-sdk-release.json");
}

TEST_F(SdkManifest, WhatArrivesIsBoundedAndChecked) {
  ASSERT_TRUE(install_parent().has_value());
  const std::string valid = manifest_text("v1");
  struct Case {
    const char* what;
    std::string body;
    std::optional<SdkError> error;
  };
  // Trailing spaces are legal JSON, so padding changes only the size: 65,536 bytes pass and one
  // more fails. Unknown keys are accepted, while a repeated key is refused even though both values
  // are "v1". Schema 257 would turn into 1 if it were cut to eight bits (257 - 256), so the range
  // must be checked before any narrowing.
  const Case cases[] = {
      {"exactly 65,536 bytes", valid + std::string(65536 - valid.size(), ' '), std::nullopt},
      {"extra key", R"({"released":"2026-01-01",)" + valid.substr(1), std::nullopt},
      {"65,537 bytes", valid + std::string(65537 - valid.size(), ' '), SdkError::sdk_release_manifest_invalid},
      {"far beyond the limit", valid + std::string(300000, ' '), SdkError::sdk_release_manifest_invalid},
      {"empty", "", SdkError::sdk_release_manifest_invalid},
      {"not JSON", "<html>", SdkError::sdk_release_manifest_invalid},
      {"a list", "[" + valid + "]", SdkError::sdk_release_manifest_invalid},
      {"repeated key", R"({"version":"v1",)" + valid.substr(1), SdkError::sdk_release_manifest_invalid},
      {"missing key", R"({"schema_version":1,"product":"z88-extension-sdk","version":"v1"})",
       SdkError::sdk_release_manifest_invalid},
      {"schema as text", R"({"schema_version":"1",)" + valid.substr(valid.find("\"product")),
       SdkError::sdk_release_manifest_invalid},
      {"schema 257", R"({"schema_version":257,)" + valid.substr(valid.find("\"product")),
       SdkError::sdk_release_manifest_invalid},
  };
  for (const auto& c : cases) {
    serve("z88-extension-sdk-release.json", c.body);
    auto m = fetch_release_manifest(settings_, parent());
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << c.what << ": " << code(m.error());
      EXPECT_EQ(*version_tuple(m->version), (SdkVersion{1, 0, 0}));
    } else {
      ASSERT_FALSE(m.has_value()) << c.what;
      // A body that arrived but breaks a rule is reported as invalid. The unavailable error
      // belongs to a curl that fails, as the next test shows.
      EXPECT_EQ(error_of(m), *c.error) << c.what;
    }
    // Checked after accepted and refused bodies alike, since the cleanup must not depend on the
    // outcome.
    EXPECT_TRUE(names_in(parent()).empty()) << c.what;
  }
}

TEST_F(SdkManifest, CurlThatFailsOrCannotBeTrusted) {
  ASSERT_TRUE(install_parent().has_value());
  // Nothing served: curl exits 22.
  EXPECT_EQ(error_of(fetch_release_manifest(settings_, parent())), SdkError::sdk_release_manifest_unavailable);
  EXPECT_TRUE(names_in(parent()).empty());

  // A failing curl that still wrote a partial file: removed.
  SdkSettings partial = settings_;
  partial.curl = tools() / "partial-curl";
  // After shift 16 the first argument is the former 17th, the output path. The script writes a
  // single brace there and exits with 28, curl's code for a timeout, so the fetch has both a
  // failure to report and a file to clean up.
  write_file(partial.curl, "#!/bin/sh\nfor last; do :; done\nshift 16\nprintf '{' > \"$1\"\nexit 28\n");
  fs::permissions(partial.curl, fs::perms(0755), fs::perm_options::replace);
  EXPECT_EQ(error_of(fetch_release_manifest(partial, parent())), SdkError::sdk_release_manifest_unavailable);
  EXPECT_TRUE(names_in(parent()).empty());

  serve("z88-extension-sdk-release.json", manifest_text("v0.3"));
  // The first fetch in this test did run curl and was recorded, so the check at the end compares
  // with this count and not with zero.
  const std::size_t calls_before = curl_calls().size();
  SdkSettings linked = settings_;
  linked.curl = tools() / "curl-link";
  // The link points to the working, recording curl. If it were followed, the fetch would succeed
  // and the number of calls would grow.
  fs::create_symlink(settings_.curl, linked.curl);
  SdkSettings plain = settings_;
  plain.curl = tools() / "served" / "z88-extension-sdk-release.json";  // a file without execute bits
  SdkSettings missing = settings_;
  missing.curl = tools() / "no-curl";
  SdkSettings bare = settings_;
  bare.curl = "curl";  // never looked up in PATH
  // These four are refused because of the program itself, which has an error of its own, distinct
  // from the one for a curl that ran and failed.
  for (const SdkSettings* s : {&linked, &plain, &missing, &bare}) {
    EXPECT_EQ(error_of(fetch_release_manifest(*s, parent())), SdkError::sdk_download_unavailable) << s->curl;
  }
  EXPECT_EQ(curl_calls().size(), calls_before) << "no transfer was attempted";
}

TEST_F(SdkManifest, TheInstallLocksSweepLeavesTheManifestOfAFetchThatRuns) {
  ASSERT_TRUE(install_parent().has_value());
  serve("z88-extension-sdk-release.json", manifest_text("v0.3"));
  // A curl that has begun its output file and waits for word to finish.
  const fs::path go = tools() / "go";
  SdkSettings slow = settings_;
  slow.curl = tools() / "slow-curl";
  // The braces in ${17} are needed, since a shell reads $17 as $1 followed by a 7. Opening the
  // file with >> creates it without writing anything. The script then polls for the go file and
  // hands its unchanged arguments to the fixture's curl, which completes the transfer.
  write_file(slow.curl, "#!/bin/sh\n: >> \"${17}\"\nwhile [ ! -e '" + go.string() +
                            "' ]; do sleep 0.01; done\nexec '" + settings_.curl.string() + "' \"$@\"\n");
  fs::permissions(slow.curl, fs::perms(0755), fs::perm_options::replace);

  // It starts as an error because the type needs some value. The thread assigns it, and the test
  // reads it only after join, so the two do not race.
  std::expected<SdkReleaseManifest, SdkError> fetched = std::unexpected(SdkError::sdk_release_manifest_unavailable);
  std::thread fetch([&] { fetched = fetch_release_manifest(slow, parent()); });
  const auto manifests = [&] {
    std::size_t n = 0;
    for (const std::string& name : names_in(parent())) n += name.starts_with(".pavo-sdk-release-");
    return n;
  };
  // The wait has an end, so a fetch that never creates its file leads to a failed expectation
  // instead of a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (manifests() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t while_fetching = manifests();
  // The lock is taken while curl is still waiting, so its sweep meets a temporary manifest that is
  // in use. The count on the next line must be taken before the go file lets the fetch finish and
  // remove it.
  auto lock = take_install_lock(parent());
  const std::size_t after_sweep = manifests();
  // The go file has to exist before join, or the script would go on waiting and join would not
  // return.
  write_file(go, "");
  fetch.join();

  // Results are only stored until the thread is joined and are checked from here on. An ASSERT
  // that failed earlier would leave the test with a joinable thread, and its destructor would end
  // the whole process.
  EXPECT_EQ(while_fetching, 1u);
  EXPECT_TRUE(lock.has_value());
  EXPECT_EQ(after_sweep, 1u) << "the running fetch's manifest was swept";
  ASSERT_TRUE(fetched.has_value()) << code(fetched.error());
  EXPECT_EQ(fetched->version, "v0.3");
  EXPECT_EQ(manifests(), 0u);
}

using SdkUnpack = SdkKit;

TEST_F(SdkUnpack, AReleaseArrivesCheckedAndScratchIsGone) {
  ASSERT_TRUE(install_parent().has_value());
  const std::string sha = serve_release(kV03 + ".zip", release_entries(kV03));
  std::string upper = sha;
  // The cast to unsigned char matters because toupper is undefined for negative values. The
  // upper-case digest must be accepted, so the comparison with the computed one may not depend on
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = download_and_unpack(settings_, parent(), kV03, "/downloads/" + kV03 + ".zip", upper);
  ASSERT_TRUE(r.has_value()) << code(r.error());
  // The release root is the only name left, so the archive and any scratch folder beside it are
  // gone.
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{kV03});
  EXPECT_EQ(read_file(parent() / kV03 / "extension.json"), "{}");
  // Stored with the owner's execute bit only: executable for everyone now.
  EXPECT_EQ(mode_of(parent() / kV03 / "start_sdk.sh") & 0111, 0111u);
  // Execute bits are widened only for files that had one; a plain file must not gain any.
  EXPECT_EQ(mode_of(parent() / kV03 / "extension.json") & 0111, 0u);

  const auto calls = curl_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 18u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 16), fixed_arguments(false));
  const std::string archive = fs::path(calls[0][16]).filename().string();
  // The process id is part of the archive's temporary name, which sets apart the files of
  // different running processes.
  EXPECT_TRUE(archive.starts_with(".pavo-sdk-" + std::to_string(::getpid()) + "-")) << archive;
  EXPECT_TRUE(archive.ends_with(".zip"));
  EXPECT_EQ(calls[0][17], "https://sdk.test.example/downloads/" + kV03 + ".zip");

  EXPECT_TRUE(verify_sdk_tree(settings_, parent() / kV03).has_value());
}

TEST_F(SdkUnpack, DownloadAndDigestFailuresUnpackNothing) {
  ASSERT_TRUE(install_parent().has_value());
  const std::string sha = serve_release(kV03 + ".zip", release_entries(kV03));
  serve("empty.zip", "");
  SdkSettings no_python = settings_;
  no_python.interpreter_candidates = {tools() / "no-such-python3"};
  SdkSettings no_curl = settings_;
  no_curl.curl = tools() / "no-curl";
  struct Case {
    const char* what;
    const SdkSettings* settings;
    std::string url_path;
    std::string digest;
    SdkError error;
  };
  // The empty archive comes with the correct digest of zero bytes, so its refusal does not come
  // from a digest mismatch. "Nothing served" is a failed transfer and gets sdk_download_failed,
  // while content that arrived and is wrong gets sdk_download_invalid.
  const Case cases[] = {
      {"digest differs", &settings_, "/downloads/" + kV03 + ".zip", hash::sha256_hex("other"),
       SdkError::sdk_download_invalid},
      {"digest empty", &settings_, "/downloads/" + kV03 + ".zip", "", SdkError::sdk_download_invalid},
      {"nothing served", &settings_, "/downloads/missing.zip", sha, SdkError::sdk_download_failed},
      {"empty archive file", &settings_, "/downloads/empty.zip", hash::sha256_hex(""),
       SdkError::sdk_download_invalid},
      {"no curl", &no_curl, "/downloads/" + kV03 + ".zip", sha, SdkError::sdk_download_unavailable},
      {"no interpreter", &no_python, "/downloads/" + kV03 + ".zip", sha, SdkError::sdk_python_missing},
  };
  for (const auto& c : cases) {
    auto r = download_and_unpack(*c.settings, parent(), kV03, c.url_path, c.digest);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_of(r), c.error) << c.what << ": " << code(error_of(r));
    EXPECT_TRUE(names_in(parent()).empty()) << c.what;
  }
}

TEST_F(SdkUnpack, TheExtractionScriptRefusesBeforeWritingAnything) {
  ASSERT_TRUE(install_parent().has_value());
  const auto good = release_entries(kV03);
  // The bad entry is appended to a complete, valid release, so that entry is the only reason for
  // the refusal, and it comes after entries that could already have been written.
  auto with = [&](std::vector<ZipEntry> extra) {
    auto entries = good;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  };
  // Doubled slashes and dot components must be resolved before paths are compared, or two entries
  // could name one file. In the last case each entry declares 300 MiB, under the limit by itself,
  // but the sum of 600 MiB exceeds 512 MiB. The stored content is one byte each, so only the
  // declared sizes can give it away.
  const std::vector<Case> cases = {
      {"empty archive", {}},
      {"entry outside the root", with({{"z88-extension-sdk-template-v0.4/x", "x"}})},
      {"entry beside the root", with({{"README", "x"}})},
      {"absolute entry", with({{"/" + kV03 + "/abs", "x"}})},
      {"absolute entry with doubled slash", with({{"//" + kV03 + "/abs", "x"}})},
      {"dot-dot component", with({{kV03 + "/../" + kV03 + "/x", "x"}})},
      {"dot-dot at the end", with({{kV03 + "/a/..", "x"}})},
      {"backslash", with({{kV03 + "/sub\\evil", "x"}})},
      {"same path with a doubled slash", with({{kV03 + "//extension.json", "{}"}})},
      {"same path through a dot", with({{kV03 + "/./.gitignore", ""}})},
      {"folder and file of one path", with({{kV03 + "/registry", ""}})},
      {"only the root's dots", {{"./", ""}}},
      {"symbolic link", with({{kV03 + "/link", "/etc/passwd", 0120777}})},
      {"declared sizes beyond 512 MiB",
       with({{kV03 + "/big1", "x", 0100644, 300u << 20}, {kV03 + "/big2", "x", 0100644, 300u << 20}})},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string name = "refused-" + std::to_string(n++) + ".zip";
    make_zip(served() / name, c.entries);
    // The digest is taken from the finished zip, so the digest check passes and the archive gets
    // as far as the extraction script.
    const std::string sha = testing::sha256_hex_of_file(served() / name);
    auto r = download_and_unpack(settings_, parent(), kV03, "/downloads/" + name, sha);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_of(r), SdkError::sdk_archive_invalid) << c.what << ": " << code(error_of(r));
    EXPECT_TRUE(names_in(parent()).empty()) << c.what;
  }
}

TEST_F(SdkUnpack, DeclaredSizesAreSummedAgainstTheLimitBeforeExtraction) {
  // The script itself, with a small limit: two entries of 60 bytes.
  const std::vector<ZipEntry> entries = {{kV03 + "/a", std::string(60, 'a')}, {kV03 + "/b", std::string(60, 'b')}};
  make_zip(tools() / "sized.zip", entries);
  // The declared sizes add up to 120, so a limit of 120 passes and 119 does not: the limit itself
  // is still allowed.
  for (const auto& [limit, passes] : {std::pair{120, true}, std::pair{119, false}}) {
    // A new folder for each limit keeps the file extracted in the passing run from being found in
    // the refused one.
    TempDir out;
    platform::ChildSpec spec;
    spec.program = kPython;
    // Python's -I ignores the environment and user packages, and -B writes no bytecode files. The
    // script then takes four arguments in this order: archive, output folder, release root and
    // size limit.
    spec.arguments = {"-I", "-B", "-c", std::string(extraction_script()), (tools() / "sized.zip").string(),
                      out.path().string(), kV03, std::to_string(limit)};
    auto r = platform::run_child(spec);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exited_with(0), passes) << limit << r->error_output;
    // With limit 119 the first entry would fit by itself, 60 bytes. That it is missing shows that
    // the sum is checked before the first file is written.
    EXPECT_EQ(fs::exists(out.path() / kV03 / "a"), passes) << limit;
  }
}

TEST_F(SdkUnpack, AtMostFiftyThousandEntries) {
  ASSERT_TRUE(install_parent().has_value());
  const auto good = release_entries(kV03);
  // The third argument is the number of filler entries, so the archive holds 50,001 in total, one
  // too many. The second archive below holds exactly 50,000 and must install.
  make_zip(served() / "too-many.zip", good, 50001 - good.size(), kV03);
  auto refused = download_and_unpack(settings_, parent(), kV03, "/downloads/too-many.zip",
                                     testing::sha256_hex_of_file(served() / "too-many.zip"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_of(refused), SdkError::sdk_archive_invalid);
  EXPECT_TRUE(names_in(parent()).empty());

  make_zip(served() / "many.zip", good, 50000 - good.size(), kV03);
  auto r = download_and_unpack(settings_, parent(), kV03, "/downloads/many.zip",
                               testing::sha256_hex_of_file(served() / "many.zip"));
  EXPECT_TRUE(r.has_value()) << code(r.error());
}

TEST_F(SdkUnpack, TreeCheckAndValidatorFailuresLeaveNothing) {
  ASSERT_TRUE(install_parent().has_value());
  auto without = [&](const std::string& suffix) {
    auto entries = release_entries(kV03);
    // The name must match in full, root included, so exactly the chosen file drops out and the
    // rest of the release stays valid.
    std::erase_if(entries, [&](const ZipEntry& e) { return e.name == kV03 + suffix; });
    return entries;
  };
  auto run_sh_not_executable = release_entries(kV03);
  for (auto& e : run_sh_not_executable)
    if (e.name.ends_with("/run.sh")) e.mode = 0100644;
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    SdkError error;
  };
  // The error tells which stage refused: a missing basic file makes the workspace invalid, a
  // missing or non-executable command-line program gives sdk_cli_missing, and a complete tree
  // whose validator exits with 1 gives sdk_verification_failed.
  const std::vector<Case> cases = {
      {"no root folder content", {{kV03 + "/", "", 040755}}, SdkError::sdk_workspace_invalid},
      {"no extension.json", without("/extension.json"), SdkError::sdk_workspace_invalid},
      {"no .gitignore", without("/.gitignore"), SdkError::sdk_workspace_invalid},
      {"no start script", without("/start_sdk.sh"), SdkError::sdk_workspace_invalid},
      {"no corvana", without("/execution-space/bin/corvana"), SdkError::sdk_cli_missing},
      {"run.sh lost its execute bit", run_sh_not_executable, SdkError::sdk_cli_missing},
      {"validator exits 1", release_entries(kV03, 1), SdkError::sdk_verification_failed},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string name = "tree-" + std::to_string(n++) + ".zip";
    const std::string sha = serve_release(name, c.entries);
    auto r = download_and_unpack(settings_, parent(), kV03, "/downloads/" + name, sha);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(error_of(r), c.error) << c.what << ": " << code(error_of(r));
    // These archives pass the digest and the extraction script, so files were already unpacked
    // when the check failed. The empty parent shows that they were removed again.
    EXPECT_TRUE(names_in(parent()).empty()) << c.what;
  }

  // A release root that is already there cannot be replaced.
  const std::string sha = serve_release(kV03 + ".zip", release_entries(kV03));
  write_release_tree(parent() / kV03);
  // The marker is not part of the release. It would be lost if the existing folder were swapped
  // for the new one.
  write_file(parent() / kV03 / "mine", "kept");
  auto r = download_and_unpack(settings_, parent(), kV03, "/downloads/" + kV03 + ".zip", sha);
  ASSERT_FALSE(r.has_value());
  // The download is valid here, so the failure comes from the last step, moving the release into
  // place. The scratch files must be gone and the old folder untouched.
  EXPECT_EQ(error_of(r), SdkError::sdk_install_commit_failed);
  EXPECT_EQ(names_in(parent()), std::vector<std::string>{kV03});
  EXPECT_EQ(read_file(parent() / kV03 / "mine"), "kept");
}

TEST_F(SdkUnpack, VerifyTreeOnAnExistingRelease) {
  TempDir dir;
  write_release_tree(dir.path() / "r");
  EXPECT_TRUE(verify_sdk_tree(settings_, dir.path() / "r").has_value());

  fs::create_directory_symlink(dir.path() / "r", dir.path() / "linked");
  // The link leads to the release that has just passed, so it is refused for being a link and not
  // for its content.
  EXPECT_EQ(error_of(verify_sdk_tree(settings_, dir.path() / "linked")), SdkError::sdk_workspace_invalid);
  EXPECT_EQ(error_of(verify_sdk_tree(settings_, dir.path() / "missing")), SdkError::sdk_workspace_invalid);

  // A linked file does not count in the tree check.
  fs::rename(dir.path() / "r/extension.json", dir.path() / "extension.json");
  fs::create_symlink(dir.path() / "extension.json", dir.path() / "r/extension.json");
  EXPECT_EQ(error_of(verify_sdk_tree(settings_, dir.path() / "r")), SdkError::sdk_workspace_invalid);
  // The link has to go before the real file is moved back. With the tree whole again, the next
  // failure can come only from the missing interpreter.
  fs::remove(dir.path() / "r/extension.json");
  fs::rename(dir.path() / "extension.json", dir.path() / "r/extension.json");

  SdkSettings no_python = settings_;
  no_python.interpreter_candidates = {};
  EXPECT_EQ(error_of(verify_sdk_tree(no_python, dir.path() / "r")), SdkError::sdk_python_missing);

  // The validator runs inside the release root.
  write_file(dir.path() / "r/execution-space/engine/local_engine.py",
             "import os, sys\nsys.exit(0 if sys.argv[1:] == ['validate'] and os.path.isfile('extension.json') else 3)\n");
  // The replaced validator exits with 0 only if its sole argument is "validate" and extension.json
  // is found by a relative path; otherwise it exits with 3. Success therefore proves both the
  // argument and the working directory.
  EXPECT_TRUE(verify_sdk_tree(settings_, dir.path() / "r").has_value());
}

TEST(SdkDigest, Sha256OfAFile) {
  TempDir dir;
  write_file(dir.path() / "abc", "abc");
  // value_or turns an error into an empty text, so a failed read shows up as a mismatch and not as
  // access to a missing value.
  EXPECT_EQ(sha256_file(dir.path() / "abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(200000, 'z');
  write_file(dir.path() / "big", big);
  // The file's digest must equal the one computed over the same 200,000 bytes in memory, which
  // would expose a read that stops early or skips a part.
  EXPECT_EQ(sha256_file(dir.path() / "big").value_or(""), hash::sha256_hex(big));
  // A file that cannot be read gives the same error as a wrong digest, so callers see an unusable
  // download in both cases.
  EXPECT_EQ(error_of(sha256_file(dir.path() / "missing")), SdkError::sdk_download_invalid);
}

}  // namespace download_tests
}  // namespace
}  // namespace pavo::sdk_testing
