// The update service: the release description from the configured endpoint, the package's
// minisign signature checked against the configured public key, and the install, which on Linux
// replaces the program's executable in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/shell/shell_services.h"
#include "support/json.h"

namespace sarvo::platform::updater {

// The platform key of this build in the release description's "platforms" map.
inline constexpr const char* platform_key = "linux-x86_64";

struct Release {
  std::string version;
  std::string date;  // "pub_date", may be empty
  std::string body;  // "notes", may be empty
  std::string url;
  std::string signature;  // base64 of the minisign signature file's text
  Json raw;
};

// Reads the release description; the error says what is missing or malformed.
std::expected<Release, std::string> parse_release(const Json& manifest);

// MAJOR.MINOR.PATCH comparison: negative, zero or positive. nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks `data` against a minisign signature (base64 of the .sig file) made with the key whose
// public key is `public_key` (base64 of the public key file). Both the signature over the file
// (prehashed "ED" or legacy "Ed") and the global signature over the trusted comment must verify.
// Returns the trusted comment, which the signature vouches for.
std::expected<std::string, std::string> verify_minisign(std::string_view data,
                                                        std::string_view signature,
                                                        std::string_view public_key);

// The release version a package was signed for. A package is signed with a trusted comment of
// `name:value` fields separated by blanks, exactly one of them `version:MAJOR.MINOR.PATCH`:
//   minisign -S -m sarvo-desktop -t "timestamp:$(date +%s) file:sarvo-desktop version:0.6.0"
// The error says that the field is missing, repeated or not a version.
std::expected<std::string, std::string> signed_version(std::string_view trusted_comment);

// Checks that a verified package is the release it is offered as and newer than the running
// program: the signed version equals `offered_version` and is above `current_version`.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view offered_version,
                                                      std::string_view current_version);

// Names for the temporary file beside the target; each call gives another (random) one.
using TempNameSource = std::function<std::string()>;

// Replaces `target` with `package` through a temporary file beside it, created new (never an
// existing file or link), with the target's permission bits made executable wherever they are
// readable (0755 when there is no target), and
// renamed over the target; removed again on any failure. `names` is for tests.
std::expected<void, std::string> install_executable(std::string_view package,
                                                    const std::filesystem::path& target,
                                                    const TempNameSource& names = {});

struct UpdaterSettings {
  std::string endpoint;    // the release description's address (https, or http to loopback)
  std::string public_key;  // base64 of the minisign public key file
  std::string current_version;
  std::filesystem::path install_target;  // the executable to replace
  // Builds the HTTP client for one check or download with the given total timeout.
  std::function<std::shared_ptr<http::Client>(std::chrono::milliseconds)> client;
};

// The update service that the shell's "updater" plugin exposes. Every call blocks its thread
// (network and disk); calls may come from several threads at once.
class UpdateService {
 public:
  explicit UpdateService(UpdaterSettings settings);
  const UpdaterSettings& settings() const { return settings_; }

  // The release offered by the endpoint when it is newer than this program; none when there is
  // none (status 204, or not newer).
  std::expected<std::optional<Release>, std::string> check(std::chrono::milliseconds timeout);
  // Downloads the release's package and checks its signature and signed version; progress goes
  // to `events` (Started, Progress, Finished) when given.
  std::expected<std::string, std::string> download(const Release& release,
                                                   const std::shared_ptr<shell::ChannelSender>& events);
  // Checks the package again and installs it over the install target.
  std::expected<void, std::string> install(const Release& release, const std::string& package);

 private:
  std::expected<void, std::string> verify(const Release& release, std::string_view package);
  UpdaterSettings settings_;
};

}  // namespace sarvo::platform::updater
