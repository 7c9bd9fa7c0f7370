// Diagnostics: single lines on standard error. Values that come from outside
// are escaped so that no input can forge or split a line.
#pragma once

#include <string>
#include <string_view>

namespace pavo::diag {

// Writes `line` plus a line feed to standard error in one write (to the
// Env's `diag_sink` instead, when set).
void line(std::string_view line);

// Escapes control characters (below U+0020 and U+007F) and the backslash as
// \xNN / \\ so a value stays on one line.
std::string escape(std::string_view value);

}  // namespace pavo::diag
