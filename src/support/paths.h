#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace sarvo {

inline constexpr const char* app_identifier = "app.korvane.desktop";

// The per-user application data folder: the user data folder (XDG_DATA_HOME, else
// ~/.local/share; on Windows the roaming application data folder, paths_win.cpp) joined with the
// application identifier. It is not created here.
std::expected<std::filesystem::path, std::string> default_app_data_dir();

}  // namespace sarvo
