// logind's inhibitor: org.freedesktop.login1.Manager.Inhibit("sleep", who, why, "block") returns a
// file descriptor; the inhibitor holds while any copy of it is open.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/power/power.h"
#include "support/fs.h"

namespace sarvo::platform::power {
namespace {

// Milliseconds, so ten seconds. The limit covers the Inhibit call alone; connecting to the bus
// beforehand is not bounded by it.
constexpr int kCallTimeoutMs = 10'000;

// Takes ownership of `error` and frees it, so the caller must not touch the pointer afterwards.
// The text is copied out first because freeing the error frees its message too.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Sole owner of one inhibitor descriptor. `fd_` is -1 once released, which turns a later clear or
// the destructor into a no-op.
class InhibitorRequest final : public PowerRequest {
 public:
  explicit InhibitorRequest(int fd) : fd_(fd) {}
  ~InhibitorRequest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, PowerCallError> clear() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Forget the number before closing it: the system may hand the same number to another open at
    // once, and the destructor would then close a stranger's file.
    fd_ = -1;
    // close(2) gives the descriptor up even when it reports an error; the error is still passed
    // on, and a second clear then has nothing left to release.
    if (::close(fd) != 0) return std::unexpected(PowerCallError{"close", sarvo::fs::errno_text(errno)});
    return {};
  }

 private:
  int fd_;
};

class LogindPowerService final : public PowerService {
 public:
  explicit LogindPowerService(std::optional<std::string> address) : address_(std::move(address)) {}

  std::expected<PowerRequestPtr, PowerCallError> create_system_required_request(std::string_view who,
                                                                                std::string_view reason) override {
    GError* error = nullptr;
    GDBusConnection* bus = nullptr;
    // An explicit address gets a connection of its own; otherwise GIO hands out the system bus
    // connection that the whole process shares.
    if (address_) {
      bus = g_dbus_connection_new_for_address_sync(
          address_->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    } else {
      bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    }
    if (!bus) return std::unexpected(PowerCallError{"Inhibit", take_message(error)});

    // A string_view need not end in a NUL, and the "s" format of g_variant_new reads C strings.
    std::string who_text(who), why_text(reason);
    GUnixFDList* out_fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", who_text.c_str(), why_text.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &out_fds, nullptr, &error);
    // Only the private connection is closed; the shared one just loses our reference. The
    // inhibitor outlives either, since it hangs on the descriptor and not on the connection.
    if (address_) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
      if (out_fds) g_object_unref(out_fds);
      return std::unexpected(PowerCallError{"Inhibit", take_message(error)});
    }
    // An "h" value is an index into the descriptor list sent beside the message, not a descriptor:
    // 0 means the first entry.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (out_fds) {
      fd = g_unix_fd_list_get(out_fds, index, &error);  // a duplicate that we own
      // Dropping the list closes its own copy. If that stayed open, clearing the request would not
      // release the inhibitor.
      g_object_unref(out_fds);
    }
    if (fd < 0)
      return std::unexpected(PowerCallError{"Inhibit", error ? take_message(error) : "the reply carried no file descriptor"});
    return std::make_unique<InhibitorRequest>(fd);
  }

 private:
  std::optional<std::string> address_;
};

InstallSlot<std::shared_ptr<PowerService>>& slot() {
  static InstallSlot<std::shared_ptr<PowerService>> s;
  return s;
}

}  // namespace

// No bus is contacted here. Each request connects anew, so an unreachable bus shows up as a failed
// request.
std::shared_ptr<PowerService> make_logind_power_service(std::optional<std::string> bus_address) {
  return std::make_shared<LogindPowerService>(std::move(bus_address));
}

std::shared_ptr<PowerService> default_power_service() {
  return slot().get([] { return make_logind_power_service(); });
}

std::shared_ptr<PowerService> install_power_service(std::shared_ptr<PowerService> service) {
  return slot().install(std::move(service));
}

std::string_view platform_name() { return "linux"; }

}  // namespace sarvo::platform::power
