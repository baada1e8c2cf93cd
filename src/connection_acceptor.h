// Accepting the HTTP server's connections on its listening sockets: a
// failed accept is retried after a wait that doubles, a shortage of
// descriptors or threads makes room by ending the connection that has held
// its place longest without a whole request (ConnectionRegistry chooses),
// and each accepted connection is handed on to be served.
#ifndef PRINTER_LINK_SRC_CONNECTION_ACCEPTOR_H_
#define PRINTER_LINK_SRC_CONNECTION_ACCEPTOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/connection_registry.h"
#include "src/server_diagnostics.h"

namespace printer_link {

class ConnectionAcceptor {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Starts serving `socket` on a thread of its own and returns true; false
  // when no thread could start, with the socket left in `socket` and `*why`
  // saying what failed. May throw std::bad_alloc.
  using Starter = std::function<bool(Socket& socket, std::error_code* why)>;

  // Accepted sockets belong to `connection_context`; `connections` is where
  // the started connections are registered and stopped.
  ConnectionAcceptor(boost::asio::io_context& connection_context,
                     ConnectionRegistry& connections, Diagnostics& diagnostics,
                     Starter start);
  ~ConnectionAcceptor();

  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Listens on `address` at `port` (0 picks a free port); returns the port,
  // or 0 when it cannot listen there. Call before Run().
  std::uint16_t Listen(const boost::asio::ip::address& address,
                       std::uint16_t port);

  // Accepts until Stop(), then closes the listening sockets. No accept
  // failure ends it: each is retried, and a service that stopped serving
  // over one would take the printer with it.
  void Run();

  // Refuses new connections at once and makes Run() return; callable from
  // any thread, after the registry has been stopped.
  void Stop();

 private:
  struct Listener;
  using Step = void (ConnectionAcceptor::*)(Listener&);

  void Arm(Listener& l);
  void ArmAfter(Listener& l, boost::asio::steady_timer::duration delay, Step then);
  ConnectionRegistry::Room AskForRoom(Listener& l, int at_once, Step retry);
  bool MakeRoomToAccept(Listener& l);
  bool MakeRoomForThread(Listener& l);
  void RefillSpares() noexcept;
  void OnAccepted(Listener& l, const boost::system::error_code& ec, Socket socket);
  void OnAcceptFailed(Listener& l, const boost::system::error_code& ec);
  void StartNewcomer(Listener& l);
  void BackOff(Listener& l, std::string_view why);
  void AcceptUntilStopped();

  boost::asio::io_context& connection_context_;
  ConnectionRegistry& connections_;
  Diagnostics& diagnostics_;
  const Starter start_;

  boost::asio::io_context accept_context_;
  // Open sockets that only hold descriptors: kSpares of them when none is
  // lent to a shortage.
  std::vector<Socket> spares_;
  std::vector<std::unique_ptr<Listener>> listeners_;

  std::mutex mu_;  // guards listen_fds_
  // The listening sockets, for Stop() from another thread.
  std::vector<boost::asio::ip::tcp::acceptor::native_handle_type> listen_fds_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_CONNECTION_ACCEPTOR_H_
