/*
 * Pins the exact bytes of numbered lines and which replies count as refusals. Both tests walk a
 * table of cases, the second putting each reply through both recognisers so that neither accepts
 * the other's text.
 */
#include "transmitter/line_numbers.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

TEST(LineNumbersTest, EnvelopeHoldsTheLineWithoutItsFeed) {
  const struct {
    std::int64_t number;
    const char* line;
    const char* expected;
  } cases[] = {
      {1, "G28\n", "N1 G28*18\n"},
      {12, "G1 X5\n", "N12 G1 X5*86\n"},
      {-1, "M110", "N-1 M110*15\n"},
      // A carriage return the cleaning kept stays inside the envelope.
      {3, "G1\r\n", "N3 G1\r*38\n"},
      {7, "\n", "N7 *89\n"},
  };
  // Starts non-empty and is reused across the cases, so a builder that appended instead of
  // replacing would fail.
  std::string out = "left over";
  for (const auto& c : cases) {
    BuildNumberedLine(c.number, c.line, &out);
    EXPECT_EQ(out, c.expected) << c.line;
  }
}

TEST(LineNumbersTest, RefusalsAreRecognisedOnlyWhole) {
  const struct {
    const char* reply;
    bool asks_numbers;
    bool resend;
    std::int64_t number;
  } cases[] = {
      {"Error:No Checksum with line number, Last Line: 0\n", true, false, 0},
      {"Error:No Checksum with line number, Last Line: 41\r\n", true, false, 41},
      {"Error:No Checksum with line number, Last Line: \n", false, false, 0},
      {"Error:No Checksum with line number, Last Line: 4x\n", false, false, 0},
      {"echo:Error:No Checksum with line number, Last Line: 4\n", false, false, 0},
      {"Error:checksum mismatch, Last Line: 3\n", false, false, 0},
      {"Resend: 6\n", false, true, 6},
      {"Resend: 6\r\n", false, true, 6},
      {"Resend: \n", false, false, 0},
      {"Resend: 6 ok\n", false, false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t number = 0;
    EXPECT_EQ(AsksForLineNumbers(c.reply, &number), c.asks_numbers) << c.reply;
    // The number is compared only on a match, since a rejected reply such as one ending in "4x"
    // may still have stored one.
    if (c.asks_numbers) {
      EXPECT_EQ(number, c.number) << c.reply;
    }
    // Reset so that a number left by the first call cannot satisfy the second check.
    number = 0;
    EXPECT_EQ(IsResendRequest(c.reply, &number), c.resend) << c.reply;
    if (c.resend) {
      EXPECT_EQ(number, c.number) << c.reply;
    }
  }
}

}  // namespace
}  // namespace printer_link
