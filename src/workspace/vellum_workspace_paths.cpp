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

// Each maximal ill-formed subsequence becomes one U+FFFD, the common
// convention for showing file names as text.
std::string lossy_utf8(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char cc = at(i + k);
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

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
