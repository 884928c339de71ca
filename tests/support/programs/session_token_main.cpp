// Stores the program's session token for an origin with the program's own credential store (the
// system's Secret Service on DBUS_SESSION_BUS_ADDRESS), as a sign-in in an earlier run would
// have left it. Window tests use it to start the program already signed in.
//
//   sarvo-session-token store ORIGIN TOKEN
#include <iostream>
#include <string>

#include "session_credentials/session_store.h"

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "store") {
    std::cerr << "usage: sarvo-session-token store ORIGIN TOKEN\n";
    return 2;
  }
  auto stored = sarvo::session_credentials::store_session_token_blocking(argv[2], std::string(argv[3]));
  if (!stored) {
    std::cerr << "sarvo-session-token: " << stored.error().code << ": " << stored.error().message << "\n";
    return 1;
  }
  return 0;
}
