// What the two files of the portability module share: the packages and
// their checks (vellum_portability.cpp) and the export and imports on the
// ledger (vellum_portability_ledger.cpp). Private to src/portability.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "portability/vellum_portability.h"

namespace pavo::vellum_portability {

inline std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

inline constexpr std::string_view kGenesis = vellum_store::kGenesisPredecessor;

// ---- package lengths ------------------------------------------------------------
//
// An export knows the length of its package before it writes it.

// One event line in the package, its line feed included.
std::size_t package_line_bytes(const PortableEventRow& row);
// One checkpoint line in the package, its line feed included.
std::size_t package_line_bytes(const IntegrityCheckpoint& checkpoint);
// The length of the full package with manifest `m`, event lines that take
// `event_bytes` and these checkpoints; `m`'s digests and seal need not be
// filled yet.
std::expected<std::size_t, Error> full_package_bytes(HistoryManifest m, std::size_t event_bytes,
                                                     std::span<const IntegrityCheckpoint> checkpoints);
// The same for a slice package.
std::expected<std::size_t, Error> slice_package_bytes(HistorySliceManifest m, std::size_t event_bytes);

}  // namespace pavo::vellum_portability
