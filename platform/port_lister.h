// Lists the serial ports present on this computer.
#ifndef PRINTER_LINK_PLATFORM_PORT_LISTER_H_
#define PRINTER_LINK_PLATFORM_PORT_LISTER_H_

#include <memory>
#include <string>
#include <vector>

namespace printer_link {

// One serial port as the OS reports it.
struct PortInfo {
  std::string name;       // what OpenSerialPort() accepts: "/dev/ttyACM0", "COM3"
  bool is_usb = false;    // the device sits on USB
  std::string vendor_id;  // USB vendor id, four hex characters as the OS spells them; empty unless is_usb

  bool operator==(const PortInfo&) const = default;
};

class PortLister {
 public:
  virtual ~PortLister() = default;

  // Replaces *ports with the present serial ports in a stable order.
  // Returns false when the listing as a whole failed.
  virtual bool List(std::vector<PortInfo>* ports) = 0;
};

// The lister of this OS (sysfs under /sys on Linux, SetupAPI on Windows).
std::unique_ptr<PortLister> NewSystemPortLister();

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_PORT_LISTER_H_
