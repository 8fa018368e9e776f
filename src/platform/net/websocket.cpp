/*
 * Performs WebSocket opening handshakes as blocking calls built from asynchronous steps: a step
 * and a timer run together on an io_context, and whichever ends first stops the other. The two
 * functions that take a descriptor lend it to an asio socket and release it before returning, so
 * the caller keeps it. WsClient instead owns its connection: parseWsUrl supplies the parts for
 * connect(), which must succeed before read() is of use, and two atomics let interrupt() reach it
 * from another thread.
 */
#include "platform/net/websocket.h"

#include <sys/socket.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/net/ws_outbox.h"

namespace velqa::platform::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The server reads nothing after the handshake: a client's messages are not wanted.
constexpr size_t SERVER_LARGEST_MESSAGE = 64 * 1024;
constexpr size_t REQUEST_HEADER_LIMIT = 16 * 1024;
constexpr size_t RESPONSE_HEADER_LIMIT = 16 * 1024;

}  // namespace

WsAcceptResult acceptWebSocket(int fd, std::chrono::milliseconds receiveLimit,
                               std::chrono::milliseconds sendLimit) {
  WsAcceptResult result;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The socket's address family is needed below, since asio must be told the protocol when it
  // takes over an existing descriptor.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    result.error = "not a connected socket";
    return result;
  }
  asio::io_context io;
  beast::error_code ec;
  tcp::socket socket(io);
  socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  // Limits of what a client may send; nothing is read after the handshake, but the stream
  // is configured as every connection of ours is.
  ws.read_message_max(SERVER_LARGEST_MESSAGE);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "VELQA Art"); }));

  // Each step runs under a deadline that cancels (never closes) the socket, so the socket
  // always goes back to the caller.
  asio::steady_timer timer(io);
  bool timedOut = false;
  // Runs the step started just before the call until both it and the timer have completed. The
  // step's handler cancels the timer, so a quick step returns at once; an expired timer cancels
  // the step, which then ends with an error in ec. The restart is needed because a finished run()
  // leaves the context stopped, and the second step would otherwise never execute.
  const auto runWithin = [&](std::chrono::milliseconds limit) {
    timedOut = false;
    timer.expires_after(limit);
    timer.async_wait([&](beast::error_code e) {
      if (e) return;
      timedOut = true;
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
    });
    io.restart();
    io.run();
  };

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(REQUEST_HEADER_LIMIT);
  http::async_read(ws.next_layer(), buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    timer.cancel();
  });
  runWithin(receiveLimit);
  if (!ec) {
    const auto& req = parser.get();
    // The token is taken before the answer is written, so it is filled in even when the accept
    // step then fails.
    result.token = queryToken(std::string_view(req.target().data(), req.target().size()));
    // The request has already been parsed, so this step only checks it and writes the answer,
    // which is why the send limit applies.
    ws.async_accept(req, [&](beast::error_code e) {
      ec = e;
      timer.cancel();
    });
    runWithin(sendLimit);
  }
  if (ec) result.error = timedOut ? "the handshake timed out" : ec.message();
  result.ok = !ec;
  beast::error_code ignored;
  // Without the release, destroying the stream would close the caller's descriptor.
  ws.next_layer().release(ignored);
  return result;
}

std::string clientHandshakeWebSocket(int fd, const std::string& hostHeader,
                                     const std::string& target, std::chrono::milliseconds limit,
                                     std::vector<uint8_t>& afterAnswer) {
  // Cleared first so that a failed handshake leaves no bytes of an earlier one behind.
  afterAnswer.clear();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return "not a connected socket";
  asio::io_context io;
  beast::error_code ec;
  tcp::socket socket(io);
  socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return ec.message();

  // The handshake is written and read here rather than by the WebSocket stream, because the
  // stream keeps what it reads past the answer to itself and the caller frames its own
  // messages afterwards.
  websocket::detail::sec_ws_key_type key;
  websocket::detail::make_sec_ws_key(key);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, beast::to_string_view(key));
  req.set(http::field::sec_websocket_version, "13");

  // One deadline covers both writing the request and reading the answer, so a slow write leaves
  // less time for the read.
  asio::steady_timer timer(io);
  bool timedOut = false;
  timer.expires_after(limit);
  timer.async_wait([&](beast::error_code e) {
    if (e) return;
    timedOut = true;
    beast::error_code ignored;
    socket.cancel(ignored);
  });
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(RESPONSE_HEADER_LIMIT);
  // A 101 answer has no body; any other answer is refused without reading its body.
  parser.skip(true);
  http::async_write(socket, req, [&](beast::error_code e, size_t) {
    if (e) {
      ec = e;
      timer.cancel();
      return;
    }
    http::async_read_header(socket, buffer, parser, [&](beast::error_code e2, size_t) {
      ec = e2;
      timer.cancel();
    });
  });
  io.run();
  beast::error_code ignored;
  socket.release(ignored);
  // Checked before ec, which after a time-out usually holds just the cancelled operation's error.
  if (timedOut) return "the handshake timed out";
  if (ec) return ec.message();

  const auto& res = parser.get();
  const auto fail = [](websocket::error e) { return beast::error_code(e).message(); };
  if (res.result() != http::status::switching_protocols)
    return fail(websocket::error::upgrade_declined);
  if (res.version() != 11) return fail(websocket::error::bad_http_version);
  const auto connection = res.find(http::field::connection);
  if (connection == res.end()) return fail(websocket::error::no_connection);
  // The header is searched as a list without regard to case, so "keep-alive, Upgrade" passes.
  if (!http::token_list{connection->value()}.exists("upgrade"))
    return fail(websocket::error::no_connection_upgrade);
  const auto upgrade = res.find(http::field::upgrade);
  if (upgrade == res.end()) return fail(websocket::error::no_upgrade);
  if (!http::token_list{upgrade->value()}.exists("websocket"))
    return fail(websocket::error::no_upgrade_websocket);
  const auto accept = res.find(http::field::sec_websocket_accept);
  if (accept == res.end()) return fail(websocket::error::no_sec_accept);
  // The expected value is derived from the random key sent above, so an answer not computed for
  // this request is refused.
  websocket::detail::sec_ws_accept_type expected;
  websocket::detail::make_sec_ws_accept(expected, beast::to_string_view(key));
  if (beast::to_string_view(expected) != accept->value())
    return fail(websocket::error::bad_sec_accept);

  // The parser consumed the header only, so what remains in the buffer is the start of the
  // server's frames.
  const auto rest = buffer.data();
  const auto* bytes = static_cast<const uint8_t*>(rest.data());
  afterAnswer.assign(bytes, bytes + rest.size());
  return "";
}

