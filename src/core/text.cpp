/*
 * Decodes and checks UTF-8 by hand, one character at a time. Validation, sequence length, trimming
 * and the text rules are loops over one decoder, which moves its index only when it succeeds. The
 * lossy conversion walks the bytes with range checks of its own, because it must know how far an
 * ill-formed sequence got before it broke. The file name and relative path checks compare bytes
 * only and do not look at the encoding. Nothing here keeps state between calls.
 */
#include "core/text.h"

#include <cstdint>
#include <optional>

namespace pavo::text {
namespace {

// Decodes one UTF-8 character at `i` and advances `i`, or answers nothing
// for a sequence it cannot read (`i` then stays). Strict decoding reads
// well-formed UTF-8 only; lenient decoding only checks the byte pattern.
std::optional<std::uint32_t> next_char(std::string_view s, std::size_t& i,
                                       Utf8Decoding decoding = Utf8Decoding::strict) {
  const bool strict = decoding == Utf8Decoding::strict;
  // `i` must be below `s.size()`: the lead byte is read before any length check.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  std::uint32_t cp;
  // Strict decoding leaves out C0 and C1, which could only start overlong forms of ASCII. C2 A0
  // decodes as 0x02, then (0x02 << 6) | 0x20 = 0xA0.
  if (c >= (strict ? 0xC2 : 0xC0) && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= (strict ? 0xF4 : 0xF7)) {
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
  if (strict) {
    // The lead byte alone does not rule these out: E0 80 80 would give 0 (overlong), ED A0 80
    // gives 0xD800 (a surrogate), and F4 90 80 80 gives 0x110000. Two-byte forms need no such
    // check, as their lead range already excludes overlongs.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return std::nullopt;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return std::nullopt;
  }
  i += len;
  return cp;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII: step over it a byte at a time without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_char(text, i)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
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
    // These bounds apply to the second byte alone. The narrowed ones keep out overlongs (after E0
    // and F0), surrogates (after ED) and values above U+10FFFF (after F4) at the earliest byte
    // that shows them.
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
    // `k` counts the lead and the continuation bytes accepted, so the byte that broke the sequence
    // is read again as a new start. E2 82 41 stops at k = 2 and gives one U+FFFD, then "A".
    i += k;
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  std::size_t next = i;
  return next_char(text, next) ? next - i : 0;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text, Utf8Decoding decoding) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = next_char(text, next, decoding);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte before `end` that is not a
    // continuation byte; a character is at most four bytes long.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    // The character must end exactly at `end`. In 20 80 the step back lands on the space, which
    // decodes to one byte and leaves `next` at 1, not 2, so the stray byte stops the trimming.
    std::size_t next = start;
    const auto cp = next_char(text, next, decoding);
    if (!cp || next != end || !is_unicode_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool valid_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII without decoding: only C0 controls and DEL are refused there.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const auto cp = next_char(text, i);
    // C1 controls take two bytes, so they show only after decoding: C2 85 is U+0085 and is
    // refused.
    if (!cp || is_control(*cp)) return false;
  }
  return true;
}

bool valid_project_id(std::string_view id) { return valid_text(id, kMaxProjectIdBytes); }

std::optional<ProjectId> ProjectId::from(std::string_view raw) {
  // Lenient trimming takes an overlong space such as C0 A0 off the ends; the strict check that
  // follows still refuses one inside the id.
  const std::string_view trimmed = trim_white_space(raw, Utf8Decoding::lenient);
  if (!valid_project_id(trimmed)) return std::nullopt;
  return ProjectId(std::string(trimmed));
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
    // A doubled or trailing "/" shows up as an empty part: for "a/" the last round starts at the
    // end of the path and sees "".
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace pavo::text
