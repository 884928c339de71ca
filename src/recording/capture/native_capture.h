#pragma once

namespace sarvo::recording::capture {

// Shared state of the module; registered empty at start-up.
struct NativeCaptureManager {};

}  // namespace sarvo::recording::capture
