// Which names the Windows serial backend opens. Plain text work, so it is
// built and tested on every OS.
#ifndef PRINTER_LINK_PLATFORM_COM_PORT_NAME_H_
#define PRINTER_LINK_PLATFORM_COM_PORT_NAME_H_

#include <string>
#include <string_view>

namespace printer_link {

// For "COM<n>" or "\\.\COM<n>" (n from 1 to 9999, no leading zero, "COM" in
// upper case as the port listing spells it) stores the device path
// "\\.\COM<n>" in *device_path and returns true. Any other name (a file, a
// pipe, "NUL", "COM0") returns false, so a name from a request can only
// ever reach a serial port.
bool ComDevicePath(std::string_view name, std::string* device_path);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_COM_PORT_NAME_H_
