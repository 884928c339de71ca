// A stand-in for the system browser of a real program under test: a desktop entry in the
// session's own XDG folders made the default handler of http and https addresses, so that GIO's
// default-handler launch (the program's URL opener) starts it. It follows an authorization
// address to the provider and then opens the callback that the provider redirected to
// (stand_in_browser.mjs), and logs each step for the test.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/json.h"

namespace sarvo::testing {

class StandInBrowser {
 public:
  enum class Mode {
    Follow,  // to the provider, then to the callback
    Stay,    // takes the address and does nothing more (the user never comes back)
  };

  // Installs the entry below `config_home` (mimeapps.list) and `data_home` (applications/):
  // the XDG_CONFIG_HOME and XDG_DATA_HOME that the program runs with.
  StandInBrowser(const std::filesystem::path& config_home, const std::filesystem::path& data_home,
                 Mode mode = Mode::Follow);

  // Each logged step {step: "opened"|"authorization"|"callback"|"error", ...}, in order.
  std::vector<Json> steps() const;
  std::vector<std::string> opened() const;
  // Waits until a step of this kind has been logged `count` times.
  bool wait_for(const std::string& step, std::size_t count, std::chrono::milliseconds timeout) const;
  std::string log_text() const;

 private:
  std::filesystem::path log_;
};

}  // namespace sarvo::testing
