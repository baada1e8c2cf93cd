/*
 * Drives single steps of the firmware dialogue over a fake serial port and checks the returned
 * StepEnd, the error text and the lines written. A responder picks the reply to a written line by
 * its first word, so a test scripts the printer with a map or a small state flag. The port must be
 * set before the reader, which is built on the port's raw pointer, and both before the step runs.
 * The last two tests cover the random letters behind the SD file's name, which tests of the open
 * can only compare after the call.
 */
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_serial_port.h"
#include "tests/status_capture.h"
#include "tests/substitute.h"
#include "transmitter/serial_file_transmitter.h"

namespace printer_link {
namespace {

// A transmitter holding a fake port whose replies are keyed by the first word
// of each written line; "{name}" in a reply stands for the current Filename.
class DialogueTest : public ::testing::Test {
 protected:
  // Options() reads capture_ while t_ is being constructed. This works only because capture_ is
  // declared above t_ and so is built first.
  DialogueTest() : t_(Options()) {
    wire_->responder = [this](const std::string& line) {
      // Cuts at the first space or line end: "M28 abcdef.g\n" and "G802\n" give the keys "M28" and
      // "G802".
      std::string word = line.substr(0, line.find_first_of(" \n"));
      auto it = replies_.find(word);
      // Filename is read when the command is written, not when the reply is set up.
      // StartWritingSDCard stores the new name before it sends, so the reply carries the name just
      // drawn.
      return it == replies_.end() ? std::string()
                                  : Substitute(it->second, "name", t_.Filename);
    };
    t_.UsbPort = std::make_unique<FakeSerialPort>(wire_);
    t_.Reader = std::make_unique<LineReader>(t_.UsbPort.get());
  }

  TransmitterOptions Options() {
    TransmitterOptions options = capture_.Options();
    // An unanswered step lasts this long before it fails, so the limit is kept short to hold down
    // the time of the silent cases.
    options.reply_silence_limit = std::chrono::milliseconds(250);
    return options;
  }

