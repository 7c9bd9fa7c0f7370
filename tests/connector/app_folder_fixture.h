// Generated application folders for the connector's tests: the executable
// beside `resources/pavo-connect/` with every file the connector needs (small
// stand-ins, the two programs executable), and a manifest generator that
// lists what the folder holds as the packaging step would.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace pavo::testing {

// Fills `root` (created if missing) with the required files and the two
// programs. Each file's content names its path, so no two files hash alike.
void write_resources(const std::filesystem::path& root);

// The manifest of everything below `root` now, sorted by path: every
// regular file with its size, SHA-256 and executable bit, every link with
// its target, and the five components. The top-level manifest itself is not
// listed.
json::OrderedJson manifest_for(const std::filesystem::path& root);

// Writes `manifest` as `bundle-manifest.json` at the top of `root`.
void write_manifest(const std::filesystem::path& root, const json::OrderedJson& manifest);

// The entry of `manifest` for `path`; throws when there is none.
json::OrderedJson& entry_for(json::OrderedJson& manifest, std::string_view path);

// A copy of the built executable, made on first use in a folder of its own
// that lives as long as the test binary.
const std::filesystem::path& executable_copy();

// An application folder below `parent`: `<parent>/<name>/pavo` as a hard
// link of `executable` (normally `executable_copy()`) and complete resources
// with their manifest.
struct AppFolder {
  std::filesystem::path dir;
  std::filesystem::path executable() const { return dir / "pavo"; }
  std::filesystem::path root() const { return dir / "resources" / "pavo-connect"; }
};
AppFolder make_app_folder(const std::filesystem::path& parent, std::string_view name,
                          const std::filesystem::path& executable);

}  // namespace pavo::testing
