/*
 * Exposes loading and storing of the session token as two plugin commands. Each reads its
 * arguments, runs the store's blocking function behind a catch-all, and turns the outcome into a
 * value, a null or an error reply.
 */
#include "session_credentials/plugin.h"

#include "platform/credentials/generic_credential.h"
#include "session_credentials/session_store.h"

namespace sarvo::session_credentials {
namespace {

// Sends the error as a JSON object with code and message; if building that reply throws, the
// exception's text goes out as a plain error instead.
app::CommandResult reply_store_error(const SessionCredentialsError& error) {
  try {
    return app::reply_error_json(serialize_session_credentials_error(error));
  } catch (const std::exception& e) {
    return app::reply_error(e.what());
  }
}

// Runs a blocking body; one that ends without a result (an escaping fault) is "unavailable".
template <class F>
auto run_body(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(
        make_session_credentials_error(SessionCredentialsErrorCode::StorageUnavailable));
  }
}

app::CommandResult session_credentials_load(app::CommandRequest& req) {
  SARVO_BIND(api_origin, app::required_arg<std::string>(req, "apiOrigin"));
  auto token = run_body([&] { return load_session_token_blocking(api_origin); });
  if (!token) return reply_store_error(token.error());
  // Null means that no token is stored for this origin, which is not an error.
  if (!*token) return app::reply_null();
  Json value = std::move(**token);
  return app::reply_value(std::move(value));
}

app::CommandResult session_credentials_store(app::CommandRequest& req) {
  SARVO_BIND(api_origin, app::required_arg<std::string>(req, "apiOrigin"));
  SARVO_BIND(token, app::optional_arg<std::string>(req, "token"));
  auto stored = run_body([&] { return store_session_token_blocking(api_origin, token); });
  // Must come after the store call, which reads the token by reference, and before both replies,
  // so that it also happens when storing failed.
  if (token) platform::credentials::wipe(*token);
  if (!stored) return reply_store_error(stored.error());
  return app::reply_null();
}

}  // namespace

app::Plugin session_store_plugin_init() {
  app::Plugin plugin;
  plugin.name = "session-store";
  // Both run on the runtime; their credential work waits on the blocking pool.
  plugin.commands.add("session_credentials_store", app::Mode::Async, session_credentials_store);
  plugin.commands.add("session_credentials_load", app::Mode::Async, session_credentials_load);
  return plugin;
}

}  // namespace sarvo::session_credentials
