// PLACEHOLDER: replaced by the serial-link work.
#include "platform/line_reader.h"
namespace printer_link {
LineReader::LineReader(SerialPort* port) : port_(port) {}
bool LineReader::ReadLine(std::string*, std::chrono::milliseconds) { return false; }
}  // namespace printer_link