std::optional<WsUrl> parseWsUrl(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, slash);
  WsUrl out;
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  // The last colon is used because a bracketed IPv6 host has colons of its own: "[::1]:9000"
  // splits into "[::1]" and "9000", and the brackets are removed below.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    out.host = authority;
    out.port = "80";
  } else {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  // The port stays text but must be one to five digits, so "80a" and "123456" are both refused.
  if (out.host.empty() || out.port.empty() ||
      out.port.find_first_not_of("0123456789") != std::string::npos || out.port.size() > 5)
    return std::nullopt;
  return out;
}

// The context is declared before the stream that uses it, so it is built first and destroyed last.
// The descriptor is copied into an atomic because interrupt() must not touch the stream from
// another thread; -1 means not connected yet.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::atomic<int> fd{-1};
  std::atomic<bool> interrupted{false};
  beast::flat_buffer buffer;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::connect(const WsUrl& url, std::chrono::milliseconds limit, std::string* error) {
  Impl& m = *impl_;
  beast::error_code ec;
  tcp::resolver resolver(m.io);
  const auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  m.ws.read_message_max(WS_CLIENT_LARGEST_MESSAGE);
  asio::steady_timer timer(m.io);
  bool timedOut = false;
  timer.expires_after(limit);
  timer.async_wait([&](beast::error_code e) {
    if (e) return;
    timedOut = true;
    beast::error_code ignored;
    m.ws.next_layer().close(ignored);
  });
  asio::async_connect(m.ws.next_layer(), endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if (e) {
      ec = e;
      timer.cancel();
      return;
    }
    // Published before the handshake starts, so interrupt() can also break off a handshake in
    // progress.
    m.fd.store(m.ws.next_layer().native_handle());
    m.ws.async_handshake(url.host + ":" + url.port, url.target, [&](beast::error_code e2) {
      ec = e2;
      timer.cancel();
    });
  });
  m.io.run();
  // The deadline can fire just as the handshake succeeds, leaving ec clear although the socket has
  // been closed; that counts as a time-out.
  if (!ec && timedOut) ec = asio::error::timed_out;
  if (ec) {
    if (error) *error = timedOut ? "the connection timed out" : ec.message();
    return false;
  }
  // An interrupt() that came before the descriptor was published had nothing to shut down, so its
  // flag is honoured here.
  if (m.interrupted.load()) {
    if (error) *error = "interrupted";
    return false;
  }
  return true;
}

WsClient::Message WsClient::read(std::vector<uint8_t>& out) {
  Impl& m = *impl_;
  if (m.interrupted.load()) return Message::Closed;
  beast::error_code ec;
  // The stream appends to the buffer, so without this the previous message would precede the new
  // one.
  m.buffer.clear();
  m.ws.read(m.buffer, ec);
  // A message that arrives while interrupt() is called is dropped, and out keeps its old content.
  if (ec || m.interrupted.load()) return Message::Closed;
  const auto data = m.buffer.data();
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  out.assign(bytes, bytes + data.size());
  return m.ws.got_binary() ? Message::Binary : Message::Text;
}

void WsClient::interrupt() {
  Impl& m = *impl_;
  // The flag is set before the descriptor is loaded, while connect() stores the descriptor before
  // it tests the flag. Whatever the timing, either this call sees the descriptor or connect() sees
  // the flag.
  m.interrupted.store(true);
  // Shutting the socket down at the system level wakes a blocked read on another thread.
  const int fd = m.fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace velqa::platform::net
