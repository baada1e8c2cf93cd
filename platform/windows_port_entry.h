// What the Windows port listing makes of one device of the "Ports" class,
// apart from the SetupAPI calls that fetch its data. Plain logic, so it is
// built and tested on every OS.
#ifndef PRINTER_LINK_PLATFORM_WINDOWS_PORT_ENTRY_H_
#define PRINTER_LINK_PLATFORM_WINDOWS_PORT_ENTRY_H_

#include <functional>
#include <optional>
#include <string>

#include "platform/port_lister.h"

namespace printer_link {

enum class PortEntry {
  kListed,        // *port holds the device
  kLeftOut,       // not a COM port, or its port name could not be read
  kListingFails,  // the instance id of a COM port could not be read
};

// `port_name` is the device's "PortName" value, or nothing when its registry
// key or value could not be read. `read_instance_id` is called only for a
// device whose name begins with "COM", and returns false when the id cannot
// be read.
PortEntry DecidePortEntry(
    const std::optional<std::string>& port_name,
    const std::function<bool(std::string* instance_id)>& read_instance_id,
    PortInfo* port);

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_WINDOWS_PORT_ENTRY_H_
