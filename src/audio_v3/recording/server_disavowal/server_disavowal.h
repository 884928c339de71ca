#pragma once

namespace sarvo::audio_v3::recording::server_disavowal {

// Shared state of the module; registered empty at start-up.
struct ServerDisavowal {};

}  // namespace sarvo::audio_v3::recording::server_disavowal
