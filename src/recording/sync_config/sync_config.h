#pragma once

namespace sarvo::recording::sync_config {

// Shared state of the module; registered empty at start-up.
struct NativeRecordingSyncConfigManager {};

}  // namespace sarvo::recording::sync_config
