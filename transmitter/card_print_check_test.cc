#include "transmitter/card_print_check.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

const StepBounds kBounds{.silence = milliseconds(3000),
                         .limit = milliseconds(10000),
                         .quiet = {.first = milliseconds(1), .quiet = milliseconds(20)}};

// A board still writing a line an upload left queued answers it first; the
// question itself comes refused, for the file that upload left saving.
const std::string kLateOkThenRefusal =
    "ok\nError:No Checksum with line number, Last Line: 6\nResend: 7\nok\n";
const std::string kUnknownCheck = "echo:Unknown command: \"G802\"\n";

TEST(CardPrintCheckTest, AFirmwareThatMayStateNoneIsAskedPlainOnce) {
  auto wire = std::make_shared<FakeWire>();
  wire->responder = [&](const std::string& line) -> std::string {
    if (line == "M29\n") return "Done saving file.\nok\n";
    return line == "M27\n" && wire->written.size() == 1 ? kLateOkThenRefusal
                                                         : "Not SD printing\nok\n";
  };
  FakeSerialPort port(wire);
  EXPECT_EQ(AskCardPrint(&port, kBounds), CardPrintAnswer::kNoPrint);
  EXPECT_EQ(wire->written, std::vector<std::string>{"M27\n"});
  EXPECT_TRUE(wire->closed);
}

// On stock firmware the question goes numbered behind the plain check: one
// bit off, a plain "M27" is "M25", which pauses the print it asks about.
TEST(CardPrintCheckTest, StockFirmwareIsAskedNumberedBehindThePlainCheck) {
  const std::string kReset = "N0 M110 N0*125\n";
  const struct {
    const char* label;
    std::vector<std::string> checks;   // answers to "G802" in turn
    std::vector<std::string> answers;  // to each numbered "M27" in turn
    std::vector<std::string> written;
    CardPrintAnswer answer;
    std::int64_t next;  // after the question
  } cases[] = {
      {"stated", {kUnknownCheck + "ok\n"}, {"Not SD printing\nok\n"},
       {"G802\n", kReset, "N1 M27*23\n"}, CardPrintAnswer::kNoPrint, 2},
      {"printing", {kUnknownCheck + "ok\n"}, {"SD printing byte 8/81920\r\nok\n"},
       {"G802\n", kReset, "N1 M27*23\n"}, CardPrintAnswer::kPrinting, 2},
      // The numbered lines would be stored in a file an upload left saving:
      // the plain check has it closed first.
      {"a left file", {kLateOkThenRefusal.substr(3), kUnknownCheck + "ok\n"},
       {"Not SD printing\nok\n"}, {"G802\n", "M29\n", "G802\n", kReset, "N1 M27*23\n"},
       CardPrintAnswer::kNoPrint, 2},
      // The check's "ok" lost: its reply alone ends the wait.
      {"the check's ok lost", {kUnknownCheck}, {"Not SD printing\nok\n"},
       {"G802\n", kReset, "N1 M27*23\n"}, CardPrintAnswer::kNoPrint, 2},
      // One bit off, "Not SD printing" states nothing: asked again under
      // the next number.
      {"a state damaged", {kUnknownCheck + "ok\n"},
       {"Not SD prinding\nok\n", "Not SD printing\nok\n"},
       {"G802\n", kReset, "N1 M27*23\n", "N2 M27*20\n"}, CardPrintAnswer::kNoPrint, 3},
      {"never stated", {kUnknownCheck + "ok\n"}, {"ok\n"},
       {"G802\n", kReset, "N1 M27*23\n", "N2 M27*20\n", "N3 M27*21\n"},
       CardPrintAnswer::kBusy, 4},
      // A quiet spell ends in a bare line feed, in case the check's came
      // damaged; never a copy, whose answer would stand for a later line's.
      // The silence limit (3 s here) ends the wait.
      {"silent", {""}, {""}, {"G802\n", "\n"}, CardPrintAnswer::kNoAnswer, 1},
      // A board held by a print's long moves says so, and reads nothing.
      {"busy", {"echo:busy: processing\n"}, {""}, {"G802\n"}, CardPrintAnswer::kBusy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wire = std::make_shared<FakeWire>();
    size_t checked = 0;
    size_t asked = 0;
    wire->responder = [&](const std::string& line) -> std::string {
      if (line == "M29\n") return "Done saving file.\nok\n";
      if (line == "G802\n") return c.checks[std::min(checked++, c.checks.size() - 1)];
      if (line == kReset) return "ok\n";
      if (line.find(" M27*") == std::string::npos) return "";
      return c.answers[std::min(asked++, c.answers.size() - 1)];
    };
    FakeSerialPort port(wire);
    std::int64_t next = 1;
    EXPECT_EQ(AskCardPrintNumbered(&port, kBounds, true, &next), c.answer);
    EXPECT_EQ(wire->written, c.written);
    EXPECT_EQ(next, c.next);
    EXPECT_TRUE(wire->closed);
  }
}

}  // namespace
}  // namespace printer_link
