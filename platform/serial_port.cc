// The parts of the serial port that are the same on every OS.
#include "platform/serial_port.h"

namespace printer_link {

std::string PortOpenError::ToString() const {
  static const char* const kNames[] = {"opened",        "no such port",
                                       "not a terminal", "not a serial line",
                                       "busy",           "refused by the OS"};
  std::string text = kNames[kind];
  if (os_error != 0) text += " (os error " + std::to_string(os_error) + ")";
  return text;
}

}  // namespace printer_link
