/*
 * Assembles the program's configuration from literals and the build settings passed in, and parses
 * and prints semantic versions. build_context fills one ApplicationContext section by section; the
 * development address and the version are parsed on the way, and a failure in either returns an
 * error text instead of a partly filled context. build_generated_context feeds it the embedded
 * assets and current settings, and serve_asset later reads the asset table and the policy back out
 * of the finished context.
 */
#include "config/application_context.h"

#include <fmt/format.h>

#include <charconv>

#include "config/content_security_policy.h"
#include "support/program_version.h"

namespace sarvo::config {
namespace {

// icons/32x32.png as 32 x 32 RGBA (written by scripts/make_icons.py beside the PNG files).
constexpr uint8_t kDefaultWindowIcon[32 * 32 * 4] = {
#include "config/default_window_icon.inc"
};
static_assert(sizeof(kDefaultWindowIcon) == 4096);

// Explicit ranges keep the test to ASCII and independent of the locale, which std::isalnum would
// not be.
bool is_alnum_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" and "10" but refuses "" and "01"; `what` only names the part in the error text.
std::expected<uint64_t, std::string> parse_numeric(std::string_view text, std::string_view what) {
  if (text.empty() || (text.size() > 1 && text[0] == '0'))
    return std::unexpected(fmt::format("invalid {} `{}`", what, text));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both conditions are needed: "12a" yields 12 without an error code but stops before the end,
  // while 18446744073709551616 is read to the end and reports overflow.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(fmt::format("invalid {} `{}`", what, text));
  return value;
}

// Walks the dot-separated parts, so "rc.1" is checked as "rc" and then "1". With numeric_rule set,
// a part made only of digits may not start with a zero; build metadata passes false, so "001" is
// valid there.
std::expected<void, std::string> check_identifiers(std::string_view text, bool numeric_rule,
                                                   std::string_view what) {
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Also catches a trailing dot: after "a." the remaining text is empty and the next round ends
    // here.
    if (part.empty()) return std::unexpected(fmt::format("empty {} identifier", what));
    for (char c : part)
      if (!is_alnum_hyphen(c)) return std::unexpected(fmt::format("invalid {} `{}`", what, part));
    bool all_digits = part.find_first_not_of("0123456789") == std::string_view::npos;
    // "0" and "0a" pass, "01" does not.
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0')
      return std::unexpected(fmt::format("invalid {} `{}`", what, part));
    if (dot == std::string_view::npos) return {};
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off before the first hyphen is looked for, because it may contain
  // hyphens itself: in "1.0.0+a-b" the "-b" belongs to the build, not to a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (auto ok = check_identifiers(v.build, false, "build metadata"); !ok)
      return std::unexpected(ok.error());
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (auto ok = check_identifiers(v.pre_release, true, "pre-release"); !ok)
      return std::unexpected(ok.error());
    core = core.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::unexpected(fmt::format("`{}` is not a semantic version", text));
    auto value = parse_numeric(core.substr(0, dot), names[i]);
    if (!value) return std::unexpected(value.error());
    *parts[i] = *value;
    if (dot != std::string_view::npos) core.remove_prefix(dot + 1);
  }
  return v;
}

// An empty string means the part is absent. parse refuses empty parts and leading zeros in the
// three numbers, so a parsed version prints back as the text it came from.
std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<ApplicationContext, std::string> build_context(const EmbeddedAssetTable& assets,
                                                             const BuildSettings& settings) {
  ApplicationContext context;
  AppConfig& config = context.config;

  // 1. Package texts.
  config.product_name = "Sarvo";
  // Kept as text here; step 7 parses this same string, so it must be set before then.
  config.version = program_version();
  config.identifier = "app.korvane.desktop";

  // 2. Window `main`.
  WindowOptions main;
  main.label = "main";
  main.url = "/index.html";
  main.title = "Sarvo";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 600;
  main.resizable = true;
  main.fullscreen = false;
  config.windows.push_back(std::move(main));

  // 3. The security policy.
  config.security.csp =
      configured_content_security_policy(settings.service_domain, settings.service_origin,
                                         settings.development_build);

  // 4. The development address.
  auto dev_url = parse_url("http://localhost:5173/");
  if (!dev_url) return std::unexpected("invalid development address: " + dev_url.error());
  config.build.dev_url = std::move(*dev_url);

  // 5. Distribution folder, bundle settings and icons.
  config.build.frontend_dist = "../build";
  BundleConfig& bundle = config.bundle;
  bundle.active = true;
  bundle.targets = "all";
  bundle.create_updater_artifacts = true;
  bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico"};
  bundle.windows.allow_downgrades = false;
  bundle.windows.sign_command = {"powershell.exe",
                                 {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                  "scripts/sign-windows.ps1", "%1"}};
  bundle.macos.entitlements = "./entitlements.plist";
  // Positional values in the member order of Dmg: a 660 x 400 window, the application at (180,
  // 170) and the applications folder at (480, 170), each 150 from the horizontal middle at 330.
  // Reordering the int members would still compile but shift the values.
  bundle.macos.dmg = {"assets/dmg-background.png", 660, 400, 180, 170, 480, 170};

  // 6. Plugin settings.
  config.plugins = Json::object();
  config.plugins["updater"] = Json{{"endpoints", Json::array({settings.update_endpoint})},
                                   {"pubkey", settings.update_pubkey}};

  // 7. The version.
  auto version = SemanticVersion::parse(config.version);
  if (!version) return std::unexpected("invalid package version: " + version.error());

  // 8. Package information.
  context.package_info = PackageInfo{config.product_name, std::move(*version),
                                     "Korvane <support@korvane.example>",
                                     "Sarvo \u2014 desktop app for psychologists", "sarvo-desktop"};

  // 9. Permissions and the capability of window `main`.
  context.access = build_access_control(settings.service_domain);

  // 10. Assets and icons.
  context.assets = assets;
  // Icon holds a span and does not own its pixels; the array has static storage, so the span stays
  // valid when the context is moved or copied.
  context.default_window_icon = Icon{32, 32, std::span<const uint8_t>(kDefaultWindowIcon)};
  return context;
}

std::expected<ApplicationContext, std::string> build_generated_context() {
  return build_context(embedded_asset_table(), current_build_settings());
}

// Calls the three-argument overload, not itself.
AssetResponse serve_asset(const ApplicationContext& context, std::string_view uri) {
  return serve_asset(context.assets, context.config.security.csp, uri);
}

}  // namespace sarvo::config
