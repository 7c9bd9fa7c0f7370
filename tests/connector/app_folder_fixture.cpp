/*
 * Builds throwaway application folders on disk together with the manifest that describes them.
 * make_app_folder runs the steps in the order they need: folder, link to the executable,
 * resources, then a manifest computed from what is already there. A test that alters the folder
 * afterwards either regenerates the manifest or leaves the two in disagreement on purpose. The
 * copy of the executable is made once per process and shared between folders by hard link.
 */
#include "app_folder_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "connector/bundle_integrity.h"
#include "connector/resource_resolver.h"
#include "core/hash.h"
#include "test_support.h"

namespace pavo::testing {

namespace fs = std::filesystem;

void write_resources(const fs::path& root) {
  fs::create_directories(root);
  for (std::string_view relative : resource_resolver::kRequiredFiles) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    write_file(path, "# " + std::string(relative) + "\n");
  }
  for (std::string_view program : {resource_resolver::kTunnel, resource_resolver::kPython}) {
    const fs::path path = root / program;
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n# " + std::string(program) + "\nexit 0\n");
    // Replacing the mode sets exactly 0755 whatever the umask left, so the manifest lists both
    // programs as executable.
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
  }
}

json::OrderedJson manifest_for(const fs::path& root) {
  std::vector<json::OrderedJson> entries;
  // The iterator does not follow links to folders, so such a link gives one link entry and nothing
  // below it is listed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(root);
    // The whole relative path is compared, so a file of the same name in a subfolder is still
    // listed.
    if (relative == resource_resolver::kManifest) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + it->path().string());
    json::OrderedJson e;
    if (S_ISLNK(st.st_mode)) {
      e["kind"] = "link";
      e["path"] = relative.string();
      e["target"] = fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      e["kind"] = "file";
      e["path"] = relative.string();
      e["size"] = static_cast<std::uint64_t>(st.st_size);
      e["sha256"] = sha256_hex_of_file(it->path());
      // One execute bit is enough: 0744 & 0111 is 0100, which counts as executable.
      e["executable"] = (st.st_mode & 0111) != 0;
    } else {
      // Folders and sockets get no entry, so an empty folder leaves no trace in the manifest.
      continue;
    }
    entries.push_back(std::move(e));
  }
  // Directory order is unspecified; sorting keeps positions such as entries[0] the same from run
  // to run.
  std::sort(entries.begin(), entries.end(), [](const json::OrderedJson& a, const json::OrderedJson& b) {
    return a["path"].get<std::string>() < b["path"].get<std::string>();
  });

  auto component = [](std::string_view id, std::string_view version) {
    return json::OrderedJson{{"id", id}, {"version", version}, {"license", "MIT"}, {"provenance", "test stand-in"}};
  };
  json::OrderedJson manifest;
  manifest["schema_version"] = bundle_integrity::kSchemaVersion;
  manifest["platform"] = bundle_integrity::kPlatform;
  manifest["architecture"] = bundle_integrity::machine_architecture();
  // Tests change components by index, from 0 for tunnel to 4 for source_hygiene, so this order
  // must stay.
  manifest["components"] = json::OrderedJson::array({component("tunnel", "v0.0.15"), component("python", "3.13.16"),
                                                     component("mcp", "1.0.0"), component("knowledge", "1.0.0"),
                                                     component("source_hygiene", "1.0.0")});
  manifest["entries"] = std::move(entries);
  return manifest;
}

void write_manifest(const fs::path& root, const json::OrderedJson& manifest) {
  write_file(root / resource_resolver::kManifest, json::compact(manifest));
}

json::OrderedJson& entry_for(json::OrderedJson& manifest, std::string_view path) {
  for (auto& e : manifest["entries"]) {
    if (e["path"] == path) return e;
  }
  throw std::runtime_error("no entry for " + std::string(path));
}

namespace {

// The folder of the executable's copy. A death test's child ends through
// exit() and would run a static destructor, removing the folder under the
// parent's feet: only the process that made it removes it.
TempDir* copy_dir = nullptr;
// A forked child inherits this value but has another process id, so the comparison in
// remove_copy_dir fails there.
pid_t copy_owner = 0;

void remove_copy_dir() {
  if (::getpid() == copy_owner) delete copy_dir;
}

}  // namespace

const fs::path& executable_copy() {
  static const fs::path copy = [] {
    copy_dir = new TempDir;
    copy_owner = ::getpid();
    std::atexit(remove_copy_dir);
    const fs::path target = copy_dir->path() / "pavo";
    fs::copy_file(PAVO_EXECUTABLE_PATH, target);
    return target;
  }();
  return copy;
}

AppFolder make_app_folder(const fs::path& parent, std::string_view name, const fs::path& executable) {
  AppFolder app{parent / name};
  fs::create_directories(app.dir);
  // A hard link needs both paths on one filesystem and shares the file itself: a mode changed
  // through one folder changes in the others too.
  fs::create_hard_link(executable, app.executable());
  write_resources(app.root());
  write_manifest(app.root(), manifest_for(app.root()));
  return app;
}

}  // namespace pavo::testing
