#pragma once
// The capture side of one recording: the buffers and the processor that the
// recorder's chunk callback fills, the chunk queue it feeds, and the flush of
// the tail at stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/recorder.h"
#include "audio/stream_processor.h"
#include "utils/channel.h"
#include "utils/guarded.h"

namespace murmex::audio {

using Chunk = std::vector<int16_t>;  // 16 kHz mono
using ChunkQueue = Channel<Chunk>;
using SampleBuffer = Guarded<std::vector<int16_t>>;
using SharedProcessor = Guarded<std::unique_ptr<StreamAudioProcessor>>;

inline constexpr size_t kChunkQueueCapacity = 100;

// One sending end of a chunk queue. The queue closes when the last copy of
// the sender that created it goes away.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<ChunkQueue> queue);
  // Without waiting; false (with the reason) when full or closed.
  bool try_send(Chunk chunk, std::string* error = nullptr) const;
  // Waits for room; false when the queue is closed.
  bool send(Chunk chunk) const;
  const std::shared_ptr<ChunkQueue>& queue() const { return queue_; }

 private:
  struct Closer {
    std::shared_ptr<ChunkQueue> queue;
    ~Closer() {
      if (queue) queue->close();
    }
  };
  std::shared_ptr<ChunkQueue> queue_;
  std::shared_ptr<Closer> closer_;
};

// A bounded queue of kChunkQueueCapacity and its first sender.
std::pair<ChunkSender, std::shared_ptr<ChunkQueue>> make_chunk_queue(size_t capacity = kChunkQueueCapacity);

struct RecordingCapture {
  uint64_t task_id = 0;
  std::atomic<uint32_t> sample_rate{0};  // 0 until the first buffer
  std::atomic<uint16_t> channels{0};
  std::atomic<bool> live{false};
  std::shared_ptr<SampleBuffer> raw = std::make_shared<SampleBuffer>();      // the whole input, for the WAV file
  std::shared_ptr<SampleBuffer> pending = std::make_shared<SampleBuffer>();  // input not yet cut into a chunk
  std::shared_ptr<SharedProcessor> processor;
};

// Creates the capture state of a recording.
std::shared_ptr<RecordingCapture> make_recording_capture(uint64_t task_id,
                                                         std::unique_ptr<StreamAudioProcessor> processor);

// The chunk callback for AudioRecorder::start_streaming: keeps the raw input,
// emits "recording-live" at the first samples, cuts 200 ms chunks, runs the
// processor and offers kept chunks to the queue without waiting. It holds the
// given sender until the recorder releases it.
ChunkCallback make_chunk_callback(std::shared_ptr<RecordingCapture> capture, ChunkSender sender);

// The tail at stop: whatever is pending (and whatever the processor still
// holds) as a last chunk, or nothing when there is nothing to hand on.
std::optional<Chunk> flush_pending_chunk_for_stop(RecordingCapture& capture);

}  // namespace murmex::audio
