// Which paths and names workspace observation takes, and how they show as
// text: the rule for observed relative paths, the names a checkpoint can
// hold, the paths the folder scan covers, and file names shown in journal
// lines and diagnostics.
#include "workspace/vellum_workspace.h"

#include "core/diag.h"
#include "core/text.h"
#include "stores/profile_layout.h"
#include "workspace/vellum_workspace_internal.h"

namespace pavo::vellum_workspace {

using detail::utf8_text;

bool valid_observation_path(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.size() > kMaxRelativePathBytes) return false;
  if (relative_path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
    // Empty and "." components name nothing; ".." would leave the folder.
    if (part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool observable_name(std::string_view raw_name) {
  // A state refuses control characters in a path: a name holding one would
  // fail every capture of its folder.
  for (const char ch : raw_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return raw_name.find('\\') == std::string_view::npos && text::valid_text(raw_name, raw_name.size());
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

std::string escaped_path(std::string_view raw) {
  if (utf8_text(raw)) return diag::escape(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += diag::escape(std::string_view(&ch, 1));
    }
  }
  return out;
}

bool covered_relative_path(std::string_view relative_path) {
  if (!valid_observation_path(relative_path) || !observable_name(relative_path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative_path.find('/', start);
    const std::string_view part = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (profile_layout::excluded_folder_name(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace pavo::vellum_workspace
