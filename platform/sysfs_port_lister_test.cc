#include "platform/sysfs_port_lister.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/sysfs_fixture.h"

namespace printer_link {

static void PrintTo(const PortInfo& p, std::ostream* os) {
  *os << "{" << p.name << ", " << (p.is_usb ? "usb" : "not usb") << ", \""
      << p.vendor_id << "\"}";
}

namespace {

namespace fs = std::filesystem;

constexpr char kUsbBus[] = "pci0000:00/0000:00:14.0/usb1";

TEST(SysfsPortListerTest, ListsTtysWithDevicesAndTheirUsbVendor) {
  SysfsFixture sys;
  const std::string bus = kUsbBus;
  // A CDC ACM board: the tty hangs off the USB interface, idVendor sits on
  // the USB device above it.
  sys.AddUsbTty("ttyACM0", "1-1", "2341\n");
  // An FTDI-style adapter: one more level (the usb-serial port) in between.
  sys.AddTty("ttyUSB0", bus + "/1-2/1-2:1.0/ttyUSB0");
  sys.WriteFile("devices/" + bus + "/1-2/idVendor", "0403\n");
  // Vendor ids are taken as the file holds them, minus one line feed.
  sys.AddUsbTty("ttyACM1", "1-3", "2A41 \n\n");
  // A built-in port: no USB ancestor.
  sys.AddTty("ttyS0", "platform/serial8250");
  sys.AddVirtualTty("tty0");
  sys.AddVirtualTty("ptmx");

  SysfsPortLister lister(sys.root());
  std::vector<PortInfo> ports = {{"stale", true, "2341"}};
  ASSERT_TRUE(lister.List(&ports));
  EXPECT_EQ(ports, (std::vector<PortInfo>{
                       {"/dev/ttyACM0", true, "2341"},
                       {"/dev/ttyACM1", true, "2A41 \n"},
                       {"/dev/ttyS0", false, ""},
                       {"/dev/ttyUSB0", true, "0403"},
                   }));
}

TEST(SysfsPortListerTest, SkipsEntriesThatCannotBeRead) {
  SysfsFixture sys;
  sys.AddUsbTty("ttyACM0", "1-1", "2341\n");
  // A device link that leads nowhere.
  sys.AddTtyLinkedTo("ttyACM1", "../../../nothing-here");
  // An idVendor that cannot be read as a file.
  sys.AddTty("ttyACM2", std::string(kUsbBus) + "/1-4/1-4:1.0");
  fs::create_directories(sys.path("devices/" + std::string(kUsbBus) + "/1-4/idVendor"));
  // A device outside the tree: the idVendor above it is not ours to read.
  const fs::path outside = sys.root() + "-outside";
  fs::create_directories(outside / "1-5/1-5:1.0");
  std::ofstream(outside / "1-5/idVendor") << "2341\n";
  sys.AddTtyLinkedTo("ttyACM3", outside / "1-5/1-5:1.0");

  SysfsPortLister lister(sys.root());
  std::vector<PortInfo> ports;
  ASSERT_TRUE(lister.List(&ports));
  EXPECT_EQ(ports, (std::vector<PortInfo>{
                       {"/dev/ttyACM0", true, "2341"},
                       {"/dev/ttyACM3", false, ""},
                   }));
  fs::remove_all(outside);
}

TEST(SysfsPortListerTest, WalkStopsAtTheRoot) {
  SysfsFixture sys;
  // An idVendor right in the root, above every device, is not looked at.
  sys.WriteFile("idVendor", "2341\n");
  sys.AddTty("ttyS1", "platform/serial8250");
  std::vector<PortInfo> ports;
  ASSERT_TRUE(SysfsPortLister(sys.root()).List(&ports));
  EXPECT_EQ(ports, (std::vector<PortInfo>{{"/dev/ttyS1", false, ""}}));
}

TEST(SysfsPortListerTest, FailsWithoutTheTtyClass) {
  SysfsFixture sys;
  fs::remove_all(sys.path("class/tty"));
  std::vector<PortInfo> ports;
  EXPECT_FALSE(SysfsPortLister(sys.root()).List(&ports));
  EXPECT_FALSE(SysfsPortLister(sys.root() + "/missing").List(&ports));
}

TEST(SysfsPortListerTest, EmptyClassIsAnEmptyListing) {
  SysfsFixture sys;
  std::vector<PortInfo> ports = {{"stale", false, ""}};
  ASSERT_TRUE(SysfsPortLister(sys.root()).List(&ports));
  EXPECT_TRUE(ports.empty());
}

}  // namespace
}  // namespace printer_link
