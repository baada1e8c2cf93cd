#include "src/http_server.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/exit_now.h"
#include "platform/socket_os.h"
#include "src/connection_acceptor.h"
#include "src/connection_registry.h"
#include "src/request_check.h"
#include "src/request_reader.h"
#include "src/server_diagnostics.h"
#include "src/time_text.h"

namespace printer_link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Keep-alive probes on an accepted connection start after this much silence
// and repeat at the same period.
constexpr int kKeepAliveSeconds = 180;

// After an error answer the connection lingers this long reading what the
// client still sends, so that closing does not reset the answer away.
constexpr int kLingerMillis = 500;

void EnableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  SetKeepAlivePeriod(socket.native_handle(), kKeepAliveSeconds);
}

using Response = http::response<http::string_body>;

// ---- Shared state ------------------------------------------------------------

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  ConnectionRegistry::Id id = 0;
};

// Everything connection threads use. They hold it by shared_ptr, so it
// outlives the server object when the entry exits without joining them.
struct SharedState {
  explicit SharedState(Handler h) : handler(std::move(h)) {
    // The context sets up its reactor, which needs descriptors, with its
    // first socket; do it now rather than at an accept while they run out.
    tcp::socket warm_up(connection_context);
  }

  Handler handler;
  // Accepted sockets belong to this context; it is never run, as connection
  // threads use their sockets synchronously.
  asio::io_context connection_context;
  ConnectionRegistry connections;
  Diagnostics diagnostics;

};

// ---- Reading a request -------------------------------------------------------

std::string_view TextOf(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Hands `reader` what has arrived in `buffer`, reading more from `socket`
// until the reader gets to `stage`. False when the client has gone first.
bool ReadTo(tcp::socket& socket, beast::flat_buffer& buffer,
            RequestReader& reader, RequestReader::Stage stage) {
  for (;;) {
    buffer.consume(reader.Take(TextOf(buffer)));
    if (reader.stage() >= stage) return true;
    beast::error_code ec;
    const std::size_t n =
        socket.read_some(buffer.prepare(beast::read_size(buffer, 65536)), ec);
    if (ec || n == 0) return false;
    buffer.commit(n);
  }
}

// A client that waits to be asked for its body is asked at once, as every
// route takes any request. False when the client has gone.
bool AskForBody(tcp::socket& socket, const RequestReader& reader) {
  if (!reader.expects_continue()) return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::error_code ec;
  asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
  return !ec;
}

// ---- Answering ---------------------------------------------------------------

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

void SetStatus(Response& res, int status) {
  // A status line holds three digits; anything else is the handler's fault.
  if (status < 100 || status > 999) status = 500;
  res.result(static_cast<unsigned>(status));
  if (res.reason() == "<unknown-status>") {
    res.reason("Status " + std::to_string(status));
  }
}

// The server's own answer to a request it refuses.
Response RefusalResponse(const RequestCheck& check) {
  Response res;
  res.version(check.version);
  SetStatus(res, check.refusal);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, HttpDate(std::time(nullptr)));
  res.keep_alive(check.keep_alive);
  res.body() = std::string(check.refusal_body);
  res.prepare_payload();
  return res;
}

std::string PeerName(tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  std::string address = peer.address().to_string();
  if (peer.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(peer.port());
}

// Says that the handler for `request` failed; call it inside the catch block.
void ReportHandlerFailure(SharedState& shared, tcp::socket& socket,
                          const Request& request) noexcept {
  std::string peer;
  try {
    peer = PeerName(socket);
  } catch (...) {
    // Out of memory: the line goes without the peer.
  }
  shared.diagnostics.Write(Fault::kHandler, {"http: handler for ", request.target,
                                             " from ", peer, " failed: ",
                                             ExceptionText()});
}

// Runs the handler for one request. False when the handler failed, which
// closes the connection without an answer.
bool RunHandler(SharedState& shared, tcp::socket& socket,
                const Request& request, ResponseWriter& w) {
  try {
    shared.handler(w, request);
    return true;
  } catch (...) {
    ReportHandlerFailure(shared, socket, request);
  }
  return false;
}

Response BuildResponse(const Request& request, const ResponseWriter& w,
                       bool keep_alive) {
  Response res;
  res.version(request.version);
  int status = w.status();
  SetStatus(res, status);
  for (const auto& [name, value] : w.headers()) {
    res.insert(beast::string_view(name.data(), name.size()),
               beast::string_view(value.data(), value.size()));
  }
  // The server alone frames the body.
  res.erase(http::field::content_length);
  res.erase(http::field::transfer_encoding);
  res.erase(http::field::connection);
  if (BodyAllowed(status)) {
    // Every body a handler writes without a type is plain text: the
    // catch-all's sentence or nothing.
    if (w.Header("Content-Type") == nullptr) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.body() = w.body();
    res.set(http::field::content_length, std::to_string(w.body().size()));
  }
  if (w.Header("Date") == nullptr) {
    res.set(http::field::date, HttpDate(std::time(nullptr)));
  }
  res.keep_alive(keep_alive);
  return res;
}

// The handler's answer to `check.request`; a handler's "Connection: close"
// ends the connection after it. Nothing when the handler failed or the
// server stopped meanwhile: the connection then ends unanswered.
std::optional<Response> Handle(SharedState& shared, tcp::socket& socket,
                               RequestCheck& check) {
  ResponseWriter w;
  if (!RunHandler(shared, socket, check.request, w)) return std::nullopt;
  // Once stopped, requests that were running get no answer, as the process
  // is ending.
  if (shared.connections.stopped()) return std::nullopt;
  const std::string* connection = w.Header("Connection");
  if (connection != nullptr && *connection == "close") check.keep_alive = false;
  return BuildResponse(check.request, w, check.keep_alive);
}

// Writes `res` (only its header when `head_only`). False when the client
// has gone.
bool Send(tcp::socket& socket, Response& res, bool head_only) {
  beast::error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, res, ec);
  }
  return !ec;
}

