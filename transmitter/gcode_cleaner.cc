// PLACEHOLDER: replaced by the G-code preparation work.
#include "transmitter/serial_file_transmitter.h"
namespace printer_link {
bool SerialFileTransmitter::CleanGCodeFile() { return false; }
}  // namespace printer_link
