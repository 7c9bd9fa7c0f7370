// The application configuration: one fixed record compiled into the
// executable and built once at start-up. The host of the hosted page, the
// application identifier and the package name are fixed when the build is
// configured; nothing is read from files, the environment or the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/access_control.h"
#include "platform/host.h"

namespace pavo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;  // no local files are served to the page
  std::string ipc_pattern = "direct";
  std::vector<Capability> capabilities;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;  // the executable's name
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::WindowSettings> windows;
  bool tray_icon = false;
  bool global_api_object = false;  // the page reaches commands only through the bridge
  bool linux_application_id = false;
  SecuritySettings security;
  std::vector<std::string> bundle_icons;
  platform::WindowIcon window_icon;
  PackageInfo package;
  // Read-only once built; shared with the host's access check.
  std::shared_ptr<const CommandAccessTable> access;
};

namespace app_config {

// Build-time values (CMake cache options PAVO_PAGE_HOST, PAVO_APP_IDENTIFIER
// and PAVO_PACKAGE_NAME).
std::string_view page_host();
std::string_view app_identifier();
std::string_view package_name();

// "https://<page host>/de/pavo?extension=pavo&start=1".
std::string start_page_url();

// Parses "major.minor.patch" without pre-release or build parts.
std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

// The record; an error text when one of its computed parts does not parse.
std::expected<AppConfig, std::string> build();

// What the host is built from.
platform::HostSettings host_settings(const AppConfig& config);

}  // namespace app_config
}  // namespace pavo
