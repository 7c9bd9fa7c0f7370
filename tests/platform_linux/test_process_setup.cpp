// Process-wide setup of the Linux platform tests, before any test runs.
//
// GTK, WebKitGTK and the graphics stack keep files under HOME and the XDG
// folders (website data, caches, recently used files). Every test process
// gets a fresh folder for them, removed when it ends, so no test writes into
// the home of whoever runs it. The sanitizers learn which reports belong to
// the system libraries rather than to this project.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string& scratch_home() {
  static std::string path;
  return path;
}

void remove_scratch_home() {
  std::error_code ignored;
  if (!scratch_home().empty()) std::filesystem::remove_all(scratch_home(), ignored);
}

const bool kHomeReady = [] {
  std::string pattern = (std::filesystem::temp_directory_path() / "pavo-gtk-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  scratch_home() = pattern;
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (pattern + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (pattern + "/.cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (pattern + "/.local/state").c_str(), 1);
  ::atexit(remove_scratch_home);
  return true;
}();

}  // namespace

// Allocations that system libraries keep for the life of the process by
// design, listed in tests/e2e/lsan.supp. Some of them are recognised only on
// full stacks: GLib has no frame pointers for the fast unwinder.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_options() { return "suppressions=" PAVO_LSAN_SUPPRESSIONS; }

// See tests/e2e/ubsan.supp: JavaScriptCore's objects have no type
// information for the dynamic type check of our copy of libstdc++'s code.
extern "C" const char* __ubsan_default_options() { return "suppressions=" PAVO_UBSAN_SUPPRESSIONS; }
