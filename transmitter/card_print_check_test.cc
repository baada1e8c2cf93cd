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

// A board still writing a line an upload left queued answers it first; the
// question itself comes refused, for the file that upload left saving.
const std::string kLateOkThenRefusal =
    "ok\nError:No Checksum with line number, Last Line: 6\nResend: 7\nok\n";

TEST(CardPrintCheckTest, AnEarlierOkAnswersOnlyWhereNoStateIsStated) {
  const struct {
    const char* label;
    bool states_print;
    std::vector<std::string> answers;  // to each "M27" in turn
    std::vector<std::string> written;
    CardPrintAnswer answer;
  } cases[] = {
      {"stated", true, {"Not SD printing\nok\n"}, {"M27\n"}, CardPrintAnswer::kNoPrint},
      {"stated behind an earlier ok", true, {"ok\nSD printing byte 8/81920\nok\n"},
       {"M27\n"}, CardPrintAnswer::kPrinting},
      // Taken for a firmware that states none, the late "ok" left the file
      // open, and the numbered lines that followed were stored in it. Asked
      // again, the question is refused again, and the file closed.
      {"a left file on stock firmware", true,
       {kLateOkThenRefusal, kLateOkThenRefusal.substr(3), "Not SD printing\nok\n"},
       {"M27\n", "M27\n", "M29\n", "M27\n"}, CardPrintAnswer::kNoPrint},
      // One bit off, "Not SD printing" states nothing: asked again.
      {"a state damaged on stock firmware", true,
       {"Not SD prinding\nok\n", "Not SD printing\nok\n"}, {"M27\n", "M27\n"},
       CardPrintAnswer::kNoPrint},
      {"never stated on stock firmware", true, {"ok\n"}, {"M27\n", "M27\n", "M27\n"},
       CardPrintAnswer::kBusy},
      {"a firmware that may state none", false,
       {kLateOkThenRefusal, "Not SD printing\nok\n"}, {"M27\n"}, CardPrintAnswer::kNoPrint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wire = std::make_shared<FakeWire>();
    size_t asked = 0;
    wire->responder = [&](const std::string& line) -> std::string {
      if (line == "M29\n") return "Done saving file.\nok\n";
      if (line != "M27\n") return "";
      return c.answers[std::min(asked++, c.answers.size() - 1)];
    };
    FakeSerialPort port(wire);
    const StepBounds bounds{.silence = milliseconds(3000),
                            .limit = milliseconds(10000),
                            .quiet = {.first = milliseconds(1), .quiet = milliseconds(20)}};
    EXPECT_EQ(AskCardPrint(&port, bounds, c.states_print), c.answer);
    EXPECT_EQ(wire->written, c.written);
    EXPECT_TRUE(wire->closed);
  }
}

}  // namespace
}  // namespace printer_link
