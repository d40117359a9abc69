/*
 * Records from a PulseAudio server through its asynchronous API, turned into blocking calls with
 * timeouts. A request starts under the event loop's lock, its callback on the event thread fills a
 * request struct and calls notify(), and the waiting thread wakes to test its condition again. The
 * host hands devices and streams a shared Connection, which lives as long as one of them holds it,
 * and opens a new one when the old is no longer ready. The server's change events invalidate
 * cached answers and drive a watch that tells listeners when the default input appears or
 * disappears. Playback goes to the PortAudio host.
 */
#include "audio/platform/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/platform/portaudio_host.h"
#include "logging/log.h"

namespace murmex::audio {

namespace {

using std::chrono::milliseconds;
// Default limit for one request to the server; frames_heard() sets a shorter one and connecting
// takes its own.
constexpr milliseconds kOpTimeout{1000};
// Short fragments: the last words before a stop reach the recording soon
// after the key is released.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// Holds the loop's lock for a scope, so early returns release it. It must not be created on the
// event thread, where PulseAudio forbids taking this lock.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~Locked() { pa_threaded_mainloop_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// One connection to the server with its own event thread. Callbacks run on
// that thread with the loop's lock held; waiters never hold that lock while
// they wait, and give up after a timeout instead of hanging on a server that
// does not answer.
class Connection {
 public:
  // The thread is stopped first, without the lock as PulseAudio requires, so the rest needs no
  // locking. The loop is freed last because the context uses its API. The null checks also cover a
  // connection that open() gave up halfway. The last reference must not be dropped in a callback,
  // since a thread cannot stop itself.
  ~Connection() {
    if (loop_) pa_threaded_mainloop_stop(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  static std::expected<std::shared_ptr<Connection>, std::string> open(milliseconds timeout) {
    auto c = std::make_shared<Connection>();
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected("no event loop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "murmex");
    if (!c->ctx_) return std::unexpected("no context");
    // Set before connecting, so that no state change is missed. The raw pointer stays good because
    // the destructor stops the event thread before the object goes.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    // With NOAUTOSPAWN the connection fails if no server runs, instead of starting one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(pa_strerror(pa_context_errno(c->ctx_)));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected("no event thread");
    // Failure ends the wait as well as success, so a refused connection is reported at once rather
    // than after the timeout. Which of the two it was is checked below.
    bool settled = c->wait([&] {
      auto s = pa_context_get_state(c->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, timeout);
    if (!settled) return std::unexpected("no answer in time");
    // Declared after `c` and so destroyed before it: on an error return the lock is released
    // before the destructor stops the thread.
    Locked l(c->loop_);
    if (!c->ready_locked()) return std::unexpected(pa_strerror(pa_context_errno(c->ctx_)));
    c->watch_locked();
    return c;
  }

  bool ready() {
    Locked l(loop_);
    return ready_locked();
  }
  // The caller must hold the loop's lock; ready() is the variant for those who do not.
  bool ready_locked() const { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  // Callbacks call this with the loop's lock held and then take mutex_. Code that holds mutex_
  // must therefore not take the loop's lock, or the two orders could deadlock.
  void notify() {
    {
      std::lock_guard l(mutex_);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Waits until `pred` (evaluated under the loop's lock) holds.
  template <class Pred>
  bool wait(Pred pred, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard l(mutex_);
        // Read before the condition is tested, so a notify() in between is not lost: with 4 seen
        // here and a callback raising it to 5 after the test fails, the sleep below ends at once.
        seen = generation_;
      }
      {
        Locked l(loop_);
        if (pred()) return true;
      }
      std::unique_lock l(mutex_);
      if (!cv_.wait_until(l, deadline, [&] { return generation_ != seen; })) return false;
    }
  }

  // Runs one server operation started by `start` (under the loop's lock) and
  // waits until `done`; an unanswered operation is cancelled, so its callback
  // never runs after this returns.
  template <class Start>
  bool run(Start start, const bool& done, milliseconds timeout = kOpTimeout) {
    pa_operation* op = nullptr;
    {
      Locked l(loop_);
      if (!ready_locked()) return false;
      op = start();
      if (!op) return false;
    }
    // A lost connection also ends the wait. The result is ignored because `done` is read again
    // under the lock, which catches an answer that came just at the deadline.
    wait([&] { return done || !ready_locked(); }, timeout);
    Locked l(loop_);
    // The request struct lives on the caller's stack, so a late callback would write to memory
    // that is gone. With the lock held, no callback can be running here.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // Empty both when the server names no default source and when it does not answer; only an answer
  // is cached.
  std::optional<std::string> default_source() {
    // Taken before asking. If a change arrives while the request is out, the count goes from 7 to
    // 8, the answer is stored under 7 and the next lookup, with 8, misses it.
    const uint64_t seen = changes_.load();
    if (auto cached = cached_default_source(seen)) return *cached;
    struct Req {
      Connection* c;
      bool done = false;
      std::optional<std::string> name;
    } req{this, false, std::nullopt};
    bool answered = run([&] {
      return pa_context_get_server_info(
          ctx_,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* r = static_cast<Req*>(u);
            if (i && i->default_source_name && *i->default_source_name) r->name = i->default_source_name;
            // Set even without server info, so that the waiter does not sit out the timeout. The
            // name is copied above because the server's struct is good only during the callback.
            r->done = true;
            r->c->notify();
          },
          &req);
    }, req.done);
    if (answered) {
      std::lock_guard l(cache_mutex_);
      default_source_cache_ = {seen, req.name};
    }
    return req.name;
  }

  struct SourceInfo {
    std::string name;
    uint8_t channels = 0;
  };

  // Every source when `name` is null, else the one of that name.
  std::expected<std::vector<SourceInfo>, std::string> sources(const std::string* name) {
    const uint64_t seen = changes_.load();
    if (name) {
      if (auto cached = cached_source(*name, seen)) return *cached;
    }
    struct Req {
      Connection* c;
      bool done = false;
      std::vector<SourceInfo> found;
    } req{this, false, {}};
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      auto* r = static_cast<Req*>(u);
      // Called once for each source with eol 0, then once more with eol positive at the end or
      // negative on an error. Both endings complete the request.
      if (eol == 0 && i && i->name) {
        r->found.push_back({i->name, i->sample_spec.channels});
        return;
      }
      r->done = true;  // end of list, or no such source
      r->c->notify();
    };
    bool ok = run([&] {
      return name ? pa_context_get_source_info_by_name(ctx_, name->c_str(), cb, &req)
                  : pa_context_get_source_info_list(ctx_, cb, &req);
    }, req.done);
    if (!ok) return std::unexpected("the sound server did not answer");
    if (name) {
      std::lock_guard l(cache_mutex_);
      source_cache_[*name] = {seen, req.found};
    }
    return req.found;
  }

  // A context has one subscription: others hear of the server's changes
  // through this hook, run on the event thread under the loop's lock.
  void set_change_hook_locked(std::function<void()> hook) { change_hook_ = std::move(hook); }

 private:
  // Each state change of the context wakes the waiters, so a dropped connection ends a pending
  // run() early.
  static void on_state(pa_context*, void* u) { static_cast<Connection*>(u)->notify(); }

  // The server reports every change to its sources and to its default
  // source; until one comes, what it said last still holds. Callers that ask
  // often (the permission snapshot) then cost no round trip: no wake-up of
  // the server or of this connection's thread.
  void watch_locked() {
    pa_context_set_subscribe_callback(ctx_, &Connection::on_change, this);
    pa_operation* op = pa_context_subscribe(
        ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
        [](pa_context*, int success, void* u) { static_cast<Connection*>(u)->watching_.store(success != 0); }, this);
    // Gives up only our reference; the operation goes on and its callback still runs.
    if (op) pa_operation_unref(op);
  }

  static void on_change(pa_context*, pa_subscription_event_type_t, uint32_t, void* u) {
    auto* self = static_cast<Connection*>(u);
    // Raising the count makes all cached answers stale at once, whatever the event was about.
    self->changes_.fetch_add(1);
    if (self->change_hook_) self->change_hook_();
  }

  // An answer is reused only while the server has reported no change since
  // it was asked for.
  std::optional<std::optional<std::string>> cached_default_source(uint64_t now) {
    if (!watching_.load()) return std::nullopt;
    std::lock_guard l(cache_mutex_);
    if (!default_source_cache_ || default_source_cache_->first != now) return std::nullopt;
    return default_source_cache_->second;
  }
  std::optional<std::vector<SourceInfo>> cached_source(const std::string& name, uint64_t now) {
    if (!watching_.load()) return std::nullopt;
    std::lock_guard l(cache_mutex_);
    auto it = source_cache_.find(name);
    if (it == source_cache_.end() || it->second.first != now) return std::nullopt;
    return it->second.second;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Guards generation_ alone. The stream and context state is guarded by the loop's lock, the
  // caches by cache_mutex_.
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;

  std::atomic<bool> watching_{false};
  std::atomic<uint64_t> changes_{0};  // changes the server has reported
  std::function<void()> change_hook_;  // touched only under the loop's lock
  std::mutex cache_mutex_;
  // The number is the value of changes_ when the question was asked; the entry holds only while
  // they are equal.
  std::optional<std::pair<uint64_t, std::optional<std::string>>> default_source_cache_;
  std::map<std::string, std::pair<uint64_t, std::vector<SourceInfo>>> source_cache_;
};

// Use runs in steps: create() makes an unconnected stream, the first play() connects it, and later
// pause() and play() calls cork and uncork it. The shared Connection keeps the loop and context
// alive until the stream is released.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> c, std::string source, DataCallback on_data, ErrorCallback on_error)
      : c_(std::move(c)), source_(std::move(source)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // With the lock held no callback is running, and once they are cleared none can start, so the
  // members may go. Since it takes that lock, the stream must not be destroyed from its own data
  // or error callback.
  ~PulseInputStream() override {
    if (!stream_) return;
    Locked l(c_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  std::expected<void, std::string> create(const InputConfig& config) {
    Locked l(c_->loop());
    spec_ = {PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    pa_channel_map map;
    // The channel map is built only after the sample spec proves valid, because `||` stops at the
    // first failure.
    if (!pa_sample_spec_valid(&spec_) || !pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT))
      return std::unexpected("unsupported stream format");
    stream_ = pa_stream_new(c_->ctx(), "recording", &spec_, &map);
    if (!stream_) return std::unexpected(std::string(pa_strerror(pa_context_errno(c_->ctx()))));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    return {};
  }

  // An unconnected stream is connected and waited for, a corked one is resumed, and one still
  // connecting or already running goes straight to the wait, which returns at once if it is ready.
  std::expected<void, std::string> play() override {
    bool resume = false;
    {
      Locked l(c_->loop());
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_UNCONNECTED) {
        pa_buffer_attr attr;
        // The value -1 leaves a setting to the server. Only fragsize is chosen, as tlength, prebuf
        // and minreq matter for playback alone.
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // At 48 kHz stereo, 10 ms is 480 frames of 8 bytes, so 3840 bytes.
        // PA_STREAM_ADJUST_LATENCY asks the server to fit the source's own latency to this size.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
          return std::unexpected(std::string(pa_strerror(pa_context_errno(c_->ctx()))));
      } else if (!PA_STREAM_IS_GOOD(state)) {
        return std::unexpected("the input stream has ended");
      } else {
        resume = pa_stream_is_corked(stream_) == 1;
      }
    }
    // Done outside the block above because cork() waits for an answer that needs the loop's lock
    // to be free.
    if (resume) return cork(false);
    bool settled = c_->wait([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    }, kOpTimeout);
    Locked l(c_->loop());
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    // A settled wait without a ready stream means the stream failed; an unsettled one means that
    // time ran out.
    return std::unexpected(settled ? std::string(pa_strerror(pa_context_errno(c_->ctx())))
                                   : std::string("the sound server did not answer"));
  }

  std::expected<void, std::string> pause() override {
    {
      Locked l(c_->loop());
      // A stream that was not started or has ended delivers nothing, so pausing it succeeds
      // without asking the server.
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return {};
    }
    return cork(true);
  }

  // Counts frames since the stream began, including those not yet delivered to on_data, so a
  // caller can tell how much is still to come. Empty means unknown, not zero.
  std::optional<uint64_t> frames_heard() override {
    // Asked at a stop, so the server gets little time to answer (a busy
    // machine's may take tens of milliseconds).
    struct Req {
      Connection* c;
      bool done = false;
    } req{c_.get()};
    bool answered = c_->run([&] {
      return pa_stream_update_timing_info(
          stream_,
          [](pa_stream*, int, void* u) {
            auto* r = static_cast<Req*>(u);
            r->done = true;
            r->c->notify();
          },
          &req);
    }, req.done, milliseconds(50));
    if (!answered) return std::nullopt;
    Locked l(c_->loop());
    const pa_timing_info* t = pa_stream_get_timing_info(stream_);
    if (!t || t->write_index_corrupt || t->write_index < 0) return std::nullopt;
    // What the server has queued for us, and what the source holds that it
    // has heard but not yet passed on.
    const size_t frame = pa_frame_size(&spec_);
    // For stereo float a frame is 8 bytes: a write index of 768000 gives 96000 frames, and 20000
    // µs in the source at 48 kHz adds 960, so 96960 in all.
    return static_cast<uint64_t>(t->write_index) / frame + pa_usec_to_bytes(t->source_usec, &spec_) / frame;
  }

  bool running() const override {
    Locked l(c_->loop());
    // The cork state is asked for only on a ready stream, and an error from that call is negative,
    // so it counts as not running.
    return c_->ready_locked() && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_corked(stream_) == 0;
  }

 private:
  // Never called with the loop's lock held: the answer comes on its thread.
  std::expected<void, std::string> cork(bool on) {
    struct Req {
      Connection* c;
      bool done = false;
      bool ok = false;
    } req{c_.get()};
    bool answered = c_->run([&] {
      return pa_stream_cork(stream_, on ? 1 : 0,
                            [](pa_stream*, int success, void* u) {
                              auto* r = static_cast<Req*>(u);
                              r->ok = success != 0;
                              r->done = true;
                              r->c->notify();
                            },
                            &req);
    }, req.done);
    if (!answered) return std::unexpected("the sound server did not answer");
    if (!req.ok) return std::unexpected("the sound server refused");
    return {};
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    // Only a failure is reported; an orderly end is not. on_error runs on the event thread with
    // the loop's lock held, so it must not call the stream's methods, which take that lock.
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->on_error_)
      self->on_error_(pa_strerror(pa_context_errno(self->c_->ctx())));
    self->c_->notify();
  }

  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseInputStream*>(u);
    const size_t frame = pa_frame_size(&self->spec_);
    // Empties the buffer, since several fragments may be waiting by the time this runs. Zero bytes
    // means nothing is left, and then there is nothing to drop.
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The count is in samples: 3840 bytes of stereo float are 480 frames, so 960.
      size_t samples = bytes / frame * self->spec_.channels;
      if (data) {
        self->on_data_(InputBuffer{data, samples});
      } else {  // a hole: what the server lost, as silence so later input keeps its place
        self->silence_.assign(samples, 0.0f);
        self->on_data_(InputBuffer{self->silence_.data(), samples});
      }
      // Needed for a hole as well, or the next peek would return the same one. It also invalidates
      // `data`, so on_data must have copied what it keeps.
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> c_;
  std::string source_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  // Kept as a member so its memory is reused from one hole to the next.
  std::vector<float> silence_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}

  std::expected<std::string, std::string> name() const override { return name_; }

  std::expected<InputConfig, std::string> default_input_config() const override {
    auto found = c_->sources(&name_);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected("device no longer available");
    InputConfig c;
    // One or two channels are recorded: a six-channel source gives 2, and a reported 0 becomes 1.
    c.channels = static_cast<uint16_t>(std::clamp<int>(found->front().channels, 1, 2));
    // The server converts; 48 kHz keeps the resampler and the noise
    // suppressor on their native rate.
    c.sample_rate = 48000;
    c.format = SampleFormat::F32;
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              DataCallback on_data,
                                                                              ErrorCallback on_error) override {
    // create() always asks the server for native floats and holes are filled with floats, so
    // another format would mislabel the data.
    if (config.format != SampleFormat::F32) return std::unexpected("sample format not supported");
    auto s = std::make_unique<PulseInputStream>(c_, name_, std::move(on_data), std::move(on_error));
    if (auto r = s->create(config); !r) return std::unexpected(r.error());
    return s;
  }

 private:
  std::shared_ptr<Connection> c_;
  std::string name_;
};

// Listeners of a host's input watch; they outlive any one connection.
struct InputListeners {
  std::mutex mutex;
  std::map<int, std::function<void()>> fns;
  // Ids are counted up and not reused, so a handle erases just its own entry.
  int next = 1;
};

// Unregisters its listener when destroyed. The weak reference lets a handle outlive the host, in
// which case there is nothing left to erase.
struct InputListenerHandle {
  std::weak_ptr<InputListeners> owner;
  int id = 0;
  ~InputListenerHandle() {
    if (auto l = owner.lock()) {
      std::lock_guard lock(l->mutex);
      l->fns.erase(id);
    }
  }
};

// Keeps what the server says about its default source current from one
// subscription on a connection. Its state and operations are touched only
// under the loop's lock; the destructor cancels what is still in flight, so
// no callback sees it afterwards.
class InputWatch {
 public:
  InputWatch(std::shared_ptr<Connection> c, std::shared_ptr<InputListeners> listeners)
      : c_(std::move(c)), listeners_(std::move(listeners)) {}

  // The hook goes first, so that no new query can start while the pending ones are cancelled.
  // Finished operations only need their reference released.
  ~InputWatch() {
    Locked l(c_->loop());
    c_->set_change_hook_locked(nullptr);
    for (pa_operation* op : ops_) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Subscribes and waits (bounded) for the first answer.
  void start() {
    {
      Locked l(c_->loop());
      if (!c_->ready_locked()) return;
      c_->set_change_hook_locked([this] { query_locked(); });
      query_locked();
    }
    c_->wait([&] { return present_.has_value() || !c_->ready_locked(); }, kOpTimeout);
  }

  const std::shared_ptr<Connection>& connection() const { return c_; }

  std::optional<bool> present() {
    Locked l(c_->loop());
    // With the connection lost the last answer no longer counts, so the result is unknown rather
    // than false.
    if (!c_->ready_locked()) return std::nullopt;
    return present_;
  }

 private:
  // Releases finished operations whenever another is added, which keeps the list short over a long
  // watch. A null operation, a request that could not be sent, is not stored.
  void track_locked(pa_operation* op) {
    std::erase_if(ops_, [](pa_operation* o) {
      if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(o);
      return true;
    });
    if (op) ops_.push_back(op);
  }

  // First link of a chain: the server names its default source in on_server, on_source checks that
  // this source exists, and settle_locked records the result. It runs at the start and again on
  // each change event.
  void query_locked() { track_locked(pa_context_get_server_info(c_->ctx(), &InputWatch::on_server, this)); }

  // Listeners hear only of a change from true to false or back; the first answer just wakes
  // start().
  void settle_locked(bool present) {
    const bool flipped = present_.has_value() && *present_ != present;
    present_ = present;
    c_->notify();
    if (!flipped) return;
    std::vector<std::function<void()>> fns;
    {
      // The functions are copied and called after this mutex is released, so a listener may drop
      // its handle without deadlocking on it. They run on the event thread under the loop's lock,
      // so they must not query the host, which takes that lock.
      std::lock_guard lock(listeners_->mutex);
      for (auto& [id, fn] : listeners_->fns) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
  }

  static void on_server(pa_context* ctx, const pa_server_info* i, void* u) {
    auto* self = static_cast<InputWatch*>(u);
    if (!i || !i->default_source_name || !*i->default_source_name) {
      self->settle_locked(false);
      return;
    }
    self->source_seen_ = false;
    self->track_locked(pa_context_get_source_info_by_name(ctx, i->default_source_name, &InputWatch::on_source, u));
  }

  // Replies to one request arrive together, so one flag serves every query.
  static void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* self = static_cast<InputWatch*>(u);
    if (eol == 0) {
      if (i) self->source_seen_ = true;
      return;
    }
    // Present needs both a normal end of the reply and a source in it; a named default that does
    // not exist ends with a negative eol and counts as absent.
    self->settle_locked(eol > 0 && self->source_seen_);
    self->source_seen_ = false;
  }

  std::shared_ptr<Connection> c_;
  std::shared_ptr<InputListeners> listeners_;
  std::vector<pa_operation*> ops_;
  std::optional<bool> present_;
  bool source_seen_ = false;
};

// Devices handed out keep the connection they were made with, so after a reconnect callers should
// ask for the device again.
class PulseHost final : public AudioHost {
 public:
  PulseHost(std::shared_ptr<Connection> c, milliseconds timeout) : conn_(std::move(c)), timeout_(timeout) {}

  std::shared_ptr<InputDevice> default_input_device() override {
    auto c = connection();
    if (!c) return nullptr;
    auto name = c->default_source();
    if (!name) return nullptr;
    return std::make_shared<PulseInputDevice>(c, *name);
  }

  std::expected<std::vector<std::shared_ptr<InputDevice>>, std::string> input_devices() override {
    auto c = connection();
    if (!c) return std::unexpected("the sound server is not running");
    auto found = c->sources(nullptr);
    if (!found) return std::unexpected(found.error());
    std::vector<std::shared_ptr<InputDevice>> out;
    for (auto& s : *found) out.push_back(std::make_shared<PulseInputDevice>(c, s.name));
    return out;
  }

  std::expected<std::shared_ptr<OutputDevice>, std::string> default_output_device() override {
    return portaudio_host()->default_output_device();
  }

  // Empty means unknown: no connection, or no answer yet.
  std::optional<bool> input_present() {
    auto w = input_watch();
    return w ? w->present() : std::nullopt;
  }

  // The listener is stored before the watch starts, so a change right after that is not missed.
  // Without a server it stays registered, and the watch of a later connection serves it.
  // Destroying the returned handle removes it.
  std::shared_ptr<void> watch_input(std::function<void()> listener) {
    auto handle = std::make_shared<InputListenerHandle>();
    {
      std::lock_guard lock(listeners_->mutex);
      handle->owner = listeners_;
      handle->id = listeners_->next++;
      listeners_->fns.emplace(handle->id, std::move(listener));
    }
    (void)input_watch();
    return handle;
  }

 private:
  // The watch on the current connection; a new connection gets a new one.
  std::shared_ptr<InputWatch> input_watch() {
    auto c = connection();
    if (!c) return nullptr;
    std::lock_guard lock(watch_mutex_);
    if (!watch_ || watch_->connection() != c) {
      watch_.reset();
      watch_ = std::make_shared<InputWatch>(c, listeners_);
      watch_->start();
    }
    return watch_;
  }

  // A server that restarted is connected to again; streams on the old
  // connection report that they have stopped.
  std::shared_ptr<Connection> connection() {
    std::lock_guard lock(mutex_);
    if (conn_ && conn_->ready()) return conn_;
    conn_.reset();
    if (auto c = Connection::open(timeout_))
      conn_ = std::move(*c);
    else
      log::warn("pulse_connection_failed", {{"error", c.error()}});
    return conn_;
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
  milliseconds timeout_;
  std::shared_ptr<InputListeners> listeners_ = std::make_shared<InputListeners>();
  std::mutex watch_mutex_;
  std::shared_ptr<InputWatch> watch_;
};

}  // namespace

// For a host of another kind the answer is unknown, and watch_pulse_input returns null, so callers
// can pass in whichever host they have.
std::optional<bool> pulse_input_present(AudioHost& host) {
  auto* pulse = dynamic_cast<PulseHost*>(&host);
  return pulse ? pulse->input_present() : std::nullopt;
}

std::shared_ptr<void> watch_pulse_input(AudioHost& host, std::function<void()> listener) {
  auto* pulse = dynamic_cast<PulseHost*>(&host);
  return pulse ? pulse->watch_input(std::move(listener)) : nullptr;
}

// Connects before making the host, so null tells the caller that no server can be used. The same
// timeout then limits each later reconnect.
std::shared_ptr<AudioHost> make_pulse_host(milliseconds connect_timeout) {
  auto c = Connection::open(connect_timeout);
  if (!c) {
    log::info("pulse_server_unavailable", {{"error", c.error()}});
    return nullptr;
  }
  return std::make_shared<PulseHost>(std::move(*c), connect_timeout);
}

}  // namespace murmex::audio
