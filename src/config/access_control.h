// Access control of the command bridge: the permission manifests of every plugin, the capability
// that grants window `main` its plugin commands, and the check the shell runs on every request
// before any handler.
//
// The shell calls, for every request that reaches the bridge:
//
//   auto access = check_access(context.access, full_command, window_label, local_origin);
//   if (!access) -> reply status 400 with the JSON string access.error(); no handler runs.
//   else         -> dispatch; *access is the scope that travels with a plugin command
//                   (null when the grant has none; for "plugin:opener|open_url" the object
//                   {"allow": [{"url": pattern}, ...], "deny": [...]}), which the opener checks
//                   with url_in_scope(scope, url) before it opens anything.
//
// `full_command` is the name as the page sent it ("get_install_location_status",
// "plugin:window|destroy"); `local_origin` is true when the request comes from a page that the
// application serves itself (our custom scheme, top frame); `window_label` names the calling
// window ("main").
//
// Our bridge pushes channel messages by evaluating script in the page, so there is no
// channel-data fetch command that would need to be let through.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace sarvo::config {

// ---- permission manifests ----

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> permissions;  // bare identifiers, or "manifest:identifier"
};

struct Manifest {
  std::string name;  // "core:window", "dialog", "session-store", ...
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // ascending byte order of the identifiers
  std::map<std::string, PermissionSet> sets;      // further sets (none here)
};

using Manifests = std::map<std::string, Manifest>;

// The 17 manifests of the configuration.
const Manifests& permission_manifests();

// The command key a manifest's command is called by: "plugin:window|destroy" for manifest
// "core:window", "plugin:dialog|message" for manifest "dialog".
std::string command_key(std::string_view manifest, std::string_view command);

// ---- capability ----

enum class ExecutionContext { Local, Remote };

struct GrantEntry {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // label patterns
  std::optional<uint32_t> scope;      // number of a command scope
  bool operator==(const GrantEntry&) const = default;
};

struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const CommandScope&) const = default;
  Json to_json() const;
};

struct ResolvedCapability {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // command key -> grants
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<uint32_t, CommandScope> scopes;
  bool operator==(const ResolvedCapability&) const = default;
};

// A capability as written: permissions by name, each optionally with scope entries of its own.
struct CapabilityPermission {
  std::string identifier;  // "core:default", "core:window:allow-destroy", "opener:allow-open-url"
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<CapabilityPermission> permissions;
};

// The opener's URL scope for a service domain: the domain and its subdomains over HTTPS, and the
// help and account pages of the local development web server.
std::vector<Json> open_url_scope(std::string_view service_domain);

// The capability of window `main`, as the list of permissions it is made of.
Capability main_window_capability(std::string_view service_domain);

// Resolves a capability against the manifests into command grants and scopes.
std::expected<ResolvedCapability, std::string> resolve_capability(const Manifests& manifests,
                                                                  const Capability& capability);

// The capability of window `main` as the configuration stores it, already resolved: the 106
// granted plugin commands, with scope 1 for the opener's `open_url`.
ResolvedCapability stored_main_window_capability(std::string_view service_domain);

// ---- the check ----

struct AccessControl {
  Manifests manifests;
  ResolvedCapability capability;
  // Granted by the capability yet refused by this build: they would hand the page a file path
  // reader or the developer tools, and nothing in the interface uses them.
  std::set<std::string, std::less<>> withheld;
};

// The commands refused although granted (see AccessControl::withheld).
const std::set<std::string, std::less<>>& withheld_commands();

AccessControl build_access_control(std::string_view service_domain);

// "Command {} not allowed by ACL".
std::string acl_refusal_text(std::string_view full_command);

struct CommandName {
  bool is_plugin = false;
  std::string plugin;   // up to the first "|"
  std::string command;  // after it, up to a further "|" or the end; the whole name if !is_plugin
  std::string key() const;  // "plugin:<plugin>|<command>", or the name itself
};

// Splits "plugin:<plugin>|<command>"; a name without the prefix is an application command.
CommandName parse_command_name(std::string_view full_command);

// The scope that travels with the command (null when none), or the refusal sentence.
std::expected<Json, std::string> check_access(const AccessControl& access,
                                              std::string_view full_command,
                                              std::string_view window_label, bool local_origin);

// Whether `url` lies inside a command scope ({"allow": [{"url": p}...], "deny": [...]}). Patterns
// match by URL parts: scheme; host, or any subdomain for "*.<domain>", or any host for "*"; port
// (the scheme's default when the pattern names none); then the path, with "." and ".."
// segments resolved first, against the pattern's path glob. A deny entry wins over an allow
// entry; an address that cannot be read is outside every scope.
bool url_in_scope(const Json& scope, std::string_view url);

// One pattern against one address, by the rules above.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

}  // namespace sarvo::config
