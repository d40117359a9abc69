/*
 * Turns the interleaved input of one recording into mono chunks on a bounded queue. Buffers reach
 * the callback on the warm-stream thread, gather in `pending`, and leave it in one piece for
 * downmix, processor and sender. The stop flush runs the remainder through the same downmix and
 * processor but returns it instead of queueing it, so it belongs after the recorder's stop, when
 * no further buffer is due.
 */
#include "audio/recording_capture.h"

#include "audio/sample_convert.h"
#include "events/emitters.h"
#include "logging/log.h"

namespace murmex::audio {

ChunkSender::ChunkSender(std::shared_ptr<ChunkQueue> queue) : queue_(queue), closer_(std::make_shared<Closer>()) {
  closer_->queue = std::move(queue);
}

bool ChunkSender::try_send(Chunk chunk, std::string* error) const {
  if (!queue_) {
    if (error) *error = "channel closed";
    return false;
  }
  if (queue_->try_send(std::move(chunk))) return true;
  if (error) *error = queue_->closed() ? "channel closed" : "no available capacity";
  return false;
}

bool ChunkSender::send(Chunk chunk) const { return queue_ && queue_->send(std::move(chunk)); }

std::pair<ChunkSender, std::shared_ptr<ChunkQueue>> make_chunk_queue(size_t capacity) {
  auto q = std::make_shared<ChunkQueue>(capacity);
  // The plain queue pointer has no share in the closer, so a reader holding it does not keep the
  // queue open.
  return {ChunkSender(q), q};
}

std::shared_ptr<RecordingCapture> make_recording_capture(uint64_t task_id,
                                                         std::unique_ptr<StreamAudioProcessor> processor) {
  auto c = std::make_shared<RecordingCapture>();
  c->task_id = task_id;
  c->processor = std::make_shared<SharedProcessor>(std::move(processor));
  return c;
}

ChunkCallback make_chunk_callback(std::shared_ptr<RecordingCapture> capture, ChunkSender sender) {
  return [capture = std::move(capture), sender = std::move(sender)](std::span<const int16_t> samples, uint32_t rate,
                                                                    uint16_t channels) {
    RecordingCapture& c = *capture;
    uint32_t expected = 0;
    // Succeeds for the first buffer only; later ones leave both values alone.
    if (c.sample_rate.compare_exchange_strong(expected, rate)) c.channels.store(channels);

    if (!samples.empty() && !c.live.exchange(true)) {
      events::emit_recording_live(c.task_id);
      log::info("recording_live-first_samples", {{"task_id", c.task_id}});
    }

    {
      auto raw = c.raw->lock();
      raw->insert(raw->end(), samples.begin(), samples.end());
    }

    // Held until the callback returns, so a concurrent flush waits for the chunk being processed.
    auto pending = c.pending->lock();
    pending->insert(pending->end(), samples.begin(), samples.end());
    // Counted in samples, not frames: 48000 Hz stereo gives 2 * 48000 / 5 = 19200, or 9600 frames.
    // All of `pending` is then taken, so a chunk can be longer.
    const uint64_t threshold = static_cast<uint64_t>(channels) * rate / 5;
    if (pending->size() < threshold) return;
    std::vector<int16_t> taken;
    taken.swap(*pending);

    std::vector<float> mono = downmix_to_mono(taken, channels);
    ProcessedChunk out;
    {
      auto proc = c.processor->lock();
      if (*proc) out = (*proc)->process_chunk(mono, rate);
    }
    if (!out.keep) {
      log::debug("audio_chunk_skipped-silent", {{"task_id", c.task_id}});
      return;
    }
    std::string error;
    // A full queue costs the stream this chunk, but its samples are already in `raw`, and the
    // thread draining the ring is not held up.
    if (sender.try_send(std::move(out.samples), &error))
      log::debug("audio_chunk_enqueued-streaming", {{"task_id", c.task_id}});
    else
      log::warn("audio_chunk_enqueue_failed-streaming", {{"task_id", c.task_id}, {"error", error}});
  };
}

std::optional<Chunk> flush_pending_chunk_for_stop(RecordingCapture& c) {
  const uint32_t rate = c.sample_rate.load();
  const uint16_t channels = c.channels.load();
  if (rate == 0 || channels == 0) return std::nullopt;
  std::vector<int16_t> taken;
  c.pending->lock()->swap(taken);
  // Goes on even when nothing was pending, since the processor may still hold samples.
  std::vector<float> mono = downmix_to_mono(taken, channels);
  ProcessedChunk out;
  {
    auto proc = c.processor->lock();
    if (!*proc) return std::nullopt;
    out = (*proc)->process_chunk_for_stop_flush(mono, rate);
  }
  // `keep` is not consulted here, so only an empty result is dropped.
  if (out.samples.empty()) return std::nullopt;
  return std::move(out.samples);
}

}  // namespace murmex::audio
