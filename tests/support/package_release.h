// Test releases of the Linux package: scripts/package.sh run with a minisign key made for the
// tests (never part of the sources), built once per build tree and again when the program was
// rebuilt; and the package installed into a session's home with its own install step.
#pragma once

#include <filesystem>
#include <string>

#include "support/x_session.h"

namespace sarvo::testing {

// The VERSION file's version, and a version with its patch raised by `by`.
std::string package_version();
std::string next_patch(const std::string& version, int by);

// <build>/package-test: the key and one folder per release.
std::filesystem::path test_releases_dir();

// The release of `version` as package.sh writes it, with its packages pointing at the development
// service on 127.0.0.1:9000. Throws std::runtime_error when it cannot be built.
std::filesystem::path test_release(const std::string& version);

// Unpacks the release's package in the session's home and runs its install.sh there.
void install_test_release(const XSession& session, const std::filesystem::path& release, const std::string& version);

// The installed program and the command of its menu entry.
std::filesystem::path installed_program(const XSession& session);
std::string menu_entry_command(const XSession& session);

std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace sarvo::testing
