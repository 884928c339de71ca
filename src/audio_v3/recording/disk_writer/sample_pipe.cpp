/*
 * Moves buffer numbers, not samples, round a loop: the pool gives an empty buffer to the callback,
 * the work channel carries it filled to the writer, and return_to_pool brings it back.
 */
#include "audio_v3/recording/disk_writer/sample_pipe.h"

namespace sarvo::audio_v3::recording::disk_writer {

SamplePipe::SamplePipe() {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    buffers_[i].data = std::make_unique<float[]>(SampleBuffer::capacity);
    buffers_[i].length = 0;
    pool_.try_push(static_cast<uint8_t>(i));
  }
}

SamplePipe::~SamplePipe() = default;

bool SamplePipe::send_work(uint8_t index) {
  if (writer_gone_.load(std::memory_order_acquire)) {
    // Nobody pushes to the pool any more: the callback may put the buffer back itself.
    buffers_[index].length = 0;
    pool_.try_push(index);
    return false;
  }
  return work_.try_send(index);
}

void SamplePipe::close_work() { work_.close(); }

std::optional<uint8_t> SamplePipe::receive_work() { return work_.recv(); }

void SamplePipe::return_to_pool(uint8_t index) {
  // The length is cleared before the push, because the callback may take the buffer as soon as its
  // number is in the pool.
  buffers_[index].length = 0;
  pool_.try_push(index);
}

void SamplePipe::close_writer_side() { writer_gone_.store(true, std::memory_order_release); }

}  // namespace sarvo::audio_v3::recording::disk_writer
