// The tests' fake OpenID provider as a service of its own, for the development run and for tests
// that drive the real program: it stands in for Google's authorization, token and key-set
// endpoints on 127.0.0.1 until it is stopped (SIGTERM or SIGINT).
//
//   sarvo-fake-oidc [--port N] [--port-file PATH] [--email ADDRESS] [--subject ID]
//
// --port-file receives the port once it listens. Its client is FakeOidcProvider::client_id with
// FakeOidcProvider::client_secret; --email and --subject choose who signs in.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_oidc_provider.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file, email, subject;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sarvo-fake-oidc: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") port = std::atoi(value().c_str());
    else if (arg == "--port-file") port_file = value();
    else if (arg == "--email") email = value();
    else if (arg == "--subject") subject = value();
    else {
      std::cerr << "usage: sarvo-fake-oidc [--port N] [--port-file PATH] [--email ADDRESS] [--subject ID]\n";
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "sarvo-fake-oidc: bad port\n";
    return 2;
  }

  // Wait for the stop signal synchronously: block it before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    sarvo::testing::FakeOidcProvider provider(port);
    if (!email.empty() || !subject.empty()) {
      sarvo::testing::FakeOidcProvider::TokenPlan plan;
      plan.mutate = [email, subject](sarvo::Json&, sarvo::Json& claims) {
        if (!email.empty()) claims["email"] = email;
        if (!subject.empty()) claims["sub"] = subject;
      };
      provider.set_token_plan(std::move(plan));
    }
    if (!port_file.empty()) {
      std::string partial = port_file + ".partial";
      {
        std::ofstream out(partial);
        out << provider.port();
      }
      if (std::rename(partial.c_str(), port_file.c_str()) != 0) {
        std::cerr << "sarvo-fake-oidc: cannot write " << port_file << "\n";
        return 1;
      }
    }
    std::cout << "sarvo-fake-oidc listening on " << provider.base_url() << std::endl;
    int received = 0;
    sigwait(&stop, &received);
  } catch (const std::exception& e) {
    std::cerr << "sarvo-fake-oidc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
