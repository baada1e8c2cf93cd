// What the stop endpoint needs of the HTTP server, so that the printer side
// can hold the server without knowing how it is built.
#ifndef PRINTER_LINK_TRANSMITTER_STOPPABLE_SERVER_H_
#define PRINTER_LINK_TRANSMITTER_STOPPABLE_SERVER_H_

namespace printer_link {

class StoppableServer {
 public:
  virtual ~StoppableServer() = default;

  // Stops accepting, closes idle connections and lets serving end; does not
  // wait for requests that are still running. Safe from any thread.
  virtual void Shutdown() = 0;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_STOPPABLE_SERVER_H_