// Lets the client read an error answer before the connection goes: stop
// writing, then take in what it still sends for a short while.
void CloseGracefully(tcp::socket& socket) {
  DrainBeforeClose(socket.native_handle(),
                   std::chrono::milliseconds(kLingerMillis));
}

// ---- Serving one connection --------------------------------------------------

// Serves requests on `conn` until it closes, fails, the server stops or the
// connection is closed to make room.
void ServeRequests(SharedState& shared, Connection& conn) {
  using Phase = ConnectionRegistry::Phase;
  using Stage = RequestReader::Stage;
  tcp::socket& socket = conn.socket;
  beast::flat_buffer buffer;
  for (;;) {
    RequestReader reader;
    // Idles until the next request begins: a stop closes the connection
    // here rather than cutting a request in half.
    if (!ReadTo(socket, buffer, reader, Stage::kHead) ||
        !shared.connections.SetPhase(conn.id, Phase::kHead) ||
        !ReadTo(socket, buffer, reader, Stage::kBody)) {
      return;
    }
    if (reader.stage() == Stage::kBody) {
      // A body still arriving holds its place as a head does.
      if (!shared.connections.SetPhase(conn.id, Phase::kBody) ||
          !AskForBody(socket, reader) ||
          !ReadTo(socket, buffer, reader, Stage::kDone)) {
        return;
      }
    }
    // A whole request is never closed to make room: it is served.
    if (!shared.connections.SetPhase(conn.id, Phase::kBusy)) return;
    RequestCheck check = CheckRequest(reader.outcome(), reader.head());
    const bool refused = check.refusal != 0;
    std::optional<Response> res =
        refused ? RefusalResponse(check) : Handle(shared, socket, check);
    if (!res) return;
    // A HEAD answer never carries its body, a refusal's included: on a kept
    // connection the client would read it as the next answer.
    const bool head_only = check.request.method == "HEAD";
    const bool sent = Send(socket, *res, head_only);
    if (check.linger) CloseGracefully(socket);
    if (!sent || !check.keep_alive) return;
    if (!shared.connections.SetPhase(conn.id, Phase::kIdle)) return;
  }
}

void ServeConnection(std::shared_ptr<SharedState> shared, Connection* conn) {
  // Out of memory, say: this connection ends, the process goes on.
  try {
    ServeRequests(*shared, *conn);
  } catch (...) {
    shared->diagnostics.Write(Fault::kConnection,
                              {"http: connection failed: ", ExceptionText()});
  }
  shared->connections.Remove(conn->id, [conn] {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
  delete conn;
  shared->connections.HoldAfterStop();
  NoteThreadEnding();
}

// Serves `socket` on a thread of its own. Without a thread the socket stays
// in `socket`, `why` says what failed and the result is false. Throws
// std::bad_alloc.
bool StartConnection(const std::shared_ptr<SharedState>& shared,
                     tcp::socket& socket, std::error_code* why) {
  EnableKeepAlive(socket);
  auto conn = std::make_unique<Connection>(std::move(socket));
  conn->id = shared->connections.Add(conn->socket.native_handle());
  try {
    std::thread(ServeConnection, shared, conn.get()).detach();
    conn.release();
    return true;
  } catch (const std::system_error& e) {
    *why = e.code();
  } catch (const std::bad_alloc&) {
    *why = std::make_error_code(std::errc::not_enough_memory);
  }
  shared->connections.Remove(conn->id);
  socket = std::move(conn->socket);
  return false;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(Handler handler)
      : shared(std::make_shared<SharedState>(std::move(handler))),
        acceptor(shared->connection_context, shared->connections,
                 shared->diagnostics,
                 [s = shared](tcp::socket& socket, std::error_code* why) {
                   return StartConnection(s, socket, why);
                 }) {}

  std::shared_ptr<SharedState> shared;
  ConnectionAcceptor acceptor;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(Handler handler) : impl_(new Impl(std::move(handler))) {}

HttpServer::~HttpServer() {
  Shutdown();
  // Connections must not outlive the handler's owner: end them all, busy
  // ones included, and wait for their threads to let go.
  impl_->shared->connections.EndAll();
}

bool HttpServer::Listen(std::uint16_t port) {
  impl_->port = impl_->acceptor.Listen(asio::ip::address_v4::loopback(), port);
  if (impl_->port == 0) return false;
  // Without IPv6 the service is still whole on 127.0.0.1.
  impl_->acceptor.Listen(asio::ip::address_v6::loopback(), impl_->port);
  return true;
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() { impl_->acceptor.Run(); }

void HttpServer::Shutdown() {
  if (!impl_->shared->connections.Stop()) return;
  impl_->acceptor.Stop();
}

}  // namespace printer_link
