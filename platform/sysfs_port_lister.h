// The Linux port listing, read from sysfs (sysfs_port_lister_linux.cc, which
// also holds NewSystemPortLister() for Linux).
#ifndef PRINTER_LINK_PLATFORM_SYSFS_PORT_LISTER_H_
#define PRINTER_LINK_PLATFORM_SYSFS_PORT_LISTER_H_

#include <string>
#include <vector>

#include "platform/port_lister.h"

namespace printer_link {

// Lists every <root>/class/tty/<name> that has a `device` link, as the port
// "/dev/<name>", sorted by name. A port is USB when a directory on the way up
// from its resolved device directory, still inside the root, holds
// `idVendor`; the vendor id is that file's content without its final line
// feed. An entry whose device link or idVendor cannot be read is left out;
// the listing fails only when <root>/class/tty cannot be read.
class SysfsPortLister : public PortLister {
 public:
  explicit SysfsPortLister(std::string sysfs_root);

  bool List(std::vector<PortInfo>* ports) override;

 private:
  std::string root_;
};

}  // namespace printer_link

#endif  // PRINTER_LINK_PLATFORM_SYSFS_PORT_LISTER_H_
