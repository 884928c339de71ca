// The two device-listing commands; both reply the same listing.
#include "audio_v3/input_devices/commands.h"
#include "audio_v3/input_devices/input_devices.h"

namespace sarvo::app {

// Neither handler reads its request, so arguments sent along have no effect. A failed enumeration
// is handed to reply_with as an error text; to_json is only the conversion for a listing that
// succeeded.
void register_audio_v3_input_devices_commands(CommandTable& table) {
  table.add("audio_v3_audio_input_devices", Mode::Sync, [](CommandRequest&) -> CommandResult {
    return reply_with(audio_v3::input_devices::list_input_devices(),
                      [](const auto& list) { return list.to_json(); });
  });
  table.add("recording_audio_input_devices", Mode::Sync, [](CommandRequest&) -> CommandResult {
    return reply_with(audio_v3::input_devices::recording_input_devices_reply(),
                      [](const auto& list) { return list.to_json(); });
  });
}

}  // namespace sarvo::app
