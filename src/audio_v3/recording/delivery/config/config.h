#pragma once

namespace sarvo::audio_v3::recording::delivery::config {

// Shared state of the module; registered empty at start-up.
struct ConfigManager {};

}  // namespace sarvo::audio_v3::recording::delivery::config
