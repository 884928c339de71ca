#pragma once

namespace sarvo::recording::sync_worker {

// Shared state of the module; registered empty at start-up.
struct NativeRecordingSyncWorkerManager {};

}  // namespace sarvo::recording::sync_worker
