// The integrity check of the connector's resources against their manifest.
//
// The resources root (<appdir>/resources/pavo-connect) holds exactly what
// its `bundle-manifest.json` lists: every regular file with its size,
// SHA-256 and whether it is executable, every symbolic link with its target,
// nothing more and nothing less (folders are not listed, so an extra empty
// folder passes). The manifest is written when the application is packaged;
// it is not signed, and the check says nothing about code signatures. It is
// run before every connector start, by the status report, and by the
// executable's command-line self-test. It only reads, keeps no state between
// calls and takes no lock, so it may run on several threads at once.
//
// The manifest, one JSON object with exactly these members:
//   schema_version  "pavo_connect_bundle_v1"
//   platform        "linux"
//   architecture    the machine's, as uname names it ("x86_64", "aarch64")
//   components      5 objects {id, version, license, provenance}: the ids
//                   "tunnel" (version "v0.0.15"), "python" ("3.13.16"),
//                   "mcp", "knowledge", "source_hygiene"
//   entries         1 to 20,000 objects, {kind "file", path, size, sha256,
//                   executable} or {kind "link", path, target}
// read from at most 8 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connector/resource_resolver.h"

namespace pavo {

enum class IntegrityError : std::uint8_t {
  resources_invalid = 0,
  manifest_unreadable = 1,
  manifest_invalid = 2,
  architecture_mismatch = 3,
  inventory_mismatch = 4,
  path_invalid = 5,
  link_invalid = 6,
  member_unreadable = 7,
  size_mismatch = 8,
  hash_mismatch = 9,
  permissions_mismatch = 10,
};

// "bundle_resources_invalid" and so on.
std::string_view code(IntegrityError error);

namespace bundle_integrity {

inline constexpr std::string_view kSchemaVersion = "pavo_connect_bundle_v1";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::size_t kMaxManifestBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 20'000;
inline constexpr std::size_t kComponentCount = 5;
inline constexpr std::size_t kMaxComponentFieldBytes = 2048;
inline constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxLinkTargetBytes = 1024;
inline constexpr int kMaxDepth = 64;
inline constexpr std::string_view kSelfTestFlag = "--pavo-connect-verify-bundle";

struct ComponentInfo {
  std::string id;
  std::string version;
  std::string license;
  std::string provenance;
};

struct Entry {
  enum class Kind { file, link };
  Kind kind = Kind::file;
  std::string path;
  // file
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  // link
  std::string target;
};

struct Manifest {
  std::string schema_version;
  std::string platform;
  std::string architecture;
  std::vector<ComponentInfo> components;
  std::vector<Entry> entries;
};

struct Verified {
  std::uint64_t entries = 0;      // files and links, as listed and as found
  std::uint64_t total_bytes = 0;  // the sum of the file sizes
};

// The architecture a manifest must name on this machine.
std::string machine_architecture();

// The whole check of the folder at `paths.root`; the first failing check
// decides the error. Nothing is repaired or changed.
std::expected<Verified, IntegrityError> verify(const BundlePaths& paths);

// verify for the running executable's application folder; a folder that
// cannot be resolved is resources_invalid.
std::expected<Verified, IntegrityError> verify_for_current_app();

// The command-line self-test. Applies only when `argv` is exactly the
// program and the flag (compared as bytes); otherwise answers false and does
// nothing. Prints "PAVO_BUNDLE_VERIFY=PASS" on standard output and answers
// true, or prints "PAVO_BUNDLE_VERIFY=FAIL:<code>" on standard error and
// ends the process with status 1.
bool verification_mode(const std::vector<std::string>& argv);

// A relative path of the resources: 1 to 1,024 bytes, no backslash, names
// separated by single "/" (so no leading, trailing or doubled "/"), no name
// "." or "..".
bool valid_path(std::string_view path);

// Which paths below the resources root are files (false) and links (true).
using Inventory = std::map<std::string, bool>;

// Walks `folder` (below `root`, at `depth`; the root itself is depth 0)
// depth-first into `inventory`, without following links. The manifest at
// the top level is not recorded.
std::expected<void, IntegrityError> inventory(const std::filesystem::path& root, const std::filesystem::path& folder,
                                              int depth, Inventory& inventory);

// The lowercase hexadecimal SHA-256 of the file at `path`, which must hold
// exactly `expected_size` bytes (never more than that plus one is read).
std::expected<std::string, IntegrityError> hash_file(const std::filesystem::path& path, std::uint64_t expected_size);

}  // namespace bundle_integrity
}  // namespace pavo
