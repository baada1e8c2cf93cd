/*
 * Searches for a vendor marker followed by fixed-width fields, with the separator set by the id's
 * prefix.
 */
#include "platform/windows_instance_id.h"

namespace printer_link {

bool ParseInstanceIdVendor(std::string_view instance_id, std::string* vendor_id) {
  vendor_id->clear();
  std::string_view separator;
  // FTDIBUS is tested first only for clarity: "USB" is not a prefix of it.
  if (instance_id.starts_with("FTDIBUS")) {
    separator = "+PID_";
  } else if (instance_id.starts_with("USB")) {
    separator = "&PID_";
  } else {
    return false;
  }
  constexpr std::string_view kVid = "VID_";
  constexpr std::size_t kIdLength = 4;
  for (std::size_t at = instance_id.find(kVid); at != std::string_view::npos;
       at = instance_id.find(kVid, at + 1)) {
    const std::size_t id = at + kVid.size();
    const std::size_t sep = id + kIdLength;
    // For "USB\VID_2341&PID_0043", id is 8 and sep 12; 12 + 5 + 4 equals the size, 21, so it fits.
    // A later match would have even less room.
    if (instance_id.size() < sep + separator.size() + kIdLength) break;
    if (instance_id.substr(sep, separator.size()) == separator) {
      vendor_id->assign(instance_id.substr(id, kIdLength));
      return true;
    }
  }
  return false;
}

}  // namespace printer_link
