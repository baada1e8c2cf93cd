// The service's route table.
#ifndef PRINTER_LINK_SRC_ROUTES_H_
#define PRINTER_LINK_SRC_ROUTES_H_

#include "src/router.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

// Registers the seven routes on `router`, the six endpoints bound to
// `transmitter`, which must outlive the router.
void RegisterRoutes(Router* router, SerialFileTransmitter* transmitter);

}  // namespace printer_link

#endif  // PRINTER_LINK_SRC_ROUTES_H_
