// Asks a top-level X window to close the way a window manager does when the
// user clicks its close button: a WM_DELETE_WINDOW client message. Kept
// apart because the X headers define names that clash with C++ code.
#pragma once

#include <string>

namespace pavo::testing {

// False when the display cannot be opened.
bool send_close_request(const std::string& display, unsigned long window);

}  // namespace pavo::testing
