// A stand-in for llama-server, for tests and benchmarks: the same command line
// (--model/--alias/--host/--port), the same endpoints (/health, /v1/models,
// /v1/chat/completions with and without SSE streaming), busy (503) until a
// start-up delay has passed, and scripted answers and faults.
//
// The script is a JSON file named by LLAMA_STAND_IN_SCRIPT, read again for
// every request so a test can change it between requests:
//   ready_delay_ms   answer 503 "Loading model" until then
//   answer           the reply text (default: "<alias> polished")
//   answer_repeat    the answer is `answer` this many times over: a huge
//                    answer without a huge script, which every request reads
//   pieces           the streamed pieces (default: answer split in 4)
//   piece_delay_ms   pause before each streamed piece
//   timings          object sent as "timings" (last chunk / whole answer)
//   status           answer chat requests with this HTTP status
//   fault            "cut" (close after the first piece), "garbage" (a
//                    non-JSON data line), "partial" (last line without line
//                    feed, then close), "stall" (stall_ms before any byte),
//                    "stall_mid" (stall_ms after the first piece),
//                    "no_length" (plain answer without Content-Length, closed)
//                    The "partial" last line still ends the body cleanly.
//   stall_ms         how long a stall lasts
//   exit_after_ms    the server exits by itself after this long
//   record           append one JSON line per chat request (headers, body)
//   launch_log       append one JSON line per start (pid, argv)
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_alias = "model";
std::string g_model_path;
Clock::time_point g_started;

Json script() {
  const char* path = std::getenv("LLAMA_STAND_IN_SCRIPT");
  if (!path || !*path) return Json::object();
  std::ifstream in(path);
  if (!in) return Json::object();
  try {
    return Json::parse(in);
  } catch (...) {
    return Json::object();
  }
}

int64_t get_int(const Json& s, const char* key, int64_t fallback = 0) {
  auto it = s.find(key);
  return it != s.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::string get_str(const Json& s, const char* key, std::string fallback = "") {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void append_line(const std::string& path, const Json& j) {
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << j.dump() << "\n";
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void write_all(tcp::socket& s, const std::string& data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data), ec);
}

void respond(tcp::socket& s, int status, const std::string& body, const std::string& type = "application/json") {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << " " << reason(status) << "\r\nContent-Type: " << type
      << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
      << body;
  write_all(s, out.str());
}

bool loading(const Json& s) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_started).count();
  return since < get_int(s, "ready_delay_ms");
}

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<std::string> pieces_of(const Json& s, const std::string& answer) {
  std::vector<std::string> pieces;
  if (auto it = s.find("pieces"); it != s.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_string()) pieces.push_back(p.get<std::string>());
    return pieces;
  }
  // Split on character boundaries (never inside a UTF-8 sequence).
  size_t n = 4, step = std::max<size_t>(1, answer.size() / n), i = 0;
  while (i < answer.size()) {
    size_t j = std::min(answer.size(), i + step);
    while (j < answer.size() && (static_cast<unsigned char>(answer[j]) & 0xC0) == 0x80) ++j;
    pieces.push_back(answer.substr(i, j - i));
    i = j;
  }
  return pieces;
}

Json chunk(const std::string& piece) {
  return {{"object", "chat.completion.chunk"},
          {"model", g_alias},
          {"choices", Json::array({{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}})}};
}

void chat(tcp::socket& sock, const std::map<std::string, std::string>& headers, const std::string& body, const Json& s) {
  Json request = Json::parse(body, nullptr, false);
  append_line(get_str(s, "record"), {{"headers", headers}, {"body", request.is_discarded() ? Json(body) : request}});
  if (loading(s)) return respond(sock, 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  if (request.is_discarded() || !request.is_object())
    return respond(sock, 400, R"({"error":{"code":400,"message":"invalid JSON","type":"invalid_request_error"}})");
  if (int status = static_cast<int>(get_int(s, "status", 200)); status != 200)
    return respond(sock, status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"scripted"}})");
  const std::string fault = get_str(s, "fault");
  if (fault == "stall") sleep_ms(get_int(s, "stall_ms", 60000));
  std::string answer = get_str(s, "answer", g_alias + " polished");
  if (int64_t times = get_int(s, "answer_repeat", 1); times > 1) {
    std::string one = std::move(answer);
    answer.reserve(one.size() * static_cast<size_t>(times));
    for (int64_t i = 0; i < times; ++i) answer += one;
  }
  Json timings = s.contains("timings") ? s["timings"] : Json{{"prompt_ms", 3.5}, {"predicted_ms", 7.25}};
  bool stream = request.value("stream", false);
  if (!stream) {
    Json reply = {{"object", "chat.completion"},
                  {"model", g_alias},
                  {"choices", Json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", answer}}},
                                            {"finish_reason", "stop"}}})},
                  {"timings", timings}};
    if (fault == "no_length") {
      write_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + reply.dump());
      return;
    }
    return respond(sock, 200, reply.dump());
  }
  // Streamed answers use chunked encoding, as llama-server does, so a cut
  // connection is told apart from the end of the body.
  write_all(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  auto send_chunk = [&](const std::string& data) {
    std::ostringstream c;
    c << std::hex << data.size() << "\r\n" << data << "\r\n";
    write_all(sock, c.str());
  };
  auto pieces = pieces_of(s, answer);
  for (size_t i = 0; i < pieces.size(); ++i) {
    sleep_ms(get_int(s, "piece_delay_ms"));
    send_chunk("data: " + chunk(pieces[i]).dump() + "\n\n");
    if (i == 0 && fault == "cut") return;
    if (i == 0 && fault == "stall_mid") sleep_ms(get_int(s, "stall_ms", 60000));
    if (i == 0 && fault == "garbage") send_chunk("data: {not json\n\n");
  }
  Json last = {{"object", "chat.completion.chunk"},
               {"model", g_alias},
               {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})},
               {"timings", timings}};
  if (fault == "partial")
    send_chunk("data: " + last.dump());
  else
    send_chunk("data: " + last.dump() + "\n\ndata: [DONE]\n\n");
  write_all(sock, "0\r\n\r\n");
}

