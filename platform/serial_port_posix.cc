// PLACEHOLDER: replaced by the serial-link work.
#include "platform/serial_port.h"
namespace printer_link {
std::unique_ptr<SerialPort> OpenSerialPort(const std::string&) { return nullptr; }
}  // namespace printer_link
