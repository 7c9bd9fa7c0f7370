/*
 * Lists a dropped or chosen folder, keeps the file paths in `DropState` and later serves each file
 * by its index. A window drop, the folder dialog and a refresh all go through
 * `build_drop_payload`, and each success replaces the whole stored list. An index is therefore
 * meaningful only together with the payload of the latest listing. A drop announces its payload by
 * a page event, while the commands return it as their answer.
 */
#include "app/drop_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/diag.h"
#include "core/files.h"
#include "core/folder_walk.h"
#include "core/text.h"

namespace pavo::drop_bridge {
namespace {

// Gives the exclusion rules and the page one kind of separator. Only this text is changed; the
// stored path keeps the real name, in which a backslash is an ordinary character on POSIX systems.
std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Opens a listed file by walking its canonical path from the root one
// component at a time, following no link anywhere on the way, and requires
// a regular file at the end. Non-blocking, so a pipe swapped in is not waited on.
std::expected<files::UniqueFd, int> open_listed_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  // The root itself has no components, so it is refused as a directory before the last component
  // is asked for.
  if (parts.empty()) return std::unexpected(EISDIR);
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return std::unexpected(EINVAL);
  }
  files::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  // Opens all components but the last. For "/a/b/c.txt" the loop opens "a" and then "b" inside it,
  // and "c.txt" is opened from there afterwards.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  auto file = files::open_at(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so it is the type of the very
  // file that will be read.
  if (::fstat(file->get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return std::move(*file);
}

std::string project_name_of(const std::filesystem::path& canonical) {
  const std::string& text = canonical.native();
  const auto slash = text.find_last_of('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string name = text::lossy_utf8(last);
  // The root has an empty last component, and a folder name may consist of white space. Both get a
  // fixed name, so the relative paths in the listing do not start with a blank part.
  if (source_exclusions::trim_white_space(name).empty()) return "Project";
  return name;
}

}  // namespace

// `files` and `entries` grow together, and `index` is taken before the path is added, so entry 0
// describes `files[0]` and so on. `read_pavo_drop_file` depends on this match. A step added
// between the two appends must not leave one of them without the other.
int collect_directory_files(int dir_fd, const std::filesystem::path& root, const std::string& relative,
                            const std::string& project_name, const UniversalSourceExclusions& exclusions,
                            std::vector<std::filesystem::path>& files, json::OrderedJson& entries) {
  return folder_walk::walk(dir_fd, relative, [&](const folder_walk::Entry& entry) {
    if (entry.kind == folder_walk::Kind::other) return folder_walk::kLeaveOut;  // links and special files
    const std::string text = slashes(pavo::text::lossy_utf8(entry.relative));
    const bool is_file = entry.kind == folder_walk::Kind::file;
    if (source_exclusions::is_universally_excluded(text, is_file, exclusions)) return folder_walk::kLeaveOut;
    if (!is_file) return 0;
    struct stat st {};
    // Looks the name up in the folder being walked and follows no link, so the size belongs to the
    // entry itself and not to something it points to.
    if (::fstatat(entry.dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return folder_walk::kLeaveOut;  // replaced since the listing
    json::OrderedJson item = json::OrderedJson::object();
    item["index"] = static_cast<std::uint64_t>(files.size());
    item["name"] = text::lossy_utf8(entry.name);
    item["relativePath"] = project_name + "/" + text;
    item["sizeBytes"] = static_cast<std::uint64_t>(st.st_size);
    files.push_back(root / entry.relative);
    entries.push_back(std::move(item));
    return 0;
  });
}

std::optional<DropListing> build_drop_payload(const std::vector<std::filesystem::path>& paths) {
  if (paths.size() != 1) return std::nullopt;
  const std::filesystem::path& dropped = paths.front();
  // A NUL would cut the path short at the system call and list another
  // folder than the one named.
  if (dropped.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  // `lstat` does not follow a final link, so a dropped link to a folder is refused. Links further
  // up the path are resolved by `realpath` below.
  if (dropped.empty() || ::lstat(dropped.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dropped.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  const std::filesystem::path canonical(real.get());
  auto dir = files::open_dir(canonical);
  if (!dir) return std::nullopt;

  const std::string project_name = project_name_of(canonical);
  auto exclusions = source_exclusions::load_universal_source_exclusions();
  // Without the exclusion rules there is no listing at all, since an unfiltered one would offer
  // files that the rules are meant to keep out.
  if (!exclusions) return std::nullopt;

  DropListing listing;
  json::OrderedJson entries = json::OrderedJson::array();
  // A failure inside the walk only ends it: what was gathered is listed.
  (void)collect_directory_files(dir->get(), canonical, "", project_name, *exclusions, listing.files, entries);
  // A folder in which nothing was listed counts as no selection, so an empty result never replaces
  // the stored list.
  if (listing.files.empty()) return std::nullopt;

  listing.payload = json::OrderedJson::object();
  listing.payload["files"] = std::move(entries);
  listing.payload["projectName"] = project_name;
  listing.payload["sourcePath"] = text::lossy_utf8(canonical.native());
  listing.payload["sourceType"] = "directory";
  return listing;
}

// JSON text is also a valid JavaScript expression, so the payload goes in as an object literal and
// needs no further quoting.
std::string drop_event_script(const json::OrderedJson& payload) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(kEventName) + "', { detail: " +
         json::compact(payload) + " }));";
}

void on_window_event(platform::Host& host, DropState& state, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::dropped) return;
  auto listing = build_drop_payload(event.paths);
  if (!listing) return;
  // The files are in place before the page hears of them, so a read made in
  // answer to the event finds them.
  const bool replaced = state.files.with_unpoisoned(
      [&](std::vector<std::filesystem::path>& list) {
        list = std::move(listing->files);
        return true;
      },
      [] { return false; });
  // If the list could not be stored, the page is told nothing, because its indexes would lead to
  // no file or to an older one.
  if (!replaced) return;
  auto evaluated = host.eval("main", drop_event_script(listing->payload));
  if (evaluated) return;
  // The page never learned of this listing, so its paths are removed again. The list from before
  // the drop is not restored.
  state.files.with_unpoisoned(
      [](std::vector<std::filesystem::path>& list) {
        list.clear();
        return true;
      },
      [] { return false; });
  diag::line("PAVO desktop drop bridge eval failed: " + diag::escape(evaluated.error()));
}

// Stores the list as a drop does but returns the payload directly, so no event is sent. If the
// folder is refused, the previous list stays in place.
std::expected<json::OrderedJson, std::string> prepare_pavo_workspace(const std::filesystem::path& folder,
                                                                     DropState& state) {
  auto listing = build_drop_payload({folder});
  if (!listing) return std::unexpected("pavo_workspace_selection_invalid");
  const bool replaced = state.files.with_unpoisoned(
      [&](std::vector<std::filesystem::path>& list) {
        list = std::move(listing->files);
        return true;
      },
      [] { return false; });
  if (!replaced) return std::unexpected("pavo_drop_state_poisoned");
  return std::move(listing->payload);
}

std::expected<json::OrderedJson, std::string> select_pavo_workspace(platform::Dialogs& dialogs, DropState& state) {
  std::optional<std::filesystem::path> chosen = dialogs.pick_folder("");
  // Cancelling the dialog is no error: the answer is JSON null and the stored list stays as it
  // was.
  if (!chosen) return json::OrderedJson(nullptr);
  return prepare_pavo_workspace(*chosen, state);
}

// Lists the folder again from the start, so files may get other indexes than before.
std::expected<json::OrderedJson, std::string> refresh_pavo_workspace(const std::string& source_path,
                                                                     DropState& state) {
  return prepare_pavo_workspace(std::filesystem::path(source_path), state);
}

std::expected<std::string, std::string> read_pavo_drop_file(std::uint64_t index, DropState& state) {
  std::filesystem::path target;
  enum class Found { yes, out_of_range, poisoned };
  const Found found = state.files.with_unpoisoned(
      [&](std::vector<std::filesystem::path>& list) {
        if (index >= list.size()) return Found::out_of_range;
        // The path is copied out, and the file is opened only after the callback has returned, so
        // a slow read does not keep the list occupied.
        target = list[static_cast<std::size_t>(index)];
        return Found::yes;
      },
      [] { return Found::poisoned; });
  if (found == Found::poisoned) return std::unexpected("pavo_drop_state_poisoned");
  if (found == Found::out_of_range) return std::unexpected("pavo_drop_file_not_found");

  auto fd = open_listed_file(target);
  if (!fd) return std::unexpected("pavo_drop_file_read_failed");
  // Reads to the end of the file as it is now, so the length may differ from the `sizeBytes` of
  // the listing.
  auto bytes = files::read_up_to(fd->get(), SIZE_MAX);
  if (!bytes) return std::unexpected("pavo_drop_file_read_failed");
  return std::move(*bytes);
}

}  // namespace pavo::drop_bridge
