// The program's start-up, reporting when its page has loaded ("LOADED <epoch ms>" on standard
// output), with either the embedded interface ("--embedded") or a fixture folder of pages:
// files are read from the folder given as the first argument; an HTML page gets the policy
// written beside it in "<page>.csp". SARVO_HARNESS_START_PATH (a path such as "/auth/register")
// opens another page of the interface first. Everything else (guard, plugins, states,
// dispatcher, bridge, access check) is the program's own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/run.h"
#include "config/shell_context.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string root = argv[1];
  sarvo::app::run_with_context([root] {
    auto config = sarvo::config::shell_config();
    if (const char* start = std::getenv("SARVO_HARNESS_START_PATH"); start && start[0] == '/') config.window.start_path = start;
    // "--embedded" keeps the program's own embedded interface.
    if (root != "--embedded") config.serve_asset = [root](std::string_view uri) {
      sarvo::platform::shell::AssetReply reply;
      std::string path(uri.substr(uri.find("://") + 3));
      path = path.substr(path.find('/'));
      if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
      if (path == "/") path = "/index.html";
      std::ifstream in(root + path, std::ios::binary);
      // A route of the interface (no file extension) gets the single-page fallback, as the
      // embedded table gives it.
      if (!in && path.find('.', path.rfind('/')) == std::string::npos) {
        path = "/200.html";
        in.open(root + path, std::ios::binary);
      }
      if (!in) {
        reply.status = 404;
        reply.content_type = "text/plain";
        return reply;
      }
      reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (path.ends_with(".html")) {
        reply.content_type = "text/html";
        std::ifstream csp(root + path + ".csp");
        std::stringstream text;
        text << csp.rdbuf();
        reply.content_security_policy = text.str();
      } else if (path.ends_with(".js")) {
        reply.content_type = "text/javascript";
      } else {
        reply.content_type = "application/octet-stream";
      }
      return reply;
    };
    config.on_page_loaded = [] {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      std::printf("LOADED %lld\n", static_cast<long long>(now));
      std::fflush(stdout);
    };
    return config;
  });
}