void serve(tcp::socket sock) {
  boost::system::error_code ec;
  asio::streambuf buf;
  size_t header_end = asio::read_until(sock, buf, "\r\n\r\n", ec);
  if (ec) return;
  std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::string head = data.substr(0, header_end);
  std::istringstream lines(head);
  std::string method, target, version;
  lines >> method >> target >> version;
  std::map<std::string, std::string> headers;
  std::string line;
  std::getline(lines, line);
  size_t content_length = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    value.erase(0, value.find_first_not_of(' '));
    headers[name] = value;
    if (name == "content-length") content_length = std::stoul(value);
  }
  std::string body = data.substr(header_end);
  if (body.size() < content_length) {
    std::string rest(content_length - body.size(), '\0');
    asio::read(sock, asio::buffer(rest), ec);
    if (ec) return;
    body += rest;
  }
  Json s = script();
  if (method == "GET" && target == "/health") {
    if (loading(s)) return respond(sock, 503, R"({"error":{"code":503,"message":"Loading model"}})");
    return respond(sock, 200, R"({"status":"ok"})");
  }
  if (method == "GET" && (target == "/v1/models" || target == "/models")) {
    if (loading(s)) return respond(sock, 503, R"({"error":{"code":503,"message":"Loading model"}})");
    Json models = {{"object", "list"}, {"data", Json::array({{{"id", g_alias}, {"object", "model"}, {"owned_by", "llamacpp"}}})}};
    return respond(sock, 200, models.dump());
  }
  if (method == "POST" && (target == "/v1/chat/completions" || target == "/chat/completions"))
    return chat(sock, headers, body, s);
  respond(sock, 404, R"({"error":{"code":404,"message":"File Not Found"}})");
}

}  // namespace

int main(int argc, char** argv) {
  g_started = Clock::now();
  std::string host = "127.0.0.1";
  int port = 8080;
  Json argv_json = Json::array();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    argv_json.push_back(a);
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--model" || a == "-m") {
      g_model_path = next();
      argv_json.push_back(g_model_path);
    } else if (a == "--alias" || a == "--model_alias") {
      g_alias = next();
      argv_json.push_back(g_alias);
    } else if (a == "--host") {
      host = next();
      argv_json.push_back(host);
    } else if (a == "--port") {
      std::string p = next();
      argv_json.push_back(p);
      port = std::atoi(p.c_str());
    }
  }
  Json s = script();
  append_line(get_str(s, "launch_log"), {{"pid", static_cast<int64_t>(getpid())}, {"argv", argv_json}});
  if (!g_model_path.empty() && access(g_model_path.c_str(), R_OK) != 0) {
    std::cerr << "failed to open model " << g_model_path << "\n";
    return 1;
  }
  if (int64_t exit_after = get_int(s, "exit_after_ms"); exit_after > 0) {
    std::thread([exit_after] {
      sleep_ms(exit_after);
      std::_Exit(3);
    }).detach();
  }
  try {
    asio::io_context io;
    // Tests reserve the port beforehand (bound, not listening) with SO_REUSEPORT.
    const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
    tcp::acceptor acceptor(io, endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    for (;;) {
      tcp::socket sock(io);
      acceptor.accept(sock);
      sock.set_option(tcp::no_delay(true));
      std::thread([s = std::move(sock)]() mutable { serve(std::move(s)); }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "llama-stand-in: " << e.what() << "\n";
    return 1;
  }
}
