/*
 * Keeps a per-user list of protected files and folders in a JSON policy file and refuses restore
 * operations that would touch them. `canonical_entry` turns a picked path into an entry; add,
 * remove and replace go through `update`, which locks, reads, compares the revision, applies the
 * change, sorts and persists. `read_unlocked` and `persist` take no lock themselves and rely on
 * the caller holding it. `guard_restore_operations` takes its policy under the same lock, then
 * compares resolved targets without it. Only an absent policy file counts as an empty list; an
 * unreadable or malformed one is an error, so restores are then refused.
 */
#include "stores/pavo_ignore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/hash.h"
#include "core/home.h"
#include "core/json.h"
#include "core/text.h"
#include "stores/profile_layout.h"

namespace pavo {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

std::string_view code(PavoIgnoreError error) {
  static constexpr std::array<std::string_view, 5> kCodes = {
      "pavo_protection_policy_unavailable", "pavo_ignore_invalid_path",
      "pavo_ignore_revision_conflict",      "pavo_ignore_entry_missing",
      "pavo_ignore_too_many_entries",
  };
  // The enumerator's value is the index, so the table must keep the enumerators' order and gain a
  // text whenever one is added.
  return kCodes[static_cast<std::size_t>(error)];
}

namespace pavo_ignore {
namespace {

constexpr auto kUnavailable = PavoIgnoreError::policy_unavailable;

// The name the sort order uses: "Directory" sorts before "File".
std::string_view sort_name(PavoIgnoreKind kind) {
  return kind == PavoIgnoreKind::Directory ? "Directory" : "File";
}

// Components of a "/"-separated path, empty ones (repeated or trailing
// separators) dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `start` may equal the size, where `find` gives npos and the empty rest is dropped. "/a//b/"
  // yields "a" and "b". The views borrow from `path`, which must outlive the result.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool absolute_without_parent_refs(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (auto c : components(path)) {
    // Whole components are compared, so "/a/..b" passes while "/a/../b" does not. A "." component
    // is let through.
    if (c == "..") return false;
  }
  return true;
}

// `path` equals `base` or lies below it, component by component.
bool starts_with_components(std::string_view path, std::string_view base) {
  const auto p = components(path);
  const auto b = components(base);
  // This form of `std::equal` reads as many items from `p` as `b` holds, so a longer base must be
  // ruled out first. "/a/b" contains "/a/b/c" but not "/a/bc"; a base of "/" has no components and
  // contains every path.
  if (b.size() > p.size()) return false;
  return std::equal(b.begin(), b.end(), p.begin());
}

// A folder of our own: created 0700 when missing, never changed when it
// exists; it must then be ours with no group or other bits.
bool ensure_private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (::mkdir(path.c_str(), 0777) != 0) return false;
    // The umask cuts the mode given to `mkdir`, so the exact mode is set separately.
    if (::chmod(path.c_str(), 0700) != 0) return false;
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  // The `lstat` result describes the path itself, so a link is judged as a link and not by the
  // folder it points to.
  return files::is_private_dir(st);
}

bool private_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return files::is_private_file(st);
}

// The two shared upper folders: created when missing (0700), an existing one
// keeps its mode, but neither may be a link.
bool ensure_upper_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // EEXIST is accepted because another process may have made the folder since the `stat` above.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (::chmod(path.c_str(), 0700) != 0) return false;
  }
  // The `stat` above follows links, so a link to an existing folder gets this far; `lstat` is what
  // reveals and refuses it.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode);
}

constexpr auto kRecordForm = json::ObjectReader::Form::object_or_array;

// An entry as an object with exactly `id`, `kind`, `path`, or as an array of
// those three values in that order.
std::optional<PavoIgnoreEntry> entry_from_json(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  PavoIgnoreEntry entry;
  entry.id = r.string("id");
  const std::string kind = r.string("kind");
  entry.path = r.string("path");
  if (!r.finish()) return std::nullopt;
  auto k = parse_kind(kind);
  if (!k) return std::nullopt;
  entry.kind = *k;
  return entry;
}

