/*
 * Checks that build_context turns an asset table and build settings into the expected application
 * context, value by value, and that shell_config passes identity, window, icon and callbacks on to
 * the shell. The first two tests feed fixed settings, so addresses and policy can be compared as
 * exact text. The generated context and the shell configuration run on the build's own settings,
 * where the service domain has to be read from current_build_settings. A parameterised table at
 * the end covers which version texts parse and that accepted ones print back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/application_context.h"
#include "config/content_security_policy.h"
#include "config/shell_context.h"
#include "support/version.h"

namespace sarvo::config {
namespace {

// The order is service origin, service domain, update endpoint and update key; the policy and
// updater checks below repeat these same texts, so change them together.
BuildSettings settings() {
  return BuildSettings{"https://sarvo.example", "sarvo.example",
                       "https://releases.sarvo.example/latest.json", "RWQfakekey"};
}

TEST(ApplicationContext, IdentityWindowAndPackage) {
  auto built = build_context(embedded_asset_table(), settings());
  // ASSERT rather than EXPECT, because the context is dereferenced right after.
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& c = *built;
  EXPECT_EQ(c.config.product_name, "Sarvo");
  EXPECT_EQ(c.config.version, kVersion);
  EXPECT_EQ(c.config.identifier, "app.korvane.desktop");

  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "/index.html");
  EXPECT_EQ(w.title, "Sarvo");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.center);
  EXPECT_TRUE(w.visible && w.focus && w.decorations);
  EXPECT_FALSE(w.incognito || w.use_https_scheme || w.zoom_hotkeys_enabled || w.javascript_disabled);
  EXPECT_FALSE(w.devtools.has_value());

  EXPECT_EQ(c.package_info.name, "Sarvo");
  EXPECT_EQ(c.package_info.version, (SemanticVersion{kVersionMajor, kVersionMinor, kVersionPatch, "", ""}));
  EXPECT_EQ(c.package_info.version.to_string(), kVersion);
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them ends the last
  // hex escape, which would otherwise swallow a following hex digit.
  EXPECT_EQ(c.package_info.description, "Sarvo \xE2\x80\x94 desktop app for psychologists");
  EXPECT_EQ(c.package_info.package_name, "sarvo-desktop");
  EXPECT_FALSE(c.package_info.authors.empty());

  EXPECT_EQ(c.config.build.dev_url.host, "localhost");
  EXPECT_EQ(c.config.build.dev_url.port, 5173);
  EXPECT_EQ(c.config.build.frontend_dist, "../build");
}

TEST(ApplicationContext, SettingsPolicyCapabilityAndIcons) {
  auto built = build_context(embedded_asset_table(), settings());
  ASSERT_TRUE(built.has_value());
  const auto& c = *built;
  // The last argument is false, so the policy expected here is the one that admits no local
  // development service.
  EXPECT_EQ(c.config.security.csp,
            configured_content_security_policy("sarvo.example", "https://sarvo.example", false));
  // Comparing the dumped text pins the key names, their order and the nesting, not just the two
  // values.
  EXPECT_EQ(c.config.plugins.dump(),
            R"({"updater":{"endpoints":["https://releases.sarvo.example/latest.json"],"pubkey":"RWQfakekey"}})");
  // An exact count, so granting or dropping a single permission has to be repeated here.
  EXPECT_EQ(c.access.capability.allowed.size(), 106u);
  EXPECT_EQ(c.access.capability.scopes.at(1).allow.front()["url"], "https://sarvo.example/*");

  EXPECT_EQ(c.default_window_icon.width, 32u);
  EXPECT_EQ(c.default_window_icon.height, 32u);
  // 32 x 32 pixels of four bytes give 4096. The size is asserted because the reads below index
  // without a bounds check: the alpha of pixel (16, 16) is byte (16 * 32 + 16) * 4 + 3 = 2115.
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  // Opaque in the middle, transparent in the rounded corner.
  EXPECT_EQ(c.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  // Byte 3 is the alpha of the very first pixel, the top left corner.
  EXPECT_EQ(c.default_window_icon.rgba[3], 0);
  EXPECT_FALSE(c.app_icon || c.tray_icon);

  // The bundle's icon files are part of the repository.
  for (const auto& icon : c.config.bundle.icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SARVO_SOURCE_DIR) / icon))
        << icon;
  EXPECT_EQ(c.config.bundle.windows.sign_command.cmd, "powershell.exe");
  EXPECT_FALSE(c.config.bundle.windows.allow_downgrades);
}

TEST(ApplicationContext, GeneratedContextServesTheEmbeddedPage) {
  auto built = build_generated_context();
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->config.plugins["updater"]["endpoints"].size(), 1u);
  auto page = serve_asset(*built, "sarvo://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.content_security_policy.has_value());
  // The text stops at the hash prefix because the digest changes with the embedded files; it is
  // enough that a hash directly follows 'self'.
  EXPECT_TRUE(page.content_security_policy->starts_with("default-src 'self'; script-src 'self' 'sha256-"));
  // The style directive must gain no hash: browsers ignore 'unsafe-inline' in a directive that
  // also lists one.
  EXPECT_NE(page.content_security_policy->find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
}

TEST(ShellConfig, CarriesTheContextToTheShell) {
  auto config = shell_config();
  EXPECT_EQ(config.application_id, "app.korvane.desktop");
  EXPECT_EQ(config.product_name, "Sarvo");
  EXPECT_EQ(config.version, kVersion);
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Sarvo");
  EXPECT_EQ(config.window.width, 1280);
  EXPECT_EQ(config.window.height, 800);
  EXPECT_EQ(config.window.min_width, 1024);
  EXPECT_EQ(config.window.min_height, 600);
  EXPECT_TRUE(config.window.resizable);
  // The shell starts at the root, while the context's window names /index.html; serve_asset
  // resolves both to the index page.
  EXPECT_EQ(config.window.start_path, "/");
  EXPECT_EQ(config.window.icon_rgba.size(), 4096u);
  EXPECT_EQ(config.window.icon_size, 32);

  auto page = config.serve_asset("sarvo://localhost/auth/login/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_TRUE(page.content_security_policy.has_value());

  // Closing a window is refused while destroying it is allowed, so the two similar commands must
  // not be mixed up in the capability.
  auto refused = config.check_access("plugin:window|close", "main", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command plugin:window|close not allowed by ACL");
  EXPECT_TRUE(config.check_access("plugin:window|destroy", "main", true).has_value());
  // A granted check returns a scope, which the caller hands to url_in_scope to test the actual
  // address.
  auto scope = config.check_access("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(scope.has_value());
  std::string domain = current_build_settings().service_domain;
  EXPECT_TRUE(config.url_in_scope(*scope, "https://help." + domain + "/en/help/"));
  // The domain stands in the path here, not in the host. A wildcard that could run across the
  // slash would wrongly accept it.
  EXPECT_FALSE(config.url_in_scope(*scope, "https://evil.test/." + domain + "/"));
}

struct VersionCase {
  const char* text;
  bool ok;
};

// GoogleTest prints the parameter with this operator; the quotes keep the empty text visible.
std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << "\"" << c.text << "\""; }

class SemanticVersionParse : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SemanticVersionParse, AcceptsOnlySemanticVersions) {
  auto v = SemanticVersion::parse(GetParam().text);
  EXPECT_EQ(v.has_value(), GetParam().ok) << GetParam().text;
  // Only accepted texts are printed back; for a rejected one there is no value to read.
  if (v) {
    EXPECT_EQ(v->to_string(), GetParam().text);
  }
}

// Numbers may not have leading zeros, in the core (01.2.3) or in a numeric prerelease part
// (1.2.3-01), but build metadata may, hence build.0017 passes. Hyphens are allowed inside an
// identifier, underscores are not, and an empty part after - or + is refused.
INSTANTIATE_TEST_SUITE_P(Table, SemanticVersionParse,
                         ::testing::Values(VersionCase{"0.5.2", true}, VersionCase{"10.20.30", true},
                                           VersionCase{"1.2.3-alpha.1", true},
                                           VersionCase{"1.2.3-rc-1+build.0017", true},
                                           VersionCase{"1.2", false}, VersionCase{"1.2.3.4", false},
                                           VersionCase{"01.2.3", false},
                                           VersionCase{"1.2.3-01", false},
                                           VersionCase{"1.2.3-", false},
                                           VersionCase{"1.2.3+", false},
                                           VersionCase{"a.b.c", false}, VersionCase{"", false},
                                           VersionCase{"1.2.3-al_pha", false}));

}  // namespace
}  // namespace sarvo::config
