// Writes or reads the program's stored session token for an origin with the program's own
// credential store (the system's Secret Service on DBUS_SESSION_BUS_ADDRESS), as a sign-in in an
// earlier run would have left it. Window tests use it to start the program already signed in.
//
//   sarvo-session-token store ORIGIN TOKEN
//   sarvo-session-token load ORIGIN        (prints the token, or nothing when there is none)
#include <iostream>
#include <string>

#include "session_credentials/session_store.h"

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (!((verb == "store" && argc == 4) || (verb == "load" && argc == 3))) {
    std::cerr << "usage: sarvo-session-token store ORIGIN TOKEN | load ORIGIN\n";
    return 2;
  }
  namespace sc = sarvo::session_credentials;
  if (verb == "store") {
    auto stored = sc::store_session_token_blocking(argv[2], std::string(argv[3]));
    if (!stored) {
      std::cerr << "sarvo-session-token: " << stored.error().code << ": " << stored.error().message << "\n";
      return 1;
    }
    return 0;
  }
  auto loaded = sc::load_session_token_blocking(argv[2]);
  if (!loaded) {
    std::cerr << "sarvo-session-token: " << loaded.error().code << ": " << loaded.error().message << "\n";
    return 1;
  }
  if (*loaded) std::cout << **loaded << "\n";
  return 0;
}
