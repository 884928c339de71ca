// An application handle for command tests: a temporary data folder, the ten shared states, a
// fake shell and a real async runtime.
#pragma once

#include <memory>

#include "bridge/app_handle.h"
#include "bridge/command.h"
#include "app/shared_states.h"
#include "platform/shell/fake_shell.h"
#include "support/temp_dir.h"

namespace sarvo::testing {

struct AppFixture {
  TempDir dir;
  app::StateRegistry states;
  platform::shell::FakeShell shell;
  AsyncRuntime runtime{2, 4};
  app::AppHandle app{states, shell, runtime, [this]() -> std::expected<std::filesystem::path, std::string> {
                       return dir.path() / "data";
                     }};

  AppFixture() { app::register_shared_states(states); }

  app::CommandRequest request(std::string name, Json payload = Json::object()) {
    app::CommandRequest r;
    r.name = std::move(name);
    r.payload = std::move(payload);
    r.app = &app;
    return r;
  }
};

// Runs a command through a table (sync or async) and waits for its one reply.
app::CommandResult call(const app::CommandTable& table, AsyncRuntime& runtime,
                        app::CommandRequest request);

}  // namespace sarvo::testing
