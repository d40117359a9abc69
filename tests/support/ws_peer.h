#pragma once
// A local stand-in for the three cloud recognizers: a WebSocket server on
// 127.0.0.1 (plain or TLS with the test certificate in tests/data/cloud) that
// speaks one provider's protocol on a script, faults included.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace murmex::test {

enum class PeerProtocol { Volcengine, Aliyun, ElevenLabs };

struct PeerScript {
  PeerProtocol protocol = PeerProtocol::Volcengine;
  std::vector<std::string> partials = {"hello", "hello world"};
  std::string final_text = "hello world.";
  // A partial goes out after every this many audio messages.
  int partial_every = 3;
  std::chrono::milliseconds final_delay{0};
  int reject_status = 0;              // answer the upgrade with this HTTP status
  bool stall_after_handshake = false;  // read everything, answer nothing
  bool close_before_final = false;     // close when the end of audio arrives
  bool garbage_frames = false;         // send undecodable messages before results
  bool wrong_size_frame = false;       // a result frame whose size field lies
  bool stop_reading = false;           // stop reading after the first audio message
  bool skip_session_ack = false;       // Aliyun: never acknowledge session.update
  int close_after_audio = 0;           // > 0: close the connection after this many audio messages
  std::string server_error;            // non-empty: answer the end of audio with this error
};

struct PeerRecord {
  std::string target;  // path and query of the upgrade request
  std::map<std::string, std::string> headers;
  int connections = 0;
  int audio_messages = 0;
  size_t audio_bytes = 0;
  std::vector<std::string> texts;    // text messages and the Volcengine request JSON
  bool end_of_audio = false;
};

class WsPeer {
 public:
  WsPeer(PeerScript script, bool tls);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t port() const;
  // ws(s)://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/") const;
  PeerRecord record() const;
  // The certificate authority that signed the peer's certificate.
  static std::filesystem::path ca_file();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmex::test
