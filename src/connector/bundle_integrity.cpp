/*
 * Checks a folder of bundled resources against its manifest: which files and links are present,
 * where the links lead, and each file's size, execute permission and SHA-256 hash. verify wraps
 * verify_unguarded, which reads the manifest, judges its values, walks the folder with inventory
 * and then hands each entry to check_link or check_file. The first mismatch ends the run, so the
 * order of the checks decides which code is reported. Paths from the manifest must pass valid_path
 * before they are used to reach a file. verification_mode offers the same check behind a
 * command-line flag.
 */
#include "connector/bundle_integrity.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/diag.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"

namespace pavo {
namespace {

namespace fs = std::filesystem;
using bundle_integrity::Entry;
using bundle_integrity::Manifest;

// code() uses the numeric value of an IntegrityError as the index here, so the order must follow
// the enumeration. Swapping two entries would still compile and report the wrong code.
constexpr std::array<std::string_view, 11> kIntegrityCodes = {
    "bundle_resources_invalid",   "bundle_manifest_unreadable", "bundle_manifest_invalid",
    "bundle_architecture_mismatch", "bundle_inventory_mismatch", "bundle_path_invalid",
    "bundle_link_invalid",        "bundle_member_unreadable",   "bundle_size_mismatch",
    "bundle_hash_mismatch",       "bundle_permissions_mismatch",
};

constexpr std::size_t kHashChunk = 64 * 1024;
// One execute bit of the three is enough to count as executable, so modes 0744 and 0755 compare
// alike with the manifest.
constexpr mode_t kAnyExecute = S_IXUSR | S_IXGRP | S_IXOTH;

// The five components and the versions that this application was built
// against (empty: any valid version).
struct RequiredComponent {
  std::string_view id;
  std::string_view version;
};
constexpr std::array<RequiredComponent, 5> kComponents = {{
    {"tunnel", "v0.0.15"},
    {"python", "3.13.16"},
    {"mcp", ""},
    {"knowledge", ""},
    {"source_hygiene", ""},
}};

// Lets functions with different success types return an error in the same way, since
// std::unexpected converts to each std::expected with this error type.
std::unexpected<IntegrityError> fail(IntegrityError e) { return std::unexpected(e); }

// ---- reading the manifest -----------------------------------------------------

std::optional<bundle_integrity::ComponentInfo> read_component(const json::Json& value) {
  json::ObjectReader r(value);
  bundle_integrity::ComponentInfo c;
  c.id = r.string("id");
  c.version = r.string("version");
  c.license = r.string("license");
  c.provenance = r.string("provenance");
  // The reads above are not tested singly; this one answer decides whether the component is kept
  // or the whole manifest is refused.
  if (!r.finish()) return std::nullopt;
  return c;
}

std::optional<Entry> read_entry(const json::Json& value) {
  json::ObjectReader r(value);
  Entry e;
  const std::string kind = r.string("kind");
  // The kind selects which members are read next, so it has to be known good before it is
  // compared. A kind other than "file" or "link" refuses the whole manifest.
  if (!r.ok()) return std::nullopt;
  e.path = r.string("path");
  if (kind == "file") {
    e.kind = Entry::Kind::file;
    e.size = r.u64("size");
    e.sha256 = r.string("sha256");
    e.executable = r.boolean("executable");
  } else if (kind == "link") {
    e.kind = Entry::Kind::link;
    e.target = r.string("target");
  } else {
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return e;
}

// The manifest's shape: members, types and entry kinds; the values are
// checked afterwards, in the order that decides which error is reported.
std::optional<Manifest> read_manifest(std::string_view text) {
  auto parsed = json::read_strict(text);
  if (!parsed) return std::nullopt;
  json::ObjectReader r(*parsed);
  Manifest m;
  m.schema_version = r.string("schema_version");
  m.platform = r.string("platform");
  m.architecture = r.string("architecture");
  const json::Json* components = r.array("components");
  const json::Json* entries = r.array("entries");
  // The two array pointers are followed only after this test; moving the loops above it would
  // follow a pointer from a read that may have failed.
  if (!r.finish()) return std::nullopt;
  for (const json::Json& c : *components) {
    auto component = read_component(c);
    if (!component) return std::nullopt;
    m.components.push_back(std::move(*component));
  }
  // Too many entries is refused before any is read, so that a hostile
  // manifest costs no more than its bytes.
  if (entries->size() > bundle_integrity::kMaxEntries) return std::nullopt;
  for (const json::Json& e : *entries) {
    auto entry = read_entry(e);
    if (!entry) return std::nullopt;
    m.entries.push_back(std::move(*entry));
  }
  return m;
}

bool valid_component_field(std::string_view value) {
  return text::valid_text(value, bundle_integrity::kMaxComponentFieldBytes) &&
         !text::trim_white_space(value).empty();
}

bool components_listed(const std::vector<bundle_integrity::ComponentInfo>& components) {
  std::set<std::string_view> seen;
  for (const auto& c : components) {
    const RequiredComponent* known = nullptr;
    for (const auto& k : kComponents) {
      if (k.id == c.id) known = &k;
    }
    // Unknown ids and repeats are both refused here, so the size test at the end is enough to
    // prove that none is absent. With "tunnel" listed twice, the second insert fails.
    if (known == nullptr || !seen.insert(known->id).second) return false;
    if (!known->version.empty() && c.version != known->version) return false;
  }
  return seen.size() == kComponents.size();
}

// ---- checking the folder --------------------------------------------------------

bool inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components, so "/app/res2" is not inside "/app/res" although the text
  // begins alike. A path equal to `root` counts as inside. Both must already be canonical, because
  // ".." is not resolved here.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<void, IntegrityError> check_link(const fs::path& root, const Entry& entry,
                                               const bundle_integrity::Inventory& found) {
  auto listed = found.find(entry.path);
  // The inventory holds true for a link and false for a file, so a regular file standing where a
  // link is listed fails here.
  if (listed == found.end() || !listed->second) return fail(IntegrityError::inventory_mismatch);
  // For "lib/a/b" the folder looked up is "lib/a". A link at the top of the root has no slash and
  // skips this step.
  if (const std::size_t slash = entry.path.rfind('/'); slash != std::string::npos) {
    const std::string_view parent = std::string_view(entry.path).substr(0, slash);
    if (!text::valid_utf8(parent)) return fail(IntegrityError::path_invalid);
    if (!resource_resolver::member(root, parent, true)) return fail(IntegrityError::link_invalid);
  }
  const std::string& target = entry.target;
  // A relative target containing ".." passes this test; whether it leaves the root is judged
  // below, by where it resolves.
  if (target.empty() || target.size() > bundle_integrity::kMaxLinkTargetBytes || target.front() == '/' ||
      target.find('\\') != std::string::npos)
    return fail(IntegrityError::link_invalid);
  const fs::path link = root / entry.path;
  // readlink cuts a long target without an error and adds no terminator. The spare byte makes a
  // link longer than the limit differ from `target` in length, where a buffer of exactly the limit
  // could match on the first part alone.
  std::array<char, bundle_integrity::kMaxLinkTargetBytes + 1> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0 || std::string_view(buffer.data(), static_cast<std::size_t>(n)) != target)
    return fail(IntegrityError::link_invalid);
  // realpath follows the whole chain of links and fails when it leads nowhere. The root is
  // resolved as well, so that inside() compares two paths of the same form. Both results come from
  // malloc and are given back with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> canonical_root(::realpath(root.c_str(), nullptr), &std::free);
  if (!resolved || !canonical_root || !inside(fs::path(resolved.get()), fs::path(canonical_root.get())))
    return fail(IntegrityError::link_invalid);
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return fail(IntegrityError::link_invalid);
  return {};
}

// The cheap checks come before the costly one, so the content is read only when kind, size and
// execute permission agree. A file wrong in both size and hash is reported as a size mismatch.
std::expected<void, IntegrityError> check_file(const fs::path& root, const Entry& entry,
                                               const bundle_integrity::Inventory& found) {
  auto listed = found.find(entry.path);
  if (listed == found.end() || listed->second) return fail(IntegrityError::inventory_mismatch);
  auto path = resource_resolver::member(root, entry.path, false);
  if (!path) return fail(IntegrityError::path_invalid);
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fail(IntegrityError::member_unreadable);
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return fail(IntegrityError::size_mismatch);
  if (((st.st_mode & kAnyExecute) != 0) != entry.executable) return fail(IntegrityError::permissions_mismatch);
  auto digest = bundle_integrity::hash_file(*path, entry.size);
  if (!digest) return fail(digest.error());
  if (*digest != entry.sha256) return fail(IntegrityError::hash_mismatch);
  return {};
}

std::expected<bundle_integrity::Verified, IntegrityError> verify_unguarded(const BundlePaths& paths) {
  const fs::path& root = paths.root;

  // The manifest: reached through real folders, read with a cap.
  auto manifest_path = resource_resolver::member(root, resource_resolver::kManifest, false);
  if (!manifest_path) return fail(IntegrityError::manifest_unreadable);
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, which is then
  // reported as unreadable.
  files::UniqueFd fd(::open(manifest_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(IntegrityError::manifest_unreadable);
  auto text = files::read_up_to(fd.get(), bundle_integrity::kMaxManifestBytes);
  if (!text) return fail(IntegrityError::manifest_unreadable);
  if (text->size() > bundle_integrity::kMaxManifestBytes) return fail(IntegrityError::manifest_invalid);
  fd.reset();

  auto manifest = read_manifest(*text);
  if (!manifest) return fail(IntegrityError::manifest_invalid);
  const Manifest& m = *manifest;
  if (m.schema_version != bundle_integrity::kSchemaVersion || m.platform != bundle_integrity::kPlatform ||
      m.entries.empty() || m.entries.size() > bundle_integrity::kMaxEntries ||
      m.components.size() != bundle_integrity::kComponentCount)
    return fail(IntegrityError::manifest_invalid);
  for (const auto& c : m.components) {
    if (!valid_component_field(c.id) || !valid_component_field(c.version) || !valid_component_field(c.license) ||
        !valid_component_field(c.provenance))
      return fail(IntegrityError::manifest_invalid);
  }
  // Resources built for another machine are told apart from a damaged
  // manifest, so that this is what a wrong package reports.
  if (m.architecture != bundle_integrity::machine_architecture())
    return fail(IntegrityError::architecture_mismatch);
  // Comes after the architecture test, so a package for another machine that also carries
  // different component versions is reported as an architecture mismatch.
  if (!components_listed(m.components)) return fail(IntegrityError::manifest_invalid);

  // The keys and pointers refer into m.entries, so that vector must not be changed or moved while
  // this map is in use.
  std::map<std::string_view, const Entry*> listed;
  std::uint64_t total = 0;
  for (const Entry& e : m.entries) {
    // The manifest may not list itself: inventory leaves it out at the top level, so such an entry
    // would have no counterpart.
    if (!bundle_integrity::valid_path(e.path) || e.path == resource_resolver::kManifest)
      return fail(IntegrityError::path_invalid);
    if (!listed.emplace(e.path, &e).second) return fail(IntegrityError::manifest_invalid);
    if (e.kind != Entry::Kind::file) continue;
    if (e.size > bundle_integrity::kMaxFileBytes || !hash::valid_hash_text(e.sha256))
      return fail(IntegrityError::manifest_invalid);
    // Tested after each addition, so the sum is at most kMaxTotalBytes before the next size,
    // itself at most kMaxFileBytes, is added. Links add nothing.
    total += e.size;
    if (total > bundle_integrity::kMaxTotalBytes) return fail(IntegrityError::size_mismatch);
  }

  // Null for a path that is not listed and also for one listed as a link, so a required file
  // cannot be supplied through a link entry.
  auto listed_file = [&](std::string_view path) -> const Entry* {
    auto it = listed.find(path);
    return it != listed.end() && it->second->kind == Entry::Kind::file ? it->second : nullptr;
  };
  for (std::string_view required : resource_resolver::kRequiredFiles) {
    if (listed_file(required) == nullptr) return fail(IntegrityError::inventory_mismatch);
  }
  // This looks only at the manifest's executable mark; check_file later compares that mark with
  // the mode on disk.
  for (std::string_view program : {resource_resolver::kTunnel, resource_resolver::kPython}) {
    const Entry* e = listed_file(program);
    if (e == nullptr || !e->executable) return fail(IntegrityError::inventory_mismatch);
  }

  // What is there, against what is listed: equal counts, and every listed
  // path found as what it is listed as, make the two sets equal.
  bundle_integrity::Inventory found;
  if (auto walked = bundle_integrity::inventory(root, root, 0, found); !walked) return fail(walked.error());
  // Counts can stand for sets only because repeated paths were refused above. Otherwise "a" listed
  // twice against "a" and "b" on disk would give 2 and 2, and "b" would go unnoticed.
  if (found.size() != m.entries.size()) return fail(IntegrityError::inventory_mismatch);
  for (const Entry& e : m.entries) {
    auto checked = e.kind == Entry::Kind::link ? check_link(root, e, found) : check_file(root, e, found);
    if (!checked) return fail(checked.error());
  }
  return bundle_integrity::Verified{m.entries.size(), total};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string_view code(IntegrityError error) {
  const auto byte = static_cast<std::size_t>(error);
  // A value past the end of the table answers the first code instead of reading outside the array.
  return byte < kIntegrityCodes.size() ? kIntegrityCodes[byte] : kIntegrityCodes[0];
}

namespace bundle_integrity {

// The kernel's own name for the machine, such as "x86_64", which the manifest has to spell the
// same way. Empty when uname fails.
std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return names.machine;
}

// Each name between slashes is judged by itself. "lib/" gives "lib" and then an empty name, so a
// trailing slash is refused, as are a leading and a doubled one. Refusing ".." keeps a path from
// climbing out of the folder it is joined to.
bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Adds the files and links below `folder` to `found`, keyed by their path relative to `root`.
// Folders are entered but get no record. Links are recorded and not followed, so a link to a
// parent cannot make the walk loop. On failure `found` may be partly filled.
std::expected<void, IntegrityError> inventory(const fs::path& root, const fs::path& folder, int depth,
                                              Inventory& found) {
  // Each level keeps its folder open while the ones below are walked, so this limit also bounds
  // the open descriptors, at kMaxDepth + 1.
  if (depth > kMaxDepth) return fail(IntegrityError::inventory_mismatch);
  auto fd = files::open_dir(folder);
  if (!fd) return fail(IntegrityError::member_unreadable);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) return fail(IntegrityError::member_unreadable);
  // Released only after fdopendir succeeded: earlier, a failure would leak the descriptor, and
  // without the release it would be closed twice.
  fd->release();  // the stream owns it now
  // With root "/r/res" and folder "/r/res/lib/a" the prefix is "lib/a/". The cut assumes one slash
  // after the root's text, so `root` must not end in a slash.
  const std::string prefix =
      depth == 0 ? std::string() : folder.native().substr(root.native().size() + 1) + "/";
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because other calls in the loop may have set it.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return fail(IntegrityError::member_unreadable);
      return {};
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    const std::string relative = prefix + std::string(name);
    if (!text::valid_utf8(relative) || !valid_path(relative)) return fail(IntegrityError::path_invalid);
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(IntegrityError::member_unreadable);
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // Skipped at the top level only; a file of the same name in a subfolder is an ordinary entry
      // and has to be listed.
      if (depth == 0 && name == resource_resolver::kManifest) continue;
      found[relative] = S_ISLNK(st.st_mode);
      // Tested after each insertion, so the map stops growing at one past the limit.
      if (found.size() > kMaxEntries) return fail(IntegrityError::inventory_mismatch);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto below = inventory(root, folder / std::string(name), depth + 1, found); !below) return below;
    } else {
      // Sockets, pipes and devices cannot be listed in a manifest, so finding one is a mismatch.
      return fail(IntegrityError::inventory_mismatch);
    }
  }
}

