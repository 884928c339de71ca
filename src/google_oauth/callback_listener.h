// One loopback callback connection: the peer check, reading the request head under its limits
// and deadline, the checks, the acknowledgement page and the write deadline.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>

#include "google_oauth/callback_page.h"

namespace sarvo::google_oauth {

inline constexpr std::size_t callback_read_chunk_bytes = 1024;
inline constexpr std::chrono::seconds callback_read_deadline{3};
inline constexpr std::chrono::seconds callback_write_deadline{3};

struct ServedCallback {
  enum class Kind { Ignored, CallbackInvalid, ProviderDenied, Code };
  Kind kind = Kind::Ignored;
  std::string code;  // when kind == Code
};

// Any address in 127.0.0.0/8, or exactly ::1.
bool is_loopback_peer(const asio::ip::address& address);

// Serves one accepted connection and closes it. `expected_host` is the listener's address text
// ("127.0.0.1:<port>"), `expected_state` the state sent in the authorization address.
asio::awaitable<ServedCallback> serve_callback_connection(asio::ip::tcp::socket socket,
                                                         asio::ip::tcp::endpoint peer,
                                                         std::string expected_host,
                                                         std::string expected_state,
                                                         CallbackPage page);

}  // namespace sarvo::google_oauth
