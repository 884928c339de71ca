// The process's one pending sign-in attempt (`GoogleOAuth`) and the operations of the
// `google-oauth` plugin's commands on it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/app_handle.h"
#include "google_oauth/callback_page.h"
#include "google_oauth/channels.h"
#include "google_oauth/outcome.h"
#include "google_oauth/provider.h"
#include "support/mutex.h"

namespace sarvo::google_oauth {

struct PendingGoogleOAuthAttempt {
  std::optional<ResultReceiver> result_receiver;
  std::string attempt_id;
  std::shared_ptr<std::atomic<bool>> finished;
  // Declared last, so destroying the record first sends on the cancel signal (if still present)
  // and only then releases the receiver.
  std::optional<CancelSender> cancel_signal;
};

// The shared state of the plugin: a lock around the optional pending attempt.
class GoogleOAuth {
 public:
  Mutex<std::optional<PendingGoogleOAuthAttempt>> slot;

  // The provider and desktop client of this build (Google's endpoints, the build's client id
  // and secret).
  GoogleProviderSettings provider() const;
  // Points sign-in at a test provider. Not reachable from the interface.
  void set_provider_for_testing(GoogleProviderSettings settings);

 private:
  mutable std::mutex provider_mutex_;
  std::optional<GoogleProviderSettings> provider_override_;
};

// The `clientId` form: 28 to 227 bytes, Google's client-identifier suffix, letters, digits and
// "-" before it.
bool is_google_client_id(std::string_view client_id);
// A UUID in text form, any version, either case.
bool is_attempt_id(std::string_view attempt_id);

std::expected<void, GoogleOAuthErrorCode> start_google_oauth_attempt(
    app::AppHandle& app, GoogleOAuth& state, const std::string& attempt_id,
    const std::string& api_origin, const std::string& client_id, const CallbackPage& page);

std::expected<ResultReceiver, GoogleOAuthErrorCode> take_attempt_receiver(
    GoogleOAuth& state, const std::string& attempt_id);
std::expected<void, GoogleOAuthErrorCode> clear_finished_attempt(GoogleOAuth& state,
                                                                 const std::string& attempt_id);
std::expected<void, GoogleOAuthErrorCode> cancel_google_oauth_attempt(
    GoogleOAuth& state, const std::string& attempt_id);

// The body of `google_oauth_wait`: blocks until the attempt's outcome.
GoogleOAuthOutcome wait_for_google_oauth_attempt(GoogleOAuth& state, const std::string& attempt_id);

// Unminimize, show and focus window `main` (when it exists).
void focus_main_window_after_sign_in(app::AppHandle& app);

// The run-event hook's work: destroys the pending attempt (which cancels it).
void cancel_pending_attempt_on_shutdown(GoogleOAuth& state);

}  // namespace sarvo::google_oauth
