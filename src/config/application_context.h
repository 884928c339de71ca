// The application context: the program's whole configuration, built once at start-up from
// constants (no file, environment variable or registry value is read) and never changed
// afterwards. Deployment values (service origin and domain, update endpoint and key) come from
// the build settings.
//
// What the shell reads of it:
//   context.config.windows.front()   window `main` (title, sizes, start page, ...)
//   context.default_window_icon      32 x 32 RGBA
//   serve_asset(context, uri)        every request of the custom scheme (below)
//   check_access(context.access, full_command, window_label, local_origin)   (access_control.h)
//   url_in_scope(scope, url)         the opener's check of the scope that check_access returned
//   context.package_info             name "Sarvo", version `kVersion` (application commands)
//   context.config.plugins["updater"]  {"endpoints": [...], "pubkey": "..."}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_control.h"
#include "config/asset_table.h"
#include "config/build_values.h"
#include "config/url.h"
#include "support/json.h"

namespace sarvo::config {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // after "-"
  std::string build;        // after "+"
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The options of a window as the configuration declares them; what is not set keeps the shell's
// default, shown here.
struct WindowOptions {
  std::string label = "main";
  bool create = true;
  std::string url = "/index.html";  // an application page of the asset table
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true, decorations = true, shadow = true;
  bool transparent = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;  // not set
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
  std::string title_bar_style = "visible";
};

struct SecurityConfig {
  std::string csp;  // one policy for production and development alike
};

struct BuildConfig {
  Url dev_url;                          // the interface's development server
  std::string frontend_dist = "../build";  // the built interface, embedded at build time
};

struct SignCommand {
  std::string cmd;
  std::vector<std::string> args;
};

struct BundleConfig {
  bool active = true;
  std::string targets = "all";
  bool create_updater_artifacts = true;
  std::vector<std::string> icons;
  struct Windows {
    bool allow_downgrades = false;
    SignCommand sign_command;
  } windows;
  struct Dmg {
    std::string background;
    int window_width = 0, window_height = 0;
    int app_x = 0, app_y = 0;
    int applications_folder_x = 0, applications_folder_y = 0;
  };
  struct MacOs {
    std::string entitlements;
    Dmg dmg;
  } macos;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowOptions> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> rgba;  // row-major, 8-bit RGBA
};

struct ApplicationContext {
  AppConfig config;
  PackageInfo package_info;
  EmbeddedAssetTable assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;   // none
  std::optional<Icon> tray_icon;  // none
  AccessControl access;
};

// Builds the context around an asset table. An error names the step that failed (it cannot
// happen with the program's own constants).
std::expected<ApplicationContext, std::string> build_context(const EmbeddedAssetTable& assets,
                                                             const BuildSettings& settings);

// The context of this executable: its build settings and its embedded interface.
std::expected<ApplicationContext, std::string> build_generated_context();

// Serves one request of the custom scheme from the context's asset table under its policy.
AssetResponse serve_asset(const ApplicationContext& context, std::string_view uri);

}  // namespace sarvo::config
