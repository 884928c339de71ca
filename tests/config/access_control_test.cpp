/*
 * Checks the path from permission manifests to the decision on a single command or link. Manifests
 * name the commands of each permission, a capability lists permissions for a window, and resolving
 * it gives grants keyed by command. check_access looks up such a key for a window and an origin
 * and returns the grant's scope, which url_in_scope then applies to an address. The grants exist
 * in a stored and a resolved form, and the tests hold the two equal. The last test follows the
 * same path through the hooks of the shell's configuration.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/access_control.h"
#include "build_settings.h"
#include "config/shell_context.h"

namespace sarvo::config {
namespace {

// The addresses in the scope tables are written out for this domain, so changing it means changing
// them too. LinkClicks uses build::service_domain instead.
constexpr std::string_view kDomain = "sarvo.example";

// Collects allowed and denied names in one set, so a command with both an allow- and a deny-
// permission counts once: core:app has 30 permissions but 15 commands.
std::set<std::string> commands_of(const Manifest& m) {
  std::set<std::string> out;
  for (const auto& [id, p] : m.permissions) {
    out.insert(p.commands_allow.begin(), p.commands_allow.end());
    out.insert(p.commands_deny.begin(), p.commands_deny.end());
  }
  return out;
}

TEST(PermissionManifests, CountsPerManifest) {
  struct Row {
    const char* name;
    std::size_t permissions, commands, default_members;
  };
  // Zero default members stands for a manifest without a default set. The counts need not be two
  // permissions per command: dialog has 10 for 3 commands because ask and confirm both name
  // `message`, and opener has 7 for 3 because allow-default-urls names no command.
  const Row rows[] = {
      {"core", 0, 0, 9},          {"core:app", 30, 15, 8},     {"core:event", 8, 4, 4},
      {"core:image", 10, 5, 5},   {"core:menu", 44, 22, 22},   {"core:path", 16, 8, 8},
      {"core:resources", 2, 1, 1}, {"core:tray", 24, 12, 12},  {"core:webview", 36, 18, 4},
      {"core:window", 156, 78, 28}, {"dialog", 10, 3, 3},      {"google-oauth", 6, 3, 0},
      {"log", 2, 1, 1},           {"opener", 7, 3, 3},         {"process", 4, 2, 2},
      {"session-store", 4, 2, 0}, {"updater", 8, 4, 4},
  };
  const auto& manifests = permission_manifests();
  // Together with the lookup of all 17 rows below, this rules out a manifest that the table does
  // not list.
  ASSERT_EQ(manifests.size(), 17u);
  std::size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = manifests.find(row.name);
    // Has to stop the test, because the lines below dereference the iterator.
    ASSERT_NE(it, manifests.end());
    EXPECT_EQ(it->second.permissions.size(), row.permissions);
    EXPECT_EQ(commands_of(it->second).size(), row.commands);
    EXPECT_EQ(it->second.default_set ? it->second.default_set->permissions.size() : 0u,
              row.default_members);
    // The count above reads an absent set as zero; this line tells an absent set from one that is
    // present but empty.
    EXPECT_EQ(it->second.default_set.has_value(), row.default_members > 0);
    total += it->second.permissions.size();
  }
  EXPECT_EQ(total, 367u);
}

// A permission's identifier is allow- or deny- followed by the command with hyphens for
// underscores, and each permission fills only its own list. The dialog and opener checks further
// down cover the identifiers that break this rule.
TEST(PermissionManifests, NamingRuleAndItsExceptions) {
  const auto& manifests = permission_manifests();
  const auto& window = manifests.at("core:window").permissions;
  const auto& allow = window.at("allow-set-visible-on-all-workspaces");
  EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_TRUE(allow.commands_deny.empty());
  const auto& deny = window.at("deny-set-visible-on-all-workspaces");
  EXPECT_TRUE(deny.commands_allow.empty());
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"set_visible_on_all_workspaces"});

  // Identifiers are in ascending byte order: every allow- before every deny-.
  std::vector<std::string> ids;
  for (const auto& [id, p] : window) {
    // The map key and the identifier stored in the entry repeat each other and must stay equal.
    EXPECT_EQ(id, p.identifier);
    ids.push_back(id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(ids.front().starts_with("allow-"));
  EXPECT_TRUE(ids.back().starts_with("deny-"));

  // ask and confirm have no command of their own. Their permissions name `message`, so allowing
  // ask allows the whole message command.
  const auto& dialog = manifests.at("dialog").permissions;
  EXPECT_EQ(dialog.at("allow-ask").commands_allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("allow-confirm").commands_allow, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-ask").commands_deny, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").commands_deny, std::vector<std::string>{"message"});

  // This permission carries scope entries only; it allows no command by itself.
  const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  EXPECT_EQ(urls.scope_allow->size(), 4u);
  EXPECT_EQ((*urls.scope_allow)[0], (Json{{"url", "mailto:*"}}));

  // Every default-set member names a permission or set that exists.
  for (const auto& [name, m] : manifests) {
    if (!m.default_set) continue;
    for (const auto& member : m.default_set->permissions) {
      // A member without a colon belongs to the same manifest. Otherwise the manifest is
      // everything before the last colon, since manifest names can contain one:
      // core:window:default gives core:window, where splitting at the first colon would give core.
      if (member.find(':') == std::string::npos) {
        EXPECT_TRUE(m.permissions.contains(member)) << name << " " << member;
      } else {
        auto manifest = member.substr(0, member.rfind(':'));
        EXPECT_TRUE(manifests.contains(manifest)) << member;
      }
    }
  }
  // The key drops the "core:" prefix, so core:window and a call to plugin:window meet under the
  // same name.
  EXPECT_EQ(command_key("core:window", "destroy"), "plugin:window|destroy");
  EXPECT_EQ(command_key("session-store", "session_credentials_load"),
            "plugin:session-store|session_credentials_load");
}

// A change to a manifest or to the main window's capability alters the resolved side, and the
// stored grants must then be changed to match.
TEST(MainWindowCapability, StoredGrantsEqualTheResolvedPermissions) {
  auto resolved = resolve_capability(permission_manifests(), main_window_capability(kDomain));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  auto stored = stored_main_window_capability(kDomain);
  EXPECT_EQ(resolved->allowed.size(), 106u);
  EXPECT_EQ(stored.allowed.size(), 106u);
  // The two loops name each key found on one side only. The whole comparison after them would fail
  // too, but without pointing at the key.
  for (const auto& [key, grants] : resolved->allowed) {
    EXPECT_TRUE(stored.allowed.contains(key)) << "resolved but not stored: " << key;
  }
  for (const auto& [key, grants] : stored.allowed) {
    EXPECT_TRUE(resolved->allowed.contains(key)) << "stored but not resolved: " << key;
  }
  EXPECT_EQ(*resolved, stored);

  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : stored.allowed) {
    // One grant per command is asserted first, because the following lines read grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].scope.has_value(), key == "plugin:opener|open_url") << key;
    // The prefix "plugin:" is 7 characters long. In plugin:window|title the bar is at index 13, so
    // 13 - 7 = 6 characters are taken, giving "window".
    auto plugin = key.substr(7, key.find('|') - 7);
    per_plugin[plugin]++;
  }
  // These counts add up to the 106 grants above. A plugin without a single grant does not appear
  // at all, as with log.
  const std::map<std::string, int> expected = {
      {"app", 8},    {"dialog", 1},  {"event", 4},        {"google-oauth", 3}, {"image", 5},
      {"menu", 22},  {"opener", 1},  {"path", 8},         {"process", 2},      {"resources", 1},
      {"session-store", 2}, {"tray", 12}, {"updater", 4}, {"webview", 4},      {"window", 29},
  };
  EXPECT_EQ(per_plugin, expected);
  EXPECT_TRUE(stored.denied.empty());
  // Only open_url has a scope, so there is one entry, stored under the id 1 that the tests below
  // also use.
  ASSERT_EQ(stored.scopes.size(), 1u);
  EXPECT_EQ(stored.scopes.at(1).allow, open_url_scope(kDomain));
  EXPECT_TRUE(stored.scopes.at(1).deny.empty());
}

// One unknown permission fails the whole capability, with its full identifier in the error,
// instead of yielding grants for the rest. The second half does the same for a manifest that does
// not exist.
TEST(MainWindowCapability, UnknownPermissionIsAnError) {
  Capability c{"x", {"main"}, {{"core:window:allow-fly", {}, {}}}};
  auto resolved = resolve_capability(permission_manifests(), c);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "permission `core:window:allow-fly` not found");
  c.permissions = {{"nothing:default", {}, {}}};
  EXPECT_FALSE(resolve_capability(permission_manifests(), c).has_value());
}

// `local` says whether the call comes from the application's own pages, and `allowed` is the
// expected answer.
struct AccessCase {
  const char* command;
  const char* window;
  bool local;
  bool allowed;
};

// Lets GoogleTest print a failing case as readable text; without it the parameter would be shown
// as raw bytes. It has to be in the namespace of AccessCase to be found.
std::ostream& operator<<(std::ostream& os, const AccessCase& c) {
  return os << c.command << " from window " << c.window << (c.local ? " (local)" : " (remote)");
}

class CheckAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(CheckAccess, AllowsOrRefuses) {
  // Built once and shared by all cases, which only read it.
  static const AccessControl access = build_access_control(kDomain);
  const auto& c = GetParam();
  auto result = check_access(access, c.command, c.window, c.local);
  EXPECT_EQ(result.has_value(), c.allowed) << c.command;
  // The EXPECT above does not stop the test, and error() may not be read from a result that holds
  // a value, so both conditions are needed. The message repeats the command as it was sent, even
  // when it is malformed.
  if (!c.allowed && !result.has_value()) {
    EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
  // A grant without a scope returns a null Json. open_url is left out because it returns an
  // object.
  if (c.allowed && result.has_value() && std::string_view(c.command) != "plugin:opener|open_url") {
    EXPECT_TRUE(result->is_null());
  }
}

// The window name has to match in full, so "mainx" is refused, and a grant does not extend to
// pages that are not local. In "plugin:window|destroy|main" the name is read up to the second bar,
// which gives the key plugin:window|destroy and so the grant of destroy. Names without the plugin:
// prefix pass on the origin alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckAccess,
    ::testing::Values(
        // defined by their manifests, never granted
        AccessCase{"plugin:window|close", "main", true, false},
        AccessCase{"plugin:window|set_title", "main", true, false},
        AccessCase{"plugin:window|create", "main", true, false},
        AccessCase{"plugin:dialog|save", "main", true, false},
        AccessCase{"plugin:dialog|open", "main", true, false},
        AccessCase{"plugin:opener|reveal_item_in_dir", "main", true, false},
        AccessCase{"plugin:opener|open_path", "main", true, false},
        AccessCase{"plugin:log|log", "main", true, false},
        AccessCase{"plugin:webview|create_webview", "main", true, false},
        // granted, but withheld by this build
        AccessCase{"plugin:image|from_path", "main", true, false},
        AccessCase{"plugin:webview|internal_toggle_devtools", "main", true, false},
        // granted
        AccessCase{"plugin:window|destroy", "main", true, true},
        AccessCase{"plugin:window|title", "main", true, true},
        AccessCase{"plugin:window|internal_toggle_maximize", "main", true, true},
        AccessCase{"plugin:event|listen", "main", true, true},
        AccessCase{"plugin:dialog|message", "main", true, true},
        AccessCase{"plugin:process|exit", "main", true, true},
        AccessCase{"plugin:updater|check", "main", true, true},
        AccessCase{"plugin:image|from_bytes", "main", true, true},
        AccessCase{"plugin:app|version", "main", true, true},
        AccessCase{"plugin:session-store|session_credentials_load", "main", true, true},
        AccessCase{"plugin:google-oauth|google_oauth_start", "main", true, true},
        AccessCase{"plugin:opener|open_url", "main", true, true},
        // a further "|" ends the command name: this is the grant of "destroy"
        AccessCase{"plugin:window|destroy|main", "main", true, true},
        // another window, another origin, malformed names
        AccessCase{"plugin:window|destroy", "other", true, false},
        AccessCase{"plugin:window|destroy", "mainx", true, false},
        AccessCase{"plugin:window|destroy", "main", false, false},
        AccessCase{"plugin:window", "main", true, false},
        AccessCase{"plugin:|destroy", "main", true, false},
        AccessCase{"plugin:core:window|destroy", "main", true, false},
        AccessCase{"plugin:nothing|here", "main", true, false},
        // the application's own commands need no grant from its own pages only
        AccessCase{"get_install_location_status", "main", true, true},
        AccessCase{"dictation_set_active", "main", true, true},
        AccessCase{"get_install_location_status", "main", false, false}));

TEST(CheckAccess, OpenUrlCarriesScopeOne) {
  auto access = build_access_control(kDomain);
  auto scope = check_access(access, "plugin:opener|open_url", "main", true);
  ASSERT_TRUE(scope.has_value());
  // Starts as an explicit array, so that an empty list would compare as [] and not as null.
  Json allow = Json::array();
  for (const auto& entry : open_url_scope(kDomain)) allow.push_back(entry);
  EXPECT_EQ(*scope, (Json{{"allow", allow}, {"deny", Json::array()}}));
  // Two entries are needed for the domain: the first covers the bare host, the second its
  // subdomains, since "*." demands a label before the dot.
  EXPECT_EQ((*scope)["allow"][0]["url"], "https://sarvo.example/*");
  EXPECT_EQ((*scope)["allow"][1]["url"], "https://*.sarvo.example/*");
}

TEST(CheckAccess, CommandNameSplitting) {
  // Three parts are tested: the plugin, the command and the key, which has to rebuild the text
  // that the grants are stored under.
  auto n = parse_command_name("plugin:session-store|session_credentials_store");
  EXPECT_TRUE(n.is_plugin);
  EXPECT_EQ(n.plugin, "session-store");
  EXPECT_EQ(n.command, "session_credentials_store");
  EXPECT_EQ(n.key(), "plugin:session-store|session_credentials_store");
  // Whatever follows a second bar is dropped from the command.
  n = parse_command_name("plugin:window|destroy|x");
  EXPECT_EQ(n.command, "destroy");
  // A name without the prefix is the application's own command, and its key is the name unchanged.
  n = parse_command_name("audio_v3_recorder_start");
  EXPECT_FALSE(n.is_plugin);
  EXPECT_EQ(n.key(), "audio_v3_recorder_start");
}

struct UrlCase {
  const char* url;
  bool allowed;
};

// The quotes make an empty address and one with a space in it visible in the test output.
std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << "\"" << c.url << "\""; }

class OpenUrlScope : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenUrlScope, MatchesByUrlParts) {
  // Takes the scope in its JSON form, as check_access hands it out. The Json is a value of its own
  // and outlives the temporary AccessControl.
  static const Json scope = build_access_control(kDomain).capability.scopes.at(1).to_json();
  EXPECT_EQ(url_in_scope(scope, GetParam().url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenUrlScope,
    ::testing::Values(
        UrlCase{"https://sarvo.example/", true},
        UrlCase{"https://sarvo.example", true},
        UrlCase{"https://sarvo.example/fr/aide/article?id=3#top", true},
        UrlCase{"https://help.sarvo.example/en/help/x", true},
        UrlCase{"https://a.b.sarvo.example/", true},
        UrlCase{"https://HELP.Sarvo.Example/x", true},
        UrlCase{"HTTPS://sarvo.example/x", true},
        UrlCase{"https://sarvo.example:443/x", true},
        UrlCase{"https://someone@sarvo.example/x", true},
        UrlCase{"http://localhost:5173/fr/aide/compte", true},
        UrlCase{"http://localhost:5173/en/help/", true},
        UrlCase{"http://localhost:5173/accounts/browser/login", true},
        UrlCase{"http://127.0.0.1:5173/accounts/browser/signup", true},
        // the service's addresses over plain http
        UrlCase{"http://sarvo.example/", false},
        UrlCase{"http://help.sarvo.example/x", false},
        UrlCase{"wss://sarvo.example/", false},
        // other hosts, however the domain is smuggled in
        UrlCase{"https://evil.test/.sarvo.example/", false},
        UrlCase{"https://evil.test/x.sarvo.example/", false},
        UrlCase{"https://evil.test/?.sarvo.example/", false},
        UrlCase{"https://evil.test#.sarvo.example/", false},
        UrlCase{"https://evil.test?.sarvo.example/", false},
        UrlCase{"https://sarvo.example@evil.test/", false},
        UrlCase{"https://x.sarvo.example@evil.test/", false},
        UrlCase{"https://evil.test\\.sarvo.example/", false},
        UrlCase{"https://evil.test%2f.sarvo.example/", false},
        UrlCase{"https://sarvo.example.evil.test/", false},
        UrlCase{"https://evilsarvo.example/", false},
        UrlCase{"https://.sarvo.example/", false},
        UrlCase{"https://sarvo.example:8443/", false},
        UrlCase{"https://sarvo.example /x", false},
        // local development pages only where listed
        UrlCase{"http://localhost:5173/", false},
        UrlCase{"http://localhost:5173/admin", false},
        UrlCase{"http://localhost:5173/fr/aide/../../admin", false},
        UrlCase{"http://localhost:5173/fr/aide/%2e%2e/%2E%2E/admin", false},
        UrlCase{"http://localhost:5174/fr/aide/x", false},
        UrlCase{"http://localhost/fr/aide/x", false},
        UrlCase{"http://127.0.0.1:5173/fr/aide/x", false},
        UrlCase{"https://localhost:5173/fr/aide/x", false},
        // other schemes and unreadable addresses
        UrlCase{"javascript:alert(1)", false},
        UrlCase{"file:///etc/passwd", false},
        UrlCase{"mailto:someone@sarvo.example", false},
        UrlCase{"", false},
        UrlCase{"sarvo.example/x", false}));

TEST(OpenUrlScope, DenyWinsAndOpaquePatterns) {
  Json scope = {{"allow", Json::array({Json{{"url", "https://*"}}, Json{{"url", "mailto:*"}}})},
                {"deny", Json::array({Json{{"url", "https://evil.test/*"}}})}};
  EXPECT_TRUE(url_in_scope(scope, "https://anything.test:8443/x"));
  EXPECT_TRUE(url_in_scope(scope, "mailto:someone@example.test"));
  // This address fits both an allow and a deny entry, and the deny entry decides.
  EXPECT_FALSE(url_in_scope(scope, "https://evil.test/x"));
  EXPECT_FALSE(url_in_scope(scope, "http://anything.test/"));
  // A null scope and one without lists allow nothing: an address has to be listed to pass.
  EXPECT_FALSE(url_in_scope(Json(nullptr), "https://anything.test/"));
  EXPECT_FALSE(url_in_scope(Json::object(), "https://anything.test/"));
}

}  // namespace
}  // namespace sarvo::config

namespace sarvo::config {
namespace {

// What the window asks before a Ctrl, Shift or new-window link click goes to the system browser:
// the opener's open_url scope of window `main`, through the shell's own configuration.
TEST(LinkClicks, TheShellsOpenerScopeDecides) {
  auto shell = shell_config();
  // Both hooks are called below, and calling an empty one would throw instead of failing the test
  // cleanly.
  ASSERT_TRUE(shell.check_access && shell.url_in_scope);
  auto scope = shell.check_access("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(scope.has_value()) << scope.error();
  // Held as a std::string so that the rows can join it with literals.
  const std::string domain = build::service_domain;
  // The lookalike row puts the domain at the front of a foreign host: the name ends in
  // .elsewhere.invalid, so it is neither the domain nor one of its subdomains.
  struct Row {
    std::string url;
    bool allowed;
  } rows[] = {
      {"https://" + domain + "/en/help/x", true},
      {"https://help." + domain + "/page", true},
      {"https://elsewhere.invalid/", false},
      {"https://" + domain + ".elsewhere.invalid/lookalike", false},
      {"http://" + domain + "/plain-http", false},
      {"mailto:someone@elsewhere.invalid", false},
  };
  // The scope comes from the check above and is passed on unchanged, so both hooks have to agree
  // on its form.
  for (const auto& row : rows) EXPECT_EQ(shell.url_in_scope(*scope, row.url), row.allowed) << row.url;
}

}  // namespace
}  // namespace sarvo::config
