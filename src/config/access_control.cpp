/*
 * Decides whether a window may run a command and which addresses a granted command may open.
 * Grants are held in maps keyed "plugin:<plugin>|<command>", filled either by expanding a
 * capability through the permission manifests or from the fixed table for window `main`;
 * build_access_control takes the fixed table. check_access parses the name, consults the withheld
 * commands, the denials and the grants in that order, and returns the scope as JSON. url_in_scope
 * then matches an address against that JSON, with denied patterns ahead of allowed ones.
 */
#include "config/access_control.h"

#include <fmt/format.h>

#include <cctype>

#include "config/url.h"

namespace sarvo::config {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct PermissionRef {
  std::string manifest;
  std::string identifier;
};

// "core:window:allow-destroy" -> {"core:window", "allow-destroy"}; "core:default" -> {"core",
// "default"}. Manifest names hold colons themselves, so the identifier is after the last one.
std::expected<PermissionRef, std::string> split_reference(std::string_view text) {
  auto colon = text.rfind(':');
  // Both halves must be non-empty, so "default", ":default" and "core:" are all refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return std::unexpected(fmt::format("permission `{}` does not name its manifest", text));
  return PermissionRef{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The permission pointer leads into the Manifests given to expand, which must stay alive and
// unchanged while the list is in use.
struct Expanded {
  std::string manifest;
  const Permission* permission;
};

// Appends to `out` the single permissions a reference stands for, walking sets depth first in
// member order. A single permission wins over a set of the same name. After a failure `out` may
// hold part of the result, so the caller must discard it.
std::expected<void, std::string> expand(const Manifests& manifests, const PermissionRef& ref,
                                        int depth, std::vector<Expanded>& out) {
  // Sets may name other sets, even each other, and this bound ends such a loop. The count starts
  // at 0, so depths 0 to 8 are accepted.
  if (depth > 8) return std::unexpected(fmt::format("permission sets nest too deeply at `{}:{}`",
                                                    ref.manifest, ref.identifier));
  auto m = manifests.find(ref.manifest);
  if (m == manifests.end())
    return std::unexpected(fmt::format("unknown permission manifest `{}`", ref.manifest));
  const Manifest& manifest = m->second;
  if (auto p = manifest.permissions.find(ref.identifier); p != manifest.permissions.end()) {
    out.push_back({manifest.name, &p->second});
    return {};
  }
  const PermissionSet* set = nullptr;
  // The manifest's default_set comes first; an entry called "default" among the ordinary sets
  // counts only when there is none.
  if (ref.identifier == "default" && manifest.default_set) set = &*manifest.default_set;
  if (auto s = manifest.sets.find(ref.identifier); !set && s != manifest.sets.end()) set = &s->second;
  if (!set)
    return std::unexpected(
        fmt::format("permission `{}:{}` not found", ref.manifest, ref.identifier));
  for (const auto& member : set->permissions) {
    // A member without a colon belongs to the manifest at hand: "allow-destroy" inside
    // "core:window" stays there. One with a colon is a full reference and may lead to another
    // manifest.
    PermissionRef inner{manifest.name, member};
    if (member.find(':') != std::string::npos) {
      auto split = split_reference(member);
      if (!split) return std::unexpected(split.error());
      inner = *split;
    }
    if (auto ok = expand(manifests, inner, depth + 1, out); !ok) return ok;
  }
  return {};
}

// Leaves the list as it is when an equal grant is present. New grants go to the end, and that
// order counts, because check_access lets the first applying grant decide.
void add_grant(std::map<std::string, std::vector<GrantEntry>>& map, const std::string& key,
               GrantEntry entry) {
  auto& entries = map[key];
  for (const auto& existing : entries)
    if (existing == entry) return;
  entries.push_back(std::move(entry));
}

// One matching pattern is enough; an empty list matches no window.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (glob_match(pattern, label)) return true;
  return false;
}

// Asks an address that has only a scheme for its port, so the default ports are defined in Url
// alone.
uint16_t default_port(std::string_view scheme) {
  Url u;
  u.scheme = std::string(scheme);
  return u.effective_port();
}

// The 106 plugin commands of window `main`, by plugin.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& main_window_grants() {
  // Built once, on first use. The views point at string literals, so they stay valid for the whole
  // process.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"}},
      {"dialog", {"message"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"google-oauth", {"google_oauth_cancel", "google_oauth_start", "google_oauth_wait"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"session-store", {"session_credentials_load", "session_credentials_store"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",    "available_monitors", "current_monitor",  "cursor_position",
        "destroy",          "get_all_windows",    "inner_position",   "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled",       "is_focused",         "is_fullscreen",    "is_maximizable",
        "is_maximized",     "is_minimizable",     "is_minimized",     "is_resizable",
        "is_visible",       "monitor_from_point", "outer_position",   "outer_size",
        "primary_monitor",  "scale_factor",       "scene_identifier", "theme",
        "title"}},
  };
  return grants;
}

}  // namespace

// Writes both lists even when they are empty, under the names url_in_scope looks up.
Json CommandScope::to_json() const {
  Json allow_list = Json::array();
  for (const auto& v : allow) allow_list.push_back(v);
  Json deny_list = Json::array();
  for (const auto& v : deny) deny_list.push_back(v);
  return Json{{"allow", std::move(allow_list)}, {"deny", std::move(deny_list)}};
}

std::vector<Json> open_url_scope(std::string_view domain) {
  return {
      Json{{"url", fmt::format("https://{}/*", domain)}},
      Json{{"url", fmt::format("https://*.{}/*", domain)}},
      Json{{"url", "http://localhost:5173/fr/aide/*"}},
      Json{{"url", "http://localhost:5173/en/help/*"}},
      Json{{"url", "http://localhost:5173/accounts/browser/*"}},
      Json{{"url", "http://127.0.0.1:5173/accounts/browser/*"}},
  };
}

// The grants of window `main` as permission names, to be expanded by resolve_capability. Only the
// opener entry brings a scope of its own.
Capability main_window_capability(std::string_view domain) {
  Capability c;
  c.identifier = "default";
  c.windows = {"main"};
  auto add = [&c](std::string id, std::vector<Json> allow = {}) {
    c.permissions.push_back(CapabilityPermission{std::move(id), std::move(allow), {}});
  };
  add("core:default");
  add("core:window:allow-destroy");
  add("dialog:allow-message");
  add("opener:allow-open-url", open_url_scope(domain));
  add("process:default");
  add("updater:default");
  add("google-oauth:allow-google-oauth-cancel");
  add("google-oauth:allow-google-oauth-start");
  add("google-oauth:allow-google-oauth-wait");
  add("session-store:allow-session-credentials-load");
  add("session-store:allow-session-credentials-store");
  return c;
}

// Expands each entry and turns its commands into grants for the capability's windows. One
// reference that cannot be resolved fails the whole capability, so a partly filled result is never
// returned.
std::expected<ResolvedCapability, std::string> resolve_capability(const Manifests& manifests,
                                                                  const Capability& capability) {
  ResolvedCapability resolved;
  uint32_t next_scope = 1;
  for (const auto& entry : capability.permissions) {
    auto ref = split_reference(entry.identifier);
    if (!ref) return std::unexpected(ref.error());
    std::vector<Expanded> permissions;
    if (auto ok = expand(manifests, *ref, 0, permissions); !ok) return std::unexpected(ok.error());
    for (const auto& [manifest, permission] : permissions) {
      CommandScope scope;
      if (permission->scope_allow) scope.allow = *permission->scope_allow;
      if (permission->scope_deny) scope.deny = *permission->scope_deny;
      // The entry's patterns are added to the permission's own; they extend that scope and do not
      // replace it.
      scope.allow.insert(scope.allow.end(), entry.allow.begin(), entry.allow.end());
      scope.deny.insert(scope.deny.end(), entry.deny.begin(), entry.deny.end());
      bool scoped = !scope.allow.empty() || !scope.deny.empty();

      if (permission->commands_allow.empty() && permission->commands_deny.empty()) {
        // A permission of scopes only widens the plugin's global scope; none is granted here.
        continue;
      }
      std::optional<uint32_t> scope_id;
      // Without patterns no id is used up and the grant carries none, which check_access reports
      // as a null scope.
      if (scoped) {
        scope_id = next_scope++;
        resolved.scopes.emplace(*scope_id, std::move(scope));
      }
      // The commands of one permission share this grant and therefore one scope id.
      GrantEntry grant{ExecutionContext::Local, capability.windows, {}, scope_id};
      for (const auto& command : permission->commands_allow)
        add_grant(resolved.allowed, command_key(manifest, command), grant);
      // A command may land in both maps, through this permission or another; check_access then
      // lets an applying denial win.
      for (const auto& command : permission->commands_deny)
        add_grant(resolved.denied, command_key(manifest, command), grant);
    }
  }
  return resolved;
}

// Produces the same form as resolve_capability, but straight from the fixed table: no manifests
// are read and nothing can fail to resolve. The denied map stays empty.
ResolvedCapability stored_main_window_capability(std::string_view domain) {
  ResolvedCapability c;
  c.scopes.emplace(1, CommandScope{open_url_scope(domain), {}});
  for (const auto& [plugin, commands] : main_window_grants()) {
    for (auto command : commands) {
      std::string key = fmt::format("plugin:{}|{}", plugin, command);
      std::optional<uint32_t> scope;
      // Scope 1 is the one stored above; the other commands are granted without a scope.
      if (key == "plugin:opener|open_url") scope = 1;
      c.allowed[key].push_back(GrantEntry{ExecutionContext::Local, {"main"}, {}, scope});
    }
  }
  return c;
}

// Both commands also stand in the table of grants, so this set is what keeps them from running.
// The transparent comparison lets it be searched with a string_view.
const std::set<std::string, std::less<>>& withheld_commands() {
  static const std::set<std::string, std::less<>> withheld = {
      "plugin:image|from_path",
      "plugin:webview|internal_toggle_devtools",
  };
  return withheld;
}

AccessControl build_access_control(std::string_view domain) {
  return AccessControl{permission_manifests(), stored_main_window_capability(domain),
                       withheld_commands()};
}

// The refusals in check_access share this sentence, so a page cannot tell a withheld command from
// one that was not granted.
std::string acl_refusal_text(std::string_view full_command) {
  return fmt::format("Command {} not allowed by ACL", full_command);
}

// Rebuilds the lookup key from the parsed parts, so text that parsing dropped does not take part
// in the lookup.
std::string CommandName::key() const {
  if (!is_plugin) return command;
  return fmt::format("plugin:{}|{}", plugin, command);
}

// Splits at the first bar after the prefix and ends the command at the next one:
// "plugin:window|title|x" gives plugin "window" and command "title". Without the prefix the whole
// text is the command.
CommandName parse_command_name(std::string_view full) {
  CommandName name;
  if (!full.starts_with(kPluginPrefix)) {
    name.command = std::string(full);
    return name;
  }
  name.is_plugin = true;
  std::string_view rest = full.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  // With no bar, substr takes the whole rest as the plugin name and the command stays empty, which
  // check_access refuses.
  name.plugin = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) {
    std::string_view command = rest.substr(bar + 1);
    name.command = std::string(command.substr(0, command.find('|')));
  }
  return name;
}

