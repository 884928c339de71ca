/*
 * Takes the data folder's lock and reacts to set-up, exit requests and a second launch. The lock
 * must come before app_setup, because the caller's purge removes recordings only when this process
 * holds it. The other two reactions keep no state here and act through the handle's shell.
 */
#include "app/lifetime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "audio_v3/dictation/dictation.h"
#include "support/fs.h"
#include "support/log.h"

namespace sarvo::app {
namespace {
constexpr const char* kTarget = "sarvo_desktop_lib";
}

std::expected<int, InstanceLockFailure> acquire_instance_lock(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(InstanceLockFailure{false, sarvo::fs::errno_text(ec.value())});
  auto path = data_dir / std::string(instance_lock_file_name);
  // A symbolic link under this name makes the open fail, which is reported as not busy.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(InstanceLockFailure{false, sarvo::fs::errno_text(errno)});
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(InstanceLockFailure{err == EWOULDBLOCK, sarvo::fs::errno_text(err)});
  }
  return fd;
}

void app_setup(AppHandle& app, const std::function<std::size_t(AppHandle&)>& startup_purge) {
  std::size_t removed = startup_purge ? startup_purge(app) : 0;
  if (removed > 0) log::info(kTarget, "audio_v3 startup purge: removed {} orphan recording(s).", removed);
}

void on_run_event(AppHandle& app, const RunEvent& event, bool* hold) {
  // Tests whether a code is present, not its value, so an explicit 0 also exits unhindered.
  if (event.kind != RunEvent::Kind::ExitRequested || event.exit_code || !hold) return;
  auto* dictation = app.state<audio_v3::dictation::DictationCaptureManager>();
  if (!dictation || !dictation->dictation_active.load()) return;
  // With no window left to ask in, the exit goes ahead.
  if (!app.shell().main_window_exists()) return;
  *hold = true;
  if (!app.shell().request_close_main())
    log::error(kTarget, "dictation quit confirmation could not be requested");
}

void on_second_instance(AppHandle& app) {
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  (void)shell.unminimize_main();
  (void)shell.show_main();
  (void)shell.focus_main();
}

}  // namespace sarvo::app
