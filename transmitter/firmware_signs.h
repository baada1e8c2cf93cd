// What tells stock open firmware apart from the firmware this service was
// made for, and what it says of a print from its SD card.
#ifndef PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_
#define PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_

#include <string_view>

namespace printer_link {

// True for stock firmware's answer to a command it does not know, such as
// the firmware check: `echo:Unknown command: "G802"` (the quotes and a
// carriage return before the line feed allowed for). The firmware the
// service was made for answers the check with a bare "ok".
bool IsUnknownCommandReply(std::string_view reply_line, std::string_view command);

// True for stock firmware's answer to "M27" while it prints from its card:
// "SD printing byte <a>/<b>". "Not SD printing" and anything else is false.
bool IsSdPrintingReply(std::string_view reply_line);

}  // namespace printer_link

#endif  // PRINTER_LINK_TRANSMITTER_FIRMWARE_SIGNS_H_
