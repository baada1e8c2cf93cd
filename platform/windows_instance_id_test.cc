#include "platform/windows_instance_id.h"

#include "gtest/gtest.h"

namespace printer_link {
namespace {

TEST(WindowsInstanceIdTest, FindsTheVendorIdOfUsbDevices) {
  struct Case {
    const char* instance_id;
    bool is_usb;
    const char* vendor_id;
  } cases[] = {
      {"USB\\VID_2341&PID_0043\\75735323233351F0E1A1", true, "2341"},
      {"FTDIBUS\\VID_0403+PID_6001+A6008ISPA\\0000", true, "0403"},
      {"USB\\VID_2341&PID_0043", true, "2341"},     // nothing after the id
      {"USB\\VID_2341&PID_004", false, ""},         // product id cut short
      {"USB\\VID_2341", false, ""},                 // no product id at all
      {"USB\\VID_2341+PID_0043", false, ""},        // FTDI separator on USB
      {"FTDIBUS\\VID_0403&PID_6001", false, ""},    // USB separator on FTDI
      {"USB\\VID_abcd&PID_0043", true, "abcd"},     // case kept as it stands
      {"USB\\VID_23&PID_0043", false, ""},          // short vendor id
      {"USB\\vid_2341&pid_0043", false, ""},        // markers are upper case
      // The first place that fits wins, not the first "VID_".
      {"USB\\VID_XX\\VID_1A86&PID_7523&VID_2341&PID_0001", true, "1A86"},
      {"USBPRINT\\VID_2341&PID_0043", true, "2341"},  // begins with "USB"
      {"ACPI\\PNP0501\\0", false, ""},
      {"ROOT\\VID_2341&PID_0043", false, ""},
      {"usb\\VID_2341&PID_0043", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string vendor_id = "stale";
    EXPECT_EQ(ParseInstanceIdVendor(c.instance_id, &vendor_id), c.is_usb)
        << c.instance_id;
    EXPECT_EQ(vendor_id, c.vendor_id) << c.instance_id;
  }
}

}  // namespace
}  // namespace printer_link
