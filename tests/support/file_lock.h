// An exclusive advisory lock (flock) on a file, held for the object's life. Tests and benches
// that must use a fixed shared resource (the program's development origin on port 9000) take
// the lock that every other user of that resource takes too.
#pragma once

#include <filesystem>

namespace sarvo::testing {

// The lock file of port 9000, the fixed port of the development service that a development
// build of the program talks to.
inline constexpr const char* kPort9000Lock = "/tmp/sarvo-port-9000.lock";

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);  // blocks until held; throws on failure
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace sarvo::testing
