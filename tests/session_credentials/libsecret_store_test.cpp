// The session store against a real Secret Service: a private gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "platform/credentials/libsecret_vault.h"
#include "session_credentials/session_store.h"
#include "support/keyring_service.h"
#include "support/log_capture.h"

// Tests the session token store against a private keyring, using three layers of processes. The
// LibsecretStore cases run this same program again with a filter for one disabled LibsecretBody
// test, which brings up its own bus and keyring and does the checking. The restart test goes one
// step further and starts LibsecretChild, which reads the token back over the same bus. The exit
// status carries the outcome from each process to the one that started it. The environ declared
// here is copied to pass the environment on.
extern char** environ;

namespace sarvo::session_credentials {
namespace {

using sarvo::testing::KeyringService;

constexpr const char* kProdOrigin = "https://sarvo.example";
constexpr const char* kDevOrigin = "https://dev.sarvo.example";

// Returns null when the service cannot start. That is recorded as a failure only where services
// are required; elsewhere the reason is just logged.
std::unique_ptr<KeyringService> start_keyring(KeyringService::Mode mode) {
  std::string reason;
  auto service = KeyringService::start(mode, reason);
  if (!service) {
    if (sarvo::testing::services_required()) ADD_FAILURE() << "keyring service: " << reason;
    else GTEST_LOG_(INFO) << "skipped: " << reason;
  }
  return service;
}

// A macro, because it must leave the test itself and not a helper. Where services are required it
// returns plainly, as start_keyring has already recorded the failure; otherwise it marks the test
// as skipped.
#define START_KEYRING_OR_SKIP(var, mode)                                  \
  auto var = start_keyring(mode);                                         \
  if (!var) {                                                             \
    if (sarvo::testing::services_required()) return;                      \
    GTEST_SKIP() << "gnome-keyring or dbus-daemon is not installed";      \
  }

// Runs this test program again as a second process (a restart of the program) with `env` added;
// returns its exit status.
int run_child(const std::string& filter, const std::map<std::string, std::string>& env,
              bool quiet = true) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after the last string is added, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // This link names the running executable, so the child is the same build whatever the working
  // directory.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  // The tests meant for a child carry the DISABLED_ prefix, which keeps them out of a normal run;
  // without this flag the filter would select them but not run them.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter_arg.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Silences standard output only; error output still reaches the parent's.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, so a crash never looks like the 0
  // of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_secret_tool(const std::map<std::string, std::string>& env, const std::string& args) {
  std::string command;
  // The values are placed in single quotes on a shell line, so they must not contain one
  // themselves.
  for (const auto& [k, v] : env) command += k + "='" + v + "' ";
  // Error output is merged in, so a failing tool leaves its message in the text that the
  // assertions print.
  command += "secret-tool " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), p)) out += buffer.data();
    pclose(p);
  }
  return out;
}

