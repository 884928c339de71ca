// This process's own memory figures, for benches that measure what one call costs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace sarvo::bench {

// A "Vm…:" line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is missing.
inline long self_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
  return -1;
}

// Lets the next peak reading ("VmHWM:") start from the current resident size.
inline void reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

}  // namespace sarvo::bench
