/*
 * Keeps one process-wide sink behind a mutex and hands records to it. An atomic flag mirrors
 * whether a sink is set, so the level templates skip formatting without taking the lock.
 */
#include "support/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace sarvo::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
std::atomic<bool> sink_present{false};
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  sink_present.store(current_sink != nullptr);
}

bool has_sink() { return sink_present.load(std::memory_order_relaxed); }

void emit(Level level, std::string_view target, std::string message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copied pointer keeps the sink alive after the lock is released, so a sink may itself log
    // or call set_sink without deadlock.
    sink = current_sink;
  }
  if (sink) (*sink)(Record{level, std::string(target), std::move(message)});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

}  // namespace sarvo::log
