#include "support/fake_login1.h"

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace sarvo::testing {
namespace {

constexpr const char* kLogin1Xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

}  // namespace

FakeLogin1::FakeLogin1(const std::string& address) {
  std::promise<bool> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, address, &ready] { run(address, ready); });
  if (!started.get()) {
    thread_.join();
    throw std::runtime_error("fake login1 did not start");
  }
}

FakeLogin1::~FakeLogin1() {
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  for (int fd : held_ends_) ::close(fd);
}

std::vector<FakeLogin1::Call> FakeLogin1::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FakeLogin1::released(std::size_t n) {
  std::lock_guard lock(mutex_);
  pollfd p{held_ends_.at(n), POLLIN, 0};
  return ::poll(&p, 1, 500) == 1 && (p.revents & (POLLHUP | POLLIN)) && [&] {
    char c;
    return ::read(p.fd, &c, 1) == 0;
  }();
}

void FakeLogin1::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<FakeLogin1*>(self_ptr);
  const char *what, *who, *why, *mode;
  g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
  {
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({what, who, why, mode});
  }
  if (self->refuse_) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Permission denied");
    return;
  }
  int p[2];
  if (::pipe(p) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  int index = g_unix_fd_list_append(list, p[1], nullptr);
  ::close(p[1]);
  {
    std::lock_guard lock(self->mutex_);
    self->held_ends_.push_back(p[0]);
  }
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

void FakeLogin1::run(const std::string& address, std::promise<bool>& ready) {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLogin1Xml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  bool ok = bus && info &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr) > 0;
  if (ok) {
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    ok = owned != nullptr;
    if (owned) g_variant_unref(owned);
  }
  if (error) g_error_free(error);
  ready.set_value(ok);
  if (ok) g_main_loop_run(loop_);
  if (info) g_dbus_node_info_unref(info);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

}  // namespace sarvo::testing
