// The only translation unit that compiles Boost.Beast for the cloud clients.
#include "stt_engine/cloud/ws_client.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "logging/log.h"
#include "utils/runtime.h"

namespace murmex::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
// Makes each operation return its error code as the first tuple element instead of throwing, so
// failures are handled where they happen.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A cloud recognizer's messages are small; anything bigger is a broken peer.
constexpr size_t kMaxMessageBytes = 1 << 20;

namespace {

// Guards the path behind extra_ca(), which may be set on one thread while a connection is opened
// on another.
std::mutex g_ca_mutex;
std::atomic<int64_t> g_read_failure_delay_ms{0};
// The environment variable is read once, on first use; later changes to it have no effect. An
// empty value counts as unset.
std::optional<std::filesystem::path>& extra_ca() {
  static std::optional<std::filesystem::path> path = [] {
    std::optional<std::filesystem::path> p;
    if (const char* env = std::getenv("MURMEX_CLOUD_CA_FILE"); env && *env) p = env;
    return p;
  }();
  return path;
}

// The characters an HTTP header name may hold. Comparing ASCII ranges directly keeps the locale
// out of it.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// An aborted operation gets a fixed text, because the system's own message for it differs between
// platforms.
std::string describe(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return "operation aborted";
  return ec.message();
}

}  // namespace

// Applies to TLS connections opened afterwards. Passing nullopt also drops a path that came from
// the environment.
void set_extra_ca_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_ca_mutex);
  extra_ca() = std::move(path);
}

void set_read_failure_delay_for_tests(std::chrono::milliseconds delay) { g_read_failure_delay_ms = delay.count(); }

std::expected<ParsedUrl, std::string> parse_ws_url(std::string_view url) {
  // Keeps blanks and line breaks out of the request line and the Host header built from these
  // parts. Bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::unexpected("URL holds a blank or control character");
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected("URL scheme is not ws or wss");
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // A fragment has no meaning for the server, so it is cut from the target.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("URL holds user information");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("URL host is malformed");
    // The brackets are dropped, because the resolver takes the bare address: "[::1]:9000" gives
    // "::1" and "9000".
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("URL host is malformed");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("URL has no host");
  // An empty port, as in "host:", is accepted and falls back to the scheme's default.
  if (!port.empty()) {
    // The order counts: length and digits are checked first, so stoul can neither throw nor
    // overflow. "65535" passes; "0" and "65536" do not.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
      return std::unexpected("URL port is invalid");
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.target = tail.empty() ? "/" : (tail[0] == '?' ? "/" + std::string(tail) : std::string(tail));
  return out;
}

// Returns the reason for refusal, or nullopt when the header can be sent.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return "Invalid header name";
  // A line break inside a value would begin another header on the wire. A tab is allowed.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "Header " + std::string(name) + " holds a control character";
  return std::nullopt;
}

