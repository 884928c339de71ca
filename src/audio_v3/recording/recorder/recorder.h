#pragma once

namespace sarvo::audio_v3::recording::recorder {

// Shared state of the module; registered empty at start-up.
struct V3RecorderManager {};

}  // namespace sarvo::audio_v3::recording::recorder
