/*
 * Checks the map against its source table, and the exact bytes of command lines with and without
 * an argument.
 */
#include "transmitter/gcode_commands.h"

#include "gtest/gtest.h"

namespace printer_link {
namespace {

TEST(GCodeCommandsTest, TheTableAndItsLines) {
  // Equal sizes also prove that no name is repeated, since emplace would drop the second.
  EXPECT_EQ(GCodeCommands.size(), std::size(kGCodeCommandTable));
  EXPECT_EQ(GCodeCommands.at("SetZAxis"), "M851 Z");
  EXPECT_EQ(GCodeCommand("StartWritingSD"), "M28");
  EXPECT_EQ(GCodeCommand("DeleteFile"), "M30");
  EXPECT_EQ(CommandLine("StopWritingSD", " a.g"), "M29 a.g\n");
  EXPECT_EQ(CommandLine("SetZAxis", "-1.5"), "M851 Z-1.5\n");
  EXPECT_EQ(CommandLine("HomeZAxis"), "G1 Z0\n");
  // CommandLine("NoSuchCommand") does not compile.
}

}  // namespace
}  // namespace printer_link
