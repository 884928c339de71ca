// Fault injection for tests of the recording store: a failing disk without root tricks.
#pragma once

#include <filesystem>
#include <functional>

namespace sarvo::audio_v3::recording::storage::testing_hooks {

// Called before every atomic write with the target's path; a non-zero errno makes that write fail
// as a failed write of the temporary file would. An empty function removes the hook.
using WriteFault = std::function<int(const std::filesystem::path& target)>;
void set_write_fault(WriteFault fault);

}  // namespace sarvo::audio_v3::recording::storage::testing_hooks
