#include "platform/net/websocket.h"

#include <sys/socket.h>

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

constexpr size_t LARGEST_MESSAGE = 64u * 1024 * 1024;
constexpr size_t REQUEST_HEADER_LIMIT = 16 * 1024;

}  // namespace

WsAcceptResult acceptWebSocket(int fd, std::chrono::milliseconds receiveLimit,
                               std::chrono::milliseconds sendLimit) {
  WsAcceptResult result;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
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
  ws.read_message_max(LARGEST_MESSAGE);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "VELQA Art");
  }));

  // Each step runs under a deadline that cancels (never closes) the socket, so the socket
  // always goes back to the caller.
  asio::steady_timer timer(io);
  bool timedOut = false;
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
    result.token = queryToken(std::string_view(req.target().data(), req.target().size()));
    ws.async_accept(req, [&](beast::error_code e) {
      ec = e;
      timer.cancel();
    });
    runWithin(sendLimit);
  }
  if (ec) result.error = timedOut ? "the handshake timed out" : ec.message();
  result.ok = !ec;
  beast::error_code ignored;
  ws.next_layer().release(ignored);
  return result;
}

}  // namespace velqa::platform::net
