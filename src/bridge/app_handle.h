// The handle of the running application that commands receive: the application data folder,
// the shared states, the shell's services and the async runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "bridge/state_registry.h"
#include "platform/shell/shell_services.h"
#include "support/runtime.h"

namespace sarvo::app {

class AppHandle {
 public:
  using DataDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

  AppHandle(StateRegistry& states, platform::shell::ShellServices& shell, AsyncRuntime& runtime,
            DataDirResolver data_dir)
      : states_(states), shell_(shell), runtime_(runtime), data_dir_(std::move(data_dir)) {}

  // The per-user application data folder (not created here).
  std::expected<std::filesystem::path, std::string> app_data_dir() const { return data_dir_(); }

  StateRegistry& states() const { return states_; }
  template <class T>
  T* state() const {
    return states_.find<T>();
  }
  platform::shell::ShellServices& shell() const { return shell_; }
  AsyncRuntime& runtime() const { return runtime_; }

 private:
  StateRegistry& states_;
  platform::shell::ShellServices& shell_;
  AsyncRuntime& runtime_;
  DataDirResolver data_dir_;
};

}  // namespace sarvo::app
