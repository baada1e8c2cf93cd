#include "src/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/socket_os.h"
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

// Waits after a failed accept: the first, and the cap the doubling stops
// at.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// The wait after `previous` (0: none yet): the first, then doubling to the cap.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  return previous.count() == 0 ? kFirstAcceptDelay
                               : std::min(previous * 2, kMaxAcceptDelay);
}

// While a connection closed to make room is on its way out, starting the
// new connection's thread is tried again this often, this many times at
// most.
constexpr std::chrono::milliseconds kRoomDelay{1};
constexpr int kThreadAttempts = 1000;

// Descriptors held back for a shortage: each lets one new connection in at
// once while the connection making way for it is still ending, so that many
// clients that reconnect as soon as they are closed cannot keep the host
// waiting behind them. Accepting waits this long at most at a time for one
// of those connections to end.
constexpr int kSpares = 8;
constexpr std::chrono::milliseconds kRoomWait{100};

// After an error answer the connection lingers this long reading what the
// client still sends, so that closing does not reset the answer away.
constexpr int kLingerMillis = 500;

// The text of error code `ec`, or nothing when there is no memory for it.
template <class ErrorCode>
std::string MessageOf(const ErrorCode& ec) noexcept {
  try {
    return ec.message();
  } catch (...) {
    return {};
  }
}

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

  std::mutex mu;  // guards listen_fds
  std::vector<tcp::acceptor::native_handle_type> listen_fds;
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

// What the exception being handled says; call it only inside a catch block,
// whose exception keeps the text alive.
std::string_view ExceptionText() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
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
}

enum class Start { kStarted, kNoThread };

// Serves `socket` on a thread of its own. Without a thread the socket stays
// in `socket` and `why` says what failed. Throws std::bad_alloc.
Start StartConnection(const std::shared_ptr<SharedState>& shared,
                      tcp::socket& socket, std::error_code* why) {
  EnableKeepAlive(socket);
  auto conn = std::make_unique<Connection>(std::move(socket));
  conn->id = shared->connections.Add(conn->socket.native_handle());
  try {
    std::thread(ServeConnection, shared, conn.get()).detach();
    conn.release();
    return Start::kStarted;
  } catch (const std::system_error& e) {
    *why = e.code();
  } catch (const std::bad_alloc&) {
    *why = std::make_error_code(std::errc::not_enough_memory);
  }
  shared->connections.Remove(conn->id);
  socket = std::move(conn->socket);
  return Start::kNoThread;
}

// ---- HttpServer ----------------------------------------------------------------

// One listening socket and the state of its accepting.
struct Listener {
  Listener(asio::io_context& context, std::unique_ptr<tcp::acceptor> a)
      : acceptor(std::move(a)), timer(context) {}

  std::unique_ptr<tcp::acceptor> acceptor;
  asio::steady_timer timer;
  // An accept or a wait is under way.
  bool armed = false;
  // The last back-off wait; 0 after a connection was accepted.
  std::chrono::milliseconds delay{0};
  // A connection accepted but not yet given a thread, and how often it
  // was tried.
  std::optional<tcp::socket> newcomer;
  int thread_attempts = 0;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(Handler handler)
      : shared(std::make_shared<SharedState>(std::move(handler))) {}

  void Arm(Listener& l);
  void ArmAfter(Listener& l, asio::steady_timer::duration delay,
                void (Impl::*then)(Listener&));
  bool MakeRoom(Listener& l, void (Impl::*then)(Listener&));
  void RefillSpares() noexcept;
  void OnAccepted(Listener& l, const boost::system::error_code& ec,
                  tcp::socket socket);
  void OnAcceptFailed(Listener& l, const boost::system::error_code& ec);
  void StartNewcomer(Listener& l);
  void BackOff(Listener& l, std::string_view why);
  void ServeUntilStopped();

  std::shared_ptr<SharedState> shared;
  asio::io_context accept_context;
  // Open sockets that only hold descriptors, kSpares when none is lent.
  std::vector<tcp::socket> spares;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint16_t port = 0;
};

void HttpServer::Impl::Arm(Listener& l) {
  l.acceptor->async_accept(
      shared->connection_context,
      [this, &l](const boost::system::error_code& ec, tcp::socket socket) {
        l.armed = false;
        OnAccepted(l, ec, std::move(socket));
      });
  l.armed = true;
}

void HttpServer::Impl::ArmAfter(Listener& l, asio::steady_timer::duration delay,
                                void (Impl::*then)(Listener&)) {
  l.timer.expires_after(delay);
  l.timer.async_wait([this, &l, then](const boost::system::error_code& ec) {
    l.armed = false;
    if (!ec && !shared->connections.stopped()) (this->*then)(l);
  });
  l.armed = true;
}

void HttpServer::Impl::OnAccepted(Listener& l,
                                  const boost::system::error_code& ec,
                                  tcp::socket socket) {
  if (shared->connections.stopped()) return;
  if (ec) {
    OnAcceptFailed(l, ec);
    return;
  }
  l.delay = std::chrono::milliseconds(0);
  l.newcomer.emplace(std::move(socket));
  l.thread_attempts = 0;
  StartNewcomer(l);
}

void HttpServer::Impl::OnAcceptFailed(Listener& l,
                                      const boost::system::error_code& ec) {
  // Only a stop closes the listener. Every other failure passes, and a
  // service that stopped serving over one would take the printer with it.
  if (!l.acceptor->is_open()) return;
  const AcceptFailure failure =
      ec.category() == boost::system::system_category()
          ? ClassifyAcceptFailure(ec.value())
          : AcceptFailure::kOther;
  // A client that reset before its accept left no connection behind: what
  // clients do is no fault of the server's.
  if (failure == AcceptFailure::kPeerGone) return Arm(l);
  // Out of descriptors, with unfinished requests holding them: one of
  // those makes way, so that a whole request always gets served.
  if (failure == AcceptFailure::kOutOfResources && MakeRoom(l, &Impl::Arm)) return;
  BackOff(l, MessageOf(ec));
}

