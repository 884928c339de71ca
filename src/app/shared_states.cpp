/*
 * Fills the registry with one default-built object for each shared state type and reports the
 * first one that is refused. A small helper handles a single type, and the calls pass one optional
 * name along, which is both the result and the signal to stop. Once it is set, the remaining calls
 * fall through without building anything. States accepted before that point stay registered, as
 * nothing here takes them back out.
 */
#include "app/shared_states.h"

#include <memory>
#include <optional>

#include "audio_v3/dictation/dictation.h"
#include "audio_v3/microphone_check/recorder.h"
#include "audio_v3/recording/delivery/config/config.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "recording/capture/native_capture.h"
#include "recording/power/power.h"
#include "recording/sync_config/sync_config.h"
#include "recording/sync_worker/sync_worker.h"

namespace sarvo::app {
namespace {
// T picks the object to build, while full_name is only the text of the failure report. Nothing
// ties the two together, so a new entry needs both to be right.
template <class T>
bool add(StateRegistry& registry, const char* full_name, std::optional<std::string>& failed) {
  if (failed) return false;
  // With V3RecorderManager refused, the five states before it stay managed and the four after it
  // are never constructed.
  if (!registry.manage(std::make_shared<T>())) failed = full_name;
  return !failed;
}
}  // namespace

std::optional<std::string> register_shared_states(StateRegistry& r) {
  std::optional<std::string> failed;
  add<recording::capture::NativeCaptureManager>(
      r, "sarvo_desktop_lib::recording::capture::NativeCaptureManager", failed);
  add<recording::power::RecordingPowerManager>(
      r, "sarvo_desktop_lib::recording::power::RecordingPowerManager", failed);
  add<recording::sync_config::NativeRecordingSyncConfigManager>(
      r, "sarvo_desktop_lib::recording::sync_config::NativeRecordingSyncConfigManager", failed);
  add<recording::sync_worker::NativeRecordingSyncWorkerManager>(
      r, "sarvo_desktop_lib::recording::sync_worker::NativeRecordingSyncWorkerManager", failed);
  add<audio_v3::microphone_check::recorder::V3ClipRecorderManager>(
      r, "sarvo_desktop_lib::audio_v3::microphone_check::recorder::V3ClipRecorderManager", failed);
  add<audio_v3::recording::recorder::V3RecorderManager>(
      r, "sarvo_desktop_lib::audio_v3::recording::recorder::V3RecorderManager", failed);
  add<audio_v3::dictation::DictationCaptureManager>(
      r, "sarvo_desktop_lib::audio_v3::dictation::DictationCaptureManager", failed);
  add<audio_v3::recording::delivery::config::ConfigManager>(
      r, "sarvo_desktop_lib::audio_v3::recording::delivery::config::ConfigManager", failed);
  add<audio_v3::recording::delivery::worker::DeliveryWorkerManager>(
      r, "sarvo_desktop_lib::audio_v3::recording::delivery::worker::DeliveryWorkerManager", failed);
  add<audio_v3::recording::server_disavowal::ServerDisavowal>(
      r, "sarvo_desktop_lib::audio_v3::recording::server_disavowal::ServerDisavowal", failed);
  return failed;
}

}  // namespace sarvo::app
