// PLACEHOLDER: replaced by the discovery work.
#include "platform/port_lister.h"
namespace printer_link {
std::unique_ptr<PortLister> NewSystemPortLister() { return nullptr; }
}  // namespace printer_link
