/*
 * Gives the page four update commands while releases and package bytes stay in this process, known
 * to the page only by number. A check stores the release it finds and returns its id; a download
 * turns that id into the id of a stored package; an install needs both. The combined command makes
 * the same trip in one call. The handlers share one Updater, whose table is locked because
 * commands may run on different threads.
 */
#include "bridge/updater_plugin.h"

#include <map>
#include <mutex>
#include <variant>

namespace sarvo::bridge {

using platform::updater::Release;
using platform::updater::UpdaterSettings;
using platform::updater::UpdateService;
namespace shell = platform::shell;

namespace {

// Releases and packages draw their ids from one counter starting at 1, so a number names one item
// of one kind. The mutex guards both the counter and the map.
struct Resources {
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, std::variant<Release, std::string>> items;
  uint64_t add(std::variant<Release, std::string> item) {
    std::lock_guard lock(mutex);
    items.emplace(next, std::move(item));
    // The item was stored under the old value, which is what the post-increment returns: the first
    // call returns 1 and leaves `next` at 2.
    return next++;
  }
  // Returns a copy, so the lock is free during a long download or install and a drop on another
  // thread cannot pull the item away. An id of the other kind gives nothing, just like an unknown
  // one.
  template <class T>
  std::optional<T> get(uint64_t rid) {
    std::lock_guard lock(mutex);
    auto it = items.find(rid);
    if (it == items.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
    return std::get<T>(it->second);
  }
  void drop(uint64_t rid) {
    std::lock_guard lock(mutex);
    items.erase(rid);
  }
};

struct Updater {
  UpdateService service;
  Resources resources;
};


Json release_reply(uint64_t rid, const Release& r, const std::string& current) {
  return Json{{"rid", rid},           {"currentVersion", current}, {"version", r.version},
              {"date", r.date},       {"body", r.body},            {"rawJson", r.raw}};
}

}  // namespace

app::Plugin updater_plugin(UpdaterSettings settings) {
  // Each handler holds a share of this object, so the ids given out by one command are valid in
  // the others.
  auto updater = std::make_shared<Updater>(UpdateService(std::move(settings)));
  app::Plugin plugin;
  plugin.name = "updater";
  using app::CommandRequest;
  using app::CommandResult;
  plugin.commands.add("check", app::Mode::Async, [updater](CommandRequest& req) -> CommandResult {
    SARVO_BIND(timeout, app::optional_arg<uint64_t>(req, "timeout"));
    // The timeout is in milliseconds; without one the check gets 30 seconds.
    auto release = updater->service.check(std::chrono::milliseconds(timeout.value_or(30'000)));
    if (!release) return app::reply_error(release.error());
    // Two layers are opened in turn: the outer one holds an error, the inner one is empty when
    // there is no update, which the page sees as null.
    if (!*release) return app::reply_null();
    uint64_t rid = updater->resources.add(**release);
    return app::reply_value(release_reply(rid, **release, updater->service.settings().current_version));
  });
  // Shared by download and download_and_install: looks up the release, fetches its package and
  // returns the id under which the bytes were stored.
  auto download = [updater](CommandRequest& req, uint64_t rid) -> std::expected<uint64_t, std::string> {
    auto release = updater->resources.get<Release>(rid);
    if (!release) return std::unexpected(std::string("unknown update"));
    std::shared_ptr<shell::ChannelSender> events;
    // An `onEvent` that yields no channel does not fail the command; the download starts with
    // `events` left null.
    if (auto channel = app::channel_arg(req, "onEvent")) events = *channel;
    auto bytes = updater->service.download(*release, events);
    if (!bytes) return std::unexpected(bytes.error());
    return updater->resources.add(std::move(*bytes));
  };
  plugin.commands.add("download", app::Mode::Async, [updater, download](CommandRequest& req) -> CommandResult {
    SARVO_BIND(rid, app::required_arg<uint64_t>(req, "rid"));
    auto bytes_rid = download(req, rid);
    if (!bytes_rid) return app::reply_error(bytes_rid.error());
    return app::reply_value(Json(*bytes_rid));
  });
  plugin.commands.add("install", app::Mode::Async, [updater](CommandRequest& req) -> CommandResult {
    SARVO_BIND(update_rid, app::required_arg<uint64_t>(req, "updateRid"));
    SARVO_BIND(bytes_rid, app::required_arg<uint64_t>(req, "bytesRid"));
    auto release = updater->resources.get<Release>(update_rid);
    auto bytes = updater->resources.get<std::string>(bytes_rid);
    // Swapped ids end here too, since each lookup asks for its own kind.
    if (!release || !bytes) return app::reply_error("unknown update");
    auto installed = updater->service.install(*release, *bytes);
    // The package is dropped whether or not the install succeeded, so another attempt needs a new
    // download. The release keeps its id.
    updater->resources.drop(bytes_rid);
    return app::reply_unit(installed);
  });
  plugin.commands.add("download_and_install", app::Mode::Async,
                      [updater, download](CommandRequest& req) -> CommandResult {
                        SARVO_BIND(rid, app::required_arg<uint64_t>(req, "rid"));
                        auto bytes_rid = download(req, rid);
                        if (!bytes_rid) return app::reply_error(bytes_rid.error());
                        auto release = updater->resources.get<Release>(rid);
                        auto bytes = updater->resources.get<std::string>(*bytes_rid);
                        // Both items are already copied, so the package leaves the table before
                        // the install and no later return can leave it behind.
                        updater->resources.drop(*bytes_rid);
                        if (!release || !bytes) return app::reply_error("unknown update");
                        return app::reply_unit(updater->service.install(*release, *bytes));
                      });
  return plugin;
}


}  // namespace sarvo::bridge
