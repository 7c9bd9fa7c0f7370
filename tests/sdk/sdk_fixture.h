// A developer-kit world for tests: HOME pointed at a temporary folder, a fake
// curl that checks its arguments and serves fixture files, and ZIP archives
// built with the system python3's zipfile module.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/sdk_runtime.h"
#include "test_support.h"

namespace pavo::sdk_testing {

namespace fs = std::filesystem;

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kOrigin = "https://sdk.test.example";

// HOME names `home` while the object lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<fs::path>& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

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

}  // namespace pavo::sdk_testing
