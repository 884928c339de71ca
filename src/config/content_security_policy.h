// The content security policy of the interface: the configured text, and the header value a page
// is served with (the configured policy with the script hashes added to `script-src`).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sarvo::config {

// The configured policy: seven directives, written with "; " between directives and single blanks
// between sources. `service_domain` fills the service's HTTPS and WSS sources. In a development
// build, when `service_origin` is a plain-http loopback origin (the local development service),
// connect-src also lists that origin and its ws: form after the twelve sources; a release build
// never lists them.
std::string configured_content_security_policy(std::string_view service_domain,
                                               std::string_view service_origin,
                                               bool development_build);

// The header value for a page: `policy` split into directives; `script-src` (created with 'self'
// when missing, 'self' added when absent) receives `script_hashes` after its configured sources;
// every other directive is kept as configured. Directives keep their configured order.
std::string page_content_security_policy(std::string_view policy,
                                         std::span<const std::string_view> script_hashes);

}  // namespace sarvo::config
