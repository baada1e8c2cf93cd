/*
 * Runs DecidePortEntry over a table of devices, with a lambda in place of the registry and
 * SetupAPI reads. Each row fixes the result and whether the id was asked for; a listed row also
 * fixes the whole PortInfo.
 */
#include "platform/windows_port_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace printer_link {
namespace {

TEST(DecidePortEntryTest, EachDeviceIsListedLeftOutOrFailsTheListing) {
  struct Case {
    const char* what;
    std::optional<std::string> port_name;
    std::optional<std::string> instance_id;  // nothing: cannot be read
    PortEntry entry;
    PortInfo port;  // when listed
    bool id_read;   // whether the instance id had to be read
  } cases[] = {
      {"USB printer board", "COM3", "USB\\VID_2341&PID_0043\\7573", PortEntry::kListed,
       {"COM3", true, "2341"}, true},
      {"FTDI adapter", "COM7", "FTDIBUS\\VID_0403+PID_6001+A6008isPA\\0000",
       PortEntry::kListed, {"COM7", true, "0403"}, true},
      {"built-in port", "COM1", "ACPI\\PNP0501\\0", PortEntry::kListed,
       {"COM1", false, ""}, true},
      {"USB id without PID", "COM4", "USB\\VID_2341\\7573", PortEntry::kListed,
       {"COM4", false, ""}, true},
      {"lower-case vendor kept as it stands", "COM5", "USB\\VID_2a03&PID_0043\\1",
       PortEntry::kListed, {"COM5", true, "2a03"}, true},
      {"parallel port", "LPT1", "ACPI\\PNP0401\\0", PortEntry::kLeftOut, {}, false},
      {"lower-case com", "com3", "USB\\VID_2341&PID_0043\\1", PortEntry::kLeftOut,
       {}, false},
      {"empty name", "", "USB\\VID_2341&PID_0043\\1", PortEntry::kLeftOut, {}, false},
      {"unreadable name", std::nullopt, "USB\\VID_2341&PID_0043\\1",
       PortEntry::kLeftOut, {}, false},
      {"unreadable id of a COM port", "COM3", std::nullopt,
       PortEntry::kListingFails, {}, true},
      {"unreadable id of a left-out device", "LPT2", std::nullopt,
       PortEntry::kLeftOut, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool id_read = false;
    // Old values show that a listed device overwrites every field: the COM1 row expects false and
    // an empty vendor, not true and "ffff".
    PortInfo port{"stale", true, "ffff"};
    PortEntry entry = DecidePortEntry(
        c.port_name,
        [&](std::string* id) {
          // Set before the failure return, so a failed read counts as asked for: COM3 without an
          // id expects true, LPT2 expects false.
          id_read = true;
          if (!c.instance_id) return false;
          *id = *c.instance_id;
          return true;
        },
        &port);
    EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(id_read, c.id_read);
    // The other results return before *port is assigned, so port still holds the old values and
    // there is nothing to compare.
    if (c.entry == PortEntry::kListed) {
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace printer_link
