/*
 * Strips an optional device prefix, checks the rest as COM plus a number, and writes *device_path
 * only after every check has passed, so a refused name leaves it untouched.
 */
#include "platform/com_port_name.h"

namespace printer_link {

bool ComDevicePath(std::string_view name, std::string* device_path) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (name.starts_with(kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
  if (!name.starts_with("COM")) return false;
  std::string_view number = name.substr(3);
  if (number.empty() || number.size() > 4 || number[0] == '0') return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  device_path->assign(kDevicePrefix);
  device_path->append(name);
  return true;
}

}  // namespace printer_link