std::optional<PavoIgnorePolicy> policy_from_json(const Json& value) {
  json::ObjectReader r(value, kRecordForm);
  PavoIgnorePolicy policy;
  policy.schema_version = r.string("schema_version");
  policy.revision = r.u64("revision");
  const Json* entries = r.array("entries");
  // `entries` may be used only after `finish` has confirmed that the fields were read as expected.
  if (!r.finish()) return std::nullopt;
  policy.entries.reserve(entries->size());
  for (const auto& e : *entries) {
    auto entry = entry_from_json(e);
    // One bad entry rejects the whole policy. Dropping it quietly would leave a path unprotected.
    if (!entry) return std::nullopt;
    policy.entries.push_back(std::move(*entry));
  }
  return policy;
}

bool validate_loaded_entry(const PavoIgnoreEntry& entry) {
  // Recomputing the id ties it to kind and path, so a file in which only the path or the kind was
  // edited no longer loads.
  return absolute_without_parent_refs(entry.path) &&
         stable_entry_id(entry.kind, entry.path) == entry.id;
}

void sort_entries(std::vector<PavoIgnoreEntry>& entries) {
  // Paths compare byte by byte, and the kind decides only between equal paths. The same set of
  // entries therefore gives the same file order, however it was built up.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PavoIgnoreEntry& a, const PavoIgnoreEntry& b) {
                     const int c = a.path.compare(b.path);
                     if (c != 0) return c < 0;
                     return sort_name(a.kind) < sort_name(b.kind);
                   });
}

}  // namespace

std::string_view kind_text(PavoIgnoreKind kind) {
  return kind == PavoIgnoreKind::Directory ? "DIRECTORY" : "FILE";
}

std::optional<PavoIgnoreKind> parse_kind(std::string_view text) {
  if (text == "FILE") return PavoIgnoreKind::File;
  if (text == "DIRECTORY") return PavoIgnoreKind::Directory;
  return std::nullopt;
}

// The hash covers the kind's text, a zero byte and the path, for example "FILE", NUL, "/a/b". The
// separator marks where the kind ends. Changing this recipe or the kind texts would make
// `parse_policy` reject policies already saved.
std::string stable_entry_id(PavoIgnoreKind kind, std::string_view path) {
  hash::Sha256 sha;
  sha.update(kind_text(kind));
  const char nul = '\0';
  sha.update(&nul, 1);
  sha.update(path);
  return sha.finish_hex();
}

std::expected<PavoIgnoreEntry, PavoIgnoreError> canonical_entry(PavoIgnoreKind kind,
                                                                const fs::path& picked) {
  const auto bad = std::unexpected(PavoIgnoreError::invalid_path);
  if (!absolute_without_parent_refs(picked.native())) return bad;
  struct stat st {};
  if (::lstat(picked.c_str(), &st) != 0) return bad;
  // Checked on the picked path, since `canonical` below resolves links and would hide that the
  // last component was one. Links in parent folders are accepted and resolved.
  if (S_ISLNK(st.st_mode)) return bad;
  if (kind == PavoIgnoreKind::Directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return bad;
  std::error_code ec;
  const fs::path canonical = fs::canonical(picked, ec);
  if (ec) return bad;
  const std::string& text = canonical.native();
  if (!absolute_without_parent_refs(text)) return bad;
  // The path is stored as a JSON string, which has to be valid UTF-8; other file names cannot be
  // protected.
  if (text.empty() || !text::valid_utf8(text)) return bad;
  // The id is made from the canonical path, so two spellings of one location get the same id and
  // count as duplicates.
  return PavoIgnoreEntry{stable_entry_id(kind, text), kind, text};
}

PavoIgnorePolicy empty_policy() { return PavoIgnorePolicy{std::string(kSchemaVersion), 0, {}}; }

OrderedJson to_json(const PavoIgnorePolicy& policy) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : policy.entries) {
    OrderedJson item = OrderedJson::object();
    item["id"] = e.id;
    item["kind"] = std::string(kind_text(e.kind));
    item["path"] = e.path;
    entries.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = policy.schema_version;
  out["revision"] = policy.revision;
  out["entries"] = std::move(entries);
  return out;
}

std::string file_text(const PavoIgnorePolicy& policy) { return to_json(policy).dump(2); }

