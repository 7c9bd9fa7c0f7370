#include "app/drop_bridge.h"

#include <dirent.h>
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

namespace pavo::drop_bridge {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens a listed file by walking its canonical path from the root one
// component at a time, following no link anywhere on the way, and requires
// a regular file at the end. Non-blocking, so a pipe swapped in is not waited on.
std::expected<files::UniqueFd, int> open_listed_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(EINVAL);
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  if (parts.empty()) return std::unexpected(EISDIR);
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return std::unexpected(EINVAL);
  }
  files::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = files::open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  auto file = files::open_at(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return std::move(*file);
}

std::string project_name_of(const std::filesystem::path& canonical) {
  const std::string& text = canonical.native();
  const auto slash = text.find_last_of('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string name = lossy_text(last);
  if (source_exclusions::trim_white_space(name).empty()) return "Project";
  return name;
}

}  // namespace

std::string lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // One replacement for the longest prefix of a valid sequence.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    }
    if (k > need) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

namespace {

struct ListedEntry {
  std::string name;
  unsigned char type;  // d_type, DT_UNKNOWN when the file system does not say
};

// One folder of the walk: its listing, read whole before anything below it
// is opened, and its identity, by which the walk knows it again on its way
// back up.
struct Frame {
  std::string relative;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
  int error = 0;  // ends the walk once the entries listed before it are done
};

// Lists a folder into `frame`, in the order the file system returns it. The
// stream's descriptor is closed before this returns.
void list_folder(int dir_fd, Frame& frame) {
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    frame.error = errno;
    return;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    frame.error = errno;
    ::close(own);
    return;
  }
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      frame.error = errno;
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.entries.push_back(ListedEntry{std::string(name), entry->d_type});
  }
}

std::optional<int> identify(int fd, Frame& frame) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  return std::nullopt;
}

}  // namespace

int collect_directory_files(int dir_fd, const std::filesystem::path& root, const std::string& relative,
                            const std::string& project_name, const UniversalSourceExclusions& exclusions,
                            std::vector<std::filesystem::path>& files, json::OrderedJson& entries) {
  // Depth first without holding a descriptor per level: only the folder
  // being read is open. Going back up opens ".." and checks that it is the
  // folder the walk came down from, so a folder moved away meanwhile ends
  // the walk instead of leading it elsewhere. A deep tree thus cannot run
  // out of descriptors and end the walk early.
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  files::UniqueFd current(own);
  std::vector<Frame> stack(1);
  stack.back().relative = relative;
  if (auto err = identify(current.get(), stack.back())) return *err;
  list_folder(current.get(), stack.back());

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      if (frame.error != 0) return frame.error;
      stack.pop_back();
      if (stack.empty()) return 0;
      auto up = files::open_at(current.get(), "..", O_RDONLY | O_DIRECTORY);
      if (!up) return up.error();
      struct stat st {};
      if (::fstat(up->get(), &st) != 0) return errno;
      if (st.st_dev != stack.back().dev || st.st_ino != stack.back().ino) return ESTALE;
      current = std::move(*up);
      continue;
    }
    const ListedEntry entry = frame.entries[frame.next++];
    const int fd = current.get();
    const std::string& name = entry.name;

    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      type = IFTODT(st.st_mode);
    }
    if (type != DT_REG && type != DT_DIR) continue;  // links, sockets, pipes, devices

    const std::string child = frame.relative.empty() ? name : frame.relative + "/" + name;
    const std::string text = slashes(lossy_text(child));

    if (type == DT_REG) {
      if (source_exclusions::is_universally_excluded(text, true, exclusions)) continue;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISREG(st.st_mode)) continue;  // replaced since the listing
      json::OrderedJson item = json::OrderedJson::object();
      item["index"] = static_cast<std::uint64_t>(files.size());
      item["name"] = lossy_text(name);
      item["relativePath"] = project_name + "/" + text;
      item["sizeBytes"] = static_cast<std::uint64_t>(st.st_size);
      files.push_back(root / child);
      entries.push_back(std::move(item));
    } else {
      if (source_exclusions::is_universally_excluded(text, false, exclusions)) continue;
      // Opened below this folder without following a link, so a folder
      // swapped for a link since the listing ends the walk instead of
      // leading it outside the dropped folder.
      auto sub = files::open_at(fd, name, O_RDONLY | O_DIRECTORY);
      if (!sub) return sub.error();
      Frame below;
      below.relative = child;
      if (auto err = identify(sub->get(), below)) return *err;
      list_folder(sub->get(), below);
      current = std::move(*sub);
      stack.push_back(std::move(below));  // `frame` is not used after this
    }
  }
  return 0;
}

std::optional<DropListing> build_drop_payload(const std::vector<std::filesystem::path>& paths) {
  if (paths.size() != 1) return std::nullopt;
  const std::filesystem::path& dropped = paths.front();
  // A NUL would cut the path short at the system call and list another
  // folder than the one named.
  if (dropped.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (dropped.empty() || ::lstat(dropped.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dropped.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  const std::filesystem::path canonical(real.get());
  auto dir = files::open_dir(canonical);
  if (!dir) return std::nullopt;

  const std::string project_name = project_name_of(canonical);
  auto exclusions = source_exclusions::load_universal_source_exclusions();
  if (!exclusions) return std::nullopt;

  DropListing listing;
  json::OrderedJson entries = json::OrderedJson::array();
  // A failure inside the walk only ends it: what was gathered is listed.
  (void)collect_directory_files(dir->get(), canonical, "", project_name, *exclusions, listing.files, entries);
  if (listing.files.empty()) return std::nullopt;

  listing.payload = json::OrderedJson::object();
  listing.payload["files"] = std::move(entries);
  listing.payload["projectName"] = project_name;
  listing.payload["sourcePath"] = lossy_text(canonical.native());
  listing.payload["sourceType"] = "directory";
  return listing;
}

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
  if (!replaced) return;
  auto evaluated = host.eval("main", drop_event_script(listing->payload));
  if (evaluated) return;
  state.files.with_unpoisoned(
      [](std::vector<std::filesystem::path>& list) {
        list.clear();
        return true;
      },
      [] { return false; });
  diag::line("PAVO desktop drop bridge eval failed: " + diag::escape(evaluated.error()));
}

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
  if (!chosen) return json::OrderedJson(nullptr);
  return prepare_pavo_workspace(*chosen, state);
}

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
        target = list[static_cast<std::size_t>(index)];
        return Found::yes;
      },
      [] { return Found::poisoned; });
  if (found == Found::poisoned) return std::unexpected("pavo_drop_state_poisoned");
  if (found == Found::out_of_range) return std::unexpected("pavo_drop_file_not_found");

  auto fd = open_listed_file(target);
  if (!fd) return std::unexpected("pavo_drop_file_read_failed");
  auto bytes = files::read_up_to(fd->get(), SIZE_MAX);
  if (!bytes) return std::unexpected("pavo_drop_file_read_failed");
  return std::move(*bytes);
}

}  // namespace pavo::drop_bridge
