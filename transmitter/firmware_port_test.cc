#include "transmitter/firmware_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"
#include "transmitter/line_numbers.h"

namespace printer_link {
namespace {

using std::chrono::milliseconds;

// A printer that sends `greeting` at once, then one byte of a line that never
// ends every `gap`, always inside the silence limit it is given; a read given
// less than the gap sees silence and fails. Gives up after `budget` bytes so
// that a wait that would never end still ends the test.
class TricklePort : public SerialPort {
 public:
  TricklePort(std::string greeting, milliseconds gap, int budget)
      : greeting_(std::move(greeting)), gap_(gap), budget_(budget) {}

  bool Write(std::string_view) override {
    ++writes;
    return true;
  }
  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    return Write(bytes);
  }
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      milliseconds silence) override {
    silences.push_back(silence);
    if (!greeting_.empty()) {
      const std::size_t n = std::min(size, greeting_.size());
      std::copy_n(greeting_.data(), n, buffer);
      greeting_.erase(0, n);
      return static_cast<std::ptrdiff_t>(n);
    }
    if (silence != kNoSilenceLimit && silence <= gap_) {
      std::this_thread::sleep_for(silence);
      return 0;
    }
    if (sent == budget_ || size == 0) return -1;
    std::this_thread::sleep_for(gap_);
    buffer[0] = 'A';
    ++sent;
    return 1;
  }
  void DiscardInput() override {}
  void SetDtr(bool) override {}
  void Close() override {}

  std::vector<milliseconds> silences;  // every read's limit, in order
  int sent = 0;
  int writes = 0;

 private:
  std::string greeting_;
  const milliseconds gap_;
  const int budget_;
};

