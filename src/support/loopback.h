// Which host texts name this machine. Two rules, for two kinds of caller:
// - `is_loopback_address`: an IP address literal of the loopback interface only: IPv4 in
//   127.0.0.0/8 (dotted decimal, four parts) or the IPv6 loopback ::1, with or without brackets.
//   For checks that must not trust name resolution (the sign-in's test provider).
// - `is_loopback_host`: the same, or the name "localhost" in any ASCII case. For checks of
//   configured addresses, where the local development service may be written either way.
#pragma once

#include <string_view>

namespace sarvo {

bool is_loopback_address(std::string_view host);
bool is_loopback_host(std::string_view host);

}  // namespace sarvo
