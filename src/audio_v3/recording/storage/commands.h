// The commands of the recording store. The application's table takes them in (app/command_table.cpp).
#pragma once

#include "bridge/command.h"

namespace sarvo::app {

void register_storage_commands(CommandTable& table);

}  // namespace sarvo::app