// A value means granted: null when no scope goes with the command, otherwise an object with the
// allow and deny lists. An error holds the refusal sentence.
std::expected<Json, std::string> check_access(const AccessControl& access,
                                              std::string_view full_command,
                                              std::string_view window_label, bool local_origin) {
  CommandName name = parse_command_name(full_command);
  if (!name.is_plugin) {
    // The application's own commands need no grant from its own pages; no grant names them for
    // any other origin.
    if (local_origin) return Json(nullptr);
    return std::unexpected(acl_refusal_text(full_command));
  }
  std::string key = name.key();
  // Tested before the grants are looked at, so no grant can bring a withheld command back.
  if (name.plugin.empty() || name.command.empty() || access.withheld.contains(key))
    return std::unexpected(acl_refusal_text(full_command));
  // A grant counts only for our own pages and only when one of its window patterns matches the
  // calling window.
  auto applies = [&](const GrantEntry& grant) {
    bool context_ok = grant.context == ExecutionContext::Local && local_origin;
    return context_ok && label_matches(grant.windows, window_label);
  };
  // One applying denial is enough, whatever the allowed map says.
  if (auto denied = access.capability.denied.find(key); denied != access.capability.denied.end())
    for (const auto& grant : denied->second)
      if (applies(grant)) return std::unexpected(acl_refusal_text(full_command));
  auto allowed = access.capability.allowed.find(key);
  if (allowed == access.capability.allowed.end())
    return std::unexpected(acl_refusal_text(full_command));
  // The first applying grant decides and its scope alone is returned; scopes of later grants are
  // not merged in.
  for (const auto& grant : allowed->second) {
    if (!applies(grant)) continue;
    if (!grant.scope) return Json(nullptr);
    auto scope = access.capability.scopes.find(*grant.scope);
    // A grant whose scope id leads nowhere is refused; passing it on as null would make it look
    // unscoped.
    if (scope == access.capability.scopes.end()) return std::unexpected(acl_refusal_text(full_command));
    return scope->second.to_json();
  }
  return std::unexpected(acl_refusal_text(full_command));
}

