#include "transmitter/gcode_commands.h"

#include "gtest/gtest.h"

namespace printer_link {
namespace {

TEST(GCodeCommandsTest, LooksNamesUpAndAnswersEmptyForUnknownOnes) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"StartWritingSD", "M28"},
      {"SetZAxis", "M851 Z"},
      {"DeleteFile", "M30"},
      {"", ""},
      {"startwritingsd", ""},  // names are case-sensitive
      {"NoSuchCommand", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GCodeCommand(c.name), c.text) << c.name;
  }
}

}  // namespace
}  // namespace printer_link
