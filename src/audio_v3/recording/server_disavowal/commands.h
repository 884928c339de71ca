// The commands of server disavowal. The application's table takes them in (app/command_table.cpp).
#pragma once

#include "bridge/command.h"

namespace sarvo::app {

void register_server_disavowal_commands(CommandTable& table);

}  // namespace sarvo::app
