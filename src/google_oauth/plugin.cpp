/*
 * Exposes the sign-in as three commands that work on one shared GoogleOAuth object, which setup
 * registers as managed state and the commands look up again. Start launches an attempt and replies
 * with null; the token or the error comes from wait, called with the same attempt id. Cancel, or
 * the end of the app, calls the attempt off.
 */
#include "google_oauth/plugin.h"

#include "google_oauth/google_oauth.h"

namespace sarvo::google_oauth {
namespace {

app::CommandResult reply_code(GoogleOAuthErrorCode code) {
  return app::reply_error(std::string(error_code_text(code)));
}

app::CommandResult google_oauth_start(app::CommandRequest& req) {
  SARVO_BIND(state, app::state_arg<GoogleOAuth>(req, "state"));
  SARVO_BIND(attempt_id, app::required_arg<std::string>(req, "attemptId"));
  SARVO_BIND(api_origin, app::required_arg<std::string>(req, "apiOrigin"));
  SARVO_BIND(client_id, app::required_arg<std::string>(req, "clientId"));
  SARVO_BIND(page, app::required_arg<CallbackPage>(req, "callbackPage"));
  auto started = start_google_oauth_attempt(*req.app, *state, attempt_id, api_origin, client_id, page);
  // A failed start is reported here at once, with the same error texts that wait uses.
  if (!started) return reply_code(started.error());
  return app::reply_null();
}

app::CommandResult google_oauth_wait(app::CommandRequest& req) {
  SARVO_BIND(state, app::state_arg<GoogleOAuth>(req, "state"));
  SARVO_BIND(attempt_id, app::required_arg<std::string>(req, "attemptId"));
  GoogleOAuthOutcome outcome = wait_for_google_oauth_attempt(*state, attempt_id);
  // The outcome holds either a code or a success, so once the code is ruled out the std::get below
  // cannot throw.
  if (auto* code = std::get_if<GoogleOAuthErrorCode>(&outcome)) return reply_code(*code);
  return app::reply_value(std::get<GoogleOAuthSuccess>(outcome).to_json());
}

app::CommandResult google_oauth_cancel(app::CommandRequest& req) {
  SARVO_BIND(state, app::state_arg<GoogleOAuth>(req, "state"));
  SARVO_BIND(attempt_id, app::required_arg<std::string>(req, "attemptId"));
  auto cancelled = cancel_google_oauth_attempt(*state, attempt_id);
  if (!cancelled) return reply_code(cancelled.error());
  return app::reply_null();
}

}  // namespace

app::Plugin google_oauth_plugin_init() {
  app::Plugin plugin;
  plugin.name = "google-oauth";
  plugin.commands.add("google_oauth_start", app::Mode::Sync, google_oauth_start);
  // Wait is the one command registered as Async, because its reply is the outcome of the whole
  // attempt.
  plugin.commands.add("google_oauth_wait", app::Mode::Async, google_oauth_wait);
  plugin.commands.add("google_oauth_cancel", app::Mode::Sync, google_oauth_cancel);
  plugin.setup = [](app::AppHandle& app) {
    app.states().manage(std::make_shared<GoogleOAuth>());
  };
  plugin.on_run_event = [](app::AppHandle& app, const app::RunEvent& event) {
    bool exit = event.kind == app::RunEvent::Kind::Exit;
    // Closing the main window counts as the end of the app for sign-in; the destruction of another
    // window leaves a pending attempt alone.
    bool main_destroyed =
        event.kind == app::RunEvent::Kind::WindowDestroyed && event.window_label == "main";
    if (!exit && !main_destroyed) return;
    if (auto* state = app.state<GoogleOAuth>()) cancel_pending_attempt_on_shutdown(*state);
  };
  return plugin;
}

}  // namespace sarvo::google_oauth
