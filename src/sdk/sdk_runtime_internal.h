// What the developer kit's runtime sources share, and nothing for its
// callers: the clock texts that name scratch files, the path checks, the
// quiet program runs and the item states of the reports. All are defined in
// sdk_runtime.cpp. What only one file uses stays in that file's anonymous
// namespace; as the files are compiled in batches, those names too differ
// from file to file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/sdk_runtime.h"

namespace pavo::sdk_runtime {

// The wall clock as decimal nanoseconds since the epoch (seconds, then the
// nine digits of the fraction), or nothing before the epoch.
std::optional<std::string> now_nanoseconds_text();
// The same as a number, when it fits 64 bits.
std::optional<std::uint64_t> now_nanoseconds();

// One or more ASCII digits.
bool all_digits(std::string_view text);
// Decimal digits that fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view digits);

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The canonical form of HOME (the environment variable), when it is set.
std::optional<std::filesystem::path> canonical_home();
// `path` is `parent` joined with one more component, compared component by
// component, and equal to `joined`.
bool direct_child(const std::filesystem::path& path, const std::filesystem::path& parent,
                  const std::filesystem::path& joined);

bool lstat_path(const std::filesystem::path& path, struct stat& st);
bool has_execute_bit(const struct stat& st);
// A regular file of the effective user without group or other bits.
bool private_regular(const struct stat& st);

enum class ReadFailure { absent, failed };
std::expected<std::string, ReadFailure> read_whole(const std::filesystem::path& path, std::size_t limit);
void remove_quietly(const std::filesystem::path& path);

// Runs `program` with its standard streams on the null device; true when it
// exited with 0. An empty working folder is the caller's.
bool run_quietly(const std::filesystem::path& program, std::vector<std::string> arguments,
                 const std::filesystem::path& working_folder = {},
                 std::vector<std::pair<std::string, std::string>> environment = {});

// The kit's own validator run in `release_root` by the first interpreter
// candidate: nothing without an interpreter, else whether it passed.
std::optional<bool> run_kit_validator(const SdkSettings& settings, const std::filesystem::path& release_root);

// Item and tool states of the reports.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kError = "error";

}  // namespace pavo::sdk_runtime
