#include "app/command_table.h"

namespace sarvo::app {

// Each module registers its own commands; one line per module.
CommandTable build_app_command_table() {
  CommandTable table;
  register_app_commands(table);
  register_recording_commands(table);
  register_storage_commands(table);
  register_server_disavowal_commands(table);
  register_recorder_commands(table);
  register_delivery_commands(table);
  register_document_export_commands(table);
  register_microphone_check_commands(table);
  register_dictation_commands(table);
  register_audio_v3_input_devices_commands(table);
  return table;
}

}  // namespace sarvo::app
