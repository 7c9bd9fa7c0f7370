// Small checks of texts shared by many modules.
#pragma once

#include <string_view>

namespace pavo::text {

// 1 to max_bytes bytes of valid UTF-8 with no character below U+0020 and
// none in U+007F..U+009F.
bool valid_text(std::string_view text, std::size_t max_bytes);

// Valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// A project id: 1 to 256 characters, no control characters. "." and ".."
// and anything with "/" are not usable as a folder or file name: see
// safe_as_file_name.
bool valid_project_id(std::string_view id);
bool safe_as_file_name(std::string_view name);

// A project-relative path: 1 to 4096 bytes, components separated by "/",
// no empty component, no "." or "..", no NUL, not absolute.
bool valid_relative_path(std::string_view path);

}  // namespace pavo::text