bool url_matches_pattern(std::string_view pattern, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  auto colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  std::string pattern_scheme(pattern.substr(0, colon));
  // std::tolower is undefined for negative values, hence the step through unsigned char.
  for (auto& c : pattern_scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (pattern_scheme != url->scheme) return false;
  std::string_view rest = pattern.substr(colon + 1);

  if (!rest.starts_with("//")) {
    // An address without authority ("mailto:*"): the rest of the address against the glob.
    std::string_view tail = text.substr(text.find(':') + 1);
    return glob_match(rest, tail);
  }
  if (!url->has_authority) return false;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  // A pattern that ends after the host covers every path; otherwise the glob keeps its leading
  // slash.
  std::string_view path_glob = slash == std::string_view::npos ? "*" : rest.substr(slash);
  std::string_view host = hostport;
  std::string_view port;
  auto close = hostport.rfind(']');
  auto port_colon = hostport.rfind(':');
  // A colon inside brackets belongs to an IPv6 host. In "[::1]:8080" the last colon follows the
  // bracket and starts the port; in "[::1]" it comes before it, so the pattern has no port.
  if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
    host = hostport.substr(0, port_colon);
    port = hostport.substr(port_colon + 1);
  }
  std::string host_pattern(host);
  for (auto& c : host_pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (host_pattern == "*") {
    // any host
  } else if (host_pattern.starts_with("*.")) {
    std::string_view suffix = std::string_view(host_pattern).substr(1);  // ".domain"
    if (url->host.size() <= suffix.size() || !url->host.ends_with(suffix)) return false;
  } else if (url->host != host_pattern) {
    return false;
  }

  // Any port is accepted for an explicit ":*", and also for the host pattern "*" when it names no
  // port.
  if (port == "*" || (port.empty() && host_pattern == "*")) {
    // any port
  } else if (port.empty()) {
    if (url->effective_port() != default_port(pattern_scheme)) return false;
  } else {
    // With at most five characters, all digits, std::stoul below can neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (url->effective_port() != std::stoul(std::string(port))) return false;
  }
  return glob_match(path_glob, url->normalized_path());
}

// A scope that is not an object covers nothing, and that includes the null of a grant without a
// scope.
bool url_in_scope(const Json& scope, std::string_view url) {
  if (!scope.is_object()) return false;
  // A list that is missing or not an array matches nothing, so a scope without "allow" covers no
  // address.
  auto matches_any = [&](const char* list) {
    auto it = scope.find(list);
    if (it == scope.end() || !it->is_array()) return false;
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      auto pattern = entry.find("url");
      if (pattern == entry.end() || !pattern->is_string()) continue;
      if (url_matches_pattern(pattern->get<std::string>(), url)) return true;
    }
    return false;
  };
  // Denied patterns are tried first, so an address that stands in both lists is refused.
  if (matches_any("deny")) return false;
  return matches_any("allow");
}

}  // namespace sarvo::config
