#include "platform/windows_port_entry.h"

#include "platform/windows_instance_id.h"

namespace printer_link {

PortEntry DecidePortEntry(
    const std::optional<std::string>& port_name,
    const std::function<bool(std::string* instance_id)>& read_instance_id,
    PortInfo* port) {
  // Exactly "COM" in upper case: parallel ports (LPT) and oddly named
  // virtual ports stay out.
  if (!port_name || !port_name->starts_with("COM")) return PortEntry::kLeftOut;
  std::string instance_id;
  if (!read_instance_id(&instance_id)) return PortEntry::kListingFails;
  *port = PortInfo{};
  port->name = *port_name;
  port->is_usb = ParseInstanceIdVendor(instance_id, &port->vendor_id);
  return PortEntry::kListed;
}

}  // namespace printer_link