// Holds the socket and its state. The coroutines run on the strand, so plain members need no lock;
// timers take a shared_ptr to keep the object alive until they fire or are cancelled.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  Strand strand;
  // Stays monostate until open() picks the plain or the TLS stream; send, read and close test for
  // that.
  std::variant<std::monostate, PlainWs, TlsWs> stream;
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  // The server's answer to the handshake, kept for the status of a refused upgrade and for
  // response_header().
  http::response<http::string_body> response;
  std::chrono::milliseconds write_timeout{10000};
  // Beast allows one write at a time on a stream. This flag and the queue below form a lock that
  // suspends the coroutine rather than the thread.
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  beast::flat_buffer read_buffer;
  // Goes from false to true once and is not reset, so a closed connection cannot be opened again.
  std::atomic<bool> closed{false};

  explicit Impl(Strand s) : strand(std::move(s)) {}

  tcp::socket* socket() {
    if (auto* p = std::get_if<PlainWs>(&stream)) return &beast::get_lowest_layer(*p).socket();
    if (auto* t = std::get_if<TlsWs>(&stream)) return &beast::get_lowest_layer(*t).socket();
    return nullptr;
  }
  // Drops the socket without a closing handshake, which makes pending operations fail. A repeated
  // call does no harm, as errors are ignored.
  void shutdown_socket() {
    closed = true;
    if (auto* s = socket()) {
      beast::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }

  // Closes the socket when the limit passes before `done` is set.
  void arm_watchdog(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds limit,
                    std::shared_ptr<tcp::resolver> resolver = nullptr) {
    timer->expires_after(limit);
    // The handler holds self, so the object outlives the wait. A cancelled timer reports an error
    // and leaves the socket alone.
    timer->async_wait([self = shared_from_this(), resolver](beast::error_code ec) {
      if (ec) return;
      // During the DNS lookup there is no socket to close yet, so the lookup itself has to be
      // cancelled.
      if (resolver) resolver->cancel();
      self->shutdown_socket();
    });
  }

  // Waiters are served in order of arrival. Whoever returns from here owns the lock and must call
  // unlock_writes on every way out.
  asio::awaitable<void> lock_writes() {
    if (!writing) {
      writing = true;
      co_return;
    }
    // This timer is not meant to expire; cancelling it is the wake-up signal.
    auto waiter = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    write_waiters.push_back(waiter);
    co_await waiter->async_wait(kTuple);  // woken by cancel: the lock passes to us
  }
  void unlock_writes() {
    if (write_waiters.empty()) {
      writing = false;
      return;
    }
    auto next = write_waiters.front();
    write_waiters.pop_front();
    // writing stays true during the handover, so a caller arriving before the waiter resumes joins
    // the queue instead of slipping in.
    next->cancel();
  }

  template <typename Stream>
  asio::awaitable<beast::error_code> handshake(Stream& s, const ParsedUrl& url, const WsRequest& request) {
    // Keeps a reference to request, which lives in open()'s frame and so lasts through the
    // handshake. A caller's own User-Agent header replaces the one set first.
    s.set_option(ws::stream_base::decorator([&request](ws::request_type& req) {
      req.set(http::field::user_agent, "murmex");
      for (const auto& [name, value] : request.headers) req.set(name, value);
    }));
    s.read_message_max(kMaxMessageBytes);
    // Sends each message as a single frame instead of splitting it at the write buffer's size.
    s.auto_fragment(false);
    std::string host = url.host;
    // The Host header names the port just when it is not the scheme's default: wss on 8443 gives
    // "host:8443", wss on 443 gives "host".
    if ((url.tls && url.port != "443") || (!url.tls && url.port != "80")) host += ":" + url.port;
    auto [ec] = co_await s.async_handshake(response, host, url.target, kTuple);
    co_return ec;
  }

  // Goes through lookup, TCP connect, optional TLS and the WebSocket upgrade. Each failure closes
  // the socket and names its stage.
  asio::awaitable<std::expected<void, WsConnectError>> open(ParsedUrl url, WsRequest request) {
    auto resolver = std::make_shared<tcp::resolver>(strand);
    auto watchdog = std::make_shared<asio::steady_timer>(strand);
    // One deadline covers all the stages together, not each one separately.
    arm_watchdog(watchdog, request.connect_timeout, resolver);
    auto fail = [&](std::string stage, const beast::error_code& ec) -> std::expected<void, WsConnectError> {
      // When the watchdog closes the socket, the pending operation just reports an abort, so the
      // clock decides whether to call it a timeout.
      bool timed_out = watchdog->expiry() <= asio::steady_timer::clock_type::now();
      watchdog->cancel();
      shutdown_socket();
      return std::unexpected(WsConnectError{timed_out ? stage + ": connection timed out" : stage + ": " + describe(ec)});
    };

    auto [rec, endpoints] = co_await resolver->async_resolve(url.host, url.port, kTuple);
    if (rec) co_return fail("DNS lookup failed", rec);

    if (url.tls) {
      ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl_ctx->set_default_verify_paths();
      std::optional<std::filesystem::path> ca;
      {
        // Copies the path and releases the lock before the file is read.
        std::lock_guard lock(g_ca_mutex);
        ca = extra_ca();
      }
      if (ca) {
        beast::error_code ec;
        ssl_ctx->load_verify_file(ca->string(), ec);
        // An unusable file is logged and the connection goes on with the default roots alone.
        if (ec) log::warn("cloud_ca_file_unusable", {{"error", ec.message()}});
      }
      ssl_ctx->set_verify_mode(asio::ssl::verify_peer);
      stream.emplace<TlsWs>(strand, *ssl_ctx);
    } else {
      stream.emplace<PlainWs>(strand);
    }
    // If the watchdog fired before a stream existed, there was no socket to close and this flag is
    // the one trace of it.
    if (closed) co_return fail("Connection failed", asio::error::operation_aborted);

    auto& lowest = url.tls ? beast::get_lowest_layer(std::get<TlsWs>(stream))
                           : beast::get_lowest_layer(std::get<PlainWs>(stream));
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kTuple);
    (void)ep;
    if (cec) co_return fail("Connection failed", cec);
    beast::error_code nodelay_ec;
    // Sends small audio frames at once instead of gathering them. A failure here costs just delay,
    // so it is ignored.
    lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);

    beast::error_code hec;
    if (url.tls) {
      auto& s = std::get<TlsWs>(stream);
      // Checking the certificate chain does not tie it to this server; the callback also compares
      // the host name.
      s.next_layer().set_verify_callback(asio::ssl::host_name_verification(url.host));
      // Tells the server which host is wanted, so one that serves several names can pick the
      // matching certificate.
      if (!SSL_set_tlsext_host_name(s.next_layer().native_handle(), url.host.c_str()))
        co_return fail("TLS failed", beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      auto [tec] = co_await s.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
      if (tec) co_return fail("TLS handshake failed", tec);
      hec = co_await handshake(s, url, request);
    } else {
      hec = co_await handshake(std::get<PlainWs>(stream), url, request);
    }
    if (hec) {
      // The server answered but refused the upgrade. This is the path that fills http_status,
      // which lets callers tell a 401 or 403 from a network failure.
      if (hec == ws::error::upgrade_declined && response.result_int() != 0 && response.result_int() != 101) {
        watchdog->cancel();
        shutdown_socket();
        WsConnectError e;
        e.http_status = static_cast<int>(response.result_int());
        e.text = "HTTP error: " + std::to_string(e.http_status) + " " + std::string(response.reason());
        co_return std::unexpected(std::move(e));
      }
      co_return fail("WebSocket handshake failed", hec);
    }
    watchdog->cancel();
    // The watchdog may have fired just before it was cancelled, so a finished handshake does not
    // prove that the socket is still open.
    if (closed) co_return fail("Connection failed", asio::error::operation_aborted);
    co_return std::expected<void, WsConnectError>{};
  }

  // Takes data by value, so the bytes stay in the coroutine's frame until the write is done.
  asio::awaitable<std::expected<void, std::string>> send(std::string data, bool text) {
    // The closed flag is tested after the lock is won, since the connection may close during the
    // wait.
    co_await lock_writes();
    if (closed || std::holds_alternative<std::monostate>(stream)) {
      unlock_writes();
      co_return std::unexpected(std::string("connection is closed"));
    }
    auto watchdog = std::make_shared<asio::steady_timer>(strand);
    // Started once the lock is held, so time spent in the queue does not count against the write
    // limit.
    arm_watchdog(watchdog, write_timeout);
    beast::error_code ec;
    auto write = [&](auto& s) -> asio::awaitable<void> {
      // A setting of the whole stream, not of one message, so it has to be made under the write
      // lock.
      s.text(text);
      auto [e, n] = co_await s.async_write(asio::buffer(data), kTuple);
      (void)n;
      ec = e;
    };
    if (auto* p = std::get_if<PlainWs>(&stream)) co_await write(*p);
    else co_await write(std::get<TlsWs>(stream));
    bool timed_out = watchdog->expiry() <= asio::steady_timer::clock_type::now();
    watchdog->cancel();
    unlock_writes();
    if (ec) co_return std::unexpected(timed_out ? std::string("write timed out") : describe(ec));
    co_return std::expected<void, std::string>{};
  }

  // Returns one message per call and reports failures through its kind. There is no read lock, so
  // two reads must not overlap; a read may run beside a write.
  asio::awaitable<WsMessage> read() {
    WsMessage m;
    if (std::holds_alternative<std::monostate>(stream)) co_return m;
    beast::error_code ec;
    bool binary = false;
    ws::close_reason cr;
    auto read_one = [&](auto& s) -> asio::awaitable<void> {
      // Without this, the next message would be appended to the previous one.
      read_buffer.clear();
      auto [e, n] = co_await s.async_read(read_buffer, kTuple);
      (void)n;
      ec = e;
      binary = s.got_binary();
      cr = s.reason();
    };
    if (auto* p = std::get_if<PlainWs>(&stream)) co_await read_one(*p);
    else co_await read_one(std::get<TlsWs>(stream));
    if (!ec) {
      m.kind = binary ? WsMessage::Kind::Binary : WsMessage::Kind::Text;
      m.data = beast::buffers_to_string(read_buffer.data());
      co_return m;
    }
    if (ec == ws::error::closed) {
      m.kind = WsMessage::Kind::Close;
      // A peer may close without giving a code; close_code is then left unset.
      if (cr.code != ws::close_code::none) m.close_code = static_cast<uint16_t>(cr.code);
      m.reason = std::string(cr.reason.c_str());
      co_return m;
    }
    // The peer ended the TCP stream without a closing handshake, which is kept apart from other
    // errors.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      m.kind = WsMessage::Kind::End;
      co_return m;
    }
    m.kind = WsMessage::Kind::Error;
    m.data = describe(ec);
    if (auto delay = g_read_failure_delay_ms.load(); delay > 0) {
      asio::steady_timer timer(strand, std::chrono::milliseconds(delay));
      co_await timer.async_wait(kTuple);
    }
    co_return m;
  }

  asio::awaitable<void> close() {
    if (closed || std::holds_alternative<std::monostate>(stream)) {
      shutdown_socket();
      co_return;
    }
    // The close frame is a write too, so it waits for the one in progress.
    co_await lock_writes();
    auto watchdog = std::make_shared<asio::steady_timer>(strand);
    // Limits how long a peer that does not answer the close frame can hold us up.
    arm_watchdog(watchdog, std::chrono::milliseconds(2000));
    auto do_close = [&](auto& s) -> asio::awaitable<void> {
      if (s.is_open()) (void)co_await s.async_close(ws::close_code::normal, kTuple);
    };
    // Tested again, because the connection may have been shut down while this waited for the lock.
    if (!closed) {
      if (auto* p = std::get_if<PlainWs>(&stream)) co_await do_close(*p);
      else co_await do_close(std::get<TlsWs>(stream));
    }
    watchdog->cancel();
    // Runs before the unlock, so the next queued writer finds closed set and returns an error
    // instead of writing.
    shutdown_socket();
    unlock_writes();
  }
};

