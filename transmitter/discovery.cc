// PLACEHOLDER: replaced by the discovery work.
#include "transmitter/serial_file_transmitter.h"
namespace printer_link {
std::vector<std::string> SerialFileTransmitter::GetAvailablePrinters() { return {"PE3"}; }
}  // namespace printer_link
