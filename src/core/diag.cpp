#include "core/diag.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/env.h"

namespace pavo::diag {
namespace {

// Lines of concurrent threads reach a captured sink one whole line at a time.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void line(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer += '\n';
  if (std::string* sink = env::current()->diag_sink; sink != nullptr) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    sink->append(buffer);
    return;
  }
  // One write keeps lines of concurrent threads apart; the loop only covers
  // a short write to a pipe.
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace pavo::diag
