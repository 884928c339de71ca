#pragma once

namespace sarvo::audio_v3::microphone_check::recorder {

// Shared state of the module; registered empty at start-up.
struct V3ClipRecorderManager {};

}  // namespace sarvo::audio_v3::microphone_check::recorder
