#include "src/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/socket_os.h"
#include "platform/stream_write.h"
#include "src/content_sniff.h"
#include "src/request_check.h"
#include "src/time_text.h"


namespace printer_link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A request's header block may hold this much, start line included.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;

// Keep-alive probes on an accepted connection start after this much silence
// and repeat at the same period.
constexpr int kKeepAliveSeconds = 180;

// Waits after a temporary accept failure: the first, and the cap the
// doubling stops at.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// After an error answer the connection lingers this long reading what the
// client still sends, so that closing does not reset the answer away.
constexpr int kLingerMillis = 500;

// Writes one diagnostic line to standard error in one write, so that it does
// not interleave with status lines written from other threads.
void Diagnose(std::string_view text) {
  std::string line = DiagnosticPrefix(std::time(nullptr));
  line += text;
  line += '\n';
  WriteToStream(2, line);
}

void EnableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  SetKeepAlivePeriod(socket.native_handle(), kKeepAliveSeconds);
}

// A request body type that keeps nothing: handlers never read bodies, and
// memory must not grow with what a client sends.
struct DiscardBody {
  struct value_type {};

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = http::request_parser<DiscardBody>;
using RequestMessage = http::request<DiscardBody>;
using Response = http::response<http::string_body>;

// ---- Shared state ------------------------------------------------------------

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  // Waiting for the first byte of its next request, so that a stop may
  // close it at once. Guarded by SharedState::mu.
  bool idle = true;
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

  // Guards `stopped`, `listen_fds`, `connections` and each connection's
  // `idle`; `connections_gone` waits on it.
  std::mutex mu;
  std::condition_variable connections_gone;
  bool stopped = false;
  std::vector<tcp::acceptor::native_handle_type> listen_fds;
  std::set<Connection*> connections;
};

// Marks `conn` idle or busy. False when the server has stopped, which ends
// the connection.
bool SetIdle(SharedState& shared, Connection& conn, bool idle) {
  std::lock_guard<std::mutex> lock(shared.mu);
  if (shared.stopped) return false;
  conn.idle = idle;
  return true;
}

bool Stopped(SharedState& shared) {
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.stopped;
}

// ---- Reading a request -------------------------------------------------------

// Drops one empty line in front of a request line, as clients may send one
// after a body. False when the client has gone.
bool SkipOneEmptyLine(tcp::socket& socket, beast::flat_buffer& buffer) {
  auto text = [&buffer] {
    return std::string_view(static_cast<const char*>(buffer.data().data()),
                            buffer.size());
  };
  auto read_more = [&socket, &buffer] {
    beast::error_code ec;
    std::size_t n = socket.read_some(buffer.prepare(4096), ec);
    buffer.commit(n);
    return !ec && n > 0;
  };
  if (text() == "\r" && !read_more()) return false;
  const std::size_t skip =
      text().starts_with("\r\n") ? 2 : text().starts_with('\n') ? 1 : 0;
  if (skip == 0) return true;
  buffer.consume(skip);
  return buffer.size() > 0 || read_more();
}

// Idles until the next request's first byte, then marks `conn` busy: a stop
// closes the connection here rather than cutting a request in half. False
// when the connection ends instead.
bool AwaitRequest(SharedState& shared, Connection& conn,
                  beast::flat_buffer& buffer) {
  if (buffer.size() == 0) {
    beast::error_code ec;
    std::size_t n = conn.socket.read_some(buffer.prepare(4096), ec);
    if (ec || n == 0) return false;
    buffer.commit(n);
  }
  return SkipOneEmptyLine(conn.socket, buffer) &&
         SetIdle(shared, conn, false);
}

// A client that waits to be asked for its body is asked at once, as every
// route takes any request. False when the client has gone.
bool AskForBody(tcp::socket& socket, const RequestMessage& header) {
  if (header.version() < 11 ||
      !beast::iequals(header[http::field::expect], "100-continue")) {
    return true;
  }
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::error_code ec;
  asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
  return !ec;
}

// How a read that ended with `ec` went.
ReadOutcome OutcomeOf(const beast::error_code& ec) {
  // The parser takes HTTP/1.0 and HTTP/1.1 only; other versions are
  // malformed to it.
  if (!ec) return ReadOutcome::kRequest;
  if (ec == http::error::header_limit) return ReadOutcome::kTooLarge;
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return ReadOutcome::kClosed;
  }
  return ReadOutcome::kBadRequest;
}

