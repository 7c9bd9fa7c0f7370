// The effective user's home folder from the password database.
// HOME is never consulted here: the per-user stores must not move with it.
#pragma once

#include <filesystem>
#include <optional>

namespace pavo::home {

// Home of the effective user (getpwuid_r on geteuid, 64 KiB buffer), or
// nothing when there is no entry, no home, or the home is not absolute.
// The Env's `home`, when set, is answered in its place.
std::optional<std::filesystem::path> native_home();

}  // namespace pavo::home
