#include "config/shell_context.h"

#include <fmt/format.h>

#include <set>

namespace sarvo::config {

platform::shell::ShellConfig shell_config() {
  platform::shell::ShellConfig config;
  config.serve_asset = [](std::string_view) {
    platform::shell::AssetReply reply;
    reply.content_type = "text/html";
    std::string page = "<!doctype html><title>Sarvo</title><p>Sarvo</p>";
    reply.body.assign(page.begin(), page.end());
    reply.content_security_policy = "default-src 'self'";
    return reply;
  };
  config.check_access = [](std::string_view command, std::string_view label,
                           bool local) -> std::expected<Json, std::string> {
    static const std::set<std::string, std::less<>> granted = {
        "plugin:event|listen", "plugin:event|unlisten", "plugin:process|exit",
        "plugin:process|restart", "plugin:window|destroy", "plugin:app|version"};
    if (local && label == "main" && granted.contains(command)) return Json(nullptr);
    return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
  };
  return config;
}

}  // namespace sarvo::config
