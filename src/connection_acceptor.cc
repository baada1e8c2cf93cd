#include "src/connection_acceptor.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>

#include "platform/socket_os.h"

namespace printer_link {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// The text of error code `ec`, or nothing when there is no memory for it.
template <class ErrorCode>
std::string MessageOf(const ErrorCode& ec) noexcept {
  try {
    return ec.message();
  } catch (...) {
    return {};
  }
}

}  // namespace

// One listening socket and the state of its accepting.
struct ConnectionAcceptor::Listener {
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
  std::optional<Socket> newcomer;
  int thread_attempts = 0;
};

ConnectionAcceptor::ConnectionAcceptor(asio::io_context& connection_context,
                                       ConnectionRegistry& connections,
                                       Diagnostics& diagnostics, Starter start)
    : connection_context_(connection_context),
      connections_(connections),
      diagnostics_(diagnostics),
      start_(std::move(start)) {
  spares_.reserve(kSpares);
  RefillSpares();
}

ConnectionAcceptor::~ConnectionAcceptor() = default;

std::uint16_t ConnectionAcceptor::Listen(const asio::ip::address& address,
                                         std::uint16_t port) {
  boost::system::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(accept_context_);
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return 0;
  if (address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  SetListenerAddressUse(acceptor->native_handle());
  acceptor->bind(endpoint, ec);
  if (ec) return 0;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  const std::uint16_t bound = acceptor->local_endpoint(ec).port();
  if (ec) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  listen_fds_.push_back(acceptor->native_handle());
  listeners_.push_back(std::make_unique<Listener>(accept_context_, std::move(acceptor)));
  return bound;
}

void ConnectionAcceptor::Run() {
  AcceptUntilStopped();
  std::lock_guard<std::mutex> lock(mu_);
  listen_fds_.clear();
  for (auto& l : listeners_) {
    boost::system::error_code ignored;
    l->acceptor->close(ignored);
  }
}

void ConnectionAcceptor::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Shutting the listening sockets down refuses new connections at once,
  // even while the accepting thread is busy elsewhere.
  for (auto fd : listen_fds_) ShutdownSocket(fd);
  accept_context_.stop();
}

void ConnectionAcceptor::Arm(Listener& l) {
  l.acceptor->async_accept(
      connection_context_,
      [this, &l](const boost::system::error_code& ec, Socket socket) {
        l.armed = false;
        OnAccepted(l, ec, std::move(socket));
      });
  l.armed = true;
}

void ConnectionAcceptor::ArmAfter(Listener& l,
                                  asio::steady_timer::duration delay, Step then) {
  l.timer.expires_after(delay);
  l.timer.async_wait([this, &l, then](const boost::system::error_code& ec) {
    l.armed = false;
    if (!ec && !connections_.stopped()) (this->*then)(l);
  });
  l.armed = true;
}

void ConnectionAcceptor::OnAccepted(Listener& l,
                                    const boost::system::error_code& ec,
                                    Socket socket) {
  if (connections_.stopped()) return;
  if (ec) {
    OnAcceptFailed(l, ec);
    return;
  }
  l.delay = std::chrono::milliseconds(0);
  l.newcomer.emplace(std::move(socket));
  l.thread_attempts = 0;
  StartNewcomer(l);
}

void ConnectionAcceptor::OnAcceptFailed(Listener& l,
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
  if (failure == AcceptFailure::kOutOfResources && MakeRoomToAccept(l)) return;
  BackOff(l, MessageOf(ec));
}

// Asks the registry to end the connections that held their places longest
// without a whole request, `at_once` of them at most on their way out. When
// only connections within their grace could make way, `retry` runs once
// the first grace ends.
ConnectionRegistry::Room ConnectionAcceptor::AskForRoom(Listener& l, int at_once,
                                                        Step retry) {
  using Clock = ConnectionRegistry::Clock;
  Clock::time_point retry_at;
  const ConnectionRegistry::Room room = connections_.MakeRoom(Clock::now(), &retry_at, at_once);
  if (room == ConnectionRegistry::Room::kWait) ArmAfter(l, retry_at - Clock::now(), retry);
  return room;
}

// Makes room for the next accept: it goes on with a spare descriptor at
// once, or, with every spare lent, once the first descriptor is freed,
// which it waits kRoomWait for at most. Accepting may end one connection
// for each spare it lends. False when every connection is busy.
bool ConnectionAcceptor::MakeRoomToAccept(Listener& l) {
  using Room = ConnectionRegistry::Room;
  switch (AskForRoom(l, kSpares, &ConnectionAcceptor::Arm)) {
    case Room::kNone:
      return false;
    case Room::kWait:
      return true;
    case Room::kMade:
      break;
  }
  if (!spares_.empty()) {
    spares_.pop_back();
  } else if (connections_.AwaitRoom(kRoomWait, kSpares)) {
    RefillSpares();
  }
  Arm(l);
  return true;
}

// Makes room for a thread of the newcomer's: one connection at a time ends,
// and the start is tried again kRoomDelay later, while its thread ends.
// False when every connection is busy.
bool ConnectionAcceptor::MakeRoomForThread(Listener& l) {
  using Room = ConnectionRegistry::Room;
  const Room room = AskForRoom(l, 1, &ConnectionAcceptor::StartNewcomer);
  if (room == Room::kMade) ArmAfter(l, kRoomDelay, &ConnectionAcceptor::StartNewcomer);
  return room != Room::kNone;
}

void ConnectionAcceptor::RefillSpares() noexcept {
  try {
    while (spares_.size() < kSpares) {
      Socket spare(accept_context_);
      boost::system::error_code ec;
      spare.open(tcp::v4(), ec);
      if (ec) return;
      spares_.push_back(std::move(spare));
    }
  } catch (const std::bad_alloc&) {
    // Without memory for a spare, a shortage waits for its descriptor.
  }
}

void ConnectionAcceptor::StartNewcomer(Listener& l) {
  std::error_code why;
  try {
    if (start_(*l.newcomer, &why)) {
      l.newcomer.reset();
      RefillSpares();
      return Arm(l);
    }
  } catch (const std::bad_alloc&) {
    l.newcomer.reset();
    diagnostics_.Write(Fault::kConnection, {"http: no memory for a new connection"});
    return Arm(l);
  }
  // A thread is freed when a connection ends: end the one that waited
  // longest for its request, and try again once it is gone.
  if (++l.thread_attempts <= kThreadAttempts && MakeRoomForThread(l)) return;
  l.newcomer.reset();
  diagnostics_.Write(Fault::kNoThread,
                     {"http: no thread for a new connection: ", MessageOf(why)});
  Arm(l);
}

// Accepts again after a wait that doubles while failures last, and says so.
void ConnectionAcceptor::BackOff(Listener& l, std::string_view why) {
  l.delay = NextAcceptDelay(l.delay);
  const std::string millis = std::to_string(l.delay.count());
  diagnostics_.Write(Fault::kAccept, {"http: accept failed: ", why,
                                      "; retrying in ", millis, "ms"});
  ArmAfter(l, l.delay, &ConnectionAcceptor::Arm);
}

void ConnectionAcceptor::AcceptUntilStopped() {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds pause{0};
  Clock::time_point last_failure;
  while (!connections_.stopped()) {
    try {
      for (auto& l : listeners_) {
        if (l->armed) continue;
        l->newcomer.reset();
        Arm(*l);
      }
      accept_context_.run();
      return;
    } catch (...) {
      // Out of memory in the accepting itself: the listeners whose work
      // failed are armed again after a pause.
      diagnostics_.Write(Fault::kServing,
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

}  // namespace printer_link
