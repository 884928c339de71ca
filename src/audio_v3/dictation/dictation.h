#pragma once

#include <atomic>

namespace sarvo::audio_v3::dictation {

// The dictation state: the active capture slot and the dictation-active flag that the interface
// sets while a dictation runs (read by the exit guard).
struct DictationCaptureManager {
  std::atomic<bool> dictation_active{false};
};

}  // namespace sarvo::audio_v3::dictation
