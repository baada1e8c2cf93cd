/*
 * Fills the router with the catch-all and the six endpoints. The endpoint functions take the
 * transmitter as their first argument, which the router's Handler has no place for, so Bind wraps
 * each one together with the transmitter passed in.
 */
#include "src/routes.h"

#include "src/handlers.h"

namespace printer_link {

namespace {

// The lambda holds a copy of the adapter, because the local one ends with this call while the
// router keeps the handler for later requests.
Handler Bind(SerialFileTransmitter* transmitter,
             void (*h)(SerialFileTransmitter&, ResponseWriter&,
                       const Request&)) {
  serialTransferHandler adapter{*transmitter, h};
  return [adapter](ResponseWriter& w, const Request& r) {
    adapter.ServeHTTP(w, r);
  };
}

}  // namespace

void RegisterRoutes(Router* router, SerialFileTransmitter* transmitter) {
  router->Handle("/", CatchAllHandler);
  router->Handle("/getavailableprinters",
                 Bind(transmitter, GetAvailablePrintersHandler));
  router->Handle("/usbtransferfile", Bind(transmitter, UsbTransferFileHandler));
  router->Handle("/stopserver", Bind(transmitter, StopServerHandler));
  router->Handle("/cancelfiletransfer",
                 Bind(transmitter, CancelFileTransferHandler));
  router->Handle("/updateoffsetvalue", Bind(transmitter, UpdateZAxis));
  router->Handle("/getoffsetvalue", Bind(transmitter, GetOffsetValue));
}

}  // namespace printer_link
