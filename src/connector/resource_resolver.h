// The connector's programs and scripts, found in the application folder.
//
// The application is one folder: the executable `<appdir>/pavo` and, beside
// it, `<appdir>/resources/pavo-connect/` (the resources root) with the tunnel
// client runtime, the Python interpreter tree and the tool server's scripts.
// The folder is found from the path of the running executable, never from
// the environment or the working folder. Every path is walked component by
// component without following a symbolic link: a link anywhere on the way
// refuses, even one that points back inside the folder, so what runs is what
// the folder holds. Nothing here creates or changes anything.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pavo {

struct BundlePaths {
  std::filesystem::path root;      // <appdir>/resources/pavo-connect, a folder
  std::filesystem::path tunnel;    // the tunnel client runtime, executable
  std::filesystem::path python;    // the interpreter, executable
  std::filesystem::path manifest;  // bundle-manifest.json
  std::filesystem::path server;    // the tool server's entry script
};

namespace resource_resolver {

inline constexpr std::string_view kResourcesRoot = "resources/pavo-connect";
inline constexpr std::string_view kTunnel = "tunnel/tunnel-client-runtime";
inline constexpr std::string_view kPython = "python/bin/python3.13";
inline constexpr std::string_view kManifest = "bundle-manifest.json";
inline constexpr std::string_view kServer = "MCP/core/stdio_server.py";

// The files below the root that the tool server and its runtime need, in
// the order they are examined. Only their presence and kind matter here;
// the integrity check verifies their content.
inline constexpr std::array<std::string_view, 21> kRequiredFiles = {
    "MCP/core/stdio_server.py",
    "MCP/core/session_state.py",
    "MCP/core/knowledge_adapter.py",
    "MCP/core/vellum_read_spool.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/audit/audit_event.py",
    "MCP/core/local_diagnostics.py",
    "MCP/core/metadata_diagnostics.py",
    "MCP/core/write_adapter.py",
    "MCP/core/vellum_adapter.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/tools/map/map.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/tools/summaries/summaries.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/tools/source/source.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/resolvers/anchor_ref.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/resolvers/map_cursor.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo_knowledge/core/guards/canonical_access_guard.py",
    "tools/z88-sdk-template/workspace/execution-space/lib/pavo_universal_source_exclusions.py",
    "tools/z88-sdk-template/workspace/execution-space/modules/pavo/contracts/universal_source_exclusion_contract_v1.json",
    "python/Python",
    "python/lib/python3.13/encodings/__init__.py",
    "python/lib/python3.13/json/__init__.py",
    "python/lib/python3.13/ssl.py",
};

// `base` joined with `relative` (plain names separated by "/": no root, no
// empty name, no "." or ".."), each step examined without following links:
// every step but the last a real folder, the last a folder when
// `want_directory`, else a regular file. Nothing on any failure.
std::optional<std::filesystem::path> member(const std::filesystem::path& base, std::string_view relative,
                                            bool want_directory);

// `member` for a regular file that has at least one execute permission bit.
std::optional<std::filesystem::path> executable(const std::filesystem::path& base, std::string_view relative);

// The resources of the application whose executable is `executable_path`:
// an absolute path whose every folder is a real folder (no link, no "." or
// "..") and which ends at a regular file; the folder it lies in is the
// application folder. Then the resources root, the two programs, the
// manifest and every required file, in that order; the first failure ends
// the resolution.
std::optional<BundlePaths> resolve_for_app(const std::filesystem::path& executable_path);

// resolve_for_app for the running executable, as the kernel names it
// (/proc/self/exe). An executable that was removed or replaced since the
// start has no application folder.
std::optional<BundlePaths> resolve_for_current_app();

}  // namespace resource_resolver
}  // namespace pavo
