/*
 * Feeds literal reply lines, endings included, to the reply checks and compares the verdicts. Two
 * tests walk tables that pair near misses with accepted forms; the last checks the three-way card
 * answer built on those checks.
 */
#include "transmitter/firmware_signs.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

// "G8020" and "G801" guard against a prefix or partial match: the whole command must be equal,
// with or without quotes.
TEST(FirmwareSignsTest, UnknownCommandNamesTheCommand) {
  const struct {
    const char* line;
    bool unknown;
  } cases[] = {
      {"echo:Unknown command: \"G802\"\n", true},
      {"echo:Unknown command: \"G802\"\r\n", true},
      {"Unknown command: \"G802\"\n", true},
      {"echo:Unknown command: G802\n", true},
      {"echo:Unknown command: \"G801\"\n", false},
      {"echo:Unknown command: \"G8020\"\n", false},
      {"ok\n", false},
      {"echo:Unknown command:\n", false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, and the streamed line tells which row failed.
    EXPECT_EQ(IsUnknownCommandReply(c.line, "G802"), c.unknown) << c.line;
  }
}

// "/10" and "5/" each leave one side of the slash empty, and "5" has no slash, so all three are
// refused.
TEST(FirmwareSignsTest, SdPrintingNeedsBothByteCounts) {
  const struct {
    const char* line;
    bool printing;
  } cases[] = {
      {"SD printing byte 1234/56789\n", true},
      {"SD printing byte 0/10\r\n", true},
      {"echo:SD printing byte 5/10\n", true},
      {"Not SD printing\n", false},
      {"SD printing byte /10\n", false},
      {"SD printing byte 5/\n", false},
      {"SD printing byte 5\n", false},
      {"ok\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSdPrintingReply(c.line), c.printing) << c.line;
  }
}

TEST(FirmwareSignsTest, CardPrintStatedOnlyByTheAnswerToM27) {
  EXPECT_EQ(CardPrintStated("SD printing byte 509/104700\r\n"), CardPrint::kRunning);
  EXPECT_EQ(CardPrintStated("Not SD printing\n"), CardPrint::kNone);
  EXPECT_EQ(CardPrintStated("echo:Unknown command: \"M27\"\n"), CardPrint::kNone);
  EXPECT_EQ(CardPrintStated("ok\n"), CardPrint::kUnstated);
  // The same wording as the M27 refusal but for another command, so it must say nothing about the
  // card.
  EXPECT_EQ(CardPrintStated("echo:Unknown command: \"G802\"\n"), CardPrint::kUnstated);
}

}  // namespace
}  // namespace printer_link
