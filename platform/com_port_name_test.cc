/*
 * Runs a table of accepted and refused names through ComDevicePath. Each case checks the returned
 * flag, and accepted ones also the exact device path, which is the same with or without the prefix
 * in the input.
 */
#include "platform/com_port_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace printer_link {
namespace {

TEST(ComDevicePathTest, OnlySerialPortNamesReachADevice) {
  struct Case {
    // A view instead of a C string, so the last case can carry a NUL: its explicit length of 6
    // keeps the bytes after "COM3".
    std::string_view name;
    const char* device;  // nullptr: refused
  } cases[] = {
      {"COM1", "\\\\.\\COM1"},
      {"COM3", "\\\\.\\COM3"},
      {"COM9999", "\\\\.\\COM9999"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"", nullptr},
      {"COM", nullptr},
      {"COM0", nullptr},
      {"COM03", nullptr},
      {"COM10000", nullptr},
      {"com3", nullptr},
      {"COM3:", nullptr},
      {"COM3 ", nullptr},
      {" COM3", nullptr},
      {"COM-1", nullptr},
      {"LPT1", nullptr},
      {"NUL", nullptr},
      {"C:\\printer.gcode", nullptr},
      {"\\\\.\\pipe\\COM3", nullptr},
      {"\\\\?\\COM3", nullptr},
      {"\\\\.\\\\.\\COM3", nullptr},
      {"/dev/ttyACM0", nullptr},
      {std::string_view("COM3\0x", 6), nullptr},
  };
  for (const Case& c : cases) {
    std::string device = "unchanged";
    bool ok = ComDevicePath(c.name, &device);
    EXPECT_EQ(ok, c.device != nullptr) << c.name;
    if (c.device != nullptr) {
      EXPECT_EQ(device, c.device) << c.name;
    }
  }
}

}  // namespace
}  // namespace printer_link