std::optional<PavoIgnorePolicy> parse_policy(std::string_view text) {
  auto value = json::read_strict(text);
  if (!value) return std::nullopt;
  auto policy = policy_from_json(*value);
  if (!policy) return std::nullopt;
  if (policy->schema_version != kSchemaVersion) return std::nullopt;
  if (policy->entries.size() > kMaxEntries) return std::nullopt;
  std::vector<std::string_view> seen;
  seen.reserve(policy->entries.size());
  for (const auto& entry : policy->entries) {
    if (!validate_loaded_entry(entry)) return std::nullopt;
    seen.push_back(entry.id);
  }
  std::sort(seen.begin(), seen.end());
  // Sorting puts equal ids side by side, so one pass over neighbours finds them. The same path may
  // still appear twice, once as a file and once as a directory, because the kind is part of the
  // id.
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return std::nullopt;
  return policy;
}

}  // namespace pavo_ignore

// ---- the store ----

std::expected<PavoIgnoreStore, PavoIgnoreError> PavoIgnoreStore::for_current_user() {
  const auto unavailable = std::unexpected(PavoIgnoreError::policy_unavailable);
  auto home = home::native_home();
  if (!home) return unavailable;
  std::error_code ec;
  // Resolving the home folder first keeps links in its own path from mattering; the checks below
  // look at the folders under it.
  const fs::path root = fs::canonical(*home, ec);
  if (ec) return unavailable;
  const fs::path corvana = root / profile_layout::kCorvanaDir;
  const fs::path connect = profile_layout::connect_dir(root);
  // `mkdir` makes a single level, so the upper folders are prepared before the policy folder. They
  // may keep a wider mode, while the policy folder must be private.
  if (!pavo_ignore::ensure_upper_directory(corvana)) return unavailable;
  if (!pavo_ignore::ensure_upper_directory(connect)) return unavailable;
  fs::path policies = profile_layout::policies_dir(root);
  if (!pavo_ignore::ensure_private_directory(policies)) return unavailable;
  fs::path file = policies / pavo_ignore::kPolicyFile;
  return PavoIgnoreStore(std::move(policies), std::move(file));
}

