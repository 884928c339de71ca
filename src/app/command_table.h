#pragma once

#include "app/command.h"

namespace sarvo::app {

// The application's own commands (those without a "plugin:" prefix).
CommandTable build_app_command_table();

void register_app_commands(CommandTable& table);
void register_recording_commands(CommandTable& table);
void register_storage_commands(CommandTable& table);
void register_server_disavowal_commands(CommandTable& table);
void register_recorder_commands(CommandTable& table);
void register_delivery_commands(CommandTable& table);
void register_document_export_commands(CommandTable& table);
void register_microphone_check_commands(CommandTable& table);
void register_dictation_commands(CommandTable& table);
void register_audio_v3_input_devices_commands(CommandTable& table);

}  // namespace sarvo::app
