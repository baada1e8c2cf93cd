#include "transmitter/quiet_start.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

// On the fake a read with nothing to hand out fails at once, as a line
// that stays quiet; `held` is what a bridge hands over only once read from.
TEST(QuietStartTest, DropsWhatCameBeforeTheCommandUntilTheLineIsQuiet) {
  const struct {
    const char* label;
    std::string input;  // in the OS buffer at the open
    std::string held;   // handed over by the bridge at the first read
  } cases[] = {
      {"nothing", "", ""},
      {"the oks of an upload cut off", "ok\nok\n", "ok\nok\nok\nok\n"},
      {"a refusal of its line and the start of one",
       "", "Error:checksum mismatch, Last Line: 1615\nResend: 1616\nok\nN1617 G1"},
      {"a print's late notices", "File opened: a.g Size: 15520\nFile selected\nok\n", ""},
      {"more than a read takes", "", [] {
         std::string oks;
         for (int i = 0; i < 3000; ++i) oks += "ok\n";
         return oks;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto wire = std::make_shared<FakeWire>();
    wire->input = c.input;
    wire->held = c.held;
    FakeSerialPort port(wire);
    EXPECT_EQ(StartOnQuietLine(&port, QuietStart{}), QuietEnd::kQuiet);
    EXPECT_EQ(wire->input, "");
    EXPECT_EQ(wire->held, "");
    EXPECT_TRUE(wire->written.empty());
    // Its reads wait no longer than the quiet it asks for.
    for (milliseconds silence : wire->read_silences) {
      EXPECT_GT(silence, milliseconds(0));
      EXPECT_LE(silence, QuietStart{}.quiet);
    }
  }
}

// A line that holds nothing is left after a short first wait; one that
// could be an answer, kept by a bridge or sent by a board still at work,
// makes the start wait the full quiet, as may more of the same.
TEST(QuietStartTest, WaitsLongOnlyOnceALineThatCouldBeAnAnswerCame) {
  const QuietStart figures{.first = milliseconds(10), .quiet = milliseconds(300)};
  const struct {
    const char* held;  // handed over by the bridge at the first read
    bool waits_quiet;
  } cases[] = {
      {"", false},
      {"T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", false},
      {"Done printing file\n", false},
      {"ok\n", true},
      {"Done printing file\nok\n", true},
      {"ok", true},  // cut short: the rest may still come
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    auto wire = std::make_shared<FakeWire>();
    wire->held = c.held;
    FakeSerialPort port(wire);
    EXPECT_EQ(StartOnQuietLine(&port, figures), QuietEnd::kQuiet);
    milliseconds longest{0};
    for (milliseconds silence : wire->read_silences) longest = std::max(longest, silence);
    EXPECT_EQ(longest > figures.first, c.waits_quiet);
  }
}

// A printer that never stops talking holds the start only up to the limit,
// and what it says on its own does not hold it at all.
TEST(QuietStartTest, EndsAtTheLimitOnlyForLinesThatCouldBeAnswers) {
  const struct {
    std::string endless;
    QuietEnd end;
  } cases[] = {
      {"echo:busy: processing\n", QuietEnd::kQuiet},
      {"T:210.00 /210.00 B:60.00 /60.00 @:0 B@:0\n", QuietEnd::kQuiet},
      {" T:210.00 /210.00\n", QuietEnd::kQuiet},
      {"wait\n", QuietEnd::kQuiet},
      {"echo: cold extrusion prevented\n", QuietEnd::kLimit},
      {"ok\n", QuietEnd::kLimit},
      {"start\n", QuietEnd::kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endless);
    auto wire = std::make_shared<FakeWire>();
    wire->endless = c.endless;
    FakeSerialPort port(wire);
    // A limit far above the quiet: only a line that could be an answer
    // keeps the start from going quiet.
    EXPECT_EQ(StartOnQuietLine(&port, {milliseconds(20), milliseconds(100)}),
              c.end);
  }
}

// An unplugged printer is for the exchange's own read to report; the start
// does not read on until its limit.
TEST(QuietStartTest, AFailedReadEndsItAtOnce) {
  auto wire = std::make_shared<FakeWire>();
  wire->endless = "ok\n";
  wire->closed = true;
  FakeSerialPort port(wire);
  EXPECT_EQ(StartOnQuietLine(&port, {milliseconds(5000), milliseconds(10000)}),
            QuietEnd::kQuiet);
  EXPECT_EQ(wire->read_silences.size(), 1u);
}

}  // namespace
}  // namespace printer_link