TEST(LibsecretBody, DISABLED_StoresPerOriginAndSurvivesARestartOfTheProgram) {
  START_KEYRING_OR_SKIP(keyring, KeyringService::Mode::Unlocked);
  ASSERT_TRUE(store_session_token_blocking(kProdOrigin, std::string("prod-token-1")).has_value());
  ASSERT_TRUE(store_session_token_blocking(kDevOrigin, std::string("dev-token é")).has_value());
  // A second store for the same origin replaces the first token. The spaces at both ends must
  // survive, just like the accented letter in the token above.
  ASSERT_TRUE(store_session_token_blocking(kProdOrigin, std::string(" prod-token-2 ")).has_value());

  // A fresh store (every call opens the service anew) and a second process both read it back.
  auto prod = load_session_token_blocking(kProdOrigin);
  ASSERT_TRUE(prod.has_value()) << prod.error().code;
  EXPECT_EQ(**prod, " prod-token-2 ");
  // Taken from the keyring, so that the child connects to the same private bus.
  auto env = keyring->environment();
  env["SARVO_CHILD_ORIGIN"] = kDevOrigin;
  env["SARVO_CHILD_EXPECT"] = "dev-token é";
  EXPECT_EQ(run_child("LibsecretChild.DISABLED_Loads", env), 0);

  // One item per origin, with the service and the origin as its attributes.
  std::string items = run_secret_tool(keyring->environment(),
                                      "search --all service app.korvane.desktop.session.v1");
  EXPECT_NE(items.find("attribute.username = https://sarvo.example"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.username = https://dev.sarvo.example"), std::string::npos) << items;
  // The target is the origin, a dot and the service name joined together.
  EXPECT_NE(items.find("attribute.target = https://sarvo.example.app.korvane.desktop.session.v1"),
            std::string::npos);
  std::size_t count = 0;
  // Every item in the listing starts with its object path in brackets, so "[/" occurs once per
  // item. Three stores over two origins must leave two items.
  for (auto at = items.find("[/"); at != std::string::npos; at = items.find("[/", at + 1)) ++count;
  EXPECT_EQ(count, 2u) << items;

  // Deleting one origin leaves the other.
  ASSERT_TRUE(store_session_token_blocking(kDevOrigin, std::nullopt).has_value());
  // Deleting a token that is already gone succeeds as well.
  ASSERT_TRUE(store_session_token_blocking(kDevOrigin, std::nullopt).has_value());
  // A missing token is a successful load with an empty value, not an error.
  EXPECT_FALSE(load_session_token_blocking(kDevOrigin)->has_value());
  env["SARVO_CHILD_ORIGIN"] = kProdOrigin;
  env["SARVO_CHILD_EXPECT"] = " prod-token-2 ";
  EXPECT_EQ(run_child("LibsecretChild.DISABLED_Loads", env), 0);
}

// Run only as the second process of the test above.
TEST(LibsecretChild, DISABLED_Loads) {
  const char* origin = std::getenv("SARVO_CHILD_ORIGIN");
  const char* expected = std::getenv("SARVO_CHILD_EXPECT");
  // getenv returns null for an unset variable, so this stops the test early when it is started
  // without its parent.
  ASSERT_TRUE(origin && expected);
  auto token = load_session_token_blocking(origin);
  ASSERT_TRUE(token.has_value()) << token.error().code;
  // The outer layer says that the load worked, the inner one that a token was found.
  ASSERT_TRUE(token->has_value());
  EXPECT_EQ(**token, expected);
}

TEST(LibsecretBody, DISABLED_ABlobThatIsNotUtf16IsCorruptedAndLeftInPlace) {
  START_KEYRING_OR_SKIP(keyring, KeyringService::Mode::Unlocked);
  auto vault = platform::credentials::open_libsecret_vault();
  ASSERT_TRUE(vault.has_value());
  platform::credentials::GenericCredential record;
  // Built in the same form as the store builds its target, or the load below would find nothing
  // instead of a damaged item.
  record.target_name = std::string(kProdOrigin) + ".app.korvane.desktop.session.v1";
  record.service = "app.korvane.desktop.session.v1";
  record.user_name = kProdOrigin;
  // UTF-16 units take two bytes, so three bytes cannot be a whole text.
  record.blob = {0x61, 0x00, 0x62};
  ASSERT_TRUE((*vault)->write(record).has_value());
  auto token = load_session_token_blocking(kProdOrigin);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().code, "storage_corrupted");
  auto still = (*vault)->read(record.target_name);
  ASSERT_TRUE(still.has_value());
  // The failed load must neither delete nor rewrite the damaged item.
  EXPECT_EQ(still->blob.size(), 3u);
}

TEST(LibsecretBody, DISABLED_ALockedKeyringDeniesAccess) {
  START_KEYRING_OR_SKIP(keyring, KeyringService::Mode::Unlocked);
  ASSERT_TRUE(store_session_token_blocking(kProdOrigin, std::string("before-lock")).has_value());
  // Locked only after a token is stored, so load and delete are refused for an item that exists.
  ASSERT_TRUE(keyring->lock_default_collection());
  // Starts after the first store, so it sees only the three refused calls below.
  sarvo::testing::LogCapture logs;
  auto begun = std::chrono::steady_clock::now();
  auto stored = store_session_token_blocking(kProdOrigin, std::string("while-locked"));
  auto loaded = load_session_token_blocking(kProdOrigin);
  auto deleted = store_session_token_blocking(kProdOrigin, std::nullopt);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, "storage_access_denied");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "storage_access_denied");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().code, "storage_access_denied");
  // The limit covers all three calls together; none of them may sit waiting for someone to unlock
  // the keyring.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  // One line for each refused call, and the token itself must not appear in the log.
  EXPECT_EQ(logs.count("Native session storage failed: storage_access_denied"), 3u);
  EXPECT_FALSE(logs.leaked("while-locked"));
}

TEST(LibsecretBody, DISABLED_NoSecretServiceOnTheBusIsUnavailable) {
  // The bus itself runs in this mode, but nothing on it offers the Secret Service.
  START_KEYRING_OR_SKIP(keyring, KeyringService::Mode::NoSecretService);
  auto stored = store_session_token_blocking(kProdOrigin, std::string("token"));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, "storage_unavailable");
  auto loaded = load_session_token_blocking(kProdOrigin);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "storage_unavailable");
}

TEST(LibsecretBody, DISABLED_NoSessionBusIsUnavailable) {
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the text that getenv returned; afterwards the pointer
  // only tells whether the variable was set.
  std::string saved = previous ? previous : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sarvo-test-bus", 1);
  auto begun = std::chrono::steady_clock::now();
  auto loaded = load_session_token_blocking(kProdOrigin);
  // Restored before the first ASSERT, which would leave the test early and skip it.
  if (previous) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "storage_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

// Each case runs in a process of its own: the session bus connection of GLib is process-wide,
// and every case brings its own bus. A skipped case exits 0 as well.
class LibsecretStore : public ::testing::TestWithParam<const char*> {};

TEST_P(LibsecretStore, Case) {
  if (auto missing = KeyringService::missing_binary(); !missing.empty()) {
    if (sarvo::testing::services_required()) FAIL() << missing << " is not installed";
    GTEST_SKIP() << missing << " is not installed";
  }
  // The child inherits the environment as it is and keeps its output, so the details of a failure
  // show up in this run.
  EXPECT_EQ(run_child(std::string("LibsecretBody.DISABLED_") + GetParam(), {}, false), 0);
}

// Each value must equal the name of a LibsecretBody test without its prefix, because it is pasted
// into the child's filter. The same text becomes the case's name, so it may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keyring, LibsecretStore,
                         ::testing::Values("StoresPerOriginAndSurvivesARestartOfTheProgram",
                                           "ABlobThatIsNotUtf16IsCorruptedAndLeftInPlace",
                                           "ALockedKeyringDeniesAccess",
                                           "NoSecretServiceOnTheBusIsUnavailable",
                                           "NoSessionBusIsUnavailable"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace sarvo::session_credentials
