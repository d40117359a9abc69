/*
 * Translates between the recognizer's binary frames and the rest of the program, without touching
 * a socket. Outgoing, build_corpus_context and build_request_json make the opening request, which
 * build_full_client_request frames, and build_audio_request puts samples behind the same kind of
 * prefix. Incoming, ResultInterpreter::on_binary unpacks a message with parse_server_frame, reads
 * its JSON with parse_recognition_result, reports through the callback and returns Stop once a
 * last result or a server error arrives. The interpreter keeps the last text, a response count and
 * the outcome between messages, so it must see one session's messages in order.
 */
#include "stt_engine/cloud/volcengine_protocol.h"

#include <unicode/utf8.h>

#include "logging/log.h"
#include "stt_engine/cloud/stream_common.h"
#include "utils/unicode.h"
#include "utils/json_input.h"

namespace murmex::cloud::volcengine {

using json = nlohmann::json;

namespace {

// Highest byte first, written by shifts so that the machine's own byte order doesn't matter.
void put_u32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Reads the order put_u32 writes. The cast to uint8_t comes first because a plain char of 0x80 or
// more could sign-extend and fill the upper bits. The caller must make sure that four bytes are
// there.
uint32_t get_u32(std::string_view m, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(m[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Four header bytes, a four-byte payload length, then the payload. The low half of 0x11 is the
// header size in four-byte units, as parse_server_frame reads it. A five-byte payload gives 13
// bytes, with 00 00 00 05 at offset 4.
std::string frame(uint8_t type_flags, uint8_t serial_compress, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  out += static_cast<char>(0x11);
  out += static_cast<char>(type_flags);
  out += static_cast<char>(serial_compress);
  out += '\0';
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

bool valid_utf8(std::string_view s) {
  int32_t i = 0, len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    // U8_NEXT advances i and makes c negative on an ill-formed or cut-off sequence. Empty text
    // passes.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string_view mode_name(VolcengineMode mode) {
  switch (mode) {
    case VolcengineMode::Async: return "Async";
    case VolcengineMode::Standard: return "Standard";
    case VolcengineMode::NoStream: return "NoStream";
  }
  // Reached just for a value outside the enumerators, which is treated as NoStream; mode_path does
  // the same.
  return "NoStream";
}

std::string_view mode_path(VolcengineMode mode) {
  switch (mode) {
    case VolcengineMode::Async: return "/api/v3/sauc/bigmodel_async";
    case VolcengineMode::Standard: return "/api/v3/sauc/bigmodel";
    case VolcengineMode::NoStream: return "/api/v3/sauc/bigmodel_nostream";
  }
  return "/api/v3/sauc/bigmodel_nostream";
}

std::string build_full_client_request(std::string_view json_text) { return frame(0x10, 0x10, json_text); }

std::string build_audio_request(std::span<const int16_t> samples, bool last) {
  // The 0x02 bit marks the last audio, the same bit parse_server_frame tests for its last flag.
  return frame(last ? 0x22 : 0x20, 0x00, pcm_le_bytes(samples));
}

// Ends the audio without more samples: the length field is 0 and the frame is eight bytes long.
std::string build_last_audio_request() { return frame(0x22, 0x00, {}); }

std::optional<ServerFrame> parse_server_frame(std::string_view m) {
  const size_t len = m.size();
  if (len < 8) return std::nullopt;
  const size_t hdr = (static_cast<uint8_t>(m[0]) & 0x0f) * 4;
  if (len < hdr + 4) return std::nullopt;
  const uint8_t flags = static_cast<uint8_t>(m[1]) & 0x0f;
  // The length field sits right after the header or four bytes further on, so both places are
  // scored by how well the value there fits the bytes behind it. Take 18 bytes with a 4-byte
  // header, 1 at offset 4 and 6 at offset 8: the first place has 10 bytes behind it and scores 1,
  // the second has exactly 6 and scores 3, so the payload starts at 12.
  size_t candidates[2] = {hdr, hdr + 4};
  const size_t count = (len < hdr + 8 && !(flags & 1)) ? 1 : 2;
  int best_score = 0;
  size_t best_off = 0, best_len = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t off = candidates[i];
    // Keeps get_u32 inside the message when it ends before the second place.
    if (len < off + 4) continue;
    uint64_t size = get_u32(m, off);
    uint64_t remaining = len - (off + 4);
    int score = 0;
    if (remaining == size && size != 0) score = 3;
    else if (remaining == 0 && size == 0) score = 2;
    else if (size != 0 && size < remaining) score = 1;
    // Strictly greater, so on a tie the place nearer the header wins.
    if (score > best_score) {
      best_score = score;
      best_off = off;
      best_len = static_cast<size_t>(std::min(size, remaining));
    }
  }
  // Neither place fits, for instance when the length exceeds the bytes received, as in a cut-off
  // frame.
  if (best_score == 0) return std::nullopt;
  return ServerFrame{m.substr(best_off + 4, best_len), (flags & 2) != 0};
}

std::optional<Recognition> parse_recognition_result(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("result");
  if (it == value.end()) return std::nullopt;
  const json* result = &*it;
  // The result may be an object or an array; from an array just the first element is read.
  if (result->is_array()) {
    if (result->empty()) return std::nullopt;
    result = &(*result)[0];
  }
  if (!result->is_object()) return std::nullopt;
  auto text = result->find("text");
  if (text == result->end() || !text->is_string()) return std::nullopt;
  Recognition r{text->get<std::string>(), false};
  // definite comes from the last utterance alone and stays false when the list is missing, empty
  // or of another shape. An empty text still counts as a result.
  if (auto u = result->find("utterances"); u != result->end() && u->is_array() && !u->empty()) {
    const json& lastu = u->back();
    if (lastu.is_object()) {
      auto d = lastu.find("definite");
      r.definite = d != lastu.end() && d->is_boolean() && d->get<bool>();
    }
  }
  return r;
}

std::string build_corpus_context(const SttContext& context) {
  std::vector<json> parts;
  if (context.terminology && !context.terminology->empty()) {
    json words = json::array();
    // Decoded to code points so that U+3001, three bytes in UTF-8, compares as one character.
    // flush trims and skips empty words, so "MRI, ;CT" gives MRI and CT.
    std::u32string all = unicode::decode(*context.terminology);
    std::u32string piece;
    auto flush = [&] {
      std::string t = unicode::trim(unicode::encode(piece));
      if (!t.empty()) words.push_back(json{{"word", t}});
      piece.clear();
    };
    for (char32_t c : all) {
      if (c == U',' || c == U'\u3001' || c == U';') flush();
      else piece += c;
    }
    // The last word has no separator behind it to trigger this.
    flush();
    if (!words.empty()) parts.push_back(json{{"hotwords", words}});
  }
  // "general" counts as no domain, and a subdomain is used just along with a domain: medical and
  // cardiology join as medical-cardiology before the fixed suffix.
  if (context.domain && !context.domain->empty() && *context.domain != "general") {
    std::string text = *context.domain;
    if (context.subdomain && !context.subdomain->empty() && *context.subdomain != "general")
      text += "-" + *context.subdomain;
    text += "领域专业术语识别";
    parts.push_back(json{{"context_type", "dialog_ctx"}, {"context_data", json::array({json{{"text", text}}})}});
  }
  if (context.context_text && !context.context_text->empty())
    parts.push_back(
        json{{"context_type", "dialog_ctx"}, {"context_data", json::array({json{{"text", *context.context_text}}})}});
  if (parts.empty()) return "";
  json merged = json::object();
  // The domain and the context text both bring a context_data array. Arrays under one key are
  // joined, domain first; other values are overwritten, which here touches just context_type, the
  // same string in both parts.
  for (auto& part : parts) {
    for (auto& [key, value] : part.items()) {
      auto existing = merged.find(key);
      if (existing != merged.end() && existing->is_array() && value.is_array()) {
        for (auto& v : value) existing->push_back(v);
      } else {
        merged[key] = value;
      }
    }
  }
  return merged.dump();
}

std::string build_request_json(std::string_view language, VolcengineMode mode, std::string_view corpus_context) {
  // Describes the bytes pcm_le_bytes makes, so the samples passed to build_audio_request must be
  // one channel at 16000 Hz.
  json audio = {{"bits", 16}, {"channel", 1}, {"codec", "raw"}, {"format", "pcm"}, {"rate", 16000}};
  // The language goes out in NoStream mode alone; in the other modes the argument has no effect.
  if (!language.empty() && mode == VolcengineMode::NoStream) audio["language"] = std::string(language);
  json request = {{"enable_ddc", false},
                  {"enable_itn", true},
                  {"enable_punc", true},
                  {"model_name", "bigmodel"},
                  {"result_type", "full"}};
  // The context is itself JSON text and is stored as a string, so its quotes are escaped again in
  // the dump.
  if (!corpus_context.empty()) request["corpus"] = json{{"context", std::string(corpus_context)}};
  json root = {{"audio", audio}, {"request", request}, {"user", {{"uid", "murmex_user"}}}};
  return root.dump();
}

ResultInterpreter::Step ResultInterpreter::on_binary(std::string_view message) {
  // Frames that can't be read give Continue, here and below, so one bad message doesn't end the
  // session. The size check also makes message[1] valid.
  if (message.size() < 4) return Step::Continue;
  const uint8_t type = static_cast<uint8_t>(message[1]) >> 4;
  if (type == kFullServerResponse) {
    auto f = parse_server_frame(message);
    if (!f) {
      log::warn("server_response_parse_failed", {{"provider", "volcengine"}});
      return Step::Continue;
    }
    // Checked before the count: responses_ covers payloads that are valid UTF-8, even if their
    // JSON then fails to parse.
    if (!valid_utf8(f->payload)) return Step::Continue;
    ++responses_;
    auto parsed = json_input::parse<json>(f->payload);
    if (!parsed) return Step::Continue;
    json value = std::move(*parsed);
    auto r = parse_recognition_result(value);
    if (!r) {
      // The payload may hold dictated text: its length only.
      log::warn("recognition_result_parse_failed", {{"provider", "volcengine"}, {"payload_len", f->payload.size()}});
      return Step::Continue;
    }
    // Either signal ends the session: the frame's own flag or is_last_package inside payload_msg.
    bool last = f->last;
    if (value.is_object()) {
      auto pm = value.find("payload_msg");
      if (pm != value.end() && pm->is_object()) {
        auto il = pm->find("is_last_package");
        if (il != pm->end() && il->is_boolean() && il->get<bool>()) last = true;
      }
    }
    // An unchanged text isn't reported again unless the message is the last, since the listener
    // must learn of the end even when the words stayed the same.
    if (r->text != last_text_ || last) {
      last_text_ = r->text;
      log::debug("transcription_result", {{"provider", "volcengine"},
                                          {"response_num", responses_},
                                          {"text_len", r->text.size()},
                                          {"definite", r->definite},
                                          {"last", last}});
      // Runs inside this call, so a slow callback holds up the return to the reader.
      if (callback_ && *callback_) (*callback_)(PartialResult{r->text, r->definite, last});
    }
    if (last) {
      log::info("final_result_received", {{"provider", "volcengine"}, {"text_len", r->text.size()}});
      // Moved last, after the callback and the log lines have used the text.
      final_ = std::move(r->text);
      return Step::Stop;
    }
    return Step::Continue;
  }
  if (type == kServerError) {
    auto f = parse_server_frame(message);
    if (!f) {
      log::warn("server_error_frame_parse_failed", {{"provider", "volcengine"}});
      return Step::Continue;
    }
    std::string error = valid_utf8(f->payload) ? std::string(f->payload) : std::string("Unknown error");
    log::error("server_error", {{"provider", "volcengine"}, {"error", error}});
    // The empty partial marked last tells the listener that the session is over; final_ is left as
    // it was.
    if (callback_ && *callback_) (*callback_)(PartialResult{"", false, true});
    server_error_ = true;
    return Step::Stop;
  }
  // Message types other than these two are skipped without ending the session.
  return Step::Continue;
}

}  // namespace murmex::cloud::volcengine
