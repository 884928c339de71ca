#pragma once

namespace sarvo::recording::power {

// Shared state of the module; registered empty at start-up.
struct RecordingPowerManager {};

}  // namespace sarvo::recording::power
