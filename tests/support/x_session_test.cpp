// Private X sessions started side by side, each in a network namespace of its own as the window
// tests start them: a client outside those namespaces, which can reach a server only through
// its socket file (as the web view's sandboxed process does), reaches each session's own server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/fixed_port.h"
#include "support/process.h"
#include "support/x_session.h"

// Last: Xlib's macros (None, Status, True...) must not reach the headers above.
#include <X11/Xlib.h>

namespace sarvo::testing {
namespace {

// An atom named only on the server that `display` reaches from the calling thread.
std::string mark(int session) { return "SARVO_X_SESSION_TEST_" + std::to_string(::getpid()) + "_" + std::to_string(session); }

// Runs `body` on a thread of its own in a new network namespace; false (and why) when the
// namespace could not be had.
bool in_private_network(const std::function<void()>& body, std::string& reason) {
  bool entered = false;
  std::thread t([&] {
    entered = enter_private_network(reason);
    if (entered) body();
  });
  t.join();
  return entered;
}

TEST(XSession, SessionsInSeparateNetworksAreReachedThroughTheirOwnSocketFiles) {
  SARVO_REQUIRE_PROGRAM("Xvfb");
  SARVO_REQUIRE_PROGRAM("dbus-daemon");
  constexpr int kSessions = 3;
  std::vector<std::unique_ptr<XSession>> sessions(kSessions);
  // Each session's own connection stays open until the end.
  std::vector<Display*> own(kSessions, nullptr);
  struct CloseAll {
    std::vector<Display*>& displays;
    ~CloseAll() {
      for (auto* d : displays)
        if (d) XCloseDisplay(d);
    }
  } close_all{own};
  for (int i = 0; i < kSessions; ++i) {
    std::string reason, error;
    bool entered = in_private_network(
        [&] {
          try {
            sessions[i] = std::make_unique<XSession>();
          } catch (const std::exception& e) {
            error = e.what();
            return;
          }
          Display* d = XOpenDisplay(sessions[i]->display().c_str());
          if (!d) {
            error = "its own namespace cannot open " + sessions[i]->display();
            return;
          }
          own[i] = d;
          XInternAtom(d, mark(i).c_str(), False);
          XSync(d, False);
        },
        reason);
    if (!entered) GTEST_SKIP() << "no private network: " << reason;
    ASSERT_TRUE(error.empty()) << "session " << i << ": " << error;
  }
  for (int i = 0; i < kSessions; ++i)
    for (int j = i + 1; j < kSessions; ++j) EXPECT_NE(sessions[i]->display(), sessions[j]->display());

  // From yet another namespace no server's abstract socket is in reach: only the socket files.
  std::string reason;
  std::vector<std::string> seen(kSessions);
  ASSERT_TRUE(in_private_network(
      [&] {
        for (int i = 0; i < kSessions; ++i) {
          Display* d = XOpenDisplay(sessions[i]->display().c_str());
          if (!d) {
            seen[i] = "cannot open display " + sessions[i]->display();
            continue;
          }
          for (int j = 0; j < kSessions; ++j)
            if (XInternAtom(d, mark(j).c_str(), True) != None) seen[i] += "session " + std::to_string(j) + ";";
          XCloseDisplay(d);
        }
      },
      reason))
      << reason;
  for (int i = 0; i < kSessions; ++i)
    EXPECT_EQ(seen[i], "session " + std::to_string(i) + ";") << "through " << sessions[i]->display() << "'s socket file";
}

// The server keeps what it holds when its last client leaves: the next client finds the atom
// the one before named and connects at once, however often clients come and go (a server that
// starts over refuses connections while it does).
TEST(XSession, TheServerOutlivesItsClients) {
  SARVO_REQUIRE_PROGRAM("Xvfb");
  SARVO_REQUIRE_PROGRAM("dbus-daemon");
  XSession session;
  const std::string name = mark(0);
  for (int i = 0; i < 50; ++i) {
    Display* d = XOpenDisplay(session.display().c_str());
    ASSERT_NE(d, nullptr) << "connection " << i << " to " << session.display();
    if (i == 0)
      XInternAtom(d, name.c_str(), False);
    else
      EXPECT_NE(XInternAtom(d, name.c_str(), True), static_cast<Atom>(None)) << "connection " << i;
    XSync(d, False);
    XCloseDisplay(d);
  }
}

}  // namespace
}  // namespace sarvo::testing
