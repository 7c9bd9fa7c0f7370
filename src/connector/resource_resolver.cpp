/*
 * Turns the path of an executable into a set of checked resource paths, or into nothing. `member`
 * does the disk checks with one lstat per component, `executable` adds a permission test, and
 * `resolve_for_app` applies them first to the executable's own path and then to the resources
 * below it. No state is kept between calls, so an answer describes the disk only at the moment of
 * the walk.
 */
#include "connector/resource_resolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"

namespace pavo::resource_resolver {
namespace {

namespace fs = std::filesystem;

// Refusing the empty name also refuses doubled and trailing slashes: "a//b" and "a/" both give
// `member` an empty component.
bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

// With base "/app" and "python/bin/python3.13", lstat sees /app/python, /app/python/bin and then
// the file. `base` itself is not examined, so the caller must have checked it.
std::optional<fs::path> member(const fs::path& base, std::string_view relative, bool want_directory) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  fs::path current = base;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view name = relative.substr(start, last ? std::string_view::npos : slash - start);
    // c_str() ends at an embedded NUL, so without this test lstat would examine a shorter path
    // than the one returned.
    if (!plain_name(name) || name.find('\0') != std::string_view::npos) return std::nullopt;
    current /= std::string(name);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      start = slash + 1;
      continue;
    }
    if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
    return current;
  }
}

std::optional<fs::path> executable(const fs::path& base, std::string_view relative) {
  auto path = member(base, relative, false);
  if (!path) return std::nullopt;
  struct stat st {};
  // One bit of the three is enough; this does not tell whether the current user may run the file.
  if (::lstat(path->c_str(), &st) != 0 || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  return path;
}

std::optional<BundlePaths> resolve_for_app(const fs::path& executable_path) {
  // The executable's own path must already be canonical: walking it from
  // the root with `member` refuses any link, "." or ".." on the way.
  const std::string& text = executable_path.native();
  if (text.size() < 2 || text.front() != '/') return std::nullopt;
  if (!member("/", std::string_view(text).substr(1), false)) return std::nullopt;
  const fs::path app_dir = executable_path.parent_path();

  BundlePaths paths;
  auto root = member(app_dir, kResourcesRoot, true);
  if (!root) return std::nullopt;
  paths.root = std::move(*root);
  auto tunnel = executable(paths.root, kTunnel);
  if (!tunnel) return std::nullopt;
  paths.tunnel = std::move(*tunnel);
  auto python = executable(paths.root, kPython);
  if (!python) return std::nullopt;
  paths.python = std::move(*python);
  auto manifest = member(paths.root, kManifest, false);
  if (!manifest) return std::nullopt;
  paths.manifest = std::move(*manifest);
  for (std::string_view required : kRequiredFiles) {
    if (!member(paths.root, required, false)) return std::nullopt;
  }
  auto server = member(paths.root, kServer, false);
  if (!server) return std::nullopt;
  paths.server = std::move(*server);
  return paths;
}

std::optional<BundlePaths> resolve_for_current_app() {
  auto self = platform::system_processes().executable(::getpid());
  if (!self) return std::nullopt;
  return resolve_for_app(*self);
}

}  // namespace pavo::resource_resolver
