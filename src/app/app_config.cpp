/*
 * Assembles the application's fixed settings and puts them into the form the host takes. build()
 * fills an AppConfig from build-time strings and constants and checks the start page, the version
 * and the access table on the way; if one of them fails, the caller gets an error text and no
 * configuration. host_settings() then copies what the host needs and wraps the access table in a
 * callback.
 */
#include "app/app_config.h"

#include <charconv>

#include "core/build_values.h"

#ifndef PAVO_PAGE_HOST
#error "PAVO_PAGE_HOST must be defined by the build"
#endif
#ifndef PAVO_APP_IDENTIFIER
#error "PAVO_APP_IDENTIFIER must be defined by the build"
#endif
#ifndef PAVO_PACKAGE_NAME
#error "PAVO_PACKAGE_NAME must be defined by the build"
#endif

namespace pavo::app_config {
namespace {

constexpr std::uint32_t kIconSize = 512;

// The window icon: a rounded square in the product's colours on a fully
// transparent background, computed once instead of decoded from a file.
platform::WindowIcon window_icon() {
  platform::WindowIcon icon;
  icon.width = kIconSize;
  icon.height = kIconSize;
  icon.rgba.assign(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
  constexpr double margin = 24, radius = 96;
  const double lo = margin, hi = kIconSize - margin;
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      // Measures from the pixel's centre. Clamping that point to the range 120 to 392 gives the
      // nearest corner centre, so beside a straight edge only one of dx and dy counts. Pixel (24,
      // 24) is 95.5 off both ways, 18240.5 against 9216, and stays transparent; pixel (256, 24) is
      // off only in y, 9120.25, and is painted.
      const double px = x + 0.5, py = y + 0.5;
      const double cx = px < lo + radius ? lo + radius : (px > hi - radius ? hi - radius : px);
      const double cy = py < lo + radius ? lo + radius : (py > hi - radius ? hi - radius : py);
      const double dx = px - cx, dy = py - cy;
      if (px < lo || px > hi || py < lo || py > hi || dx * dx + dy * dy > radius * radius) continue;
      std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      const double t = py / kIconSize;  // top-to-bottom gradient
      p[0] = static_cast<std::uint8_t>(24 + 40 * t);
      p[1] = static_cast<std::uint8_t>(92 + 60 * t);
      p[2] = static_cast<std::uint8_t>(170 + 60 * t);
      p[3] = 255;
    }
  }
  return icon;
}

}  // namespace

std::string_view page_host() { return PAVO_PAGE_HOST; }
std::string_view app_identifier() { return PAVO_APP_IDENTIFIER; }
std::string_view package_name() { return PAVO_PACKAGE_NAME; }

std::string start_page_url() { return "https://" + std::string(page_host()) + "/de/pavo?extension=pavo&start=1"; }

std::expected<SemanticVersion, std::string> parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const std::string_view number = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || number.empty() || (number.size() > 1 && number[0] == '0'))
      return std::unexpected("invalid version `" + std::string(text) + "`");
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc() || end != number.data() + number.size())
      return std::unexpected("invalid version `" + std::string(text) + "`");
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

std::expected<AppConfig, std::string> build() {
  AppConfig c;
  c.product_name = "PAVO";
  c.version = "1.0.0";
  c.identifier = std::string(app_identifier());

  platform::WindowSettings main;
  // Must fit the windows list of desktop_capability; with another label, allows would refuse every
  // command from this window.
  main.label = "main";
  main.create_at_start = true;
  main.url = start_page_url();
  main.title = "PAVO";
  main.inner_size = platform::WindowSize{false, 1280, 820};
  main.min_inner_size = platform::WindowSize{false, 900, 640};
  // Every other setting keeps the host's default: placed by the system, not
  // centred, resizable, decorated, file drops on, persistent website data.
  auto start = access_control::parse_url_pattern("https://" + std::string(page_host()) + "/*");
  // The pattern has the same text as the capability's, so a start page that the access table would
  // not admit fails here. The error text reads main.url, so this has to come before main is moved.
  if (!start || !access_control::url_matches(*start, main.url))
    return std::unexpected("invalid start page `" + main.url + "`");
  c.windows.push_back(std::move(main));

  auto version = parse_version(c.version);
  if (!version) return std::unexpected(version.error());

  c.security.capabilities.push_back(access_control::desktop_capability(page_host()));
  auto table = access_control::build_access_table(page_host());
  if (!table) return std::unexpected(table.error());
  c.access = std::make_shared<const CommandAccessTable>(std::move(*table));

  c.bundle_icons = {"icons/icon.icns", "icons/icon.png"};
  c.window_icon = window_icon();
  c.package = PackageInfo{"PAVO", *version, "corvana", "Thin Linux shell for the existing corvana PAVO application",
                          std::string(package_name())};
  return c;
}

platform::HostSettings host_settings(const AppConfig& config) {
  platform::HostSettings s;
  s.product_name = config.product_name;
  s.version = config.version;
  s.identifier = config.identifier;
  s.windows = config.windows;
  s.icon = config.window_icon;
  s.use_identifier_as_application_id = config.linux_application_id;
  if (config.access) {
    // Captures the shared pointer by value, so the table lives as long as the callback, even after
    // config is gone.
    s.access_check = [access = config.access](std::string_view command, const platform::CallerInfo& caller) {
      return access->allows(command, caller);
    };
  }
  return s;
}

}  // namespace pavo::app_config