// Reads one request, head and body, into `parser`.
ReadOutcome ReadRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                        RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  try {
    const std::size_t header_bytes =
        http::read_header(socket, buffer, parser, ec);
    if (ec) return OutcomeOf(ec);
    // The parser lets a few bytes past its limit through; the block, from
    // the request line to the empty line, is counted here exactly.
    if (header_bytes > kHeaderLimit) return ReadOutcome::kTooLarge;
    // Only a chunked body can be framed when Transfer-Encoding is present;
    // with any other last coding the body would be read as the next request.
    if (parser.get().count(http::field::transfer_encoding) > 0 &&
        !parser.chunked()) {
      return ReadOutcome::kBadRequest;
    }
    if (parser.is_done()) return ReadOutcome::kRequest;
    if (!AskForBody(socket, parser.get())) return ReadOutcome::kClosed;
    http::read(socket, buffer, parser, ec);
  } catch (const std::length_error&) {
    // The header container refuses a single field over 64 KiB.
    return ReadOutcome::kTooLarge;
  }
  return OutcomeOf(ec);
}

std::vector<std::string_view> AllFields(const RequestMessage& header,
                                        std::string_view name) {
  std::vector<std::string_view> values;
  auto [first, last] = header.equal_range(beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    values.emplace_back(it->value().data(), it->value().size());
  }
  return values;
}

