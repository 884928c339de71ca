/*
 * Declares the function that builds the table of the application's commands and the one that
 * registers the shell's own; the included headers belong to the modules whose commands join that
 * table.
 */
#pragma once

#include "bridge/command.h"
#include "audio_v3/dictation/commands.h"
#include "audio_v3/input_devices/commands.h"
#include "audio_v3/microphone_check/commands.h"
#include "audio_v3/recording/delivery/commands.h"
#include "audio_v3/recording/recorder/commands.h"
#include "audio_v3/recording/server_disavowal/commands.h"
#include "audio_v3/recording/storage/commands.h"
#include "document_export/commands.h"
#include "recording/commands.h"

namespace sarvo::app {

// The application's own commands (those without a "plugin:" prefix).
CommandTable build_app_command_table();

void register_app_commands(CommandTable& table);

}  // namespace sarvo::app
