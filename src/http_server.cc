#include "src/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <cstdio>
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
#include "src/request_guard.h"
#include "src/url_path.h"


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

// ---- Diagnostics -----------------------------------------------------------

// "2026/01/31 14:05:09 " in local time.
std::string DiagnosticPrefix() {
  const std::tm local = LocalTime(std::time(nullptr));
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

// Writes one diagnostic line to standard error in one write, so that it does
// not interleave with status lines written from other threads.
void Diagnose(std::string_view text) {
  std::string line = DiagnosticPrefix();
  line += text;
  line += '\n';
  WriteToStream(2, line);
}

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  const std::tm utc = UtcTime(std::time(nullptr));
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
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

// ---- Shared state ------------------------------------------------------------

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool idle = true;  // waiting for the first byte of its next request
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

  std::mutex mu;
  std::condition_variable connections_gone;
  bool stopped = false;
  std::vector<tcp::acceptor::native_handle_type> listen_fds;
  std::set<Connection*> connections;
};

// ---- Serving one connection ------------------------------------------------

enum class ReadOutcome { kRequest, kClosed, kBadRequest, kTooLarge };

ReadOutcome ReadRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                        RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  try {
    const std::size_t header_bytes =
        http::read_header(socket, buffer, parser, ec);
    // The parser lets a few bytes past its limit through; the block, from
    // the request line to the empty line, is counted here exactly.
    if (!ec && header_bytes > kHeaderLimit) return ReadOutcome::kTooLarge;
    // Only a chunked body can be framed when Transfer-Encoding is present;
    // with any other last coding the body would be read as the next request.
    if (!ec && parser.get().count(http::field::transfer_encoding) > 0 &&
        !parser.chunked()) {
      return ReadOutcome::kBadRequest;
    }
    // A client that waits to be asked for its body is asked at once, as
    // every route takes any request.
    if (!ec && !parser.is_done() && parser.get().version() >= 11 &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(socket, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return ReadOutcome::kClosed;
    }
    if (!ec && !parser.is_done()) http::read(socket, buffer, parser, ec);
  } catch (const std::length_error&) {
    // The header container refuses a single field over 64 KiB.
    return ReadOutcome::kTooLarge;
  }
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

std::optional<std::string_view> SingleField(const RequestMessage& header,
                                            http::field name) {
  auto it = header.find(name);
  if (it == header.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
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

bool BodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

void SetStatus(http::response<http::string_body>& res, int status) {
  // A status line holds three digits; anything else is the handler's fault.
  if (status < 100 || status > 999) status = 500;
  res.result(static_cast<unsigned>(status));
  if (res.reason() == "<unknown-status>") {
    res.reason("Status " + std::to_string(status));
  }
}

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

// Writes `res` (only its header for a HEAD request). False when the client
// has gone.
bool Send(tcp::socket& socket, http::response<http::string_body>& res,
          bool head_only) {
  beast::error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, res, ec);
  }
  return !ec;
}

// Answers a request the server refuses by itself; closes the connection
// afterwards when `close`.
void SendError(tcp::socket& socket, unsigned version, int status,
               std::string_view body, bool close) {
  http::response<http::string_body> res;
  res.version(version == 10 ? 10 : 11);
  SetStatus(res, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, HttpDate());
  res.keep_alive(!close);
  res.body() = std::string(body);
  res.prepare_payload();
  Send(socket, res, false);
}

// Lets the client read an error answer before the connection goes: stop
// writing, then take in what it still sends for a short while.
void CloseGracefully(tcp::socket& socket) {
  DrainBeforeClose(socket.native_handle(),
                   std::chrono::milliseconds(kLingerMillis));
}

std::string PeerName(tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  std::string address = peer.address().to_string();
  if (peer.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(peer.port());
}

// Runs the handler for one parsed request and builds its response. False
// when the handler failed, which closes the connection without an answer.
bool RunHandler(SharedState& shared, tcp::socket& socket,
                const RequestMessage& header, const Request& request,
                ResponseWriter& w) {
  try {
    shared.handler(w, request);
    return true;
  } catch (const std::exception& e) {
    Diagnose("http: handler for " + std::string(header.target()) + " from " +
             PeerName(socket) + " failed: " + e.what());
  } catch (...) {
    Diagnose("http: handler for " + std::string(header.target()) + " from " +
             PeerName(socket) + " failed with an unknown exception");
  }
  return false;
}

http::response<http::string_body> BuildResponse(const Request& request,
                                                 const ResponseWriter& w,
                                                 bool keep_alive) {
  http::response<http::string_body> res;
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
  if (w.Header("Date") == nullptr) res.set(http::field::date, HttpDate());
  res.keep_alive(keep_alive);
  return res;
}

// Serves requests on `conn` until it closes, fails or the server stops.
void ServeRequests(SharedState* shared, Connection* conn) {
  tcp::socket& socket = conn->socket;
  beast::flat_buffer buffer;
  for (;;) {
    // Idle until the next request's first byte: a stop closes the
    // connection here rather than cutting a request in half.
    if (buffer.size() == 0) {
      beast::error_code ec;
      std::size_t n = socket.read_some(buffer.prepare(4096), ec);
      if (ec || n == 0) break;
      buffer.commit(n);
    }
    if (!SkipOneEmptyLine(socket, buffer)) break;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->stopped) break;
      conn->idle = false;
    }

    RequestParser parser;
    ReadOutcome outcome = ReadRequest(socket, buffer, parser);
    if (outcome == ReadOutcome::kClosed) break;
    if (outcome == ReadOutcome::kTooLarge) {
      SendError(socket, 11, 431, "431 Request Header Fields Too Large", true);
      CloseGracefully(socket);
      break;
    }
    const RequestMessage& header = parser.get();

    Request request;
    request.method = std::string(header.method_string());
    request.version = header.version();
    std::string authority;
    bool well_formed =
        outcome == ReadOutcome::kRequest &&
        header.count(http::field::host) <= 1 &&
        (header.version() < 11 || header.count(http::field::host) == 1) &&
        ParseRequestTarget(request.method,
                           std::string_view(header.target().data(),
                                            header.target().size()),
                           &request, &authority);
    if (!well_formed) {
      SendError(socket, 11, 400, "400 Bad Request", true);
      CloseGracefully(socket);
      break;
    }

    bool keep_alive = header.keep_alive();
    GuardInput guard;
    guard.host = SingleField(header, http::field::host);
    if (!authority.empty()) guard.authority = authority;
    guard.origins = AllFields(header, "Origin");
    guard.fetch_sites = AllFields(header, "Sec-Fetch-Site");
    if (!IsRequestAllowed(guard)) {
      SendError(socket, request.version, 403, "403 Forbidden", !keep_alive);
      if (!keep_alive) break;
    } else {
      ResponseWriter w;
      if (!RunHandler(*shared, socket, header, request, w)) break;
      {
        // Once stopped, requests that were running get no answer, as the
        // process is ending.
        std::lock_guard<std::mutex> lock(shared->mu);
        if (shared->stopped) break;
      }
      const std::string* connection = w.Header("Connection");
      if (connection != nullptr && *connection == "close") keep_alive = false;
      auto res = BuildResponse(request, w, keep_alive);
      if (!Send(socket, res, request.method == "HEAD")) break;
      if (!keep_alive) break;
    }

    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->stopped) break;
    conn->idle = true;
  }
}

void ServeConnection(std::shared_ptr<SharedState> shared, Connection* conn) {
  try {
    ServeRequests(shared.get(), conn);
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
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (shared->stopped) return;
  }
  if (ec) {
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
    return;
  }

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
  StartAccept(acceptor, timer, std::chrono::milliseconds(0));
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
