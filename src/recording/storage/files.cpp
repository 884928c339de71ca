/*
 * Replaces files whole, reads and removes them, and hands out one in-process mutex per recording
 * folder. A replacement goes from prepare, which creates the parent folders and writes a uniquely
 * named temporary file, to commit, which renames that file and flushes the parent folder. Failures
 * travel back as text in a Result. The file functions take no lock themselves, so a caller that
 * reads, changes and writes a record must hold a RecordLock across all three steps.
 */
#include "recording/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>

#include "support/fs.h"

namespace sarvo::recording::storage {
namespace fsys = std::filesystem;

std::string io_error_message(const std::error_code& ec) {
  // In these two categories the value is an errno number on POSIX; any other category has its own
  // numbering, so its own message is used.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return sarvo::fs::errno_text(ec.value());
  return ec.message();
}

std::string io_error_message(int err) { return sarvo::fs::errno_text(err); }

namespace {

// Takes the sequence length from the lead byte, then requires each following byte to start with
// the bits 10. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, so the pair passes. A
// sequence cut off by the end of the string fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n;
  }
  return true;
}

// Nanoseconds since the epoch, strictly increasing within the process so that two replacements
// in one nanosecond still get different temporary names.
unsigned long long unique_nanos() {
  static std::atomic<unsigned long long> last{0};
  using namespace std::chrono;
  auto raw = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  unsigned long long now = raw < 0 ? 0ULL : static_cast<unsigned long long>(raw);
  unsigned long long prev = last.load();
  unsigned long long next = 0;
  // A failed exchange reloads prev, so next is worked out again from the newest value. With last
  // at 100 and a clock reading of 100 or less, the result is 101.
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace

std::string temporary_name_for(const fsys::path& target, unsigned long long nanos) {
  std::string name = target.filename().string();
  // The fallback keeps the temporary name valid UTF-8; the target's own name is not changed.
  if (name.empty() || !valid_utf8(name)) name = "payload";
  return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

Result<void> write_file_atomically(const fsys::path& target, std::span<const uint8_t> bytes) {
  auto prepared = PreparedReplacement::prepare(target, bytes);
  if (!prepared) return std::unexpected(prepared.error());
  return prepared->commit();
}

PreparedReplacement::PreparedReplacement(fsys::path target, fsys::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {}

PreparedReplacement::PreparedReplacement(PreparedReplacement&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  // A moved-from path has no guaranteed value, so it is cleared here; otherwise the old object's
  // destructor could unlink the file the new one now owns.
  other.temp_.clear();
}

PreparedReplacement::~PreparedReplacement() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<PreparedReplacement> PreparedReplacement::prepare(const fsys::path& target,
                                                         std::span<const uint8_t> bytes) {
  fsys::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fsys::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error_message(ec));
  }
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  fsys::path temp = (parent.empty() ? fsys::path(".") : parent) / temporary_name_for(target, unique_nanos());
  if (auto written = sarvo::fs::write_flushed_file(temp, bytes); !written)
    return std::unexpected(written.error().cause);
  return PreparedReplacement(target, temp);
}

Result<void> PreparedReplacement::commit() {
  // rename(2) swaps the new file in atomically and never leaves the target missing, so a crash
  // at any point leaves the old or the new content whole.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(io_error_message(errno));
  // From here the destructor has nothing to remove. If the folder flush below fails, the caller
  // gets an error although the target already has its new content.
  temp_.clear();
  fsys::path parent = target_.parent_path();
  return flush_folder(parent.empty() ? fsys::path(".") : parent);
}

Result<std::vector<uint8_t>> read_whole_file(const fsys::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_message(errno));
  std::vector<uint8_t> out;
  struct stat st{};
  // The size is just a hint for the allocation; the loop reads until end of file, so a file that
  // grows or shrinks meanwhile is still handled.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error_message(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text_file(const fsys::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Result<void> remove_file_if_present(const fsys::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_message(errno));
  return {};
}

void remove_dir_if_empty(const fsys::path& dir) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return;
  if (it != fsys::directory_iterator()) return;
  ::rmdir(dir.c_str());
}

Result<void> flush_folder(const fsys::path& dir) {
  auto flushed = sarvo::fs::fsync_directory(dir);
  if (!flushed) return std::unexpected(flushed.error());
  return {};
}

bool path_examinable(const fsys::path& path) {
  // Any stat failure gives false, so a path that may not be accessed looks the same as a missing
  // one.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<std::mutex>>& registry() {
  static std::map<std::string, std::weak_ptr<std::mutex>> map;
  return map;
}
}  // namespace

RecordLock::RecordLock(const fsys::path& record_dir) {
  // The key is made from the text alone: "/r/a/" and "/r/./a" share a lock, but a relative and an
  // absolute spelling of one folder, or a link to it, do not.
  std::string key = record_dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  {
    std::lock_guard<std::mutex> guard(registry_mutex);
    auto& map = registry();
    auto& slot = map[key];
    // The map holds weak pointers, so a mutex lives as long as some RecordLock holds or waits for
    // it, and later arrivals join that same mutex.
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
    // Drop entries of recordings nobody holds any more.
    if (map.size() > 64) {
      for (auto it = map.begin(); it != map.end();) {
        if (it->second.expired()) it = map.erase(it);
        else ++it;
      }
    }
  }
  // Taken after the registry guard is released, so waiting for one recording does not hold up the
  // others. The mutex is not recursive: a thread that already holds this folder's lock must not
  // build a second one.
  lock_ = std::unique_lock<std::mutex>(*mutex_);
}

}  // namespace sarvo::recording::storage
