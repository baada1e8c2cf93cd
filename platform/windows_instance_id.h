// Reading the USB vendor id out of a Windows device instance id, such as
// "USB\VID_2341&PID_0043\7573..." or "FTDIBUS\VID_0403+PID_6001+A6008isPA\0000".
// Plain text work, so it is built and tested on every OS.
#ifndef PRINTER_LINK_PLATFORM_WINDOWS_INSTANCE_ID_H_
#define PRINTER_LINK_PLATFORM_WINDOWS_INSTANCE_ID_H_

#include <string>
#include <string_view>

namespace printer_link {

// For an id that begins with "USB" (or "FTDIBUS"), finds the first "VID_"
// followed by four characters, "&PID_" ("+PID_" for FTDIBUS) and four more.
// On success stores the four characters after "VID_", exactly as they stand,
// in *vendor_id and returns true: the device is a USB device. Otherwise
// returns false and leaves *vendor_id empty.
bool ParseInstanceIdVendor(std::string_view instance_id, std::string* vendor_id);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_WINDOWS_INSTANCE_ID_H_
