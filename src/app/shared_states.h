#pragma once

#include <optional>
#include <string>

#include "bridge/state_registry.h"

namespace sarvo::app {

// Registers the ten shared states, each empty, in start-up order. On a duplicate registration it
// returns the full type name that was already managed.
std::optional<std::string> register_shared_states(StateRegistry& registry);

}  // namespace sarvo::app
