// The commands of the input-device list. The application's table takes them in (app/command_table.cpp).
#pragma once

#include "bridge/command.h"

namespace sarvo::app {

void register_audio_v3_input_devices_commands(CommandTable& table);

}  // namespace sarvo::app
