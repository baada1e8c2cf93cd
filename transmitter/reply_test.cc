#include "transmitter/reply.h"

#include <gtest/gtest.h>

namespace printer_link {
namespace {

TEST(ReplyTest, TrimmedAndEchoStrippedForms) {
  struct Case {
    const char* line;
    const char* trimmed;
    const char* echo_stripped;
  } cases[] = {
      {"ok\n", "ok", "ok"},
      {"ok\r\n", "ok\r", "ok\r"},        // only line feeds go
      {"ok\n\n", "ok", "ok"},            // every line feed at the end
      {"\n", "", ""},
      {"", "", ""},
      {"echo:SD card ok\n", "echo:SD card ok", "SD card ok"},
      {"echo:echo:x\n", "echo:echo:x", "echo:x"},  // one prefix only
      {"echo:\n", "echo:", ""},
      {"ECHO:x\n", "ECHO:x", "ECHO:x"},  // case matters
      {" echo:x\n", " echo:x", " echo:x"},
      {"a\nb\n", "a\nb", "a\nb"},        // inner line feeds stay
  };
  for (const Case& c : cases) {
    // Both helpers get the raw line, so the second column also shows that stripping the echo trims
    // line feeds by itself.
    EXPECT_EQ(TrimmedReply(c.line), c.trimmed) << c.line;
    EXPECT_EQ(EchoStrippedReply(c.line), c.echo_stripped) << c.line;
  }
}

// The same lines through the three rules: each line that two rules tell
// apart shows why the rule where it is used is that one.
TEST(ReplyTest, ThreeRulesForOk) {
  struct Case {
    const char* line;
    bool contains, starts, exact;
  } cases[] = {
      {"ok\n", true, true, true},
      {"ok", true, true, true},                     // no line feed left
      {"ok\n\n", true, true, true},
      {"ok\r\n", true, true, false},                // the carriage return stays
      {"ok T:210.00 /210.00\n", true, true, false},  // an answer with a report
      {"echo:SD card ok\n", true, false, false},
      {"Error:stoked\n", true, false, false},        // inside a word
      {" ok\n", true, false, false},
      {"OK\n", false, false, false},                 // case matters
      {"o k\n", false, false, false},
      {"Resend: 4\n", false, false, false},
      {"\n", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ContainsOk(c.line), c.contains);
    EXPECT_EQ(StartsWithOk(c.line), c.starts);
    EXPECT_EQ(IsExactOk(c.line), c.exact);
  }
}

// A damaged "ok" is one byte off it; nothing else the firmware says reads so.
TEST(ReplyTest, AnOkOneByteOff) {
  const struct {
    const char* line;
    bool one_byte_off;
  } cases[] = {
      {"oj\n", true}, {"Ok\n", true}, {"o+\n", true}, {"gk\n", true}, {"ok\n", false},
      {"6k\n", true},  // four bits of the "o", as the firmware peer sent it
      {"OK\n", false},  // both bytes
      {"ok T:20.0\n", false}, {"o\n", false}, {"okk\n", false}, {"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsOkOneByteOff(c.line), c.one_byte_off);
  }
}

TEST(ReplyTest, TwoOksJoinedByADamagedLineFeed) {
  const struct {
    const char* line;
    bool joined;
  } cases[] = {
      {"ok\x0bok\n", true}, {"ok*ok\n", true}, {"okJok\n", true},
      {"ok\n", false}, {"okok\n", false}, {"ok T:20.0\n", false}, {"ok\x0boj\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AreTwoOksJoined(c.line), c.joined);
  }
}

// The false rows sit close to the true ones: "waiting" fails because "wait" must be the whole
// line, and "echo:busy processing" lacks the second colon.
TEST(ReplyTest, WhatAPrinterSaysOnItsOwn) {
  struct Case {
    const char* line;
    bool unprompted;
  } cases[] = {
      {"T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", true},
      {" T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", true},
      {"T:21.3 /0.0\r\n", true},
      {"echo:busy: processing\n", true},
      {"echo:busy: paused for user\n", true},
      {"wait\n", true},
      {"ok T:210.00 /210.00\n", false},  // an answer that carries a report
      {"echo:busy processing\n", false},
      {"echo:Unknown command: \"X\"\n", false},
      {"waiting\n", false},
      {"Error:checksum mismatch, Last Line: 3\n", false},
      {"Resend: 4\n", false},
      {"\n", false},
      {"t:210\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUnpromptedReply(c.line), c.unprompted) << c.line;
  }
}

// "File selected\r\n" matches only because the carriage return is dropped before the comparison,
// while "File selected and more" shows that this notice is no mere prefix.
TEST(ReplyTest, WhatStockFirmwareSaysOfAPrintFromItsCard) {
  struct Case {
    const char* line;
    bool notice;
  } cases[] = {
      {"File opened: xvfech.g Size: 15520\n", true},
      {"File selected\r\n", true},
      {"Done printing file\n", true},
      {"echo:Now fresh file: xvfech.g\n", false},  // an echo line anyway
      {"File selected and more\n", false},
      {"ok\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrintNotice(c.line), c.notice) << c.line;
  }
}

// "Z0.40" has its Z at position 0, where no character before it may be read. The position report
// holds two Zs, each followed by a colon, so the search must pass both before it answers false.
TEST(ReplyTest, LinesThatStateTheZOffset) {
  struct Case {
    const char* line;
    bool report;
  } cases[] = {
      {"  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", true},   // stock firmware
      {"echo:  M851 X10.00 Y10.00 Z-1.25 ; (mm)\n", true},
      {"echo:  Probe X0.00 Y0.00 Z-1.25\n", true},
      {"Z0.40\r\n", true},
      {"echo:Z+2\n", true},
      {"echo:Probe offset (mm):\n", false},
      {"echo: cold extrusion prevented\n", false},
      {"X:0.00 Y:0.00 Z:5.00 E:0.00 Count X:0 Y:0 Z:2000\n", false},
      {"echo:  M92 XYZ400.00\n", false},              // Z inside a word
      {"  M851 X10.00 Y10.00 Z ; (mm)\n", false},     // no number
      {"ok\n", false},
      {"Resend: 4\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOffsetReport(c.line), c.report) << c.line;
  }
}

}  // namespace
}  // namespace printer_link