// Ends the connection that held its place longest without a whole request,
// then goes on with `then`: accepting at once, with the spare descriptor or
// the one freed, or starting a thread once the connection's has ended.
// False when every connection is busy.
bool HttpServer::Impl::MakeRoom(Listener& l, void (Impl::*then)(Listener&)) {
  using Room = ConnectionRegistry::Room;
  // Accepting may end one connection for each spare it lends; a thread
  // waits for one connection at a time.
  const bool accepting = then == &Impl::Arm;
  const int at_once = accepting ? kSpares : 1;
  ConnectionRegistry::Clock::time_point retry_at;
  switch (shared->connections.MakeRoom(ConnectionRegistry::Clock::now(),
                                       &retry_at, at_once)) {
    case Room::kNone:
      return false;
    case Room::kWait:
      ArmAfter(l, retry_at - ConnectionRegistry::Clock::now(), then);
      return true;
    case Room::kMade:
      break;
  }
  if (!accepting) {
    ArmAfter(l, kRoomDelay, then);
  } else if (!spares.empty()) {
    spares.pop_back();
    Arm(l);
  } else {
    // Every spare is lent: the next descriptor is the first one freed.
    if (shared->connections.AwaitRoom(kRoomWait, kSpares)) RefillSpares();
    Arm(l);
  }
  return true;
}

void HttpServer::Impl::RefillSpares() noexcept {
  try {
    while (spares.size() < kSpares) {
      tcp::socket spare(accept_context);
      boost::system::error_code ec;
      spare.open(tcp::v4(), ec);
      if (ec) return;
      spares.push_back(std::move(spare));
    }
  } catch (const std::bad_alloc&) {
    // Without memory for a spare, a shortage waits for its descriptor.
  }
}

void HttpServer::Impl::StartNewcomer(Listener& l) {
  std::error_code why;
  try {
    if (StartConnection(shared, *l.newcomer, &why) == Start::kStarted) {
      l.newcomer.reset();
      RefillSpares();
      return Arm(l);
    }
  } catch (const std::bad_alloc&) {
    l.newcomer.reset();
    shared->diagnostics.Write(Fault::kConnection,
                              {"http: no memory for a new connection"});
    return Arm(l);
  }
  // A thread is freed when a connection ends: end the one that waited
  // longest for its request, and try again once it is gone.
  if (++l.thread_attempts <= kThreadAttempts && MakeRoom(l, &Impl::StartNewcomer)) {
    return;
  }
  l.newcomer.reset();
  shared->diagnostics.Write(Fault::kNoThread, {"http: no thread for a new connection: ",
                                               MessageOf(why)});
  Arm(l);
}

// Accepts again after a wait that doubles while failures last, and says so.
void HttpServer::Impl::BackOff(Listener& l, std::string_view why) {
  l.delay = NextAcceptDelay(l.delay);
  const std::string millis = std::to_string(l.delay.count());
  shared->diagnostics.Write(Fault::kAccept,
                            {"http: accept failed: ", why, "; retrying in ",
                             millis, "ms"});
  ArmAfter(l, l.delay, &Impl::Arm);
}

void HttpServer::Impl::ServeUntilStopped() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause{0};
  Clock::time_point last_failure;
  while (!shared->connections.stopped()) {
    try {
      for (auto& l : listeners) {
        if (l->armed) continue;
        l->newcomer.reset();
        Arm(*l);
      }
      accept_context.run();
      return;
    } catch (...) {
      // Out of memory in the accepting itself: the listeners whose work
      // failed are armed again after a pause.
      shared->diagnostics.Write(Fault::kServing,
                                {"http: accepting failed: ", ExceptionText()});
    }
    // The pause doubles while failures follow each other closely.
    const Clock::time_point now = Clock::now();
    if (now - last_failure > 4 * kMaxAcceptDelay) pause = {};
    pause = NextAcceptDelay(pause);
    last_failure = now;
    std::this_thread::sleep_for(pause);
  }
}

HttpServer::HttpServer(Handler handler) : impl_(new Impl(std::move(handler))) {
  impl_->spares.reserve(kSpares);
  impl_->RefillSpares();
}

HttpServer::~HttpServer() {
  Shutdown();
  // Connections must not outlive the handler's owner: end them all, busy
  // ones included, and wait for their threads to let go.
  impl_->shared->connections.EndAll();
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
  for (auto* acceptor : {&v4, &v6}) {
    if (!*acceptor) continue;
    impl_->shared->listen_fds.push_back((*acceptor)->native_handle());
    impl_->listeners.push_back(
        std::make_unique<Listener>(impl_->accept_context, std::move(*acceptor)));
  }
  return true;
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  impl_->ServeUntilStopped();
  std::lock_guard<std::mutex> lock(impl_->shared->mu);
  impl_->shared->listen_fds.clear();
  for (auto& l : impl_->listeners) {
    boost::system::error_code ignored;
    l->acceptor->close(ignored);
  }
}

void HttpServer::Shutdown() {
  if (!impl_->shared->connections.Stop()) return;
  std::lock_guard<std::mutex> lock(impl_->shared->mu);
  // Shutting the listening sockets down refuses new connections at once,
  // even while the accepting thread is busy elsewhere.
  for (auto fd : impl_->shared->listen_fds) ShutdownSocket(fd);
  impl_->accept_context.stop();
}

}  // namespace printer_link
