/*
 * Maps sample formats to and from text, splits device ids and looks up endpoints on a host. The
 * only state kept is one process-wide slot for the host: install_host replaces its content, and
 * default_host reads it, passing make_system_host as the factory. The two text lookups scan one
 * shared table, so they stay inverses as long as both its columns hold no duplicates.
 */
#include "platform/audio_input/audio_input.h"
#include "support/text.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>


namespace sarvo::platform::audio_input {
namespace {

constexpr std::array<std::pair<SampleFormat, std::string_view>, 15> kFormatTexts{{
    {SampleFormat::I8, "i8"},       {SampleFormat::I16, "i16"},       {SampleFormat::I24, "i24"},
    {SampleFormat::I32, "i32"},     {SampleFormat::I64, "i64"},       {SampleFormat::U8, "u8"},
    {SampleFormat::U16, "u16"},     {SampleFormat::U24, "u24"},       {SampleFormat::U32, "u32"},
    {SampleFormat::U64, "u64"},     {SampleFormat::F32, "f32"},       {SampleFormat::F64, "f64"},
    {SampleFormat::DsdU8, "dsdu8"}, {SampleFormat::DsdU16, "dsdu16"}, {SampleFormat::DsdU32, "dsdu32"},
}};


// A function-local static is built on first call, so it is ready even for callers that run during
// static initialization.
InstallSlot<std::shared_ptr<Host>>& host_slot() {
  static InstallSlot<std::shared_ptr<Host>> slot;
  return slot;
}

}  // namespace

std::string_view sample_format_text(SampleFormat format) {
  for (const auto& [f, text] : kFormatTexts)
    if (f == format) return text;
  return "unknown";
}

std::optional<SampleFormat> sample_format_from_text(std::string_view text) {
  for (const auto& [f, t] : kFormatTexts)
    if (t == text) return f;
  return std::nullopt;
}

SampleFormat callback_sample_format(const AnyDataCallback& callback) {
  switch (callback.index()) {
    case 0: return SampleFormat::F32;
    case 1: return SampleFormat::I16;
    default: return SampleFormat::U16;
  }
}

std::expected<DeviceId, std::string> parse_device_id(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    // The caller's text is shown by its first 64 bytes at most (cut between characters).
    constexpr std::size_t kShown = 64;
    std::string shown(text.substr(0, kShown));
    if (text.size() > kShown) {
      // text[64] is the first byte left out. While it is a UTF-8 continuation byte the cut would
      // split a character, so it moves back: a three-byte character at bytes 63 to 65 leaves 63
      // bytes.
      std::size_t at = kShown;
      while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
      shown.resize(at);
      shown += "\u2026";
    }
    return std::unexpected(
        fmt::format("failed to parse device ID \"{}\": expected \"host:device_id\" format", shown));
  }
  // Later colons stay in the endpoint: "pulse:a:b" gives host "pulse" and endpoint "a:b".
  return DeviceId{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool host_matches(const Host& host, std::string_view host_name) {
  return text::ascii_iequals(host.name(), host_name);
}

DevicePtr find_device(Host& host, std::string_view endpoint) {
  auto devices = host.devices();
  if (!devices) return nullptr;
  for (auto& device : *devices) {
    auto id = device->id();
    // Only the endpoint part is compared; checking the host part is left to the caller, through
    // host_matches.
    if (id && id->endpoint == endpoint) return device;
  }
  return nullptr;
}

std::shared_ptr<Host> default_host() {
  return host_slot().get([] { return make_system_host(); });
}

std::shared_ptr<Host> install_host(std::shared_ptr<Host> host) {
  return host_slot().install(std::move(host));
}

}  // namespace sarvo::platform::audio_input