std::expected<files::FileLock, PavoIgnoreError> PavoIgnoreStore::lock() const {
  // The lock has a file of its own because `persist` writes the policy through a temporary name,
  // and a lock on a replaced file would no longer exclude anyone.
  const fs::path lock_path = policies_dir_ / pavo_ignore::kLockFile;
  auto fd = files::open_at(AT_FDCWD, lock_path.native(), O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(PavoIgnoreError::policy_unavailable);
  // Checked on the descriptor we will lock, so a swap of the path in between
  // cannot make us lock something else.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !files::is_private_file(st))
    return std::unexpected(PavoIgnoreError::policy_unavailable);
  int rc;
  do {
    // Does not wait: if another holder has the lock, the caller gets `policy_unavailable` and may
    // try again. Only an interrupted call is repeated.
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(PavoIgnoreError::policy_unavailable);
  return files::FileLock(std::move(*fd));
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> PavoIgnoreStore::read_unlocked() const {
  const auto unavailable = std::unexpected(PavoIgnoreError::policy_unavailable);
  auto fd = files::open_at(AT_FDCWD, policy_file_.native(), O_RDONLY);
  if (!fd) {
    // No file yet means an empty policy at revision 0, so the first change must expect revision 0.
    if (fd.error() == ENOENT) return pavo_ignore::empty_policy();
    return unavailable;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !files::is_private_file(st)) return unavailable;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > pavo_ignore::kMaxFileBytes)
    return unavailable;
  auto bytes = files::read_up_to(fd->get(), pavo_ignore::kMaxFileBytes);
  // The size is checked again after reading, because the file may have grown since `fstat`.
  if (!bytes || bytes->size() > pavo_ignore::kMaxFileBytes) return unavailable;
  auto policy = pavo_ignore::parse_policy(*bytes);
  if (!policy) return unavailable;
  return std::move(*policy);
}

std::expected<void, PavoIgnoreError> PavoIgnoreStore::persist(const PavoIgnorePolicy& policy) const {
  const auto unavailable = std::unexpected(PavoIgnoreError::policy_unavailable);
  if (!pavo_ignore::ensure_private_directory(policies_dir_)) return unavailable;
  const std::string text = pavo_ignore::file_text(policy);
  // The same limit as in `read_unlocked`, so a policy too large to be read back is never written.
  if (text.size() > pavo_ignore::kMaxFileBytes) return unavailable;
  auto dir = files::open_dir(policies_dir_);
  if (!dir) return unavailable;
  // The process id keeps the temporary names of different processes apart; process 4321 uses a
  // name ending in ".4321.tmp".
  const std::string temp_name =
      "." + std::string(pavo_ignore::kPolicyFile) + "." + std::to_string(::getpid()) + ".tmp";
  // A leftover of an earlier write by a process with our id.
  ::unlinkat(dir->get(), temp_name.c_str(), 0);
  auto written = files::atomic_write_at(dir->get(), pavo_ignore::kPolicyFile, temp_name, text, 0600);
  if (!written) return unavailable;
  // Confirms through the path that the file now in place passes the privacy test the next read
  // will apply. A failure here is reported although the new content has already been written.
  if (!pavo_ignore::private_file(policy_file_)) return unavailable;
  return {};
}

// `change` edits the entries in memory only, so an error from it or from a later check before
// `persist` leaves the file as it was. The lock spans reading and writing, so no other `update`
// can slip in between.
template <class Change>
std::expected<PavoIgnorePolicy, PavoIgnoreError> PavoIgnoreStore::update(
    std::uint64_t expected_revision, Change&& change) const {
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  // `held` releases the lock on every return below.
  auto policy = read_unlocked();
  if (!policy) return std::unexpected(policy.error());
  // Refuses a change based on an outdated view: if the caller saw revision 7 and another change
  // has made it 8, nothing is applied and the caller must read again.
  if (policy->revision != expected_revision)
    return std::unexpected(PavoIgnoreError::revision_conflict);
  if (auto changed = change(policy->entries); !changed) return std::unexpected(changed.error());
  if (policy->entries.size() > pavo_ignore::kMaxEntries)
    return std::unexpected(PavoIgnoreError::too_many_entries);
  pavo_ignore::sort_entries(policy->entries);
  // Adding one to the largest value would wrap to 0, the revision of an empty policy, and old
  // revisions could then match again.
  if (policy->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(PavoIgnoreError::policy_unavailable);
  policy->revision += 1;
  if (auto saved = persist(*policy); !saved) return std::unexpected(saved.error());
  return std::move(*policy);
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> PavoIgnoreStore::add(
    std::uint64_t expected_revision, const PavoIgnoreEntry& entry) const {
  return update(expected_revision,
                [&](std::vector<PavoIgnoreEntry>& entries) -> std::expected<void, PavoIgnoreError> {
                  const bool present =
                      std::any_of(entries.begin(), entries.end(),
                                  [&](const PavoIgnoreEntry& e) { return e.id == entry.id; });
                  // An entry that is already present is no error, but the policy is still saved
                  // with a higher revision. The id must be the one `stable_entry_id` gives, as
                  // from `canonical_entry`, or `parse_policy` will reject the saved file.
                  if (!present) entries.push_back(entry);
                  return {};
                });
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> PavoIgnoreStore::remove(
    std::uint64_t expected_revision, std::string_view entry_id) const {
  return update(expected_revision,
                [&](std::vector<PavoIgnoreEntry>& entries) -> std::expected<void, PavoIgnoreError> {
                  const auto removed = std::erase_if(
                      entries, [&](const PavoIgnoreEntry& e) { return e.id == entry_id; });
                  // Failing here makes `update` return before it saves, so the revision stays the
                  // same.
                  if (removed == 0) return std::unexpected(PavoIgnoreError::entry_missing);
                  return {};
                });
}

std::expected<PavoIgnorePolicy, PavoIgnoreError> PavoIgnoreStore::replace(
    std::uint64_t expected_revision, std::string_view entry_id, const PavoIgnoreEntry& entry) const {
  return update(expected_revision,
                [&](std::vector<PavoIgnoreEntry>& entries) -> std::expected<void, PavoIgnoreError> {
                  auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const PavoIgnoreEntry& e) { return e.id == entry_id; });
                  if (found == entries.end()) return std::unexpected(PavoIgnoreError::entry_missing);
                  const auto index = static_cast<std::size_t>(found - entries.begin());
                  bool duplicate = false;
                  for (std::size_t i = 0; i < entries.size(); ++i) {
                    // The entry being replaced is left out, so replacing it with itself is not a
                    // duplicate.
                    if (i != index && entries[i].id == entry.id) duplicate = true;
                  }
                  if (duplicate) {
                    // The new entry is already listed elsewhere, so dropping the old one is
                    // enough. With A and B listed, replacing A by B leaves just B; writing B over
                    // A would list its id twice, which `parse_policy` refuses.
                    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
                  } else {
                    entries[index] = entry;
                  }
                  return {};
                });
}

// ---- the restore guard ----

namespace pavo_ignore {
namespace {

// The operation's target as the file system will see it: the canonical root
// plus the normalised components, with every existing component checked not
// to be a link and to stay inside the root. Nothing when it can't be decided.
std::optional<std::string> resolve_target(const fs::path& root, std::string_view relative_path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (relative_path.empty() || relative_path.front() == '/') return std::nullopt;

  std::vector<std::string_view> kept;
  for (auto c : components(relative_path)) {
    // With root "/data/p", the path "x/./y//z" becomes "/data/p/x/y/z". A path of only "."
    // components names the root itself and is refused below.
    if (c == ".") continue;
    if (c == "..") return std::nullopt;
    kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;

  const std::string root_text = canonical_root.native();
  std::string current = root_text;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::string next = current;
    // A root of "/" already ends in a separator, so none is added.
    if (next.empty() || next.back() != '/') next.push_back('/');
    next.append(kept[i]);
    // `lstat` stops at a zero byte and would check a shorter path than the one compared later.
    if (next.find('\0') != std::string::npos) return std::nullopt;
    if (::lstat(next.c_str(), &st) != 0) {
      // Other errors, such as a regular file in the middle of the path, leave the target
      // undecided, so it is refused.
      if (errno != ENOENT) return std::nullopt;
      // Not there yet: the rest cannot hold links either.
      current = std::move(next);
      for (std::size_t j = i + 1; j < kept.size(); ++j) {
        current.push_back('/');
        current.append(kept[j]);
      }
      break;
    }
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    const fs::path resolved = fs::canonical(next, ec);
    if (ec) return std::nullopt;
    if (!starts_with_components(resolved.native(), root_text)) return std::nullopt;
    // Continues from the canonical spelling, which is also the form in which `canonical_entry`
    // stores paths.
    current = resolved.native();
  }
  if (!starts_with_components(current, root_text)) return std::nullopt;
  return current;
}

}  // namespace

std::expected<void, PavoIgnoreError> guard_restore_operations(
    const fs::path& root, std::span<const RestoreOperation> operations) {
  const auto unavailable = std::unexpected(PavoIgnoreError::policy_unavailable);
  // Even this check creates the policy folders when they are missing, and fails if it cannot.
  auto store = PavoIgnoreStore::for_current_user();
  if (!store) return unavailable;
  std::optional<PavoIgnorePolicy> policy;
  {
    // The lock ends with this block, so resolving many targets does not hold up changes to the
    // policy. A change made after it does not affect this run.
    auto held = store->lock();
    if (!held) return unavailable;
    auto read = store->read_unlocked();
    if (!read) return unavailable;
    policy = std::move(*read);
  }
  // With nothing protected, the targets are not resolved at all, so an odd relative path raises no
  // error here.
  if (policy->entries.empty() || operations.empty()) return {};

  for (const auto& op : operations) {
    auto target = resolve_target(root, op.relative_path);
    // An undecidable target answers `policy_unavailable`, which sets it apart from the
    // `invalid_path` of a protected one.
    if (!target) return unavailable;
    for (const auto& entry : policy->entries) {
      bool blocks = false;
      if (entry.kind == PavoIgnoreKind::Directory) {
        blocks = starts_with_components(*target, entry.path);
      } else {
        // A file entry blocks only its exact path, while a directory entry also blocks everything
        // below it. Comparing components ignores repeated separators.
        blocks = components(*target) == components(entry.path);
      }
      // A folder may not go while it holds anything protected.
      if (op.kind == RestoreOperationKind::REMOVE_DIRECTORY &&
          starts_with_components(entry.path, *target))
        blocks = true;
      // The first blocked operation refuses the whole batch, so callers should run the guard
      // before carrying out any of it.
      if (blocks) return std::unexpected(PavoIgnoreError::invalid_path);
    }
  }
  return {};
}

}  // namespace pavo_ignore

}  // namespace pavo