namespace {
// Starts op on the strand and returns its result to the caller, who resumes on its own executor.
template <typename T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op) {
  auto done = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  co_return co_await std::move(done);
}
}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The last owner may let go on a different thread, so the shutdown is posted to the strand, and
// the captured impl keeps the state alive until then.
WsConnection::~WsConnection() {
  // Nothing may keep a half-used socket alive once its owner is gone.
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown_socket(); });
}

// Checks the URL and all headers before a socket is made; invalid_url marks both kinds of refusal.
// A connection object is created once the handshake has succeeded.
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, WsConnectError>> WsConnection::connect(WsRequest request) {
  auto url = parse_ws_url(request.url);
  if (!url) {
    WsConnectError e{url.error()};
    e.invalid_url = true;
    co_return std::unexpected(std::move(e));
  }
  for (const auto& [name, value] : request.headers) {
    if (auto bad = check_header(name, value)) {
      WsConnectError e{*bad};
      e.invalid_url = true;
      co_return std::unexpected(std::move(e));
    }
  }
  auto impl = std::make_shared<Impl>(asio::make_strand(rt::io()));
  // Copied before request is moved into open() on the next line.
  impl->write_timeout = request.write_timeout;
  auto opening = impl->open(std::move(*url), std::move(request));
  auto opened = co_await on_strand(impl->strand, std::move(opening));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_shared<WsConnection>(std::move(impl));
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_text(std::string text) {
  // The operation works on impl_ of this object, so the caller must hold the connection until the
  // send returns.
  auto op = impl_->send(std::move(text), true);
  co_return co_await on_strand(impl_->strand, std::move(op));
}

asio::awaitable<std::expected<void, std::string>> WsConnection::send_binary(std::string bytes) {
  auto op = impl_->send(std::move(bytes), false);
  co_return co_await on_strand(impl_->strand, std::move(op));
}

asio::awaitable<WsMessage> WsConnection::read() {
  auto op = impl_->read();
  co_return co_await on_strand(impl_->strand, std::move(op));
}

asio::awaitable<void> WsConnection::close() {
  auto op = impl_->close();
  auto done = asio::co_spawn(impl_->strand, std::move(op), asio::use_awaitable);
  co_await std::move(done);
}

// Returns at once; the socket is closed later on the strand. Unlike close(), it does not wait for
// a running write, which then fails.
void WsConnection::abort() {
  asio::post(impl_->strand, [impl = impl_] { impl->shutdown_socket(); });
}

// Beast compares header names without regard to case. The value is copied out, so it does not
// depend on the connection's lifetime.
std::optional<std::string> WsConnection::response_header(std::string_view name) const {
  auto it = impl_->response.find(beast::string_view(name.data(), name.size()));
  if (it == impl_->response.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace murmex::cloud
