#include "audio_v3/recording/disk_writer/sample_pipe.h"

#include <cerrno>

namespace sarvo::audio_v3::recording::disk_writer {

SamplePipe::SamplePipe() {
  ::sem_init(&work_ready_, 0, 0);
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    buffers_[i].data = std::make_unique<float[]>(SampleBuffer::capacity);
    buffers_[i].length = 0;
    pool_.push(static_cast<uint8_t>(i));
  }
}

SamplePipe::~SamplePipe() { ::sem_destroy(&work_ready_); }

bool SamplePipe::send_work(uint8_t index) {
  if (writer_gone_.load(std::memory_order_acquire)) {
    // Nobody pushes to the pool any more: the callback may put the buffer back itself.
    buffers_[index].length = 0;
    pool_.push(index);
    return false;
  }
  if (!work_.push(index)) return false;
  ::sem_post(&work_ready_);  // async-signal-safe: never blocks
  return true;
}

void SamplePipe::close_work() {
  work_closed_.store(true, std::memory_order_release);
  ::sem_post(&work_ready_);
}

std::optional<uint8_t> SamplePipe::receive_work() {
  for (;;) {
    if (auto index = work_.pop()) return index;
    if (work_closed_.load(std::memory_order_acquire)) {
      // Everything sent before the close is visible now.
      if (auto index = work_.pop()) return index;
      return std::nullopt;
    }
    while (::sem_wait(&work_ready_) != 0 && errno == EINTR) {
    }
  }
}

void SamplePipe::return_to_pool(uint8_t index) {
  buffers_[index].length = 0;
  pool_.push(index);
}

void SamplePipe::close_writer_side() { writer_gone_.store(true, std::memory_order_release); }

}  // namespace sarvo::audio_v3::recording::disk_writer
