// The HTTP/1.1 server: loopback only, a thread per connection, requests on a
// connection one after another, no time limits. http_server.cc serves a
// connection and runs the server's lifecycle; reading a request
// (request_reader.h) and accepting (connection_acceptor.h) have files of
// their own. Nothing else sees the HTTP library.
#ifndef PRINTER_LINK_SRC_HTTP_SERVER_H_
#define PRINTER_LINK_SRC_HTTP_SERVER_H_

#include <cstdint>
#include <memory>

#include "src/http_types.h"
#include "transmitter/stoppable_server.h"

namespace printer_link {

class HttpServer : public StoppableServer {
 public:
  // `handler` serves every request that the server does not answer itself
  // (malformed requests, oversized headers, refused origins).
  explicit HttpServer(Handler handler);
  // Stops, ends every connection, busy ones too, and waits for their
  // threads; Serve() must have returned. The program itself exits without
  // destroying its server.
  ~HttpServer() override;

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening sockets on 127.0.0.1 and, where the machine has it,
  // ::1 at `port` (0 picks a free port). False when 127.0.0.1 cannot listen.
  bool Listen(std::uint16_t port);

  // The port actually listened on, once Listen() succeeded.
  std::uint16_t port() const;

  // Accepts and serves connections until Shutdown(); no accept failure
  // ends it, each is retried. Returns without waiting for running requests.
  void Serve();

  void Shutdown() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_HTTP_SERVER_H_
