// The permission manifests of the shell's built-in services, the dialog, opener, process, updater
// and log services, and the application's own two plugins.
#include <algorithm>

#include "config/access_control.h"

namespace sarvo::config {
namespace {

// One row of the table below, from which make_manifests derives a full manifest. The views refer
// to string literals, which live as long as the program. Commands are spelled with "_" and default
// members with "-", so a command added to a row gets its two permissions automatically, but joins
// the default set only when its "allow-" name is listed there as well.
struct ManifestData {
  std::string_view name;
  std::vector<std::string_view> commands;
  // Tells a manifest without a default set from one whose set is merely empty. google-oauth and
  // session-store have none, so they offer just their individual permissions.
  bool has_default;
  // Ids within the same manifest or, for "core", the default sets of other manifests:
  // "core:path:default" is the set "default" of "core:path". They are copied as text without a
  // lookup, so the spelling must match exactly.
  std::vector<std::string_view> default_members;
};

// Every command of a manifest gets "allow-<name>" and "deny-<name>", "_" written as "-".
std::string permission_name(std::string_view command) {
  std::string name(command);
  // For example "set_icon_as_template" gives "set-icon-as-template". Just the permission name
  // changes; the command stored in the permission keeps its underscores.
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The default members are chosen row by row and need not cover the commands. The opener's
// open_path gets an "allow-open-path" permission but is not in the default set, and the default
// set of core:window names none of the "set_" commands. "allow-default-urls" is the reverse case:
// a default member that no command produces, which make_manifests adds by hand.
const std::vector<ManifestData>& manifest_data() {
  static const std::vector<ManifestData> data = {
      {"core",
       {},
       true,
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       true,
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       true,
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       true,
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       true,
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
        "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
        "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
        "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       true,
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, true, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       true,
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"},
       true,
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       true,
       {"allow-get-all-windows",     "allow-scale-factor",      "allow-inner-position",
        "allow-outer-position",      "allow-inner-size",        "allow-outer-size",
        "allow-is-fullscreen",       "allow-is-minimized",      "allow-is-maximized",
        "allow-is-focused",          "allow-is-decorated",      "allow-is-resizable",
        "allow-is-maximizable",      "allow-is-minimizable",    "allow-is-closable",
        "allow-is-visible",          "allow-is-enabled",        "allow-title",
        "allow-current-monitor",     "allow-primary-monitor",   "allow-monitor-from-point",
        "allow-available-monitors",  "allow-cursor-position",   "allow-theme",
        "allow-is-always-on-top",    "allow-activity-name",     "allow-scene-identifier",
        "allow-internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, true, {"allow-message", "allow-save", "allow-open"}},
      {"google-oauth", {"google_oauth_cancel", "google_oauth_start", "google_oauth_wait"}, false, {}},
      {"log", {"log"}, true, {"allow-log"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       true,
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, true, {"allow-exit", "allow-restart"}},
      {"session-store", {"session_credentials_load", "session_credentials_store"}, false, {}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       true,
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// The command goes into the second field, the allow list. The allow and deny lists are
// neighbouring fields filled by position, so their order here decides between granting and
// refusing.
Permission allow_only(std::string id, std::string command) {
  return Permission{std::move(id), {std::move(command)}, {}, std::nullopt, std::nullopt};
}
// Mirrors allow_only: the allow list stays empty and the command goes into the third field.
Permission deny_only(std::string id, std::string command) {
  return Permission{std::move(id), {}, {std::move(command)}, std::nullopt, std::nullopt};
}

// Works in two steps: the loop expands each table row, then the permissions that do not follow the
// row pattern are added to the finished manifests. The second step must come after the loop,
// because it looks up "dialog" and "opener" with at(), which throws when the name is absent.
// Renaming either row means changing its lookup too.
Manifests make_manifests() {
  Manifests manifests;
  for (const auto& data : manifest_data()) {
    Manifest m;
    m.name = std::string(data.name);
    for (auto command : data.commands) {
      std::string name = permission_name(command);
      // In "core:tray" the command "set_icon" gives "allow-set-icon" and "deny-set-icon", both
      // holding "set_icon". emplace keeps an existing entry, so a command listed twice has no
      // further effect.
      m.permissions.emplace("allow-" + name, allow_only("allow-" + name, std::string(command)));
      m.permissions.emplace("deny-" + name, deny_only("deny-" + name, std::string(command)));
    }
    // When the flag is false, default_set keeps the value it was initialised with, and
    // default_members is not read.
    if (data.has_default) {
      PermissionSet set{"default", "", {}};
      for (auto member : data.default_members) set.permissions.emplace_back(member);
      m.default_set = std::move(set);
    }
    manifests.emplace(m.name, std::move(m));
  }

  // The dialog's ask and confirm are message dialogs.
  auto& dialog = manifests.at("dialog").permissions;
  // These ids stand for the command "message", as the manifest has no "ask" or "confirm" command.
  // The default set does not name them, but its "allow-message" covers the same command.
  for (const char* id : {"allow-ask", "allow-confirm"}) dialog.emplace(id, allow_only(id, "message"));
  // The refused command is "message", so either id also names the plain message dialog.
  for (const char* id : {"deny-ask", "deny-confirm"}) dialog.emplace(id, deny_only(id, "message"));

  // The opener's default addresses: a scope only, no command of its own.
  Permission default_urls{"allow-default-urls", {}, {}, std::vector<Json>{}, std::nullopt};
  // scope_allow must already hold a vector, which is why the permission above starts with an empty
  // one instead of std::nullopt. A pattern becomes an object such as {"url": "mailto:*"}.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allow->push_back(Json{{"url", url}});
  // The opener's default set already names this id, copied from the table in the loop; this adds
  // the permission that the name refers to.
  manifests.at("opener").permissions.emplace(default_urls.identifier, std::move(default_urls));
  return manifests;
}

}  // namespace

// Callers share one read-only object, built on the first call and kept until the program ends, so
// references into it stay valid between calls.
const Manifests& permission_manifests() {
  static const Manifests manifests = make_manifests();
  return manifests;
}

// "core:window" with "set_title" gives "plugin:window|set_title", and "dialog" with "open" gives
// "plugin:dialog|open". The command keeps its underscores here, unlike in permission names.
std::string command_key(std::string_view manifest, std::string_view command) {
  std::string_view plugin = manifest;
  // Five is the length of "core:". The plain manifest name "core" has no colon and is left whole.
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  std::string key = "plugin:";
  key += plugin;
  key += '|';
  key += command;
  return key;
}

}  // namespace sarvo::config
