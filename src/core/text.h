// Small checks of texts shared by many modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pavo::text {

// 1 to max_bytes bytes of valid UTF-8 with no character below U+0020 and
// none in U+007F..U+009F.
bool valid_text(std::string_view text, std::size_t max_bytes);

// Valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// `bytes` as UTF-8 text for showing or storing: each maximal ill-formed
// subpart (the longest start of a well-formed sequence, or else one byte)
// becomes one U+FFFD, as Unicode's best practice for conversion says.
std::string lossy_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 character that starts at byte
// `i` of `text`, or 0 for an ill-formed or cut-short sequence.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Whether `c` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// How trim_white_space reads the characters at the two ends. `strict` reads
// only well-formed UTF-8. `lenient` also reads overlong forms, surrogates and
// values up to 0x1FFFFF, so an overlong-encoded white space character is
// trimmed too. Either way a sequence it cannot read stops the trimming there.
enum class Utf8Decoding { strict, lenient };

// `text` without characters of the Unicode White_Space property at either
// end.
std::string_view trim_white_space(std::string_view text, Utf8Decoding decoding = Utf8Decoding::strict);

// A project id: valid_text of at most kMaxProjectIdBytes bytes. "." and ".."
// and anything with "/" are not usable as a folder or file name: see
// safe_as_file_name.
inline constexpr std::size_t kMaxProjectIdBytes = 256;
bool valid_project_id(std::string_view id);
bool safe_as_file_name(std::string_view name);

// A project id as a command receives it, checked once where the command's
// arguments are read: trimmed of White_Space at both ends (read leniently,
// as the runtime projection trims the ids it stores and looks up) and then
// valid_project_id. Code that takes one need not trim or check it again;
// whether the id can also name a folder is the folder's own, stricter rule
// (the workspace's observation folders).
class ProjectId {
 public:
  // Nothing when the trimmed id breaks the rule (empty, too long, control
  // characters, not UTF-8).
  static std::optional<ProjectId> from(std::string_view raw);

  std::string_view view() const { return id_; }
  const std::string& str() const { return id_; }

  bool operator==(const ProjectId&) const = default;

 private:
  explicit ProjectId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// A project-relative path: 1 to 4096 bytes, components separated by "/",
// no empty component, no "." or "..", no NUL, not absolute.
bool valid_relative_path(std::string_view path);

}  // namespace pavo::text
