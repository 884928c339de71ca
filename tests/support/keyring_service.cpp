/*
 * Runs a throwaway D-Bus session bus and, in unlocked mode, a gnome-keyring-daemon on it, then
 * points this process at them through DBUS_SESSION_BUS_ADDRESS. start() writes the bus config,
 * spawns the bus, waits until it accepts a connection, and only then spawns the keyring and waits
 * until its bus name has an owner. bus_address_ ties these steps together: the config, the
 * keyring's environment and the polling connections all use it. After a successful start, the
 * destructor stops the daemons and restores the variable from the value start() saved.
 */
#include "support/keyring_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace sarvo::testing {
namespace {

// Starts `argv` with `env` added to a minimal environment; `stdin_text`, when given, is written
// to its standard input, which is then closed.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string* stdin_text) {
  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "LANG"})
    if (const char* v = std::getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete: a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (stdin_text) {
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // The child must not keep its own copy of the write end, or it would never see end of file on
    // its standard input.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, so success is rc == 0, and pid
  // is meaningful only then.
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_text) {
    close(pipe_fds[0]);
    // The text must fit in the pipe's buffer to be written in one go; the 19-byte password does.
    // Closing the write end afterwards gives the child its end of file.
    if (rc == 0) (void)!write(pipe_fds[1], stdin_text->data(), stdin_text->size());
    close(pipe_fds[1]);
  }
  return rc == 0 ? pid : -1;
}

// Asks with SIGTERM, polls for about two seconds (200 rounds of 10 ms), then uses SIGKILL. Both
// paths reap the child and reset pid to -1, so a second call, or one for a daemon that never
// started, does nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Opens a connection of its own rather than GLib's shared one, so closing it disturbs nobody else.
// The caller closes and unrefs it; null means the connection failed, with the error detail
// dropped.
GDBusConnection* private_connection(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

std::string KeyringService::missing_binary() {
  for (const char* binary : {"dbus-daemon", "gnome-keyring-daemon"})
    if (!have_program(binary)) return binary;
  return {};
}

std::unique_ptr<KeyringService> KeyringService::start(Mode mode, std::string& reason) {
  if (auto missing = missing_binary(); !missing.empty()) {
    reason = missing + " is not installed";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it. From here on, an early return
  // destroys the service, and its destructor stops whichever daemon was already running.
  std::unique_ptr<KeyringService> service(new KeyringService());
  auto root = service->dir_.path();
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "run");
  std::filesystem::create_directories(root / "services");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  // Set before anything is spawned, because the config, the keyring's environment and both wait
  // functions read it.
  service->bus_address_ = "unix:path=" + (root / "bus").string();
  {
    // The inner scope closes the stream, so the config is fully on disk before dbus-daemon reads
    // it.
    std::ofstream config(root / "session.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n"
              "  <listen>" << service->bus_address_ << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>" << (root / "services").string() << "</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
              "</busconfig>\n";
  }
  // With --nofork the spawned pid is the daemon itself, which is what stop() later signals and
  // reaps.
  service->bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (root / "session.conf").string(),
                             "--nofork", "--nopidfile"},
                            {{"HOME", (root / "home").string()}}, nullptr);
  if (service->bus_pid_ < 0 || !service->wait_for_bus(reason)) return nullptr;

  if (mode == Mode::Unlocked) {
    const std::string password = "sarvo-test-keyring\n";
    service->keyring_pid_ = spawn(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {{"HOME", (root / "home").string()},
         {"XDG_RUNTIME_DIR", (root / "run").string()},
         {"DBUS_SESSION_BUS_ADDRESS", service->bus_address_}},
        &password);
    if (service->keyring_pid_ < 0 || !service->wait_for_name("org.freedesktop.secrets", reason))
      return nullptr;
  }
  // The old value is saved before setenv below replaces it.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    service->had_previous_bus_address_ = true;
    service->previous_bus_address_ = previous;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", service->bus_address_.c_str(), 1);
  return service;
}

KeyringService::~KeyringService() {
  // The process's shared session connection (if any) must not end the process when its bus
  // goes away.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // GLib turns exit-on-close on for connections from g_bus_get_sync, so it must be off before
    // the bus is stopped.
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  // The keyring is a client of the bus, so it goes first.
  stop(keyring_pid_);
  stop(bus_pid_);
  // The flag tells a variable that was set but empty from one that was not set at all.
  if (had_previous_bus_address_) setenv("DBUS_SESSION_BUS_ADDRESS", previous_bus_address_.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::map<std::string, std::string> KeyringService::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"HOME", (dir_.path() / "home").string()},
          {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
}

// The socket file alone does not prove that the daemon answers, so a full connection is made as
// well. Gives up after 500 rounds of 10 ms, about five seconds plus the time spent connecting.
bool KeyringService::wait_for_bus(std::string& reason) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(dir_.path() / "bus")) {
      if (GDBusConnection* c = private_connection(bus_address_)) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reason = "the private session bus did not start";
  return false;
}

// Polls the bus driver's NameHasOwner over one connection; asking this does not start a service. A
// failed or timed-out call counts as "not yet", so an unresponsive bus can stretch a round to the
// call's one-second timeout.
bool KeyringService::wait_for_name(const char* name, std::string& reason) {
  GDBusConnection* c = private_connection(bus_address_);
  if (!c) {
    reason = "cannot connect to the private session bus";
    return false;
  }
  bool owned = false;
  for (int i = 0; i < 500 && !owned; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
        nullptr);
    if (reply) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (!owned) reason = std::string(name) + " did not appear on the private bus";
  return owned;
}

// Resolves the "default" alias to an object path, asks the service to lock it, then reads the
// collection's Locked property. The result comes from that property, not from Lock's reply, and a
// failure at any step leaves it false.
bool KeyringService::lock_default_collection() {
  GDBusConnection* c = private_connection(bus_address_);
  if (!c) return false;
  bool locked = false;
  GVariant* alias = g_dbus_connection_call_sync(
      c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (alias) {
    const char* path = nullptr;
    // "&o" borrows the string from alias, so alias must stay referenced until the last use of
    // path.
    g_variant_get(alias, "(&o)", &path);
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path);
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "Lock", g_variant_new("(ao)", &objects), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply) {
      g_variant_unref(reply);
      GVariant* property = g_dbus_connection_call_sync(
          c, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (property) {
        GVariant* value = nullptr;
        // Unpacking "v" hands over a new reference, so value is released separately from property.
        g_variant_get(property, "(v)", &value);
        locked = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(property);
      }
    }
    g_variant_unref(alias);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return locked;
}

}  // namespace sarvo::testing
