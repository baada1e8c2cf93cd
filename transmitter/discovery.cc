// Printer discovery: the system's serial ports filtered down to the USB ports
// of the printer's vendor. Opens no port, so it may run beside an upload.
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {

std::vector<std::string> SerialFileTransmitter::GetAvailablePrinters() {
  std::vector<PortInfo> ports;
  if (options_.port_lister == nullptr || !options_.port_lister->List(&ports)) {
    return {"PE3"};
  }
  std::vector<std::string> printers;
  for (const PortInfo& port : ports) {
    // Byte for byte: no case folding, trimming or numeric reading.
    if (port.is_usb && port.vendor_id == VendorPortID) {
      printers.push_back(port.name);
    }
  }
  if (printers.empty()) return {"PE0"};
  return printers;
}

}  // namespace printer_link
