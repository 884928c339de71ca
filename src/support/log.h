// Leveled logging facade. No sink is installed by default: records are dropped unless a sink is
// set (tests install one to read them). Never pass a token, code or secret to it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace sarvo::log {

enum class Level { Error, Warn, Info, Debug };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink; an empty function removes it.
void set_sink(Sink sink);
bool has_sink();
void emit(Level level, std::string_view target, std::string message);
std::string_view level_name(Level level);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (has_sink()) emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (has_sink()) emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (has_sink()) emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (has_sink()) emit(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sarvo::log
