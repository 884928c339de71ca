// The commands of the microphone check. The application's table takes them in (app/command_table.cpp).
#pragma once

#include "bridge/command.h"

namespace sarvo::app {

void register_microphone_check_commands(CommandTable& table);

}  // namespace sarvo::app
