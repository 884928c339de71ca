// Commands of the shell itself: the dictation-active flag and the install-location status.
#include "app/command_table.h"
#include "app/install_location.h"
#include "audio_v3/dictation/dictation.h"

namespace sarvo::app {

// The handlers are registered under names that callers use to reach them, so renaming one breaks
// its callers.
void register_app_commands(CommandTable& table) {
  table.add("dictation_set_active", Mode::Sync, [](CommandRequest& req) -> CommandResult {
    SARVO_BIND(state, state_arg<audio_v3::dictation::DictationCaptureManager>(req, "state"));
    SARVO_BIND(active, required_arg<bool>(req, "active"));
    state->dictation_active.store(active);
    return reply_null();
  });
  // The status is worked out anew on each call, so a changed environment or user-dirs file shows
  // in the next reply.
  table.add("get_install_location_status", Mode::Sync, [](CommandRequest&) -> CommandResult {
    return reply_with(install_location_status(),
                      [](const InstallLocationStatus& status) { return status.to_json(); });
  });
}

}  // namespace sarvo::app
