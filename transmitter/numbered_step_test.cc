#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"
#include "transmitter/line_numbers.h"
#include "transmitter/step_exchange.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

std::string Numbered(std::int64_t number, const std::string& line) {
  std::string out;
  BuildNumberedLine(number, line, &out);
  return out;
}

// The firmware's refusal stating its count `last`; `resend` is the line it
// asks for, which a whole count has at last + 1.
std::string Refusal(int last, int resend) {
  return "Error:checksum mismatch, Last Line: " + std::to_string(last) + "\nResend: " +
         std::to_string(resend) + "\nok\n";
}

// What stock firmware says to each copy of a line, in turn; the last
// answer stands for every later copy. Only a count that has the command
// taken, or its exact "ok" before any question, ends the wait.
TEST(NumberedStepTest, SendsAgainOnWholeCountsOnlyAndAsksWhenQuiet) {
  const std::string reset0 = Numbered(0, "M110 N0");
  const std::string command = Numbered(1, "M851 Z-1");
  const std::string question = Numbered(3, "M105");
  const std::string reset0_again = reset0;
  const struct {
    const char* label;
    std::map<std::string, std::vector<std::string>> answers;
    std::vector<std::string> written;
    StepWire::End end;
  } cases[] = {
      {"answered at once", {{reset0, {"ok\n"}}, {command, {"ok\n"}}},
       {reset0, command}, StepWire::End::kDecided},
      {"refused: its count one short",
       {{reset0, {"ok\n"}}, {command, {Refusal(0, 1), "ok\n"}}},
       {reset0, command, command}, StepWire::End::kDecided},
      {"the reset refused, whatever the old count",
       {{reset0, {Refusal(1612, 1613), "ok\n"}}, {command, {"ok\n"}}},
       {reset0, reset0, command}, StepWire::End::kDecided},
      // Its "ok" came one bit off: the question tells it was taken.
      {"its ok damaged", {{reset0, {"ok\n"}}, {command, {"oj\n"}}, {question, {Refusal(1, 2)}}},
       {reset0, command, question}, StepWire::End::kDecided},
      // A count that does not read whole may have been anything: asked.
      {"a refusal whose count is not whole",
       {{reset0, {"ok\n"}}, {command, {Refusal(0, 7), "ok\n"}}, {question, {Refusal(0, 1)}}},
       {reset0, command, question, command}, StepWire::End::kDecided},
      // Once asked, a bare "ok" may be the question's refusal, its first
      // lines damaged: only the count decides.
      {"an ok after the question",
       {{reset0, {"ok\n"}}, {command, {""}},
        {question, {"Erzor:checksum mismatch, Last Line: 0\nResent: 1\nok\n", Refusal(1, 2)}}},
       {reset0, command, question, question}, StepWire::End::kDecided},
      // A count that is not this step's: a board that rebooted, a reset lost.
      {"a count of its own", {{reset0, {"ok\n"}}, {command, {Refusal(57, 58), "ok\n"}}},
       {reset0, command, reset0_again, command}, StepWire::End::kDecided},
      {"refused for ever", {{reset0, {"ok\n"}}, {command, {Refusal(0, 1)}}},
       {reset0, command, command, command, command, command, command, command},
       StepWire::End::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wire = std::make_shared<FakeWire>();
    std::map<std::string, size_t> sent;
    wire->responder = [&](const std::string& line) -> std::string {
      auto it = c.answers.find(line);
      if (it == c.answers.end()) return "";
      const std::vector<std::string>& in_turn = it->second;
      return in_turn[std::min(sent[line]++, in_turn.size() - 1)];
    };
    FakeSerialPort port(wire);
    StepWire step(&port, {.silence = milliseconds(3000), .limit = milliseconds(10000), .quiet = {}});
    std::int64_t next = 1;
    EXPECT_EQ(step.ExchangeNumbered("M851 Z-1\n", true, &next), c.end);
    EXPECT_EQ(wire->written, c.written);
    EXPECT_EQ(next, c.end == StepWire::End::kDecided ? 2 : 1);
  }
}

}  // namespace
}  // namespace printer_link
