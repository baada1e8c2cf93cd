// printer-link: serves the printer on this PC to the host application over
// HTTP on 127.0.0.1:8000 (and [::1]:8000) until /stopserver.
#include <csignal>
#include <memory>

#include "platform/exit_now.h"
#include "platform/open_file_limit.h"
#include "platform/port_lister.h"
#include "src/catalogue.h"
#include "src/http_server.h"
#include "src/router.h"
#include "src/routes.h"
#include "transmitter/serial_file_transmitter.h"

using namespace printer_link;

int main() {
#ifdef SIGPIPE
  // A host that stops reading our output, or a client that hangs up, must
  // not end the service.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Every connection holds a descriptor for as long as its client likes:
  // take all the OS grants.
  RaiseOpenFileLimit();
  std::string catalogue = GetProgramMessageFile();

  // Lives until the process ends and is never freed: connection threads may
  // still use it while the process exits.
  std::unique_ptr<PortLister> port_lister = NewSystemPortLister();
  TransmitterOptions options;
  options.port_lister = port_lister.release();
  auto* transmitter = new SerialFileTransmitter(options);
  transmitter->VendorPortID = "2341";
  transmitter->ProgramMessage = std::move(catalogue);

  auto* router = new Router;
  RegisterRoutes(router, transmitter);

  auto* server = new HttpServer(
      [router](ResponseWriter& w, const Request& r) { router->ServeHTTP(w, r); });
  transmitter->PrinterWebServer = server;

  if (server->Listen(8000)) server->Serve();

  // Running requests are not waited for, and no destructor may race them.
  ExitNow(0);
}