// Bytes that keep coming inside the silence limit, but never make a line:
// the exchange's limit ends the read itself, not only the wait between lines.
TEST(FirmwarePortTest, ATrickledLineEndsAtTheExchangeLimit) {
  const milliseconds limit(200);
  const struct {
    const char* name;
    milliseconds silence;
    std::string greeting;  // "start": the board rebooted on the open
  } cases[] = {
      {"silence limit longer than the exchange", milliseconds(1000), ""},
      {"no silence limit", kNoSilenceLimit, ""},
      // The wait for the board to fall quiet before the resend ends too.
      {"trickle after a reboot greeting", milliseconds(1000), "start\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TricklePort port(c.greeting, milliseconds(5), 2000);  // 10 s of trickle
    LineReader reader(&port);
    FirmwarePort wire(&port, &reader, c.silence, QuietStart{});
    wire.Send("G802");  // the first after the open: a "start" gets it again
    port.writes = 0;
    const FirmwarePort::Event event =
        wire.Next({.deadline = FirmwarePort::Clock::now() + limit});
    EXPECT_EQ(event.kind, FirmwarePort::Event::kFailed);
    EXPECT_EQ(event.line, "");
    EXPECT_LT(port.sent, 2000) << "the wait outlived the exchange";
    EXPECT_EQ(port.writes, 0) << "no resend once the exchange is over";
    ASSERT_FALSE(port.silences.empty());
    EXPECT_TRUE(std::all_of(port.silences.begin(), port.silences.end(),
                            [&](milliseconds s) {
                              return s > milliseconds::zero() && s <= limit;
                            }))
        << "a read was allowed to wait past the exchange deadline";
  }
}

// A printer on the real clock: `queued` is what it has sent already, and
// each line written is answered at once by `answer` ("M29" and the resent
// command, here). Once that is read it sends `busy` every `gap`, at most
// `budget` times, then fails the read; with no `busy` it says nothing,
// and a read sees silence when its limit passes.
class ClockedPrinter : public SerialPort {
 public:
  bool Write(std::string_view bytes) override {
    written.emplace_back(bytes);
    if (answer) queued += answer(bytes);
    return true;
  }
  bool WriteDiscardingEarlierInput(std::string_view bytes) override {
    const std::size_t earlier = queued.size();
    Write(bytes);
    queued.erase(0, earlier);
    return true;
  }
  std::ptrdiff_t Read(char* buffer, std::size_t size,
                      milliseconds silence) override {
    silences.push_back(silence);
    if (queued.empty() && !busy.empty() && sent < budget &&
        (silence == kNoSilenceLimit || silence >= gap)) {
      std::this_thread::sleep_for(gap);
      queued = busy;
      ++sent;
    }
    if (queued.empty()) {
      if (!busy.empty() || silence == kNoSilenceLimit) return -1;
      std::this_thread::sleep_for(silence);
      return 0;
    }
    const std::size_t n = std::min(size, queued.size());
    std::copy_n(queued.data(), n, buffer);
    queued.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }
  void DiscardInput() override { queued.clear(); }
  void SetDtr(bool) override {}
  void Close() override {}

  std::string queued;
  std::function<std::string(std::string_view)> answer;
  std::string busy;
  milliseconds gap{20};
  int budget = 100;  // 2 s of busy lines: longer than any row should take
  int sent = 0;
  std::vector<std::string> written;
  std::vector<milliseconds> silences;
};

// A cancel ends every wait that has the flag, however little the printer
// says; the silence limit and the exchange limit keep their meaning. The
// printer that holds the close of a file left saving sends only busy lines.
TEST(FirmwarePortTest, ACancelOrTheLimitEndsWaitsOnAPrinterThatDecidesNothing) {
  const std::string refusal =
      "Error:No Checksum with line number, Last Line: 9\nResend: 10\nok\n";
  const std::string busy = "echo:busy: processing\n";
  enum Cancel { kNone, kFromTheStart, kAtTheClose };
  const struct {
    const char* name;
    std::string queued;  // sent before the wait
    std::string busy;
    bool first_after_open;
    Cancel cancel;
    milliseconds silence, limit;
    FirmwarePort::Event::Kind end;
    std::vector<std::string> written;
  } cases[] = {
      {"silent printer", "", "", false, kFromTheStart, milliseconds(30000), {},
       FirmwarePort::Event::kCanceled, {}},
      {"silent after half a line", "echo:bu", "", false, kFromTheStart,
       milliseconds(30000), {}, FirmwarePort::Event::kCanceled, {}},
      {"silent printer, no cancel", "", "", false, kNone, milliseconds(700), {},
       FirmwarePort::Event::kFailed, {}},
      {"close of a file left saving", refusal, busy, false, kAtTheClose,
       milliseconds(30000), {}, FirmwarePort::Event::kCanceled, {"M29\n"}},
      {"close of a file left saving, limited", refusal, busy, false, kNone,
       milliseconds(30000), milliseconds(300), FirmwarePort::Event::kFailed, {"M29\n"}},
      {"banner that never ends", "start\n", busy, true, kFromTheStart,
       milliseconds(30000), {}, FirmwarePort::Event::kCanceled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel = c.cancel == kFromTheStart;
    ClockedPrinter port;
    port.queued = c.queued;
    port.busy = c.busy;
    port.answer = [&](std::string_view line) {
      if (line == "M29\n" && c.cancel == kAtTheClose) cancel = true;
      return std::string();
    };
    LineReader reader(&port);
    FirmwarePort wire(&port, &reader, c.silence, QuietStart{});
    // Not the first command after the open unless the row says so.
    if (!c.first_after_open) wire.Send("M105");
    wire.Send("G802", {.close_left_file = true});
    port.written.clear();
    const FirmwarePort::Wait wait{
        .deadline = c.limit > milliseconds::zero() ? FirmwarePort::Clock::now() + c.limit
                                                   : FirmwarePort::kNever,
        .cancel = &cancel};
    // Lines that decide nothing are passed over, as a step does, which
    // looks at its cancel flag between them.
    FirmwarePort::Event event;
    while ((event = wire.Next(wait)).kind == FirmwarePort::Event::kLine && !cancel) {
    }
    if (event.kind == FirmwarePort::Event::kLine) event.kind = FirmwarePort::Event::kCanceled;
    EXPECT_EQ(event.kind, c.end);
    EXPECT_EQ(port.written, c.written);
    EXPECT_LT(port.sent, port.budget) << "the wait outlived its bounds";
    for (milliseconds s : port.silences) {
      EXPECT_GT(s, milliseconds::zero());
      EXPECT_LE(s, LineReader::kCancelLook) << "a read that could hold off the cancel";
    }
  }
}

std::string Numbered(std::int64_t number, std::string_view line) {
  std::string out;
  BuildNumberedLine(number, line, &out);
  return out;
}

// Commands and file lines draw on one number sequence: the file's lines
// follow the commands, a line sent again after a count keeps its number,
// and whatever follows the file goes on from its last line. With only the
// file numbered (the firmware asked for numbers mid-file), commands stay
// plain.
TEST(FirmwarePortTest, FramesEveryLineFromOneNumberSequence) {
  const struct {
    const char* name;
    std::function<void(FirmwarePort&)> run;
    std::vector<std::string> written;
    std::int64_t count_of_last_line_5;
  } cases[] = {
      {"commands, then the file",
       [](FirmwarePort& w) {
         w.Send("G802");
         w.NumberEveryLine(0);
         w.Send("M110 N0");
         w.Send("M28 a.g");
         w.NumberFileLinesNext();
         w.SendFileLine(0, "G1 X1\n");
         w.SendFileLine(1, "G1 X2\n");
         w.SendFileLine(1, "G1 X2\n");  // again after a count of 1
         w.Ask();
         w.Send("M29 a.g");
         w.Resend();
         w.SendPlain();
         w.Send("G801");
       },
       {"G802\n", Numbered(0, "M110 N0"), Numbered(1, "M28 a.g"), Numbered(2, "G1 X1"),
        Numbered(3, "G1 X2"), Numbered(3, "G1 X2"), "M105\n", Numbered(4, "M29 a.g"),
        Numbered(4, "M29 a.g"), "G801\n"},
       4},
      {"the file numbered on the firmware's request",
       [](FirmwarePort& w) {
         w.Send("M28 a.g");
         w.SendFileLine(0, "G1 X1\n");
         w.NumberFileLinesFrom(10);
         w.SendFileLine(0, "G1 X1\n");
         w.Send("M29 a.g");
       },
       {"M28 a.g\n", "G1 X1\n", Numbered(10, "G1 X1"), "M29 a.g\n"},
       -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeWire>();
    FakeSerialPort port(fake);
    LineReader reader(&port);
    FirmwarePort wire(&port, &reader, milliseconds(100), QuietStart{});
    c.run(wire);
    EXPECT_EQ(fake->written, c.written);
    std::int64_t count = 0;
    ASSERT_TRUE(wire.FileLineCount(5, &count));
    EXPECT_EQ(count, c.count_of_last_line_5);
    EXPECT_FALSE(wire.FileLineCount(INT64_MIN, &count));
  }
}

// Traced on the firmware peer, noise both ways: the second of two refusals
// came with its "ok" one bit off ("o{"), and reading on took the "ok" of the
// line sent next for the refusal's; one "ok" short, the books held that
// line's room for the rest of the upload, which went one line at a time.
TEST(FirmwarePortTest, ARefusalEndsAtItsOkOneBitOff) {
  auto fake = std::make_shared<FakeWire>();
  FakeSerialPort port(fake);
  LineReader reader(&port);
  FirmwarePort wire(&port, &reader, milliseconds(1000), QuietStart{});
  fake->input = "Error:No Checksum with line number, Last Line: 1039\nResend: 1040\no{\nok\n";
  const FirmwarePort::Wait wait{.deadline = FirmwarePort::Clock::now() + milliseconds(2000)};
  const FirmwarePort::Event first = wire.Next(wait);
  ASSERT_EQ(first.kind, FirmwarePort::Event::kLine);
  Refusal refusal;
  ASSERT_EQ(wire.ReadRefusal(first.line, wait, &refusal), FirmwarePort::Event::kLine);
  EXPECT_EQ(refusal.last_line, 1039);
  EXPECT_EQ(refusal.resend_line, 1040);
  const FirmwarePort::Event next = wire.Next(wait);
  ASSERT_EQ(next.kind, FirmwarePort::Event::kLine);
  EXPECT_EQ(next.line, "ok\n");
}

// The quiet start and the drop of earlier input belong to a plain command
// that asks for them; a numbered one keeps what came, which may hold the
// refusal of the line before it.
TEST(FirmwarePortTest, DropsEarlierInputOnlyBeforeAPlainCommand) {
  auto fake = std::make_shared<FakeWire>();
  FakeSerialPort port(fake);
  LineReader reader(&port);
  FirmwarePort wire(&port, &reader, milliseconds(100), {milliseconds(20), milliseconds(100)});
  fake->input = "ok\n";
  wire.Send("G802", {.earlier = FirmwarePort::Earlier::kDropped});
  EXPECT_EQ(fake->input, "");
  EXPECT_EQ(fake->discards, 1);
  wire.NumberEveryLine(0);
  fake->input = "Resend: 0\nok\n";
  wire.Send("M21", {.earlier = FirmwarePort::Earlier::kDropped});
  EXPECT_EQ(fake->input, "Resend: 0\nok\n");
  EXPECT_EQ(fake->discards, 1);
}

// Silence counts from the last line heard or sent, not from each ask: a
// printer that answers no question fails at the silence limit, however
// often it is asked, not at the exchange limit.
TEST(FirmwarePortTest, ASilentPrinterFailsAtTheSilenceLimitHoweverOftenAsked) {
  auto fake = std::make_shared<FakeWire>();
  FakeSerialPort port(fake);
  LineReader reader(&port);
  FirmwarePort wire(&port, &reader, milliseconds(700), QuietStart{});
  wire.SendFileLine(0, "G1 X1\n");
  using Clock = FirmwarePort::Clock;
  FirmwarePort::Wait wait{.deadline = Clock::now() + std::chrono::seconds(20),
                          .ask_at = Clock::now() + milliseconds(300)};
  int asks = 0;
  FirmwarePort::Event event;
  while ((event = wire.Next(wait)).kind == FirmwarePort::Event::kAskDue && asks < 50) {
    wire.Ask();
    ++asks;
    wait.ask_at = Clock::now() + milliseconds(300);
  }
  EXPECT_EQ(event.kind, FirmwarePort::Event::kFailed);
  EXPECT_GE(asks, 1);
  EXPECT_LE(asks, 3) << "each ask gave the silence limit a fresh start";
}

}  // namespace
}  // namespace printer_link
