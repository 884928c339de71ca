// The commands of the session recorder. The application's table takes them in (app/command_table.cpp).
#pragma once

#include "bridge/command.h"

namespace sarvo::app {

void register_recorder_commands(CommandTable& table);

}  // namespace sarvo::app
