// The cloud recognizers' stand-in: synchronous Beast, one thread per connection.
#include "support/ws_peer.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "support/loopback.h"

namespace murmex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Big-endian: 1000 is written as 00 00 03 e8.
void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Server frames with a sequence number between header and size.
std::string volc_frame(uint8_t type, bool last, const std::string& payload, uint32_t seq) {
  std::string f;
  f += '\x11';
  // The high half is the message type, the low half the flags: type 9 gives 0x93 for the last
  // frame and 0x91 before it. With the sequence number and size, 12 bytes come before the payload.
  f += static_cast<char>((type << 4) | (last ? 0x3 : 0x1));
  f += '\x10';
  f += '\0';
  put_u32(f, seq);
  put_u32(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

std::string volc_result(const std::string& text, bool definite) {
  return json{{"result", {{"text", text}, {"utterances", json::array({json{{"definite", definite}}})}}}}.dump();
}

// Computes the decoded length without decoding: 8 characters ending in "==" give 8 / 4 * 3 - 2 = 4
// bytes. Empty input gives 0.
size_t base64_size(const std::string& b64) {
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  return b64.size() / 4 * 3 - pad;
}

}  // namespace

// State shared by the connection threads and the test's thread. The mutex guards rec and pairs
// with stopped_cv; script, tls and ssl are set before the listener starts and only read
// afterwards, so they need no lock.
struct WsPeer::Impl {
  PeerScript script;
  bool tls;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ssl;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  PeerRecord rec;
  std::atomic<bool> stopping{false};
  std::unique_ptr<LoopbackListener> listener;

  // Keeps a connection open without reading from it until the destructor sets stopping.
  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    stopped_cv.wait(lock, [&] { return stopping.load(); });
  }
  // A pause that ends early when the peer stops, so a long final_delay does not hold up the
  // destructor.
  void sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    stopped_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  template <typename Ws>
  void serve(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read by hand from the layer below the WebSocket. That makes its
    // target and headers available for the record and lets the peer refuse with a plain HTTP
    // status before any WebSocket exists; ws.accept(req) later completes the handshake from the
    // same request.
    http::read(ws.next_layer(), buffer, req);
    {
      std::lock_guard lock(mutex);
      ++rec.connections;
      rec.target = std::string(req.target());
      // Target and headers describe the latest connection only, while the counters, texts and
      // end_of_audio carry over from one connection to the next.
      rec.headers.clear();
      for (const auto& f : req) rec.headers[std::string(f.name_string())] = std::string(f.value());
    }
    if (script.reject_status) {
      http::response<http::string_body> res{static_cast<http::status>(script.reject_status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "rejected";
      res.prepare_payload();
      http::write(ws.next_layer(), res);
      return;
    }
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      if (script.protocol == PeerProtocol::Volcengine) res.set("X-Tt-Logid", "test-logid");
    }));
    ws.accept(req);

    // Incremented before each result frame, so the first one carries 2.
    uint32_t seq = 1;
    size_t partial_index = 0;
    auto send_binary = [&](const std::string& bytes) {
      ws.binary(true);
      ws.write(asio::buffer(bytes));
    };
    auto send_text = [&](const std::string& text) {
      ws.text(true);
      ws.write(asio::buffer(text));
    };
    // Does no bounds check: the caller must first see that partial_index is below the number of
    // partials.
    auto next_partial = [&]() -> std::string { return script.partials[partial_index++]; };
    if (script.garbage_frames) {
      send_binary("ab");
      // The length is given because the bytes include a zero, where a plain C string would end.
      send_binary(std::string("\x11\x90\x10\x00\xff\xff\xff\xff", 8));
      send_text("not json {");
      send_text(R"({"no_type":1})");
      // Nested far past any real message.
      send_text(std::string(200000, '[') + std::string(200000, ']'));
    }
    if (script.wrong_size_frame && script.protocol == PeerProtocol::Volcengine) {
      // The frame announces 1000 bytes but carries the 27 of the JSON text, so a client that
      // relies on the size field would read past the end.
      std::string f("\x11\x90\x10\x00", 4);
      put_u32(f, 1000);
      send_binary(f + R"({"result":{"text":"bogus"}})");
    }
    bool first_binary = true;
    // Reads one message at a time and reduces each protocol to two facts, audio or end, so the
    // scripted behavior below is shared by all of them. The loop ends by a return or by an
    // exception from the stream.
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg);
      std::string data = beast::buffers_to_string(msg.data());
      // Messages are still read and dropped, so the client's writes go through but it gets no
      // answer. stop_reading below is the opposite case, where the writes back up.
      if (script.stall_after_handshake) continue;
      bool audio = false, end = false;
      std::string end_kind;
      if (script.protocol == PeerProtocol::Volcengine) {
        // Client frames have no sequence number: a 4-byte header and a 4-byte size, with the
        // payload from offset 8. Anything shorter is ignored.
        if (!ws.got_binary() || data.size() < 8) continue;
        uint8_t type = static_cast<uint8_t>(data[1]) >> 4, flags = static_cast<uint8_t>(data[1]) & 0xf;
        // Only the very first binary message can be the configuration (type 1). Type 2 is audio,
        // and flag bit 2 marks its last frame, which ends the stream and is not counted in
        // audio_bytes.
        if (first_binary && type == 1) {
          std::lock_guard lock(mutex);
          rec.texts.push_back(data.substr(8));
        } else if (type == 2 && (flags & 2)) {
          end = true;
        } else if (type == 2) {
          audio = true;
          std::lock_guard lock(mutex);
          rec.audio_bytes += data.size() - 8;
        }
        first_binary = false;
      } else {
        // With exceptions off, bad JSON gives a discarded value. The text is recorded before that
        // check, so a test can see malformed messages too. Valid JSON that is not an object makes
        // value() throw, which ends the connection in session().
        json v = json::parse(data, nullptr, false);
        {
          std::lock_guard lock(mutex);
          rec.texts.push_back(data);
        }
        if (v.is_discarded()) continue;
        if (script.protocol == PeerProtocol::Aliyun) {
          std::string type = v.value("type", "");
          if (type == "session.update" && !script.skip_session_ack) {
            send_text(R"({"type":"session.created"})");
            send_text(R"({"type":"session.updated"})");
          } else if (type == "input_audio_buffer.append") {
            audio = true;
            std::lock_guard lock(mutex);
            rec.audio_bytes += base64_size(v.value("audio", ""));
          } else if (type == "session.finish") {
            end = true;
          }
        } else {
          if (v.value("message_type", "") != "input_audio_chunk") continue;
          // A committing chunk only signals the end; audio it carries is not added to audio_bytes.
          if (v.value("commit", false)) {
            end = true;
          } else {
            audio = true;
            std::lock_guard lock(mutex);
            rec.audio_bytes += base64_size(v.value("audio_base_64", ""));
          }
        }
      }
      if (audio) {
        int count;
        {
          std::lock_guard lock(mutex);
          // The count runs across all connections of this peer. With close_after_audio at 3, a
          // client that reconnects after the close sends message 4 and is closed again at once.
          count = ++rec.audio_messages;
        }
        // The thread stays here with the socket open, so unread data fills the small receive
        // buffer and the client's writes begin to block.
        if (script.stop_reading) {
          wait_until_stopped();
          return;
        }
        if (script.close_after_audio > 0 && count >= script.close_after_audio) {
          ws.close(websocket::close_code::going_away);
          return;
        }
        // With partial_every at 2 and two partials, they go out after audio messages 2 and 4, and
        // later audio gets none. partial_index starts at 0 again for each connection.
        if (script.partial_every > 0 && count % script.partial_every == 0 && partial_index < script.partials.size()) {
          std::string p = next_partial();
          if (script.protocol == PeerProtocol::Volcengine) send_binary(volc_frame(9, false, volc_result(p, false), ++seq));
          else if (script.protocol == PeerProtocol::Aliyun)
            send_text(json{{"type", "conversation.item.input_audio_transcription.text"}, {"text", p}, {"stash", ""}}.dump());
          else send_text(json{{"message_type", "partial_transcript"}, {"text", p}}.dump());
        }
      }
      if (!end) continue;
      {
        // Set before any scripted close, error or delay, so a test can tell that the client
        // finished sending even when no final text follows.
        std::lock_guard lock(mutex);
        rec.end_of_audio = true;
      }
      if (script.close_before_final) {
        ws.close(websocket::close_code::normal);
        return;
      }
      if (!script.server_error.empty()) {
        if (script.protocol == PeerProtocol::Volcengine) send_binary(volc_frame(15, false, script.server_error, 0));
        else if (script.protocol == PeerProtocol::Aliyun)
          send_text(json{{"type", "error"},
                         {"error", {{"code", "internal_error"}, {"type", "server_error"}, {"message", script.server_error}}}}
                        .dump());
        else send_text(json{{"message_type", "error"}, {"error", script.server_error}}.dump());
        // The connection is held open after the error, so the client has to act on the message
        // itself and not on a close that follows it.
        wait_until_stopped();
        return;
      }
      if (script.final_delay.count() > 0) sleep_for(script.final_delay);
      // Volcengine marks the final text by a flag in the frame, Aliyun sends a separate
      // session.finished after it, and the remaining protocol has a message type of its own for
      // it.
      if (script.protocol == PeerProtocol::Volcengine) {
        send_binary(volc_frame(9, true, volc_result(script.final_text, true), ++seq));
      } else if (script.protocol == PeerProtocol::Aliyun) {
        send_text(json{{"type", "conversation.item.input_audio_transcription.completed"}, {"transcript", script.final_text}}
                      .dump());
        send_text(R"({"type":"session.finished"})");
      } else {
        send_text(json{{"message_type", "committed_transcript"}, {"text", script.final_text}}.dump());
      }
      // Wait for the client's close.
      for (;;) {
        beast::flat_buffer rest;
        // The client's close surfaces as an exception from read, which leaves serve() and is
        // caught in session().
        ws.read(rest);
      }
    }
  }

  // Runs a connection from start to end. Exceptions stop here because a disconnect is a normal way
  // for a session to finish, and one that escaped a thread would end the test program.
  void session(int fd) {
    try {
      // The listener keeps its descriptor (and closes it); the stream owns a copy.
      tcp::socket socket(io);
      socket.assign(tcp::v4(), ::dup(fd));
      if (tls) {
        // The TLS handshake has to be complete before serve() reads the HTTP request through this
        // layer.
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *ssl);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        serve(ws);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        serve(ws);
      }
    } catch (const std::exception&) {
      // The client went away or the peer is stopping.
    }
  }
};

