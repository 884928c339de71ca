#pragma once

namespace sarvo::audio_v3::recording::delivery::worker {

// Shared state of the module; registered empty at start-up.
struct DeliveryWorkerManager {};

}  // namespace sarvo::audio_v3::recording::delivery::worker
