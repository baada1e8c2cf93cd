#include "tools/sd_print.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace printer_link {
namespace {

// Reads the whole file as the board does, noting the bytes read after each
// command and whether the print's end would be queued.
struct Reading {
  std::vector<std::string> commands;
  std::vector<std::size_t> read_after;
  bool read_out = false;
};

Reading ReadAll(const std::string& content) {
  SdPrint print(content);
  Reading got;
  std::string command;
  while (print.HasMore()) {
    if (!print.Fetch(&command)) continue;
    got.commands.push_back(command);
    got.read_after.push_back(print.bytes_read());
  }
  got.read_out = print.ReadOut();
  return got;
}

TEST(SdPrintTest, ReadsCommandsAsTheFirmwareDoes) {
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> commands;
    std::vector<std::size_t> read_after;
    bool read_out;
  } cases[] = {
      {"line feeds", "G28\nG1 X1\n", {"G28", "G1 X1"}, {4, 10}, true},
      // A carriage return ends a line too; the line feed after it is an
      // empty line, read with the next command.
      {"carriage returns", "G28\r\nG1 X1\r\n", {"G28", "G1 X1"}, {4, 11}, true},
      {"no line end at the end", "G28\nG1 X1", {"G28", "G1 X1"}, {4, 9}, true},
      {"comments and empty lines", "; start\n\nG28 ; home\n", {"G28 "}, {20}, true},
      // Read to its end without a command: the print ends all the same.
      {"comments only", "; nothing\n", {}, {}, true},
      // Nothing to read: the firmware never sees the end of it.
      {"empty", "", {}, {}, false},
  };
  for (const auto& c : cases) {
    const Reading got = ReadAll(c.content);
    EXPECT_EQ(got.commands, c.commands) << c.name;
    EXPECT_EQ(got.read_after, c.read_after) << c.name;
    EXPECT_EQ(got.read_out, c.read_out) << c.name;
  }
}

}  // namespace
}  // namespace printer_link
