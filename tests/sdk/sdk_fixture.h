// A developer-kit world for tests: HOME pointed at a temporary folder, a fake
// curl that checks its arguments and serves fixture files, and ZIP archives
// built with the system python3's zipfile module.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/sdk_credentials.h"
#include "sdk/sdk_runtime.h"
#include "stores/keychain_store.h"
#include "test_support.h"

namespace pavo::sdk_testing {

namespace fs = std::filesystem;

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kOrigin = "https://sdk.test.example";
// The installation id, and the kit folders of v0.1 (the fallback), v0.2 (the
// install root) and a v0.3 release.
inline constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kV01(kSdkFallbackRoot);
inline const std::string kV02(kSdkInstallRoot);
inline const std::string kV03 = "z88-extension-sdk-template-v0.3";

// HOME names `home` while the object lives.
using ScopedHome = pavo::testing::ScopedHomeVariable;

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0100644;  // stored in the upper half of the external attributes
  std::uint64_t declared_size = 0;  // written into the central directory when not 0
};

// Builds a ZIP archive; `padding_entries` extra files "R/pad/N" are added by
// the script itself (cheap way to many entries).
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, std::size_t padding_entries = 0,
              const std::string& padding_root = "");

// The entries of a release that passes the tree check; its validator exits
// with `validator_exit`.
std::vector<ZipEntry> release_entries(const std::string& root, int validator_exit = 0);

// Writes a release tree as folders and files (for trees that exist already).
void write_release_tree(const fs::path& root, int validator_exit = 0);

mode_t mode_of(const fs::path& path);

// "ok", or the failure's code text.
template <class T, class E>
std::string outcome(const std::expected<T, E>& result) {
  return result ? std::string("ok") : std::string(code(result.error()));
}
// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder);

class SdkKit : public ::testing::Test {
 protected:
  SdkKit();
  ~SdkKit() override;

  const fs::path& home() const { return home_dir_.path(); }
  fs::path parent() const { return home() / std::string(kSdkInstallParentName); }
  const fs::path& tools() const { return tools_dir_.path(); }
  fs::path served() const { return tools() / "served"; }
  fs::path curl_log() const { return tools() / "curl.log"; }
  // Each curl call as its argument list.
  std::vector<std::vector<std::string>> curl_calls() const;

  // Serves `bytes` at "/downloads/<name>".
  void serve(const std::string& name, std::string_view bytes);
  // Builds and serves a release archive; answers its SHA-256.
  std::string serve_release(const std::string& archive_name, const std::vector<ZipEntry>& entries);

  testing::TempDir home_dir_;
  testing::TempDir tools_dir_;
  std::optional<ScopedHome> scoped_home_;
  SdkSettings settings_;
};

// The kit's credentials besides: a private profile store (the home seam),
// an in-memory keyring, a workspace with its `api-access` folder on demand,
// and openssl as the real program behind a logging shim or as a scripted
// stand-in.
class SdkCredentialKit : public SdkKit {
 protected:
  SdkCredentialKit();

  // The profile store's folder (created on construction).
  fs::path profiles() const;
  fs::path access_file() const { return profiles() / std::string(kSdkAccessFile); }
  void write_access(std::string_view text, mode_t mode = 0600) const;
  std::string read_access() const { return testing::read_file(access_file()); }

  // A valid API key: the maker's prefix and 64 hex digits of `digit`.
  static std::string api_key(char digit = 'a');
  static StoreApiKeyInput input(std::uint64_t id, std::string_view raw, std::string_view ref);
  // The credential id of the access file.
  std::string credential_id() const;

  // The fallback workspace (a release tree) with an `api-access` folder.
  fs::path make_workspace() const;

  // openssl: the real program, each call's arguments logged.
  void use_real_openssl();
  // openssl: a script answering `genpkey` with `genpkey_out` and `pkey` with
  // `pkey_out` (its standard input is kept), with the given exit statuses.
  void use_fake_openssl(std::string_view genpkey_out, std::string_view pkey_out, int genpkey_exit = 0,
                        int pkey_exit = 0);
  // Each call's first argument ("genpkey", "pkey").
  std::vector<std::string> openssl_calls() const;
  // What the last `pkey` call of the stand-in read on standard input.
  std::string pkey_input() const { return testing::read_file(tools() / "pkey.in"); }

  testing::TempHome profile_home_;
  keychain_store::MemoryBackend backend_;
  NativeKeychain keychain_{backend_};
};

}  // namespace pavo::sdk_testing
