// The shell plugin "updater": check, download, install, download_and_install, over the update
// service of the platform layer. Releases and downloaded packages are held under resource ids.
#pragma once

#include "bridge/plugin.h"
#include "platform/updater/updater.h"

namespace sarvo::bridge {

app::Plugin updater_plugin(platform::updater::UpdaterSettings settings);

}  // namespace sarvo::bridge
