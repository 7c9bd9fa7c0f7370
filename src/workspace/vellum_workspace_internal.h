// What the sources of workspace observation share and nothing else uses:
// the clock in milliseconds, JSON text written by hand for the observation
// files, and whole-file reads of those files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.h"
#include "workspace/vellum_workspace.h"

namespace pavo::vellum_workspace::detail {

// Milliseconds since the epoch; nothing when the clock fails or stands
// before it.
std::optional<std::uint64_t> now_ms();

// Valid UTF-8, checked byte by byte only beyond plain ASCII (paths and
// hashes nearly always are ASCII, and checkpoints hold thousands of them).
bool utf8_text(std::string_view text);

// Appends `text` as a JSON string with the canonical escapes; false (with
// the text still appended) when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// Writes JSON text by hand so that member order, `null` for absent members
// and the escapes are exactly what the files need. A string that is not
// valid UTF-8 cannot be written and marks the whole text as failed.
class TextWriter {
 public:
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  void raw(std::string_view text) { out_.append(text); }
  void string(std::string_view text) {
    if (!append_json_string(out_, text)) ok_ = false;
  }
  void key(std::string_view name) {
    string(name);
    out_ += ':';
  }
  void number(std::uint64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void opt_string(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      out_ += "null";
    }
  }
  void opt_number(const std::optional<std::uint64_t>& value) {
    if (value) {
      number(*value);
    } else {
      out_ += "null";
    }
  }
  std::optional<std::string> finish() {
    if (!ok_) return std::nullopt;
    return std::move(out_);
  }

 private:
  std::string out_;
  bool ok_ = true;
};

// Opens a file for reading by path, following links (the observation files
// are read that way), retried while interrupted; nothing when it cannot be
// opened.
std::optional<files::UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads a whole file by path, following links (the observation files are
// read that way), without a size limit.
Result<std::string> read_whole(const std::filesystem::path& path);

// stat of the path; false when its status cannot be read.
bool status_readable(const std::filesystem::path& path, struct stat& st);

// What a parse of the pending observations learned of the journal's lines,
// for a trim that finds the journal still beginning with the same bytes.
// Up to `classified` bytes (whole lines), the lines at `unreadable` (each
// with its line feed) could not be read and every other line is a readable
// observation whose sequence is at most `cursor`'s for its watcher.
struct JournalLines {
  std::size_t classified = 0;
  std::vector<std::pair<std::size_t, std::size_t>> unreadable;  // [begin, end)
  bool any_readable = false;
  ConsumerCursor cursor;
};

// `parse_pending`, noting in `lines` what it learned of the lines it read.
PendingObservations parse_pending(std::string_view project_id, std::string_view journal,
                                  const ConsumerCursor& cursor, JournalLines& lines);

// `trim_observations`, which takes what `lines` says of the journal's first
// bytes instead of reading those lines again when the journal still begins
// with the bytes of `parsed` that it classifies.
Result<void> trim_observations(std::string_view project_id, const ConsumerCursor& cursor, std::string_view parsed,
                               const JournalLines& lines);

}  // namespace pavo::vellum_workspace::detail
