/*
 * Turns the generated application context into the configuration the shell starts with. Plain
 * values such as name, version, window size and icon are copied out, while the asset and access
 * callbacks keep the context itself and consult it at each request. The context sits behind a
 * shared pointer to const, so it lives as long as some copy of those callbacks does.
 */
#include "config/shell_context.h"

#include <memory>
#include <stdexcept>

#include "config/application_context.h"

namespace sarvo::config {

ShellContext shell_config() {
  auto built = build_generated_context();
  if (!built) throw std::runtime_error(built.error());
  auto context = std::make_shared<const ApplicationContext>(std::move(*built));

  ShellContext config;
  config.application_id = context->config.identifier;
  config.product_name = context->package_info.name;
  config.version = context->config.version;
  // `at` throws when no window is configured; the first entry is the one used, whatever its label.
  const WindowOptions& main = context->config.windows.at(0);
  config.window.label = main.label;
  config.window.title = main.title;
  config.window.width = static_cast<int>(main.width);
  config.window.height = static_cast<int>(main.height);
  // A minimum that is not configured becomes 0.
  config.window.min_width = static_cast<int>(main.min_width.value_or(0));
  config.window.min_height = static_cast<int>(main.min_height.value_or(0));
  config.window.resizable = main.resizable;
  // The start page "index.html" is served at the root, where the interface's router starts.
  config.window.start_path =
      (main.url == "index.html" || main.url == "/index.html") ? "/" : (main.url.starts_with("/") ? main.url : "/" + main.url);
  config.window.icon_size = static_cast<int>(context->default_window_icon.width);
  config.window.icon_rgba.assign(context->default_window_icon.rgba.begin(),
                                 context->default_window_icon.rgba.end());
  config.serve_asset = [context](std::string_view uri) {
    AssetResponse response = serve_asset(*context, uri);
    return platform::shell::AssetReply{response.status, std::move(response.content_type),
                                       std::move(response.content_security_policy),
                                       std::move(response.body)};
  };
  config.check_access = [context](std::string_view command, std::string_view label, bool local) {
    return check_access(context->access, command, label, local);
  };
  // Needs no context: the scope to test against comes in with each call.
  config.url_in_scope = [](const Json& scope, const std::string& url) { return url_in_scope(scope, url); };
  return config;
}

}  // namespace sarvo::config
