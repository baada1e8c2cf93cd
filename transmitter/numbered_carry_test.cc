#include "transmitter/numbered_carry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/numbered_text.h"
#include "transmitter/line_numbers.h"

namespace printer_link {
namespace {

TEST(NumberedCarryTest, WhatTheEnvelopeMakesOfALine) {
  const struct {
    std::string line;
    LineCarry carry;
  } cases[] = {
      {"G1 X1 Y2 E0.5", LineCarry::kAsIs},
      {" G1 X2 \n", LineCarry::kAsIs},
      {"G1 N5 X1", LineCarry::kAsIs},  // an "N" counts only beside "M110"
      {"M290 Z0.05", LineCarry::kAsIs},  // a digit after "M29": no close
      {"M290 M29", LineCarry::kAsIs},    // only the first "M29" is looked at
      {"m29 m110 n5", LineCarry::kAsIs},  // the firmware's words are upper case
      {"M117 \xc3\xa9t\xc3\xa9\t~", LineCarry::kAsIs},
      {"M117 back\\slash", LineCarry::kEscaped},
      {"M117 trailing\\", LineCarry::kEscaped},
      {"M117 \"quoted\"", LineCarry::kEscaped},
      {"G1 X1 (in parentheses)", LineCarry::kEscaped},
      {"M117 a;b", LineCarry::kEscaped},
      {"M117 a*b", LineCarry::kNever},
      {"M117 a\\*b", LineCarry::kNever},  // kept as "*" all the same
      {"M117 a\rb", LineCarry::kNever},
      {"M117 a\bb", LineCarry::kNever},
      {std::string("M117 a\0b", 8), LineCarry::kNever},
      {"M29", LineCarry::kNever},
      {"M29 a.g", LineCarry::kNever},
      {"M117 x M29 y", LineCarry::kNever},
      {"M117 xM29", LineCarry::kNever},
      {"M29 M290", LineCarry::kNever},
      {"M110", LineCarry::kNever},
      {"M110 N5", LineCarry::kNever},
      {"M110 N0", LineCarry::kNever},
      {"M117 M1100", LineCarry::kNever},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CarryOf(c.line), c.carry) << c.line;
  }
}

TEST(NumberedCarryTest, EscapesAndSumsWhatTheFirmwareKeeps) {
  const struct {
    std::int64_t number;
    std::string line;
    std::string sent;
  } cases[] = {
      {3, "G1 X1\n", "N3 G1 X1*98\n"},
      // The sums of "N4 M117 a\b" and "N12 M117 "hi" (x);".
      {4, "M117 a\\b", "N4 M117 a\\\\b*95\n"},
      {12, "M117 \"hi\" (x);", "N12 M117 \\\"hi\\\" \\(x)\\;*84\n"},
  };
  std::string out = "left over";
  for (const auto& c : cases) {
    BuildCarriedLine(c.number, c.line, &out);
    EXPECT_EQ(out, c.sent) << c.line;
  }
  // A line needing no escape goes exactly as every numbered line does.
  std::string numbered;
  for (const char* line : {"G28", "M117 a b c", "G1 X1 N5"}) {
    BuildCarriedLine(1234567, line, &out);
    BuildNumberedLine(1234567, line, &numbered);
    EXPECT_EQ(out, numbered) << line;
  }
}

TEST(NumberedCarryTest, FitsWhatTheBufferKeepsUnderEveryNumber) {
  // The envelope written out by hand, less its line feed, is what the
  // firmware keeps of a line that needs no escape; its sum's digits vary.
  for (std::int64_t number : std::vector<std::int64_t>{0, 3, 9, 10, 99, 12345, 9999999999}) {
    for (std::size_t length = 70; length <= 95; ++length) {
      for (char last : {'a', 'q', '~'}) {
        const std::string line = std::string(length - 1, 'x') + last;
        EXPECT_EQ(FitsLineBuffer(number, line), Numbered(number, line).size() - 1 <= 95)
            << number << " " << line;
      }
    }
  }
  // Escapes are not kept, so they take no room.
  const std::string escaped = std::string(80, '\\');
  EXPECT_TRUE(FitsLineBuffer(3, escaped));
}

TEST(NumberedCarryTest, AFileIsCarriedWhenEveryLineIsUnderItsNumber) {
  const std::vector<std::string> seven(7, "G1");
  auto with_seven = [&](const std::string& line) {
    std::vector<std::string> lines = seven;
    lines.push_back(line);
    return lines;
  };
  const struct {
    const char* label;
    std::vector<std::string> lines;
    std::int64_t first_number;
    bool carried;
  } cases[] = {
      {"short lines", {"G28", "G1 X1 \\ (a)"}, 3, true},
      {"short lines far on", {"G28", "G1 X1"}, 922337203685477580, true},
      {"one line never carried", {"G28", "M117 a*b", "G1 X1"}, 0, false},
      {"a line filling the buffer", {LineFilling(3, 95), "G28"}, 3, true},
      {"a line one byte over", {"G28", LineFilling(4, 96)}, 3, false},
      {"a line filling it as line 10", with_seven(LineFilling(10, 95)), 3, true},
      {"a line one byte over as line 10", with_seven(LineFilling(10, 96)), 3, false},
      {"nothing", {}, 0, true},
  };
  for (const auto& c : cases) {
    LineStore lines;
    for (const std::string& line : c.lines) {
      ASSERT_FALSE(line.empty()) << c.label;
      lines.Append(line);
    }
    const FileCarry carry = CheckFileCarry(lines);
    EXPECT_EQ(FileCarries(carry, lines, c.first_number), c.carried) << c.label;
  }
}

}  // namespace
}  // namespace printer_link