  StatusCapture capture_;
  std::shared_ptr<FakeWire> wire_ = std::make_shared<FakeWire>();
  std::map<std::string, std::string> replies_;
  SerialFileTransmitter t_;
};

struct DialogueCase {
  const char* label;
  std::function<StepEnd(SerialFileTransmitter&)> op;
  std::map<std::string, std::string> replies;  // by command word
  // Tells apart the steps that drop earlier input from those that do not: a waiting "ok" must not
  // satisfy the firmware check, but it does satisfy the print command.
  const char* stale;                           // waiting before the call
  StepEnd result;
  // Each code ends in a newline. Empty with kFailed is possible too: Fail("") closes the port
  // without sending a code.
  const char* err;
  // In order and complete, so an extra command fails the case. "M29 \n" keeps its space because
  // the close after a failed open appends PreviousFileName, which is empty in these cases.
  std::vector<std::string> written;            // "{name}" is the Filename
  bool closed;
};

StepEnd L2(SerialFileTransmitter& t) { return t.IsL2Working(); }
StepEnd Init(SerialFileTransmitter& t) { return t.InitSDCard(); }
StepEnd Open(SerialFileTransmitter& t) { return t.StartWritingSDCard(); }
StepEnd Stop(SerialFileTransmitter& t) { return t.StopWritingSDCard(); }
StepEnd Print(SerialFileTransmitter& t) { return t.StartPrinting(); }
// Five seconds is far above the 250 ms silence limit, so the unanswered case ends by silence and
// not by this limit.
StepEnd Reset(SerialFileTransmitter& t) {
  return t.ResetPrinter(std::chrono::seconds(5));
}

// The name is random, so the placeholder is filled in only after the step has run.
const std::string kOpenLine = "M28 {name}\n";
constexpr StepEnd kDone = StepEnd::kDone;
constexpr StepEnd kFailed = StepEnd::kFailed;
constexpr StepEnd kRefused = StepEnd::kRefused;

// A refusal is reported by the step and leaves the port open: the run
// resets the printer and closes it.
TEST(FirmwareDialogueTest, ExchangesAndTheirExits) {
  // The cases fix which line decides. With "SD card ok", "SD card ok", "ok", "SD card ok", "ok",
  // the second line is used up as the failed confirmation of the first, the lone "ok" is then
  // passed over, and only the last pair succeeds. For the open, any unmatched line before "ok"
  // counts as the announcement, even an empty one.
  const DialogueCase cases[] = {
      // Firmware check.
      {"echo then ok", L2, {{"G802", "echo:busy\nok\n"}}, "", kDone, "",
       {"G802\n"}, false},
      {"ok with CR is not ok", L2, {{"G802", "ok\r\n"}}, "", kFailed, "PE4\n",
       {"G802\n"}, true},
      {"stale ok discarded", L2, {}, "ok\n", kFailed, "PE4\n", {"G802\n"}, true},

      // SD card start.
      {"echo SD card ok then ok", Init, {{"M21", "echo:SD card ok\nok\n"}}, "",
       kDone, "", {"M21\n"}, false},
      {"ok must follow directly", Init,
       {{"M21", "SD card ok\necho:x\nok\n"}}, "", kFailed, "PE4\n", {"M21\n"},
       true},
      {"line after SD card ok is dropped untested", Init,
       {{"M21", "SD card ok\nSD card ok\nok\nSD card ok\nok\n"}}, "", kDone, "",
       {"M21\n"}, false},
      {"SD init fail", Init, {{"M21", "echo:SD init fail\n"}}, "", kRefused,
       "PE9\n", {"M21\n"}, false},

      // Opening the SD file.
      {"announcement then ok", Open,
       {{"M28", "Writing to file: {name}\nok\n"}}, "", kDone, "", {kOpenLine},
       false},
      {"empty line counts as a reply", Open, {{"M28", "\nok\n"}}, "", kDone, "",
       {kOpenLine}, false},
      {"lone ok", Open, {{"M28", "ok\n"}}, "", kRefused, "PE6\n",
       {kOpenLine, "M29 \n"}, false},
      {"stale line discarded before lone ok", Open, {{"M28", "ok\n"}}, "junk\n",
       kRefused, "PE6\n", {kOpenLine, "M29 \n"}, false},
      {"write error with echo", Open,
       {{"M28", "echo:error writing to file: {name}\n"}}, "", kRefused,
       "PE10\n", {kOpenLine}, false},
      {"write error without echo", Open,
       {{"M28", "error writing to file: {name}\n"}}, "", kRefused, "PE10\n",
       {kOpenLine}, false},
      {"write error of another file is just a reply", Open,
       {{"M28", "error writing to file: other.g\nok\n"}}, "", kDone, "",
       {kOpenLine}, false},
      {"open failed", Open, {{"M28", "open failed, File: {name}.\n"}}, "",
       kRefused, "PE12\n", {kOpenLine}, false},
      {"open failed with echo is just a reply", Open,
       {{"M28", "echo:open failed, File: {name}.\nok\n"}}, "", kDone, "",
       {kOpenLine}, false},
      {"line number complaint anywhere", Open,
       {{"M28", "Error:Line Number is not Last Line Number+1, Last Line: 0\n"}},
       "", kRefused, "PE6\n", {kOpenLine, "M29 \n"}, false},
      {"no reply", Open, {}, "", kFailed, "PE4\n", {kOpenLine}, true},

      // Closing the SD file; Filename is "qwmzta.g" here.
      {"done saving", Stop, {{"M29", "ok\nDone saving file.\n"}}, "", kDone, "",
       {"M29 qwmzta.g\n"}, false},
      {"echo done saving does not count", Stop,
       {{"M29", "echo:Done saving file.\n"}}, "", kFailed, "PE4\n",
       {"M29 qwmzta.g\n"}, true},
      // Nothing to report, and nothing more to say to the printer.
      {"missing error message", Stop,
       {{"M29", "echo:Missing error message !!!!!!!\n"}}, "", kFailed, "",
       {"M29 qwmzta.g\n"}, true},

      // Starting the print and resetting: no discard, first ok wins.
      {"print", Print, {{"M32", "File opened: qwmzta.g\nok\n"}}, "", kDone, "",
       {"M32 qwmzta.g\n"}, false},
      {"print takes a stale ok", Print, {}, "ok\n", kDone, "",
       {"M32 qwmzta.g\n"}, false},
      {"print unanswered", Print, {}, "", kFailed, "PE4\n", {"M32 qwmzta.g\n"},
       true},
      {"reset", Reset, {{"G801", "echo:x\nok\n"}}, "", kDone, "", {"G801\n"},
       false},
      {"reset unanswered", Reset, {}, "", kFailed, "PE4\n", {"G801\n"}, true},
  };

  for (const DialogueCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, since a step leaves its mark on the run state, the Filename and
    // the port, which a failure closes.
    StatusCapture capture;
    auto wire = std::make_shared<FakeWire>();
    TransmitterOptions options = capture.Options();
    options.reply_silence_limit = std::chrono::milliseconds(250);
    SerialFileTransmitter t(options);
    // The close and print steps send this name as it is; the open step replaces it.
    t.Filename = "qwmzta.g";
    wire->responder = [&](const std::string& line) {
      std::string word = line.substr(0, line.find_first_of(" \n"));
      auto it = c.replies.find(word);
      return it == c.replies.end() ? std::string()
                                   : Substitute(it->second, "name", t.Filename);
    };
    wire->input = c.stale;
    t.UsbPort = std::make_unique<FakeSerialPort>(wire);
    t.Reader = std::make_unique<LineReader>(t.UsbPort.get());

    EXPECT_EQ(c.op(t), c.result);
    EXPECT_EQ(capture.Err(), c.err);
    EXPECT_EQ(capture.Out(), "");
    // Must come after the step, because the open has by then put its own name in Filename.
    std::vector<std::string> expected;
    for (const std::string& w : c.written) {
      expected.push_back(Substitute(w, "name", t.Filename));
    }
    EXPECT_EQ(wire->written, expected);
    EXPECT_EQ(wire->closed, c.closed);
    // Every read waits for an answer, but for the check's short look for
    // stock firmware's answer behind a bare "ok".
    int short_reads = 0;
    for (auto silence : wire->read_silences) {
      // After a bare "ok" the check waits once more, limited to the quiet time. Silence there
      // means success, so this wait reports no PE4. Of these cases only "echo then ok" gets that
      // far, hence at most one short read.
      if (silence <= QuietStart{}.quiet) {
        ++short_reads;
      } else {
        EXPECT_EQ(silence, std::chrono::milliseconds(250));
      }
    }
    EXPECT_LE(short_reads, 1);
  }
}

TEST_F(DialogueTest, FilenameIsNewLowerCaseAndSetEvenOnFailure) {
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    // Half succeed, half fail before any reply: the name is set either way.
    replies_["M28"] = i % 2 ? "x\nok\n" : "";
    // A failed pass closed the port, so the next one needs a new port and a new reader on it; the
    // fake's closed flag is reset for the same reason.
    t_.UsbPort = std::make_unique<FakeSerialPort>(wire_);
    t_.Reader = std::make_unique<LineReader>(t_.UsbPort.get());
    wire_->closed = false;
    // Without this, the name left by the pass before would meet the checks below even if the step
    // set none.
    t_.Filename.clear();
    EXPECT_EQ(t_.StartWritingSDCard(), i % 2 ? StepEnd::kDone : StepEnd::kFailed);
    ASSERT_EQ(t_.Filename.size(), 8u);
    for (int k = 0; k < 6; ++k) {
      EXPECT_TRUE(t_.Filename[k] >= 'a' && t_.Filename[k] <= 'z') << t_.Filename;
    }
    EXPECT_EQ(t_.Filename.substr(6), ".g");
    // The open is the last line on both paths: neither success nor silence sends a close.
    EXPECT_EQ(wire_->written.back(), "M28 " + t_.Filename + "\n");
    names.insert(t_.Filename);
  }
  // Six letters folded to lower case give 26^6, about 309 million names, so even a few repeats in
  // 40 draws would point to a name that is not drawn anew.
  EXPECT_GT(names.size(), 35u);  // chosen anew each time
}

TEST_F(DialogueTest, OpenFailureClosesTheFileOfTheCancelledUpload) {
  t_.PreviousFileName = "abcdef.g";
  // A bare "ok" with no line before it means the file was not opened, which leads to the close of
  // PreviousFileName rather than of the new Filename.
  replies_["M28"] = "ok\n";
  EXPECT_EQ(t_.StartWritingSDCard(), StepEnd::kRefused);
  ASSERT_GE(wire_->written.size(), 2u);
  EXPECT_EQ(wire_->written[1], "M29 abcdef.g\n");
  EXPECT_EQ(capture_.Err(), "PE6\n");
}

TEST_F(DialogueTest, ResetOnClosedPortReportsOnceAndReturns) {
  t_.CloseUSBPort();
  // The failing wait closes the port a second time, so CloseUSBPort must bear a repeated call and
  // add no report of its own.
  EXPECT_EQ(t_.ResetPrinter(std::chrono::seconds(5)), StepEnd::kFailed);
  EXPECT_EQ(capture_.Err(), "PE4\n");
  EXPECT_TRUE(wire_->written.empty());
}

TEST_F(DialogueTest, BytesAlreadyReadSurviveTheNextDiscard) {
  // "ok" after "Done saving file." stays in the reader and answers the
  // print command, which does not discard.
  replies_["M29"] = "Done saving file.\nok\n";
  // No reply is scripted for "M32", so the "ok" left behind the close is the only thing that can
  // complete the print step.
  t_.Filename = "qwmzta.g";
  EXPECT_EQ(t_.StopWritingSDCard(), StepEnd::kDone);
  EXPECT_EQ(t_.StartPrinting(), StepEnd::kDone);
  EXPECT_EQ(capture_.Err(), "");
}

// Stock firmware left saving by an upload that was cut off: it refuses every
// plain line but "M29" until a plain "M29" ends the saving.
TEST(FirmwareDialogueTest, FirstStepsCloseAFileLeftSavingAndAskOnce) {
  // The refusal itself ends in "ok". A step that took this line for its answer would report
  // success, which the "refused again" cases would show.
  const std::string refusal =
      "Error:No Checksum with line number, Last Line: 1613\nResend: 1614\nok\n";
  const struct {
    const char* label;
    std::function<StepEnd(SerialFileTransmitter&)> op;
    std::string answer;  // to the step's command once nothing is saved
    bool m29_closes;     // false: the printer goes on refusing
    StepEnd result;
    const char* err;
    std::vector<std::string> written;
  } cases[] = {
      {"check", L2, "ok\n", true, kDone, "", {"G802\n", "M29\n", "G802\n"}},
      {"card", Init, "echo:SD card ok\nok\n", true, kDone, "",
       {"M21\n", "M29\n", "M21\n"}},
      {"open", Open, "Writing to file: {name}\nok\n", true, kDone, "",
       {kOpenLine, "M29\n", kOpenLine}},
      {"check refused again", L2, "ok\n", false, kFailed, "PE4\n",
       {"G802\n", "M29\n", "G802\n"}},
      {"card refused again", Init, "echo:SD card ok\nok\n", false, kRefused,
       "PE9\n", {"M21\n", "M29\n", "M21\n"}},
      // The same way out as any other line-number complaint to the open.
      {"open refused again", Open, "x\nok\n", false, kRefused, "PE6\n",
       {kOpenLine, "M29\n", kOpenLine, "M29 \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StatusCapture capture;
    auto wire = std::make_shared<FakeWire>();
    TransmitterOptions options = capture.Options();
    options.reply_silence_limit = std::chrono::milliseconds(250);
    SerialFileTransmitter t(options);
    bool saving = true;
    // With "check", G802 is refused, the plain M29 clears saving, and the second G802 gets "ok":
    // three lines written. Where m29_closes is false, saving stays true and the repeat is refused
    // too.
    wire->responder = [&](const std::string& line) -> std::string {
      if (line == "M29\n") {
        std::string closed = saving ? "Done saving file.\nok\n" : "ok\n";
        saving = !c.m29_closes;
        return closed;
      }
      // Only a close with an argument part gets here, "M29 \n" included; the plain "M29\n" was
      // matched above.
      if (line.starts_with("M29 ")) return "";  // the PE6 exit does not wait
      return saving ? refusal : Substitute(c.answer, "name", t.Filename);
    };
    t.UsbPort = std::make_unique<FakeSerialPort>(wire);
    t.Reader = std::make_unique<LineReader>(t.UsbPort.get());

    EXPECT_EQ(c.op(t), c.result);
    EXPECT_EQ(capture.Err(), c.err);
    std::vector<std::string> expected;
    for (const std::string& w : c.written) {
      expected.push_back(Substitute(w, "name", t.Filename));
    }
    EXPECT_EQ(wire->written, expected);
  }
}

TEST(GenerateRandomStringTest, LettersFromTheWholeAlphabet) {
  EXPECT_EQ(GenerateRandomString(0), "");
  EXPECT_EQ(GenerateRandomStringSeeded(0, 7), "");
  EXPECT_EQ(GenerateRandomStringSeeded(12, 1234567), GenerateRandomStringSeeded(12, 1234567));
  // Neighbouring seeds must differ, or the search by clock reading below would prove little.
  EXPECT_NE(GenerateRandomStringSeeded(12, 1234567), GenerateRandomStringSeeded(12, 1234568));

  // About 100 draws per letter, and the fixed seed makes the outcome the same on every run. The
  // negative seed also exercises the cast to unsigned, which wraps.
  std::string many = GenerateRandomStringSeeded(5200, -42);
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(seen.size(), 52u);
  for (char c : seen) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
}

TEST(GenerateRandomStringTest, SeededWithTheClockInNanoseconds) {
  using namespace std::chrono;
  // Must use the same clock and unit as GenerateRandomString, or its seed would fall outside the
  // range searched.
  auto now_ns = [] {
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch())
        .count();
  };
  // Retry until the call fits a narrow window, so the search stays short.
  std::int64_t before = 0, after = 0;
  std::string drawn;
  for (int attempt = 0; attempt < 100; ++attempt) {
    before = now_ns();
    drawn = GenerateRandomString(10);
    after = now_ns();
    // Under 1,000,000 ns leaves at most a million seeds to try, each of which sets up a new
    // generator.
    if (after - before < 1'000'000) break;
  }
  ASSERT_LT(after - before, 1'000'000);
  bool found = false;
  // Both ends are included, as the clock may give the same reading twice. A chance match is
  // negligible: ten letters allow 52^10 strings, about 1.4e17.
  for (std::int64_t seed = before; seed <= after && !found; ++seed) {
    found = GenerateRandomStringSeeded(10, seed) == drawn;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace printer_link