std::expected<std::string, IntegrityError> hash_file(const fs::path& path, std::uint64_t expected_size) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(IntegrityError::member_unreadable);
  hash::Sha256 sha;
  std::vector<char> buffer(kHashChunk);
  // One byte beyond the expected size is enough to notice a longer file without reading it all.
  // For 10 expected bytes the cap is 11: a file of 10 ends at total 10 and passes, a longer one
  // stops at 11 and fails. `expected_size` must be below the largest 64-bit value, or the cap
  // wraps to 0.
  const std::uint64_t cap = expected_size + 1;
  std::uint64_t total = 0;
  while (total < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, cap - total));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      // A read interrupted by a signal delivered nothing, so the loop tries again with the same
      // count. Short reads need no special care, since `total` grows by what actually arrived.
      if (errno == EINTR) continue;
      return fail(IntegrityError::member_unreadable);
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (total != expected_size) return fail(IntegrityError::size_mismatch);
  return sha.finish_hex();
}

std::expected<Verified, IntegrityError> verify(const BundlePaths& paths) {
  try {
    return verify_unguarded(paths);
  } catch (const std::exception&) {
    // Only an allocation can throw here; the folder was not verified.
    return fail(IntegrityError::member_unreadable);
  }
}

std::expected<Verified, IntegrityError> verify_for_current_app() {
  auto paths = resource_resolver::resolve_for_current_app();
  if (!paths) return fail(IntegrityError::resources_invalid);
  return verify(*paths);
}

// False means the arguments were not exactly the program name and the flag, and nothing was
// checked. True means the folder passed. A failed check does not return: the process ends with
// status 1 after the code is reported.
bool verification_mode(const std::vector<std::string>& argv) {
  if (argv.size() != 2 || argv[1] != kSelfTestFlag) return false;
  auto verified = verify_for_current_app();
  if (!verified) {
    diag::line("PAVO_BUNDLE_VERIFY=FAIL:" + std::string(code(verified.error())));
    std::exit(1);
  }
  files::write_all(STDOUT_FILENO, "PAVO_BUNDLE_VERIFY=PASS\n");
  return true;
}

}  // namespace bundle_integrity
}  // namespace pavo
