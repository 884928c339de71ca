/*
 * Builds a listing of capture devices by asking an audio host for its default device and then for
 * all its devices, copying what each one reports into plain structs that turn themselves into
 * JSON. A device whose id, name or ranges cannot be read becomes a line of text beside the list
 * instead of failing it. The selection functions go the other way, from an id text that a listing
 * gave out to a device of the host. The overloads without a host pass on the default one.
 */
#include "audio_v3/input_devices/input_devices.h"

#include <fmt/format.h>

namespace sarvo::audio_v3::input_devices {

namespace ai = platform::audio_input;

Json AudioInputConfig::to_json() const {
  Json j = Json::object();
  j["channels"] = channels;
  j["sample_rate_hz"] = sample_rate_hz;
  j["sample_format"] = sample_format;
  return j;
}

Json AudioInputConfigRange::to_json() const {
  Json j = Json::object();
  j["channels"] = channels;
  j["min_sample_rate_hz"] = min_sample_rate_hz;
  j["max_sample_rate_hz"] = max_sample_rate_hz;
  j["sample_format"] = sample_format;
  return j;
}

Json AudioInputDevice::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["is_default"] = is_default;
  // Both keys are written for each device, with null for the side that has no value, so a reader
  // can test for null instead of for a missing key.
  j["default_config"] = default_config ? default_config->to_json() : Json(nullptr);
  j["default_config_error"] = default_config_error ? Json(*default_config_error) : Json(nullptr);
  // Starting from an explicit array makes a device without ranges give [] here.
  Json ranges = Json::array();
  for (const auto& r : supported_configs) ranges.push_back(r.to_json());
  j["supported_configs"] = std::move(ranges);
  return j;
}

Json AudioInputDeviceList::to_json() const {
  Json j = Json::object();
  j["supported"] = supported;
  j["platform"] = platform;
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(d.to_json());
  j["devices"] = std::move(list);
  Json skipped = Json::array();
  for (const auto& s : skipped_device_errors) skipped.push_back(s);
  j["skipped_device_errors"] = std::move(skipped);
  return j;
}

std::expected<AudioInputDeviceList, std::string> list_input_devices() {
  return list_input_devices(*ai::default_host());
}

std::expected<AudioInputDeviceList, std::string> list_input_devices(ai::Host& host) {
  // The default device is read first; a missing or unreadable one only leaves is_default false.
  std::optional<std::string> default_id;
  if (auto device = host.default_input_device()) {
    if (auto id = device->id()) default_id = id->text();
  }

  auto devices = host.input_devices();
  if (!devices) return std::unexpected(fmt::format("Failed to list input devices: {}", devices.error()));

  AudioInputDeviceList list;
  list.platform = std::string(ai::platform_name());
  std::size_t number = 0;
  for (const auto& device : *devices) {
    // The number is taken before anything can skip the device, so it is the zero-based position in
    // the host's enumeration, not in the reply. If the second of three devices fails, the text
    // says "input device #1" and devices holds the other two.
    const std::size_t index = number++;
    auto skip = [&](const std::string& reason) {
      list.skipped_device_errors.push_back(fmt::format("input device #{}: {}", index, reason));
    };
    auto id = device->id();
    if (!id) {
      skip(fmt::format("Failed to read device id: {}", id.error()));
      continue;
    }
    auto name = device->name();
    if (!name) {
      skip(name.error());
      continue;
    }
    AudioInputDevice entry;
    entry.id = id->text();
    entry.name = std::move(*name);
    // An unreadable default configuration does not drop the device: the error text is stored in
    // place of the configuration, and exactly one of the two fields is filled.
    if (auto config = device->default_input_config()) {
      entry.default_config = AudioInputConfig{config->channels, config->sample_rate_hz,
                                              std::string(ai::sample_format_text(config->sample_format))};
    } else {
      entry.default_config_error = config.error();
    }
    auto ranges = device->supported_input_configs();
    // Unlike a missing default configuration, unreadable ranges drop the whole device. The entry
    // filled so far is local and is simply abandoned.
    if (!ranges) {
      skip(fmt::format("Failed to read supported input configs: {}", ranges.error()));
      continue;
    }
    for (const auto& r : *ranges)
      entry.supported_configs.push_back({r.channels, r.min_sample_rate_hz, r.max_sample_rate_hz,
                                         std::string(ai::sample_format_text(r.sample_format))});
    // The default is recognised by comparing id texts. Without a default id no entry is marked.
    entry.is_default = default_id && *default_id == entry.id;
    list.devices.push_back(std::move(entry));
  }
  return list;
}

std::expected<AudioInputDeviceList, std::string> recording_input_devices_reply() {
  return list_input_devices();
}

std::expected<ai::DevicePtr, std::string> select_input_device(std::optional<std::string_view> device_id) {
  return select_input_device(*ai::default_host(), device_id);
}

std::expected<ai::DevicePtr, std::string> select_input_device(ai::Host& host,
                                                              std::optional<std::string_view> device_id) {
  if (!device_id || device_id->empty()) {
    auto device = host.default_input_device();
    if (!device) return std::unexpected(std::string("No default input device is available."));
    return device;
  }
  auto parsed = ai::parse_device_id(*device_id);
  if (!parsed)
    return std::unexpected(fmt::format("Selected input device id is invalid or stale: {}", parsed.error()));
  // The host part is compared before the lookup because the endpoint is looked up in this host
  // alone; an id text naming another host ends here with its own message.
  if (!ai::host_matches(host, parsed->host))
    return std::unexpected(fmt::format(
        "Selected input device id is invalid or stale: host \"{}\" is not supported on this platform",
        parsed->host));
  // A well-formed id can still name a device that is gone. That is reported as unavailable, with
  // no fall back to the default device.
  auto device = ai::find_device(host, parsed->endpoint);
  if (!device) return std::unexpected(std::string("Selected input device is unavailable."));
  return device;
}

}  // namespace sarvo::audio_v3::input_devices
