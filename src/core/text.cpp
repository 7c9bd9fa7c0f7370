#include "core/text.h"

#include <cstdint>
#include <optional>

namespace pavo::text {
namespace {

// Decodes one well-formed UTF-8 character at `i` and advances `i`, or
// answers nothing for an ill-formed sequence.
std::optional<std::uint32_t> next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return std::nullopt;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!next_char(text, i)) return false;
  }
  return true;
}

bool valid_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = next_char(text, i);
    if (!cp || is_control(*cp)) return false;
  }
  return true;
}

bool valid_project_id(std::string_view id) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < id.size()) {
    const auto cp = next_char(id, i);
    if (!cp || is_control(*cp)) return false;
    if (++count > 256) return false;
  }
  return count >= 1;
}

bool safe_as_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool valid_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace pavo::text
