#include "support/app_fixture.h"

#include <future>
#include <stdexcept>

namespace sarvo::testing {

app::CommandResult call(const app::CommandTable& table, AsyncRuntime& runtime,
                        app::CommandRequest request) {
  auto promise = std::make_shared<std::promise<app::CommandResult>>();
  auto future = promise->get_future();
  std::string name = request.name;
  bool handled = app::dispatch_command(table, runtime, std::move(request),
                                       [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
  if (!handled) return app::reply_error(app::command_not_found_text(name));
  return future.get();
}

}  // namespace sarvo::testing
