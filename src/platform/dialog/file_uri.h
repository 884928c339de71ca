// Turning the address that a file chooser may answer with into a local path (RFC 8089).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sarvo::platform::dialog {

// The sentence of a dialog answer that names no file this machine can write.
inline constexpr const char* invalid_destination_text = "Invalid destination";

// "file:" addresses without a host or with the host "localhost" give the absolute local path
// (percent-decoded). Another host, another scheme, a relative or malformed path, or a path that
// decodes to a NUL byte give nothing: this system has no path form for a file on another host.
std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri);

}  // namespace sarvo::platform::dialog
