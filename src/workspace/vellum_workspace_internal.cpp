// The helpers that the sources of workspace observation share (see
// vellum_workspace_internal.h).
#include "workspace/vellum_workspace_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace pavo::vellum_workspace::detail {

namespace fs = std::filesystem;

std::optional<std::uint64_t> now_ms() {
  const auto now = clock::now_unix_ms();
  if (!now || *now < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*now);
}

bool utf8_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::valid_utf8(text);
  }
  return true;
}

namespace {

// Whether `text` stands in JSON as itself: printable ASCII without a quote
// or a backslash, which no escape touches and which is valid UTF-8. Tested
// eight bytes at a time, since checkpoints hold tens of thousands of paths
// and hashes and nearly all of them are such text.
bool json_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // A byte of `v` is zero (exact as to whether any is, for every word).
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    // No byte from 0x80 up; then none below 0x20 (exact for such words),
    // no quote and no backslash.
    if ((w & kHigh) != 0 || ((w - 0x20 * kOnes) & ~w & kHigh) != 0 || has_zero(w ^ ('"' * kOnes)) ||
        has_zero(w ^ ('\\' * kOnes)))
      return false;
    p += 8;
    left -= 8;
  }
  for (; left > 0; ++p, --left) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  if (json_plain(text)) {
    out += '"';
    out.append(text);
    out += '"';
    return true;
  }
  json::append_escaped_string(out, text);
  return utf8_text(text);
}

std::optional<files::UniqueFd> open_for_reading(const fs::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  return files::UniqueFd(raw);
}

Result<std::string> read_whole(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(Failure{});
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Failure{});
  auto bytes = read_open_file(fd->get(), st);
  if (!bytes) return std::unexpected(Failure{});
  return std::move(*bytes);
}

bool status_readable(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace pavo::vellum_workspace::detail