WsPeer::WsPeer(PeerScript script, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->tls = tls;
  if (tls) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    std::filesystem::path dir = std::filesystem::path(MURMEX_TEST_DATA_DIR) / "cloud";
    impl_->ssl->use_certificate_chain_file((dir / "server.pem").string());
    impl_->ssl->use_private_key_file((dir / "server.key").string(), asio::ssl::context::pem);
  }
  // Small buffers make a client that keeps writing block soon.
  impl_->listener = std::make_unique<LoopbackListener>(64, impl_->script.stop_reading ? 4096 : 0);
  // Started last, since a connection may arrive at once and reads script and ssl without a lock.
  // The raw pointer stays valid because Impl lives on the heap and the destructor stops the
  // listener before releasing it.
  impl_->listener->start([impl = impl_.get()](int fd) { impl->session(fd); });
}

WsPeer::~WsPeer() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's check of stopping and its
    // sleep, where the notification would otherwise be lost. Waiters are woken before the listener
    // is stopped, so no session thread stays parked on stopped_cv.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  impl_->listener->stop(true);
}

uint16_t WsPeer::port() const { return impl_->listener->port(); }

std::string WsPeer::url(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

// Returns a copy made under the lock, so a test can poll it while connection threads keep writing.
PeerRecord WsPeer::record() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rec;
}

std::filesystem::path WsPeer::ca_file() { return std::filesystem::path(MURMEX_TEST_DATA_DIR) / "cloud" / "ca.pem"; }

}  // namespace murmex::test