// The parts of `header` the checks need; they point into `header`.
RequestHead HeadOf(const RequestMessage& header) {
  RequestHead head;
  head.method = std::string_view(header.method_string().data(),
                                 header.method_string().size());
  head.target = std::string_view(header.target().data(), header.target().size());
  head.version = header.version();
  head.keep_alive = header.keep_alive();
  head.hosts = AllFields(header, "Host");
  head.origins = AllFields(header, "Origin");
  head.fetch_sites = AllFields(header, "Sec-Fetch-Site");
  return head;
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

// Runs the handler for one request. False when the handler failed, which
// closes the connection without an answer.
bool RunHandler(SharedState& shared, tcp::socket& socket,
                const Request& request, ResponseWriter& w) {
  try {
    shared.handler(w, request);
    return true;
  } catch (const std::exception& e) {
    Diagnose("http: handler for " + request.target + " from " +
             PeerName(socket) + " failed: " + e.what());
  } catch (...) {
    Diagnose("http: handler for " + request.target + " from " +
             PeerName(socket) + " failed with an unknown exception");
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
    if (w.Header("Content-Type") == nullptr) {
      std::string_view type = SniffContentType(w.body());
      res.set(http::field::content_type,
              beast::string_view(type.data(), type.size()));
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
  if (Stopped(shared)) return std::nullopt;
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

// Serves requests on `conn` until it closes, fails or the server stops.
void ServeRequests(SharedState& shared, Connection& conn) {
  tcp::socket& socket = conn.socket;
  beast::flat_buffer buffer;
  while (AwaitRequest(shared, conn, buffer)) {
    RequestParser parser;
    const ReadOutcome outcome = ReadRequest(socket, buffer, parser);
    if (outcome == ReadOutcome::kClosed) return;
    RequestCheck check = CheckRequest(outcome, HeadOf(parser.get()));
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
    if (!SetIdle(shared, conn, true)) return;
  }
}

void ServeConnection(std::shared_ptr<SharedState> shared, Connection* conn) {
  try {
    ServeRequests(*shared, *conn);
  } catch (const std::exception& e) {
    // Out of memory, say: this connection ends, the process goes on.
    Diagnose(std::string("http: connection failed: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(shared->mu);
  shared->connections.erase(conn);
  boost::system::error_code ignored;
  conn->socket.close(ignored);
  delete conn;
  if (shared->connections.empty()) shared->connections_gone.notify_all();
}

// Serves `socket` on a thread of its own; without a thread it is closed.
void StartConnection(const std::shared_ptr<SharedState>& shared,
                     tcp::socket socket) {
  EnableKeepAlive(socket);
  auto* conn = new Connection(std::move(socket));
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->connections.insert(conn);
  }
  try {
    std::thread(ServeConnection, shared, conn).detach();
  } catch (const std::exception& e) {
    Diagnose(std::string("http: no thread for a new connection: ") + e.what());
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->connections.erase(conn);
    delete conn;
  }
}

}  // namespace

// ---- HttpServer ----------------------------------------------------------------

struct HttpServer::Impl {
  explicit Impl(Handler handler)
      : shared(std::make_shared<SharedState>(std::move(handler))) {}

  void StartAccept(tcp::acceptor& acceptor,
                   std::shared_ptr<asio::steady_timer> timer,
                   std::chrono::milliseconds delay);
  void OnAccepted(tcp::acceptor& acceptor,
                  std::shared_ptr<asio::steady_timer> timer,
                  std::chrono::milliseconds delay,
                  const boost::system::error_code& ec, tcp::socket socket);
  void RetryAccept(tcp::acceptor& acceptor,
                   std::shared_ptr<asio::steady_timer> timer,
                   std::chrono::milliseconds delay,
                   const boost::system::error_code& ec);

  std::shared_ptr<SharedState> shared;
  asio::io_context accept_context;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
};

void HttpServer::Impl::StartAccept(tcp::acceptor& acceptor,
                                   std::shared_ptr<asio::steady_timer> timer,
                                   std::chrono::milliseconds delay) {
  auto peer = std::make_shared<tcp::socket>(shared->connection_context);
  acceptor.async_accept(
      *peer, [this, &acceptor, timer, delay, peer](
                 const boost::system::error_code& ec) {
        OnAccepted(acceptor, timer, delay, ec, std::move(*peer));
      });
}

void HttpServer::Impl::OnAccepted(tcp::acceptor& acceptor,
                                  std::shared_ptr<asio::steady_timer> timer,
                                  std::chrono::milliseconds delay,
                                  const boost::system::error_code& ec,
                                  tcp::socket socket) {
  if (Stopped(*shared)) return;
  if (ec) {
    RetryAccept(acceptor, timer, delay, ec);
    return;
  }
  StartConnection(shared, std::move(socket));
  StartAccept(acceptor, timer, std::chrono::milliseconds(0));
}

void HttpServer::Impl::RetryAccept(tcp::acceptor& acceptor,
                                   std::shared_ptr<asio::steady_timer> timer,
                                   std::chrono::milliseconds delay,
                                   const boost::system::error_code& ec) {
  // Only a stop closes the listener. Every other failure passes: the codes
  // differ by OS (Windows reports a client's reset here), and a service
  // that stopped serving over one of them would take the printer with it.
  if (!acceptor.is_open()) return;
  delay = delay.count() == 0 ? kFirstAcceptDelay
                             : std::min(delay * 2, kMaxAcceptDelay);
  Diagnose("http: accept failed: " + ec.message() + "; retrying in " +
           std::to_string(delay.count()) + "ms");
  timer->expires_after(delay);
  timer->async_wait([this, &acceptor, timer, delay](
                        const boost::system::error_code& wait_ec) {
    if (!wait_ec) StartAccept(acceptor, timer, delay);
  });
}

HttpServer::HttpServer(Handler handler) : impl_(new Impl(std::move(handler))) {}

HttpServer::~HttpServer() {
  Shutdown();
  // Connections must not outlive the handler's owner: end them all, busy
  // ones included, and wait for their threads to let go.
  std::unique_lock<std::mutex> lock(impl_->shared->mu);
  for (Connection* conn : impl_->shared->connections) {
    ShutdownSocket(conn->socket.native_handle());
  }
  impl_->shared->connections_gone.wait(
      lock, [this] { return impl_->shared->connections.empty(); });
}

bool HttpServer::Listen(std::uint16_t port) {
  auto open = [this](const asio::ip::address& address, std::uint16_t at)
      -> std::unique_ptr<tcp::acceptor> {
    boost::system::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->accept_context);
    tcp::endpoint endpoint(address, at);
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return nullptr;
    if (address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    SetListenerAddressUse(acceptor->native_handle());
    acceptor->bind(endpoint, ec);
    if (ec) return nullptr;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return nullptr;
    return acceptor;
  };

  auto v4 = open(asio::ip::address_v4::loopback(), port);
  if (!v4) return false;
  boost::system::error_code ec;
  impl_->port = v4->local_endpoint(ec).port();
  // Without IPv6 the service is still whole on 127.0.0.1.
  auto v6 = open(asio::ip::address_v6::loopback(), impl_->port);

  std::lock_guard<std::mutex> lock(impl_->shared->mu);
  impl_->shared->listen_fds.push_back(v4->native_handle());
  impl_->acceptors.push_back(std::move(v4));
  if (v6) {
    impl_->shared->listen_fds.push_back(v6->native_handle());
    impl_->acceptors.push_back(std::move(v6));
  }
  return true;
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  {
    std::lock_guard<std::mutex> lock(impl_->shared->mu);
    if (impl_->shared->stopped) return;
  }
  for (auto& acceptor : impl_->acceptors) {
    impl_->StartAccept(
        *acceptor, std::make_shared<asio::steady_timer>(impl_->accept_context),
        std::chrono::milliseconds(0));
  }
  try {
    impl_->accept_context.run();
  } catch (const std::exception& e) {
    Diagnose(std::string("http: serving failed: ") + e.what());
  }

  std::lock_guard<std::mutex> lock(impl_->shared->mu);
  impl_->shared->listen_fds.clear();
  for (auto& acceptor : impl_->acceptors) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
}

void HttpServer::Shutdown() {
  std::lock_guard<std::mutex> lock(impl_->shared->mu);
  if (impl_->shared->stopped) return;
  impl_->shared->stopped = true;
  // Shutting the listening sockets down refuses new connections at once,
  // even while the accepting thread is busy elsewhere.
  for (auto fd : impl_->shared->listen_fds) ShutdownSocket(fd);
  for (Connection* conn : impl_->shared->connections) {
    if (conn->idle) ShutdownSocket(conn->socket.native_handle());
  }
  impl_->accept_context.stop();
}

}  // namespace printer_link
