/*
 * Checks what GetAvailablePrinters returns for a given port listing and VendorPortID. A table row
 * supplies a FixedLister through the options; the result should name the USB ports whose vendor id
 * equals VendorPortID, in listing order. PE3 stands in the list for a failed listing, PE0 for one
 * without a match, so the status output stays empty.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/port_lister.h"
#include "tests/status_capture.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

// A lister that reports a fixed listing, or fails after filling in part.
class FixedLister : public PortLister {
 public:
  FixedLister(std::vector<PortInfo> ports, bool ok) : ports_(ports), ok_(ok) {}
  // The listing is filled in even when the result is false, so the failed case can show that its
  // matching port is ignored.
  bool List(std::vector<PortInfo>* ports) override {
    *ports = ports_;
    return ok_;
  }

 private:
  std::vector<PortInfo> ports_;
  bool ok_;
};

using Names = std::vector<std::string>;

TEST(DiscoveryTest, FiltersUsbPortsOfThePrinterVendor) {
  const PortInfo acm0{"/dev/ttyACM0", true, "2341"};
  const PortInfo acm1{"/dev/ttyACM1", true, "2341"};
  struct Case {
    const char* name;
    std::vector<PortInfo> ports;
    bool ok;
    Names expected;
    // Rows that end before this field search for 2341; the last row sets 2A41 instead.
    const char* vendor = "2341";
  } cases[] = {
      {"listing failed", {acm0}, false, {"PE3"}},
      {"no ports", {}, true, {"PE0"}},
      {"built-in port and another vendor",
       {{"/dev/ttyS0", false, ""}, {"/dev/ttyUSB0", true, "0403"}}, true, {"PE0"}},
      {"two printers in listing order, not sorted",
       {acm1, {"/dev/ttyUSB0", true, "0403"}, acm0}, true,
       {"/dev/ttyACM1", "/dev/ttyACM0"}},
      {"duplicates kept", {acm0, acm0}, true, {"/dev/ttyACM0", "/dev/ttyACM0"}},
      {"vendor id must match byte for byte",
       {{"a", true, "2341 "}, {"b", true, "02341"}, {"c", true, "234"},
        {"d", true, "2341\n"}, {"e", true, "2A41"}, {"f", true, ""}},
       true, {"PE0"}},
      {"not USB though the id matches", {{"/dev/ttyS1", false, "2341"}}, true,
       {"PE0"}},
      {"letters in the id compare case-sensitively",
       {{"/dev/ttyACM0", true, "2a41"}, {"/dev/ttyACM1", true, "2A41"}}, true,
       {"/dev/ttyACM1"}, "2A41"},
  };
  for (const Case& c : cases) {
    StatusCapture status;
    FixedLister lister(c.ports, c.ok);
    TransmitterOptions options = status.Options();
    // The options hold a bare pointer, so the lister is declared before the transmitter and
    // outlives it.
    options.port_lister = &lister;
    SerialFileTransmitter transmitter(options);
    transmitter.VendorPortID = c.vendor;
    EXPECT_EQ(transmitter.GetAvailablePrinters(), c.expected) << c.name;
    EXPECT_EQ(status.Out(), "") << c.name;
    EXPECT_EQ(status.Err(), "") << c.name;
  }
}

TEST(DiscoveryTest, NoListerIsAFailedListing) {
  StatusCapture status;
  // No lister is set here, and the answer must match that of a lister returning false.
  SerialFileTransmitter transmitter(status.Options());
  transmitter.VendorPortID = "2341";
  EXPECT_EQ(transmitter.GetAvailablePrinters(), Names{"PE3"});
  EXPECT_EQ(status.Err(), "");
}

}  // namespace
}  // namespace printer_link
