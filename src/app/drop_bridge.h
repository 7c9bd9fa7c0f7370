// How the page learns of a local project folder: dropped onto the window,
// chosen in the folder dialog, or listed again by path. Each way walks the
// folder with the universal source exclusions, keeps the absolute paths of
// the listed files in `DropState`, and gives the page a `DropPayload`: as
// the detail of the DOM event "corvana:pavo-desktop-drop" after a drop, as
// the command's answer otherwise. The page then reads single files by index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/mutex.h"
#include "platform/host.h"
#include "stores/source_exclusions.h"

namespace pavo {

// The files of the last drop, selection or refresh: position k is the file
// whose `index` is k in the payload that produced the list.
struct DropState {
  PoisonableMutex<std::vector<std::filesystem::path>> files;
};

namespace drop_bridge {

inline constexpr std::string_view kEventName = "corvana:pavo-desktop-drop";

// The payload for one folder (keys `files`, `projectName`, `sourcePath`,
// `sourceType` in that order) and the absolute paths of its files.
struct DropListing {
  json::OrderedJson payload;
  std::vector<std::filesystem::path> files;
};

// The listing of exactly one path that is a directory of its own (a link to
// one does not count); nothing when there is no such folder, its canonical
// path cannot be had, the exclusions cannot be loaded, or no file is listed.
std::optional<DropListing> build_drop_payload(const std::vector<std::filesystem::path>& paths);

// Walks `dir_fd` depth first in the order the file system lists it, skipping
// links, excluded paths and anything but files and folders, appending to
// `files` and `entries`. `relative` is the folder's path below the root
// ("" for the root). Holds a fixed number of descriptors however deep the
// tree. Answers 0, or the errno that ended the walk; what was gathered until
// then stays.
int collect_directory_files(int dir_fd, const std::filesystem::path& root, const std::string& relative,
                            const std::string& project_name, const UniversalSourceExclusions& exclusions,
                            std::vector<std::filesystem::path>& files, json::OrderedJson& entries);

// The script that dispatches the drop event with `payload` as its detail.
std::string drop_event_script(const json::OrderedJson& payload);

// The window listener: acts on a completed drop only.
void on_window_event(platform::Host& host, DropState& state, const platform::WindowEvent& event);

// Lists the folder and replaces the state's files; the payload or a code.
std::expected<json::OrderedJson, std::string> prepare_pavo_workspace(const std::filesystem::path& folder,
                                                                     DropState& state);
// Shows the folder dialog (main thread); null when the user cancels.
std::expected<json::OrderedJson, std::string> select_pavo_workspace(platform::Dialogs& dialogs, DropState& state);
std::expected<json::OrderedJson, std::string> refresh_pavo_workspace(const std::string& source_path,
                                                                     DropState& state);
// The bytes of the listed file at `index`, read as they are now. The file is
// opened without following any link and without blocking, and must still be
// a regular file: a listed file swapped for a link or a pipe is not read.
std::expected<std::string, std::string> read_pavo_drop_file(std::uint64_t index, DropState& state);


}  // namespace drop_bridge
}  // namespace pavo
